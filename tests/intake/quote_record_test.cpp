#include "intake/quote_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/host.h"
#include "intake/quote_file.h"
#include "support/test_support.h"

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

const std::string kSpLine = "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000";

// The space form's test, as the intake makes it.
QuoteRecord SpaceForm(const std::string& line, bool dataPastColumn80 = false) {
  // The date ends in column 13, so the values are split from the text after it. They are string
  // views, so the split stays inside the call that uses them.
  Text80 canonical(line);
  return TestFuturesQuote(canonical, QuoteValues(canonical.From(14).View(), false), dataPastColumn80);
}

// A space-form line of these values after the date.
std::string SpaceLine(const std::string& date, const std::vector<std::string>& values) {
  std::string line = "SPH  " + date;
  for (const std::string& value : values) line += "  " + value;
  return line;
}

}  // namespace

// Each part must be two digits, so "2 " and a lone "9" fail. 00 means 2000, a leap year because
// 400 divides it; 68 means 2068 and 72 means 1972, both divisible by four.
TEST(IsRealDate, TakesOnlyDaysOfTheCalendar) {
  const struct {
    const char* mm;
    const char* dd;
    const char* yy;
    bool real;
  } cases[] = {
      {"01", "29", "93", true},
      {"12", "31", "99", true},
      {"01", "01", "00", true},
      {"13", "01", "93", false},
      {"00", "10", "93", false},
      {"01", "00", "93", false},
      {"04", "31", "93", false},
      {"01", "32", "93", false},
      {"13", "45", "93", false},
      // Leap years by the full year: 69 to 99 are 19xx, 00 to 68 are 20xx.
      {"02", "29", "92", true},
      {"02", "29", "93", false},
      {"02", "29", "00", true},
      {"02", "29", "68", true},
      {"02", "29", "72", true},
      {"02", "30", "00", false},
      {"1/", "29", "93", false},
      {"01", "2 ", "93", false},
      {"01", "29", "9*", false},
      {"01", "29", "9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRealDate(c.mm, c.dd, c.yy), c.real) << c.mm << "/" << c.dd << "/" << c.yy;
  }
}

// A run of separators counts as one, so "1,,5" gives two values. An empty field therefore shows up
// later as a count that is too low, not as an empty value.
TEST(QuoteValues, SplitsAtBlanksAndWhereAskedAtCommas) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(QuoteValues("  1.5  2 3  ", false), (V{"1.5", "2", "3"}));
  EXPECT_EQ(QuoteValues("1,5 2", false), (V{"1,5", "2"}));
  EXPECT_EQ(QuoteValues("1,,5, 2", true), (V{"1", "5", "2"}));
  EXPECT_EQ(QuoteValues("", true), V{});
}

// The date comes before the values: a line cut at "01/29/" reports its date, not the missing
// values. The scale test applies when all four prices are positive: 1000 against 100 passes, while
// 4397.0 against 436.8 is just over tenfold and fails. Volume and open interest take digits alone,
// at most twelve, so 1.5 and -0 fail there although a price may hold a point or a minus.
TEST(TestFuturesQuote, RefusesEveryLineThatIsNoRecordWithItsReason) {
  // A string holding a NUL needs its length, or it would end there: "436.", the NUL and "8" are 6
  // characters, and the 14 of "not a number: " make 20. Literals are split after \x1a because the
  // hex escape would otherwise take in the digits that follow.
  const struct {
    const char* label;
    std::string line;
    // The limit of 80 applies to the record, with four decimals and commas. The eleven-digit case
    // just passes: 8 for the date, 4 x 17 for the prices and 2 + 2 for the rest make 80. With
    // 12345 twice at the end it would be 88.
    std::string fault;  // empty: a record
  } cases[] = {
      {"the vendor's line", kSpLine, ""},
      {"whole prices", SpaceLine("01/29/93", {"439", "440", "436", "438", "1", "2"}), ""},
      {"a price without its leading zero", SpaceLine("01/29/93", {".565", ".57", ".56", ".566", "1", "2"}),
       ""},
      {"a price ending in its point", SpaceLine("01/29/93", {"439.", "440", "436", "438", "1", "2"}), ""},
      {"eleven digits before the point",
       SpaceLine("01/29/93", {"12345678901.5", "12345678901", "12345678901", "12345678901", "1", "2"}), ""},
      {"twelve digits of volume", SpaceLine("01/29/93", {"1", "1", "1", "1", "123456789012", "2"}), ""},
      // Not all positive: no scale to compare.
      {"a zero price beside others", SpaceLine("01/29/93", {"0", "440", "436", "438", "1", "2"}), ""},
      {"a negative price", SpaceLine("01/29/93", {"-1.5", "440", "436", "438", "1", "2"}), ""},
      // A minus and digits: a decimal number, though it is zero.
      {"-0 as a price", SpaceLine("01/29/93", {"-0", "440", "436", "438", "1", "2"}), ""},
      {"exactly tenfold", SpaceLine("01/29/93", {"100", "1000", "100", "500", "1", "2"}), ""},

      {"impossible date", SpaceLine("13/45/93", {"439.7", "439.7", "436.8", "438.2", "1", "2"}),
       "no real date"},
      {"no leap day in 1993", SpaceLine("02/29/93", {"439.7", "439.7", "436.8", "438.2", "1", "2"}),
       "no real date"},
      {"four-digit year", SpaceLine("01/29/1993", {"439.7", "439.7", "436.8", "438.2", "1", "2"}),
       "no real date"},
      {"dashes", SpaceLine("01-29-93", {"439.7", "439.7", "436.8", "438.2", "1", "2"}), "no real date"},
      {"a line too short for a date", "SPH  01/29/", "no real date"},
      {"a missing field", SpaceLine("01/29/93", {"439.7", "439.7", "438.2", "45355", "162000"}),
       "5 values, 6 wanted"},
      {"an extra field", SpaceLine("01/29/93", {"439.7", "439.7", "436.8", "438.2", "45355", "162000", "9"}),
       "7 values, 6 wanted"},
      {"one value", SpaceLine("01/29/93", {"439.7"}), "1 value, 6 wanted"},
      {"no values", SpaceLine("01/29/93", {}), "0 values, 6 wanted"},
      {"open tenfold off", SpaceLine("01/29/93", {"4397.0", "439.7", "436.8", "438.2", "1", "2"}),
       "prices more than tenfold apart"},
      {"close tenfold off", SpaceLine("01/29/93", {"439.7", "439.7", "436.8", "4.382", "1", "2"}),
       "prices more than tenfold apart"},
      {"a tiny price", SpaceLine("01/29/93", {"439.7", "439.7", "0.00001", "438.2", "1", "2"}),
       "prices more than tenfold apart"},
      {"inf", SpaceLine("01/29/93", {"439.7", "inf", "436.8", "438.2", "1", "2"}), "not a number: inf"},
      {"exponent", SpaceLine("01/29/93", {"1e308", "439.7", "436.8", "438.2", "1", "2"}),
       "not a number: 1e308"},
      {"hexadecimal", SpaceLine("01/29/93", {"439.7", "439.7", "436.8", "0x1A", "1", "2"}),
       "not a number: 0x1A"},
      {"a plus sign", SpaceLine("01/29/93", {"+439.7", "439.7", "436.8", "438.2", "1", "2"}),
       "not a number: +439.7"},
      {"two points", SpaceLine("01/29/93", {"439.7.1", "439.7", "436.8", "438.2", "1", "2"}),
       "not a number: 439.7.1"},
      {"a lone point", SpaceLine("01/29/93", {".", "439.7", "436.8", "438.2", "1", "2"}), "not a number: ."},
      {"a lone minus", SpaceLine("01/29/93", {"-", "439.7", "436.8", "438.2", "1", "2"}), "not a number: -"},
      {"twelve digits before the point",
       SpaceLine("01/29/93", {"123456789012", "439.7", "436.8", "438.2", "1", "2"}),
       "not a number: 123456789012"},
      {"a fraction of volume", SpaceLine("01/29/93", {"439.7", "439.7", "436.8", "438.2", "1.5", "2"}),
       "not a number: 1.5"},
      {"a signed open interest", SpaceLine("01/29/93", {"439.7", "439.7", "436.8", "438.2", "1", "-0"}),
       "not a number: -0"},
      {"thirteen digits of volume", SpaceLine("01/29/93", {"1", "1", "1", "1", "1234567890123", "2"}),
       "not a number: 1234567890123"},
      // The first value that is none is shown, cut at 20 characters.
      {"a long value shown cut", SpaceLine("01/29/93", {"1", "1", "1", "1", "123456789012345678901234", "x"}),
       "not a number: 12345678901234567890"},
      {"a NUL inside",
       SpaceLine("01/29/93", {"439.7", "439.7",
                              std::string("436.\0"
                                          "8",
                                          6),
                              "438.2", "1", "2"}),
       std::string("not a number: 436.\0"
                   "8",
                   20)},
      {"a Ctrl-Z inside",
       SpaceLine("01/29/93", {"439.7", "439.7", "436.8",
                              "438.\x1a"
                              "2",
                              "1", "2"}),
       "not a number: 438.\x1a"
       "2"},
      {"a byte above 127", SpaceLine("01/29/93", {"439.7", "439.7", "436.8", "438.2\xb0", "1", "2"}),
       "not a number: 438.2\xb0"},
      // Four prices of eleven digits take 16 characters each with four decimals.
      {"a record past 80 with four decimals",
       "SPH  01/29/93 12345678901 12345678901 12345678901 12345678901 12345 12345",
       "record longer than 80 characters"},
  };
  for (const auto& c : cases) {
    QuoteRecord record = SpaceForm(c.line);
    EXPECT_EQ(record.fault, c.fault) << c.label;
    if (c.fault.empty()) {
      // An accepted line comes back with its spacing unchanged; a refused one must leave no text
      // that could be placed.
      EXPECT_EQ(record.line, c.line) << c.label;
    } else {
      EXPECT_TRUE(record.line.Empty()) << c.label;
    }
  }
}

TEST(TestFuturesQuote, DataPastColumn80IsNoRecordButBlanksThereAre) {
  EXPECT_EQ(SpaceForm(kSpLine, true).fault, "line longer than 80 characters");
  // A date is still judged first.
  EXPECT_EQ(SpaceForm("SPH  13/45/93  1 1 1 1 1 1", true).fault, "no real date");
  // Blanks up to the cut are dropped, so the record gains no empty field.
  QuoteRecord padded = SpaceForm(kSpLine + std::string(7, ' '));
  EXPECT_EQ(padded.fault, "");
  EXPECT_EQ(padded.line, kSpLine);
}

TEST(TestFuturesQuote, ACanonicalLineCutAt80TakesTheVendorsValuesOneBlankApart) {
  // A comma-form line whose rewriting passes 80 (each comma becomes two
  // blanks) is cut in its open interest; its record fits, so it is placed
  // with its values one blank apart.
  const std::string values = "4397.123456,4397.123456,4368.123456,4382.123456,4535512,16200012";
  Text80 canonical = NormaliseCommaLine("SP_H93," + values, "F930129.PRN");
  ASSERT_FALSE(canonical.Contains("16200012")) << canonical.Str();
  QuoteRecord record = TestFuturesQuote(canonical, QuoteValues(values, true), false);
  EXPECT_EQ(record.fault, "");
  EXPECT_EQ(record.line, "SPH  01/29/93 4397.123456 4397.123456 4368.123456 4382.123456 4535512 16200012");

  // One that does not fit even one blank apart is refused, never cut.
  const std::string longer = "4397.12345678,4397.12345678,4368.12345678,4382.12345678,4535512,1620001";
  Text80 cut = NormaliseCommaLine("SP_H93," + longer, "F930129.PRN");
  EXPECT_EQ(TestFuturesQuote(cut, QuoteValues(longer, true), false).fault,
            "line longer than 80 characters once rewritten");
}

// An index line is a record only when its file names a real day, each of
// its values is a number (or N/A, or empty), one of them is not zero, and
// the record and the dated line fit 80 characters.
TEST(IndexQuoteFault, WantsARealDateValuesThatAreNumbersAndRoom) {
  testing_support::ClockDate today(2027, 1, 4);  // 92 and 93 are 1992 and 1993
  const std::string dj = "!DJ,3556.52,3534.16,3555.4,0";
  const std::string symbol60 = "!" + std::string(60, 'L');
  const struct {
    const char* file;
    const char* year2;
    std::string line;
    bool past80;
    std::string fault;
  } cases[] = {
      {"INDX0629.PRN", "93", dj, false, ""},
      {"INDX0229.PRN", "92", dj, false, ""},
      {"INDX0229.PRN", "93", dj, false, "no real date"},
      {"INDX1345.PRN", "93", dj, false, "no real date"},
      {"INDX12.PRN", "93", dj, false, "no real date"},
      {"INDX", "93", dj, false, "no real date"},
      // Values that are no number, each in a place of its own.
      {"INDX0629.PRN", "93", "!DJ,inf,3534.16,3555.4,0", false, "not a number: inf"},
      {"INDX0629.PRN", "93", "!DJ,3556.52,1e308,0", false, "not a number: 1e308"},
      {"INDX0629.PRN", "93", "!DJ,3556.52,3534.16,3555.4,12345678901234567890", false,
       "not a number: 12345678901234567890"},
      {"INDX0629.PRN", "93", std::string("!DJ,3556.52\0,1", 15), false,
       std::string("not a number: 3556.52\0", 22)},
      {"INDX0629.PRN", "93",
       "!DJ,35\x1a"
       "56,1",
       false,
       "not a number: 35\x1a"
       "56"},
      {"INDX0629.PRN", "93", "!DJ,3556.\xe9,1", false, "not a number: 3556.\xe9"},
      {"INDX0629.PRN", "93", "!DJ,1,2.5.1", false, "not a number: 2.5.1"},
      // N/A, empty and zero values are dropped; one value must stay.
      {"INDX0629.PRN", "93", "!SPX,N/A,438.10,,0", false, ""},
      {"INDX0629.PRN", "93", "!DJ,-12.5,0", false, ""},
      {"INDX0629.PRN", "93", "!DJ,N/A,N/A,N/A,0", false, "no values"},
      {"INDX0629.PRN", "93", "!DJ,0,0.00,-0,", false, "no values"},
      {"INDX0629.PRN", "93", "!DJ,", false, "no values"},
      // The record is the date and the values; the line gets the date too.
      {"INDX0629.PRN", "93", "!DJ,1." + std::string(67, '1'), false, ""},
      {"INDX0629.PRN", "93", "!DJ,1." + std::string(68, '1'), false,
       "line longer than 80 characters once dated"},
      {"INDX0629.PRN", "93", "!D,1." + std::string(74, '1'), false, "record longer than 80 characters"},
      {"INDX0629.PRN", "93", symbol60 + ",3556.52", false, ""},
      {"INDX0629.PRN", "93", symbol60 + ",3556.52,3534.16", false,
       "line longer than 80 characters once dated"},
      {"INDX0629.PRN", "93", dj + std::string(52, ' '), true, "line longer than 80 characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IndexQuoteFault(c.file, c.year2, c.line, c.past80), c.fault) << c.file << " " << c.line;
  }
}

namespace {

// A quote folder and an empty history folder for in-process runs of a
// quote file.
struct QuoteRun {
  // The run's year is 93, and so is today: every index file of the year
  // is dated in 1993, whatever day the test runs.
  testing_support::ClockDate today{1993, 12, 31};
  TempDir dir;
  // The run hands its host down in the record; a test gives the process\'s.
  std::unique_ptr<RunState> state = [] {
    auto made = std::make_unique<RunState>();
    made->host = &ProcessHost();
    return made;
  }();
  QuoteRun() {
    state->quoteDir = dir.Sub("q") + "/";
    state->historyDir = dir.Sub("h") + "/";
    std::filesystem::create_directories(dir.path() / "h");
    state->currentYear2 = "93";
    state->fileNumber = 1;
    state->fileCount = 1;
  }
  std::string Run(const std::string& name, const std::string& bytes) {
    WriteFile(dir.path() / "q" / name, bytes);
    testing_support::ConsoleCapture console("", true);
    ProcessQuoteFile(*state, Text80(name));
    return console.out;
  }
};

}  // namespace

TEST(ProcessQuoteFile, SkipsEachLineThatIsNoRecordNamingItsLineInWhite) {
  QuoteRun run;
  const std::string out =
      run.Run("DATA0129.PRT",
              "Sym  Date      Open     High     Low      Close        Volume       O/I\r\n"
              "\r\n"
              "SPH  01/29/93  439.700  439.700  438.200      45355        162000\r\n" +
                  kSpLine +
                  "\r\n"
                  "SPH  01/29/93  439.700  439.700  436.800  438.\x1a"
                  "200  45355  162000\r\n" +
                  kSpLine + "\r\n");
  // Every line counts, the empty one too; a record is still placed (here
  // skipped for want of its history file); the Ctrl-Z ends the file after
  // the line it stands in.
  EXPECT_EQ(out,
            "\x1b[0;96mProcessing Quote File: DATA0129.PRT (File #1 of 1)\n"
            "\x1b[0;97m* Quote line 3 of DATA0129.PRT skipped: 5 values, 6 wanted\n"
            "\x1b[0;32m-: SP-H3.PRN | 01/29/93,439.700,439.700,436.800,438.200,45355,162000\n"
            "\x1b[0;97m* Quote line 5 of DATA0129.PRT skipped: not a number: 438.^Z200\n");
}

TEST(ProcessQuoteFile, IndexLinesHoldingSlashesAreIndexLinesDatedByTheirFileName) {
  QuoteRun run;
  run.state->createMissing = true;
  run.state->askBeforeCreate = false;
  const std::string out = run.Run("INDX0629.PRN", "!SPX,N/A,438.10,440.50,0\r\n");
  EXPECT_TRUE(run.state->indexMode);
  EXPECT_EQ(ReadFile(run.dir.path() / "h" / "$SPX.PRN"), "930629,438.10,440.50\r\n") << out;

  // 1993 had no February 29: every line of the file is refused.
  QuoteRun leap;
  const std::string refused = leap.Run("INDX0229.PRN", "!SPX,438.10,440.50,0\r\n!DJ,3556.52\r\n");
  EXPECT_TRUE(leap.state->indexMode);
  EXPECT_NE(refused.find("* Quote line 1 of INDX0229.PRN skipped: no real date\n"), std::string::npos)
      << refused;
  EXPECT_NE(refused.find("* Quote line 2 of INDX0229.PRN skipped: no real date\n"), std::string::npos)
      << refused;
  EXPECT_TRUE(testing_support::ListDir(leap.dir.path() / "h").empty());
}

// The space form is read by its columns and the comma form by its fields:
// a line laid out otherwise names no contract.
TEST(QuoteLayout, LinesLaidOutOtherwiseAreNoLayout) {
  const struct {
    std::string line;
    bool space;  // else the comma form
    std::string fault;
  } cases[] = {
      {"SPH  01/29/93  439.700", true, ""},
      {" WH  12/28/26  612.50", true, ""},
      {"  H  12/28/26  612.50", true, ""},
      {"SPH  13/45/93  1", true, ""},  // a date in its place, judged as a date later
      {"WH   12/28/26  612.50", true, "no layout"},
      {"W H  12/28/26  612.50", true, "no layout"},
      {"SPH 01/29/93  439.700", true, "no layout"},
      {"SPH  1/29/93  439.700", true, "no layout"},
      {"SPH  01/29/1993  439.700", true, "no layout"},
      {"SPH\t01/29/93\t439.700", true, "no layout"},
      {"SP_U93,449.6", false, ""},
      {"W__H94,3.1", false, ""},
      {"W_H27,612.5", false, "no layout"},
      {"SPU_93,449.6", false, "no layout"},
      {"SP_U9,449.6", false, "no layout"},
      {"SP_U933,449.6", false, "no layout"},
      {"S__u93,449.6", false, "no layout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.space ? SpaceLayoutFault(Text80(c.line)) : CommaLayoutFault(Text80(c.line)), c.fault)
        << c.line;
  }
}
