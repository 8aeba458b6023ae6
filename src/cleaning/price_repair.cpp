#include "cleaning/price_repair.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "text/numbers.h"

const ReferenceScale ReferenceScaleTable[18] = {
    {"HU", 5},  {"LC", 5},  {"FC", 5},  {"PB", 5}, {"SE", 1}, {"SB", 1}, {"NG", 5}, {"HO", 5}, {"PN", 5},
    {" S", 15}, {" C", 10}, {" W", 10}, {"BP", 5}, {"AD", 5}, {"CD", 5}, {"DM", 5}, {"SF", 5}, {"JY", 5},
};

namespace {

// The date and the four prices are the fields before the first five commas.
constexpr int kPriceCommas = 5;

struct RecordFields {
  std::string_view field[kPriceCommas];
  int count = 0;    // fields ended by a comma, at most five
  size_t rest = 0;  // where the text after them begins
};

RecordFields SplitFields(std::string_view record) {
  RecordFields fields;
  size_t start = 0;
  for (size_t i = 0; i < record.size() && fields.count < kPriceCommas; ++i) {
    if (record[i] == ',') {
      fields.field[fields.count++] = record.substr(start, i - start);
      start = i + 1;
    }
  }
  fields.rest = start;
  return fields;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when text is exactly what FourDecimals writes for the number it
// reads, so that it may be kept as it stands: an optional "-", one to eleven
// digits with no leading zero but a lone "0", ".", four digits, and not
// "-0.0000", which is written "0.0000". Below 10^11 a double's spacing is
// under 2^-16, far inside half of 0.0001, so such a text goes there and back
// unchanged; a twelfth digit passes 2^39, where the spacing is 2^-13 and some
// texts come back changed. Its value is then set too: at most fifteen digits
// make an integer below 2^53, which with 10^4 is exact in a double, so the
// quotient is the double nearest the text, the one ReadNumber gives.
bool ReadFourDecimalForm(std::string_view text, double& value) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  const size_t firstDigit = i;
  int64_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) {
    if (i - firstDigit == 11) return false;
    digits = digits * 10 + (text[i++] - '0');
  }
  const size_t intDigits = i - firstDigit;
  if (intDigits == 0) return false;
  if (intDigits > 1 && text[firstDigit] == '0') return false;
  if (text.size() != i + 5 || text[i] != '.') return false;
  for (size_t k = i + 1; k < text.size(); ++k) {
    if (!IsDigit(text[k])) return false;
    digits = digits * 10 + (text[k] - '0');
  }
  if (negative && digits == 0) return false;
  value = static_cast<double>(digits) / 10000;
  if (negative) value = -value;
  return true;
}

bool IsFourDecimalForm(std::string_view text) {
  double value;
  return ReadFourDecimalForm(text, value);
}

double ReadPrice(std::string_view text) {
  double value;
  return ReadFourDecimalForm(text, value) ? value : ReadNumber(text);
}

// The close is the field between the fourth and the fifth comma; a record
// with fewer commas has none and reads 0.
double CloseOf(const RecordFields& fields) {
  return fields.count == kPriceCommas ? ReadPrice(fields.field[kPriceCommas - 1]) : 0;
}

// Where a rescaled close must land to count as the same market: within a
// factor of the square root of ten, the midpoint of a decade on a log scale.
constexpr double kRootOfTen = 3.1622776601683795;

bool WithinRootOfTen(double close, double referenceClose) {
  return close <= kRootOfTen * referenceClose && referenceClose <= kRootOfTen * close;
}

// A price at the wrong scale is a hundred times off, a market's move is not,
// nor is a close typed ten times too large or small: the factor is chosen
// only when the rescaled close comes within a factor of the square root of
// ten of the reference's, so a record ten or a thousand times off stands. A
// tenfold gap is what --check reports. A close that is not positive (none
// readable, 0, or a line whose fields are separated by blanks) shows no
// scale, on either side.
ScaleFinding Measure(const RunState& state, double recordClose, const PriceReference& reference) {
  const double referenceClose =
      reference.ownClose ? NormaliseReferenceClose(state, recordClose) : reference.close;
  ScaleFinding finding;
  if (!(recordClose > 0 && referenceClose > 0)) return finding;
  finding.recordClose = recordClose;
  finding.referenceClose = referenceClose;
  finding.tenfoldOff = 10 * recordClose < referenceClose || 10 * referenceClose < recordClose;
  if (!finding.tenfoldOff) return finding;
  if (WithinRootOfTen(recordClose * 100, referenceClose)) {
    finding.factor = 100;
  } else if (WithinRootOfTen(recordClose / 100, referenceClose)) {
    finding.factor = 0.01;
  }
  return finding;
}

}  // namespace

ScaleFinding MeasureScale(const RunState& state, const Text80& record, const PriceReference& reference) {
  return Measure(state, CloseOf(SplitFields(record.View())), reference);
}

int NthPosition(std::string_view pattern, std::string_view text, int n) {
  if (pattern.empty()) return 0;
  int position = 0;
  size_t from = 0;
  for (int k = 1; k <= std::max(n, 1); ++k) {
    size_t found = text.find(pattern, from);
    if (found == std::string_view::npos) break;
    position = static_cast<int>(found) + 1;
    from = found + 1;  // overlapping occurrences count
  }
  return position;
}

double NormaliseReferenceClose(const RunState& state, double close) {
  const std::string_view symbol = state.currentSymbol.View();
  if (symbol.size() != 2) return close;
  for (const ReferenceScale& row : ReferenceScaleTable) {
    if (symbol[0] == row.symbol[0] && symbol[1] == row.symbol[1]) {
      return close < row.threshold ? close * 100 : close;
    }
  }
  return close;
}

PriceReference ReadPriceReference(const RunState& state, const Text80& reference) {
  if (reference.Empty()) return {};
  return {false, NormaliseReferenceClose(state, CloseOf(SplitFields(reference.View())))};
}

Text80 RepairPrices(const RunState& state, const Text80& record, const Text80& reference) {
  return RepairPrices(state, record, ReadPriceReference(state, reference));
}

Text80 RepairPrices(const RunState& state, const Text80& record, const PriceReference& reference,
                    ScaleFinding* finding) {
  const std::string_view text = record.View();
  const RecordFields fields = SplitFields(text);
  const ScaleFinding measured = Measure(state, CloseOf(fields), reference);
  if (finding != nullptr) *finding = measured;
  const double factor = measured.factor;

  // The date is copied, and so is the text after the fifth comma (or after
  // the last one in a shorter record). A price that a comma ends is written
  // with four decimals; one in that form already stays as it is unless
  // rescaled.
  std::string result;
  for (int k = 0; k < fields.count; ++k) {
    const std::string_view field = fields.field[k];
    if (k == 0 || (factor == 1 && IsFourDecimalForm(field))) {
      result += field;
    } else {
      result += FourDecimals(ReadNumber(field) * factor);
    }
    result += ',';
  }
  result += text.substr(fields.rest);

  // Four decimals make long prices longer: cut to 80, the record would lose
  // its volume and open interest without a word.
  if (result.size() > static_cast<size_t>(Text80::kCapacity)) {
    if (finding != nullptr) finding->wouldNotFit = true;
    return record;
  }
  return Text80(result);
}
