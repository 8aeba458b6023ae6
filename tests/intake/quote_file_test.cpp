/*
 * Follows quote lines from a quote file to their result lines. ClassifyQuoteLine recognises the
 * form of a line, the two Normalise functions rewrite comma and index lines into canonical ones,
 * and ProcessQuoteFile reads the file, applies both steps and has each accepted quote placed,
 * polling the keyboard between lines. RunState carries the run's kind, the year and the last key
 * from one line or file to the next. Most tests set no creation option and keep the history folder
 * empty, so a "-:" line marks each quote that got through.
 */
#include "intake/quote_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "host/console.h"
#include "host/files.h"
#include "host/host.h"
#include "state/run_end.h"
#include "support/test_support.h"

using testing_support::RenderConsole;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

const std::string kSpLine = "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000";

std::string Repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

// The search resumes one character after each match, so overlapping matches would be counted too.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A quote folder and an empty history folder; no option is set, so every
// quote is skipped with its result line.
struct QuoteFolders {
  // The run's year is 93, and so is today: every index file of the year
  // (INDX0629.PRN) is dated in 1993, whatever day the test runs.
  testing_support::ClockDate today{1993, 12, 31};
  TempDir dir;
  // The run hands its host down in the record; a test gives the process\'s.
  std::unique_ptr<RunState> state = [] {
    auto made = std::make_unique<RunState>();
    made->host = &ProcessHost();
    return made;
  }();
  // Both folders must exist beforehand: an absent quote or history file is then the only thing
  // missing. The added "/" matters because file names are appended directly to these strings.
  QuoteFolders() {
    state->quoteDir = dir.Sub("q") + "/";
    state->historyDir = dir.Sub("h") + "/";
    std::filesystem::create_directories(dir.path() / "h");
    std::filesystem::create_directories(dir.path() / "q");
    // Has to agree with the year of the ClockDate above, since an index file takes its year from
    // here and is then compared with today's date.
    state->currentYear2 = "93";
    state->fileNumber = 1;
    state->fileCount = 1;
  }
  void Quotes(const std::string& name, const std::string& bytes) {
    WriteFile(dir.path() / "q" / name, bytes);
  }
};

}  // namespace

// The rows that match nothing are near misses of a form: whole numbers without a full stop, a
// lower-case symbol, a comma line without its underscore, and a "!" line without a comma.
TEST(ClassifyQuoteLine, TestsTheFormsInOrder) {
  const struct {
    std::string line;
    QuoteForm form;
  } cases[] = {
      {kSpLine, QuoteForm::kSpace},
      {"SP_U93,449.6,451.35,448,448.85,36947,173403", QuoteForm::kComma},
      {"!DJ,3556.52,3534.16,3555.4,0", QuoteForm::kIndex},
      // The column header holds a slash but no full stop.
      {"Sym  Date      Open     High     Low      Close        Volume       O/I", QuoteForm::kNone},
      {"SPH  01/29/93  439  439  436  438      45355        162000", QuoteForm::kNone},
      // An index line is one whatever it holds: a slash, a full stop and a
      // capital second do not make it a futures line.
      {"!DJ,01/29/93,3556.52", QuoteForm::kIndex},
      {"!SPX,N/A,438.10,440.50,0", QuoteForm::kIndex},
      {"sp_U93,449.6,451.35", QuoteForm::kNone},
      {"SPU93,449.6,451.35", QuoteForm::kNone},
      {"!DJ 3556.52", QuoteForm::kNone},
      {"", QuoteForm::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyQuoteLine(c.line), c.form) << c.line;
}

// The date comes from the file name, F930629.PRN giving 06/29/93. In "SP_H95" the contract year 5
// is later than the quote year 3, so H is written as its next-year letter C. In "SP_H90" quoted in
// 99, 0 is not greater than 9 and H stays. W has no next-year letter and stays in any case.
TEST(NormaliseCommaLine, RewritesIntoTheCanonicalFuturesLine) {
  const struct {
    std::string line;
    const char* fileName;
    std::string canonical;
  } cases[] = {
      {"SP_U93,449.6,451.35,448,448.85,36947,173403", "F930629.PRN",
       "SPU  06/29/93  449.6  451.35  448  448.85  36947  173403"},
      // A later contract year takes the next-year letter; a one-letter
      // symbol gets its leading blank.
      {"W__H94,3.1,3.2,3.0,3.15,100,200", "F931203.PRN", " WC  12/03/93  3.1  3.2  3.0  3.15  100  200"},
      {"SP_H95,1.5", "F931203.PRN", "SPC  12/03/93  1.5"},
      // Year digits compare as characters: 0 is not after 9.
      {"SP_H90,1.5", "F991203.PRN", "SPH  12/03/99  1.5"},
      {"SP_W94,1.5", "F931203.PRN", "SPW  12/03/93  1.5"},
      // A file name too short for its date gives blanks.
      {"SP_U93,1.5", "F9306", "SPU  06/  /93  1.5"},
      // Every step is cut at 80: the date insertion before the contract
      // year goes, and a comma in position 80 leaves no room for its blanks.
      {"SP_U93," + std::string(73, 'X'), "F930629.PRN", "SPU  06/29/93  " + std::string(64, 'X')},
      {"SP_U93," + Repeat("1.5,", 18) + "9", "F930629.PRN", "SPU  06/29/93  " + Repeat("1.5  ", 12) + "1.5 "},
  };
  // The row of X shows the order of the steps. The line is 80 characters long, and adding the nine
  // of "06/29/93," pushes nine X off the end, leaving 64 of 73. Only then do the underscore and
  // contract year go, so the result is 15 + 64 = 79 characters and the lost X do not come back.
  for (const auto& c : cases) {
    Text80 canonical = NormaliseCommaLine(c.line, c.fileName);
    EXPECT_EQ(canonical, c.canonical) << c.line;
  }
}

// The "!" turns into "$", the year comes from the last argument and month and day from the file
// name: INDX1231.PRN with "05" gives 051231. The fields after the symbol are copied as they are.
TEST(NormaliseIndexLine, InsertsTheDateAfterTheSymbol) {
  EXPECT_EQ(NormaliseIndexLine("!DJ,3556.52,3534.16,3555.4,0", "INDX0629.PRN", "93"),
            "$DJ,930629,3556.52,3534.16,3555.4,0");
  EXPECT_EQ(NormaliseIndexLine("!SPX,450.1", "INDX1231.PRN", "05"), "$SPX,051231,450.1");
}

// The whole output is compared, so an empty file must produce these two lines and nothing more.
TEST(ProcessQuoteFile, WritesItsHeaderInLightCyan) {
  QuoteFolders folders;
  folders.Quotes("F930629.PRN", "");
  folders.state->fileNumber = 2;
  folders.state->fileCount = 5;
  testing_support::ConsoleCapture console("", true);
  ProcessQuoteFile(*folders.state, "F930629.PRN");
  EXPECT_EQ(console.out,
            "\x1b[0;96mProcessing Quote File: F930629.PRN (File #2 of 5)\n"
            "\x1b[0;97m* No quote line recognised in F930629.PRN: the layouts are shown by korvane --help\n");
}

// One key is polled after each line, blank lines included. With "NNY" the first quote and the
// blank line each use up an N, and Y stops the file after the second quote. Without a question
// only a capital Y stops; after Esc the answer is upper-cased, and a blank continues like N. A
// later poll that finds no key keeps the earlier answerKey, so 'y' is still there at the end, and
// 255 means that no key came.
TEST(ProcessQuoteFile, KeysBetweenLinesAbortOrContinue) {
  const struct {
    std::string keys;
    int placed;  // result lines written
    char answerKey;
    bool asked;
  } cases[] = {
      {"\x1bY", 1, 'Y', true}, {"\x1bN", 3, 'N', true},
      {"\x1b ", 3, ' ', true}, {"\x1bxqn", 3, 'N', true},  // keys outside the set are ignored
      {"\x1b", 3, 'N', true},                              // end of input answers N
      {"Y", 1, 'Y', false},    {"y", 3, 'y', false},
      {"NNY", 2, 'Y', false},  {"", 3, static_cast<char>(255), false},
  };
  for (const auto& c : cases) {
    QuoteFolders folders;
    // The empty line is deliberate: it yields no result line but still takes its turn at the
    // keyboard.
    folders.Quotes("DATA0129.PRT", kSpLine + "\r\n\r\n" + kSpLine + "\r\n" + kSpLine + "\r\n");
    testing_support::ConsoleCapture console(c.keys);
    ProcessQuoteFile(*folders.state, "DATA0129.PRT");
    std::string text = RenderConsole(console.out);
    EXPECT_EQ(Count(text, "-: SP-H3.PRN | 01/29/93,"), c.placed) << c.keys << text;
    EXPECT_EQ(folders.state->answerKey, c.answerKey) << c.keys;
    // The answer is echoed right after the question, so its text depends on the row's key.
    std::string question = std::string("[Esc] Pressed!  Abort Processing (Y/N)? ") + c.answerKey + "\n";
    EXPECT_EQ(Count(console.out, question), c.asked ? 1 : 0) << c.keys << text;
  }
}

TEST(ProcessQuoteFile, AsksAboutEscInWhiteWithTheBell) {
  QuoteFolders folders;
  folders.Quotes("DATA0129.PRT", kSpLine + "\r\n");
  testing_support::ConsoleCapture console("\x1bN", true);
  ProcessQuoteFile(*folders.state, "DATA0129.PRT");
  EXPECT_NE(console.out.find("\n\x1b[0;97m\a[Esc] Pressed!  Abort Processing (Y/N)? N\n"), std::string::npos)
      << console.out;
}

// The poll follows the read step even when there was no line to read. Once Y has stopped the file,
// the message about no recognised quote line is not written, unlike in the header test above.
TEST(ProcessQuoteFile, EmptyFileStillPollsTheKeyboard) {
  QuoteFolders folders;
  folders.Quotes("DATA0129.PRT", "");
  testing_support::ConsoleCapture console("Y");
  ProcessQuoteFile(*folders.state, "DATA0129.PRT");
  EXPECT_EQ(folders.state->answerKey, 'Y');
  EXPECT_EQ(RenderConsole(console.out), "Processing Quote File: DATA0129.PRT (File #1 of 1)\n");
}

// The kind is fixed by the first line that has a form, so the column header in front does not
// count, and lines of the other kind are then skipped with a message while the rest go on. In the
// last row SP_H93 keeps its H in normalising, as both years are 93, but H comes before June's M,
// so the name becomes SP-H4.PRN.
TEST(ProcessQuoteFile, FirstRecognisedLineSetsTheRunsKind) {
  const std::string header = "Sym  Date      Open     High     Low      Close        Volume       O/I\r\n";
  const std::string index = "!DJ,3556.52,3534.16,3555.4,0\r\n";
  const std::string futures = kSpLine + "\r\n";
  const std::string indexSkipped =
      "* Index quote in a futures run, line skipped: file index quotes in a run of their own\n";
  const std::string futuresSkipped =
      "* Futures quote in an index run, line skipped: file futures quotes in a run of their own\n";
  const std::string spSkipped = "-: SP-H3.PRN | 01/29/93,439.700,439.700,436.800,438.200,45355,162000\n";
  const std::string djSkipped = "-: $DJ.PRN | 930629,3556.52,3534.16,3555.4,0\n";
  const struct {
    const char* label;
    const char* file;
    std::string lines;
    bool indexMode;
    std::string shown;  // after the header line
  } cases[] = {
      {"futures first", "INDX0629.PRN", header + futures + index + futures, false,
       spSkipped + indexSkipped + spSkipped},
      {"index first", "INDX0629.PRN", index + futures + index, true, djSkipped + futuresSkipped + djSkipped},
      {"comma form first", "F930629.PRN", "SP_H93,1.5,1.6,1.4,1.5,10,20\r\n" + index, false,
       "-: SP-H4.PRN | 06/29/93,1.5,1.6,1.4,1.5,10,20\n" + indexSkipped},
  };
  for (const auto& c : cases) {
    // A new state for each row, since the kind would otherwise carry over from the row before.
    QuoteFolders folders;
    folders.Quotes(c.file, c.lines);
    testing_support::ConsoleCapture console;
    ProcessQuoteFile(*folders.state, Text80(c.file));
    EXPECT_EQ(folders.state->indexMode, c.indexMode) << c.label;
    EXPECT_EQ(RenderConsole(console.out),
              "Processing Quote File: " + std::string(c.file) + " (File #1 of 1)\n" + c.shown)
        << c.label;
  }
  // A later quote file of the other kind is skipped the same way.
  QuoteFolders folders;
  // Sets the state as an earlier index file of the same run would have left it, so even the first
  // futures line of this file is refused.
  folders.state->kindSet = true;
  folders.state->indexMode = true;
  folders.Quotes("DATA0129.PRT", futures);
  testing_support::ConsoleCapture console;
  ProcessQuoteFile(*folders.state, "DATA0129.PRT");
  EXPECT_EQ(RenderConsole(console.out),
            "Processing Quote File: DATA0129.PRT (File #1 of 1)\n" + futuresSkipped);
}

// Recognising a line is what counts, not placing it: the quote in the last row is skipped for want
// of a history file, yet it suppresses the message. Otherwise the message comes once, as the last
// output of the file.
TEST(ProcessQuoteFile, FileWithoutARecognisedLineSaysSoAfterItsLastLine) {
  const std::string none =
      "* No quote line recognised in DATA0129.PRT: the layouts are shown by korvane --help\n";
  const struct {
    const char* label;
    std::string lines;
    bool said;
  } cases[] = {
      // Whole numbers hold no full stop: no form matches.
      {"no line in a form", "Sym  Date  Open\r\nSPH  01/29/93  439  439  436  438  45355  162000\r\n", true},
      {"empty", "", true},
      {"one line in a form", "header\r\n" + kSpLine + "\r\n", false},
  };
  for (const auto& c : cases) {
    QuoteFolders folders;
    folders.Quotes("DATA0129.PRT", c.lines);
    testing_support::ConsoleCapture console;
    ProcessQuoteFile(*folders.state, "DATA0129.PRT");
    std::string text = RenderConsole(console.out);
    EXPECT_EQ(Count(text, none), c.said ? 1 : 0) << c.label << "\n" << text;
    if (c.said) {
      EXPECT_EQ(text.substr(text.size() - none.size()), none) << c.label;
    }
  }
}

TEST(ProcessQuoteFile, MissingQuoteFileEndsTheRunWithItsError) {
  QuoteFolders folders;
  testing_support::ConsoleCapture console;
  // No run ends with -1 here, so returning without RunEnd would fail the check for 2.
  int status = -1;
  try {
    ProcessQuoteFile(*folders.state, "DATA0129.PRT");
  } catch (const RunEnd& end) {
    status = end.status;
  }
  EXPECT_EQ(status, 2);
  EXPECT_NE(console.out.find("Runtime error 2: "), std::string::npos) << console.out;
}

TEST(ProcessQuoteFile, ReadErrorEndsTheRunAfterTheLinesBeforeItWerePlaced) {
  QuoteFolders folders;
  // Each line is 74 characters plus its line end, 76 bytes, so 2000 of them make 152000 bytes.
  // That is more than one read block of 65536, which ensures that the second read takes place.
  folders.Quotes("DATA0129.PRT", Repeat(kSpLine + "\r\n", 2000));
  testing_support::ConsoleCapture console;
  // The second read block fails: the whole lines of the first were placed,
  // the line it cut is not.
  InjectFileFault(FileOperation::kRead, 2, EIO);
  int status = -1;
  try {
    ProcessQuoteFile(*folders.state, "DATA0129.PRT");
  } catch (const RunEnd& end) {
    status = end.status;
  }
  // Comes before the checks, because the ASSERT below can leave the test early and a fault still
  // set would reach the file reads of later tests.
  ClearFileFaults();
  EXPECT_EQ(status, kReadError);
  const int wholeLines = 65536 / static_cast<int>(kSpLine.size() + 2);
  EXPECT_EQ(Count(console.out, "-: SP-H3.PRN"), wholeLines);
  const std::string error =
      "Runtime error 100: disk read error: " + folders.state->quoteDir + "DATA0129.PRT\n";
  // An ASSERT, since the substr below would start at a wrapped position if the output were shorter
  // than the message.
  ASSERT_GE(console.out.size(), error.size());
  EXPECT_EQ(console.out.substr(console.out.size() - error.size()), error)
      << console.out.substr(console.out.size() - 300);
}

// Month and day are compared with today's. On 2 January 2027 INDX0102 is not later and stays in
// 27, while INDX0103 would lie in the future and becomes 260103. On 1 January 2000 the year before
// 00 is 99, so INDX0105 gives 990105.
TEST(ProcessQuoteFile, IndexFileDatedAfterTodayTakesTheYearBefore) {
  struct Case {
    int year, month, day;
    const char* file;
    const char* key;
  } cases[] = {
      {2027, 1, 2, "INDX1223.PRN", "261223"},  // a December file read in January
      {2027, 1, 2, "INDX0102.PRN", "270102"},  // today's own file
      {2027, 1, 2, "INDX0103.PRN", "260103"},  // a day ahead: last year's
      {2026, 12, 31, "INDX1223.PRN", "261223"}, {2026, 12, 31, "INDX0102.PRN", "260102"},
      {2000, 1, 1, "INDX0105.PRN", "990105"},  // the year before 00 is 99
  };
  for (const Case& c : cases) {
    std::string label = std::string(c.file) + " on " + std::to_string(c.year) + "-" +
                        std::to_string(c.month) + "-" + std::to_string(c.day);
    QuoteFolders folders;
    int year2 = c.year % 100;
    // Built digit by digit to keep the leading zero: 2000 must give "00", not "0".
    folders.state->currentYear2 =
        Text80(std::string{static_cast<char>('0' + year2 / 10), static_cast<char>('0' + year2 % 10)});
    // The only test here that lets files be created, because the date key is read back from the
    // stored record.
    folders.state->createMissing = true;
    folders.state->askBeforeCreate = false;
    folders.Quotes(c.file, "!DJ,3556.52,3534.16,3555.4,0\r\n");
    {
      // Replaces the fixture's 1993 date while the file is processed. The inner scope ends it
      // before the next row sets up its own folders and clock.
      testing_support::ClockDate today(c.year, c.month, c.day);
      testing_support::ConsoleCapture console;
      ProcessQuoteFile(*folders.state, Text80(c.file));
    }
    EXPECT_EQ(testing_support::ReadFile(folders.dir.path() / "h" / "$DJ.PRN"),
              std::string(c.key) + ",3556.52,3534.16,3555.4\r\n")
        << label;
  }
}
