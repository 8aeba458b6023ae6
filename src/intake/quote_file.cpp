#include "intake/quote_file.h"

#include "run/console.h"

QuoteForm ClassifyQuoteLine(const Text80&) { return QuoteForm::kNone; }
Text80 NormaliseCommaLine(const Text80& line, const Text80&) { return line; }
Text80 NormaliseIndexLine(const Text80& line, const Text80&, const Text80&) { return line; }

// Until quote files are read: only the header line the run's own tests need.
void ProcessQuoteFile(RunState& state, const Text80& name) {
  SetTextColour(kLightCyan);
  WriteLine("Processing Quote File: " + name.Str() + " (File #" + std::to_string(state.fileNumber) +
            " of " + std::to_string(state.fileCount) + ")");
}
