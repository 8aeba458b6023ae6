#include "history/merge.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "cleaning/index_cleaning.h"
#include "cleaning/price_repair.h"
#include "history/line_table.h"
#include "host/console.h"
#include "host/files.h"
#include "state/run_end.h"

namespace {

constexpr int kKeyLength = 6;
// While a file is read a reserve is kept; the final step needs room for one
// more stored line of 81 bytes only.
constexpr int32_t kReadingReserve = 2048;
constexpr int32_t kOneLineReserve = 80;

// The first six bytes, which identify a record; a view, as it is taken for
// every line of every file read.
std::string_view KeyOf(std::string_view line) { return line.substr(0, kKeyLength); }

// Six bytes of a constant compare inline; a view's own comparison calls out.
bool IsHeader(std::string_view line) {
  return line.size() >= 6 && std::memcmp(line.data(), "\"Date\"", 6) == 0;
}

// Whether line holds a blank; eight bytes a step, as every line of a file is
// tested while the file is still clean.
bool HoldsBlank(std::string_view line) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  size_t i = 0;
  for (; i + 8 <= line.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, line.data() + i, 8);
    w ^= ' ' * kOnes;  // a blank becomes a zero byte
    if (((w - kOnes) & ~w & 0x80 * kOnes) != 0) return true;
  }
  for (; i < line.size(); ++i) {
    if (line[i] == ' ') return true;
  }
  return false;
}

// Releases the merge's lines on every way out, the failure exits included.
struct LinesRelease {
  LineTable& table;
  ~LinesRelease() { FreeLines(table); }
};

[[noreturn]] void OutOfMemory(LineTable& table, int32_t figure) {
  WriteLine("Out of Memory!  Only " + std::to_string(figure) + " left!");
  WriteLine("Free some more memory, and then rerun program.");
  FreeLines(table);
  EndRun(1);
}

// Reading the host's free-memory figure costs a system call or two, too much
// for every line of a long file. The figure is read again only when the last
// reading, less one block for each line stored since, is no longer above the
// reserve, so a shortage is always judged on a fresh figure.
struct FreeBlockGauge {
  int32_t reserve;
  int64_t estimate = -1;  // unknown until the first reading
};

// True when the largest free block exceeds the reserve before one more store.
bool RoomForOneLine(FreeBlockGauge& gauge) {
  if (gauge.estimate <= gauge.reserve) {
    gauge.estimate = LargestFreeBlock();
    if (gauge.estimate <= gauge.reserve) return false;
  }
  gauge.estimate -= static_cast<int64_t>(sizeof(Text80));
  return true;
}

// Stores line into the next slot and notes whether the keys are still rising.
// Out of memory shows the largest free block while the file is read and the
// total free memory at the final step.
void StoreNext(LineTable& table, int& lineCount, std::string_view line, FreeBlockGauge& gauge, bool finalStep,
               bool& alreadyClean, bool& keysRising) {
  ++lineCount;
  if (!RoomForOneLine(gauge)) {
    OutOfMemory(table, finalStep ? TotalFreeMemory() : static_cast<int32_t>(gauge.estimate));
  }
  StoreLine(table, lineCount, line);
  if (lineCount > 1 && !DateKeyRises(table, lineCount)) {
    alreadyClean = false;
    keysRising = false;
  }
}

// The record cleaned as its mode requires; a futures record needs a
// reference from the file.
Text80 CleanRecord(const RunState& state, const Text80& record, const Text80& referenceRecord,
                   const PriceReference& priceReference) {
  if (state.indexMode) return DropZeroFields(record);
  if (!referenceRecord.Empty()) return RepairPrices(state, record, priceReference);
  return record;
}

// True when the user chose to skip the file; A ends the run.
bool AskAfterReadError(LineTable& table, int error, const std::string& historyPath) {
  Beep();
  WriteLine("* Error " + std::to_string(error) + " while reading file " + historyPath + "!");
  Write("(S)kip file and continue or (A)bort to DOS? ");
  if (AskKey("SA", 'S') == 'S') return true;
  FreeLines(table);
  EndRun(1);
}

}  // namespace

void DateToKey(Text80& text) {
  // Shorter text cannot hold MM/DD/YY and is left as it is.
  if (text.Length() < 8) return;
  const char month[2] = {text.At(1), text.At(2)};
  const char day[2] = {text.At(4), text.At(5)};
  const char year[2] = {text.At(7), text.At(8)};
  const char key[8] = {year[0], year[1], month[0], month[1], day[0], day[1], ' ', ' '};
  for (int pos = 1; pos <= 8; ++pos) text.Set(pos, key[pos - 1]);
}

void SpacesToCommas(Text80& text) {
  if (text.Contains(",")) return;
  Text80 result;
  bool inBlanks = false;
  for (char c : text.View()) {
    if (c == ' ') {
      if (!inBlanks) result.Append(',');
      inBlanks = true;
    } else {
      result.Append(c);
      inBlanks = false;
    }
  }
  text = result;
}

void MergeQuote(RunState& state, const std::string& historyPath, const Text80& quoteData, bool existed) {
  LineTable& table = TableOf(state.historyLines);
  Text80 record = quoteData;
  Text80 referenceRecord;
  PriceReference priceReference;  // the reference close, read once for all records
  ClearLines(table);
  LinesRelease release{table};
  int lineCount = 0;
  bool overwritten = false;
  bool alreadyClean = true;
  bool keysRising = true;
  const bool lastQuoteFile = state.fileNumber == state.fileCount;
  FreeBlockGauge readingGauge{kReadingReserve};

  if (!state.indexMode) {
    DateToKey(record);
    SpacesToCommas(record);
  }

  if (existed && (state.overwrite || lastQuoteFile || state.clean)) {
    // Each line is looked at where the reader holds it and copied only into
    // its slot; a line that cleaning or an overwrite changes is made here.
    TextLineReader reader(historyPath);
    std::string_view read;
    bool haveLine = reader.NextView(read);
    Text80 changed;
    Text80 previous;  // the line as the last pass left it, kept while there is no reference
    // At least one pass: an empty file gives one empty line. A failed read
    // is met by the pass after the lines read before it.
    do {
      if (referenceRecord.Empty()) {
        referenceRecord = previous;
        priceReference = ReadPriceReference(state, referenceRecord);
      }

      std::string_view line;
      if (haveLine) {
        line = read;
      } else if (reader.readError() != 0) {
        if (AskAfterReadError(table, reader.readError(), historyPath)) return;
      }

      if (!line.empty() && IsHeader(line)) line = {};
      if (alreadyClean && HoldsBlank(line)) alreadyClean = false;

      if (state.clean) {
        changed.Assign(line);
        SpacesToCommas(changed);
        int comma = changed.Pos(",");
        Text80 date = comma != 0 ? changed.Copy(1, comma - 1) : Text80();
        if (!state.loDate.Empty() && state.loDate <= date && date <= state.hiDate) changed.Clear();
        if (!changed.Empty()) {
          changed = state.indexMode ? DropZeroFields(changed) : RepairPrices(state, changed, priceReference);
        }
        line = changed.View();
      }

      if (!line.empty() && HasKey(table, line, lineCount, 1, kKeyLength)) {
        ResetProgressDots();
        WriteLine("   * Removed Duplicate Data (Final Cleaning Stage)...   " + historyPath + ", " +
                  std::string(KeyOf(line)));
        line = {};
        ++state.placedCount;
        alreadyClean = false;
      }

      // Set only when it changes, so a long file does not repeat the colour.
      if (CurrentTextColour() != kYellow) SetTextColour(kYellow);

      if (state.overwrite && KeyOf(line) == KeyOf(record.View())) {
        ResetProgressDots();
        WriteLine(std::string("   ") + '\x19' + " Duplicate Data, Overwriting...");
        record = CleanRecord(state, record, referenceRecord, priceReference);
        changed = record;
        line = changed.View();
        overwritten = true;
        alreadyClean = false;
      }

      if (!line.empty()) {
        StoreNext(table, lineCount, line, readingGauge, false, alreadyClean, keysRising);
      }
      // The next read may move the block this line lies in.
      if (referenceRecord.Empty()) previous.Assign(line);
      haveLine = reader.NextView(read);
    } while (haveLine || reader.readError() != 0);
  }

  ++state.placedCount;
  // A record that replaced a line was cleaned then and stored so; cleaning it
  // again would report another record than the file holds (a second repair
  // can move prices again).
  if (!overwritten) record = CleanRecord(state, record, referenceRecord, priceReference);
  const bool found = HasKey(table, record, lineCount, 1, kKeyLength);
  if (!found) {
    FreeBlockGauge finalGauge{kOneLineReserve};
    StoreNext(table, lineCount, record, finalGauge, true, alreadyClean, keysRising);
  }
  // The table never holds two equal keys, so keys that already rise are in
  // the one order any sort gives them: the sort would move nothing.
  if (lastQuoteFile && !alreadyClean && !keysRising) SortLines(table, 1, lineCount, 1, kKeyLength);

  if (!existed || (lastQuoteFile && !alreadyClean) || state.clean || overwritten) {
    std::vector<std::string_view> lines;
    lines.reserve(lineCount);
    for (int slot = 1; slot <= lineCount; ++slot) lines.push_back(LineAt(table, slot).View());
    ReplaceTextFile(historyPath, lines);
  } else if (!found) {
    AppendTextLine(historyPath, record.View());
  }

  Write("\r");
  state.lastRecord = record;
}
