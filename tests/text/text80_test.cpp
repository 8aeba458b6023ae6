/*
 * Checks a text type that holds at most 80 bytes, along with the conversions between text and
 * numbers. The text cases chain edits on one object, so each expectation depends on the edits
 * before it. The number cases use fixed tables and edge values first, then compare thousands of
 * seeded values with the C library.
 */
#include "text/text80.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "text/numbers.h"

TEST(Text80, KeepsFirstEightyBytesOnEveryGrowth) {
  std::string long_text(100, 'x');
  Text80 t(long_text);
  EXPECT_EQ(t.Length(), 80);
  Text80 u(std::string(79, 'a'));
  // Only "b" fits after the 79 bytes already there; "cd" is dropped without an error.
  u.Append("bcd");
  EXPECT_EQ(u.Length(), 80);
  EXPECT_EQ(u.At(80), 'b');
  // Inserting at the front of a full text pushes the last two bytes off the end.
  u.Insert("zz", 1);
  EXPECT_EQ(u.Length(), 80);
  EXPECT_EQ(u.Copy(1, 3), "zza");
}

TEST(Text80, HoldsAnyByteAndComparesUnsigned) {
  // The explicit length is needed because a plain literal would end at the NUL.
  Text80 withNul(std::string_view("a\0b", 3));
  EXPECT_EQ(withNul.Length(), 3);
  // As signed chars, 0xff would be -1 and sort below "a".
  EXPECT_TRUE(Text80("\xff") > Text80("a"));
  EXPECT_TRUE(Text80("ab") < Text80("abc"));
  EXPECT_TRUE(Text80("") < Text80("\x01"));
}

TEST(Text80, PositionOperationsCountFromOne) {
  Text80 t("SP_U93,449.6");
  EXPECT_EQ(t.Pos(","), 7);
  EXPECT_EQ(t.Pos(";"), 0);
  EXPECT_EQ(t.At(0), '\0');
  EXPECT_EQ(t.At(13), '\0');
  t.Delete(5, 2);
  EXPECT_EQ(t, "SP_U,449.6");
  // A start beyond the end deletes nothing, while an insert there appends.
  t.Delete(20, 3);
  EXPECT_EQ(t, "SP_U,449.6");
  EXPECT_EQ(t.Copy(9, 10), ".6");
  EXPECT_EQ(t.Copy(11, 1), "");
  t.Insert("!", 99);
  EXPECT_EQ(t, "SP_U,449.6!");
}

TEST(UpperText, RaisesOnlyAsciiLettersAndCuts) {
  EXPECT_EQ(UpperText("c:\\quotes\\data*.prt"), "C:\\QUOTES\\DATA*.PRT");
  EXPECT_EQ(UpperText("\xe4-x"), "\xe4-X");
  EXPECT_EQ(UpperText(std::string(90, 'a')).Length(), 80);
}

// Leading spaces are accepted, but a leading tab or trailing space is not. Rejected or overflowing
// text yields 0, so callers can't tell it from a real zero.
TEST(ReadNumber, AcceptsOnlyAWholeNumber) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"439.700", 439.7}, {"  12", 12},  {"12.", 12},    {".565", 0.565}, {".", 0},      {"", 0},
      {"12 ", 0},         {"N/A", 0},    {"-3.5", -3.5}, {"+2", 2},       {"1E3", 1000}, {"1e-2", 0.01},
      {"1E", 0},          {"1e+", 0},    {"--1", 0},     {"0.00", 0},     {"1e999", 0},  {"3,4", 0},
      {"\t5", 0},         {"-.5", -0.5},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(ReadNumber(c.text), c.value) << c.text;
}

TEST(FourDecimals, RoundsAndNeverWritesNegativeZero) {
  EXPECT_EQ(FourDecimals(439.7), "439.7000");
  EXPECT_EQ(FourDecimals(0), "0.0000");
  EXPECT_EQ(FourDecimals(-0.00001), "0.0000");
  EXPECT_EQ(FourDecimals(-1.5), "-1.5000");
  EXPECT_EQ(FourDecimals(56.49999), "56.5000");
}

TEST(NumberConversions, AgreeWithTheCLibraryOnRandomValues) {
  // The fast conversions must give the very digits printf and strtod give.
  std::mt19937_64 random(1993);
  std::uniform_real_distribution<double> prices(-100000, 100000);
  std::uniform_int_distribution<int> exponent(-12, 12);
  for (int i = 0; i < 20000; ++i) {
    // Integer division leaves powers from -4 to 4, so magnitudes stay below about 1e9.
    double value = prices(random) * std::pow(10.0, exponent(random) / 3);
    char printed[512];
    std::snprintf(printed, sizeof printed, "%.4f", value);
    std::string expected = std::string(printed) == "-0.0000" ? "0.0000" : printed;
    ASSERT_EQ(FourDecimals(value), expected) << value;
    // Precision cycles from 1 to 17 significant digits; 17 are enough to identify any double
    // exactly.
    std::snprintf(printed, sizeof printed, "%.*g", 1 + i % 17, value);
    ASSERT_EQ(ReadNumber(printed), std::strtod(printed, nullptr)) << printed;
  }
  // 301 integer digits, then the point and four decimals.
  EXPECT_EQ(FourDecimals(1e300).size(), 301u + 5u);
  EXPECT_EQ(ReadNumber("1e-400"), 0);
  EXPECT_EQ(ReadNumber("4.9e-324"), std::strtod("4.9e-324", nullptr));
}
