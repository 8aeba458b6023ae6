#include "history/date_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Keys in date order: 69 to 99 are 1969 to 1999, 00 to 68 are 2000 to 2068;
// a key whose year is no two digits orders among the 1900s by its bytes.
TEST(DateOrder, ReadsTwoDigitYearsFrom1969To2068) {
  const std::vector<std::string> ordered = {
      "",       "0",      "0A0101", "690101", "691231", "700101", "9912",   "991231",
      "9:0101", "A00101", "\xFF",   "000101", "000103", "260103", "680101", "681231",
  };
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      const std::string tag = "[" + ordered[i] + "] [" + ordered[j] + "]";
      EXPECT_EQ(CompareDates(ordered[i], ordered[j]) < 0, i < j) << tag;
      EXPECT_EQ(CompareDates(ordered[i], ordered[j]) == 0, i == j) << tag;
      EXPECT_EQ(DateKeyWord(ordered[i]) < DateKeyWord(ordered[j]), i < j) << tag;
    }
  }
  // The word looks at the first six bytes only; a longer date compares whole.
  EXPECT_EQ(DateKeyWord("991231,1"), DateKeyWord("991231,2"));
  EXPECT_TRUE(CompareDates("991231,1", "991231,2") < 0);
  EXPECT_NE(DateKeyWord(std::string("99\0\0", 4)), DateKeyWord("99"));
}
