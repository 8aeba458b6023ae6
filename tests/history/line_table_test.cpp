#include "history/line_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "history/date_order.h"
#include "host/console.h"
#include "state/run_end.h"
#include "support/test_support.h"

namespace {

std::unique_ptr<LineTable> TableOf(const std::vector<std::string>& lines) {
  auto table = std::make_unique<LineTable>();
  ClearLines(*table);
  for (size_t i = 0; i < lines.size(); ++i) StoreLine(*table, static_cast<int>(i) + 1, lines[i]);
  return table;
}

std::vector<std::string> LinesOf(const LineTable& table, int count) {
  std::vector<std::string> lines;
  for (int slot = 1; slot <= count; ++slot) lines.push_back(LineAt(table, slot).Str());
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + " ";
  return text;
}

// The scan the key index must agree with.
bool ScanForKey(const LineTable& table, const Text80& line, int count, int start, int len) {
  auto key = [&](const Text80& text) { return text.Copy(start, len).Str(); };
  for (int slot = 1; slot <= count; ++slot) {
    if (key(LineAt(table, slot)) == key(line)) return true;
  }
  return false;
}

int StatusOfStore(LineTable& table, int slot, const Text80& line) {
  try {
    StoreLine(table, slot, line);
  } catch (const RunEnd& end) {
    return end.status;
  }
  return -1;
}

}  // namespace

TEST(SortLines, OrdersAsThePartitionStepsDo) {
  testing_support::ClockDate today(2038, 1, 19);  // years 1969 to 2068
  struct Case {
    std::vector<std::string> lines;
    int lo, hi, start, len;
    std::vector<std::string> sorted;
  };
  const Case cases[] = {
      // Equal keys come out in the order the exchanges leave them.
      {{"A1", "A2", "A3"}, 1, 3, 1, 1, {"A3", "A2", "A1"}},
      {{"B1", "A1", "B2", "A2"}, 1, 4, 1, 1, {"A2", "A1", "B1", "B2"}},
      {{"C", "B1", "A", "B2", "B3"}, 1, 5, 1, 1, {"A", "B2", "B3", "B1", "C"}},
      {{"930105,1", "930101,2", "930104,3", "930102,4", "930103,5"},
       1,
       5,
       1,
       6,
       {"930101,2", "930102,4", "930103,5", "930104,3", "930105,1"}},
      // Two-digit years are 1969 to 2068; a key that is no date is a year of
      // the 1900s, by its text. Another key orders by its bytes alone.
      {{"000103,2", "991231,1", "690101,3", "681231,4", "A00101,5", "700101,6"},
       1,
       6,
       1,
       6,
       {"690101,3", "700101,6", "991231,1", "A00101,5", "000103,2", "681231,4"}},
      {{"x000103", "x991231"}, 1, 2, 2, 6, {"x000103", "x991231"}},
      // A line ending before the key's start has the smallest key.
      {{"12345678ZZ", "1234", "12345678AA"}, 1, 3, 9, 30, {"1234", "12345678AA", "12345678ZZ"}},
      // Bytes compare unsigned: 0xE9 sorts after 'z'.
      {{"\xE9", "z", "a"}, 1, 3, 1, 1, {"a", "z", "\xE9"}},
      {{"B"}, 1, 1, 1, 1, {"B"}},
      // Only slots lo..hi move; an empty range moves nothing.
      {{"D", "C", "B", "A"}, 2, 3, 1, 1, {"D", "B", "C", "A"}},
      {{"B", "A"}, 2, 1, 1, 1, {"B", "A"}},
  };
  for (const Case& c : cases) {
    auto table = TableOf(c.lines);
    SortLines(*table, c.lo, c.hi, c.start, c.len);
    EXPECT_EQ(LinesOf(*table, static_cast<int>(c.lines.size())), c.sorted) << Joined(c.lines);
  }
}

// The partition steps on plain strings, for the table's sort to agree with.
void SortByTheSteps(std::vector<std::string>& slots, int l, int r, int start, int len) {
  auto key = [&](const std::string& line) {
    return static_cast<size_t>(start) > line.size() ? std::string() : line.substr(start - 1, len);
  };
  auto less = [&](const std::string& a, const std::string& b) {
    return (start == 1 && len == 6 ? CompareDates(a, b) : Text80::CompareBytes(a, b)) < 0;
  };
  int i = l;
  int j = r;
  const std::string x = key(slots[(l + r) / 2 - 1]);
  do {
    while (less(key(slots[i - 1]), x)) ++i;
    while (less(x, key(slots[j - 1]))) --j;
    if (i <= j) {
      std::swap(slots[i - 1], slots[j - 1]);
      ++i;
      --j;
    }
  } while (i <= j);
  if (l < j) SortByTheSteps(slots, l, j, start, len);
  if (i < r) SortByTheSteps(slots, i, r, start, len);
}

TEST(SortLines, LeavesEqualAndShortKeysWhereThePartitionStepsDo) {
  std::mt19937 random(20240301);
  // Few distinct bytes, so keys repeat, and lines shorter than their key.
  const std::string alphabet = std::string("960", 3) + std::string(1, '\0') + "\xFF";
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> lines(1 + random() % 60);
    for (std::string& line : lines) {
      line.assign(random() % 9, ' ');
      for (char& c : line) c = alphabet[random() % alphabet.size()];
    }
    const int start = round % 3 == 0 ? 3 : 1;
    const int len = round % 3 == 0 ? 2 : 6;
    auto table = TableOf(lines);
    SortLines(*table, 1, static_cast<int>(lines.size()), start, len);
    SortByTheSteps(lines, 1, static_cast<int>(lines.size()), start, len);
    ASSERT_EQ(LinesOf(*table, static_cast<int>(lines.size())), lines) << "round " << round;
  }
}

TEST(StoreLine, GrowsToAMillionLinesAndRefusesTheNext) {
  testing_support::ConsoleCapture console;
  auto table = std::make_unique<LineTable>();
  ClearLines(*table);
  // Past the old bound of 3096 and past a chunk's edge, in rising order.
  for (int slot = 1; slot <= 5000; ++slot) {
    char line[16];
    std::snprintf(line, sizeof line, "%06d,1", slot);
    StoreLine(*table, slot, line);
  }
  EXPECT_EQ(LineAt(*table, 3097), "003097,1");
  EXPECT_TRUE(HasKey(*table, "004999", 5000, 1, 6));
  EXPECT_FALSE(HasKey(*table, "005001", 5000, 1, 6));
  StoreLine(*table, 1000000, "930129,1");
  EXPECT_EQ(LineAt(*table, 1000000), "930129,1");
  EXPECT_EQ(LineAt(*table, 4096), "004096,1");
  EXPECT_EQ(console.out, "");

  EXPECT_EQ(StatusOfStore(*table, 1000001, "930130,1"), 1);
  EXPECT_EQ(console.out, "\aData array is full (MAX=1000000)!  Aborting...\n");
  // The table was released on the way out.
  EXPECT_FALSE(HoldsLine(*table, 1000000));
  EXPECT_FALSE(HasKey(*table, "930129", 1000000, 1, 6));
}

// Lines of every length fill several blocks; a slot stored again, longer or
// shorter, holds its new line and leaves its neighbours; an emptied table
// stores anew over what it held.
TEST(StoreLine, KeepsEachLineWholeWhateverItsLengthAndWhereverItLies) {
  auto table = std::make_unique<LineTable>();
  std::vector<std::string> lines;
  for (int slot = 1; slot <= 60000; ++slot) {
    char key[8];
    std::snprintf(key, sizeof key, "%06d", slot);
    lines.push_back(std::string(key) +
                    std::string(static_cast<size_t>(slot % 75), static_cast<char>('a' + slot % 26)));
    StoreLine(*table, slot, lines.back());
  }
  ASSERT_GT(table->blocks.size(), 2u);
  for (int slot : {2, 77, 13000, 59999}) {
    lines[slot - 1] = lines[slot - 1].substr(0, 6) + std::string(74, 'L');
    StoreLine(*table, slot, lines[slot - 1]);
    lines[slot] = lines[slot].substr(0, 7);
    StoreLine(*table, slot + 1, lines[slot]);
  }
  // A line longer than 80 bytes keeps its first 80.
  StoreLine(*table, 5, std::string(90, '7'));
  lines[4] = std::string(80, '7');
  ASSERT_EQ(LinesOf(*table, 60000), lines);
  ClearLines(*table);
  for (int slot = 1; slot <= 3; ++slot) StoreLine(*table, slot, lines[60000 - slot]);
  EXPECT_EQ(LinesOf(*table, 3), (std::vector<std::string>{lines[59999], lines[59998], lines[59997]}));
}

// Keys that stop rising are found through the index however many there are.
TEST(HasKey, FindsEveryKeyOfALargeShuffledTable) {
  std::vector<std::string> lines;
  for (int i = 0; i < 20000; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "%06d,%d", (i * 7919) % 20000, i);
    lines.push_back(line);
  }
  auto table = TableOf(lines);
  for (int i = 0; i < 20000; i += 7) {
    char key[8];
    std::snprintf(key, sizeof key, "%06d", i);
    ASSERT_TRUE(HasKey(*table, key, 20000, 1, 6)) << key;
  }
  EXPECT_FALSE(HasKey(*table, "020000", 20000, 1, 6));
  SortLines(*table, 1, 20000, 1, 6);
  EXPECT_EQ(LineAt(*table, 1).View().substr(0, 6), "000000");
  EXPECT_EQ(LineAt(*table, 20000).View().substr(0, 6), "019999");
  EXPECT_TRUE(HasKey(*table, "012345", 20000, 1, 6));
}

TEST(StoreLine, RefusesSlotsBelowOne) {
  for (int slot : {0, -1}) {
    testing_support::ConsoleCapture console;
    auto table = TableOf({"930129,1"});
    EXPECT_EQ(StatusOfStore(*table, slot, "930130,1"), 1) << slot;
    EXPECT_EQ(console.out, "\aData array is out of range!  Aborting...\n") << slot;
    EXPECT_FALSE(HoldsLine(*table, 1)) << slot;
  }
}

TEST(HasKey, MatchesWholeKeysOfSlotsUpToCount) {
  auto table = TableOf({"930129,9,9", "930130,1", "", "930131"});
  EXPECT_TRUE(HasKey(*table, "930129,1,2", 1, 1, 6));
  EXPECT_FALSE(HasKey(*table, "93012", 4, 1, 6));     // a five-character key is another key
  EXPECT_FALSE(HasKey(*table, "930130,5", 1, 1, 6));  // beyond count
  EXPECT_TRUE(HasKey(*table, "930130,5", 2, 1, 6));
  EXPECT_FALSE(HasKey(*table, "930129", 0, 1, 6));
  EXPECT_FALSE(HasKey(*table, "930129", -3, 1, 6));
  EXPECT_FALSE(HasKey(*table, "", 2, 1, 6));  // an empty key matches no non-empty one
  EXPECT_TRUE(HasKey(*table, "", 3, 1, 6));
  EXPECT_TRUE(HasKey(*table, "XX0130", 4, 3, 4));  // other keys are scanned
  EXPECT_FALSE(HasKey(*table, "XX0130", 1, 3, 4));

  // A cleared table holds nothing; a refilled one only its new lines.
  ClearLines(*table);
  StoreLine(*table, 1, "930131,2");
  EXPECT_FALSE(HasKey(*table, "930129", 1, 1, 6));
  EXPECT_TRUE(HasKey(*table, "930131", 1, 1, 6));
  FreeLines(*table);
  EXPECT_FALSE(HasKey(*table, "930131", 1, 1, 6));
}

TEST(HasKey, KeyIndexAgreesWithScanOnRandomTables) {
  std::mt19937 random(20240131);
  // A small alphabet, so keys repeat and differ only in length or one byte.
  const std::string alphabet = std::string("930", 3) + std::string(1, '\0') + "\xFF ";
  auto randomLine = [&] {
    std::string line(random() % 9, ' ');
    for (char& c : line) c = alphabet[random() % alphabet.size()];
    return line;
  };
  for (int round = 0; round < 300; ++round) {
    int count = static_cast<int>(random() % 40);
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(randomLine());
    if (round % 2 == 0) {
      // A clean file: distinct date keys in rising order.
      auto key = [](const std::string& l) { return l.substr(0, 6); };
      std::sort(lines.begin(), lines.end(),
                [&](const std::string& a, const std::string& b) { return CompareDates(key(a), key(b)) < 0; });
      lines.erase(std::unique(lines.begin(), lines.end(),
                              [&](const std::string& a, const std::string& b) { return key(a) == key(b); }),
                  lines.end());
      count = static_cast<int>(lines.size());
    }
    auto table = TableOf(lines);
    auto agree = [&](const char* stage) {
      for (int probe = 0; probe < 30; ++probe) {
        Text80 line = probe < count ? Text80(lines[probe]) : Text80(randomLine());
        int upTo = static_cast<int>(random() % (count + 1));
        ASSERT_EQ(HasKey(*table, line, upTo, 1, 6), ScanForKey(*table, line, upTo, 1, 6))
            << stage << " round " << round << " count " << upTo << " line " << line.Str();
      }
    };
    agree("filled");
    if (round % 2 == 0 && count > 0) {
      // One more line whose key does not rise: the table leaves its rising order.
      lines.push_back(lines[random() % count]);
      StoreLine(*table, ++count, lines.back());
      agree("rise broken");
    }
    if (count > 0) {
      // Sorting on another key moves lines between slots without ordering dates.
      SortLines(*table, 1, count, 3, 2);
      agree("sorted on 3,2");
      int lo = 1 + static_cast<int>(random() % count);
      SortLines(*table, lo, count, 1, 6);
      agree("sorted part");
      SortLines(*table, 1, count, 1, 6);
      agree("sorted");
    }
  }
}
