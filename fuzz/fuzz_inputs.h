#pragma once

// How each fuzz target reads its input bytes. The targets and the seed test
// share these decoders, so a seed made by make_seeds.py is known to reach the
// code its name promises.
//
// Every input is a sequence of fields read front to back: a byte, a short text
// (a length byte, then that many bytes), a long text (a two-byte big-endian
// length, then the bytes), or the rest of the input. A field cut short by the
// end of the input takes what is there; a missing byte reads 0.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

class FuzzReader {
 public:
  FuzzReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Text() { return Take(Byte()); }
  std::string LongText() {
    size_t high = Byte();
    return Take(high << 8 | Byte());
  }
  std::string Rest() { return Take(size_ - at_); }

 private:
  std::string Take(size_t count) {
    if (count > size_ - at_) count = size_ - at_;
    std::string out(reinterpret_cast<const char*>(data_ + at_), count);
    at_ += count;
    return out;
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// ---------------------------------------------------------------------------
// quote_line_fuzz: one quote line and the quote file it came from.

struct QuoteLineInput {
  std::string fileName;
  std::string year2;
  bool indexMode = false;
  std::string line;
};

inline QuoteLineInput DecodeQuoteLineInput(const uint8_t* data, size_t size) {
  FuzzReader in(data, size);
  QuoteLineInput out;
  out.fileName = in.Text();
  out.year2 = in.Text();
  out.indexMode = (in.Byte() & 1) != 0;
  out.line = in.Rest();
  return out;
}

// ---------------------------------------------------------------------------
// merge_fuzz: one MergeQuote call on one history file.

struct MergeInput {
  bool indexMode = false;
  bool overwrite = false;
  bool clean = false;
  bool existed = false;
  bool finalStage = false;  // the last quote file of the run
  std::string currentSymbol;
  std::string loDate;
  std::string hiDate;
  std::string quoteData;  // one line's data: no CR, LF or Ctrl-Z, as read
  std::string history;    // the history file's bytes
};

// A quote's data comes from a line reader, which never hands over a line end
// or a Ctrl-Z: the text is cut at the first of them.
inline std::string AsReadLine(std::string text) {
  size_t end = text.find_first_of(std::string_view("\r\n\x1a", 3));
  if (end != std::string::npos) text.resize(end);
  if (text.size() > 80) text.resize(80);
  return text;
}

// A -c range end written "@" and one byte n is the first six bytes of line
// n of the history file (counted round its lines), so that the fuzzer meets
// the ends of a range at the file's own dates.
inline std::string RangeEnd(const std::string& end, const std::string& history) {
  if (end.size() != 2 || end[0] != '@') return end;
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < history.size()) {
    size_t stop = history.find_first_of("\r\n", at);
    if (stop == std::string::npos) stop = history.size();
    if (stop > at) lines.push_back(history.substr(at, std::min<size_t>(stop - at, 6)));
    at = stop + 1;
  }
  if (lines.empty()) return end;
  return lines[static_cast<uint8_t>(end[1]) % lines.size()];
}

inline MergeInput DecodeMergeInput(const uint8_t* data, size_t size) {
  FuzzReader in(data, size);
  MergeInput out;
  uint8_t flags = in.Byte();
  out.indexMode = (flags & 1) != 0;
  out.overwrite = (flags & 2) != 0;
  out.clean = (flags & 4) != 0;
  out.existed = (flags & 8) != 0;
  out.finalStage = (flags & 16) != 0;
  out.currentSymbol = in.Text();
  out.loDate = in.Text();
  out.hiDate = in.Text();
  out.quoteData = AsReadLine(in.Text());
  out.history = in.Rest();
  out.loDate = RangeEnd(out.loDate, out.history);
  out.hiDate = RangeEnd(out.hiDate, out.history);
  return out;
}

// ---------------------------------------------------------------------------
// records_fuzz: one record and its reference for the cleaners.

struct RecordsInput {
  bool indexMode = false;
  char yearDigit = '\0';
  std::string currentYear2;
  std::string currentSymbol;
  std::string reference;
  std::string record;
};

inline RecordsInput DecodeRecordsInput(const uint8_t* data, size_t size) {
  FuzzReader in(data, size);
  RecordsInput out;
  out.indexMode = (in.Byte() & 1) != 0;
  out.yearDigit = static_cast<char>(in.Byte());
  out.currentYear2 = in.Text();
  out.currentSymbol = in.Text();
  out.reference = in.Text();
  out.record = in.Rest();
  return out;
}

// ---------------------------------------------------------------------------
// run_fuzz: a whole run on a fresh folder tree.

struct RunFile {
  std::string name;
  std::string content;
};

enum class RunFault : uint8_t { kNone, kOpen, kWrite, kFsync, kRename, kLink, kRead, kCount };

struct RunInput {
  // The history folder's spelling ("hist", "HIST", "Hist", "hIsT") and
  // whether a twin of another letter case stands beside it.
  std::string historyFolder;
  std::string twinFolder;        // empty: none
  int clockRow = 0;              // into RunClockTable
  std::vector<RunFile> quotes;   // in quotes/
  std::vector<RunFile> history;  // in the history folder
  std::vector<std::string> params;
  std::string keys;
  RunFault fault = RunFault::kNone;
  int faultNth = 0;
  int faultErrno = 0;
  int memoryRow = 0;  // into RunMemoryTable; 0 is the host's figures
  // Read after the fields above, so that older inputs keep their meaning.
  bool eagerLinks = false;     // snapshot links at the first change; links refused unless a fault is set
  bool damageJournal = false;  // before --undo (and before the second run)
  bool secondRun = false;      // a second run after an edit, beside the same run without notes
  bool damageNotes = false;    // .korvane/clean, before the second run
  int editKind = 0;            // RunEdit
  int damageTarget = 0;        // RunJournalPart
  size_t damageAt = 0;
  uint8_t damageMask = 0;  // 0: cut there
  int editFile = 0;
  size_t editAt = 0;
  uint8_t editByte = 0;
  size_t notesAt = 0;
  uint8_t notesMask = 0;              // 0: cut there
  std::vector<RunFile> secondQuotes;  // in quotes/ for the second run; none: the first run's
};

// An edit by another program between two runs.
enum class RunEdit : uint8_t {
  kSameSizeTimeBack,  // a byte changed in place, the modification time put back
  kSizeChange,        // a byte inserted or the file cut
  kReplaced,          // a byte changed in a new file renamed over it, the time put back
  kNone
};
// The part of the newest journal that is damaged.
enum class RunJournalPart : uint8_t { kManifest, kKeptContent, kLeft, kManifestAgain };

struct RunClock {
  int year, month, day;
};
// Around the turn of the year, where an index file's year changes, and a day
// of the years the sample data holds.
inline constexpr RunClock RunClockTable[] = {{2026, 12, 23}, {2027, 1, 2}, {2026, 12, 31}, {1993, 6, 30}};

struct RunMemory {
  int32_t totalFree, largestBlock;  // negative: the host's
};
// On both sides of the reserve a merge keeps while reading (2048) and the room
// for one stored line (80).
inline constexpr RunMemory RunMemoryTable[] = {{-1, -1},   {100000, 2048}, {100000, 2049},
                                               {80, 2049}, {100000, 80},   {100000, 81}};

// errno values the fault seam hands back: a full disk, an I/O error, the ways
// access is denied, no handle free, and names that vanish.
inline constexpr int RunErrnoTable[] = {28 /*ENOSPC*/,  5 /*EIO*/,      13 /*EACCES*/,
                                        30 /*EROFS*/,   24 /*EMFILE*/,  2 /*ENOENT*/,
                                        20 /*ENOTDIR*/, 122 /*EDQUOT*/, 1 /*EPERM*/};

inline constexpr const char* RunFolderSpellings[] = {"hist", "HIST", "Hist", "hIsT"};

// A name the tree can hold inside its own folder: not empty, no separator or
// NUL, and not beginning with "." (the program's temporary files do).
inline bool UsableFileName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && name[0] != '.' &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// A parameter as a shell could pass it (no NUL) that cannot lead out of the
// tree: a path from the root gets "." in front (after any drive prefix), and
// a ".." component becomes ".".
inline std::string ContainedParameter(const std::string& text) {
  std::string rest;
  for (char c : text) {
    if (c != '\0') rest += c;
  }
  std::string out;
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    out = rest.substr(0, 2);
    rest.erase(0, 2);
  }
  if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) out += '.';
  size_t from = 0;
  for (;;) {
    size_t sep = rest.find_first_of("/\\", from);
    std::string component = rest.substr(from, sep == std::string::npos ? std::string::npos : sep - from);
    out += component == ".." ? "." : component;
    if (sep == std::string::npos) return out;
    out += rest[sep];
    from = sep + 1;
  }
}

inline RunInput DecodeRunInput(const uint8_t* data, size_t size) {
  FuzzReader in(data, size);
  RunInput out;
  uint8_t tree = in.Byte();
  out.historyFolder = RunFolderSpellings[tree & 3];
  if ((tree & 4) != 0) out.twinFolder = RunFolderSpellings[((tree & 3) + 1 + ((tree >> 3) & 1)) & 3];
  out.clockRow = in.Byte() % std::size(RunClockTable);
  for (int n = in.Byte() % 5; n > 0; --n) {
    RunFile file{in.Text(), in.LongText()};
    if (UsableFileName(file.name)) out.quotes.push_back(std::move(file));
  }
  for (int n = in.Byte() % 7; n > 0; --n) {
    RunFile file{in.Text(), in.LongText()};
    if (UsableFileName(file.name)) out.history.push_back(std::move(file));
  }
  for (int n = in.Byte() % 7; n > 0; --n) out.params.push_back(ContainedParameter(in.Text()));
  out.keys = in.Text();
  out.fault = static_cast<RunFault>(in.Byte() % static_cast<int>(RunFault::kCount));
  out.faultNth = in.Byte() % 32 + 1;
  out.faultErrno = RunErrnoTable[in.Byte() % std::size(RunErrnoTable)];
  out.memoryRow = in.Byte() % std::size(RunMemoryTable);
  uint8_t extras = in.Byte();
  out.eagerLinks = (extras & 1) != 0;
  out.damageJournal = (extras & 2) != 0;
  out.secondRun = (extras & 4) != 0;
  out.damageNotes = (extras & 8) != 0;
  out.editKind = (extras >> 4) & 3;
  out.damageTarget = (extras >> 6) & 3;
  auto twoBytes = [&in] {
    size_t high = in.Byte();
    return high << 8 | in.Byte();
  };
  out.damageAt = twoBytes();
  out.damageMask = in.Byte();
  out.editFile = in.Byte();
  out.editAt = twoBytes();
  out.editByte = in.Byte();
  out.notesAt = twoBytes();
  out.notesMask = in.Byte();
  for (int n = in.Byte() % 3; n > 0; --n) {
    RunFile file{in.Text(), in.LongText()};
    if (UsableFileName(file.name)) out.secondQuotes.push_back(std::move(file));
  }
  return out;
}

// ---------------------------------------------------------------------------
// check_fuzz: korvane --check on a history folder of files, folders and
// links that lead nowhere.

enum class CheckEntryKind : uint8_t { kFile, kFolder, kDanglingLink, kLinkToFile };

struct CheckEntry {
  CheckEntryKind kind = CheckEntryKind::kFile;
  std::string name;
  std::string content;
};

struct CheckInput {
  int clockRow = 0;  // into CheckClockTable
  std::vector<CheckEntry> entries;
};

// Years on both sides of the window's edges: the window of 2027 reads 58 as
// 1958, the one of 2069 reads 69 as 2069 and 2099's has no 1900s at all.
inline constexpr RunClock CheckClockTable[] = {
    {2027, 1, 4}, {1993, 6, 30}, {2069, 3, 1}, {2099, 12, 31}, {2028, 2, 29}};

// Names that hold what the check reads from a name: an index file, futures
// symbols with a price threshold (one-letter ones with and without their
// blank), one without a "-", names in lower case, and names no search of
// *.PRN finds.
inline constexpr const char* CheckNameTable[] = {
    "SP-H3.PRN", "W-H7.PRN",  " W-H7.PRN", "$DJ.PRN", "$SPX.PRN",  "HU-Z6.PRN",  "C-H7.PRN", "SPH.PRN",
    "KW.PRN",    "sp-m3.prn", "NOTES.TXT", "X.PRN",   "JY-U6.PRN", " C-Z6.PRN",  "S-F8.PRN", "$dj.prn",
    "SE-N7.PRN", "LC-G7.PRN", "GC-Z6.PRN", "PRN",     "A.PRN.PRN", "Symbols.Lst"};

inline CheckInput DecodeCheckInput(const uint8_t* data, size_t size) {
  FuzzReader in(data, size);
  CheckInput out;
  out.clockRow = in.Byte() % std::size(CheckClockTable);
  for (int n = in.Byte() % 8; n > 0; --n) {
    CheckEntry entry;
    uint8_t kind = in.Byte();
    entry.kind = static_cast<CheckEntryKind>(kind & 3);
    uint8_t name = in.Byte();
    entry.name = name < 224 ? CheckNameTable[name % std::size(CheckNameTable)] : in.Text();
    entry.content = in.LongText();
    if (UsableFileName(entry.name)) out.entries.push_back(std::move(entry));
  }
  return out;
}
