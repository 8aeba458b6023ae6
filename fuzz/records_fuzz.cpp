// The record cleaners, the catalogue line and the number reading.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <memory>

#include "catalogue/catalogue_line.h"
#include "cleaning/index_cleaning.h"
#include "cleaning/price_repair.h"
#include "fuzz_support.h"
#include "run/numbers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  auto state = std::make_unique<RunState>();
  state->indexMode = input.ConsumeBool();
  state->yearDigit = input.ConsumeIntegral<char>();
  state->currentYear2 = Text80(input.ConsumeBytesAsString(2));
  state->currentSymbol = Text80(input.ConsumeBytesAsString(2));
  Text80 reference(input.ConsumeRandomLengthString(90));
  std::string text = input.ConsumeRemainingBytesAsString();
  Text80 record(text);

  QuietConsole console;
  double value = ReadNumber(text);
  if (!std::isfinite(value)) abort();
  (void)FourDecimals(value);
  Text80 repaired = RepairPrices(*state, record, reference);
  if (repaired.Length() > Text80::kCapacity) abort();
  (void)DropZeroFields(record);
  (void)NthPosition(",", text, static_cast<int>(size % 12));
  (void)DescribeHistoryFile(*state, text);
  return 0;
}
