// The record cleaners, the catalogue line and the number reading, each
// compared byte for byte with the model of model.h. Besides: the four prices
// of a repaired record share one ratio to the record's, the one the
// hundredfold rule gives, and the measure the merge and --check read (the
// tenfold test, a record that stands) is the model's; index cleaning keeps
// exactly the fields that are not 0. A repaired record keeps its date, volume
// and open interest as they were, and repairing it again against the same
// reference changes nothing: a repaired close lands within the square root
// of ten of the reference's, where no factor is chosen.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue_line.h"
#include "cleaning/index_cleaning.h"
#include "cleaning/price_repair.h"
#include "fuzz_inputs.h"
#include "fuzz_support.h"
#include "host/files.h"
#include "host/host.h"
#include "model.h"
#include "text/numbers.h"

namespace {

std::vector<std::string_view> Fields(std::string_view record) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t comma = record.find(',');
    fields.push_back(record.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    record.remove_prefix(comma + 1);
  }
}

// The close as the repair reads it: the fifth field when there is one.
double CloseOf(std::string_view record) {
  std::vector<std::string_view> fields = Fields(record);
  return fields.size() >= 6 ? ReadNumber(fields[4]) : 0;
}

// Whether ratio lies within one per cent of boundary, where the four
// decimals of a rewritten price can tip the choice of factor either way.
bool Near(double ratio, double boundary) { return std::fabs(ratio / boundary - 1) < 0.01; }

std::string Escaped(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char code[8];
      snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    }
  }
  return out;
}

[[noreturn]] void Fail(const char* what, const Text80& record, const Text80& reference, const Text80& once,
                       const Text80& twice) {
  fprintf(stderr, "records_fuzz: %s\n record    [%s]\n reference [%s]\n once      [%s]\n twice     [%s]\n",
          what, Escaped(record.View()).c_str(), Escaped(reference.View()).c_str(),
          Escaped(once.View()).c_str(), Escaped(twice.View()).c_str());
  abort();
}

void CheckRepair(const RunState& state, const Text80& record, const Text80& reference) {
  Text80 once = RepairPrices(state, record, reference);
  // The merge reads the reference once for a whole file; that way must give
  // the same record.
  ScaleFinding finding;
  Text80 viaRead = RepairPrices(state, record, ReadPriceReference(state, reference), &finding);
  if (viaRead.View() != once.View())
    Fail("reference read once gives another record", record, reference, once, viaRead);
  // Too long once repaired: the record stands whole, never cut.
  if (finding.wouldNotFit) {
    if (once.View() != record.View())
      Fail("a record too long once repaired was changed", record, reference, once, {});
    return;
  }

  std::vector<std::string_view> before = Fields(record.View());
  std::vector<std::string_view> after = Fields(once.View());
  if (before.size() != after.size()) Fail("field count changed", record, reference, once, {});
  if (after[0] != before[0]) Fail("date changed", record, reference, once, {});
  // Only prices followed by a comma are rewritten: the volume, the open
  // interest and a short record's last field keep their text.
  const size_t firstKept = std::min<size_t>(5, before.size() - 1);
  for (size_t i = firstKept; i < before.size(); ++i) {
    if (after[i] != before[i]) Fail("volume or open interest changed", record, reference, once, {});
  }
  for (size_t i = 1; i < firstKept; ++i) {
    std::string_view price = after[i];
    // A price pushed past the range of double by the factor is written as
    // %.4f writes it.
    if (price == "inf" || price == "-inf") continue;
    size_t point = price.find('.');
    if (point == std::string_view::npos || price.size() - point != 5) {
      Fail("price not written with four decimals", record, reference, once, {});
    }
  }

  // An empty reference measures the record against itself, and a second
  // pass would measure it against the first one's result: not the same
  // question.
  if (reference.Empty()) return;
  // "inf" reads back as 0: a price past the range of double does not survive
  // a second pass, whatever the rule.
  for (size_t i = 1; i < firstKept; ++i) {
    if (after[i].ends_with("inf")) return;
  }
  double close = CloseOf(record.View());
  double onceClose = CloseOf(once.View());
  double referenceClose = NormaliseReferenceClose(state, CloseOf(reference.View()));
  bool measurable = close > 0 && referenceClose > 0;
  if (measurable) {
    double ratio = close / referenceClose;
    if (close < 0.01 || onceClose < 0.01) return;  // four decimals are too coarse there
    // Where rounding to four decimals can move a close across the tenfold
    // test or the edge of the hundredfold band.
    const double root = std::sqrt(10.0);
    for (double boundary : {0.1, 10.0, 0.01 / root, 0.01 * root, 100 / root, 100 * root}) {
      if (Near(ratio, boundary)) return;
    }
  }
  Text80 twice = RepairPrices(state, once, reference);
  if (twice.View() != once.View()) Fail("second repair changed the record", record, reference, once, twice);
}

// The four prices a comma ends, each the record's price times one factor:
// the one the hundredfold rule gives, within the rounding to four decimals.
void CheckOneRatio(const RecordsInput& input, const Text80& record, const Text80& reference,
                   const Text80& repaired) {
  // Too long once repaired: it stands, unscaled.
  if (model::RepairWouldNotFit(model::Cut(input.currentSymbol), record.View(), reference.View())) return;
  double factor = model::ScaleFactor(model::Cut(input.currentSymbol), record.View(), reference.View());
  std::vector<std::string> before = model::Fields(record.View());
  std::vector<std::string> after = model::Fields(repaired.View());
  if (before.size() != after.size()) Fail("field count changed", record, reference, repaired, {});
  for (size_t i = 1; i + 1 < before.size() && i <= 4; ++i) {
    double was = model::Number(before[i]);
    double now = model::Number(after[i]);
    double want = was * factor;
    if (!std::isfinite(want) || std::fabs(want) > 1e11) continue;  // four decimals no longer exact
    if (std::fabs(now - want) > 0.00005 + std::fabs(want) * 1e-12)
      Fail("a price not scaled by the hundredfold rule's factor", record, reference, repaired, {});
  }
}

void CheckAgainstModel(const RunState& state, const RecordsInput& input) {
  Text80 record(input.record);
  Text80 reference(input.reference);
  const std::string symbol = model::Cut(input.currentSymbol);

  ScaleFinding finding;
  Text80 repaired = RepairPrices(state, record, ReadPriceReference(state, reference), &finding);
  CheckOneRatio(input, record, reference, repaired);
  // What the merge says of the record and what --check counts.
  if (finding.factor != model::ScaleFactor(symbol, record.View(), reference.View()))
    Fail("factor differs from the model", record, reference, repaired, {});
  if (finding.tenfoldOff != model::TenfoldOff(symbol, record.View(), reference.View()))
    Fail("tenfold test differs from the model", record, reference, repaired, {});
  if (finding.LeftAsItIs() == model::StandingRatio(symbol, record.View(), reference.View()).empty())
    Fail("a record standing tenfold off differs from the model", record, reference, repaired, {});
  if (finding.wouldNotFit != model::RepairWouldNotFit(symbol, record.View(), reference.View()))
    Fail("a record too long once repaired differs from the model", record, reference, repaired, {});
  std::string want = model::RepairedPrices(symbol, record.View(), reference.View());
  if (repaired.View() != want)
    Fail("repair differs from the model", record, reference, repaired, Text80(want));

  Text80 dropped = DropZeroFields(record);
  // Exactly the fields whose number is not 0, in their order.
  std::vector<std::string> nonZero;
  for (const std::string& field : model::Fields(record.View())) {
    if (model::Number(field) != 0) nonZero.push_back(field);
  }
  std::vector<std::string> kept =
      dropped.Empty() ? std::vector<std::string>() : model::Fields(dropped.View());
  if (kept != nonZero && dropped.Length() < Text80::kCapacity)
    Fail("index cleaning kept other fields than those not 0", record, {}, dropped, {});
  if (dropped.View() != model::WithoutZeroFields(record.View()))
    Fail("index cleaning differs from the model", record, {}, dropped,
         Text80(model::WithoutZeroFields(record.View())));

  // Month labels use the run's year digit, or the current year's when no
  // futures quote named one.
  char digit = input.yearDigit != '\0' ? input.yearDigit
                                       : (input.currentYear2.size() >= 2 ? input.currentYear2[1] : '\0');
  Text80 line = DescribeHistoryFile(state, input.record);
  std::string line2 = model::CatalogueLine(input.record, input.indexMode, digit);
  if (line.View() != line2) Fail("catalogue line differs from the model", record, {}, line, Text80(line2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RecordsInput input = DecodeRecordsInput(data, size);
  // Two-digit years are read in a window that follows the clock's year:
  // each input gets one of a few years, the century's turns among them.
  static constexpr int kClockYears[] = {2027, 2057, 2069, 2099, 2100};
  const int clockYear = kClockYears[size % 5];
  SetClockDate(clockYear, 6, 30);
  model::SetClockYear(clockYear);
  auto state = std::make_unique<RunState>();
  state->host = &ProcessHost();
  state->indexMode = input.indexMode;
  state->yearDigit = input.yearDigit;
  state->currentYear2 = Text80(input.currentYear2);
  state->currentSymbol = Text80(input.currentSymbol);
  Text80 reference(input.reference);
  Text80 record(input.record);

  QuietConsole console;
  CheckAgainstModel(*state, input);
  double value = ReadNumber(input.record);
  if (!std::isfinite(value)) abort();
  (void)FourDecimals(value);
  CheckRepair(*state, record, reference);

  // Index cleaning only drops fields: what stays is in the record's order,
  // and a second pass finds nothing more to drop.
  Text80 dropped = DropZeroFields(record);
  if (DropZeroFields(dropped).View() != dropped.View()) {
    Fail("second index cleaning changed the record", record, {}, dropped, DropZeroFields(dropped));
  }
  (void)NthPosition(",", input.record, static_cast<int>(size % 12));
  (void)DescribeHistoryFile(*state, input.record);
  return 0;
}
