/*
 * Compares whole catalogue lines, blanks included, with what DescribeHistoryFile makes of a file
 * name and the run's record. The first test runs a table of names through it, the second leaves
 * the year digit unset so that currentYear2 decides, and the third overfills the 80 bytes of a
 * line. Every test sets the host in its RunState before the call.
 */
#include "catalogue/catalogue_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/host.h"

namespace {

struct Case {
  const char* fileName;
  bool indexMode;
  // The run's year as one digit; a name ending in a different digit is taken as another year's
  // contract.
  char yearDigit;
  const char* line;
};

}  // namespace

TEST(DescribeHistoryFile, GivesTheCatalogueLineOfEachNameForm) {
  // The two characters before the month join month and year. In the run's own year January is 11,
  // September 19 and December 23; another year raises the first character by two, so SP-H4 in year
  // 3 gives 33 instead of 13. An unknown month is 99, which becomes ;9 in the same way, as ';'
  // comes two after '9' in ASCII.
  const Case cases[] = {
      {"SP-U3.PRN", false, '3', " SP-U3     S&P 500 Index [IOM] (CME) 19(Sep3)"},
      {"C-Z3.PRN", false, '3', "  C-Z3     Corn (CBOT) 23(Dec3)"},
      {"SP-H4.PRN", false, '3', " SP-H4     S&P 500 Index [IOM] (CME) 33(Mar4)"},
      {"QQ-U3.PRN", false, '3', " QQ-U3     <Unknown: QQ> 19(Sep3)"},
      {"X-U3.PRN", false, '3', "  X-U3      19(Sep3)"},
      {"C:\\DATA\\KW-N3.PRN", false, '3', " KW-N3     Wheat (KCBOT) 17(Jul3)"},
      {"C:\\FUT.DAT\\SP-U3.PRN", false, '3', " SP-U3     S&P 500 Index [IOM] (CME) 19(Sep3)"},
      {"/tmp/fut.d/CI-Z3.PRN", false, '3', " CI-Z3     Consumer Price Index (CEC) 23(Dec3)"},
      {"hist\\x.y/KW-F3.PRN", false, '3', " KW-F3     Wheat (KCBOT) 11(Jan3)"},
      {"SP-V3.PRN", false, '2', " SP-V3     S&P 500 Index [IOM] (CME) 41(Oct3)"},
      {"SP-U3", false, '3', " SP-U3     S&P 500 Index [IOM] (CME) 19(Sep3)"},
      // Four characters always take the grain path.
      {"S-U3.PRN", false, '3', "  S-U3     Soybeans (CBOT) 19(Sep3)"},
      {"W-K3.PRN", false, '3', "  W-K3     Wheat (CBOT) 15(May3)"},
      {"O-M3.PRN", false, '3', "  O-M3     Oats (CBOT) 16(Jun3)"},
      {"AB12.PRN", false, '3', "  AB12      ;9Month?"},
      {"AB12.PRN", false, '2', "  AB12      99Month?"},
      // A next-year month letter is no month code.
      {"SP-A4.PRN", false, '3', " SP-A4     S&P 500 Index [IOM] (CME) ;9Month?"},
      {"SP-A4.PRN", false, '4', " SP-A4     S&P 500 Index [IOM] (CME) 99Month?"},
      // A vendor quote file: only its first two characters are a code.
      {"F930129.PRN", false, '3', " F930129     <Unknown: F9> ;9Month?"},
      // Names too short for a month code and year digit: no month, another year.
      {"SPU.PRN", false, '3', "  SPU     S&P 500 Index [IOM] (CME) ;9Month?"},
      {"CU.PRN", false, '3', "  CU     <Unknown: CU> ;9Month?"},
      {"$DJ.PRN", false, '3', "  $DJ     <Unknown: $D> ;9Month?"},
      // Index mode looks up the whole base name.
      {"$DJ.PRN", true, '3', " $DJ     Dow Jones Industrials Average"},
      {"C:\\IDX\\$ACT.PRN", true, '3', " $ACT    Financial Times Actuaries Europe Index"},
      {"$PREM.PRN", true, '\0', " $PREM   S&P 500 Stock Index Spread"},
      {"$TICKQ.PRN", true, '3', " $TICKQ  NASDAQ Cumulative Tick"},
      {"$ABC.PRN", true, '3', " (Indx) $ABC"},
      {"$DJX.PRN", true, '3', " (Indx) $DJX"},
      {"$dj.prn", true, '3', " (Indx) $dj"},
      {"$.PRN", true, '3', " (Indx) $"},
      {"SP-U3.PRN", true, '3', " (Indx) SP-U3"},
  };
  for (const Case& c : cases) {
    // A new record for each row, so nothing set for one row reaches the next.
    auto state = std::make_unique<RunState>();
    state->host = &ProcessHost();
    state->indexMode = c.indexMode;
    state->yearDigit = c.yearDigit;
    // A year digit that is set wins over this 93: AB12 in year 2 gives 99, not ;9.
    state->currentYear2 = Text80("93");
    EXPECT_EQ(DescribeHistoryFile(*state, c.fileName).Str(), c.line)
        << c.fileName << (c.indexMode ? " (index mode)" : "") << " yearDigit " << c.yearDigit;
  }
}

// Before any futures quote is named, "this year" is the current year.
TEST(DescribeHistoryFile, UnknownYearDigitTakesTheCurrentYear) {
  auto state = std::make_unique<RunState>();
  state->host = &ProcessHost();
  state->yearDigit = '\0';
  // Names carry a single year digit, so only the 6 counts: SP-U6 is this year's (19), C-H7 another
  // year's (33).
  state->currentYear2 = Text80("26");
  EXPECT_EQ(DescribeHistoryFile(*state, "SP-U6.PRN").Str(), " SP-U6     S&P 500 Index [IOM] (CME) 19(Sep6)");
  EXPECT_EQ(DescribeHistoryFile(*state, "C-H7.PRN").Str(), "  C-H7     Corn (CBOT) 33(Mar7)");
  // With no year digit to match, the name counts as another year's here too.
  EXPECT_EQ(DescribeHistoryFile(*state, "SPU.PRN").Str(), "  SPU     S&P 500 Index [IOM] (CME) ;9Month?");
}

// A long name is cut at 80 characters like every line.
TEST(DescribeHistoryFile, LongBaseNameIsCutAtEightyCharacters) {
  auto state = std::make_unique<RunState>();
  state->host = &ProcessHost();
  state->yearDigit = '3';
  // Long enough to fill the line alone: one blank and 79 letters make 80, leaving no room for
  // month or description.
  std::string name(100, 'A');
  Text80 line = DescribeHistoryFile(*state, name + ".PRN");
  EXPECT_EQ(line.Length(), 80);
  EXPECT_EQ(line.Str(), " " + std::string(79, 'A'));
}
