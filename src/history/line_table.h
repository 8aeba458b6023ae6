#pragma once
// History files: the table of a file's lines and the merge of a quote into it.
// This file: the table of a history file's lines.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "text/text80.h"

// 3096 slots of fixed storage, taken once with the table: storing a line
// copies it into its slot and allocates nothing, releasing frees nothing.
// The owner keeps the count of lines in use and fills slots 1, 2, 3, ...
// Change the slots only through the operations below: they keep the date
// keys and their index beside the lines right.
struct LineTable {
  static constexpr int kSlots = 3096;
  // Marks an empty slot among the date keys: a real key's low byte is its
  // length, at most 6.
  static constexpr uint64_t kNoLine = ~uint64_t{0};

  // The lowest slot holding each date key, in a fixed open-addressed table.
  // An entry counts only while its generation is the index's, so emptying
  // the index is one increment.
  struct DateKeyIndex {
    static constexpr int kBits = 13;  // 8192 entries for at most 3096 keys
    struct Entry {
      uint64_t key = 0;
      uint32_t generation = 0;
      int32_t slot = 0;
    };
    std::array<Entry, size_t{1} << kBits> entries{};
    uint32_t generation = 1;
  };

  std::array<Text80, kSlots + 1> lines;  // slot 0 is never used
  // The date key (start 1, length 6) of each slot in one word that orders as
  // the key does, so the merge's duplicate and order tests read no line.
  // Valid for slots 1..topSlot; no slot above topSlot holds a line.
  std::array<uint64_t, kSlots + 1> dateKeys;
  int topSlot = 0;
  // While slots 1..topSlot hold lines in strictly rising key order, as in a
  // clean history file, a binary search answers the duplicate test; once the
  // keys stop rising the index does. Taken the first time it is needed and
  // kept for the table's life.
  bool dateKeysRising = true;
  std::unique_ptr<DateKeyIndex> index;
};

// The table held, made empty on first use.
LineTable& TableOf(std::shared_ptr<LineTable>& held);
// Empties every slot.
void ClearLines(LineTable& table);
// Releases every stored line; afterwards every slot is empty.
void FreeLines(LineTable& table);
// Stores a copy of line (its first 80 bytes) in slot; a slot outside 1..3096
// or a copy that reads back differently ends the run (status 1) after its
// message.
void StoreLine(LineTable& table, int slot, std::string_view line);
// REQUIRES: slots 1..count hold lines. Whether the key (start, len) of line
// equals the key of some line in slots 1..count.
bool HasKey(const LineTable& table, std::string_view line, int count, int start, int len);
// REQUIRES: slots lo..hi hold lines. Sorts them on the key (start, len) by a
// partition sort whose order of equal keys is part of the file format.
void SortLines(LineTable& table, int lo, int hi, int start, int len);
// REQUIRES: slot holds a line.
const Text80& LineAt(const LineTable& table, int slot);
// Whether slot holds a line.
bool HoldsLine(const LineTable& table, int slot);
// REQUIRES: slots slot - 1 and slot hold lines. Whether the date key of slot
// is greater than that of the slot before it.
inline bool DateKeyRises(const LineTable& table, int slot) {
  return table.dateKeys[slot - 1] < table.dateKeys[slot];
}
