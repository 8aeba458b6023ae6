#include "cleaning/price_repair.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "run/console.h"
#include "run/run_state.h"
#include "support/test_support.h"

namespace {

std::unique_ptr<RunState> StateFor(const char* symbol) {
  auto state = std::make_unique<RunState>();
  state->currentSymbol = symbol;
  return state;
}

}  // namespace

TEST(NthPosition, CountsOverlappingOccurrencesAndKeepsTheLastFound) {
  struct Case {
    const char* pattern;
    const char* text;
    int n;
    int position;
  };
  const Case cases[] = {
      {",", "930129,1,2,3,4,5", 0, 7},  {",", "930129,1,2,3,4,5", 1, 7},
      {",", "930129,1,2,3,4,5", 4, 13}, {",", "930129,1,2,3,4,5", 5, 15},
      {",", "930129,1,2,3,4,5", 9, 15}, {",", "930129", 1, 0},
      {",", "", 4, 0},                  {"aa", "aaaa", 2, 2},
      {"aa", "aaaa", 3, 3},             {"aa", "aaaa", 4, 3},
      {"", "aaaa", 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NthPosition(c.pattern, c.text, c.n), c.position)
        << c.pattern << " in " << c.text << " n " << c.n;
  }
}

TEST(NormaliseReferenceClose, ScalesOnlyBelowTheThresholdOfItsOwnSymbol) {
  struct Case {
    const char* symbol;
    double close;
    double result;
  };
  const Case cases[] = {
      {"HU", 0.555, 55.5}, {"HU", 5, 5},       {"HU", 4.99, 499}, {" S", 6.23, 623},
      {" S", 15, 15},      {"SE", 0.9, 90},    {"SE", 1, 1},      {"SP", 0.5, 0.5},
      {"S ", 6.23, 6.23},  {"hu", 0.555, 0.555}, {"", 1, 1},
  };
  for (const Case& c : cases) {
    auto state = StateFor(c.symbol);
    EXPECT_DOUBLE_EQ(NormaliseReferenceClose(*state, c.close), c.result)
        << "'" << c.symbol << "' " << c.close;
  }
  EXPECT_STREQ(ReferenceScaleTable[9].symbol, " S");
  EXPECT_EQ(ReferenceScaleTable[9].threshold, 15);
  EXPECT_STREQ(ReferenceScaleTable[17].symbol, "JY");
}

TEST(RepairPrices, BringsPricesToTheReferenceScale) {
  const char* spReference = "930104,435.5000,437.0000,434.9000,436.2000,47000,158000";
  struct Case {
    const char* symbol;
    const char* record;
    const char* reference;
    const char* result;
  };
  const Case cases[] = {
      {"HU", "930105,0.5600,0.5700,0.5550,0.5650,1200,20500",
       "930104,55.2000,56.0000,54.8000,55.5000,1000,20000",
       "930105,56.0000,57.0000,55.5000,56.5000,1200,20500"},
      {"SP", "930105,43700,43850,43610,43790,45000,160000", spReference,
       "930105,437.0000,438.5000,436.1000,437.9000,45000,160000"},
      {"SP", "930105,437.5,438,436.1,437.9,45000,160000", spReference,
       "930105,437.5000,438.0000,436.1000,437.9000,45000,160000"},
      {" S", "930105,6.2,6.3,6.1,6.28,10,20", "930104,6.1,6.3,6.0,6.23,10,20",
       "930105,620.0000,630.0000,610.0000,628.0000,10,20"},
      {" S", "930105,620,630,610,628,10,20", "930104,6.1,6.3,6.0,6.23,10,20",
       "930105,620.0000,630.0000,610.0000,628.0000,10,20"},
      // Exactly half and exactly twice the reference close keep the scale.
      {"SP", "930105,1,1,1,200,5,6", "930104,1,1,1,400,5,6", "930105,1.0000,1.0000,1.0000,200.0000,5,6"},
      {"SP", "930105,1,1,1,800,5,6", "930104,1,1,1,400,5,6", "930105,1.0000,1.0000,1.0000,800.0000,5,6"},
      {"SP", "930105,1,1,1,199.99,5,6", "930104,1,1,1,400,5,6",
       "930105,100.0000,100.0000,100.0000,19999.0000,5,6"},
      {"SP", "930105,100,100,100,800.01,5,6", "930104,1,1,1,400,5,6",
       "930105,1.0000,1.0000,1.0000,8.0001,5,6"},
      // An empty reference: the record is measured against itself.
      {"SP", "930129,439.7,439.7,436.8,438.2,45355,162000", "",
       "930129,439.7000,439.7000,436.8000,438.2000,45355,162000"},
      {"HU", "930105,0.56,0.57,0.55,0.555,1200,20500", "",
       "930105,56.0000,57.0000,55.0000,55.5000,1200,20500"},
      // No readable close (zero, or too few commas) against a positive one; the
      // text after the last comma is copied as it is.
      {"SP", "930105,4.37,4.38,4.36,0,45000,160000", spReference,
       "930105,437.0000,438.0000,436.0000,0.0000,45000,160000"},
      {"SP", "930105,4.37,4.38,4.36", spReference, "930105,437.0000,438.0000,4.36"},
      {"SP", "930105,0,x,,0,5,6", "930104,0,0,0,0,5,6", "930105,0.0000,0.0000,0.0000,0.0000,5,6"},
      // A reference without a readable close shows no scale to shrink to.
      {"SP", "930129,439.7,439.7,436.8,438.2,45355,162000", "930127 440.1 441 438.5 439.9 40000 160000",
       "930129,439.7000,439.7000,436.8000,438.2000,45355,162000"},
      {"SP", "930129,439.7,439.7,436.8,438.2,45355,162000", "930127,440.1,441,438.5,0,40000,160000",
       "930129,439.7000,439.7000,436.8000,438.2000,45355,162000"},
      // Volume, open interest and any later field keep their exact text.
      {"SP", "930105,437.5,438,436.1,437.9,4.50,1e3,extra, 8", spReference,
       "930105,437.5000,438.0000,436.1000,437.9000,4.50,1e3,extra, 8"},
      {"SP", "930105 437.5 438", spReference, "930105 437.5 438"},
      {"SP", "", spReference, ""},
  };
  for (const Case& c : cases) {
    testing_support::ConsoleCapture console;
    auto state = StateFor(c.symbol);
    EXPECT_EQ(RepairPrices(*state, c.record, c.reference).Str(), std::string(c.result))
        << "'" << c.symbol << "' " << c.record << " against " << c.reference;
    EXPECT_EQ(console.out, ".") << c.record;
  }
}

TEST(RepairPrices, WipesTheDotsWhenTheCursorReachesColumnTen) {
  testing_support::ConsoleCapture console;
  auto state = StateFor("SP");
  for (int call = 1; call <= 10; ++call) RepairPrices(*state, "930105,1,1,1,1,5,6", "");
  EXPECT_EQ(console.out, std::string(9, '.') + "\r          \b\b\b\b\b\b\b\b\b\b.");
  EXPECT_EQ(CursorColumn(), 2);
}
