// Quotes flowing from quote files through history files to Symbols.Lst, as a
// user runs the program, with keys scripted on standard input.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>

#include "support/test_support.h"

using testing_support::ListDir;
using testing_support::ReadFile;
using testing_support::RunBinary;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

const std::string kSpLine = "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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

TEST(QuoteFlow, IndexLineSwitchesTheRestOfTheRunToIndexMode) {
  TempDir dir;
  std::time_t now = std::time(nullptr);
  int year = std::localtime(&now)->tm_year % 100;
  std::string year2 = {static_cast<char>('0' + year / 10), static_cast<char>('0' + year % 10)};
  WriteFile(dir.path() / "hist" / "$DJ.PRN", year2 + "0628,3550.1,3530.2,3540.3\r\n");
  WriteFile(dir.path() / "hist" / "SP-U3.PRN", "930628,449.6,451.35,448,448.85,36947,173403\r\n");
  // A futures line before the index line is placed as futures; after it the
  // same kind of line is named the index way (.PRN) and is not placed.
  WriteFile(dir.path() / "INDX0629.PRN",
            "SPU  06/29/93  449.600  451.350  448.000  448.850      36947        173403\r\n"
            "!DJ,3556.52,3534.16,3555.4,0\r\n"
            "SPU  06/29/93  449.600  451.350  448.000  448.850      36947        173403\r\n");
  auto run = RunBinary({"INDX*.PRN", "hist/"}, "", dir.path());
  ASSERT_EQ(run.status, 0) << run.Text();
  std::string text = run.Text();
  // A file of one record gives the new record no reference: it is not repaired.
  EXPECT_TRUE(Has(text, "+: SP-U3.PRN | 930629,449.600,451.350,448.000,448.850,36947,173403\n")) << text;
  EXPECT_TRUE(Has(text, "* Invalid history file name .PRN, quote skipped\n")) << text;
  EXPECT_TRUE(Has(ReadFile(dir.path() / "hist" / "$DJ.PRN"), year2 + "0629,3556.52,3534.16,3555.4\r\n"))
      << ReadFile(dir.path() / "hist" / "$DJ.PRN");
  std::string list = ReadFile(dir.path() / "hist" / "Symbols.Lst");
  EXPECT_EQ(list.rfind("List of Existing Index Symbols in HIST/:\r\n\r\n", 0), 0u) << list;
  EXPECT_TRUE(Has(list, " $DJ     Dow Jones Industrials Average\r\n")) << list;
}

TEST(QuoteFlow, ScriptedKeysStopOrContinueTheRun) {
  const std::string lines =
      "SPH  01/27/93  437.400  438.200  436.800  437.900      45200        159800\r\n"
      "SPH  01/28/93  437.200  439.000  436.500  438.600      41210        161200\r\n";
  struct Case {
    std::string keys;
    int status;
    int filesBegun;
    std::string shown;  // what the console shows for the keys
  } cases[] = {
      {"\x1bY", 1, 1, "[Esc] Pressed!  Abort Processing (Y/N)? Y\n"},
      {"\x1bN", 0, 3, "[Esc] Pressed!  Abort Processing (Y/N)? N\n"},
      {"\x1b ", 0, 3, "[Esc] Pressed!  Abort Processing (Y/N)?\n"},  // the blank answer, trimmed
      // Keys outside Y, N and blank are ignored; a lower-case y counts as Y.
      {"\x1bxqy", 1, 1, "[Esc] Pressed!  Abort Processing (Y/N)? Y\n"},
      {"Y", 1, 1, ""},
      {"y", 0, 3, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir.path() / "hist" / "SP-H3.PRN", "930126,437,440.2,436.5,440,41000,159000\r\n");
    for (const char* name : {"DATA0127.PRT", "DATA0128.PRT", "DATA0129.PRT"}) {
      WriteFile(dir.path() / "q" / name, lines);
    }
    auto run = RunBinary({"q/DATA*.PRT", "hist/"}, c.keys, dir.path());
    std::string text = run.Text();
    EXPECT_EQ(run.status, c.status) << c.keys << "\n" << text;
    std::string summary = "Done Processing!  Completed " + std::to_string(c.filesBegun) +
                          (c.filesBegun == 1 ? " quote file, placed " : " quote files, placed ");
    EXPECT_TRUE(Has(text, summary)) << c.keys << "\n" << text;
    EXPECT_EQ(Has(text, "*** User aborted prematurely!\n"), c.status == 1) << c.keys << "\n" << text;
    if (!c.shown.empty()) {
      EXPECT_TRUE(Has(text, c.shown)) << c.keys << "\n" << text;
    }
    // The catalogue is written after an abort too.
    EXPECT_TRUE(Has(ReadFile(dir.path() / "hist" / "Symbols.Lst"), "SP-H3")) << c.keys;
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
