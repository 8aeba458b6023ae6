#include "cleaning/price_repair.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
      // A market that halved or doubled, even one that fell or rose almost
      // tenfold, keeps its scale; only beyond a tenfold gap is it repaired.
      {"SP", "930105,1,1,1,200,5,6", "930104,1,1,1,400,5,6", "930105,1.0000,1.0000,1.0000,200.0000,5,6"},
      {"SP", "930105,1,1,1,800,5,6", "930104,1,1,1,400,5,6", "930105,1.0000,1.0000,1.0000,800.0000,5,6"},
      {"SP", "930105,1,1,1,199.99,5,6", "930104,1,1,1,400,5,6", "930105,1.0000,1.0000,1.0000,199.9900,5,6"},
      {"SP", "930105,100,100,100,800.01,5,6", "930104,1,1,1,400,5,6",
       "930105,100.0000,100.0000,100.0000,800.0100,5,6"},
      {"SP", "930105,218,219,210,210.5,45000,160000", spReference,
       "930105,218.0000,219.0000,210.0000,210.5000,45000,160000"},
      {"SP", "930105,880,884,870,880.5,45000,160000", spReference,
       "930105,880.0000,884.0000,870.0000,880.5000,45000,160000"},
      {"SP", "930105,1,1,1,40,5,6", "930104,1,1,1,400,5,6", "930105,1.0000,1.0000,1.0000,40.0000,5,6"},
      {"SP", "930105,1,1,1,4000,5,6", "930104,1,1,1,400,5,6", "930105,1.0000,1.0000,1.0000,4000.0000,5,6"},
      {"SP", "930105,1,1,1,39.99,5,6", "930104,1,1,1,400,5,6",
       "930105,100.0000,100.0000,100.0000,3999.0000,5,6"},
      {"SP", "930105,100,100,100,4000.01,5,6", "930104,1,1,1,400,5,6",
       "930105,1.0000,1.0000,1.0000,40.0001,5,6"},
      // An empty reference: the record is measured against itself.
      {"SP", "930129,439.7,439.7,436.8,438.2,45355,162000", "",
       "930129,439.7000,439.7000,436.8000,438.2000,45355,162000"},
      {"HU", "930105,0.56,0.57,0.55,0.555,1200,20500", "",
       "930105,56.0000,57.0000,55.0000,55.5000,1200,20500"},
      // A record without a positive close (zero, empty, negative, or too few
      // commas) shows no scale, even against a positive one; the text after
      // the last comma is copied as it is.
      {"SP", "930105,4.37,4.38,4.36,0,45000,160000", spReference,
       "930105,4.3700,4.3800,4.3600,0.0000,45000,160000"},
      {"SP", "930105,4.37,4.38,4.36,,45000,160000", spReference,
       "930105,4.3700,4.3800,4.3600,0.0000,45000,160000"},
      {"SP", "930105,4.37,4.38,4.36,-4.37,45000,160000", spReference,
       "930105,4.3700,4.3800,4.3600,-4.3700,45000,160000"},
      {"SP", "930105,4.37,4.38,4.36", spReference, "930105,4.3700,4.3800,4.36"},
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

namespace {

// One cleaning pass over a file's records as the merge makes it: the first
// record is measured against itself, and its repaired form is the reference
// of every later record.
std::vector<std::string> CleanPass(const RunState& state, const std::vector<std::string>& records) {
  std::vector<std::string> result;
  Text80 reference;
  for (const std::string& record : records) {
    result.push_back(RepairPrices(state, record, reference).Str());
    if (reference.Empty()) reference = result.back();
  }
  return result;
}

std::string RecordWithClose(double close) {
  char text[80];
  std::snprintf(text, sizeof text, "930105,%.4f,%.4f,%.4f,%.4f,45000,160000", close, close, close, close);
  return text;
}

}  // namespace

// A second cleaning pass over the first one's output must change nothing:
// otherwise every run with cleaning flips a drifting market's prices back
// and forth.
TEST(RepairPrices, SecondPassOverItsOwnOutputChangesNothing) {
  testing_support::ConsoleCapture console;
  struct Case {
    const char* name;
    const char* symbol;
    std::vector<std::string> records;
  };
  std::vector<Case> cases = {
      {"drifting market with scale errors",
       "SP",
       {"930104,435.5,437,434.9,436.2,47000,158000", "930105,300,301,290,290.5,45000,160000",
        "930106,218,219,210,210.5,45000,160000", "930107,880,884,870,880.5,45000,160000",
        "930108,43700,43850,43610,43790,45000,160000", "930111,4.37,4.38,4.36,4.379,45000,160000",
        "930112,2.18,2.19,2.10,2.105,45000,160000", "930113,4.37,4.38,4.36,0,45000,160000",
        "930114,4.37,4.38,4.36,,45000,160000", "930115,4.37,4.38,4.36"}},
      {"first record below its symbol's threshold",
       "HU",
       {"930104,0.552,0.56,0.548,0.555,1000,20000", "930105,0.30,0.31,0.29,0.30,1200,20500",
        "930106,28,29,27,28.5,1200,20500", "930107,5600,5700,5550,5650,1200,20500"}},
  };
  // Every record close within a thousandfold of the reference's, either way.
  for (const auto& [symbol, referenceClose] : {std::pair{"SP", 436.2}, std::pair{"HU", 55.5}}) {
    Case sweep{"sweep", symbol, {RecordWithClose(referenceClose)}};
    for (int step = -199; step <= 199; ++step) {
      sweep.records.push_back(RecordWithClose(referenceClose * std::pow(1000.0, step / 200.0)));
    }
    cases.push_back(sweep);
  }
  for (const Case& c : cases) {
    auto state = StateFor(c.symbol);
    const std::vector<std::string> once = CleanPass(*state, c.records);
    const std::vector<std::string> twice = CleanPass(*state, once);
    for (size_t i = 0; i < once.size(); ++i) {
      EXPECT_EQ(twice[i], once[i]) << c.name << ": " << c.records[i];
    }
  }
}

TEST(RepairPrices, WipesTheDotsWhenTheCursorReachesColumnTen) {
  testing_support::ConsoleCapture console;
  auto state = StateFor("SP");
  for (int call = 1; call <= 10; ++call) RepairPrices(*state, "930105,1,1,1,1,5,6", "");
  EXPECT_EQ(console.out, std::string(9, '.') + "\r          \b\b\b\b\b\b\b\b\b\b.");
  EXPECT_EQ(CursorColumn(), 2);
}
