#include "history/merge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/check.h"
#include "history/line_table.h"
#include "host/console.h"
#include "host/files.h"
#include "host/host.h"
#include "state/run_end.h"
#include "support/test_support.h"

namespace {

using testing_support::ListDir;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

const char kQuote0129[] = "01/29/93  439.700  439.700  436.800  438.200      45355        162000";
// The quote with its date as a key and its blanks as commas, the prices untouched. This form is
// expected where no earlier record serves as a reference: an append without reading, a new file,
// an empty file.
const char kRecord0129[] = "930129,439.700,439.700,436.800,438.200,45355,162000";
// The same quote after the price repair against a record already in the file: four decimals for
// prices, volumes unchanged.
const char kRepaired0129[] = "930129,439.7000,439.7000,436.8000,438.2000,45355,162000";
const char kRecord0127[] = "930127,440.1,441,438.5,439.9,40000,160000";
const char kRecord0126[] = "930126,437,440.2,436.5,440,41000,159000";

// The last line gets its CR LF too, so a record appended by the merge starts on a line of its own.
std::string Crlf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The search resumes one character after each hit, not after the whole match, so overlapping
// matches would count separately.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One history folder, a run on its last quote file (2 of 2) by default, and
// the console captured with colours.
class MergeTest : public ::testing::Test {
 protected:
  MergeTest() : state(std::make_unique<RunState>()) {
    state->host = &ProcessHost();
    state->fileNumber = 2;
    state->fileCount = 2;
    state->currentSymbol = "SP";
    state->placedCount = 10;
    state->lastRecord = "set by the caller";
    path = dir.Sub("SP-H3.PRN");
  }
  ~MergeTest() override {
    ReleaseConsole();
    ClearFileFaults();
    SetMemoryFigures(-1, -1);
  }

  // The run's status when the merge ended it, nothing when it returned.
  std::optional<int> Merge(const Text80& quoteData, bool existed = true, const std::string& keys = "") {
    out.clear();
    CaptureConsole(&out, keys, /*colours=*/true);
    std::optional<int> status;
    dayHeld = false;
    try {
      dayHeld = MergeQuote(*state, path, quoteData, existed);
    } catch (const RunEnd& end) {
      status = end.status;
    }
    column = CursorColumn();
    colour = CurrentTextColour();
    ReleaseConsole();
    return status;
  }

  // The carriage return, ten blanks and ten backspaces wipe the first ten columns and put the
  // cursor back in column 1, so the message is written over any progress dots there.
  std::string DuplicateMessage(const std::string& key) const {
    return "\r          \b\b\b\b\b\b\b\b\b\b   * Removed Duplicate Data (Final Cleaning Stage)...   " + path +
           ", " + key + "\n";
  }

  // In 2038 two-digit years read as 1969 to 2068, the window these cases
  // were written for.
  testing_support::ClockDate today{2038, 1, 19};
  TempDir dir;
  std::unique_ptr<RunState> state;
  std::string path;
  std::string out;
  bool dayHeld = false;
  // Counted from 1: after a closing carriage return it is 1.
  int column = 0;
  int colour = 0;
};

// The blank after \x19 also ends the escape. Without it the D of Duplicate, a hex digit, would be
// read as part of the number.
const char kOverwriteMessage[] = "\r          \b\b\b\b\b\b\b\b\b\b   \x19 Duplicate Data, Overwriting...\n";

}  // namespace

// The eight characters of the date become a six-digit key and two blanks, so the text keeps its
// length and the prices their columns: 01/29/93 gives 930129 plus two blanks. The separators may
// be slashes or dashes.
TEST(DateToKey, TurnsTheDateIntoItsKeyInPlace) {
  struct Case {
    const char* text;
    const char* result;
  };
  const Case cases[] = {
      {"01/29/93  439.700", "930129    439.700"},
      {"01-29-93", "930129  "},
      {"", ""},
      {"01/29/9", "01/29/9"},  // too short to hold a date: left as it is
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, because the function changes its argument.
    Text80 text = c.text;
    DateToKey(text);
    EXPECT_EQ(text.Str(), std::string(c.result)) << c.text;
  }
}

// Takes up where DateToKey stops: the four blanks it leaves between key and first price collapse
// into one comma. Blanks at either end also leave a comma, and a tab does not count as a blank.
TEST(SpacesToCommas, TurnsEachRunOfBlanksIntoOneComma) {
  struct Case {
    const char* text;
    const char* result;
  };
  const Case cases[] = {
      {"930129    439.700  439.700", "930129,439.700,439.700"},
      {"  930129 1", ",930129,1"},
      {"930129 1  ", "930129,1,"},
      {"930129,1 2", "930129,1 2"},  // a comma anywhere leaves the text alone
      {"", ""},
      {"   ", ","},
      {"930129\t1", "930129\t1"},
  };
  for (const Case& c : cases) {
    Text80 text = c.text;
    SpacesToCommas(text);
    EXPECT_EQ(text.Str(), std::string(c.result)) << c.text;
  }
}

// File in, file out: each row sets the options, the history file (none when
// it is to be created) and the quote, and names the file, the count's growth,
// the record left for the caller and the messages.
TEST_F(MergeTest, WritesTheFileAsTheOptionsAndTheLastQuoteFileSay) {
  struct Case {
    const char* name;
    int fileNumber;
    bool overwrite, clean, indexMode;
    const char* loDate;
    std::optional<std::string> before;
    const char* quoteData;
    std::string after;
    int growth;
    std::string lastRecord;
    std::vector<std::string> duplicates;
    bool overwriteMessage;
    std::string said;  // one more line the merge writes, after the path when it holds one
  };
  const std::string sortedLf = std::string(kRecord0126) + "\n" + kRecord0127 + "\n";
  const std::string rising = Crlf({"930128,3556.52,3534.16", "930129,1,2,3"});
  const Case cases[] = {
      {"an earlier quote file appends without reading, duplicate or not",
       1,
       false,
       false,
       false,
       "",
       Crlf({kRecord0129}),
       kQuote0129,
       Crlf({kRecord0129, kRecord0129}),
       1,
       kRecord0129,
       {},
       false,
       ""},
      {"the final stage drops the header and the later duplicate and sorts",
       2,
       false,
       false,
       false,
       "",
       Crlf({"\"Date\",\"Open\",\"High\"", kRecord0127, kRecord0126, kRecord0127}),
       kQuote0129,
       Crlf({kRecord0126, kRecord0127, kRepaired0129}),
       2,
       kRepaired0129,
       {"930127"},
       false,
       ""},
      {"a clean sorted file only has the record appended",
       2,
       false,
       false,
       false,
       "",
       sortedLf,
       kQuote0129,
       sortedLf + kRepaired0129 + "\r\n",
       1,
       kRepaired0129,
       {},
       false,
       ""},
      {"a date already present writes nothing and is not placed",
       2,
       false,
       false,
       false,
       "",
       sortedLf,
       "01/27/93  440  441  438  439  1  2",
       sortedLf,
       0,
       "930127,440.0000,441.0000,438.0000,439.0000,1,2",
       {},
       false,
       "   = Day 930127 is already in " + path + ": its record is kept (-o replaces it)"},
      {"lines holding blanks are sorted and written back; the first gives no scale",
       2,
       false,
       false,
       false,
       "",
       Crlf({"930126 437 440.2 436.5 440 41000 159000", kRecord0127, std::string(80, '9')}),
       kQuote0129,
       Crlf({"930126 437 440.2 436.5 440 41000 159000", kRecord0127, kRepaired0129, std::string(80, '9')}),
       1,
       kRepaired0129,
       {},
       false,
       ""},
      {"overwrite on an earlier quote file replaces the line in place, unsorted",
       1,
       true,
       false,
       false,
       "",
       Crlf({kRecord0127, kRecord0129, kRecord0126}),
       "01/29/93  440  441  438  439.5  7  8",
       Crlf({kRecord0127, "930129,440.0000,441.0000,438.0000,439.5000,7,8", kRecord0126}),
       1,
       "930129,440.0000,441.0000,438.0000,439.5000,7,8",
       {},
       true,
       ""},
      {"overwrite of an index record drops its zero values",
       1,
       true,
       false,
       true,
       "",
       rising,
       "930129,3556.52,0,3555.4,0",
       Crlf({"930128,3556.52,3534.16", "930129,3556.52,3555.4"}),
       1,
       "930129,3556.52,3555.4",
       {},
       true,
       ""},
      {"the -c range removes its dates and the file is rewritten",
       1,
       false,
       true,
       false,
       "930104",
       Crlf({"930104,437,438,436,437.5,10,20", "930105,437,438,436,437.5,10,20",
             "930104 437 438 436 437.5 10 20", "930104"}),
       "01/06/93  437  438  436  437.5  11  21",
       Crlf({"930105,437.0000,438.0000,436.0000,437.5000,10,20", "930104",
             "930106,437.0000,438.0000,436.0000,437.5000,11,21"}),
       1,
       "930106,437.0000,438.0000,436.0000,437.5000,11,21",
       {},
       false,
       ""},
      {"a file that did not exist is created with the record alone",
       2,
       false,
       false,
       false,
       "",
       std::nullopt,
       kQuote0129,
       Crlf({kRecord0129}),
       1,
       kRecord0129,
       {},
       false,
       ""},
      {"an empty file receives the record",
       2,
       false,
       false,
       false,
       "",
       "",
       kQuote0129,
       Crlf({kRecord0129}),
       1,
       kRecord0129,
       {},
       false,
       ""},
      {"a file of one record is the new record's reference",
       2,
       false,
       false,
       false,
       "",
       "930127,4.4,4.4,4.4,4.4,1,2\n",
       kQuote0129,
       "930127,4.4,4.4,4.4,4.4,1,2\n" + Crlf({"930129,4.3970,4.3970,4.3680,4.3820,45355,162000"}),
       1,
       "930129,4.3970,4.3970,4.3680,4.3820,45355,162000",
       {},
       false,
       ""},
      {"991231 stands before 000103: the new day of 2000 is appended",
       2,
       false,
       false,
       false,
       "",
       Crlf({"991231,1,1,1,1,1,1"}),
       "01/03/00  1  1  1  1  1  1",
       Crlf({"991231,1,1,1,1,1,1", "000103,1.0000,1.0000,1.0000,1.0000,1,1"}),
       1,
       "000103,1.0000,1.0000,1.0000,1.0000,1,1",
       {},
       false,
       ""},
      {"an overwriting record is cleaned once: what is shown is what the file holds, said once",
       2,
       true,
       false,
       false,
       "",
       Crlf({"930125,435.5,437,434.9,4360000,47000,158000", "930127,437.4,438.2,436.8,437.9,45200,159800"}),
       "01/27/93  439.7  439.7  436.8  438.2  45355  162000",
       Crlf({"930125,435.5,437,434.9,4360000,47000,158000",
             "930127,439.7000,439.7000,436.8000,438.2000,45355,162000"}),
       1,
       "930127,439.7000,439.7000,436.8000,438.2000,45355,162000",
       {},
       true,
       "   * " + path + " 930127 is 1/9950 of the file's first record: no hundredfold slip, left as it is"},
      {"index mode on the last quote file drops the record's zeros and appends",
       2,
       false,
       false,
       true,
       "",
       rising,
       "930130,0,3560.1,N/A",
       rising + Crlf({"930130,3560.1"}),
       1,
       "930130,3560.1",
       {},
       false,
       ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    state = std::make_unique<RunState>();
    state->host = &ProcessHost();
    state->fileNumber = c.fileNumber;
    state->fileCount = 2;
    state->overwrite = c.overwrite;
    state->clean = c.clean;
    state->indexMode = c.indexMode;
    state->loDate = c.loDate;
    state->hiDate = c.loDate;
    state->currentSymbol = "SP";
    state->placedCount = 10;
    if (c.before) WriteFile(path, *c.before);

    EXPECT_EQ(Merge(c.quoteData, c.before.has_value()), std::nullopt) << c.name << "\n" << out;
    EXPECT_EQ(ReadFile(path), c.after) << c.name;
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"SP-H3.PRN"}) << c.name;
    EXPECT_EQ(state->placedCount, 10 + c.growth) << c.name;
    EXPECT_EQ(state->lastRecord.Str(), c.lastRecord) << c.name;
    EXPECT_EQ(Count(out, "Removed Duplicate"), static_cast<int>(c.duplicates.size())) << c.name;
    for (const std::string& key : c.duplicates) {
      EXPECT_NE(out.find(DuplicateMessage(key)), std::string::npos) << c.name << "\n" << out;
    }
    EXPECT_EQ(Count(out, kOverwriteMessage), c.overwriteMessage ? 1 : 0) << c.name << "\n" << out;
    const std::string text = testing_support::RenderConsole(out);
    EXPECT_EQ(Count(text, "no hundredfold slip") + Count(text, "   = Day "), c.said.empty() ? 0 : 1)
        << c.name << "\n"
        << text;
    if (!c.said.empty()) {
      EXPECT_EQ(Count(text, c.said + "\n"), 1) << c.name << "\n" << text;
    }
    EXPECT_EQ(dayHeld, c.said.starts_with("   = Day ")) << c.name;
    // The caller's result line starts in column 1, over the progress dots.
    EXPECT_EQ(out.back(), '\r') << c.name;
    EXPECT_EQ(column, 1) << c.name;
    EXPECT_FALSE(HoldsLine(TableOf(state->historyLines), 1)) << c.name;
  }
}

TEST_F(MergeTest, RangeRemovalIsShownOnceTheFileIsRead) {
  const std::string before = Crlf({kRecord0126, kRecord0127, "930128,440.1,441,438.5,439.9,40000,160000"});
  const struct {
    const char* loDate;
    const char* hiDate;
    std::string shown;  // the line after the file's dots, if any
  } cases[] = {
      {"930127", "930127", "   - Removed 1 record dated 930127 to 930127 from "},
      {"930126", "930127", "   - Removed 2 records dated 930126 to 930127 from "},
      {"930101", "930125", ""},
  };
  for (const auto& c : cases) {
    WriteFile(path, before);
    state->clean = true;
    state->loDate = c.loDate;
    state->hiDate = c.hiDate;
    EXPECT_EQ(Merge(kQuote0129), std::nullopt) << c.loDate;
    std::string text = testing_support::RenderConsole(out);
    if (c.shown.empty()) {
      EXPECT_EQ(text.find("Removed"), std::string::npos) << c.loDate << "\n" << text;
    } else {
      // Over the repair's dots, the new record's among them: said once the
      // merge is done, before the caller's result line.
      EXPECT_EQ(text, c.shown + path + "\n") << c.loDate;
      EXPECT_EQ(out.substr(out.size() - 2), "\n\r") << c.loDate;
    }
  }
}

// Tells a replaced file from one appended to. A rewrite renames a new file over the old, and as
// both exist at that moment their numbers differ; an append keeps the number. A file that cannot
// be examined gives 0.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Two-digit years read as 1969 to 2068: the final stage's order and its
// test of a file already in order, across the century.
TEST_F(MergeTest, FinalStageOrdersTwoDigitYearsFrom1969To2068) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    const char* quoteData;
    std::vector<std::string> after;
    // Whether the file is replaced by a new one; otherwise the record is appended to the old.
    bool rewritten;
  };
  // Years 69 to 99 belong to the 1900s and 00 to 68 to the 2000s, so 680101 sorts after 690101. In
  // the last row 0A0101 and A10101 are no dates and count as 1900s: by text they stand before
  // 700102 and after 991231, and 000103 still follows as a day of 2000.
  const Case cases[] = {
      {"1969 before 1970",
       {"700101,1", "691231,1"},
       "01/02/70  1",
       {"691231,1", "700101,1", "700102,1"},
       true},
      {"1999/2000 in order is not rewritten",
       {"991230,1", "991231,1", "000103,1"},
       "01/04/00  1",
       {"991230,1", "991231,1", "000103,1", "000104,1"},
       false},
      {"1999/2000 out of order",
       {"000103,1", "991231,1"},
       "12/30/99  1",
       {"991230,1", "991231,1", "000103,1"},
       true},
      {"2026 after 1999",
       {"991229,1", "991231,1"},
       "01/03/26  1",
       {"991229,1", "991231,1", "260103,1"},
       false},
      {"1999 records come before 2026 when sorted",
       {"260102,1", "991231,1"},
       "01/03/26  1",
       {"991231,1", "260102,1", "260103,1"},
       true},
      {"69 is 1969, 68 is 2068",
       {"681231,1", "690101,1"},
       "01/01/68  1",
       {"690101,1", "680101,1", "681231,1"},
       true},
      {"2068 last, in order",
       {"690101,1", "680101,1"},
       "12/31/68  1",
       {"690101,1", "680101,1", "681231,1"},
       false},
      {"a key that is no date orders as a year of the 1900s, by its text",
       {"000103,1", "A10101,1", "991231,1", "0A0101,1"},
       "01/02/70  1",
       {"0A0101,1", "700102,1", "991231,1", "A10101,1", "000103,1"},
       true},
  };
  state->currentSymbol = "ZZ";
  for (const Case& c : cases) {
    WriteFile(path, Crlf(c.before));
    // Taken after the test has written the file, so that a change can come from the merge alone.
    const ino_t inode = InodeOf(path);
    EXPECT_EQ(Merge(c.quoteData), std::nullopt) << c.name << "\n" << out;
    EXPECT_EQ(ReadFile(path), Crlf(c.after)) << c.name;
    EXPECT_EQ(InodeOf(path) != inode, c.rewritten) << c.name;
  }
}

// -c's range holds the days from LO to HI in date order, both included.
TEST_F(MergeTest, CleanRangeAcross2000RemovesTheDaysBetweenItsEdges) {
  struct Case {
    const char* loDate;
    const char* hiDate;
    // The days left from the list below, in file order, without the quote's own.
    std::vector<std::string> kept;
  };
  const std::vector<std::string> days = {"991214", "991215", "991231", "000101", "000115", "000116"};
  // Compared as text, 991215 to 000115 would be an empty range and 000115 to 991215 would hold
  // four of these days. In date order it is the reverse: the first removes 991215, 991231, 000101
  // and 000115, the second nothing.
  const Case cases[] = {
      {"991215", "000115", {"991214", "000116"}},
      {"991231", "000101", {"991214", "991215", "000115", "000116"}},
      {"000101", "000101", {"991214", "991215", "991231", "000115", "000116"}},
      {"991214", "991214", {"991215", "991231", "000101", "000115", "000116"}},
      {"000116", "000116", {"991214", "991215", "991231", "000101", "000115"}},
      {"690101", "681231", {}},
      {"000117", "681231", days},
      {"000115", "991215", days},  // low after high: a range that holds no day
  };
  state->clean = true;
  state->currentSymbol = "ZZ";
  for (const Case& c : cases) {
    std::vector<std::string> before;
    // Prices already have the four decimals that -c gives the records it keeps, so a kept line
    // comes back byte for byte.
    for (const std::string& day : days) before.push_back(day + ",1.0000,1.0000,1.0000,1.0000,1,1");
    WriteFile(path, Crlf(before));
    state->loDate = c.loDate;
    state->hiDate = c.hiDate;
    const std::string tag = std::string(c.loDate) + "-" + c.hiDate;
    // The quote's day, 000120, lies inside two of the ranges, 690101 to 681231 and 000117 to
    // 681231, and is still expected in the file: the range applies to the records read, not to the
    // new one.
    EXPECT_EQ(Merge("01/20/00  1.0000  1.0000  1.0000  1.0000  1  1"), std::nullopt) << tag << "\n" << out;
    std::vector<std::string> after;
    for (const std::string& day : c.kept) after.push_back(day + ",1.0000,1.0000,1.0000,1.0000,1,1");
    after.push_back("000120,1.0000,1.0000,1.0000,1.0000,1,1");
    EXPECT_EQ(ReadFile(path), Crlf(after)) << tag;
  }
}

// The price repair measures against the file's first record: once the file
// is in date order, the first day of 1999, not a day of 2000.
TEST_F(MergeTest, RepairAfterTheCenturyTakesTheEarliestDayAsReference) {
  // With -c the stored records are repaired too, not just the new one, so the wrong 40000 in the
  // file can be seen to change.
  state->clean = true;
  state->currentSymbol = "ZZ";
  // Written by a final stage: 1999 first. The second day of 2000 is a
  // hundred times too large against the first record.
  WriteFile(path,
            Crlf({"991231,400.0000,400.0000,400.0000,400.0000,1,1", "000103,40000,40000,40000,40000,1,1"}));
  // Measured against the 400 of 991231, the 40000 of 000103 is divided by 100. If 000103 were the
  // reference, 40000 would be the scale to measure by.
  EXPECT_EQ(Merge("01/04/00  401  401  401  401  1  1"), std::nullopt) << out;
  EXPECT_EQ(ReadFile(path), Crlf({"991231,400.0000,400.0000,400.0000,400.0000,1,1",
                                  "000103,400.0000,400.0000,400.0000,400.0000,1,1",
                                  "000104,401.0000,401.0000,401.0000,401.0000,1,1"}));
}

// Closes against a first record at 400: only a close that a hundred times up
// or down comes within the square root of ten of it is repaired. Every other
// record more than tenfold off stands with one line, whether it is the new
// quote on the final stage or an old record that -c cleans; --check, whose
// test stays tenfold, reports each such record before -c and each one that
// stands after it.
TEST_F(MergeTest, OnlyAHundredfoldSlipIsRepairedAndEveryOtherRecordStandsWithItsLine) {
  struct Case {
    const char* row;
    const char* first;   // the file's first record's close
    const char* close;   // the record's, all four prices alike
    const char* stored;  // its prices once merged
    const char* said;    // the ratio in the line of a record that stands, or ""
    bool tenfold;        // what --check finds before -c
  };
  const Case cases[] = {
      {"equal", "400", "400", "400.0000", "", false},
      {"x10 exactly", "400", "4000", "4000.0000", "", false},
      {"x10 and a little", "400", "4004", "4004.0000", "10 times", true},
      {"x31", "400", "12400", "12400.0000", "31 times", true},
      {"x32", "400", "12800", "128.0000", "", true},
      {"x100", "400", "40000", "400.0000", "", true},
      {"x316", "400", "126400", "1264.0000", "", true},
      {"x317", "400", "126800", "126800.0000", "317 times", true},
      {"x1000", "400", "400000", "400000.0000", "1000 times", true},
      {"/10 exactly", "400", "40", "40.0000", "", false},
      {"/10 and a little", "400", "39.96", "39.9600", "1/10 of", true},
      {"/31", "400", "12.9", "12.9000", "1/31 of", true},
      {"/32", "400", "12.5", "1250.0000", "", true},
      {"/100", "400", "4", "400.0000", "", true},
      {"/316", "400", "1.2658", "126.5800", "", true},
      {"/317", "400", "1.2618", "1.2618", "1/317 of", true},
      {"/1000", "400", "0.4", "0.4000", "1/1000 of", true},
      {"zero close", "400", "0", "0.0000", "", false},
      {"negative close", "400", "-4", "-4.0000", "", false},
      {"first record's close zero", "0", "40000", "40000.0000", "", false},
      {"first record's close negative", "-400", "4", "4.0000", "", false},
  };
  auto check = [&] {
    auto checkState = std::make_unique<RunState>();
    checkState->host = &ProcessHost();
    checkState->historyDir = dir.Sub();
    testing_support::ConsoleCapture console;
    const int status = CheckHistoryFolder(*checkState);
    ReleaseHistoryLock();
    EXPECT_EQ(status, console.out.find("price scale") == std::string::npos ? 0 : 1) << console.out;
    return console.out;
  };
  for (const Case& c : cases) {
    const std::string first =
        std::string("930104,") + c.first + "," + c.first + "," + c.first + "," + c.first + ",5,6\r\n";
    const std::string prices = std::string(c.close) + "  " + c.close + "  " + c.close + "  " + c.close;
    const std::string stored =
        std::string("930105,") + c.stored + "," + c.stored + "," + c.stored + "," + c.stored + ",5,6\r\n";
    const std::string line = std::string("   * ") + path + " 930105 is " + c.said +
                             " the file's first record: no hundredfold slip, left as it is\n";
    const int lines = *c.said != '\0' ? 1 : 0;
    const std::string scale = "   price scale: 1 record, first 930105\n";

    // The quote on the final stage, without -c.
    state = std::make_unique<RunState>();
    state->host = &ProcessHost();
    state->fileNumber = state->fileCount = 2;
    state->currentSymbol = "SP";
    WriteFile(path, first);
    EXPECT_EQ(Merge("01/05/93  " + prices + "  5  6"), std::nullopt) << c.row << "\n" << out;
    EXPECT_EQ(ReadFile(path), first + stored) << c.row;
    EXPECT_EQ(state->placedCount, 1) << c.row;
    std::string text = testing_support::RenderConsole(out);
    EXPECT_EQ(Count(text, "no hundredfold slip"), lines) << c.row << "\n" << text;
    EXPECT_EQ(Count(text, line), lines) << c.row << "\n" << text;

    // An old record under -c, which also rewrites the first record's
    // prices with four decimals.
    WriteFile(path, first + "930105," + c.close + "," + c.close + "," + c.close + "," + c.close + ",5,6\r\n");
    EXPECT_EQ(Count(check(), scale), c.tenfold ? 1 : 0) << c.row;
    state = std::make_unique<RunState>();
    state->host = &ProcessHost();
    state->fileNumber = state->fileCount = 2;
    state->currentSymbol = "SP";
    state->clean = true;
    EXPECT_EQ(Merge("01/06/93  400  400  400  400  5  6"), std::nullopt) << c.row << "\n" << out;
    const std::string after = ReadFile(path);
    EXPECT_EQ(Count(after, "\r\n" + stored), 1) << c.row << "\n" << after;
    text = testing_support::RenderConsole(out);
    EXPECT_EQ(Count(text, "no hundredfold slip"), lines) << c.row << "\n" << text;
    EXPECT_EQ(Count(text, line), lines) << c.row << "\n" << text;
    EXPECT_EQ(Count(check(), scale), lines) << c.row;
  }
}

TEST_F(MergeTest, ARecordThatWouldNotFitOnceRepairedIsStoredWholeWithItsLine) {
  // Eleven digits before the point: four decimals take a record of 73
  // characters to 87, and the cut would drop its open interest.
  const std::string p11 = "12345678901";
  const std::string first = "930104," + p11 + ".0000," + p11 + ".0000," + p11 + ".0000," + p11 + ".0000,5,6";
  const std::string wide = "930105," + p11 + "," + p11 + "," + p11 + "," + p11 + ",45355,162000";
  const std::string quote = "01/05/93  " + p11 + "  " + p11 + "  " + p11 + "  " + p11 + "  45355  162000";
  const std::string day6 = "930106,400.0000,400.0000,400.0000,400.0000,5,6";
  const struct {
    const char* row;
    bool overwrite, clean;
    std::vector<std::string> before;
    std::string quote;
    std::vector<std::string> after;
    int placed;
  } cases[] = {
      {"-c over a record of the file",
       false,
       true,
       {first, wide},
       "01/06/93  400  400  400  400  5  6",
       {first, wide, day6},
       1},
      {"the quote's record on the final stage", false, false, {first}, quote, {first, wide}, 1},
      {"-o replacing the day", true, false, {first, "930105,1,1,1,1,5,6"}, quote, {first, wide}, 1},
  };
  const std::string line =
      "   * " + path + " 930105 would not fit 80 characters once repaired: left as it is\n";
  for (const auto& c : cases) {
    state = std::make_unique<RunState>();
    state->host = &ProcessHost();
    state->fileNumber = state->fileCount = 2;
    state->currentSymbol = "SP";
    state->overwrite = c.overwrite;
    state->clean = c.clean;
    WriteFile(path, Crlf(c.before));
    EXPECT_EQ(Merge(c.quote), std::nullopt) << c.row << "\n" << out;
    EXPECT_EQ(ReadFile(path), Crlf(c.after)) << c.row;
    EXPECT_EQ(state->placedCount, c.placed) << c.row;
    const std::string text = testing_support::RenderConsole(out);
    EXPECT_EQ(Count(text, line), 1) << c.row << "\n" << text;
    EXPECT_EQ(Count(text, "would not fit"), 1) << c.row << "\n" << text;
  }
}

// An earlier quote file without -c or -o takes the append path: no repair dot, no change of
// colour, just the return to column 1.
TEST_F(MergeTest, FileNotReadStaysInItsColourAndShowsNothing) {
  state->fileNumber = 1;
  WriteFile(path, Crlf({kRecord0126}));
  EXPECT_EQ(Merge(kQuote0129), std::nullopt);
  EXPECT_EQ(out, "\r");
  EXPECT_EQ(colour, kLightGray);
}

// The colour is switched once, before the first message, and the caller gets the console back in
// yellow.
TEST_F(MergeTest, MessagesAreYellowFromTheEndOfTheFirstPass) {
  WriteFile(path, Crlf({kRecord0127, kRecord0127}));
  EXPECT_EQ(Merge(kQuote0129), std::nullopt);
  const std::string yellow = "\x1b[0;93m";
  ASSERT_EQ(Count(out, yellow), 1) << out;
  EXPECT_LT(out.find(yellow), out.find("Removed Duplicate")) << out;
  EXPECT_EQ(colour, kYellow);  // not restored on return
}

TEST_F(MergeTest, FullTableEndsTheRunAndLeavesTheFileAlone) {
  // Every six-digit key once, in date order (1969 first): a million
  // records, the most a table holds.
  std::string before;
  // A record takes ten bytes, so a million need 10,000,000; reserving more spares the string from
  // growing again and again.
  before.reserve(12000000);
  for (int i = 0; i < 1000000; ++i) {
    char record[16];
    // Starts at 690000, reaches 999999 at i = 309999, goes on with 000000 and ends at 689999. This
    // is the order of the final stage, so the file needs no sorting.
    std::snprintf(record, sizeof record, "%06d,1\r\n", (i + 690000) % 1000000);
    before += record;
  }
  WriteFile(path, before);
  // The six-digit keys are used up, so a new one needs a letter: X90101 matches no record and asks
  // for a slot beyond the last.
  EXPECT_EQ(Merge("01/01/X9  1"), 1);
  EXPECT_NE(out.find("\aData array is full (MAX=1000000)!  Aborting...\n"), std::string::npos)
      << out.substr(0, 200);
  // Compared whole, not diffed: a diff of a million lines would not fit in memory.
  EXPECT_TRUE(ReadFile(path) == before);
  // The last slot is empty again, so the table is given back also when the run ends early.
  EXPECT_FALSE(HoldsLine(TableOf(state->historyLines), 1000000));

  // A date already present needs no slot of its own: the same file is taken.
  EXPECT_EQ(Merge("12/31/99  1"), std::nullopt);
  // The date 991231 is in the file, so the final stage writes nothing and the bytes stay the same.
  EXPECT_TRUE(ReadFile(path) == before);
}

// Files past the old bound of 3096 records, on the final stage and on an
// earlier quote file with -c and -o, keep every record.
TEST_F(MergeTest, LongFilesAreMergedWholeWithAndWithoutCleanAndOverwrite) {
  state->currentSymbol = "ZZ";
  // The first size is one record past the old bound, the second far beyond it.
  for (int records : {3097, 20000}) {
    std::vector<std::string> lines;
    for (int day = 0; day < records; ++day) {
      // Days of 1970 on, across 2000: 28 days a month.
      const int year = (70 + day / 336) % 100;
      char record[48];
      // A year has 12 months of 28 days, 336 in all. Day 0 gives 700101 and day 10080, which is 30
      // times 336, gives 000101, so the longer list runs into 2029 and the shorter one ends in
      // 1979.
      std::snprintf(record, sizeof record, "%02d%02d%02d,1.0000,1.0000,1.0000,1.0000,%d,1", year,
                    1 + day / 28 % 12, 1 + day % 28, day);
      lines.push_back(record);
    }
    struct Case {
      const char* name;
      bool clean, overwrite, lastQuoteFile, shuffled;
    };
    const Case cases[] = {{"final stage, in order", false, false, true, false},
                          {"final stage, shuffled", false, false, true, true},
                          {"-c on an earlier quote file", true, false, false, true},
                          {"-o on an earlier quote file", false, true, false, false}};
    for (const Case& c : cases) {
      const std::string tag = std::to_string(records) + " records, " + c.name;
      std::vector<std::string> file = lines;
      // Shuffled here means reversed, which puts the days in falling order.
      if (c.shuffled) std::reverse(file.begin(), file.end());
      // Added at the end, so it is the later of the two and the one the merge drops.
      file.push_back(lines[records / 2]);  // a duplicate day
      WriteFile(path, Crlf(file));
      state->clean = c.clean;
      state->overwrite = c.overwrite;
      state->fileNumber = c.lastQuoteFile ? 2 : 1;
      // Starting from 0, the 2 expected below is the new record plus the one duplicate.
      state->placedCount = 0;
      // The quote repeats the first day (-o replaces it) or adds one after the last.
      const std::string first = lines.front().substr(0, 6);
      // For -o the key 700101 is turned back into the date 01/01/70, which hits the first record.
      // The other cases use 12/31/68, read as 2068, which follows the records of both lists.
      const std::string quote = c.overwrite
                                    ? first.substr(2, 2) + "/" + first.substr(4, 2) + "/" +
                                          first.substr(0, 2) + "  2.0000  2.0000  2.0000  2.0000  9  9"
                                    : "12/31/68  1.0000  1.0000  1.0000  1.0000  9  9";
      EXPECT_EQ(Merge(quote), std::nullopt) << tag << "\n" << out.substr(0, 300);
      // The final stage sorts, so the file ends up as the rising list. With -c on an earlier quote
      // file the reversed order stays.
      std::vector<std::string> after = c.shuffled && !c.lastQuoteFile ? file : lines;
      if (c.shuffled && !c.lastQuoteFile) after.pop_back();  // the duplicate goes, the order stays
      if (c.overwrite) {
        after.front() = first + ",2.0000,2.0000,2.0000,2.0000,9,9";
      } else {
        after.push_back("681231,1.0000,1.0000,1.0000,1.0000,9,9");
      }
      const std::string text = ReadFile(path);
      // A plain true or false with a short excerpt, so that a failure does not print thousands of
      // lines.
      EXPECT_TRUE(text == Crlf(after)) << tag << ": " << text.substr(0, 200);
      EXPECT_EQ(state->placedCount, 2) << tag;
    }
  }
}

TEST_F(MergeTest, ReadErrorAsksAndSkipsOrAborts) {
  const std::string before = Crlf({kRecord0126, kRecord0127});
  WriteFile(path, before);
  state->placedCount = 10;
  InjectFileFault(FileOperation::kRead, 1, EIO);
  // The x is no answer and is passed over without asking again: the output holds the question
  // once. S then skips the file and the merge returns.
  EXPECT_EQ(Merge(kQuote0129, true, "xS"), std::nullopt);
  const std::string question =
      "\a* Error 100 while reading file " + path + "!\n(S)kip file and continue or (A)bort to DOS? ";
  EXPECT_EQ(out, question);
  // A skipped quote leaves the count and the last record as the caller set them, and the cursor
  // stays behind the question.
  EXPECT_EQ(state->placedCount, 10);
  EXPECT_EQ(state->lastRecord.Str(), "set by the caller");
  EXPECT_NE(column, 1);

  InjectFileFault(FileOperation::kRead, 1, EIO);
  // The answer is taken in lower case as well, and A ends the run with status 1.
  EXPECT_EQ(Merge(kQuote0129, true, "a"), 1);
  EXPECT_EQ(out, question);
  // The file was written once at the start, so this covers the skip and the abort.
  EXPECT_EQ(ReadFile(path), before);
}

// Records of rising days, 3000 of them: more than one read block of the file.
std::vector<std::string> LongFile() {
  std::vector<std::string> lines;
  for (int day = 0; day < 3000; ++day) {
    char record[64];
    std::snprintf(record, sizeof record, "%02d%02d%02d,437.5,438.25,436,437.75,%d,%d", 80 + day / 336,
                  1 + day / 28 % 12, 1 + day % 28, 40000 + day, 160000 + day);
    lines.push_back(record);
  }
  return lines;
}

TEST_F(MergeTest, LinesAcrossReadBlocksAreTakenWholeAndInOrder) {
  std::vector<std::string> lines = LongFile();
  // Every line ends with CR LF, so some line runs over the first block's
  // edge; the last line there is repeated just after it.
  size_t bytes = 0;
  size_t straddling = 0;
  while (bytes + lines[straddling].size() + 2 <= 65536) bytes += lines[straddling++].size() + 2;
  std::vector<std::string> file = lines;
  file.insert(file.begin() + static_cast<long>(straddling) + 1, lines[straddling]);
  WriteFile(path, Crlf(file));
  EXPECT_EQ(Merge("12/31/99  437.5  438  436  437  5  6"), std::nullopt) << out.substr(0, 300);
  // One dot for the new record's repair, measured against the first line;
  // the duplicate is said once the merge is done, over it.
  EXPECT_EQ(out, "\x1b[0;93m." + DuplicateMessage(lines[straddling].substr(0, 6)) + "\r");
  lines.push_back("991231,437.5000,438.0000,436.0000,437.0000,5,6");
  EXPECT_EQ(ReadFile(path), Crlf(lines));
  EXPECT_EQ(state->placedCount, 12);
}

TEST_F(MergeTest, ReadErrorMidFileComesAfterTheLinesBeforeIt) {
  std::vector<std::string> lines = LongFile();
  std::vector<std::string> file = lines;
  file.insert(file.begin() + 10, lines[9]);  // a duplicate in the first block
  const std::string before = Crlf(file);
  WriteFile(path, before);
  // The first read looks past any end mark; the second is the first block.
  InjectFileFault(FileOperation::kRead, 3, EIO);
  EXPECT_EQ(Merge(kQuote0129, true, "S"), std::nullopt);
  EXPECT_EQ(out, "\x1b[0;93m" + DuplicateMessage(lines[9].substr(0, 6)) +
                     "\a* Error 100 while reading file " + path +
                     "!\n(S)kip file and continue or (A)bort to DOS? ");
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(state->placedCount, 11);  // the duplicate only
  EXPECT_FALSE(HoldsLine(TableOf(state->historyLines), 1));
}

TEST_F(MergeTest, OutOfMemoryWhileReadingShowsTheLargestBlock) {
  const std::string before = Crlf({kRecord0126, kRecord0127});
  WriteFile(path, before);
  // The second figure is the largest block, and it decides while lines are being read: 2048 is too
  // little and is the number shown, 2049 below is enough.
  SetMemoryFigures(900000, 2048);
  EXPECT_EQ(Merge(kQuote0129), 1);
  EXPECT_EQ(out,
            "\x1b[0;93mOut of Memory!  Only 2048 left!\nFree some more memory, and then rerun program.\n");
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_FALSE(HoldsLine(TableOf(state->historyLines), 1));

  SetMemoryFigures(900000, 2049);
  EXPECT_EQ(Merge(kQuote0129), std::nullopt) << out;
  EXPECT_EQ(ReadFile(path), before + kRepaired0129 + "\r\n");
}

TEST_F(MergeTest, OutOfMemoryAtTheFinalStepShowsTheTotal) {
  // Without a file nothing is read and the check comes before the record is written. The block of
  // 80 is too small, but the message shows the total, 5000; with 81 below the record is written.
  SetMemoryFigures(5000, 80);
  EXPECT_EQ(Merge(kQuote0129, /*existed=*/false), 1);
  EXPECT_EQ(out, "Out of Memory!  Only 5000 left!\nFree some more memory, and then rerun program.\n");
  // The check comes before the file is created, so the aborted run leaves none.
  EXPECT_FALSE(std::filesystem::exists(path));

  SetMemoryFigures(5000, 81);
  EXPECT_EQ(Merge(kQuote0129, /*existed=*/false), std::nullopt) << out;
  EXPECT_EQ(ReadFile(path), Crlf({kRecord0129}));
}

TEST_F(MergeTest, FailedRewriteLeavesTheOldFileWhole) {
  // Header, wrong order and a duplicate each call for a rewrite, so the merge cannot get by with
  // an append.
  const std::string before = Crlf({"\"Date\"", kRecord0127, kRecord0126, kRecord0127});
  struct Fault {
    FileOperation operation;
    int errnoValue;
  };
  const Fault faults[] = {{FileOperation::kOpen, EACCES},
                          {FileOperation::kWrite, ENOSPC},
                          {FileOperation::kFsync, EIO},
                          {FileOperation::kRename, EACCES}};
  for (const Fault& fault : faults) {
    int failed = 0;
    // Moves the fault from the first to the fourth call of the operation, to hit it at different
    // points of the merge. Where the merge makes fewer calls the fault does not strike and the
    // rewrite must succeed.
    for (int nth = 1; nth <= 4; ++nth) {
      WriteFile(path, before);
      state->placedCount = 10;
      // A fault that was not reached in the round before could otherwise still be waiting.
      ClearFileFaults();
      InjectFileFault(fault.operation, nth, fault.errnoValue);
      std::optional<int> status = Merge(kQuote0129);
      // Cleared before the checks, which list the folder and read the file themselves.
      ClearFileFaults();
      std::string tag =
          "operation " + std::to_string(static_cast<int>(fault.operation)) + " call " + std::to_string(nth);
      EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"SP-H3.PRN"}) << tag;
      // A folder that fails its fsync after the rename holds the new file, and the line says so.
      const bool replaced = out.find(" was replaced)") != std::string::npos;
      // A failed file operation ends the run with a status above 1, which sets it apart from the 1
      // of an abort by the user or a lack of memory.
      if (status) {
        ++failed;
        EXPECT_GT(*status, 1) << tag;
        EXPECT_NE(out.find("Runtime error "), std::string::npos) << tag << "\n" << out;
      }
      // The file is either the old one or the finished new one, not a part of either. The old one
      // is expected when the run ended before the rename took effect.
      if (status && !replaced) {
        EXPECT_EQ(ReadFile(path), before) << tag;
      } else {
        EXPECT_EQ(ReadFile(path), Crlf({kRecord0126, kRecord0127, kRepaired0129})) << tag;
      }
    }
    // Without a failure in four tries the loop would have tested nothing but successful merges.
    EXPECT_GT(failed, 0) << "operation " << static_cast<int>(fault.operation);
  }
}

// Each record cleaned shows a progress dot; ten columns of them are wiped
// and the dots go on from column 1.
TEST_F(MergeTest, CleaningShowsADotARecordAndWipesThemAtColumnTen) {
  state->clean = true;
  state->currentSymbol = "ZZ";
  std::vector<std::string> before;
  for (int day = 10; day < 21; ++day) before.push_back("9301" + std::to_string(day) + ",1,1,1,1,1,1");
  WriteFile(path, Crlf(before));
  EXPECT_EQ(Merge("01/21/93  1.0000  1.0000  1.0000  1.0000  1  1"), std::nullopt) << out;
  const std::string wipe = "\r          \b\b\b\b\b\b\b\b\b\b";
  // The first dot comes before the colour of the stage's lines.
  EXPECT_NE(out.find("." + std::string("\x1b[0;93m") + std::string(8, '.') + wipe + "..."), std::string::npos)
      << out;
}
