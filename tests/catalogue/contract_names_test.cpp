/*
 * Checks how contract file names are formed and accepted: a month number becomes a letter, a name
 * is corrected or upgraded, and a name is tested as a plain file name. The two rewriting functions
 * take yearDigit and quoteMonthCode from the RunState, so both are set before the call.
 */
#include "catalogue/contract_names.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/host.h"

TEST(MonthCodeOfMonth, GivesTheCodeOfMonthsOneToTwelveOnly) {
  const struct {
    const char* month;
    // '?' means no month; a leading blank passes for a zero, so " 3" gives H.
    char code;
  } cases[] = {{"01", 'F'}, {"02", 'G'}, {"06", 'M'}, {"09", 'U'}, {"10", 'V'}, {"12", 'Z'}, {" 3", 'H'},
               {"00", '?'}, {"13", '?'}, {"1/", '?'}, {"  ", '?'}, {"", '?'},   {"-1", '?'}, {"x2", '?'}};
  for (const auto& c : cases) EXPECT_EQ(MonthCodeOfMonth(c.month), c.code) << c.month;
}

TEST(FixContractName, DerivesTheYearFromTheRunNotFromTheName) {
  const struct {
    const char* name;
    char yearDigit;
    // A contract month earlier than this one falls in the next year: March with Z and year digit 5
    // gives SP-H6.
    char quoteMonthCode;
    const char* fixed;
  } cases[] = {
      {"SP-C3", '3', 'F', "SP-H4"},  // no full stop: the last two characters
      {"SP-H3.PRN", '5', 'Z', "SP-H6.PRN"}, {"SP-H7.PRN", '3', 'F', "SP-H7.PRN"},
      {"SP-T9.PRN", '9', 'F', "SP-Z0.PRN"}, {"W-X1.PRN", '1', 'X', "W-X1.PRN"},
  };
  // C and T are next-year letters for March and December; in year 9 the digit wraps, so SP-T9
  // becomes SP-Z0.
  for (const auto& c : cases) {
    auto state = std::make_unique<RunState>();
    state->host = &ProcessHost();
    state->yearDigit = c.yearDigit;
    state->quoteMonthCode = c.quoteMonthCode;
    EXPECT_EQ(FixContractName(*state, c.name), c.fixed) << c.name;
  }
}

TEST(UpgradeContractName, InsertsHyphenAndYearDigit) {
  auto state = std::make_unique<RunState>();
  state->host = &ProcessHost();
  state->yearDigit = '3';
  state->quoteMonthCode = 'F';
  EXPECT_EQ(UpgradeContractName(*state, "SPH.PRN"), "SP-H3.PRN");
  EXPECT_EQ(UpgradeContractName(*state, "WH.PRN"), "W-H3.PRN");
  EXPECT_EQ(UpgradeContractName(*state, "SPC.PRN"), "SP-H4.PRN");
}

TEST(IsPlainHistoryName, RefusesNamesThatLeaveTheFolderOrAreNoFileName) {
  const char* plain[] = {"SP-H3.PRN", "W-H4.PRN", "$DJ.PRN", "$DJ A.PRN", "A.B.PRN"};
  for (const char* name : plain) EXPECT_TRUE(IsPlainHistoryName(name)) << name;
  // Held as std::string because one name contains a NUL, where a C string would end; the length 6
  // keeps the rest.
  const std::string refused[] = {".PRN",      "",          "../x.PRN", "a/b.PRN", "A\\-H3.PRN",
                                 "C:H.PRN",   "S*.PRN",    "S?.PRN",   "..PRN",   std::string("S\0.PRN", 6),
                                 "S\x1f.PRN", "S\x7f.PRN", "S\t.PRN"};
  for (const std::string& name : refused) EXPECT_FALSE(IsPlainHistoryName(name)) << name;
}
