/*
 * Checks how NameContract turns a canonical quote line into a history file name and, for futures,
 * records the quote's symbol, year digit and month code in RunState. Each test or table row starts
 * from a fresh RunState with the process host. The later tests use real files in a temporary
 * folder, because naming a futures contract also renames a file still held under the older name,
 * which has no hyphen or year. They compare listings and contents to show what moved and what
 * stayed.
 */
#include "intake/naming.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/console.h"
#include "host/host.h"
#include "state/run_end.h"
#include "support/test_support.h"

using testing_support::ListDir;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// A canonical futures line: symbol field and month letter, then the date.
std::string Futures(const std::string& head, const std::string& date) {
  // The month letter must be the third character, so a one-letter symbol needs a leading blank in
  // head, as in " WH". The year digit is the last character of date.
  return head + "  " + date + "  439.700  439.700  436.800  438.200      45355        162000";
}

}  // namespace

// A contract letter below the quote's month code belongs to the next year. For SPH on 12/15/99 the
// code is Z, H comes before it, and 9 + 1 wraps to 0, giving SP-H0.PRN. For SPC on 12/03/93, C
// first resolves to H of the next year, giving SP-H4.PRN.
TEST(NameContract, NamesFuturesContractsAndResolvesTheirYear) {
  const struct {
    std::string line;
    char quoteMonthCode;
    const char* name;
    const char* symbol;
    // The digit of the quote's year, not the contract's: SPC on 12/03/93 is named H4 but leaves 3
    // here.
    char yearDigit;
  } cases[] = {
      {Futures("SPH", "01/29/93"), 'F', "SP-H3.PRN", "SP", '3'},
      {Futures("SPU", "06/29/93"), 'M', "SP-U3.PRN", "SP", '3'},
      // The quote's own month stays in the quote year.
      {Futures("SPZ", "12/15/93"), 'Z', "SP-Z3.PRN", "SP", '3'},
      {Futures("SPC", "12/03/93"), 'Z', "SP-H4.PRN", "SP", '3'},
      // A next-year letter moves on whatever the quote month.
      {Futures("SPT", "01/05/93"), 'F', "SP-Z4.PRN", "SP", '3'},
      {Futures(" WH", "11/01/93"), 'X', "W-H4.PRN", " W", '3'},
      {Futures("SLZ", "11/01/93"), 'X', "SI-Z3.PRN", "SI", '3'},
      {Futures("SPH", "12/15/99"), 'Z', "SP-H0.PRN", "SP", '9'},
      {Futures("SPC", "06/15/99"), 'M', "SP-H0.PRN", "SP", '9'},
      // Letters that are no month code compare like one and stay.
      {Futures("SPW", "06/29/93"), 'M', "SP-W3.PRN", "SP", '3'},
      {Futures("SPY", "12/01/93"), 'Z', "SP-Y4.PRN", "SP", '3'},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto state = std::make_unique<RunState>();
    state->host = &ProcessHost();
    state->historyDir = dir.Sub();
    EXPECT_EQ(NameContract(*state, c.line), c.name) << c.line;
    EXPECT_EQ(state->currentSymbol, c.symbol) << c.line;
    EXPECT_EQ(state->yearDigit, c.yearDigit) << c.line;
    EXPECT_EQ(state->quoteMonthCode, c.quoteMonthCode) << c.line;
  }
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST(NameContract, IndexModeNamesBySymbolAndLeavesFuturesFactsAlone) {
  auto state = std::make_unique<RunState>();
  state->host = &ProcessHost();
  state->indexMode = true;
  // Neither line below would produce 7 or Q: their dates give 3 for the year and M or F for the
  // month, so an overwrite would show.
  state->yearDigit = '7';
  state->quoteMonthCode = 'Q';
  state->currentSymbol = "SP";
  EXPECT_EQ(NameContract(*state, "$DJ,930629,3556.52,3534.16,3555.4,0"), "$DJ.PRN");
  // A futures line met in index mode holds no comma.
  EXPECT_EQ(NameContract(*state, Futures("SPH", "01/29/93")), ".PRN");
  EXPECT_EQ(state->yearDigit, '7');
  EXPECT_EQ(state->quoteMonthCode, 'Q');
  EXPECT_EQ(state->currentSymbol, "SP");
}

// The old name is the symbol plus the letter as quoted, without any blank: SPC.PRN becomes
// SP-H4.PRN and WH.PRN becomes W-H4.PRN.
TEST(NameContract, MovesAnOldFileOnceToItsCurrentName) {
  TempDir dir;
  WriteFile(dir.path() / "SPH.PRN", "930128,1,2,3,4,5,6\r\n");
  WriteFile(dir.path() / "SPC.PRN", "931202,1,2,3,4,5,6\r\n");
  WriteFile(dir.path() / "WH.PRN", "931029,1,2,3,4,5,6\r\n");
  auto state = std::make_unique<RunState>();
  state->host = &ProcessHost();
  state->historyDir = dir.Sub();

  EXPECT_EQ(NameContract(*state, Futures("SPH", "01/29/93")), "SP-H3.PRN");
  // The old name is gone, so the next quote moves nothing.
  EXPECT_EQ(NameContract(*state, Futures("SPH", "01/30/93")), "SP-H3.PRN");
  // The old name is built before the next-year letter is resolved.
  EXPECT_EQ(NameContract(*state, Futures("SPC", "12/03/93")), "SP-H4.PRN");
  EXPECT_EQ(NameContract(*state, Futures(" WH", "11/01/93")), "W-H4.PRN");

  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"SP-H3.PRN", "SP-H4.PRN", "W-H4.PRN"}));
  EXPECT_EQ(ReadFile(dir.path() / "SP-H3.PRN"), "930128,1,2,3,4,5,6\r\n");
  EXPECT_EQ(ReadFile(dir.path() / "SP-H4.PRN"), "931202,1,2,3,4,5,6\r\n");
  EXPECT_EQ(ReadFile(dir.path() / "W-H4.PRN"), "931029,1,2,3,4,5,6\r\n");
}

TEST(NameContract, MigrationOntoAnExistingFileEndsTheRunAndKeepsBoth) {
  TempDir dir;
  WriteFile(dir.path() / "SPH.PRN", "old\r\n");
  WriteFile(dir.path() / "SP-H3.PRN", "new\r\n");
  auto state = std::make_unique<RunState>();
  state->host = &ProcessHost();
  state->historyDir = dir.Sub();
  testing_support::ConsoleCapture console;
  // Stays -1 if NameContract returns without throwing RunEnd, so the check for 5 also proves that
  // the run ended.
  int status = -1;
  try {
    NameContract(*state, Futures("SPH", "01/29/93"));
  } catch (const RunEnd& end) {
    status = end.status;
  }
  EXPECT_EQ(status, 5);
  EXPECT_EQ(console.out.rfind("Runtime error 5: ", 0), 0u) << console.out;
  EXPECT_EQ(ReadFile(dir.path() / "SPH.PRN"), "old\r\n");
  EXPECT_EQ(ReadFile(dir.path() / "SP-H3.PRN"), "new\r\n");
}

TEST(NameContract, HostileSymbolTestsAndMovesNothing) {
  TempDir dir;
  // Files the hostile names would reach: H.PRN through "/H" (the doubled
  // separator), A/H.PRN through "A/H" and "A\H".
  WriteFile(dir.path() / "H.PRN", "h\r\n");
  WriteFile(dir.path() / "A" / "H.PRN", "ah\r\n");
  const std::string lines[] = {Futures(" /H", "01/29/93"), Futures("A/H", "01/29/93"),
                               Futures("A\\H", "01/29/93")};
  for (const std::string& line : lines) {
    auto state = std::make_unique<RunState>();
    state->host = &ProcessHost();
    state->historyDir = dir.Sub();
    // A name is returned even for these symbols; it is IsPlainHistoryName that rejects it, so a
    // caller has to apply that test before using the name as a path.
    Text80 name = NameContract(*state, line);
    EXPECT_FALSE(IsPlainHistoryName(name)) << line;
  }
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"A", "H.PRN"}));
  EXPECT_EQ(ListDir(dir.path() / "A"), (std::vector<std::string>{"H.PRN"}));
}
