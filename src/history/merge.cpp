#include "history/merge.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "cleaning/index_cleaning.h"
#include "cleaning/price_repair.h"
#include "history/clean_notes.h"
#include "history/date_order.h"
#include "history/line_table.h"
#include "host/host.h"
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

// Whether -c's range, when one was given, holds date: LO <= date <= HI in
// date order, so a range across 2000 holds the days on both sides of it.
bool InDateRange(std::string_view date, const Text80& loDate, const Text80& hiDate) {
  if (loDate.Empty()) return false;
  return CompareDates(loDate.View(), date) <= 0 && CompareDates(date, hiDate.View()) <= 0;
}

// Releases the merge's lines on every way out, the failure exits included.
struct LinesRelease {
  LineTable& table;
  ~LinesRelease() { FreeLines(table); }
};

[[noreturn]] void OutOfMemory(LineTable& table, int32_t figure) {
  Host& host = *table.host;
  host.WriteLine("Out of Memory!  Only " + std::to_string(figure) + " left!");
  host.WriteLine("Free some more memory, and then rerun program.");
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
bool RoomForOneLine(Host& host, FreeBlockGauge& gauge) {
  if (gauge.estimate <= gauge.reserve) {
    gauge.estimate = host.LargestFreeBlock();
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
  Host& host = *table.host;
  if (!RoomForOneLine(host, gauge)) {
    OutOfMemory(table, finalStep ? host.TotalFreeMemory() : static_cast<int32_t>(gauge.estimate));
  }
  StoreLine(table, lineCount, line);
  if (lineCount > 1 && !DateKeyRises(table, lineCount)) {
    alreadyClean = false;
    keysRising = false;
  }
}

// A record cleaned, with its progress dot: the dots fill ten columns, then
// go back over them.
template <typename Clean>
Text80 WithProgressDot(Host& host, Clean clean) {
  host.WriteProgressDot();
  Text80 result = clean();
  if (host.CursorColumn() == 10) host.ResetProgressDots();
  return result;
}

// The record cleaned as its mode requires; a futures record needs a
// reference from the file. finding receives how its prices were measured.
Text80 CleanRecord(const RunState& state, const Text80& record, const Text80& referenceRecord,
                   const PriceReference& priceReference, ScaleFinding& finding) {
  finding = ScaleFinding();
  if (state.indexMode) return WithProgressDot(*state.host, [&] { return DropZeroFields(record); });
  if (!referenceRecord.Empty())
    return WithProgressDot(*state.host,
                           [&] { return RepairPrices(state, record, priceReference, &finding); });
  return record;
}

// A whole number as %.0f writes it: the ratio of two closes may pass any
// integer type.
std::string WholeNumber(double value) {
  char buffer[400];  // the largest double has 309 digits
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, std::round(value), std::chars_format::fixed, 0);
  return error == std::errc() ? std::string(buffer, end) : std::string("0");
}

// What the merge says of a record that is more than tenfold off its file's
// first record and still left as it is: a slip of ten or a thousand is no
// scale the repair can tell, so the user is shown it instead.
std::string LeftAsItIsLine(const std::string& historyPath, std::string_view key,
                           const ScaleFinding& finding) {
  const bool larger = finding.recordClose > finding.referenceClose;
  const std::string ratio = larger ? WholeNumber(finding.recordClose / finding.referenceClose) + " times"
                                   : "1/" + WholeNumber(finding.referenceClose / finding.recordClose) + " of";
  return "   * " + historyPath + " " + std::string(key) + " is " + ratio +
         " the file's first record: no hundredfold slip, left as it is";
}

// What the merge says of a record that the repair would make longer than a
// record may be, and that is stored as it was.
std::string WouldNotFitLine(const std::string& historyPath, std::string_view key) {
  return "   * " + historyPath + " " + std::string(key) +
         " would not fit 80 characters once repaired: left as it is";
}

// True when the user chose to skip the file; A ends the run.
bool AskAfterReadError(LineTable& table, int error, const std::string& historyPath) {
  Host& host = *table.host;
  host.Beep();
  host.WriteLine("* Error " + std::to_string(error) + " while reading file " + historyPath + "!");
  host.Write("(S)kip file and continue or (A)bort to DOS? ");
  if (host.AskKey("SA", 'S') == 'S') return true;
  FreeLines(table);
  EndRun(1);
}

// How one pass of a merge ended: done, or the file left as it was because a
// rewrite would cut a long line or would drop another program's change, or
// because it holds data after an early end mark, or because the file's note
// did not suffice and it must be read.
enum class MergeEnd { kDone, kLongLine, kChangedMeanwhile, kDataAfterMark, kReadTheFile };

// Where one pass left the file, for the line that says why it stays: the
// first long line, the line of an early end mark.
struct StayedAt {
  int longLine = 0;
  int64_t markLine = 0;
};

// A file that another program keeps rewriting is read this many times at
// most before its quote is given up.
constexpr int kMergeAttempts = 3;

MergeEnd MergeOnce(RunState& state, const std::string& historyPath, const Text80& quoteData, bool existed,
                   bool mayUseNote, StayedAt& stayedAt, bool& dayHeld);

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

bool MergeQuote(RunState& state, const std::string& historyPath, const Text80& quoteData, bool existed) {
  Host& host = *state.host;
  const int32_t placedBefore = state.placedCount;
  bool mayUseNote = true;
  for (int attempt = 1;; ++attempt) {
    StayedAt stayedAt;
    bool dayHeld = false;
    const MergeEnd end = MergeOnce(state, historyPath, quoteData, existed, mayUseNote, stayedAt, dayHeld);
    if (end == MergeEnd::kDone) return dayHeld;
    // Nothing was placed: the duplicates counted were not removed either.
    state.placedCount = placedBefore;
    if (end == MergeEnd::kReadTheFile) {
      mayUseNote = false;
      --attempt;
      continue;
    }
    host.ResetProgressDots();
    if (end == MergeEnd::kChangedMeanwhile && attempt < kMergeAttempts) {
      // The pass given up said nothing (its lines are held until it is
      // kept): this line alone tells why the file is read once more.
      host.WriteLine("   (" + historyPath + " changed while it was read: read again)");
      continue;
    }
    host.SetTextColour(kWhite);
    if (end == MergeEnd::kLongLine) {
      host.WriteLine("* " + historyPath + " line " + std::to_string(stayedAt.longLine) +
                     " is longer than 80 characters: file not rewritten, quote skipped");
    } else if (end == MergeEnd::kDataAfterMark) {
      host.WriteLine("* " + historyPath + " holds data after an end-of-file mark (Ctrl-Z) at line " +
                     std::to_string(stayedAt.markLine) + ": file not changed, quote skipped");
    } else {
      host.WriteLine("* " + historyPath + " keeps changing under another program: quote skipped");
    }
    return false;
  }
}

namespace {

// The lines a pass says while it reads the file, held and written only once
// the pass is kept: a pass given up because another program changed the
// file then says nothing, and the pass after it says each line once. The
// lines are held rather than the console's output so that a long file's
// progress dots still move while it is read, and so that a duplicate costs
// its key (at most eight bytes here) instead of a whole line: a million
// duplicates hold eight megabytes, not eighty.
class PassLines {
 public:
  void Duplicate(std::string_view key) {
    log_ += kDuplicate;
    log_ += static_cast<char>(key.size());
    log_ += key;
  }
  void Overwrite() { log_ += kOverwrite; }
  // Writes the lines held, in the order they were met, and forgets them.
  void Say(Host& host, const std::string& historyPath) {
    for (size_t i = 0; i < log_.size();) {
      host.ResetProgressDots();
      if (log_[i++] == kOverwrite) {
        host.Write("   ");
        host.WriteGlyph('\x19');
        host.WriteLine(" Duplicate Data, Overwriting...");
        continue;
      }
      const size_t length = static_cast<unsigned char>(log_[i++]);
      host.WriteLine("   * Removed Duplicate Data (Final Cleaning Stage)...   " + historyPath + ", " +
                     log_.substr(i, length));
      i += length;
    }
    log_.clear();
  }

 private:
  static constexpr char kDuplicate = 'D';
  static constexpr char kOverwrite = 'O';
  std::string log_;
};

// What one pass of a merge has learnt of the file and the quote's record.
struct MergePass {
  explicit MergePass(LineTable& t) : table(t) {}
  LineTable& table;
  Text80 record;                  // the quote's record, cleaned once its reference is known
  Text80 referenceRecord;         // the file's first record, the price repair's reference
  PriceReference priceReference;  // its close, read once for all records
  int lineCount = 0;
  bool overwritten = false;
  bool alreadyClean = true;  // no blank, header, duplicate or overwrite met
  bool keysRising = true;
  FreeBlockGauge readingGauge{kReadingReserve};
  bool wasRead = false;
  ContentStamp readStamp;  // the file as it was read, to be there still when it is replaced
  bool readWhole = false;  // and, when the read kept it, what it held
  OldContent readContent;
  int longLine = 0;       // the first line longer than 80, which a rewrite would cut
  bool fromNote = false;  // the file was not read: its note stands for it
  int removedInRange = 0;
  PassLines said;        // what the read found, said once the pass is kept
  bool dayHeld = false;  // the quote's day was there and keeps its record
  // Records stored as they were although more than tenfold off the first
  // record, each said once when the merge is done.
  std::vector<std::string> leftAsItIs;
};

// One line of the file as it is read: cleaned, dropped when its day is in
// the -c range or already stored, replaced by the quote under -o, stored.
// The line is seen where the reader holds it and copied only into its slot.
void TakeLine(RunState& state, MergePass& pass, std::string_view line, const std::string& historyPath) {
  Host& host = *state.host;
  Text80 changed;
  ScaleFinding finding;
  if (!line.empty() && IsHeader(line)) line = {};
  if (pass.alreadyClean && HoldsBlank(line)) pass.alreadyClean = false;

  if (state.clean) {
    changed.Assign(line);
    SpacesToCommas(changed);
    int comma = changed.Pos(",");
    Text80 date = comma != 0 ? changed.Copy(1, comma - 1) : Text80();
    if (InDateRange(date.View(), state.loDate, state.hiDate)) {
      changed.Clear();
      ++pass.removedInRange;
    }
    if (!changed.Empty()) {
      changed = WithProgressDot(*state.host, [&] {
        return state.indexMode ? DropZeroFields(changed)
                               : RepairPrices(state, changed, pass.priceReference, &finding);
      });
    }
    line = changed.View();
  }

  if (!line.empty() && HasKey(pass.table, line, pass.lineCount, 1, kKeyLength)) {
    pass.said.Duplicate(KeyOf(line));
    line = {};
    ++state.placedCount;
    pass.alreadyClean = false;
  }

  // Set only when it changes, so a long file does not repeat the colour.
  if (host.CurrentTextColour() != kYellow) host.SetTextColour(kYellow);

  if (state.overwrite && KeyOf(line) == KeyOf(pass.record.View())) {
    pass.said.Overwrite();
    pass.record = CleanRecord(state, pass.record, pass.referenceRecord, pass.priceReference, finding);
    changed = pass.record;
    line = changed.View();
    pass.overwritten = true;
    pass.alreadyClean = false;
  }

  if (!line.empty()) {
    // Only a record that stays in the file is said to stand.
    if (finding.LeftAsItIs()) pass.leftAsItIs.push_back(LeftAsItIsLine(historyPath, KeyOf(line), finding));
    if (finding.wouldNotFit) pass.leftAsItIs.push_back(WouldNotFitLine(historyPath, KeyOf(line)));
    StoreNext(pass.table, pass.lineCount, line, pass.readingGauge, false, pass.alreadyClean, pass.keysRising);
  }
}

// The lines the read held, then the count of records the -c range took: a
// removal is never silent, so a mistyped range shows what it took.
void SayWhatTheReadFound(const RunState& state, MergePass& pass, const std::string& historyPath) {
  Host& host = *state.host;
  pass.said.Say(host, historyPath);
  if (pass.removedInRange > 0) {
    host.ResetProgressDots();
    host.WriteLine("   - Removed " + std::to_string(pass.removedInRange) +
                   (pass.removedInRange == 1 ? " record dated " : " records dated ") + state.loDate.Str() +
                   " to " + state.hiDate.Str() + " from " + historyPath);
    pass.removedInRange = 0;
  }
}

// Reads the whole file into the table through TakeLine, and tells notes what
// was read. False when a read failed and the user chose to skip the file.
bool ReadAndClean(RunState& state, MergePass& pass, const std::string& historyPath, CleanFileNotes& notes) {
  Host& host = *state.host;
  auto opened = host.OpenTextLines(historyPath);
  TextLineReader& reader = *opened;
  if (host.ChecksumReadsBeforeReplacing()) reader.ChecksumBytes();
  pass.wasRead = true;
  pass.readStamp = reader.openedStamp();
  int lineNumber = 0;
  auto next = [&](std::string_view& line) {
    if (!reader.NextView(line)) return false;
    ++lineNumber;
    if (pass.longLine == 0 && reader.lineLength() > static_cast<size_t>(Text80::kCapacity))
      pass.longLine = lineNumber;
    return true;
  };
  std::string_view read;
  bool haveLine = next(read);
  Text80 previous;  // the line as the last pass left it, kept while there is no reference
  // At least one pass: an empty file gives one empty line. A failed read
  // is met by the pass after the lines read before it.
  do {
    if (pass.referenceRecord.Empty()) {
      pass.referenceRecord = previous;
      pass.priceReference = ReadPriceReference(state, pass.referenceRecord);
    }
    std::string_view line;
    if (haveLine) {
      line = read;
    } else if (reader.readError() != 0) {
      // The lines read before the failure come before its question; the
      // pass is not started again after it.
      SayWhatTheReadFound(state, pass, historyPath);
      // Skipped by the user: nothing more is done with the file.
      if (AskAfterReadError(pass.table, reader.readError(), historyPath)) return false;
    }
    const int before = pass.lineCount;
    TakeLine(state, pass, line, historyPath);
    // The next read may move the block this line lies in.
    if (pass.referenceRecord.Empty()) {
      previous = pass.lineCount > before ? LineAt(pass.table, pass.lineCount) : Text80();
    }
    haveLine = next(read);
  } while (haveLine || reader.readError() != 0);
  if (const OldContent* whole = reader.wholeContent()) {
    pass.readWhole = true;
    pass.readContent = *whole;
  }

  // A file whose only record is its first still gives the new one a scale:
  // the second day of a new contract.
  if (pass.referenceRecord.Empty() && pass.lineCount > 0) {
    pass.referenceRecord = LineAt(pass.table, 1);
    pass.priceReference = ReadPriceReference(state, pass.referenceRecord);
  }
  // A byte-order mark is no data: the final stage rewrites the file without
  // it, and a note never stands for such a file.
  if (reader.metByteOrderMark()) pass.alreadyClean = false;
  notes.Read(reader, pass.referenceRecord);
  return true;
}

// The quote's record into the table unless its day is there, then the sort
// where the keys stopped rising. True when the day was there already.
bool StoreRecordAndSort(RunState& state, MergePass& pass, bool lastQuoteFile,
                        const std::string& historyPath) {
  // A record that replaced a line was cleaned then and stored so; cleaning it
  // again would report another record than the file holds, and say its
  // scale twice.
  ScaleFinding finding;
  if (!pass.overwritten)
    pass.record = CleanRecord(state, pass.record, pass.referenceRecord, pass.priceReference, finding);
  const bool found = HasKey(pass.table, pass.record, pass.lineCount, 1, kKeyLength);
  // Without -o the day's record in the file stays and the quote is not
  // placed; with it, the quote replaced that record.
  pass.dayHeld = found && !pass.overwritten && !state.overwrite;
  if (!pass.dayHeld) ++state.placedCount;
  if (!found) {
    if (finding.LeftAsItIs())
      pass.leftAsItIs.push_back(LeftAsItIsLine(historyPath, KeyOf(pass.record.View()), finding));
    if (finding.wouldNotFit)
      pass.leftAsItIs.push_back(WouldNotFitLine(historyPath, KeyOf(pass.record.View())));
    FreeBlockGauge finalGauge{kOneLineReserve};
    StoreNext(pass.table, pass.lineCount, pass.record, finalGauge, true, pass.alreadyClean, pass.keysRising);
  }
  // The table never holds two equal keys, so keys that already rise are in
  // the one order any sort gives them: the sort would move nothing.
  if (lastQuoteFile && !pass.alreadyClean && !pass.keysRising) {
    SortLines(pass.table, 1, pass.lineCount, 1, kKeyLength);
  }
  return found;
}

// The file rewritten from the table when anything but a new last day
// changed, else the record appended (unless its day was there).
MergeEnd WriteOrAppend(const RunState& state, const MergePass& pass, const std::string& historyPath,
                       bool existed, bool lastQuoteFile, bool found, CleanFileNotes& notes) {
  Host& host = *state.host;
  // Clean as the next run's note needs it: nothing to clean, keys rising,
  // no line that a rewrite would cut.
  const bool clean = pass.alreadyClean && pass.keysRising && pass.longLine == 0;
  if (!existed || (lastQuoteFile && !pass.alreadyClean) || state.clean || pass.overwritten) {
    // A table built from a note holds the last key only: never written.
    if (pass.fromNote) return MergeEnd::kReadTheFile;
    if (pass.longLine != 0) return MergeEnd::kLongLine;
    std::vector<std::string_view> lines;
    lines.reserve(pass.lineCount);
    for (int slot = 1; slot <= pass.lineCount; ++slot) lines.push_back(LineView(pass.table, slot));
    if (!host.ReplaceTextFile(historyPath, lines, pass.wasRead ? &pass.readStamp : nullptr,
                              pass.wasRead && pass.readWhole ? &pass.readContent : nullptr))
      return MergeEnd::kChangedMeanwhile;
    notes.Finish(CleanFileNotes::Outcome::kRewritten, pass.table, pass.lineCount, pass.record, false);
  } else if (!found) {
    host.AppendTextLine(historyPath, pass.record.View());
    notes.Finish(CleanFileNotes::Outcome::kAppended, pass.table, pass.lineCount, pass.record, clean);
  } else {
    notes.Finish(CleanFileNotes::Outcome::kUnchanged, pass.table, pass.lineCount, pass.record, clean);
  }
  return MergeEnd::kDone;
}

MergeEnd MergeOnce(RunState& state, const std::string& historyPath, const Text80& quoteData, bool existed,
                   bool mayUseNote, StayedAt& stayedAt, bool& dayHeld) {
  Host& host = *state.host;
  LineTable& table = TableOf(state.historyLines);
  table.host = state.host;
  ClearLines(table);
  LinesRelease release{table};
  MergePass pass(table);
  pass.record = quoteData;
  const bool lastQuoteFile = state.fileNumber == state.fileCount;
  if (!state.indexMode) {
    DateToKey(pass.record);
    SpacesToCommas(pass.record);
  }

  // The final stage of a file known clean: the table and the reference as
  // reading it would leave them for this record, without reading it.
  CleanFileNotes notes(historyPath, pass.record, mayUseNote && existed && !state.overwrite && !state.clean,
                       table);
  pass.fromNote = lastQuoteFile && notes.known();
  if (pass.fromNote) {
    pass.lineCount = notes.StartFromNote(table, &pass.referenceRecord);
    pass.priceReference = ReadPriceReference(state, pass.referenceRecord);
    if (host.CurrentTextColour() != kYellow) host.SetTextColour(kYellow);
  }
  const bool read = !pass.fromNote && existed && (state.overwrite || lastQuoteFile || state.clean);
  // Records after an early end mark (two files joined by a DOS copy) would
  // be cut by an append and dropped by a rewrite: such a file is looked at
  // before it is read or appended to, so its line is the merge's only one.
  // A note stands only for a file without a Ctrl-Z.
  if (existed && !pass.fromNote) {
    const EndMark mark = host.FindEndMark(historyPath);
    if (mark.error == kReadError && read) {
      if (AskAfterReadError(table, mark.error, historyPath)) {
        notes.Drop();
        return MergeEnd::kDone;
      }
    } else if (mark.error != 0) {
      RaiseRuntimeError(mark.error, historyPath);
    }
    if (mark.dataAfter) {
      stayedAt.markLine = mark.line;
      notes.Drop();
      return MergeEnd::kDataAfterMark;
    }
  }
  const bool kept = !read || ReadAndClean(state, pass, historyPath, notes);
  stayedAt.longLine = pass.longLine;
  if (!kept) {
    notes.Drop();
    return MergeEnd::kDone;
  }
  const bool found = StoreRecordAndSort(state, pass, lastQuoteFile, historyPath);
  const MergeEnd end = WriteOrAppend(state, pass, historyPath, existed, lastQuoteFile, found, notes);
  if (end != MergeEnd::kDone) {
    // Not as any note of it says, or not to be trusted: its next merge reads it.
    notes.Drop();
    return end;
  }

  // Said once the merge is done, so a pass that starts again says nothing twice.
  SayWhatTheReadFound(state, pass, historyPath);
  if (!pass.leftAsItIs.empty() || pass.dayHeld) host.ResetProgressDots();
  for (const std::string& line : pass.leftAsItIs) host.WriteLine(line);
  if (pass.dayHeld) {
    host.WriteLine("   = Day " + std::string(KeyOf(pass.record.View())) + " is already in " + historyPath +
                   ": its record is kept (-o replaces it)");
  }
  dayHeld = pass.dayHeld;
  host.ReturnOverProgressDots();
  state.lastRecord = pass.record;
  return MergeEnd::kDone;
}

}  // namespace
