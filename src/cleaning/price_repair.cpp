#include "cleaning/price_repair.h"

#include <algorithm>
#include <string>

#include "run/console.h"
#include "run/numbers.h"

const ReferenceScale ReferenceScaleTable[18] = {
    {"HU", 5}, {"LC", 5}, {"FC", 5}, {"PB", 5}, {"SE", 1},  {"SB", 1},
    {"NG", 5}, {"HO", 5}, {"PN", 5}, {" S", 15}, {" C", 10}, {" W", 10},
    {"BP", 5}, {"AD", 5}, {"CD", 5}, {"DM", 5}, {"SF", 5},  {"JY", 5},
};

namespace {

// The close is the field between the fourth and the fifth comma; a record
// with fewer commas has none and reads 0.
double CloseOf(const Text80& record) {
  int c4 = NthPosition(",", record.View(), 4);
  int c5 = NthPosition(",", record.View(), 5);
  int count = c5 - c4 - 1;
  if (count <= 0) return 0;
  return ReadNumber(record.Copy(c4 + 1, count).View());
}

}  // namespace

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
  double factor = 1;
  for (const ReferenceScale& row : ReferenceScaleTable) {
    if (state.currentSymbol.View() == row.symbol) {
      if (close < row.threshold) factor = 100;
      break;
    }
  }
  return close * factor;
}

Text80 RepairPrices(const RunState& state, const Text80& record, const Text80& reference) {
  const Text80& measure = reference.Empty() ? record : reference;
  Write(".");

  double recordClose = CloseOf(record);
  double referenceClose = NormaliseReferenceClose(state, CloseOf(measure));
  // A price at the wrong scale is about a hundred times off, a market's move
  // is not: a tenfold gap tells them apart, so a market that halved is left
  // alone and a second pass over repaired records moves nothing. A close that
  // is not positive (none readable, 0, or a line whose fields are separated by
  // blanks) shows no scale, on either side.
  double factor = 1;
  if (recordClose > 0 && referenceClose > 0) {
    if (10 * recordClose < referenceClose) {
      factor = 100;
    } else if (10 * referenceClose < recordClose) {
      factor = 0.01;
    }
  }

  // Fields counted down from the date: 4 to 1 are open, high, low and close.
  Text80 result;
  Text80 remaining = record;
  int counter = 5;
  for (int comma = remaining.Pos(","); comma != 0; comma = remaining.Pos(",")) {
    Text80 field = remaining.Copy(1, comma - 1);
    if (counter >= 1 && counter <= 4) field = Text80(FourDecimals(ReadNumber(field.View()) * factor));
    result.Append(field.View());
    result.Append(',');
    --counter;
    remaining.Delete(1, comma);
  }
  result.Append(remaining.View());

  if (CursorColumn() == 10) ResetProgressDots();
  return result;
}
