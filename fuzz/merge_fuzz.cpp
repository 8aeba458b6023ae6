// MergeQuote on one history file with fuzzed content, quote data and
// options, in both modes, checked against the model of model.h, which knows
// nothing of the program: the file's bytes afterwards, the record as finally
// formed, the count of duplicates removed and of the quote placed, and the
// lines that close the merge (records that stand tenfold off or too long
// once repaired, a day held), and a file left alone for data after its end
// mark.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_inputs.h"
#include "fuzz_support.h"
#include "history/line_table.h"
#include "history/merge.h"
#include "host/files.h"
#include "host/host.h"
#include "model.h"
#include "state/run_end.h"

namespace {

std::string_view KeyOf(std::string_view line) { return line.substr(0, 6); }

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

[[noreturn]] void Fail(const char* what, std::string_view expected, std::string_view actual) {
  fprintf(stderr, "merge_fuzz: %s\nexpected [%s]\nactual   [%s]\n", what, Escaped(expected).c_str(),
          Escaped(actual).c_str());
  abort();
}

// Records by key, then text: the order of equal keys is the sort's own.
std::vector<std::string> ByKeyThenText(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    auto byKey = KeyOf(a).compare(KeyOf(b));
    return byKey != 0 ? byKey < 0 : a < b;
  });
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MergeInput input = DecodeMergeInput(data, size);
  // Two-digit years are read in a window that follows the clock's year:
  // each input gets one of a few years, the century's turns among them.
  static constexpr int kClockYears[] = {2027, 2057, 2069, 2099, 2100};
  const int clockYear = kClockYears[size % 5];
  SetClockDate(clockYear, 6, 30);
  model::SetClockYear(clockYear);
  auto state = std::make_unique<RunState>();
  state->host = &ProcessHost();
  state->indexMode = input.indexMode;
  state->overwrite = input.overwrite;
  state->clean = input.clean;
  state->fileCount = 2;
  state->fileNumber = input.finalStage ? 2 : 1;
  state->currentSymbol = Text80(input.currentSymbol);
  state->loDate = Text80(input.loDate);
  state->hiDate = Text80(input.hiDate);

  model::MergeOptions options;
  options.indexMode = input.indexMode;
  options.overwrite = input.overwrite;
  options.clean = input.clean;
  options.lastQuoteFile = input.finalStage;
  options.symbol = model::Cut(input.currentSymbol);
  options.loDate = model::Cut(input.loDate);
  options.hiDate = model::Cut(input.hiDate);
  options.tableLimit = static_cast<size_t>(LineTable::kMaxLines);
  const model::MergeOutcome expected = model::Merge(options, input.history, input.existed, input.quoteData);

  QuietConsole console;
  EmptyScratchDir();
  const std::string path = (ScratchDir() / "SP-H3.PRN").string();
  if (input.existed) WriteScratchFile("SP-H3.PRN", input.history);

  int status = 0;
  bool dayHeld = false;
  try {
    dayHeld = MergeQuote(*state, path, Text80(input.quoteData), input.existed);
  } catch (const RunEnd& end) {
    status = end.status;
  }
  std::string after = ReadBytes(path);

  if (status != 0) {
    // Only the line table's limit may end a merge of a readable file, and
    // it ends it before anything is written.
    if (status != 1) abort();
    if (input.existed && after != input.history)
      Fail("file changed by a merge that failed", input.history, after);
    if (!expected.tableFull) Fail("merge ended early", expected.bytes, after);
    return 0;
  }
  if (expected.tableFull) Fail("more records than the table holds were kept", "", after);
  if (expected.longLineKept) {
    if (after != input.history) Fail("file with a long line rewritten", input.history, after);
    return 0;
  }
  if (expected.dataAfterMarkKept) {
    if (after != input.history) Fail("file with data after its end mark changed", input.history, after);
    // The merge's only line, and nothing placed.
    const std::string line = "* " + path + " holds data after an end-of-file mark (Ctrl-Z) at line " +
                             std::to_string(expected.markLine) + ": file not changed, quote skipped\n";
    if (console.sink.find(line) == std::string::npos ||
        console.sink.find("Removed Duplicate") != std::string::npos)
      Fail("the line of data after an end mark", line, console.sink);
    if (state->placedCount != 0)
      Fail("placed from a file left alone", "0", std::to_string(state->placedCount));
    return 0;
  }

  // Each duplicate removed counts once, and the quote once unless its day
  // was held.
  const int placed = (expected.dayHeld ? 0 : 1) + expected.duplicates;
  if (state->placedCount != placed)
    Fail("count of duplicates removed and quote placed", std::to_string(placed),
         std::to_string(state->placedCount));
  if (dayHeld != expected.dayHeld)
    Fail("day held", expected.dayHeld ? "held" : "not held", dayHeld ? "held" : "not held");
  if (state->lastRecord.View() != expected.record)
    Fail("record as finally formed", expected.record, state->lastRecord.View());

  // The merge's last lines, over the progress dots, then the CR the result
  // line starts after.
  std::string closing;
  // A key is shown as the console shows any text: a byte above 127 as \xNN.
  for (const std::string& line : expected.standing) closing += Shown("   * " + path + " " + line) + "\n";
  if (expected.dayHeld)
    closing += Shown("   = Day " + std::string(KeyOf(expected.record)) + " is already in " + path +
                     ": its record is kept (-o replaces it)") +
               "\n";
  if (!closing.empty()) closing = "\r" + std::string(10, ' ') + std::string(10, '\b') + closing;
  closing += "\r";
  const std::string& out = console.sink;
  if (!out.ends_with(closing))
    Fail("closing lines", closing, out.substr(out.size() - std::min(out.size(), closing.size() + 200)));
  if (expected.standing.empty() && !expected.dayHeld) {
    // Nothing said: the text before the last CR is no such line.
    std::string_view before = std::string_view(out).substr(0, out.size() - 1);
    if (before.ends_with("left as it is\n") || before.ends_with("(-o replaces it)\n"))
      Fail("a closing line the model does not have", "",
           out.substr(out.size() - std::min<size_t>(out.size(), 200)));
  }

  if (!expected.orderOpen) {
    if (after != expected.bytes) Fail("file differs from the model", expected.bytes, after);
    return 0;
  }
  // Two records of one key stay when cleaning changed the overwriting
  // record's key: the keys still rise, and the records are the model's.
  std::vector<std::string> actual = model::TextLines(after);
  for (size_t i = 1; i < actual.size(); ++i) {
    if (model::KeyBefore(KeyOf(actual[i]), KeyOf(actual[i - 1])))
      Fail("keys out of order", expected.bytes, after);
  }
  if (ByKeyThenText(actual) != ByKeyThenText(expected.lines))
    Fail("records differ from the model", expected.bytes, after);
  if (!after.ends_with("\r\n")) Fail("last line not ended", expected.bytes, after);
  return 0;
}
