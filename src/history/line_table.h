#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "run/text80.h"

// 3096 slots, each empty or owning one stored line in a block of its own.
// The owner keeps the count of lines in use and fills slots 1, 2, 3, ...
// Change the slots only through the operations below: they keep the key
// index beside them right.
struct LineTable {
  static constexpr int kSlots = 3096;
  std::array<std::unique_ptr<Text80>, kSlots + 1> slots;  // slot 0 is never used
  // The lowest slot holding each date key (start 1, length 6), the key packed
  // with its length into one word, so that the merge's duplicate test does
  // not scan the table for every line it reads.
  // Built only once the date keys stop rising: while slots 1..topSlot hold
  // lines in strictly rising key order, as in a clean history file, a binary
  // search answers instead.
  std::unordered_map<uint64_t, int> dateKeySlots;
  bool dateKeysRising = true;
  // No slot above this one holds a line, so clearing a table used for a few
  // lines does not walk all of its slots.
  int topSlot = 0;
};

// Empties every slot.
void ClearLines(LineTable& table);
// Releases every stored line; afterwards every slot is empty.
void FreeLines(LineTable& table);
// Stores a copy of line in slot; a slot outside 1..3096 or a copy that reads
// back differently ends the run (status 1) after its message.
void StoreLine(LineTable& table, int slot, const Text80& line);
// REQUIRES: slots 1..count hold lines. Whether the key (start, len) of line
// equals the key of some line in slots 1..count.
bool HasKey(const LineTable& table, const Text80& line, int count, int start, int len);
// REQUIRES: slots lo..hi hold lines. Sorts them on the key (start, len) by a
// partition sort whose order of equal keys is part of the file format.
void SortLines(LineTable& table, int lo, int hi, int start, int len);
// REQUIRES: slot holds a line.
const Text80& LineAt(const LineTable& table, int slot);
