#include "history/line_table.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "host/console.h"
#include "state/run_end.h"

namespace {

constexpr int kDateKeyStart = 1;
constexpr int kDateKeyLength = 6;

using DateKeyIndex = LineTable::DateKeyIndex;

// The key (start, len) of text: the part of at most len bytes from start on,
// empty when the text ends before start.
std::string_view KeyOf(std::string_view text, int start, int len) {
  // An empty key still points into the text: a null view must not reach memcpy.
  if (start < 1 || len <= 0 || static_cast<size_t>(start) > text.size()) return text.substr(0, 0);
  return text.substr(start - 1, len);
}

bool KeyLess(std::string_view a, std::string_view b) { return Text80::CompareBytes(a, b) < 0; }

// The date key in one word that orders as the key does: its bytes from the
// top down, then its length, so a leading part comes first. Distinct keys
// give distinct words, NUL bytes included.
uint64_t OrderedDateKey(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(text[i])); };
  if (text.size() >= kDateKeyLength) {
    return byte(0) << 56 | byte(1) << 48 | byte(2) << 40 | byte(3) << 32 | byte(4) << 24 | byte(5) << 16 |
           kDateKeyLength;
  }
  uint64_t word = 0;
  for (size_t i = 0; i < text.size(); ++i) word |= byte(i) << (56 - 8 * i);
  return word | text.size();
}

size_t IndexHome(uint64_t key) {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - DateKeyIndex::kBits));
}

void ClearIndex(DateKeyIndex& index) {
  if (++index.generation == 0) {
    // After four billion clears the old generations could come back.
    index.entries.fill({});
    index.generation = 1;
  }
}

// Notes slot as a holder of key, keeping the lowest slot of each key.
void IndexSlot(DateKeyIndex& index, uint64_t key, int slot) {
  const size_t mask = index.entries.size() - 1;
  for (size_t at = IndexHome(key);; at = (at + 1) & mask) {
    DateKeyIndex::Entry& entry = index.entries[at];
    if (entry.generation != index.generation) {
      entry = {key, index.generation, slot};
      return;
    }
    if (entry.key == key) {
      entry.slot = std::min(entry.slot, slot);
      return;
    }
  }
}

// The lowest slot holding key, 0 when none does.
int IndexedSlot(const DateKeyIndex& index, uint64_t key) {
  const size_t mask = index.entries.size() - 1;
  for (size_t at = IndexHome(key);; at = (at + 1) & mask) {
    const DateKeyIndex::Entry& entry = index.entries[at];
    if (entry.generation != index.generation) return 0;
    if (entry.key == key) return entry.slot;
  }
}

// Whether slots 1..topSlot all hold lines whose date keys strictly rise.
bool DateKeysRise(const LineTable& table) {
  for (int slot = 1; slot <= table.topSlot; ++slot) {
    if (table.dateKeys[slot] == LineTable::kNoLine) return false;
    if (slot > 1 && table.dateKeys[slot - 1] >= table.dateKeys[slot]) return false;
  }
  return true;
}

void RebuildIndex(LineTable& table) {
  table.dateKeysRising = DateKeysRise(table);
  if (table.dateKeysRising) return;
  if (!table.index) table.index = std::make_unique<DateKeyIndex>();
  ClearIndex(*table.index);
  for (int slot = 1; slot <= table.topSlot; ++slot) {
    if (table.dateKeys[slot] != LineTable::kNoLine) IndexSlot(*table.index, table.dateKeys[slot], slot);
  }
}

// Binary search of slots 1..count, whose date keys strictly rise.
bool RisingTableHasKey(const LineTable& table, uint64_t key, int count) {
  int lo = 1;
  int hi = std::min(count, table.topSlot);
  // The next record of a clean file comes after every record before it.
  if (hi >= 1 && table.dateKeys[hi] < key) return false;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    uint64_t probe = table.dateKeys[mid];
    if (probe == key) return true;
    if (probe < key) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return false;
}

// Whether the stored copy reads back as the line given; eight bytes a step,
// as it is asked for every line stored.
bool ReadsBack(const Text80& stored, std::string_view line) {
  if (static_cast<size_t>(stored.Length()) != line.size()) return false;
  const char* a = stored.View().data();
  const char* b = line.data();
  size_t i = 0;
  for (; i + 8 <= line.size(); i += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  for (; i < line.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

[[noreturn]] void FailStore(LineTable& table, std::string_view message) {
  Beep();
  WriteLine(message);
  FreeLines(table);
  // A run that aborted must not report success.
  EndRun(1);
}

void SwapSlots(LineTable& table, int i, int j) {
  std::swap(table.lines[i], table.lines[j]);
  std::swap(table.dateKeys[i], table.dateKeys[j]);
}

void SortRange(LineTable& table, int l, int r, int start, int len) {
  int i = l;
  int j = r;
  // The pivot's key is copied: the line it came from may move during the step.
  const Text80 x = Text80(KeyOf(table.lines[(l + r) / 2].View(), start, len));
  do {
    while (KeyLess(KeyOf(table.lines[i].View(), start, len), x.View())) ++i;
    while (KeyLess(x.View(), KeyOf(table.lines[j].View(), start, len))) --j;
    if (i <= j) {
      SwapSlots(table, i, j);
      ++i;
      --j;
    }
  } while (i <= j);
  if (l < j) SortRange(table, l, j, start, len);
  if (i < r) SortRange(table, i, r, start, len);
}

// The same steps on the date key, compared as its ordered word: the words
// order exactly as the keys do, so the lines end in the same slots.
void SortRangeOnDate(LineTable& table, int l, int r) {
  int i = l;
  int j = r;
  const uint64_t x = table.dateKeys[(l + r) / 2];
  do {
    while (table.dateKeys[i] < x) ++i;
    while (x < table.dateKeys[j]) --j;
    if (i <= j) {
      SwapSlots(table, i, j);
      ++i;
      --j;
    }
  } while (i <= j);
  if (l < j) SortRangeOnDate(table, l, j);
  if (i < r) SortRangeOnDate(table, i, r);
}

}  // namespace

LineTable& TableOf(std::shared_ptr<LineTable>& held) {
  if (!held) held = std::make_shared<LineTable>();
  return *held;
}

void ClearLines(LineTable& table) {
  // Releasing here as well costs nothing and cannot leave a forgotten line.
  FreeLines(table);
}

void FreeLines(LineTable& table) {
  table.topSlot = 0;
  table.dateKeysRising = true;
}

void StoreLine(LineTable& table, int slot, std::string_view line) {
  line = line.substr(0, Text80::kCapacity);
  if (slot > LineTable::kSlots) {
    FailStore(table, "Data array is full (MAX=" + std::to_string(LineTable::kSlots) + ")!  Aborting...");
  }
  if (slot < 1) FailStore(table, "Data array is out of range!  Aborting...");
  // Slots skipped on the way up are empty.
  for (int empty = table.topSlot + 1; empty < slot; ++empty) table.dateKeys[empty] = LineTable::kNoLine;
  const bool replaced = slot <= table.topSlot && table.dateKeys[slot] != LineTable::kNoLine;
  const uint64_t key = OrderedDateKey(line);
  const bool extendsRise =
      table.dateKeysRising && slot == table.topSlot + 1 && (slot == 1 || table.dateKeys[slot - 1] < key);
  Text80& stored = table.lines[slot];
  stored.Assign(line);
  table.dateKeys[slot] = key;
  table.topSlot = std::max(table.topSlot, slot);
  if (!ReadsBack(stored, line)) FailStore(table, "Pointer memory WRITE error, reason unknown!  Aborting...");
  if (extendsRise) return;
  // A slot stored twice may have been the lowest holder of the old line's key;
  // a table whose keys stop rising needs its index from here on.
  if (replaced || table.dateKeysRising) {
    RebuildIndex(table);
  } else {
    IndexSlot(*table.index, key, slot);
  }
}

bool HasKey(const LineTable& table, std::string_view line, int count, int start, int len) {
  if (count < 1) return false;
  count = std::min(count, LineTable::kSlots);
  if (start == kDateKeyStart && len == kDateKeyLength) {
    const uint64_t key = OrderedDateKey(line);
    if (table.dateKeysRising) return RisingTableHasKey(table, key, count);
    const int slot = IndexedSlot(*table.index, key);
    return slot != 0 && slot <= count;
  }
  std::string_view key = KeyOf(line, start, len);
  for (int slot = 1; slot <= count; ++slot) {
    if (KeyOf(table.lines[slot].View(), start, len) == key) return true;
  }
  return false;
}

void SortLines(LineTable& table, int lo, int hi, int start, int len) {
  if (hi < lo) return;
  if (start == kDateKeyStart && len == kDateKeyLength) {
    SortRangeOnDate(table, lo, hi);
  } else {
    SortRange(table, lo, hi, start, len);
  }
  // Lines moved between slots, so the lowest slot of a key may have changed.
  RebuildIndex(table);
}

const Text80& LineAt(const LineTable& table, int slot) { return table.lines[slot]; }

bool HoldsLine(const LineTable& table, int slot) {
  return slot >= 1 && slot <= table.topSlot && table.dateKeys[slot] != LineTable::kNoLine;
}
