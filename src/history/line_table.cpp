#include "history/line_table.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "history/date_order.h"
#include "host/host.h"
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

size_t IndexHome(uint64_t key, size_t mask) {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

void ClearIndex(DateKeyIndex& index) {
  index.used = 0;
  if (++index.generation == 0) {
    // After four billion clears the old generations could come back.
    std::fill(index.entries.begin(), index.entries.end(), DateKeyIndex::Entry{});
    index.generation = 1;
  }
}

// Notes slot as a holder of its key, keeping the lowest slot of each key.
// REQUIRES: the index has room for one more entry.
void IndexSlot(const LineTable& table, DateKeyIndex& index, int slot) {
  const uint64_t key = table.Key(slot);
  const size_t mask = index.entries.size() - 1;
  for (size_t at = IndexHome(key, mask);; at = (at + 1) & mask) {
    DateKeyIndex::Entry& entry = index.entries[at];
    if (entry.generation != index.generation) {
      entry = {index.generation, slot};
      ++index.used;
      return;
    }
    if (table.Key(entry.slot) == key) {
      entry.slot = std::min(entry.slot, slot);
      return;
    }
  }
}

// The lowest slot holding key, 0 when none does.
int IndexedSlot(const LineTable& table, uint64_t key) {
  const DateKeyIndex& index = table.index;
  const size_t mask = index.entries.size() - 1;
  for (size_t at = IndexHome(key, mask);; at = (at + 1) & mask) {
    const DateKeyIndex::Entry& entry = index.entries[at];
    if (entry.generation != index.generation) return 0;
    if (table.Key(entry.slot) == key) return entry.slot;
  }
}

// Room for keys entries at most seven tenths full, so a probe stays short.
bool IndexHasRoom(const DateKeyIndex& index, int keys) {
  return static_cast<size_t>(keys) * 10 <= index.entries.size() * 7;
}

// Whether slots 1..topSlot all hold lines whose date keys strictly rise.
bool DateKeysRise(const LineTable& table) {
  for (int slot = 1; slot <= table.topSlot; ++slot) {
    if (table.Key(slot) == LineTable::kNoLine) return false;
    if (slot > 1 && table.Key(slot - 1) >= table.Key(slot)) return false;
  }
  return true;
}

void RebuildIndex(LineTable& table) {
  table.dateKeysRising = DateKeysRise(table);
  if (table.dateKeysRising) return;
  DateKeyIndex& index = table.index;
  // Room for the next store too, so that a growing table doubles its index
  // now and then instead of building it again at every line.
  const int keys = table.topSlot + 1;
  if (!IndexHasRoom(index, keys)) {
    size_t size = std::max<size_t>(index.entries.size(), 1024);
    while (static_cast<size_t>(keys) * 10 > size * 7) size *= 2;
    index.entries.assign(size, DateKeyIndex::Entry{});
    index.generation = 0;  // the clear below makes it 1
  }
  ClearIndex(index);
  for (int slot = 1; slot <= table.topSlot; ++slot) {
    if (table.Key(slot) != LineTable::kNoLine) IndexSlot(table, index, slot);
  }
}

// Binary search of slots 1..count, whose date keys strictly rise.
bool RisingTableHasKey(const LineTable& table, uint64_t key, int count) {
  int lo = 1;
  int hi = std::min(count, table.topSlot);
  // The next record of a clean file comes after every record before it.
  if (hi >= 1 && table.Key(hi) < key) return false;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    uint64_t probe = table.Key(mid);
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
bool ReadsBack(std::string_view stored, std::string_view line) {
  if (stored.size() != line.size()) return false;
  const char* a = stored.data();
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
  Host& host = table.host != nullptr ? *table.host : ProcessHost();
  host.Beep();
  host.WriteLine(message);
  FreeLines(table);
  // A run that aborted must not report success.
  EndRun(1);
}

void SwapSlots(LineTable& table, int i, int j) {
  std::swap(table.Place(i), table.Place(j));
  std::swap(table.Key(i), table.Key(j));
}

// Room for a line of length bytes: where its length byte goes, in a block
// that holds it whole.
uint32_t PlaceFor(LineTable& table, size_t length) {
  const uint32_t need = static_cast<uint32_t>(length) + 1;
  uint32_t place = table.nextPlace;
  if ((place & (LineTable::kBlockBytes - 1)) + need > LineTable::kBlockBytes) {
    place = ((place >> LineTable::kBlockBits) + 1) << LineTable::kBlockBits;
  }
  while (table.blocks.size() <= (place >> LineTable::kBlockBits)) {
    // Left unset: only the bytes stored are ever read.
    table.blocks.emplace_back(new char[LineTable::kBlockBytes]);
  }
  table.nextPlace = place + need;
  return place;
}

void WriteLineAt(LineTable& table, uint32_t place, std::string_view line) {
  char* at = table.blocks[place >> LineTable::kBlockBits].get() + (place & (LineTable::kBlockBytes - 1));
  *at = static_cast<char>(line.size());
  std::memcpy(at + 1, line.data(), line.size());
}

// The two ranges a step leaves are apart, so either may be sorted first and
// the lines end in the same slots: the smaller goes to a call, the larger to
// the loop, so that no order of keys, however damaged the file, takes the
// stack deeper than about log2 of the lines.
void SortRange(LineTable& table, int l, int r, int start, int len) {
  while (l < r) {
    int i = l;
    int j = r;
    // The pivot's key is copied: the line it came from may move during the step.
    const Text80 x = Text80(KeyOf(table.Line((l + r) / 2), start, len));
    do {
      while (KeyLess(KeyOf(table.Line(i), start, len), x.View())) ++i;
      while (KeyLess(x.View(), KeyOf(table.Line(j), start, len))) --j;
      if (i <= j) {
        SwapSlots(table, i, j);
        ++i;
        --j;
      }
    } while (i <= j);
    if (j - l < r - i) {
      if (l < j) SortRange(table, l, j, start, len);
      l = i;
    } else {
      if (i < r) SortRange(table, i, r, start, len);
      r = j;
    }
  }
}

// The same steps on the date key, compared as its word, which orders the
// keys by date.
void SortRangeOnDate(LineTable& table, int l, int r) {
  while (l < r) {
    int i = l;
    int j = r;
    const uint64_t x = table.Key((l + r) / 2);
    do {
      while (table.Key(i) < x) ++i;
      while (x < table.Key(j)) --j;
      if (i <= j) {
        SwapSlots(table, i, j);
        ++i;
        --j;
      }
    } while (i <= j);
    if (j - l < r - i) {
      if (l < j) SortRangeOnDate(table, l, j);
      l = i;
    } else {
      if (i < r) SortRangeOnDate(table, i, r);
      r = j;
    }
  }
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
  table.nextPlace = 0;
  table.dateKeysRising = true;
}

void StoreLine(LineTable& table, int slot, std::string_view line) {
  line = line.substr(0, Text80::kCapacity);
  if (slot > LineTable::kMaxLines) {
    FailStore(table, "Data array is full (MAX=" + std::to_string(LineTable::kMaxLines) + ")!  Aborting...");
  }
  if (slot < 1) FailStore(table, "Data array is out of range!  Aborting...");
  while (table.chunks.size() <= static_cast<size_t>(slot >> LineTable::kChunkBits)) {
    table.chunks.push_back(std::make_unique<LineTable::Chunk>());
  }
  // Slots skipped on the way up are empty.
  for (int empty = table.topSlot + 1; empty < slot; ++empty) table.Key(empty) = LineTable::kNoLine;
  const bool replaced = slot <= table.topSlot && table.Key(slot) != LineTable::kNoLine;
  const uint64_t key = DateKeyWord(line);
  const bool extendsRise =
      table.dateKeysRising && slot == table.topSlot + 1 && (slot == 1 || table.Key(slot - 1) < key);
  // A line stored again goes where it was when it fits there.
  if (!replaced || table.Line(slot).size() < line.size()) table.Place(slot) = PlaceFor(table, line.size());
  WriteLineAt(table, table.Place(slot), line);
  table.Key(slot) = key;
  table.topSlot = std::max(table.topSlot, slot);
  if (!ReadsBack(table.Line(slot), line)) {
    FailStore(table, "Pointer memory WRITE error, reason unknown!  Aborting...");
  }
  if (extendsRise) return;
  // A slot stored twice may have been the lowest holder of the old line's
  // key; a table whose keys stop rising needs its index from here on, and a
  // full index a larger one.
  if (replaced || table.dateKeysRising || !IndexHasRoom(table.index, table.index.used + 1)) {
    RebuildIndex(table);
  } else {
    IndexSlot(table, table.index, slot);
  }
}

bool HasKey(const LineTable& table, std::string_view line, int count, int start, int len) {
  if (count < 1) return false;
  count = std::min(count, table.topSlot);
  if (count < 1) return false;
  if (start == kDateKeyStart && len == kDateKeyLength) {
    const uint64_t key = DateKeyWord(line);
    if (table.dateKeysRising) return RisingTableHasKey(table, key, count);
    const int slot = IndexedSlot(table, key);
    return slot != 0 && slot <= count;
  }
  std::string_view key = KeyOf(line, start, len);
  for (int slot = 1; slot <= count; ++slot) {
    if (KeyOf(table.Line(slot), start, len) == key) return true;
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

Text80 LineAt(const LineTable& table, int slot) { return Text80(table.Line(slot)); }

std::string_view LineView(const LineTable& table, int slot) { return table.Line(slot); }

size_t HeldBytes(const LineTable& table) {
  return table.chunks.size() * sizeof(LineTable::Chunk) + table.blocks.size() * LineTable::kBlockBytes +
         table.index.entries.size() * sizeof(LineTable::DateKeyIndex::Entry);
}

bool HoldsLine(const LineTable& table, int slot) {
  return slot >= 1 && slot <= table.topSlot && table.Key(slot) != LineTable::kNoLine;
}
