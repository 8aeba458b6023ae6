// Quotes flowing from quote files through history files to Symbols.Lst, as a
// user runs the program, with keys scripted on standard input.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

using testing_support::ListDir;
using testing_support::ReadFile;
using testing_support::RunBinary;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

const std::string kSpLine = "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(QuoteFlow, OneQuoteReachesItsHistoryFileAndTheCatalogue) {
  TempDir dir;
  WriteFile(dir.path() / "DATA0129.PRT", kSpLine + "\r\n");
  const std::string before =
      "930127,437.400,438.200,436.800,437.900,45200,159800\r\n"
      "930128,437.200,439.000,436.500,438.600,41210,161200\r\n";
  WriteFile(dir.path() / "data" / "SP-H3.PRN", before);

  // A history folder written the DOS way finds the folder "data".
  auto run = RunBinary({"DATA0129.PRT", "data\\"}, "", dir.path());
  ASSERT_EQ(run.status, 0) << run.Text();
  EXPECT_EQ(ReadFile(dir.path() / "data" / "SP-H3.PRN"),
            before + "930129,439.7000,439.7000,436.8000,438.2000,45355,162000\r\n");
  std::string text = run.Text();
  EXPECT_TRUE(Has(text,
                  "Processing Quote File: DATA0129.PRT (File #1 of 1)\n"
                  "+: SP-H3.PRN | 930129,439.7000,439.7000,436.8000,438.2000,45355,162000\n"))
      << text;
  EXPECT_TRUE(Has(text,
                  "Writing Symbols file DATA\\Symbols.Lst with 1 processed symbol...Done!\n"
                  "Done Processing!  Completed 1 quote file, placed 1 quote!\n"))
      << text;
  EXPECT_EQ(ReadFile(dir.path() / "data" / "Symbols.Lst"),
            "List of Existing Futures Symbols in DATA\\:\r\n"
            "\r\n"
            " (F-Jan G-Feb H-Mar J-Apr K-May M-Jun)\r\n"
            " (N-Jul Q-Aug U-Sep V-Oct X-Nov Z-Dec)\r\n"
            " (Mar3)  SP-H3     S&P 500 Index [IOM] (CME)\r\n");
}

TEST(QuoteFlow, OnlyTheLastQuoteFileCleansAndSorts) {
  TempDir dir;
  // The history file holds a duplicate day; appends on the earlier files do
  // not look at it, the last file's merge removes it and sorts.
  WriteFile(dir.path() / "hist" / "SP-H3.PRN",
            "930127,437.4,438.2,436.8,437.9,45200,159800\r\n"
            "930126,437,440.2,436.5,440,41000,159000\r\n"
            "930127,437.4,438.2,436.8,437.9,45200,159800\r\n");
  WriteFile(dir.path() / "q" / "DATA0128.PRT",
            "SPH  01/28/93  437.200  439.000  436.500  438.600      41210        161200\r\n");
  WriteFile(dir.path() / "q" / "DATA0129.PRT", kSpLine + "\r\n");
  auto run = RunBinary({"q/DATA*.PRT", "hist/"}, "", dir.path());
  ASSERT_EQ(run.status, 0) << run.Text();
  std::string text = run.Text();
  // The first file appends without reading: no duplicate message before the
  // second file begins.
  size_t second = text.find("Processing Quote File: DATA0129.PRT (File #2 of 2)");
  size_t removed =
      text.find("   * Removed Duplicate Data (Final Cleaning Stage)...   HIST/SP-H3.PRN, 930127");
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(removed, std::string::npos) << text;
  EXPECT_LT(second, removed) << text;
  EXPECT_EQ(ReadFile(dir.path() / "hist" / "SP-H3.PRN"),
            "930126,437,440.2,436.5,440,41000,159000\r\n"
            "930127,437.4,438.2,436.8,437.9,45200,159800\r\n"
            "930128,437.200,439.000,436.500,438.600,41210,161200\r\n"
            "930129,439.7000,439.7000,436.8000,438.2000,45355,162000\r\n");
}

// A mixed wildcard, in either order: the run's first recognised line sets
// its kind, and quotes of the other kind touch nothing.
TEST(QuoteFlow, OneKindARunWhicheverQuoteFileComesFirst) {
  const std::string history =
      "930126,437,440.2,436.5,440,41000,159000\r\n"
      "930127,437.4,438.2,436.8,437.9,45200,159800\r\n";
  const std::string indexLine = "!DJ,3556.52,3534.16,3555.4,0\r\n";
  const std::string indexSkipped =
      "* Index quote in a futures run, line skipped: file index quotes in a run of their own\n";
  const std::string futuresSkipped =
      "* Futures quote in an index run, line skipped: file futures quotes in a run of their own\n";
  const struct {
    const char* label;
    const char* futuresFile;  // named to come before or after INDX0101.PRN
    bool index;
  } cases[] = {{"futures first", "DATA0129.PRT", false}, {"index first", "ZDATA0129.PRT", true}};
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir.path() / "mix" / "SP-H3.PRN", history);
    WriteFile(dir.path() / "quotes" / c.futuresFile, kSpLine + "\r\n");
    WriteFile(dir.path() / "quotes" / "INDX0101.PRN", indexLine + indexLine);
    auto run = RunBinary({"quotes/*.*", "mix/", "-a", "-N"}, "", dir.path());
    std::string text = run.Text();
    ASSERT_EQ(run.status, 0) << c.label << "\n" << text;
    const std::string& skipped = c.index ? futuresSkipped : indexSkipped;
    EXPECT_EQ(Count(text, skipped), c.index ? 1 : 2) << c.label << "\n" << text;
    EXPECT_FALSE(Has(text, c.index ? indexSkipped : futuresSkipped)) << c.label << "\n" << text;
    std::string list = ReadFile(dir.path() / "mix" / "Symbols.Lst");
    if (c.index) {
      // SP-H3.PRN is left as it was; the index file is created.
      EXPECT_EQ(ReadFile(dir.path() / "mix" / "SP-H3.PRN"), history) << c.label;
      EXPECT_TRUE(Has(ReadFile(dir.path() / "mix" / "$DJ.PRN"), "0101,3556.52,3534.16,3555.4\r\n"))
          << c.label;
      EXPECT_EQ(list.rfind("List of Existing Index Symbols in MIX/:\r\n", 0), 0u) << c.label << "\n" << list;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "mix" / "$DJ.PRN")) << c.label;
      // Appended: the quote file was not the run's last.
      EXPECT_EQ(ReadFile(dir.path() / "mix" / "SP-H3.PRN"),
                history + "930129,439.700,439.700,436.800,438.200,45355,162000\r\n")
          << c.label;
      EXPECT_EQ(list.rfind("List of Existing Futures Symbols in MIX/:\r\n", 0), 0u) << c.label << "\n"
                                                                                    << list;
      EXPECT_TRUE(Has(list, "  SP-H3     S&P 500 Index [IOM] (CME)\r\n")) << c.label << "\n" << list;
    }
    // A skipped line of the other kind gets its one line and no result line.
    EXPECT_FALSE(Has(text, c.index ? "SP-H3.PRN |" : "$DJ.PRN |")) << c.label << "\n" << text;
    EXPECT_FALSE(Has(text, "No quote line recognised")) << c.label << "\n" << text;
  }
}

// The second day of a new contract is brought to the first day's scale.
TEST(QuoteFlow, FileOfOneRecordIsTheReferenceOfTheNextDay) {
  TempDir dir;
  WriteFile(dir.path() / "hist" / "SP-H3.PRN", "930128,20.100,20.200,20.000,20.150,10,20\r\n");
  WriteFile(dir.path() / "DATA0129.PRT",
            "SPH  01/29/93  2030.000  2040.000  2020.000  2033.000      45355        162000\r\n");
  auto run = RunBinary({"DATA0129.PRT", "hist/"}, "", dir.path());
  ASSERT_EQ(run.status, 0) << run.Text();
  EXPECT_EQ(ReadFile(dir.path() / "hist" / "SP-H3.PRN"),
            "930128,20.100,20.200,20.000,20.150,10,20\r\n"
            "930129,20.3000,20.4000,20.2000,20.3300,45355,162000\r\n");
}

TEST(QuoteFlow, QuoteFileInNoLayoutSaysSoAndTheRunGoesOn) {
  TempDir dir;
  WriteFile(dir.path() / "hist" / "SP-H3.PRN", "930128,437.2,439,436.5,438.6,41210,161200\r\n");
  WriteFile(dir.path() / "q" / "DATA0128.PRT",
            "Date,Open,High,Low,Close\r\n1993-01-28,437.2,439,436.5,438.6\r\n");
  WriteFile(dir.path() / "q" / "DATA0129.PRT", kSpLine + "\r\n");
  auto run = RunBinary({"q/DATA*.PRT", "hist/"}, "", dir.path());
  std::string text = run.Text();
  EXPECT_EQ(run.status, 0) << text;
  EXPECT_TRUE(Has(text,
                  "Processing Quote File: DATA0128.PRT (File #1 of 2)\n"
                  "* No quote line recognised in DATA0128.PRT: the layouts are shown by korvane --help\n"
                  "Processing Quote File: DATA0129.PRT (File #2 of 2)\n+: SP-H3.PRN | 930129,"))
      << text;
  EXPECT_EQ(Count(text, "No quote line recognised"), 1) << text;
}

// Keys from a pipe answer the questions in order, whatever lines come
// between them: the header line of a vendor file takes none.
TEST(QuoteFlow, PipedKeysAnswerTheQuestionsInOrder) {
  const std::string quotes =
      "Sym  Date      Open     High     Low      Close        Volume       O/I\r\n" + kSpLine +
      "\r\nSPM  01/29/93  440.700  440.700  437.800  439.200      1355         2000\r\n";
  const struct {
    std::string keys;
    bool h3, m3;  // created
  } cases[] = {
      {"NY", false, true},     {"YN", true, false}, {"Y", true, false},  // end of input answers N
      {"\x1bNY", false, true},                                           // Esc is no answer to a question
      {"yy", true, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "hist");
    WriteFile(dir.path() / "DATA0129.PRT", quotes);
    auto run = RunBinary({"DATA*.PRT", "hist/", "-n"}, c.keys, dir.path());
    std::string text = run.Text();
    EXPECT_EQ(run.status, 0) << c.keys << "\n" << text;
    EXPECT_EQ(std::filesystem::exists(dir.path() / "hist" / "SP-H3.PRN"), c.h3) << c.keys << "\n" << text;
    EXPECT_EQ(std::filesystem::exists(dir.path() / "hist" / "SP-M3.PRN"), c.m3) << c.keys << "\n" << text;
    for (const auto& [name, created] : {std::pair{"SP-H3", c.h3}, std::pair{"SP-M3", c.m3}}) {
      EXPECT_TRUE(Has(
          text, std::string(name) + ".PRN does not exist.  Create (Y/N)? " + (created ? "Y" : "N") + "\n"))
          << c.keys << "\n"
          << text;
    }
  }
}

// From a pipe no key stops the run between lines (a terminal's Esc and Y do).
TEST(QuoteFlow, PipedKeysNeverStopTheRun) {
  const std::string lines =
      "SPH  01/27/93  437.400  438.200  436.800  437.900      45200        159800\r\n"
      "SPH  01/28/93  437.200  439.000  436.500  438.600      41210        161200\r\n";
  for (const std::string keys : {"\x1bY", "Y", "\x1b"}) {
    TempDir dir;
    WriteFile(dir.path() / "hist" / "SP-H3.PRN", "930126,437,440.2,436.5,440,41000,159000\r\n");
    for (const char* name : {"DATA0127.PRT", "DATA0128.PRT", "DATA0129.PRT"}) {
      WriteFile(dir.path() / "q" / name, lines);
    }
    auto run = RunBinary({"q/DATA*.PRT", "hist/"}, keys, dir.path());
    std::string text = run.Text();
    EXPECT_EQ(run.status, 0) << keys << "\n" << text;
    EXPECT_TRUE(Has(text, "Done Processing!  Completed 3 quote files, placed ")) << keys << "\n" << text;
    EXPECT_FALSE(Has(text, "[Esc] Pressed!")) << keys << "\n" << text;
    EXPECT_FALSE(Has(text, "*** User aborted prematurely!")) << keys << "\n" << text;
  }
}

TEST(QuoteFlow, QuoteWithoutAYearDigitNamesNoContractAndMovesNoOldFile) {
  struct Case {
    char year;
    const char* label;
  } cases[] = {{'3', "digit"}, {'*', "star"},  {'\t', "tab"},  {' ', "blank"},
               {'.', "dot"},   {'/', "slash"}, {'O', "letter"}};
  for (const Case& c : cases) {
    TempDir dir;
    std::string line = kSpLine;
    line[12] = c.year;
    WriteFile(dir.path() / "DATA0129.PRT", line + "\r\n");
    WriteFile(dir.path() / "hist" / "SP-H3.PRN", "930128,437.2,439,436.5,438.6,41210,161200\r\n");
    // An unrelated old-form file, and a folder of the name its rename would
    // take under the slash.
    WriteFile(dir.path() / "hist" / "WH.PRN", "930128,3.1,3.2,3.0,3.1,10,20\r\n");
    std::filesystem::create_directory(dir.path() / "hist" / "W-H");

    auto run = RunBinary({"DATA0129.PRT", "hist/", "-N"}, "", dir.path());
    ASSERT_EQ(run.status, 0) << c.label << "\n" << run.Text();
    std::string text = run.Text();
    std::string symbols = ReadFile(dir.path() / "hist" / "Symbols.Lst");
    if (c.year == '3') {
      EXPECT_TRUE(Has(text, "+: SP-H3.PRN | 930129,")) << c.label << "\n" << text;
      EXPECT_EQ(ListDir(dir.path() / "hist"),
                (std::vector<std::string>{".korvane", "SP-H3.PRN", "Symbols.Lst", "W-H", "W-H3.PRN"}))
          << c.label;
      continue;
    }
    // A year that is no digit makes no real date: the line is refused
    // before it names a contract.
    EXPECT_TRUE(Has(text, "* Quote line 1 of DATA0129.PRT skipped: no real date\n")) << c.label << "\n"
                                                                                     << text;
    EXPECT_FALSE(Has(text, "-: ")) << c.label << "\n" << text;
    EXPECT_EQ(ListDir(dir.path() / "hist"),
              (std::vector<std::string>{".korvane", "SP-H3.PRN", "Symbols.Lst", "W-H", "WH.PRN"}))
        << c.label;
    EXPECT_TRUE(ListDir(dir.path() / "hist" / "W-H").empty()) << c.label;
    EXPECT_EQ(ReadFile(dir.path() / "hist" / "SP-H3.PRN"), "930128,437.2,439,436.5,438.6,41210,161200\r\n")
        << c.label;
    // The old file keeps its name and is still listed.
    EXPECT_TRUE(Has(symbols, "  SP-H3     ")) << c.label << "\n" << symbols;
    EXPECT_TRUE(Has(symbols, "   WH     ")) << c.label << "\n" << symbols;
  }
}

TEST(QuoteFlow, QuoteFileIsReadInAFixedAmountOfMemoryWhateverItsSize) {
  const std::string spM = "SPM  01/29/93  440.700  440.700  437.800  439.200      1355         2000";
  auto run = [&](int emptyMegabytes) {
    TempDir dir;
    {
      // Written a block at a time: the run starts as a copy of this process,
      // whose own memory must not count as the run's.
      std::ofstream quotes(dir.path() / "DATA0129.PRT", std::ios::binary);
      quotes << kSpLine << "\r\n";
      const std::string block(1 << 20, '\n');
      for (int i = 0; i < emptyMegabytes; ++i) quotes << block;
      quotes << spM << "\r\n";
    }
    WriteFile(dir.path() / "hist" / "SP-H3.PRN", "930128,437.2,439,436.5,438.6,41210,161200\r\n");
    WriteFile(dir.path() / "hist" / "SP-M3.PRN", "930128,438.2,440,437.5,439.6,1210,1200\r\n");
    testing_support::RunResult result = RunBinary({"DATA0129.PRT", "hist/"}, "", dir.path());
    EXPECT_EQ(result.status, 0) << emptyMegabytes << " MiB: " << result.Text();
    // The quote after the empty lines is placed too.
    EXPECT_TRUE(Has(result.Text(), "placed 2 quotes")) << emptyMegabytes << " MiB: " << result.Text();
    return result.peakKilobytes;
  };
  long small = run(0);
  long large = run(20);
  ASSERT_GT(small, 0);
  // Held whole, the file's lines took over a gigabyte; read as they are
  // placed, they take a read block.
  EXPECT_LT(large - small, 2048) << "peak resident KiB: " << small << " for 2 lines, " << large
                                 << " for 20 MiB";
}

// A close typed ten times too large is no hundredfold slip: -c leaves the
// old record at its scale and says so before the quote's result, --check
// still reports it, and a new quote with the same slip is stored as it came.
TEST(QuoteFlow, CloseTenTimesOffIsLeftAsItIsAndSaid) {
  const std::string first = "261228,612.50,614.00,611.25,613.75,1000,2000\r\n";
  const std::string line = " is 10 times the file's first record: no hundredfold slip, left as it is\n";
  {
    TempDir dir;
    WriteFile(dir.path() / "hist" / "W-H7.PRN",
              first + "261229,6140.00,6170.00,6122.50,6160.00,1000,2000\r\n");
    WriteFile(dir.path() / "DATA1230.PRT", " WH  12/30/26  615.00  616.00  613.00  615.50  1000  2000\r\n");
    auto run = RunBinary({"DATA1230.PRT", "hist/", "-c"}, "", dir.path());
    ASSERT_EQ(run.status, 0) << run.Text();
    EXPECT_EQ(ReadFile(dir.path() / "hist" / "W-H7.PRN"),
              "261228,612.5000,614.0000,611.2500,613.7500,1000,2000\r\n"
              "261229,6140.0000,6170.0000,6122.5000,6160.0000,1000,2000\r\n"
              "261230,615.0000,616.0000,613.0000,615.5000,1000,2000\r\n");
    const std::string text = run.Text();
    EXPECT_EQ(Count(text, "no hundredfold slip"), 1) << text;
    EXPECT_TRUE(Has(text, "   * HIST/W-H7.PRN 261229" + line +
                              "+: W-H7.PRN | 261230,615.0000,616.0000,613.0000,615.5000,1000,2000\n"))
        << text;
    auto check = RunBinary({"--check", "hist/"}, "", dir.path());
    EXPECT_EQ(check.status, 1) << check.Text();
    EXPECT_TRUE(Has(check.Text(), "W-H7.PRN\n   price scale: 1 record, first 261229\n")) << check.Text();
  }
  {
    // The same slip in the new quote, on the final stage without -c.
    TempDir dir;
    WriteFile(dir.path() / "hist" / "W-H7.PRN", first);
    WriteFile(dir.path() / "DATA1230.PRT",
              " WH  12/30/26  6150.00  6160.00  6130.00  6155.00  1000  2000\r\n");
    auto run = RunBinary({"DATA1230.PRT", "hist/"}, "", dir.path());
    ASSERT_EQ(run.status, 0) << run.Text();
    EXPECT_EQ(ReadFile(dir.path() / "hist" / "W-H7.PRN"),
              first + "261230,6150.0000,6160.0000,6130.0000,6155.0000,1000,2000\r\n");
    const std::string text = run.Text();
    EXPECT_EQ(Count(text, "no hundredfold slip"), 1) << text;
    EXPECT_TRUE(Has(text, "   * HIST/W-H7.PRN 261230" + line +
                              "+: W-H7.PRN | 261230,6150.0000,6160.0000,6130.0000,6155.0000,1000,2000\n"))
        << text;
    EXPECT_TRUE(Has(text, "placed 1 quote!")) << text;
  }
}

// Re-filing a day the file already holds changes nothing without -o: the
// quote gets its line and "-:", and the closing count leaves it out. With
// -o the day's record is replaced and the quote is placed.
TEST(QuoteFlow, DayAlreadyInTheFileIsSaidAndNotCounted) {
  const std::string held =
      "261229,5040.00,5050.00,5030.00,5041.25,1000,2000\r\n"
      "261230,5042.00,5052.00,5035.00,5045.50,1000,2000\r\n";
  const std::string june = "261229,5100.00,5110.00,5090.00,5101.00,500,900\r\n";
  const std::string wheat = "261229,612.50,614.00,611.25,613.75,1000,2000\r\n";
  const struct {
    const char* row;
    std::vector<std::string> options;
    std::string after;
    const char* result;
    const char* count;
  } cases[] = {
      {"without -o", {}, held, "-: ", "placed 2 quotes!"},
      {"with -o",
       {"-o"},
       "261229,5040.00,5050.00,5030.00,5041.25,1000,2000\r\n"
       "261230,5043.0000,5053.0000,5036.0000,5046.7500,1000,2000\r\n",
       "+: ",
       "placed 3 quotes!"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir.path() / "hist" / "SP-H7.PRN", held);
    WriteFile(dir.path() / "hist" / "SP-M7.PRN", june);
    WriteFile(dir.path() / "hist" / "W-H7.PRN", wheat);
    WriteFile(dir.path() / "DATA1230.PRT",
              "SPH  12/30/26  5043.00  5053.00  5036.00  5046.75  1000  2000\r\n"
              "SPM  12/30/26  5103.00  5113.00  5096.00  5106.75  600  950\r\n"
              " WH  12/30/26  615.00  616.00  613.00  615.50  1000  2000\r\n");
    std::vector<std::string> args = {"DATA1230.PRT", "hist/"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto run = RunBinary(args, "", dir.path());
    ASSERT_EQ(run.status, 0) << c.row << "\n" << run.Text();
    EXPECT_EQ(ReadFile(dir.path() / "hist" / "SP-H7.PRN"), c.after) << c.row;
    EXPECT_EQ(ReadFile(dir.path() / "hist" / "SP-M7.PRN"),
              june + "261230,5103.0000,5113.0000,5096.0000,5106.7500,600,950\r\n")
        << c.row;
    EXPECT_EQ(ReadFile(dir.path() / "hist" / "W-H7.PRN"),
              wheat + "261230,615.0000,616.0000,613.0000,615.5000,1000,2000\r\n")
        << c.row;
    const std::string text = run.Text();
    const std::string result =
        std::string(c.result) + "SP-H7.PRN | 261230,5043.0000,5053.0000,5036.0000,5046.7500,1000,2000\n";
    const std::string dayLine =
        "   = Day 261230 is already in HIST/SP-H7.PRN: its record is kept (-o replaces it)\n";
    EXPECT_TRUE(Has(text, c.options.empty() ? dayLine + result : result)) << c.row << "\n" << text;
    EXPECT_EQ(Count(text, "   = Day "), c.options.empty() ? 1 : 0) << c.row << "\n" << text;
    EXPECT_EQ(Count(text, "\n+: "), c.options.empty() ? 2 : 3) << c.row << "\n" << text;
    EXPECT_TRUE(Has(text, std::string("Done Processing!  Completed 1 quote file, ") + c.count + "\n"))
        << c.row << "\n"
        << text;
  }
}

// A folder's catalogue gives it its kind, which holds over the run's: a
// quote line of the other kind is not placed there, nothing is created, and
// the catalogue keeps its kind. A run that met no quote line leaves the
// catalogue alone.
TEST(QuoteFlow, TheFoldersKindHoldsOverTheRunsAndAnEmptyRunLeavesTheCatalogue) {
  const std::string indexList = "List of Existing Index Symbols in H/:\r\n\r\n (Indx) $DJ\r\n";
  const std::string futuresList =
      "List of Existing Futures Symbols in H/:\r\n\r\n (F-Jan G-Feb H-Mar J-Apr K-May M-Jun)\r\n"
      " (N-Jul Q-Aug U-Sep V-Oct X-Nov Z-Dec)\r\n (Mar3)  SP-H3     S&P 500 Index [IOM] (CME)\r\n";
  const struct {
    const char* label;
    std::string history;  // the one history file, SP-H3.PRN or $DJ.PRN by the list
    std::string list;
    const char* quoteFile;
    std::string quotes;
    std::string said;  // a line the run shows; empty: none of the kind's
  } cases[] = {
      {"an empty index file on an index folder", "$DJ.PRN", indexList, "INDX0104.PRN", "", ""},
      {"a holiday file in no layout on a futures folder", "SP-H3.PRN", futuresList, "DATA0104.PRT",
       "Holiday: no trading\r\n", ""},
      {"an index line on a futures folder", "SP-H3.PRN", futuresList, "INDX1223.PRN",
       "!DJ,3556.52,3534.16,3555.4,0\r\n", "* Index quote for the futures folder H/, line skipped\n"},
      {"a futures line on an index folder", "$DJ.PRN", indexList, "DATA0129.PRT", kSpLine + "\r\n",
       "* Futures quote for the index folder H/, line skipped\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string record = c.history == "$DJ.PRN" ? "261222,3550.1,3530.2,3545.3\r\n"
                                                      : "930128,437.2,439,436.5,438.6,41210,161200\r\n";
    WriteFile(dir.path() / "h" / c.history, record);
    WriteFile(dir.path() / "h" / "Symbols.Lst", c.list);
    // An old-form name the catalogue pass would rename.
    WriteFile(dir.path() / "h" / "CLU.PRN", "930128,20.1,20.3,20.0,20.2,100,200\r\n");
    WriteFile(dir.path() / "q" / c.quoteFile, c.quotes);
    auto run = RunBinary({std::string("q/") + c.quoteFile, "h/", "-N"}, "", dir.path());
    const std::string text = run.Text();
    EXPECT_EQ(run.status, 0) << c.label << "\n" << text;
    EXPECT_FALSE(Has(text, "+: ") || Has(text, "-: ")) << c.label << "\n" << text;
    std::vector<std::string> names = ListDir(dir.path() / "h");
    std::erase(names, ".korvane");
    std::vector<std::string> expected = {c.history, "CLU.PRN", "Symbols.Lst"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << c.label << "\n" << text;  // nothing created or renamed
    EXPECT_EQ(ReadFile(dir.path() / "h" / c.history), record) << c.label;
    const std::string list = ReadFile(dir.path() / "h" / "Symbols.Lst");
    if (c.said.empty()) {
      // No quote line: no catalogue pass, no journal.
      EXPECT_EQ(list, c.list) << c.label;
      EXPECT_FALSE(Has(text, "Writing Symbols file")) << c.label << "\n" << text;
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "h" / ".korvane")) << c.label;
    } else {
      EXPECT_TRUE(Has(text, c.said)) << c.label << "\n" << text;
      EXPECT_EQ(list.substr(0, 30), c.list.substr(0, 30)) << c.label << "\n" << list;  // its kind kept
    }
  }
}
