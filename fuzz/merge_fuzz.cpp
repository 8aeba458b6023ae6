// MergeQuote on one history file with fuzzed content, quote data and
// options, in both modes. The merge of the last quote file of a run is
// checked against a slow reference: the lines read, less headers, the -c
// range and every later line of a date already kept, cleaned as the options
// say, the new record replacing or joining them, sorted by date.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cleaning/index_cleaning.h"
#include "cleaning/price_repair.h"
#include "fuzz_inputs.h"
#include "fuzz_support.h"
#include "history/date_order.h"
#include "history/line_table.h"
#include "history/merge.h"
#include "state/run_end.h"

namespace {

std::string_view KeyOf(std::string_view line) { return line.substr(0, 6); }
bool IsHeader(std::string_view line) { return KeyOf(line) == "\"Date\""; }

struct Expected {
  std::vector<std::string> lines;  // in date order
  bool tableFull = false;          // more records than the line table holds
};

Expected ReferenceFinalStage(const RunState& state, const MergeInput& input) {
  std::vector<std::string> read = SplitTextLines(input.history);
  if (read.empty()) read.emplace_back();  // an empty file is still read once

  Text80 record(input.quoteData);
  if (!state.indexMode) {
    DateToKey(record);
    SpacesToCommas(record);
  }
  std::vector<std::string> kept;
  Text80 reference;
  Text80 previous;
  auto cleanRecord = [&](const Text80& r) {
    if (state.indexMode) return DropZeroFields(r);
    return reference.Empty() ? r : RepairPrices(state, r, reference);
  };
  auto keptKey = [&](std::string_view key) {
    return std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return KeyOf(k) == key; });
  };

  for (const std::string& text : read) {
    // The reference is the first line kept, taken in the pass after it.
    if (reference.Empty()) reference = previous;
    Text80 line(text);
    if (IsHeader(line.View())) line.Clear();
    if (state.clean) {
      SpacesToCommas(line);
      int comma = line.Pos(",");
      Text80 date = comma != 0 ? line.Copy(1, comma - 1) : Text80();
      if (!state.loDate.Empty() && CompareDates(state.loDate, date) <= 0 &&
          CompareDates(date, state.hiDate) <= 0)
        line.Clear();
      if (!line.Empty()) {
        line = state.indexMode ? DropZeroFields(line) : RepairPrices(state, line, reference);
      }
    }
    if (!line.Empty() && keptKey(KeyOf(line.View()))) line.Clear();
    if (state.overwrite && KeyOf(line.View()) == KeyOf(record.View())) {
      record = cleanRecord(record);
      line = record;
    }
    if (!line.Empty()) kept.push_back(line.Str());
    previous = line;
  }
  // A file whose only record is its first still gives the new one a scale.
  if (reference.Empty() && !kept.empty()) reference = Text80(kept.front());
  record = cleanRecord(record);
  if (!keptKey(KeyOf(record.View()))) kept.push_back(record.Str());

  Expected expected;
  expected.tableFull = kept.size() > static_cast<size_t>(LineTable::kMaxLines);
  std::sort(kept.begin(), kept.end(),
            [](const std::string& a, const std::string& b) { return CompareDates(KeyOf(a), KeyOf(b)) < 0; });
  expected.lines = std::move(kept);
  return expected;
}

// What a later read of the file sees as records: headers and empty lines
// are passed over.
std::vector<std::string> Records(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& l) { return l.empty() || IsHeader(l); });
  return lines;
}

[[noreturn]] void Fail(const char* what, const std::vector<std::string>& expected,
                       const std::vector<std::string>& actual) {
  fprintf(stderr, "merge_fuzz: %s\nexpected %zu lines:\n", what, expected.size());
  for (const std::string& l : expected) fprintf(stderr, "  [%s]\n", l.c_str());
  fprintf(stderr, "actual %zu lines:\n", actual.size());
  for (const std::string& l : actual) fprintf(stderr, "  [%s]\n", l.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MergeInput input = DecodeMergeInput(data, size);
  auto state = std::make_unique<RunState>();
  state->indexMode = input.indexMode;
  state->overwrite = input.overwrite;
  state->clean = input.clean;
  state->fileCount = 2;
  state->fileNumber = input.finalStage ? 2 : 1;
  state->currentSymbol = Text80(input.currentSymbol);
  state->loDate = Text80(input.loDate);
  state->hiDate = Text80(input.hiDate);

  QuietConsole console;
  EmptyScratchDir();
  const std::string path = (ScratchDir() / "SP-H3.PRN").string();
  if (input.existed) WriteScratchFile("SP-H3.PRN", input.history);

  Expected expected;
  if (input.existed && input.finalStage) expected = ReferenceFinalStage(*state, input);

  int status = 0;
  try {
    MergeQuote(*state, path, Text80(input.quoteData), input.existed);
  } catch (const RunEnd& end) {
    status = end.status;
  }
  std::string after = ReadBytes(path);

  if (status != 0) {
    // Only the line table's limit may end a merge of a readable file, and
    // it ends it before anything is written.
    if (status != 1) abort();
    if (input.existed && after != input.history) Fail("file changed by a merge that failed", {}, {});
    if (input.existed && input.finalStage && !expected.tableFull)
      Fail("merge ended early", expected.lines, {});
    return 0;
  }

  std::vector<std::string> actual = Records(SplitTextLines(after));
  if (!input.existed) {
    Text80 record(input.quoteData);
    if (!state->indexMode) {
      DateToKey(record);
      SpacesToCommas(record);
    } else {
      record = DropZeroFields(record);
    }
    std::vector<std::string> one = Records({record.Str()});
    if (actual != one) Fail("new file does not hold the record alone", one, actual);
  } else if (input.finalStage) {
    if (expected.tableFull) Fail("more records than the table holds were kept", {}, actual);
    std::vector<std::string> want = Records(expected.lines);
    // The overwriting record is cleaned after its key was compared, and a
    // date shorter than six bytes lets the cleaning change that key: then
    // two records of one key stay, in the sort's own order of equal keys.
    // The keys still rise, and the records are the reference's.
    for (size_t i = 1; i < actual.size(); ++i) {
      if (CompareDates(KeyOf(actual[i - 1]), KeyOf(actual[i])) > 0) Fail("keys out of order", want, actual);
    }
    auto byKeyThenText = [](std::vector<std::string> lines) {
      std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        auto byKey = CompareDates(KeyOf(a), KeyOf(b));
        return byKey != 0 ? byKey < 0 : a < b;
      });
      return lines;
    };
    if (byKeyThenText(actual) != byKeyThenText(want))
      Fail("final stage differs from the reference", want, actual);
  }
  return 0;
}
