#include "history/date_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

// Keys in date order for the clock's year: a two-digit year lies in the
// hundred years that end 30 years after it; a key whose year is no two
// digits orders among the window's first century, by its bytes.
TEST(DateOrder, ReadsTwoDigitYearsInTheHundredYearsEnding30YearsAhead) {
  const struct {
    int year;
    std::vector<std::string> ordered;
  } cases[] = {
      // 1958 to 2057.
      {2027,
       {"", "0", "0A0101", "580101", "691231", "700101", "9912", "991231", "9:0101", "A00101", "\xFF",
        "000101", "000103", "260103", "570101", "571231"}},
      // 1988 to 2087.
      {2057, {"", "0", "0A0101", "880101", "991231", "9:0101", "A00101", "000101", "570101", "870101"}},
      // 2000 to 2099: 69 is 2069, after 68.
      {2069, {"", "0", "000101", "0A0101", "260103", "681230", "690102", "991231", "9:0101", "A00101"}},
      // 2030 to 2129.
      {2099, {"", "0A0101", "300101", "991231", "9:0101", "000101", "290101"}},
      // 2031 to 2130.
      {2100, {"310101", "991231", "9:0101", "A00101", "000101", "300101", "301231"}},
  };
  for (const auto& c : cases) {
    testing_support::ClockDate today(c.year, 3, 1);
    const std::vector<std::string>& ordered = c.ordered;
    for (size_t i = 0; i < ordered.size(); ++i) {
      for (size_t j = 0; j < ordered.size(); ++j) {
        const std::string tag = std::to_string(c.year) + ": [" + ordered[i] + "] [" + ordered[j] + "]";
        EXPECT_EQ(CompareDates(ordered[i], ordered[j]) < 0, i < j) << tag;
        EXPECT_EQ(CompareDates(ordered[i], ordered[j]) == 0, i == j) << tag;
        EXPECT_EQ(DateKeyWord(ordered[i]) < DateKeyWord(ordered[j]), i < j) << tag;
      }
    }
  }
}

// 29 February is a date only in a leap year of the window's reading, and
// days count on across the centuries.
TEST(DateOrder, CalendarDatesFollowTheWindow) {
  const struct {
    int year;
    const char* key;
    bool real;
    int fullYear;
  } cases[] = {
      {2027, "000229", true, 2000},  {2027, "600229", true, 1960},  {2027, "580229", false, 1958},
      {2027, "570228", true, 2057},  {2069, "680229", true, 2068},  {2069, "690101", true, 2069},
      {2100, "000229", false, 2100}, {2100, "040229", true, 2104},  {2100, "960229", true, 2096},
      {2027, "991231", true, 1999},  {2027, "931301", false, 1993}, {2027, "930100", false, 1993},
  };
  for (const auto& c : cases) {
    testing_support::ClockDate today(c.year, 6, 30);
    const std::string tag = std::to_string(c.year) + " " + c.key;
    EXPECT_EQ(IsCalendarDate(c.key), c.real) << tag;
    EXPECT_EQ(FullYearOf(c.key), c.fullYear) << tag;
  }
  testing_support::ClockDate today(2027, 1, 4);
  EXPECT_EQ(DayNumber("000101") - DayNumber("991231"), 1);
  EXPECT_EQ(DayNumber("580101"), 58 * 365 + 14);  // 1900 is no leap year
  EXPECT_EQ(DayNumber("010301") - DayNumber("010228"), 1);
  testing_support::ClockDate later(2100, 3, 1);
  EXPECT_EQ(DayNumber("000301") - DayNumber("000228"), 1);
  EXPECT_EQ(DayNumber("000101") - DayNumber("991231"), 1);
}

// In the window of 2027.
TEST(DateOrder, KeyWordLooksAtSixBytes) {
  testing_support::ClockDate today(2027, 1, 4);
  // The word looks at the first six bytes only; a longer date compares whole.
  EXPECT_EQ(DateKeyWord("991231,1"), DateKeyWord("991231,2"));
  EXPECT_TRUE(CompareDates("991231,1", "991231,2") < 0);
  EXPECT_NE(DateKeyWord(std::string("99\0\0", 4)), DateKeyWord("99"));
}
