// Quote-line recognition and normalisation, contract naming and the rule for
// names that come from quote lines, compared with the model of model.h: the
// form, the canonical line, and for a futures line its symbol (SL filed as
// SI), month code, year digit and history file name.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_inputs.h"
#include "fuzz_support.h"
#include "intake/naming.h"
#include "intake/quote_file.h"
#include "model.h"
#include "state/run_end.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view expected, std::string_view actual) {
  fprintf(stderr, "quote_line_fuzz: %s\nexpected [%.*s]\nactual   [%.*s]\n", what,
          static_cast<int>(expected.size()), expected.data(), static_cast<int>(actual.size()), actual.data());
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool monthCodesChecked = (CheckMonthCodes(), true);
  (void)monthCodesChecked;
  QuoteLineInput input = DecodeQuoteLineInput(data, size);
  Text80 fileName(input.fileName);
  Text80 year2(input.year2);
  Text80 line(input.line);

  QuietConsole console;
  EmptyScratchDir();
  auto state = std::make_unique<RunState>();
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
