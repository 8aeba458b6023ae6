#pragma once
// History files: the table of a file's lines and the merge of a quote into it.
// This file: the table of a history file's lines.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "text/text80.h"

// A table of lines that grows as lines are stored, up to one bound against
// damaged input: kMaxLines. Each line's bytes are kept once, at their own
// length, in blocks of fixed size that are taken once and kept for the
// table's life (emptying the table only starts them again), so storing a
// line copies it and never moves another, and memory follows the largest
// file merged. A slot holds the place of its line's bytes and its date key;
// a sort moves those, not the lines.
// The owner keeps the count of lines in use and fills slots 1, 2, 3, ...
// Change the slots only through the operations below: they keep the date
// keys and their index beside the lines right.
class Host;

struct LineTable {
  static constexpr int kMaxLines = 1000000;
  // Where a failed store says why the run ends (the process's host when unset).
  Host* host = nullptr;
  // Marks an empty slot among the date keys: a real key's top byte is 0 or 1.
  static constexpr uint64_t kNoLine = ~uint64_t{0};
  static constexpr int kChunkBits = 10;
  static constexpr int kChunkSlots = 1 << kChunkBits;
  // A line is its length byte and its bytes, within one block.
  static constexpr int kBlockBits = 20;
  static constexpr uint32_t kBlockBytes = uint32_t{1} << kBlockBits;

  struct Chunk {
    // Where each slot's line lies: its block and its offset there.
    uint32_t places[kChunkSlots];
    // The date key (start 1, length 6) of each slot in one word that orders
    // as the key does (DateKeyWord), so the merge's duplicate and order
    // tests read no line.
    uint64_t dateKeys[kChunkSlots];
  };

  // The lowest slot holding each date key, open-addressed; the key of an
  // entry is read from its slot. An entry counts only while its generation
  // is the index's, so emptying the index is one increment.
  struct DateKeyIndex {
    struct Entry {
      uint32_t generation = 0;
      int32_t slot = 0;
    };
    std::vector<Entry> entries;  // a power of two in size
    uint32_t generation = 1;
    int used = 0;
  };

  std::vector<std::unique_ptr<Chunk>> chunks;  // slot s lies in chunk s >> kChunkBits
  std::vector<std::unique_ptr<char[]>> blocks;
  // Where the next line's bytes go.
  uint32_t nextPlace = 0;
  // Valid for slots 1..topSlot; no slot above topSlot holds a line.
  int topSlot = 0;
  // While slots 1..topSlot hold lines in strictly rising key order, as in a
  // clean history file, a binary search answers the duplicate test; once the
  // keys stop rising the index does.
  bool dateKeysRising = true;
  DateKeyIndex index;

  uint32_t& Place(int slot) { return chunks[slot >> kChunkBits]->places[slot & (kChunkSlots - 1)]; }
  uint32_t Place(int slot) const { return chunks[slot >> kChunkBits]->places[slot & (kChunkSlots - 1)]; }
  std::string_view Line(int slot) const {
    const uint32_t place = Place(slot);
    const char* at = blocks[place >> kBlockBits].get() + (place & (kBlockBytes - 1));
    return {at + 1, static_cast<unsigned char>(*at)};
  }
  uint64_t& Key(int slot) { return chunks[slot >> kChunkBits]->dateKeys[slot & (kChunkSlots - 1)]; }
  uint64_t Key(int slot) const { return chunks[slot >> kChunkBits]->dateKeys[slot & (kChunkSlots - 1)]; }
};

// The table held, made empty on first use.
LineTable& TableOf(std::shared_ptr<LineTable>& held);
// Empties every slot.
void ClearLines(LineTable& table);
// Releases every stored line; afterwards every slot is empty.
void FreeLines(LineTable& table);
// Stores a copy of line (its first 80 bytes) in slot; a slot outside
// 1..kMaxLines or a copy that reads back differently ends the run (status 1)
// after its message.
void StoreLine(LineTable& table, int slot, std::string_view line);
// REQUIRES: slots 1..count hold lines. Whether the key (start, len) of line
// equals the key of some line in slots 1..count.
bool HasKey(const LineTable& table, std::string_view line, int count, int start, int len);
// REQUIRES: slots lo..hi hold lines. Sorts them on the key (start, len) by a
// partition sort whose order of equal keys is part of the file format. The
// date key (1, 6) sorts in date order (CompareDates), every other key by its
// bytes.
void SortLines(LineTable& table, int lo, int hi, int start, int len);
// REQUIRES: slot holds a line. The line, and the same seen where it lies
// (valid until the slot is stored again or the table emptied).
Text80 LineAt(const LineTable& table, int slot);
std::string_view LineView(const LineTable& table, int slot);
// The bytes the table holds, its slots and its lines' blocks.
size_t HeldBytes(const LineTable& table);
// Whether slot holds a line.
bool HoldsLine(const LineTable& table, int slot);
// REQUIRES: slots slot - 1 and slot hold lines. Whether the date key of slot
// is greater than that of the slot before it.
inline bool DateKeyRises(const LineTable& table, int slot) { return table.Key(slot - 1) < table.Key(slot); }
