// MergeQuote on a scratch history folder with fuzzed history content, quote
// data and options, in both modes.
#include <fuzzer/FuzzedDataProvider.h>

#include <memory>

#include "fuzz_support.h"
#include "history/merge.h"
#include "run/run_end.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  auto state = std::make_unique<RunState>();
  state->indexMode = input.ConsumeBool();
  state->overwrite = input.ConsumeBool();
  state->clean = input.ConsumeBool();
  bool existed = input.ConsumeBool();
  state->fileCount = 2;
  state->fileNumber = input.ConsumeBool() ? 2 : 1;
  state->currentSymbol = Text80(input.ConsumeBytesAsString(2));
  state->loDate = Text80(input.ConsumeRandomLengthString(8));
  state->hiDate = Text80(input.ConsumeRandomLengthString(8));
  Text80 quoteData(input.ConsumeRandomLengthString(100));
  std::string history = input.ConsumeRemainingBytesAsString();

  QuietConsole console;
  EmptyScratchDir();
  if (existed) WriteScratchFile("SP-H3.PRN", history);
  std::string path = ScratchDir().string() + "/SP-H3.PRN";
  try {
    MergeQuote(*state, path, quoteData, existed);
  } catch (const RunEnd& end) {
    // Only the line table's limit may end a merge of a readable file.
    if (end.status != 1) abort();
  }
  return 0;
}
