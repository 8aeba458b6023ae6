// Quote-line recognition and normalisation, contract naming and the rule for
// names that come from quote lines.
#include <cstdlib>
#include <memory>

#include "fuzz_inputs.h"
#include "fuzz_support.h"
#include "intake/naming.h"
#include "intake/quote_file.h"
#include "state/run_end.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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

  Text80 canonical = line;
  switch (ClassifyQuoteLine(line)) {
    case QuoteForm::kComma:
      canonical = NormaliseCommaLine(line, fileName);
      break;
    case QuoteForm::kIndex:
      canonical = NormaliseIndexLine(line, fileName, year2);
      break;
    default:
      break;
  }
  if (canonical.Length() > Text80::kCapacity) abort();
  try {
    Text80 name = NameContract(*state, canonical);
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
