#include "cleaning/price_repair.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/console.h"
#include "host/host.h"
#include "state/run_state.h"
#include "support/history_fixture.h"
#include "support/test_support.h"
#include "text/numbers.h"

namespace {

std::unique_ptr<RunState> StateFor(const char* symbol) {
  auto state = std::make_unique<RunState>();
  state->host = &ProcessHost();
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
      {",", "930129,1,2,3,4,5", 0, 7},
      {",", "930129,1,2,3,4,5", 1, 7},
      {",", "930129,1,2,3,4,5", 4, 13},
      {",", "930129,1,2,3,4,5", 5, 15},
      {",", "930129,1,2,3,4,5", 9, 15},
      {",", "930129", 1, 0},
      {",", "", 4, 0},
      {"aa", "aaaa", 2, 2},
      {"aa", "aaaa", 3, 3},
      {"aa", "aaaa", 4, 3},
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
      {"HU", 0.555, 55.5}, {"HU", 5, 5},         {"HU", 4.99, 499}, {" S", 6.23, 623},
      {" S", 15, 15},      {"SE", 0.9, 90},      {"SE", 1, 1},      {"SP", 0.5, 0.5},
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
      // tenfold, keeps its scale; so does a close ten times off, which is no
      // hundredfold slip.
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
      {"SP", "930105,1,1,1,39.99,5,6", "930104,1,1,1,400,5,6", "930105,1.0000,1.0000,1.0000,39.9900,5,6"},
      {"SP", "930105,100,100,100,4000.01,5,6", "930104,1,1,1,400,5,6",
       "930105,100.0000,100.0000,100.0000,4000.0100,5,6"},
      {"SP", "930105,1,1,1,3.99,5,6", "930104,1,1,1,400,5,6",
       "930105,100.0000,100.0000,100.0000,399.0000,5,6"},
      {"SP", "930105,100,100,100,40001,5,6", "930104,1,1,1,400,5,6",
       "930105,1.0000,1.0000,1.0000,400.0100,5,6"},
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
    EXPECT_EQ(console.out, "") << c.record;  // the merge shows its progress
  }
}

// What the merge's line of a record that stands is made of: the closes as
// compared (the reference's taken up a hundredfold below its symbol's
// threshold, the record's own when there is no reference), the tenfold test
// that --check reports, and the factor.
TEST(MeasureScale, GivesTheClosesAsComparedTheTenfoldTestAndTheFactor) {
  struct Case {
    const char* symbol;
    const char* close;
    const char* referenceClose;  // nullptr: no reference
    double factor;
    bool tenfoldOff;
    double comparedRecord, comparedReference;
  };
  const Case cases[] = {
      {"HU", "0.56", "0.555", 100, true, 0.56, 55.5},
      {"HU", "5.5", "0.555", 1, true, 5.5, 55.5},
      {"HU", "5.6", "0.555", 1, false, 5.6, 55.5},
      {"HU", "0.555", nullptr, 100, true, 0.555, 55.5},
      {"SP", "400", nullptr, 1, false, 400, 400},
      {"SP", "400000", "400", 1, true, 400000, 400},
      {"SP", "0", "400", 1, false, 0, 0},
      {"SP", "40000", "-400", 1, false, 0, 0},
  };
  for (const Case& c : cases) {
    auto state = StateFor(c.symbol);
    const std::string tag = std::string("'") + c.symbol + "' " + c.close + " against " +
                            (c.referenceClose != nullptr ? c.referenceClose : "itself");
    const Text80 reference = c.referenceClose != nullptr
                                 ? Text80(std::string("930104,1,1,1,") + c.referenceClose + ",5,6")
                                 : Text80();
    const ScaleFinding finding = MeasureScale(*state, std::string("930105,1,1,1,") + c.close + ",5,6",
                                              ReadPriceReference(*state, reference));
    EXPECT_EQ(finding.factor, c.factor) << tag;
    EXPECT_EQ(finding.tenfoldOff, c.tenfoldOff) << tag;
    EXPECT_EQ(finding.LeftAsItIs(), c.tenfoldOff && c.factor == 1) << tag;
    EXPECT_DOUBLE_EQ(finding.recordClose, c.comparedRecord) << tag;
    EXPECT_DOUBLE_EQ(finding.referenceClose, c.comparedReference) << tag;
  }
}

// Four decimals make a long price longer: a record whose repaired form
// would pass 80 characters stays as it is, whole, rather than lose its last
// fields to the cut.
TEST(RepairPrices, ARecordThatWouldNotFit80CharactersOnceRepairedIsLeftAsItIs) {
  testing_support::ConsoleCapture console;
  auto state = StateFor("SP");
  const std::string p11 = "12345678901";  // eleven digits, the most a quote price has
  const struct {
    const char* label;
    std::string record;
    std::string reference;  // empty: the record's own close
    std::string repaired;   // empty: left as it is
  } cases[] = {
      {"eleven-digit prices", "930105," + p11 + "," + p11 + "," + p11 + "," + p11 + ",45355,162000", "", ""},
      {"80 characters once repaired", "930105,1234567.5,1234567.5,1234567.5,1234567.5,1234567890,1234567890",
       "", "930105,1234567.5000,1234567.5000,1234567.5000,1234567.5000,1234567890,1234567890"},
      {"81 characters once repaired", "930105,1234567.5,1234567.5,1234567.5,1234567.5,1234567890,12345678901",
       "", ""},
      // A hundredfold slip that would not fit stays at its scale too.
      {"a hundredfold slip", "930105,12345678.5,12345678.5,12345678.5,12345678.5,12345,5678",
       "930104,1,1,1,1234567850,5,6", ""},
      {"the same slip, shorter", "930105,1234.5,1234.5,1234.5,1234.5,1234,5678", "930104,1,1,1,123450,5,6",
       "930105,123450.0000,123450.0000,123450.0000,123450.0000,1234,5678"},
  };
  for (const auto& c : cases) {
    ScaleFinding finding;
    const Text80 result =
        RepairPrices(*state, c.record, ReadPriceReference(*state, Text80(c.reference)), &finding);
    const std::string expected = c.repaired.empty() ? c.record : c.repaired;
    EXPECT_EQ(result.Str(), expected) << c.label;
    EXPECT_LE(expected.size(), 80u) << c.label;
    EXPECT_EQ(finding.wouldNotFit, c.repaired.empty()) << c.label;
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

namespace {

// The repair with every price read and written again, as the plain
// conversion does it: what the repair must write, byte for byte.
Text80 PlainRepair(const RunState& state, const Text80& record, const Text80& reference) {
  auto closeOf = [](const Text80& text) {
    const int c4 = NthPosition(",", text.View(), 4);
    const int c5 = NthPosition(",", text.View(), 5);
    return c5 - c4 - 1 > 0 ? ReadNumber(text.View().substr(c4, c5 - c4 - 1)) : 0.0;
  };
  const double recordClose = closeOf(record);
  const double referenceClose =
      NormaliseReferenceClose(state, closeOf(reference.Empty() ? record : reference));
  // A hundredfold slip: once rescaled, within the square root of ten of the
  // reference.
  const double root = std::sqrt(10.0);
  auto near = [&](double close) { return close <= root * referenceClose && referenceClose <= root * close; };
  double factor = 1;
  if (recordClose > 0 && referenceClose > 0) {
    if (10 * recordClose < referenceClose && near(recordClose * 100)) factor = 100;
    if (10 * referenceClose < recordClose && near(recordClose / 100)) factor = 0.01;
  }
  std::string result;
  Text80 remaining = record;
  int counter = 5;
  for (int comma = remaining.Pos(","); comma != 0; comma = remaining.Pos(",")) {
    Text80 field = remaining.Copy(1, comma - 1);
    if (counter >= 1 && counter <= 4) field = Text80(FourDecimals(ReadNumber(field.View()) * factor));
    result += field.View();
    result += ',';
    --counter;
    remaining.Delete(1, comma);
  }
  result += remaining.View();
  // A record the repair would make longer than 80 characters stays as it is.
  return result.size() > 80 ? record : Text80(result);
}

// Price fields at and around the four-decimal form the repair keeps as it
// stands: digit counts on both sides of eleven, leading zeros, signed zeros,
// five decimals that round, exponents, blanks, empty and broken fields.
class PriceFields {
 public:
  explicit PriceFields(uint64_t seed) : random_(seed) {}

  std::string Next() {
    switch (Below(16)) {
      case 0:
        return Pick(kBoundaries);
      case 1:
        return Decimal(Below(2) == 0, 1 + Below(20), Below(8), /*leadingZero=*/true);
      case 2:
        return Decimal(false, 10 + Below(4), 4, false);
      case 3:
        return Decimal(true, 10 + Below(4), 4, false);
      case 4:
        return Decimal(Below(4) == 0, 1 + Below(3), 3 + Below(3), Below(4) == 0);
      case 5:
        return "0." + Digits(4 + Below(2)) + (Below(2) == 0 ? "" : "5");
      case 6:
        return Decimal(Below(2) == 0, 1 + Below(6), Below(6), false) + (Below(2) ? "e" : "E") +
               Pick({"", "+", "-"}) + Digits(1 + Below(3));
      case 7:
        return Pick({" ", "", "  "}) + Decimal(false, 1 + Below(4), 4, false) + Pick({" ", "", "x"});
      default:
        return Decimal(Below(8) == 0, 1 + Below(5), 4, false);
    }
  }

  std::string Plain() { return Decimal(false, 1 + Below(6), Below(5), false); }

  uint64_t Below(uint64_t n) { return random_() % n; }

  template <size_t N>
  std::string Pick(const char* const (&choices)[N]) {
    return choices[Below(N)];
  }

 private:
  // Nineteen random digits come out of one draw.
  std::string Digits(uint64_t count) {
    std::string digits;
    uint64_t draw = 0;
    for (uint64_t i = 0; i < count; ++i) {
      if (i % 19 == 0) draw = random_();
      digits += static_cast<char>('0' + draw % 10);
      draw /= 10;
    }
    return digits;
  }

  // [-] int digits [. fraction]; the first digit is not 0 unless allowed.
  std::string Decimal(bool negative, uint64_t intDigits, uint64_t fracDigits, bool leadingZero) {
    std::string text = negative ? "-" : "";
    std::string integer = Digits(intDigits);
    if (!leadingZero && intDigits > 1 && integer[0] == '0') integer[0] = static_cast<char>('1' + Below(9));
    text += integer;
    if (fracDigits > 0 || Below(8) == 0) text += "." + Digits(fracDigits);
    return text;
  }

  std::mt19937_64 random_;
  static constexpr const char* kBoundaries[] = {"0.0000",
                                                "-0.0000",
                                                "-0.00001",
                                                "-0.00005",
                                                "0.00005",
                                                "-0.00006",
                                                "0.0001",
                                                "-0.0001",
                                                "0",
                                                "-0",
                                                "+0.0000",
                                                "00.0000",
                                                "-00.0001",
                                                "0.5000",
                                                "-0.5000",
                                                ".5000",
                                                "5.",
                                                "5.0000",
                                                "+5.0000",
                                                "05.0000",
                                                "99999999999.9999",
                                                "-99999999999.9999",
                                                "100000000000.0000",
                                                "12345678901.2345",
                                                "123456789012.3456",
                                                "999999999999.9999",
                                                "549755813888.0001",
                                                "549755813887.9999",
                                                "1099511627776.0001",
                                                "9007199254740993.0000",
                                                "1e300",
                                                "-1e300",
                                                "1e-300",
                                                "4.37e2",
                                                "437E-2",
                                                "1e",
                                                "e1",
                                                "",
                                                " ",
                                                "-",
                                                ".",
                                                "x",
                                                "1.2.3",
                                                "1,5",
                                                "4.3700 ",
                                                " 4.3700",
                                                "4.37000",
                                                "4.370",
                                                "438.20005",
                                                "438.20015",
                                                "0.99995",
                                                "9.99995"};
};

}  // namespace

// The repair keeps a price already in four-decimal form as it stands instead
// of reading and writing it again; the output must not change by a byte,
// whatever the field holds.
TEST(RepairPrices, KeepsFourDecimalPricesExactlyAsThePlainConversionWritesThem) {
  testing_support::ConsoleCapture console;
  // Fewer records under the sanitizers, which run the suite several times slower.
  const int recordCount = testing_support::SanitizedBuild() ? 200000 : 2000000;
  std::vector<std::unique_ptr<RunState>> states;
  for (const char* symbol : {"SP", "HU", " S", "SE", "JY", "hu"}) states.push_back(StateFor(symbol));
  PriceFields fields(20240611);
  int mismatches = 0;
  for (int n = 0; n < recordCount; ++n) {
    const RunState* state = states[fields.Below(states.size())].get();
    // Mostly a full record; now and then fields missing, extra or blank-separated.
    const uint64_t fieldCount = fields.Below(4) == 0 ? fields.Below(10) : 6;
    std::string record = "930105";
    std::string close;
    for (uint64_t field = 1; field <= fieldCount; ++field) {
      const std::string text = field <= 4 ? fields.Next() : fields.Plain();
      if (field == 4) close = text;
      record += (fields.Below(64) == 0 ? " " : ",") + text;
    }
    // The reference: none, the record's own close, exactly ten times or a
    // tenth of it (where reading the close one step off changes the factor),
    // or one up to far beyond a tenfold gap from it, the edges of the
    // hundredfold band among them, so that every factor is chosen.
    std::string reference;
    switch (fields.Below(6)) {
      case 0:
        break;
      case 1:
        reference = "930104,1,1,1," + close + ",5,6";
        break;
      case 2:
        reference = "930104,1,1,1," + fields.Next() + ",5,6";
        break;
      case 3:
        reference = "930104,1,1,1," + close + (fields.Below(2) == 0 ? "e1" : "e-1") + ",5,6";
        break;
      default: {
        // Ratios from 0.01 to 100 in steps of a twentieth of a tenfold.
        const double ratio =
            fields.Below(4) == 0 ? 1 : std::pow(10.0, static_cast<double>(fields.Below(81)) / 20.0 - 2);
        char text[64];
        std::snprintf(text, sizeof text, "930104,1,1,1,%.4f,5,6", ReadNumber(close) * ratio);
        reference = text;
      }
    }
    const Text80 repaired = RepairPrices(*state, record, reference);
    const Text80 plain = PlainRepair(*state, record, reference);
    if (repaired.View() != plain.View() && ++mismatches <= 5) {
      ADD_FAILURE() << "'" << state->currentSymbol.View() << "' " << record << " against " << reference
                    << "\n  repaired " << repaired.View() << "\n  plain    " << plain.View();
    }
    if (console.out.size() > (1 << 16)) console.out.clear();
  }
  EXPECT_EQ(mismatches, 0) << "of " << recordCount << " records";
}
