#include "history/check.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cleaning/price_repair.h"
#include "history/date_order.h"
#include "history/merge.h"
#include "host/host.h"
#include "text/numbers.h"

namespace {

constexpr size_t kKeyLength = 6;
constexpr int kFuturesFields = 7;
// Days between two dates of one history that no holiday explains.
constexpr int32_t kLongestPause = 14;
// Five years: a futures file spanning more holds two contracts of one name.
constexpr int32_t kLongestContract = 1826;

std::string Counted(int64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHeader(std::string_view line) { return line.substr(0, kKeyLength) == "\"Date\""; }

bool StartsWithSixDigits(std::string_view line) {
  if (line.size() < kKeyLength) return false;
  return std::all_of(line.begin(), line.begin() + kKeyLength, IsDigit);
}

int FieldCount(std::string_view text) {
  return 1 + static_cast<int>(std::count(text.begin(), text.end(), ','));
}

// Whether some field after the date reads as 0: what -c would drop.
bool HoldsZeroField(std::string_view text) {
  size_t comma = text.find(',');
  while (comma != std::string_view::npos) {
    const size_t next = text.find(',', comma + 1);
    const std::string_view field =
        text.substr(comma + 1, next == std::string_view::npos ? std::string_view::npos : next - comma - 1);
    if (ReadNumber(field) == 0) return true;
    comma = next;
  }
  return false;
}

// The symbol the reference table knows a futures file by: the name before
// its "-" (a one-letter symbol with its leading blank), else its first two
// characters.
Text80 SymbolOf(std::string_view name) {
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return Text80(name.substr(0, 2));
  if (dash == 1) {
    Text80 symbol(" ");
    symbol.Append(name.substr(0, 1));
    return symbol;
  }
  return Text80(name.substr(0, dash));
}

bool HoldsControlCharacter(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

// Records of one kind of finding: how many, and the first.
struct Tally {
  int32_t count = 0;
  std::string first;  // a date key, or a line number
  void Note(std::string_view what) {
    if (count++ == 0) first = std::string(what);
  }
};

struct FileFindings {
  Tally notRecord;  // first: the line number
  Tally longLines;  // first: the line number
  EndMark endMark;  // data after an early Ctrl-Z, which the merge leaves alone
  Tally outOfOrder;
  Tally duplicates;
  Tally priceScale;
  Tally zeroFields;
  Tally gaps;                    // first: the date before the first gap
  std::string earliest, latest;  // real dates, set when the file spans two decades' contracts
  std::string unreadable;
  int32_t records = 0;

  bool Any() const {
    return notRecord.count + longLines.count + outOfOrder.count + duplicates.count + priceScale.count +
                   zeroFields.count + gaps.count >
               0 ||
           endMark.dataAfter || !earliest.empty() || !unreadable.empty();
  }
};

FileFindings CheckFile(RunState& state, const FoundFile& file) {
  Host& host = *state.host;
  FileFindings findings;
  const bool indexFile = !file.name.empty() && file.name[0] == '$';
  state.currentSymbol = SymbolOf(file.name);
  int openError = 0;
  auto opened = host.OpenTextLinesQuietly(state.historyDir + file.name, file.hostPath, &openError);
  TextLineReader& reader = *opened;
  if (openError != 0) {
    findings.unreadable = ErrorMeaning(openError);
    return findings;
  }

  PriceReference reference;
  bool haveReference = false;
  std::string previousKey;
  std::unordered_set<uint64_t> keys;
  std::vector<std::pair<int32_t, std::string>> days;  // real dates: day number, key
  std::string_view line;
  for (int32_t lineNumber = 1; reader.NextView(line); ++lineNumber) {
    // A rewrite would cut it, so the merge never rewrites such a file.
    if (reader.lineLength() > static_cast<size_t>(Text80::kCapacity))
      findings.longLines.Note(std::to_string(lineNumber));
    if (line.empty() || IsHeader(line)) continue;
    // Fields as -c reads them: blanks as commas.
    Text80 text(line);
    SpacesToCommas(text);
    if (!StartsWithSixDigits(line) || (!indexFile && FieldCount(text.View()) != kFuturesFields)) {
      findings.notRecord.Note(std::to_string(lineNumber));
      continue;
    }
    ++findings.records;
    const std::string key(line.substr(0, kKeyLength));
    if (!previousKey.empty() && CompareDates(key, previousKey) < 0) findings.outOfOrder.Note(key);
    previousKey = key;
    if (!keys.insert(DateKeyWord(key)).second) findings.duplicates.Note(key);
    if (indexFile) {
      if (HoldsZeroField(text.View())) findings.zeroFields.Note(key);
    } else {
      if (!haveReference) {
        reference = ReadPriceReference(state, text);
        haveReference = true;
      }
      // Tenfold off: a slip -c repairs, or a record that stands with its line.
      if (MeasureScale(state, text, reference).tenfoldOff) findings.priceScale.Note(key);
    }
    if (IsCalendarDate(key)) days.emplace_back(DayNumber(key), key);
  }
  if (reader.readError() != 0) findings.unreadable = ErrorMeaning(reader.readError());
  // Only a file whose data ended at a mark is read again, past it.
  if (findings.unreadable.empty() && reader.metMark()) {
    findings.endMark = host.FindEndMark(state.historyDir + file.name, file.hostPath, false);
    if (findings.endMark.error != 0) findings.unreadable = ErrorMeaning(findings.endMark.error);
  }

  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  for (size_t i = 1; i < days.size(); ++i) {
    if (days[i].first - days[i - 1].first > kLongestPause) findings.gaps.Note(days[i - 1].second);
  }
  if (!indexFile && !days.empty() && days.back().first - days.front().first > kLongestContract) {
    findings.earliest = days.front().second;
    findings.latest = days.back().second;
  }
  return findings;
}

void WriteFindings(Host& host, const FoundFile& file, const FileFindings& f) {
  host.WriteLine(file.name);
  auto records = [](const Tally& t) { return Counted(t.count, "record", "records") + ", first " + t.first; };
  if (f.notRecord.count > 0) {
    host.WriteLine("   not a record: " + Counted(f.notRecord.count, "line", "lines") + ", first at line " +
                   f.notRecord.first);
  }
  if (f.longLines.count > 0) {
    host.WriteLine("   long lines: " + Counted(f.longLines.count, "line", "lines") + ", first at line " +
                   f.longLines.first);
  }
  if (f.endMark.dataAfter) {
    host.WriteLine("   data after end mark: " + Counted(f.endMark.bytesAfter, "byte", "bytes") +
                   ", from line " + std::to_string(f.endMark.line));
  }
  if (f.outOfOrder.count > 0) host.WriteLine("   out of order: " + records(f.outOfOrder));
  if (f.duplicates.count > 0) host.WriteLine("   duplicate days: " + records(f.duplicates));
  if (f.priceScale.count > 0) host.WriteLine("   price scale: " + records(f.priceScale));
  if (f.zeroFields.count > 0) host.WriteLine("   zero fields: " + records(f.zeroFields));
  if (f.gaps.count > 0) {
    host.WriteLine("   gap: " + Counted(f.gaps.count, "gap", "gaps") + ", first after " + f.gaps.first);
  }
  if (!f.earliest.empty()) host.WriteLine("   two decades: records from " + f.earliest + " to " + f.latest);
  if (!f.unreadable.empty()) host.WriteLine("   unreadable: " + f.unreadable);
}

}  // namespace

int CheckHistoryFolder(RunState& state) {
  Host& host = *state.host;
  if (!state.historyDir.empty() && host.KindOfEntry(state.historyDir) != EntryKind::kDirectory)
    RaiseRuntimeError(kPathNotFound, state.historyDir);
  // No file is read while another run rewrites it.
  host.LockHistoryDirectory(state.historyDir);

  int32_t fileCount = 0;
  int32_t recordCount = 0;
  int32_t withFindings = 0;
  // Every entry, not only regular files: a folder or FIFO of a history
  // file's name is reported too, and never waited on.
  for (const FoundFile& file : host.FindFiles(state.historyDir + "*.PRN", kAttrAny)) {
    if (file.name.starts_with(".") || HoldsControlCharacter(file.name)) continue;
    ++fileCount;
    const FileFindings findings = CheckFile(state, file);
    recordCount += findings.records;
    if (!findings.Any()) continue;
    ++withFindings;
    WriteFindings(host, file, findings);
  }
  host.WriteLine("Checked " + Counted(fileCount, "history file", "history files") + ", " +
                 Counted(recordCount, "record", "records") + ": " + Counted(withFindings, "file", "files") +
                 " with findings.");
  return withFindings == 0 ? 0 : 1;
}
