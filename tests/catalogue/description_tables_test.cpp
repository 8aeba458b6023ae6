/*
 * Checks the constant tables behind the catalogue in two ways. The first test pins the table sizes
 * and compares sample rows, so an entry that was moved, lost or added shows. The second walks
 * through every futures and index entry and checks column layout and unique keys, which covers the
 * rows that the samples leave out.
 */
#include "catalogue/description_tables.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <string_view>

TEST(DescriptionTables, HoldTheirEntriesInTableOrder) {
  // These stop the test on a wrong size, because the loops below index the tables by fixed row
  // numbers.
  ASSERT_EQ(std::size(FuturesDescriptionTable), 80u);
  ASSERT_EQ(std::size(GrainDescriptions), 4u);
  ASSERT_EQ(std::size(MonthLabelTable), 12u);
  ASSERT_EQ(std::size(IndexDescriptionTable), 111u);

  struct Row {
    int row;  // counted from 1
    const char* text;
  };
  const Row futures[] = {
      {1, "KW   Wheat (KCBOT)"},
      {9, "SL   Silver [SI?] (CEC)"},
      {16, "SP   S&P 500 Index [IOM] (CME)"},
      {36, "KC   Coffee 'C' (KCBOT)"},
      {44, "EU   European Currency Unit (KCBOT)"},
      {65, "SI   Silver (CEC)"},
      {79, "XT   Treasury Bills (MID-AM)"},
      {80, "CI   Consumer Price Index (CEC)"},
  };
  for (const Row& r : futures) {
    EXPECT_STREQ(FuturesDescriptionTable[r.row - 1], r.text) << "futures row " << r.row;
  }
  const Row indexes[] = {
      {1, "$ACT    Financial Times Actuaries Europe Index"},
      {8, "$COMPQ  NASDAQ Composite Index"},
      {9, "$DJ     Dow Jones Industrials Average"},
      {25, "$IRX    Short Term Interest Rates (CBOE OPTIONS)"},
      {35, "$KAK    Quotation Assistee en Continue 40 Index (France)"},
      {43, "$LTX    Long Term Interest Rates (CBOE options)"},
      {56, "$SLX    Short term interest rates"},
      {62, "$TICKQ  NASDAQ Cumulative Tick"},
      {109, "$UVOL   NYSE Up Volume"},
      {110, "$ADR    American Depository Receipts"},
      {111, "$PREM   S&P 500 Stock Index Spread"},
  };
  for (const Row& r : indexes) {
    EXPECT_STREQ(IndexDescriptionTable[r.row - 1], r.text) << "index row " << r.row;
  }

  const char grainLetters[] = {'C', 'O', 'S', 'W'};
  const char* grainTexts[] = {"Corn (CBOT)", "Oats (CBOT)", "Soybeans (CBOT)", "Wheat (CBOT)"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(GrainDescriptions[i].letter, grainLetters[i]) << i;
    EXPECT_STREQ(GrainDescriptions[i].description, grainTexts[i]) << i;
  }

  // Letter and label pair by index: M at 5 belongs to 16(Jun. The numbers skip 20 but still rise
  // with the month, so they can serve as a sort code. The bracket stays open because the year
  // digit follows, as in 19(Sep3).
  const std::string codes = "FGHJKMNQUVXZ";
  const char* labels[] = {"11(Jan", "12(Feb", "13(Mar", "14(Apr", "15(May", "16(Jun",
                          "17(Jul", "18(Aug", "19(Sep", "21(Oct", "22(Nov", "23(Dec"};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(MonthLabelTable[i].monthCode, codes[i]) << i;
    EXPECT_STREQ(MonthLabelTable[i].labelStart, labels[i]) << codes[i];
  }
}

// A slip in copying shows as a broken layout or a repeated code.
TEST(DescriptionTables, EntriesKeepTheirLayoutAndDistinctKeys) {
  std::set<std::string> futuresCodes;
  for (std::string_view entry : FuturesDescriptionTable) {
    // Two code characters, three blanks and at least one character of description; entry[5] below
    // relies on this length.
    ASSERT_GE(entry.size(), 6u) << entry;
    EXPECT_EQ(entry.substr(2, 3), "   ") << entry;
    EXPECT_NE(entry[5], ' ') << entry;
    EXPECT_LE(entry.size() - 5, 30u) << entry;
    // insert reports false in second when the code is in the set already, so a repeated code fails
    // at its second entry.
    EXPECT_TRUE(futuresCodes.insert(std::string(entry.substr(0, 2))).second) << entry;
  }
  std::set<std::string> indexKeys;
  for (std::string_view entry : IndexDescriptionTable) {
    ASSERT_GT(entry.size(), 8u) << entry;
    std::string_view key = entry.substr(0, entry.find(' '));
    EXPECT_EQ(key[0], '$') << entry;
    EXPECT_LE(key.size(), 7u) << entry;
    // Blanks fill the key up to eight columns: $DJ takes 3 and needs 5, so each description starts
    // at offset 8.
    EXPECT_EQ(entry.substr(key.size(), 8 - key.size()), std::string(8 - key.size(), ' ')) << entry;
    EXPECT_NE(entry[8], ' ') << entry;
    EXPECT_TRUE(indexKeys.insert(std::string(key)).second) << entry;
  }
}
