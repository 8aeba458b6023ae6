/*
 * Runs PlaceQuote on canonical quote lines against real history folders and checks the console
 * text, the count of placed quotes and the files left behind. A quote whose history file exists is
 * merged into it; for a missing file the options in RunState decide between asking, creating
 * unasked, creating beside known contracts, and skipping. HistoryFolder supplies the state and the
 * temporary folder, and ConsoleCapture feeds keys and collects output, so it has to exist before
 * PlaceQuote is called. A result line starts with "+:" for a placed quote and "-:" for one that
 * was not.
 */
#include "intake/placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/catalogue_line.h"
#include "host/console.h"
#include "host/host.h"
#include "intake/quote_file.h"
#include "support/test_support.h"

using testing_support::ListDir;
using testing_support::ReadFile;
using testing_support::RenderConsole;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

const std::string kSpLine = "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000";
// The record derived from kSpLine: the symbol column goes, 01/29/93 turns into the key 930129, and
// each run of blanks becomes one comma.
const std::string kSpRecord = "930129,439.700,439.700,436.800,438.200,45355,162000";
// A skipped quote is shown before its conversion to a record, so its date keeps the form 01/29/93,
// while the placed line below shows 930129.
const std::string kSpSkipped = "-: SP-H3.PRN | 01/29/93,439.700,439.700,436.800,438.200,45355,162000\n";
const std::string kSpPlaced = "+: SP-H3.PRN | " + kSpRecord + "\n";

// A history folder in a temporary folder; the quote is not from the last
// quote file, so a merge appends without reading the file.
struct HistoryFolder {
  TempDir dir;
  // The run hands its host down in the record; a test gives the process\'s.
  std::unique_ptr<RunState> state = [] {
    auto made = std::make_unique<RunState>();
    made->host = &ProcessHost();
    return made;
  }();
  HistoryFolder() {
    state->historyDir = dir.Sub();
    state->fileNumber = 1;
    state->fileCount = 2;
  }
  // Plain concatenation: historyDir has to end in a separator, or the name would run into the
  // folder's own name.
  std::string Path(const std::string& name) const { return state->historyDir + name; }
  // The two lines that announce a missing file, up to the question.
  std::string Question(const std::string& name) const {
    // The description comes from DescribeHistoryFile itself, so these tests fix where it appears
    // but not its wording. They build this text after PlaceQuote has run, from the state it left.
    return "* No history file for " + DescribeHistoryFile(*state, Path(name)).Str() + "\nHistory File " +
           Path(name) + " does not exist.  Create (Y/N)? ";
  }
  // Automatic creation shows no question of its own; this text stands alone or follows a question
  // already answered N.
  std::string AutoCreating(const std::string& name) const {
    return "* No history file for " + DescribeHistoryFile(*state, Path(name)).Str() +
           "\n* Identified with existing contracts -- AutoCreating!\n";
  }
};

// Every entry below root, as relative paths.
std::vector<std::string> Tree(const std::filesystem::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    names.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  // The directory iterator gives no fixed order, so two listings can only be compared once sorted.
  // Folders are listed too, so a newly made empty folder would also show.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(PlaceQuote, MissingFileWithoutOptionsIsSkippedInGreen) {
  HistoryFolder folder;
  // The first argument holds the keys waiting to be read, the second turns colour sequences on,
  // which lets the raw output be compared with its escape codes.
  testing_support::ConsoleCapture console("", true);
  PlaceQuote(*folder.state, kSpLine);
  EXPECT_EQ(console.out, "\x1b[0;32m" + kSpSkipped);
  EXPECT_EQ(folder.state->placedCount, 0);
  EXPECT_TRUE(ListDir(folder.dir.path()).empty());
}

TEST(PlaceQuote, MergedQuoteShowsItsRecordInLightGreen) {
  HistoryFolder folder;
  WriteFile(folder.dir.path() / "SP-H3.PRN", "930128,437.2,439,436.5,438.6,41210,161200\r\n");
  folder.state->placedCount = 32767;  // one more must not wrap
  testing_support::ConsoleCapture console("", true);
  PlaceQuote(*folder.state, kSpLine);
  // The carriage return puts the result line over whatever progress the merge has written on the
  // current line.
  EXPECT_EQ(console.out, "\r\x1b[0;92m" + kSpPlaced);
  EXPECT_EQ(folder.state->placedCount, 32768);
  EXPECT_EQ(folder.state->lastRecord, kSpRecord);
  EXPECT_EQ(ReadFile(folder.dir.path() / "SP-H3.PRN"),
            "930128,437.2,439,436.5,438.6,41210,161200\r\n" + kSpRecord + "\r\n");
}

// An index line already carries its date as 930629, so nothing is converted; the last field, 0, is
// still shown here although a placed index record drops it.
TEST(PlaceQuote, SkippedIndexQuoteShowsEverythingAfterItsSymbol) {
  HistoryFolder folder;
  folder.state->indexMode = true;
  testing_support::ConsoleCapture console("", true);
  PlaceQuote(*folder.state, "$DJ,930629,3556.52,3534.16,3555.4,0");
  EXPECT_EQ(console.out, "\x1b[0;32m-: $DJ.PRN | 930629,3556.52,3534.16,3555.4,0\n");
  EXPECT_TRUE(ListDir(folder.dir.path()).empty());
}

// Keys other than Y and N are passed over, so "xY" answers Y. A lower-case y is shown and treated
// as Y, and the end of the input counts as N. The first quote placed in a created file makes the
// count 1, and N leaves neither a file nor a count.
TEST(PlaceQuote, CreationQuestionAnsweredYesOrNo) {
  const struct {
    std::string keys;
    char answer;
  } cases[] = {{"xY", 'Y'}, {"y", 'Y'}, {"N", 'N'}, {"", 'N'}};
  for (const auto& c : cases) {
    HistoryFolder folder;
    folder.state->createMissing = true;
    testing_support::ConsoleCapture console(c.keys, true);
    PlaceQuote(*folder.state, kSpLine);
    EXPECT_EQ(console.out.rfind("\x1b[0;97m\a* No history file for ", 0), 0u) << c.keys << console.out;
    std::string text = RenderConsole(console.out);
    if (c.answer == 'Y') {
      EXPECT_EQ(text, folder.Question("SP-H3.PRN") + "Y\n" + kSpPlaced) << c.keys;
      EXPECT_EQ(ReadFile(folder.dir.path() / "SP-H3.PRN"), kSpRecord + "\r\n") << c.keys;
      EXPECT_EQ(folder.state->placedCount, 1) << c.keys;
    } else {
      EXPECT_EQ(text, folder.Question("SP-H3.PRN") + "N\n" + kSpSkipped) << c.keys;
      EXPECT_TRUE(ListDir(folder.dir.path()).empty()) << c.keys;
      EXPECT_EQ(folder.state->placedCount, 0) << c.keys;
    }
  }
}

TEST(PlaceQuote, CreateWithoutAskingShowsYAndReadsNoKey) {
  HistoryFolder folder;
  folder.state->createMissing = true;
  folder.state->askBeforeCreate = false;
  testing_support::ConsoleCapture console("N");
  PlaceQuote(*folder.state, kSpLine);
  EXPECT_EQ(RenderConsole(console.out), folder.Question("SP-H3.PRN") + "Y\n" + kSpPlaced);
  // The N fed in above must still be waiting: the Y on the screen is written by the program and
  // not read from the keyboard.
  EXPECT_TRUE(KeyWaiting());
  EXPECT_EQ(ReadFile(folder.dir.path() / "SP-H3.PRN"), kSpRecord + "\r\n");
}

TEST(PlaceQuote, AutoCreatesOnlyBesideFilesOfTheSameSymbol) {
  {
    HistoryFolder folder;
    folder.state->autoCreateKnown = true;
    // The same symbol with another month, M3 against H3, is enough to make SP a known contract.
    WriteFile(folder.dir.path() / "SP-M3.PRN", "930128,1,2,3,4,5,6\r\n");
    testing_support::ConsoleCapture console;
    PlaceQuote(*folder.state, kSpLine);
    EXPECT_EQ(RenderConsole(console.out), folder.AutoCreating("SP-H3.PRN") + kSpPlaced);
    EXPECT_EQ(ReadFile(folder.dir.path() / "SP-H3.PRN"), kSpRecord + "\r\n");
  }
  {
    HistoryFolder folder;
    folder.state->autoCreateKnown = true;
    // Neither file makes SP known: S-H3.PRN shares only the first letter of the symbol, and
    // SP-M3.TXT has the right symbol but not the .PRN extension.
    WriteFile(folder.dir.path() / "S-H3.PRN", "930128,1,2,3,4,5,6\r\n");
    WriteFile(folder.dir.path() / "SP-M3.TXT", "930128,1,2,3,4,5,6\r\n");
    testing_support::ConsoleCapture console;
    PlaceQuote(*folder.state, kSpLine);
    EXPECT_EQ(RenderConsole(console.out), kSpSkipped);
    EXPECT_EQ(ListDir(folder.dir.path()), (std::vector<std::string>{"S-H3.PRN", "SP-M3.TXT"}));
  }
  {
    // In index mode any history file lets an index file be created.
    HistoryFolder folder;
    folder.state->indexMode = true;
    folder.state->autoCreateKnown = true;
    WriteFile(folder.dir.path() / "SP-M3.PRN", "930128,1,2,3,4,5,6\r\n");
    testing_support::ConsoleCapture console;
    PlaceQuote(*folder.state, "$DJ,930629,3556.52,3534.16,3555.4,0");
    // The placed record ends at 3555.4: the closing 0 of the index line is left out both on the
    // screen and in the file.
    EXPECT_EQ(RenderConsole(console.out),
              folder.AutoCreating("$DJ.PRN") + "+: $DJ.PRN | 930629,3556.52,3534.16,3555.4\n");
    EXPECT_EQ(ReadFile(folder.dir.path() / "$DJ.PRN"), "930629,3556.52,3534.16,3555.4\r\n");
  }
}

// The two options work in sequence. The question comes first and is answered N, then the search
// for files of the same symbol finds SP-M3.PRN and creates the file all the same, so both texts
// appear in that order.
TEST(PlaceQuote, AutoCreationOverridesTheAnswerNo) {
  HistoryFolder folder;
  folder.state->createMissing = true;
  folder.state->autoCreateKnown = true;
  WriteFile(folder.dir.path() / "SP-M3.PRN", "930128,1,2,3,4,5,6\r\n");
  testing_support::ConsoleCapture console("N");
  PlaceQuote(*folder.state, kSpLine);
  EXPECT_EQ(RenderConsole(console.out),
            folder.Question("SP-H3.PRN") + "N\n" + folder.AutoCreating("SP-H3.PRN") + kSpPlaced);
  EXPECT_EQ(ReadFile(folder.dir.path() / "SP-H3.PRN"), kSpRecord + "\r\n");
}

// The count is signed and is not held at zero: what the cleaning removes is taken off even when it
// outweighs the quote just placed. The file is also out of order, with a 930127 record after
// 930128.
TEST(PlaceQuote, RemovedDuplicatesComeOffTheCountBelowZero) {
  HistoryFolder folder;
  folder.state->fileCount = 1;  // the last quote file reads and cleans the file
  WriteFile(folder.dir.path() / "SP-H3.PRN",
            "930127,437.4,438.2,436.8,437.9,45200,159800\r\n"
            "930127,437.4,438.2,436.8,437.9,45200,159800\r\n"
            "930128,437.2,439,436.5,438.6,41210,161200\r\n"
            "930127,437.4,438.2,436.8,437.9,45200,159800\r\n");
  testing_support::ConsoleCapture console;
  PlaceQuote(*folder.state, kSpLine);
  // Growth 3 (two duplicates) from 0 leaves -2.
  EXPECT_EQ(folder.state->placedCount, -2);
  std::string text = RenderConsole(console.out);
  EXPECT_NE(text.find("\n+: SP-H3.PRN | 930129,"), std::string::npos) << text;
}

// A quote whose day its file already holds is not placed when the merge
// reads the file and -o is off: its own line, then "-:", and the count
// stays, less the duplicates the same merge removed. Read with -o, or not
// read at all (an earlier quote file appends), the quote is placed.
TEST(PlaceQuote, DayAlreadyInTheFileIsSaidAndNotPlaced) {
  const std::string held = "930129,439.000,439.500,436.000,437.000,40000,160000";
  const std::string other = "930128,437.2,439,436.5,438.6,41210,161200";
  struct Case {
    const char* row;
    int fileNumber;
    bool overwrite;
    std::string before;
    std::string after;
    std::string shown;  // the lines the quote gets
    int count;          // from 5
  };
  // The temporary folder's path is known only once a case runs, so {DIR} stands in for it until
  // the loop below fills it in.
  const std::string dayLine =
      "   = Day 930129 is already in {DIR}SP-H3.PRN: its record is kept (-o replaces it)\n";
  // From a count of 5, a kept record leaves 5, one removed duplicate makes it 4, and a replaced or
  // appended quote makes it 6. When the merge reads the file, the quote's prices appear with four
  // decimals, as 439.7000; when it appends unread they stay as quoted, 439.700. The second row
  // also shows the file coming out in date order.
  const Case cases[] = {
      {"final stage, file in order", 2, false, other + "\r\n" + held + "\r\n", other + "\r\n" + held + "\r\n",
       dayLine + "-: SP-H3.PRN | 930129,439.7000,439.7000,436.8000,438.2000,45355,162000\n", 5},
      {"final stage, a duplicate removed too", 2, false, held + "\r\n" + other + "\r\n" + other + "\r\n",
       other + "\r\n" + held + "\r\n",
       "   * Removed Duplicate Data (Final Cleaning Stage)...   {DIR}SP-H3.PRN, 930128\n" + dayLine +
           "-: SP-H3.PRN | 930129,439.7000,439.7000,436.8000,438.2000,45355,162000\n",
       4},
      {"-o replaces the record", 2, true, other + "\r\n" + held + "\r\n",
       other + "\r\n930129,439.7000,439.7000,436.8000,438.2000,45355,162000\r\n",
       std::string("   ") + '\x19' + " Duplicate Data, Overwriting...\n" +
           "+: SP-H3.PRN | 930129,439.7000,439.7000,436.8000,438.2000,45355,162000\n",
       6},
      {"an earlier quote file appends unread", 1, false, held + "\r\n", held + "\r\n" + kSpRecord + "\r\n",
       kSpPlaced, 6},
  };
  for (const Case& c : cases) {
    HistoryFolder folder;
    // HistoryFolder sets fileCount to 2, so 2 here means the last quote file, whose merge reads
    // and cleans the history file, and 1 an earlier one, which only appends.
    folder.state->fileNumber = c.fileNumber;
    folder.state->overwrite = c.overwrite;
    folder.state->placedCount = 5;
    WriteFile(folder.dir.path() / "SP-H3.PRN", c.before);
    testing_support::ConsoleCapture console("", true);
    PlaceQuote(*folder.state, kSpLine);
    std::string shown = c.shown;
    for (size_t at = shown.find("{DIR}"); at != std::string::npos; at = shown.find("{DIR}"))
      shown.replace(at, 5, folder.state->historyDir);
    // Without colours, over the progress dots.
    std::string text = console.out;
    // Each colour sequence runs from the escape character to its closing m, so both ends are
    // erased together, as in "\x1b[0;92m".
    for (size_t at = text.find("\x1b["); at != std::string::npos; at = text.find("\x1b[")) {
      text.erase(at, text.find('m', at) - at + 1);
    }
    EXPECT_EQ(RenderConsole(text), shown) << c.row;
    EXPECT_EQ(folder.state->placedCount, c.count) << c.row;
    EXPECT_EQ(ReadFile(folder.dir.path() / "SP-H3.PRN"), c.after) << c.row;
    // The result line in its colour: green for -:, light green for +:.
    const bool placed = shown.starts_with("+: ") || shown.find("\n+: ") != std::string::npos;
    // Looked up in the raw output, because the colours have been erased from text.
    EXPECT_NE(console.out.find(placed ? "\x1b[0;92m+: " : "\x1b[0;32m-: "), std::string::npos)
        << c.row << "\n"
        << console.out;
  }
}

TEST(PlaceQuote, HostileNamesCreateAndMoveNothing) {
  TempDir root;
  std::filesystem::path hist = root.path() / "h" / "i";
  // Files the hostile names would reach if they were used as paths.
  WriteFile(root.path() / "x.PRN", "x\r\n");
  WriteFile(hist / "H.PRN", "h\r\n");
  WriteFile(hist / "A" / "H.PRN", "ah\r\n");
  WriteFile(hist / "SP-M3.PRN", "930128,1,2,3,4,5,6\r\n");
  // Taken once, before the first case, and compared after every case, so a change left by one line
  // is caught at that line.
  const std::vector<std::string> before = Tree(root.path());

  const struct {
    bool indexMode;
    std::string line;  // a quote file line
    std::string shown;
  } cases[] = {
      {true, "!../../x,1",
       "* Invalid history file name $../../x.PRN, quote skipped\n-: $../../x.PRN | 930629,1\n"},
      {true, "!a/b,1", "* Invalid history file name $a/b.PRN, quote skipped\n-: $a/b.PRN | 930629,1\n"},
      {true, "!a\\b,1", "* Invalid history file name $a\\b.PRN, quote skipped\n-: $a\\b.PRN | 930629,1\n"},
      {true, "!:x,1", "* Invalid history file name $:x.PRN, quote skipped\n-: $:x.PRN | 930629,1\n"},
      {false, "A/H  01/29/93  1.5",
       "* Invalid history file name A/-H3.PRN, quote skipped\n-: A/-H3.PRN | 01/29/93,1.5\n"},
      {false, "A\\H  01/29/93  1.5",
       "* Invalid history file name A\\-H3.PRN, quote skipped\n-: A\\-H3.PRN | 01/29/93,1.5\n"},
      {false, " /H  01/29/93  1.5",
       "* Invalid history file name /-H3.PRN, quote skipped\n-: /-H3.PRN | 01/29/93,1.5\n"},
      // The 80-character cut ate ".PRN" of a 76-character symbol's name.
      {true, "!" + std::string(76, 'L') + ",1",
       "* Invalid history file name $" + std::string(76, 'L') + ".PR, quote skipped\n-: $" +
           std::string(76, 'L') + ".PR | 93\n"},
      // A futures line in index mode has no name before its ".".
      {true, "SPH  01/29/93  1.5",
       "* Invalid history file name .PRN, quote skipped\n-: .PRN | 01/29/93,1.5\n"},
  };
  for (const auto& c : cases) {
    auto state = std::make_unique<RunState>();
    state->host = &ProcessHost();
    state->historyDir = hist.string() + "/";
    state->indexMode = c.indexMode;
    // Creation is allowed in every way at once, unasked and beside known files, and SP-M3.PRN
    // above would satisfy the search in index mode. What keeps the tree unchanged is therefore the
    // check of the name and not a missing option.
    state->createMissing = true;
    state->askBeforeCreate = false;
    state->autoCreateKnown = true;
    state->fileNumber = 1;
    state->fileCount = 1;
    // Text80 keeps 80 characters. With 76 letters, "$" and the symbol take 77, so the line ends in
    // ",93", which is why only 93 is shown after the bar. The name would need 81 characters and
    // loses its N, ending in ".PR".
    Text80 canonical = c.line;
    // Only index lines need rewriting here; the space form is canonical already and passes
    // unchanged.
    if (ClassifyQuoteLine(c.line) == QuoteForm::kIndex)
      canonical = NormaliseIndexLine(c.line, "INDX0629.PRN", "93");
    testing_support::ConsoleCapture console("", true);
    PlaceQuote(*state, canonical);
    EXPECT_EQ(console.out.rfind("\x1b[0;97m* Invalid history file name ", 0), 0u) << c.line << console.out;
    EXPECT_EQ(RenderConsole(console.out), c.shown) << c.line;
    EXPECT_EQ(state->placedCount, 0) << c.line;
    EXPECT_EQ(Tree(root.path()), before) << c.line;
  }
  // Tree compares names only, so the contents of the two files are checked separately.
  EXPECT_EQ(ReadFile(hist / "H.PRN"), "h\r\n");
  EXPECT_EQ(ReadFile(hist / "A" / "H.PRN"), "ah\r\n");
}

// The counterpart of the 76-letter case above: "$", 75 letters and ".PRN" make exactly 80
// characters, so the name stays whole and is accepted. The quote line itself is still cut, after
// ",930", but the name is taken from before the comma and does not suffer, so this test checks the
// name and not the record.
TEST(PlaceQuote, IndexNameThatJustFitsTheCutIsUsed) {
  HistoryFolder folder;
  folder.state->indexMode = true;
  folder.state->createMissing = true;
  folder.state->askBeforeCreate = false;
  const std::string name = "$" + std::string(75, 'L') + ".PRN";  // 80 characters
  testing_support::ConsoleCapture console;
  PlaceQuote(*folder.state, NormaliseIndexLine("!" + std::string(75, 'L') + ",1", "INDX0629.PRN", "93"));
  EXPECT_EQ(console.Text().find("Invalid"), std::string::npos) << console.Text();
  EXPECT_EQ(ListDir(folder.dir.path()), std::vector<std::string>{name});
}
