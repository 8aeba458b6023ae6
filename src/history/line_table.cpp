#include "history/line_table.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "run/console.h"
#include "run/run_end.h"

namespace {

constexpr int kDateKeyStart = 1;
constexpr int kDateKeyLength = 6;

// The key (start, len) of text: the part of at most len bytes from start on,
// empty when the text ends before start.
std::string_view KeyOf(const Text80& text, int start, int len) {
  std::string_view view = text.View();
  // An empty key still points into the text: a null view must not reach memcpy.
  if (start < 1 || len <= 0 || static_cast<size_t>(start) > view.size()) return view.substr(0, 0);
  return view.substr(start - 1, len);
}

// Up to six bytes and their count in one word: distinct keys give distinct
// words, NUL bytes included.
uint64_t PackDateKey(const Text80& text) {
  std::string_view key = KeyOf(text, kDateKeyStart, kDateKeyLength);
  uint64_t packed = static_cast<uint64_t>(key.size()) << 56;
  for (size_t i = 0; i < key.size(); ++i) {
    packed |= static_cast<uint64_t>(static_cast<unsigned char>(key[i])) << (8 * i);
  }
  return packed;
}

void IndexSlot(LineTable& table, int slot) {
  auto [entry, inserted] = table.dateKeySlots.try_emplace(PackDateKey(*table.slots[slot]), slot);
  if (!inserted && slot < entry->second) entry->second = slot;
}

bool KeyLess(std::string_view a, std::string_view b) { return Text80::CompareBytes(a, b) < 0; }

// The date key in one word that orders as the key does: its bytes from the
// top down, then its length, so a leading part comes first.
uint64_t OrderedDateKey(const Text80& text) {
  std::string_view key = KeyOf(text, kDateKeyStart, kDateKeyLength);
  uint64_t word = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    word |= static_cast<uint64_t>(static_cast<unsigned char>(key[i])) << (56 - 8 * i);
  }
  return word | key.size();
}

// Whether slots 1..topSlot all hold lines whose date keys strictly rise.
bool DateKeysRise(const LineTable& table) {
  for (int slot = 1; slot <= table.topSlot; ++slot) {
    if (!table.slots[slot]) return false;
    if (slot > 1 && OrderedDateKey(*table.slots[slot - 1]) >= OrderedDateKey(*table.slots[slot])) return false;
  }
  return true;
}

void RebuildIndex(LineTable& table) {
  table.dateKeySlots.clear();
  table.dateKeysRising = DateKeysRise(table);
  if (table.dateKeysRising) return;
  for (int slot = 1; slot <= table.topSlot; ++slot) {
    if (table.slots[slot]) IndexSlot(table, slot);
  }
}

// Binary search of slots 1..count, whose date keys strictly rise.
bool RisingTableHasKey(const LineTable& table, const Text80& line, int count) {
  const uint64_t key = OrderedDateKey(line);
  int lo = 1;
  int hi = std::min(count, table.topSlot);
  // The next record of a clean file comes after every record before it.
  if (hi >= 1 && OrderedDateKey(*table.slots[hi]) < key) return false;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    uint64_t probe = OrderedDateKey(*table.slots[mid]);
    if (probe == key) return true;
    if (probe < key) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return false;
}

[[noreturn]] void FailStore(LineTable& table, std::string_view message) {
  Beep();
  WriteLine(message);
  FreeLines(table);
  // A run that aborted must not report success.
  EndRun(1);
}

void SortRange(LineTable& table, int l, int r, int start, int len) {
  int i = l;
  int j = r;
  // The pivot's key is copied: the line it came from may move during the step.
  const Text80 x = Text80(KeyOf(*table.slots[(l + r) / 2], start, len));
  do {
    while (KeyLess(KeyOf(*table.slots[i], start, len), x.View())) ++i;
    while (KeyLess(x.View(), KeyOf(*table.slots[j], start, len))) --j;
    if (i <= j) {
      std::swap(table.slots[i], table.slots[j]);
      ++i;
      --j;
    }
  } while (i <= j);
  if (l < j) SortRange(table, l, j, start, len);
  if (i < r) SortRange(table, i, r, start, len);
}

}  // namespace

void ClearLines(LineTable& table) {
  // Releasing here as well costs nothing and cannot leak a forgotten line.
  FreeLines(table);
}

void FreeLines(LineTable& table) {
  for (int slot = 1; slot <= table.topSlot; ++slot) table.slots[slot].reset();
  table.topSlot = 0;
  if (!table.dateKeySlots.empty()) table.dateKeySlots.clear();
  table.dateKeysRising = true;
}

void StoreLine(LineTable& table, int slot, const Text80& line) {
  const Text80 copy = line;
  if (slot > LineTable::kSlots) {
    FailStore(table, "Data array is full (MAX=" + std::to_string(LineTable::kSlots) + ")!  Aborting...");
  }
  if (slot < 1) FailStore(table, "Data array is out of range!  Aborting...");
  bool replaced = table.slots[slot] != nullptr;
  bool extendsRise = table.dateKeysRising && slot == table.topSlot + 1 &&
                     (slot == 1 || OrderedDateKey(*table.slots[slot - 1]) < OrderedDateKey(copy));
  table.slots[slot] = std::make_unique<Text80>(copy);
  table.topSlot = std::max(table.topSlot, slot);
  if (!(*table.slots[slot] == copy.View())) {
    FailStore(table, "Pointer memory WRITE error, reason unknown!  Aborting...");
  }
  if (extendsRise) return;
  // A slot stored twice may have been the lowest holder of the old line's key;
  // a table whose keys stop rising needs its index from here on.
  if (replaced || table.dateKeysRising) {
    RebuildIndex(table);
  } else {
    IndexSlot(table, slot);
  }
}

bool HasKey(const LineTable& table, const Text80& line, int count, int start, int len) {
  if (count < 1) return false;
  count = std::min(count, LineTable::kSlots);
  if (start == kDateKeyStart && len == kDateKeyLength) {
    if (table.dateKeysRising) return RisingTableHasKey(table, line, count);
    auto entry = table.dateKeySlots.find(PackDateKey(line));
    return entry != table.dateKeySlots.end() && entry->second <= count;
  }
  std::string_view key = KeyOf(line, start, len);
  for (int slot = 1; slot <= count; ++slot) {
    if (KeyOf(*table.slots[slot], start, len) == key) return true;
  }
  return false;
}

void SortLines(LineTable& table, int lo, int hi, int start, int len) {
  if (hi < lo) return;
  SortRange(table, lo, hi, start, len);
  // Lines moved between slots, so the lowest slot of a key may have changed.
  RebuildIndex(table);
}

const Text80& LineAt(const LineTable& table, int slot) { return *table.slots[slot]; }
