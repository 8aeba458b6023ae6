// Quote-line recognition and normalisation, contract naming and the rule for
// names that come from quote lines, compared with the model of model.h: the
// form, the canonical line, and for a futures line its symbol (SL filed as
// SI), month code, year digit and history file name.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "catalogue/catalogue_line.h"
#include "fuzz_inputs.h"
#include "fuzz_support.h"
#include "host/files.h"
#include "host/host.h"
#include "intake/naming.h"
#include "intake/quote_file.h"
#include "intake/quote_record.h"
#include "model.h"
#include "state/run_end.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view expected, std::string_view actual) {
  fprintf(stderr, "quote_line_fuzz: %s\nexpected [%s]\nactual   [%s]\n", what, Shown(expected).c_str(),
          Shown(actual).c_str());
  abort();
}

// Months 1 to 12 spell the month codes in calendar order.
void CheckMonthCodes() {
  std::string spelled;
  for (int month = 1; month <= 12; ++month) spelled += MonthCodeOfMonth(Text80(std::to_string(month)));
  if (spelled != "FGHJKMNQUVXZ") Fail("month codes of 1 to 12", "FGHJKMNQUVXZ", spelled);
  spelled.clear();
  for (int month = 1; month <= 12; ++month)
    spelled += MonthCodeOfMonth(Text80((month < 10 ? "0" : "") + std::to_string(month)));
  if (spelled != "FGHJKMNQUVXZ") Fail("month codes of 01 to 12", "FGHJKMNQUVXZ", spelled);
}

// Every row of the description tables, under every month code, in the run's
// contract year and another, and every grain and index, as the model
// describes it: a row found only by luck is found here at once.
void CheckDescriptionTables() {
  RunState state;
  state.host = &ProcessHost();
  state.yearDigit = '3';
  auto check = [&](const std::string& name) {
    const std::string want = model::CatalogueLine(name, state.indexMode, state.yearDigit);
    const Text80 line = DescribeHistoryFile(state, name);
    if (line.View() != want) Fail(("catalogue line of " + name).c_str(), want, line.View());
  };
  const std::string months = std::string(model::kMonthCodes) + "AO";
  for (const std::string& code : model::FuturesCodes()) {
    for (char month : months) {
      for (char digit : {'3', '4'}) check(code + "-" + month + digit + ".PRN");
    }
  }
  for (char grain : model::GrainLetters()) {
    for (char month : months) check(std::string{grain, '-', month, '3'} + ".PRN");
  }
  check("QQ-H3.PRN");
  state.indexMode = true;
  for (const std::string& code : model::IndexCodes()) check(code + ".PRN");
  check("$NOSUCH.PRN");
}

QuoteForm FormOf(model::Form form) {
  switch (form) {
    case model::Form::kSpace:
      return QuoteForm::kSpace;
    case model::Form::kComma:
      return QuoteForm::kComma;
    case model::Form::kIndex:
      return QuoteForm::kIndex;
    default:
      return QuoteForm::kNone;
  }
}

std::vector<std::string> Strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}
std::string Joined(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += "[" + v + "]";
  return out;
}
std::string TrailingBlanksOff(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The record test: whether the line is a record and, when it is none, why,
// as the model says; a record is placed as its canonical line.
void CheckRecordTest(QuoteForm form, const QuoteLineInput& input, const Text80& line, const Text80& fileName,
                     const Text80& year2, const Text80& canonical) {
  const std::string modelLine = model::Cut(input.line);
  // Past the 80th byte, anything but blanks would be lost.
  const bool pastColumn80 =
      input.line.size() > model::kCap && input.line.find_first_not_of(' ', model::kCap) != std::string::npos;
  switch (form) {
    case QuoteForm::kSpace:
    case QuoteForm::kComma: {
      const bool comma = form == QuoteForm::kComma;
      const std::string layout = comma ? CommaLayoutFault(line) : SpaceLayoutFault(line);
      const std::string modelLayout = comma ? model::CommaLayout(modelLine) : model::SpaceLayout(modelLine);
      if (layout != modelLayout) Fail("layout verdict differs from the model", modelLayout, layout);
      if (!layout.empty()) return;
      const size_t valuesFrom = comma ? 7 : 13;
      const std::vector<std::string> values =
          model::Values(std::string_view(modelLine).substr(std::min(valuesFrom, modelLine.size())), comma);
      // The views point into the text they were split from.
      const Text80 valueText = line.From(valuesFrom + 1);
      const std::vector<std::string_view> programValues = QuoteValues(valueText.View(), comma);
      if (Strings(programValues) != values)
        Fail("quote values differ from the model", Joined(values), Joined(Strings(programValues)));
      const std::string whole = comma ? model::CommaFormLineWhole(modelLine, fileName.View()) : modelLine;
      // Each step of the rewriting cuts at 80, so the line may end a byte short.
      if (!std::string_view(whole).starts_with(canonical.View()))
        Fail("whole canonical line does not begin with the cut one", whole, canonical.View());
      const QuoteRecord record = TestFuturesQuote(canonical, programValues, pastColumn80);
      // Cut where the rewriting lost a value or part of one, not a blank.
      const std::string cutLine = model::CommaFormLine(modelLine, fileName.View());
      const bool cut =
          comma && model::Values(std::string_view(cutLine).substr(std::min<size_t>(13, cutLine.size())),
                                 false) != values;
      const std::string fault = model::FuturesFault(whole, values, pastColumn80, cut);
      if (record.fault != fault) Fail("record test differs from the model", fault, record.fault);
      const std::string placed = cut ? model::CompactLine(whole, values) : TrailingBlanksOff(whole);
      if (fault.empty() && record.line.View() != placed)
        Fail("record's line is not the canonical line", placed, record.line.View());
      return;
    }
    case QuoteForm::kIndex: {
      const std::string fault = IndexQuoteFault(fileName, year2, line.View(), pastColumn80);
      const std::string want = model::IndexFault(fileName.View(), year2.View(), modelLine, pastColumn80);
      if (fault != want) Fail("index record test differs from the model", want, fault);
      return;
    }
    default:
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool monthCodesChecked = (CheckMonthCodes(), CheckDescriptionTables(), true);
  (void)monthCodesChecked;
  // Real dates are read in the window of 2027: 58 is 1958, 57 is 2057.
  static const bool clockSet = (SetClockDate(2027, 1, 4), model::SetClockYear(2027), true);
  (void)clockSet;
  QuoteLineInput input = DecodeQuoteLineInput(data, size);
  Text80 fileName(input.fileName);
  Text80 year2(input.year2);
  Text80 line(input.line);

  QuietConsole console;
  EmptyScratchDir();
  auto state = std::make_unique<RunState>();
  state->host = &ProcessHost();
  state->historyDir = ScratchDir().string() + "/";
  state->indexMode = input.indexMode;
  state->currentYear2 = year2;

  const std::string modelLine = model::Cut(input.line);
  const model::Form modelForm = model::FormOf(modelLine);
  QuoteForm form = ClassifyQuoteLine(line);
  if (form != FormOf(modelForm)) Fail("form differs from the model", "", line.View());
  Text80 canonical = line;
  std::string modelCanonical = modelLine;
  switch (form) {
    case QuoteForm::kComma:
      canonical = NormaliseCommaLine(line, fileName);
      modelCanonical = model::CommaFormLine(modelLine, fileName.View());
      break;
    case QuoteForm::kIndex:
      canonical = NormaliseIndexLine(line, fileName, year2);
      modelCanonical = model::IndexFormLine(modelLine, fileName.View(), year2.View());
      break;
    default:
      break;
  }
  if (canonical.Length() > Text80::kCapacity) abort();
  if (canonical.View() != modelCanonical)
    Fail("canonical line differs from the model", modelCanonical, canonical.View());
  CheckRecordTest(form, input, line, fileName, year2, canonical);

  try {
    Text80 name = NameContract(*state, canonical);
    if (input.indexMode) {
      // The text before the first comma; none without a comma.
      size_t comma = modelCanonical.find(',');
      std::string want =
          model::Cut((comma == std::string::npos ? "" : modelCanonical.substr(0, comma)) + ".PRN");
      if (name.View() != want) Fail("index name differs from the model", want, name.View());
    } else {
      model::Contract contract = model::FuturesContract(modelCanonical);
      if (contract.named) {
        if (name.View() != contract.name)
          Fail("contract name differs from the model", contract.name, name.View());
        if (state->currentSymbol.View() != contract.symbol)
          Fail("symbol differs from the model", contract.symbol, state->currentSymbol.View());
        if (state->yearDigit != contract.yearDigit || state->quoteMonthCode != contract.quoteMonthCode)
          Fail("year digit or quote month differs from the model",
               std::string{contract.yearDigit, contract.quoteMonthCode},
               std::string{state->yearDigit, state->quoteMonthCode});
      }
    }
    bool plain = IsPlainHistoryName(name);
    // A plain name never leads out of the history folder.
    if (plain && (name.Contains("/") || name.Contains("\\") || name.Contains(":"))) abort();
    (void)UpgradeContractName(*state, name);
    (void)FixContractName(*state, name);
  } catch (const RunEnd&) {
    // A refused file operation ends a run; that is a clean outcome here.
  }
  return 0;
}
