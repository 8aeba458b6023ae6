// The whole program, in-process, on a fresh folder tree per input: quote
// files in quotes/, a history folder (with a letter-case twin beside it at
// times), and keep/, which no run may touch. The command line, the keys, a
// failing file operation and the memory figures come from the input. After
// the run the tree is checked against what every run must leave behind, and
// against the model of model.h: the quote files in name order, the date of
// each placed quote, the -c range, and Symbols.Lst byte for byte.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_inputs.h"
#include "fuzz_support.h"
#include "host/files.h"
#include "host/host.h"
#include "journal/journal.h"
#include "model.h"
#include "run/run.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
  bool directory = false;
  std::string bytes;
  bool operator==(const Entry&) const = default;
};
// Every entry under the tree's root by its path relative to the root.
using Tree = std::map<std::string, Entry>;

Tree Snapshot(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = fs::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      tree[name] = Entry{true, {}};
    } else {
      tree[name] = Entry{false, ReadBytes(it->path())};
    }
  }
  return tree;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An entry of dir by the host's rule for DOS names: exactly that name first,
// else the first in byte order that matches ignoring letter case.
// The entry of dir named name, whatever its letter case; name may be as the
// console shows it.
std::optional<std::string> FindEntry(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir / name, ec))) return name;
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (Lower(n) == Lower(name)) return n;
  }
  for (const std::string& n : names) {
    if (Lower(Shown(n)) == Lower(name)) return n;
  }
  return std::nullopt;
}

// A program path as the host finds it, relative to the tree's root ("" is
// the root): a drive prefix dropped, "\" read as "/", each component found
// as FindEntry finds it. None when a component is missing.
std::optional<std::string> ResolveInTree(const fs::path& root, std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  std::string host(path);
  std::replace(host.begin(), host.end(), '\\', '/');
  std::string relative;
  size_t from = 0;
  while (from <= host.size()) {
    size_t slash = host.find('/', from);
    std::string component = host.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (!component.empty() && component != ".") {
      std::optional<std::string> found = FindEntry(root / relative, component);
      if (!found) return std::nullopt;
      relative += (relative.empty() ? "" : "/") + *found;
    }
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return relative;
}

// The history folder the run must use: the first of parameters 2 to 4 that
// holds a separator, else the current folder. None when it names no folder.
std::optional<std::string> ExpectedHistoryFolder(const fs::path& root,
                                                 const std::vector<std::string>& params) {
  for (size_t i = 1; i < params.size() && i < 4; ++i) {
    if (params[i].find_first_of("/\\") == std::string::npos) continue;
    std::optional<std::string> folder = ResolveInTree(root, params[i]);
    std::error_code ec;
    if (!folder || !fs::is_directory(root / *folder, ec)) return std::nullopt;
    return folder;
  }
  return std::string();
}

std::string ParentOf(const std::string& relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string NameOf(const std::string& relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// A name a run may give a file: no separator, colon, wildcard or control
// character, and something before its first ".".
bool PlainName(std::string_view name) {
  if (name.empty() || name[0] == '.') return false;
  for (unsigned char c : name) {
    if (c < 32 || c == 127 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?') return false;
  }
  return true;
}

// Lines each ended by CR LF, none longer than limit, no Ctrl-Z: what a whole
// write of the program leaves.
bool WholeLines(std::string_view bytes, size_t limit) {
  while (!bytes.empty()) {
    size_t end = bytes.find("\r\n");
    if (end == std::string_view::npos || end > limit) return false;
    std::string_view line = bytes.substr(0, end);
    if (line.find_first_of(std::string_view("\r\n\x1a", 3)) != std::string_view::npos) return false;
    bytes.remove_prefix(end + 2);
  }
  return true;
}

// The old bytes, cut at a Ctrl-Z or not, then whole lines (after a CR LF
// when the kept bytes do not end a line).
bool AppendedTo(const std::string& old, const std::string& now) {
  std::vector<size_t> cuts = {old.size()};
  for (size_t z = old.find('\x1a'); z != std::string::npos; z = old.find('\x1a', z + 1)) cuts.push_back(z);
  for (size_t cut : cuts) {
    std::string_view kept(old.data(), cut);
    if (now.compare(0, kept.size(), kept) != 0) continue;
    std::string_view added(now);
    added.remove_prefix(kept.size());
    if (added.empty()) continue;
    bool endsLine = kept.empty() || kept.back() == '\n' || kept.back() == '\r';
    if (!endsLine) {
      if (!added.starts_with("\r\n")) continue;
      added.remove_prefix(2);
    }
    if (!added.empty() && WholeLines(added, 80)) return true;
  }
  return false;
}

// A whole write of the file: for Symbols.Lst, whose lines hold the names
// found in the folder whatever bytes those have, whole lines of any kind.
bool WholeContent(const std::string& name, std::string_view bytes) {
  if (Lower(name) == "symbols.lst") return bytes.empty() || bytes.ends_with("\r\n");
  return WholeLines(bytes, 80);
}

std::string_view KeyOf(std::string_view line) { return line.substr(0, 6); }
bool IsHeader(std::string_view line) { return KeyOf(line) == "\"Date\""; }

struct Report {
  const RunInput& input;
  const std::string& console;
  int status;
  const Tree& after;  // the tree the run left
};

// Bytes as C escapes, so that a finding can be read off the terminal.
std::string Escaped(std::string_view bytes, size_t limit) {
  std::string out;
  for (unsigned char c : bytes.substr(0, limit)) {
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char code[8];
      snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    }
  }
  return bytes.size() > limit ? out + "..." : out;
}

[[noreturn]] void Fail(const Report& report, const std::string& what) {
  fprintf(stderr, "run_fuzz: %s\nstatus %d, parameters:", what.c_str(), report.status);
  for (const std::string& p : report.input.params) fprintf(stderr, " [%s]", p.c_str());
  fprintf(stderr, "\nfault %d nth %d errno %d, memory row %d, keys [%s]\n--- console ---\n%s\n---\n",
          static_cast<int>(report.input.fault), report.input.faultNth, report.input.faultErrno,
          report.input.memoryRow, report.input.keys.c_str(), report.console.c_str());
  for (const auto& [path, entry] : report.after) {
    if (!entry.directory)
      fprintf(stderr, "%s: %s\n", Escaped(path, 80).c_str(), Escaped(entry.bytes, 300).c_str());
  }
  abort();
}

// The console's lines as a terminal leaves them for the parts checked here:
// the text after the last CR of each line.
std::vector<std::string> ConsoleLines(const std::string& raw) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < raw.size()) {
    size_t end = raw.find('\n', from);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(from, end - from);
    size_t cr = line.rfind('\r');
    if (cr != std::string::npos) line.erase(0, cr + 1);
    lines.push_back(line);
    from = end + 1;
  }
  return lines;
}

struct Placed {
  std::string file;    // history file name as shown
  std::string record;  // the record as finally formed
};

// The "+:" results of the last quote file (and the "-:" ones of a day its
// file already held, whose date is in the file as well), and whether a "+:"
// or a held day, whose file may have been rewritten all the same, came
// before the first runtime error.
struct ConsoleFacts {
  std::vector<Placed> lastFilePlaced;
  bool placedBeforeError = false;
  int errorNumber = 0;
  std::string errorPath;
};

ConsoleFacts ReadConsole(const std::string& raw, int status) {
  ConsoleFacts facts;
  // The runtime-error line ends a run with its status, as the run's last
  // output; the path in it is the program's text, which may hold any byte a
  // parameter held, line ends too.
  size_t error = status >= 2 ? raw.rfind("\nRuntime error ") : std::string::npos;
  std::string before = error == std::string::npos ? raw : raw.substr(0, error + 1);
  // A merge's closing lines come over its progress dots.
  const std::string overDots = std::string(10, ' ') + std::string(10, '\b');
  bool held = false;  // the line before said the quote's day was already there
  for (std::string line : ConsoleLines(before)) {
    if (line.starts_with("Processing Quote File: ")) facts.lastFilePlaced.clear();
    if (line.starts_with(overDots)) line.erase(0, overDots.size());
    const bool heldResult = held && line.starts_with("-: ");
    held = line.starts_with("   = Day ") && line.ends_with(": its record is kept (-o replaces it)");
    if (!line.starts_with("+: ") && !heldResult) continue;
    facts.placedBeforeError = true;
    size_t bar = line.find(" | ");
    // A name holding " | " itself cannot be told from the record.
    if (bar != std::string::npos && line.find(" | ", bar + 1) == std::string::npos) {
      facts.lastFilePlaced.push_back({line.substr(3, bar - 3), line.substr(bar + 3)});
    }
  }
  if (error == std::string::npos) {
    facts.placedBeforeError = false;
    return facts;
  }
  std::string rest = raw.substr(error + 15);
  facts.errorNumber = atoi(rest.c_str());
  // "N: WHAT: PATH", WHAT the meaning's words (which hold no ": ").
  size_t what = rest.find(": ");
  size_t path = what == std::string::npos ? what : rest.find(": ", what + 2);
  if (path != std::string::npos) {
    facts.errorPath = rest.substr(path + 2);
    if (facts.errorPath.ends_with("\n")) facts.errorPath.pop_back();
  }
  return facts;
}

void BuildTree(const fs::path& root, const RunInput& input) {
  fs::create_directories(root / "quotes");
  fs::create_directories(root / "keep");
  fs::create_directories(root / input.historyFolder);
  for (const RunFile& f : input.quotes) WriteBytes(root / "quotes" / f.name, f.content);
  for (const RunFile& f : input.history) WriteBytes(root / input.historyFolder / f.name, f.content);
  if (!input.twinFolder.empty()) {
    fs::create_directories(root / input.twinFolder);
    WriteBytes(root / input.twinFolder / "SP-H3.PRN", "930125,435.5,437,434.9,436.2,47000,158000\r\n");
    WriteBytes(root / input.twinFolder / "Symbols.Lst", "twin\r\n");
  }
  WriteBytes(root / "keep" / "SP-H3.PRN", "930125,435.5,437,434.9,436.2,47000,158000\r\n");
  WriteBytes(root / "keep" / "SPH.PRN", "930126,436,438,435,437,46100,158900\r\n");
  WriteBytes(root / "keep" / "DATA0129.PRT",
             "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000\r\n");
  WriteBytes(root / "keep" / "Symbols.Lst", "keep\r\n");
}

// ---------------------------------------------------------------------------
// Checks against the model.

// The -c option's range as the command line gives it: the tail of the last
// option word holding "-c" (else "-C"), split at its first "-".
struct Range {
  bool clean = false;
  std::string lo, hi;
};
bool OptionWord(std::string_view p) {
  return p.size() >= 2 && p[0] == '-' &&
         p.find_first_not_of("oOaAnNcC0123456789-", 1) == std::string_view::npos;
}
Range RangeOf(const std::vector<std::string>& params) {
  Range range;
  for (const char* option : {"-c", "-C"}) {
    std::string tail;
    for (size_t i = 1; i < params.size(); ++i) {
      if (!OptionWord(params[i]) || params[i].find(option) == std::string::npos) continue;
      range.clean = true;
      tail = model::Cut(params[i].substr(2));
    }
    if (!range.clean) continue;
    size_t dash = tail.find('-');
    if (dash != std::string::npos) {
      range.lo = tail.substr(0, dash);
      tail.erase(0, dash + 1);
    }
    range.hi = tail;
    if (range.lo.empty()) range.lo = range.hi;
    return range;
  }
  return range;
}

// The "+:" and "-:" result lines in a stretch of console output, in order.
struct Result {
  bool placed;
  std::string name, record;
  std::string refusal;  // a refused line's text after its "* "
};
std::vector<Result> Results(const std::string& raw) {
  std::vector<Result> results;
  // Lines end at LF only: a quote file's name may hold a CR, and so may a
  // result line that shows the quote's own text. A result starts a line, or
  // follows the CR that ends a merge's progress dots, or the read-error
  // question; after that question its "+:" says only that duplicates were
  // removed before the error: the quote itself was not placed.
  const std::string question = "(S)kip file and continue or (A)bort to DOS? ";
  size_t from = 0;
  while (from < raw.size()) {
    size_t end = raw.find('\n', from);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(from, end - from);
    from = end + 1;
    size_t at = std::string::npos;
    bool skipped = false;
    for (size_t p = 0; p + 3 <= line.size(); ++p) {
      if ((line.compare(p, 3, "+: ") != 0 && line.compare(p, 3, "-: ") != 0)) continue;
      bool afterQuestion =
          p >= question.size() && line.compare(p - question.size(), question.size(), question) == 0;
      if (p == 0 || line[p - 1] == '\r' || afterQuestion) {
        at = p;
        skipped = afterQuestion;
        break;
      }
    }
    if (at == std::string::npos) {
      // A quote line refused before its placement has this line instead.
      for (const char* refusal :
           {"* Quote line ", "* Index quote in a futures run", "* Futures quote in an index run",
            "* Index quote for the futures folder ", "* Futures quote for the index folder "}) {
        size_t p = line.find(refusal);
        if (p != std::string::npos && (p == 0 || line[p - 1] == '\r')) {
          results.push_back({false, "", "", line.substr(p + 2)});
          break;
        }
      }
      continue;
    }
    size_t bar = line.find(" | ", at);
    if (bar == std::string::npos) continue;
    results.push_back(
        {line[at] == '+' && !skipped, line.substr(at + 3, bar - at - 3), line.substr(bar + 3), ""});
  }
  return results;
}

// A quote file's lines as its reader hands them over: a line ends at CR (an
// LF right after it belongs to it) or LF; a Ctrl-Z that starts a line ends
// the file, one inside a line ends it after that line, which keeps it.
struct QuoteLine {
  std::string text;           // its first 80 bytes
  bool pastColumn80 = false;  // more than blanks after them
};
std::vector<QuoteLine> QuoteFileLines(std::string_view bytes) {
  std::vector<QuoteLine> lines;
  // A byte-order mark before the first line is no part of it.
  size_t at = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (at < bytes.size()) {
    if (bytes[at] == '\x1a') break;
    size_t end = at;
    bool mark = false;
    while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n')
      mark = bytes[end++] == '\x1a' || mark;
    std::string_view whole = bytes.substr(at, end - at);
    // A Ctrl-Z that only Ctrl-Z, NUL and blanks follow on its line ends the
    // data there, the line cut at it; one that data follows is kept whole.
    if (mark) {
      const size_t z = whole.find('\x1a');
      if (whole.find_first_not_of(std::string_view("\x1a\0 ", 3), z) == std::string_view::npos)
        whole = whole.substr(0, z);
    }
    lines.push_back(
        {model::Cut(whole),
         whole.size() > model::kCap && whole.find_first_not_of(' ', model::kCap) != std::string_view::npos});
    if (mark || end == bytes.size()) break;
    at = end + 1;
    if (bytes[end] == '\r' && at < bytes.size() && bytes[at] == '\n') ++at;
  }
  return lines;
}

// Why the model takes a recognised quote line for no record, or empty.
std::string RecordFault(model::Form form, const QuoteLine& line, const std::string& fileName,
                        const std::string& indexYear2) {
  switch (form) {
    case model::Form::kSpace: {
      std::string layout = model::SpaceLayout(line.text);
      if (!layout.empty()) return layout;
      return model::FuturesFault(
          line.text, model::Values(line.text.substr(std::min<size_t>(13, line.text.size())), false),
          line.pastColumn80, false);
    }
    case model::Form::kComma: {
      std::string layout = model::CommaLayout(line.text);
      if (!layout.empty()) return layout;
      const std::vector<std::string> values =
          model::Values(line.text.substr(std::min<size_t>(7, line.text.size())), true);
      // Cut where the rewriting lost a value or part of one, not a blank.
      const std::string cutLine = model::CommaFormLine(line.text, fileName);
      const bool cut = model::Values(cutLine.substr(std::min<size_t>(13, cutLine.size())), false) != values;
      return model::FuturesFault(model::CommaFormLineWhole(line.text, fileName), values, line.pastColumn80,
                                 cut);
    }
    case model::Form::kIndex:
      return model::IndexFault(fileName, indexYear2, line.text, line.pastColumn80);
    default:
      return "";
  }
}

std::string TwoDigits(int n) {
  return std::string{static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10)};
}

// The quote files the wildcard matches, in the order they must be processed:
// by upper-cased name, then by the name on disk. None when its folder is not
// there.
std::optional<std::vector<std::pair<std::string, std::string>>> QuoteFiles(const fs::path& root,
                                                                           const Tree& before,
                                                                           const std::string& wildcard) {
  size_t slash = wildcard.find_last_of("/\\");
  std::string folderPart = slash == std::string::npos ? "" : wildcard.substr(0, slash + 1);
  std::string pattern = slash == std::string::npos ? wildcard : wildcard.substr(slash + 1);
  if (folderPart.size() < 2 && wildcard.size() >= 2 && wildcard[1] == ':') {
    folderPart = wildcard.substr(0, 2);
    pattern = wildcard.substr(2);
  }
  std::optional<std::string> folder = ResolveInTree(root, folderPart);
  std::error_code ec;
  if (!folder || !fs::is_directory(root / *folder, ec)) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> files;  // upper-cased, on disk
  for (const auto& [path, entry] : before) {
    if (entry.directory || ParentOf(path) != *folder) continue;
    std::string name = NameOf(path);
    if (name[0] == '.' || !model::WildcardMatches(pattern, name)) continue;
    files.emplace_back(model::Upper(name), path);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The kind the history folder's catalogue gave it before the run: 'i' for
// an index folder, 'f' for a futures one, 0 for none.
char FolderKind(const fs::path& root, const Tree& before, const std::string& folder) {
  std::optional<std::string> symbols = FindEntry(root / folder, "Symbols.Lst");
  if (!symbols) return 0;
  auto it = before.find(Join(folder, *symbols));
  if (it == before.end() || it->second.directory) return 0;
  const std::string& bytes = it->second.bytes;
  if (bytes.starts_with("List of Existing Index Symbols")) return 'i';
  if (bytes.starts_with("List of Existing Futures Symbols")) return 'f';
  return 0;
}

// Whether any matching quote file holds a line of a known layout, read as
// quote files are read (a line a Ctrl-Z stands in is kept whole).
bool AnyQuoteLine(const fs::path& root, const RunInput& input, const Tree& before) {
  auto files = QuoteFiles(root, before, input.params[0]);
  if (!files) return false;
  for (const auto& file : *files) {
    for (const QuoteLine& line : QuoteFileLines(before.at(file.second).bytes)) {
      if (!line.text.empty() && model::FormOf(line.text) != model::Form::kNone) return true;
    }
  }
  return false;
}

// The quote files are processed in name order, File #1 to #m, and each
// placed quote's record starts with the date its quote line gives.
void CheckQuoteFiles(const fs::path& root, const RunInput& input, const RunState& state, const Tree& before,
                     const Report& report) {
  auto files = QuoteFiles(root, before, input.params[0]);
  if (!files) return;
  const std::string& raw = report.console;
  const std::string header = "Processing Quote File: ";
  std::vector<size_t> starts;
  // At the start of a line: a quote line may hold the words too.
  for (size_t at = raw.find("\n" + header); at != std::string::npos; at = raw.find("\n" + header, at + 1))
    starts.push_back(at + 1);
  const size_t m = files->size();
  if (starts.size() > m) Fail(report, "more quote files processed than match");
  if (report.status == 0 && starts.size() != m) Fail(report, "not every matching quote file processed");
  for (size_t k = 0; k < starts.size(); ++k) {
    std::string want = header + Shown((*files)[k].first) + " (File #" + std::to_string(k + 1) + " of " +
                       std::to_string(m) + ")\n";
    if (raw.compare(starts[k], want.size(), want) != 0)
      Fail(report, "quote file " + std::to_string(k + 1) + " is not " + (*files)[k].first);
  }
  const RunClock& clock = RunClockTable[input.clockRow];
  const std::string today = TwoDigits(clock.month) + TwoDigits(clock.day);
  // A folder's catalogue sets the kind before the first line.
  const std::optional<std::string> folder = ExpectedHistoryFolder(root, input.params);
  const char folderKind = folder ? FolderKind(root, before, *folder) : 0;
  bool indexMode = folderKind == 'i';
  bool kindSet = folderKind != 0;
  (void)kindSet;
  for (size_t k = 0; k < starts.size(); ++k) {
    const std::string& name = (*files)[k].first;
    std::string section =
        raw.substr(starts[k], k + 1 < starts.size() ? starts[k + 1] - starts[k] : std::string::npos);
    std::vector<Result> results = Results(section);
    // An index file dated after today is of the year before.
    std::string mmdd = name.substr(std::min<size_t>(4, name.size()), 4);
    std::string year2 = TwoDigits(clock.year % 100);
    if (today < mmdd) year2 = TwoDigits((clock.year + 99) % 100);
    size_t r = 0;
    size_t lineNumber = 0;
    for (const QuoteLine& quoteLine : QuoteFileLines(before.at((*files)[k].second).bytes)) {
      ++lineNumber;
      const std::string& line = quoteLine.text;
      model::Form form = model::FormOf(line);
      if (form == model::Form::kNone || line.empty()) continue;
      std::string canonical = line;
      if (form == model::Form::kComma) canonical = model::CommaFormLine(line, name);
      if (form == model::Form::kIndex) canonical = model::IndexFormLine(line, name, year2);
#if KORVANE_MODEL_SLIPS
      // The first line recognised sets the run's kind; one of the other kind
      // is refused.
      if (!kindSet) indexMode = form == model::Form::kIndex;
      kindSet = true;
#else
      if (form == model::Form::kIndex) indexMode = true;
#endif
      if (r == results.size()) {
        if (report.status == 0 && k + 1 < starts.size()) Fail(report, "quote line without a result: " + line);
        break;
      }
      const Result& result = results[r++];
      // A line of the other kind is refused before its record test.
      const bool otherKind =
          result.refusal.starts_with("Index quote") || result.refusal.starts_with("Futures quote");
      const std::string fault = RecordFault(form, quoteLine, name, year2);
      if (!otherKind && !fault.empty() &&
          result.refusal !=
              "Quote line " + std::to_string(lineNumber) + " of " + Shown(name) + " skipped: " + Shown(fault))
        Fail(report, "quote line " + std::to_string(lineNumber) + " of " + name + " is no record (" + fault +
                         ") but did not get its line: " + line);
      if (fault.empty() && result.refusal.starts_with("Quote line "))
        Fail(report, "quote line " + std::to_string(lineNumber) + " of " + name +
                         " is a record but was skipped: " + line);
      if (!result.placed) continue;
      if (indexMode) {
        size_t comma = canonical.find(',');
        std::string record =
            model::WithoutZeroFields(comma == std::string::npos ? canonical : canonical.substr(comma + 1));
        // An empty record shows the line after its first comma instead.
        if (record.empty()) {
          std::string shown = model::BlanksToCommas(canonical);
          size_t first = shown.find(',');
          record = first == std::string::npos ? shown : shown.substr(first + 1);
        }
        if (result.record != Shown(record)) Fail(report, "placed index record is not its quote's: " + record);
      } else {
        std::string record = model::FuturesRecord(canonical.substr(std::min<size_t>(5, canonical.size())));
        std::string date = record.substr(0, record.find(','));
        if (result.record.substr(0, result.record.find(',')) != Shown(date))
          Fail(report, "placed record's date is not its quote's: " + date);
      }
    }
  }
  (void)state;
}

// The closing count against the result lines: a "+:" counts 1, or, when
// its merge removed duplicate days, takes those off instead; a "-:" takes
// off what its merge removed; a merge that gave up (a long line) removed
// nothing. A file skipped at a read error is left out of the sum.
void CheckPlacedCount(const Report& report) {
  const std::string& raw = report.console;
  const std::string closing = "Done Processing!  Completed ";
  size_t at = raw.rfind(closing);
  if (at == std::string::npos) return;
  if (raw.find("(S)kip file and continue or (A)bort to DOS? ") != std::string::npos) return;
  size_t placed = raw.find(", placed ", at);
  if (placed == std::string::npos) Fail(report, "closing line without its count");
  const long said = strtol(raw.c_str() + placed + 9, nullptr, 10);
  const std::string duplicate = "   * Removed Duplicate Data (Final Cleaning Stage)...   ";
  long sum = 0, removed = 0;
  for (const std::string& text : ConsoleLines(raw.substr(0, at))) {
    std::string line = text;
    const std::string overDots = std::string(10, ' ') + std::string(10, '\b');
    if (line.starts_with(overDots)) line.erase(0, overDots.size());
    if (line.starts_with(duplicate)) ++removed;
    if (line.starts_with("* ") && line.ends_with(" characters: file not rewritten, quote skipped"))
      removed = 0;
    if (line.starts_with("+: ")) sum += removed > 0 ? -removed : 1;
    if (line.starts_with("-: ")) sum -= removed;
    if (line.starts_with("+: ") || line.starts_with("-: ")) removed = 0;
  }
  if (sum != said)
    Fail(report, "closing count " + std::to_string(said) + " is not the results' " + std::to_string(sum));
}

// One or two letters, a month letter, ".PRN": a name of the old form.
bool OldFormName(std::string_view name) {
  if (!name.ends_with(".PRN") || name.size() < 6 || name.size() > 7) return false;
  std::string_view stem = name.substr(0, name.size() - 4);
  for (size_t i = 0; i + 1 < stem.size(); ++i) {
    if (stem[i] < 'A' || stem[i] > 'Z') return false;
  }
  const std::string letters = std::string(model::kMonthCodes) + model::kNextYearLetters;
  return letters.find(stem.back()) != std::string::npos;
}

// Symbols.Lst holds the catalogue lines of the *.PRN files the folder keeps,
// each once, sorted; a file the catalogue pass itself renamed gets its line
// on the next run.
void CheckSymbolsList(const fs::path& root, const RunInput& input, const RunState& state, const Tree& before,
                      const Tree& after, const Report& report, const std::string& folder) {
  // A run that met no quote line has no catalogue pass.
  if (!AnyQuoteLine(root, input, before)) {
    if (report.console.find("Writing Symbols file") != std::string::npos)
      Fail(report, "catalogue written by a run that met no quote line");
    for (const auto& [path, entry] : after) {
      if (ParentOf(path) != folder || model::Upper(NameOf(path)) != "SYMBOLS.LST") continue;
      auto old = before.find(path);
      if (old == before.end() || !(old->second == entry))
        Fail(report, "catalogue changed by a run that met no quote line");
    }
    return;
  }
  // The folder's kind is the catalogue's.
  const char folderKind = FolderKind(root, before, folder);
  if (folderKind != 0 && state.indexMode != (folderKind == 'i')) Fail(report, "the folder's kind not kept");
  std::optional<std::string> symbols = FindEntry(root / folder, "Symbols.Lst");
  if (!symbols) Fail(report, "no Symbols.Lst");
  // The folder as the program shows it: upper-cased, with a separator at its end.
  std::string shown;
  for (size_t i = 1; i < input.params.size() && i < 4; ++i) {
    if (input.params[i].find_first_of("/\\") == std::string::npos) continue;
    shown = model::Upper(input.params[i]);
    if (!shown.ends_with("/") && !shown.ends_with("\\"))
      shown += shown.find('\\') != std::string::npos ? "\\" : "/";
    break;
  }
  char digit =
      state.yearDigit != '\0' ? state.yearDigit : TwoDigits(RunClockTable[input.clockRow].year % 100)[1];
  // The names the catalogue pass gives the old-form names it renames.
  std::set<std::string> passTargets;
  if (!state.indexMode && state.yearDigit >= '0' && state.yearDigit <= '9' &&
      report.console.find("Renaming files") != std::string::npos) {
    for (const auto& [path, entry] : before) {
      if (ParentOf(path) != folder || entry.directory || after.count(path) != 0) continue;
      std::string upper = model::Upper(NameOf(path));
      if (OldFormName(upper))
        passTargets.insert(model::CurrentFormName(upper, state.yearDigit, state.quoteMonthCode));
    }
  }
  std::vector<std::pair<std::string, std::string>> names;  // upper-cased, on disk
  for (const auto& [path, entry] : after) {
    if (ParentOf(path) != folder || entry.directory) continue;
    std::string name = NameOf(path);
    if (name[0] == '.' || !model::WildcardMatches("*.PRN", name)) continue;
    std::string upper = model::Upper(name);
#if KORVANE_MODEL_SLIPS
    if (std::any_of(upper.begin(), upper.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }))
      continue;
#endif
    // New, and no quote's result names it: the catalogue pass renamed it.
    auto placedInto = [&](const std::string& n) {
      return report.console.find("+: " + Shown(n) + " | ") != std::string::npos;
    };
    if (before.count(path) == 0 && passTargets.count(upper) != 0 && !placedInto(upper) && !placedInto(name))
      continue;
    names.emplace_back(upper, name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> lines;
  for (const auto& [upper, name] : names)
    lines.push_back(model::CatalogueLine(upper, state.indexMode, digit));
  bool orderOpen = false;
  std::string want = model::SymbolsList(lines, state.indexMode, shown, &orderOpen);
  const std::string& bytes = after.at(Join(folder, *symbols)).bytes;
  if (!orderOpen) {
    if (bytes != want) Fail(report, "Symbols.Lst is not the model's:\n" + Escaped(want, 2000));
    return;
  }
  std::vector<std::string> a = SplitTextLines(bytes), b = SplitTextLines(want);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) Fail(report, "Symbols.Lst lines are not the model's:\n" + Escaped(want, 2000));
}

// After a run with -c LO-HI no file a quote went into holds a record of the
// range but the last quote placed there, and every old record outside the
// range is still there.
void CheckRange(const RunInput& input, const RunState& state, const Tree& before, const Tree& after,
                const Report& report, const std::string& folder) {
  Range range = RangeOf(input.params);
  if (!range.clean || range.lo.empty()) return;
  std::map<std::string, std::string> lastPlaced;  // upper-cased name: record
  for (const Result& r : Results(report.console)) {
    if (r.placed) lastPlaced[r.name] = r.record;
  }
  for (const auto& [path, entry] : after) {
    if (ParentOf(path) != folder || entry.directory) continue;
    const std::string upper = model::Upper(NameOf(path));
    auto placed = lastPlaced.find(Shown(upper));
    if (placed == lastPlaced.end()) continue;
    // Names that differ in case only are different files: a quote goes to
    // the one of its own name where that is there.
    if (NameOf(path) != upper && after.count(Join(folder, upper)) != 0) continue;
    for (const std::string& line : model::TextLines(entry.bytes)) {
      size_t comma = line.find(',');
      if (comma == std::string::npos || line == placed->second) continue;
      if (model::DateInRange(line.substr(0, comma), range.lo, range.hi))
        Fail(report, "record of the -c range left in " + path + ": " + line);
    }
    auto old = before.find(path);
    if (old == before.end()) continue;
    std::set<std::string> keys;
    for (const std::string& line : model::TextLines(entry.bytes)) keys.insert(line.substr(0, 6));
    for (const std::string& text : model::TextLines(old->second.bytes)) {
      std::string line = model::BlanksToCommas(text);
      std::string date = line.substr(0, line.find(','));
      // A record whose key lies in its date field keeps it through cleaning;
      // an index record's date that reads 0 is dropped as a zero field.
      if (date.size() < 6 || line.starts_with("\"Date\"") || model::DateInRange(date, range.lo, range.hi))
        continue;
      if (state.indexMode && model::Number(date) == 0) continue;
      if (keys.count(line.substr(0, 6)) == 0)
        Fail(report, "record outside the -c range lost from " + path + ": " + text);
    }
  }
}

// Returns false when the run may change nothing at all.
bool CheckRun(const fs::path& root, const RunInput& input, const RunState& state, const Tree& before,
              const Tree& after, const Report& report) {
  static const std::set<int> kStatuses = {0, 1, 2, 3, 4, 5, 100, 101};
  if (kStatuses.count(report.status) == 0) Fail(report, "status not in the README's table");
  ConsoleFacts facts = ReadConsole(report.console, report.status);
  if (report.status >= 2 && facts.errorNumber != report.status)
    Fail(report, "status without its runtime error");

  // The usage text, the version line, a refused parameter and a dry run
  // touch nothing.
  const std::vector<std::string>& params = input.params;
  auto later = [&](const char* word) {
    return std::find(params.begin() + 1, params.end(), word) != params.end();
  };
  // -h first shows the usage too: the tree's root holds no file of that name.
  bool usage = params.empty() || params[0] == "--help" || (params.size() == 1 && params[0] == "--version") ||
               params[0] == "-h" || later("--help") || later("--dry-run");
  bool refused = report.console.find("\nUnknown parameter: ") != std::string::npos;
  std::optional<std::string> history = ExpectedHistoryFolder(root, params);
  if (usage || refused || !history) {
    if (before != after) Fail(report, "files changed by a run that may change none");
    return false;
  }
  const std::string& folder = *history;
  auto inFolder = [&](const std::string& path) {
    return ParentOf(path) == folder || path == Join(folder, ".korvane") ||
           path.starts_with(Join(folder, ".korvane/"));
  };

  // Outside the history folder nothing changes.
  for (const auto& [path, entry] : before) {
    if (inFolder(path)) continue;
    auto it = after.find(path);
    if (it == after.end() || !(it->second == entry))
      Fail(report, "changed outside the history folder: " + path);
  }
  for (const auto& [path, entry] : after) {
    if (!inFolder(path) && before.count(path) == 0)
      Fail(report, "created outside the history folder: " + path);
  }

  // Names are found whatever their letter case, so a run never makes a
  // second name that differs from one already there only in case.
  std::set<std::string> oldNames;
  for (const auto& [path, entry] : before) {
    if (ParentOf(path) == folder) oldNames.insert(Lower(NameOf(path)));
  }
  for (const auto& [path, entry] : after) {
    if (ParentOf(path) == folder && before.count(path) == 0 && oldNames.count(Lower(NameOf(path))) != 0)
      Fail(report, "made a letter-case twin of an existing name: " + path);
  }

  // Inside: no temporary file, new names plain, no file lost or torn. A new
  // name may be an old file moved to the current form and merged into.
  std::vector<const std::string*> vanished;
  for (const auto& [path, entry] : before) {
    if (ParentOf(path) == folder && !entry.directory && after.count(path) == 0)
      vanished.push_back(&entry.bytes);
  }
  auto grownFromVanished = [&](const std::string& bytes) {
    return std::any_of(vanished.begin(), vanished.end(),
                       [&](const std::string* old) { return *old == bytes || AppendedTo(*old, bytes); });
  };
  for (const auto& [path, entry] : after) {
    if (ParentOf(path) != folder) continue;
    std::string name = NameOf(path);
    if (name == ".korvane") continue;
    if (name[0] == '.') Fail(report, "temporary file left: " + path);
    auto old = before.find(path);
    if (old == before.end()) {
      if (!PlainName(name)) Fail(report, "new name not plain: " + path);
      if (!entry.directory && !WholeContent(name, entry.bytes) && !grownFromVanished(entry.bytes))
        Fail(report, "new file torn: " + path);
    } else if (!entry.directory && entry.bytes != old->second.bytes) {
      if (!WholeContent(name, entry.bytes) && !AppendedTo(old->second.bytes, entry.bytes))
        Fail(report, "history file torn: " + path);
    }
  }
  for (const auto& [path, oldEntry] : before) {
    if (ParentOf(path) != folder || after.count(path) != 0) continue;
    // Gone only by the move of an old-form name (SPH.PRN) to the current
    // form (SP-H3.PRN), which quotes may then have been merged into.
    std::string upper = model::Upper(NameOf(path));
    std::string symbol = upper.substr(0, upper.find('.'));
    if (!symbol.empty()) symbol.pop_back();
    const std::string& old = oldEntry.bytes;
    bool renamed = std::any_of(after.begin(), after.end(), [&](const auto& kv) {
      const std::string& bytes = kv.second.bytes;
      return ParentOf(kv.first) == folder && before.count(kv.first) == 0 && !kv.second.directory &&
             model::Upper(NameOf(kv.first)).starts_with(symbol + "-") &&
             (bytes == old || WholeLines(bytes, 80) || AppendedTo(old, bytes));
    });
    if (!renamed) Fail(report, "history file lost: " + path);
  }

  // "Not found" names what is not there, unless a fault said so.
  bool faultMayLose =
      input.fault != RunFault::kNone && (input.faultErrno == ENOENT || input.faultErrno == ENOTDIR);
  if ((facts.errorNumber == kFileNotFound || facts.errorNumber == kPathNotFound) && !faultMayLose) {
    std::optional<std::string> found = ResolveInTree(root, facts.errorPath);
    std::error_code ec;
    if (found && fs::exists(root / *found, ec) &&
        (facts.errorNumber == kFileNotFound || fs::is_directory(root / *found, ec)))
      Fail(report, "reported not found, yet there: " + facts.errorPath);
  }

  // The file whose operation failed is as it was, when nothing was placed
  // before the failure.
  if (facts.errorNumber != 0 && !facts.placedBeforeError && !facts.errorPath.empty()) {
    std::optional<std::string> failed = ResolveInTree(root, facts.errorPath);
    if (failed && ParentOf(*failed) == folder) {
      auto old = before.find(*failed);
      auto now = after.find(*failed);
      if (old != before.end() && (now == after.end() || !(now->second == old->second)))
        Fail(report, "failing file changed: " + *failed);
    }
  }
  CheckQuoteFiles(root, input, state, before, report);
  if (report.status != 0) return true;
  CheckPlacedCount(report);

  // Each quote placed from the last quote file has its date in its file;
  // without -o that file's keys rise strictly.
  std::map<std::pair<std::string, std::string>, std::string> lastOfDate;
  for (const Placed& p : facts.lastFilePlaced) {
    if (p.record.empty()) continue;
    std::string date = p.record.substr(0, p.record.find(','));
    // The index cleaner drops every field that reads as zero, a date that is
    // no number among them (an index file named INDX with letters for its
    // day): such a record keeps no date.
    if (state.indexMode && model::Number(date) == 0) continue;
    // A record dated inside the -c range is removed by the file's next merge.
    if (state.clean && !state.loDate.Empty() && state.loDate <= Text80(date) && Text80(date) <= state.hiDate)
      continue;
    lastOfDate[{p.file, std::string(KeyOf(p.record))}] = p.record;
  }
  std::set<std::string> touched;
  for (const auto& [fileAndKey, record] : lastOfDate) {
    std::optional<std::string> file = FindEntry(root / folder, fileAndKey.first);
    if (!file) Fail(report, "placed into a missing file: " + fileAndKey.first);
    std::string path = Join(folder, *file);
    touched.insert(path);
    auto it = after.find(path);
    std::vector<std::string> lines = SplitTextLines(it == after.end() ? std::string() : it->second.bytes);
    const std::string& key = fileAndKey.second;
    bool dated = std::any_of(lines.begin(), lines.end(),
                             [&](const std::string& l) { return Shown(KeyOf(l)) == key && !IsHeader(l); });
    if (!dated) Fail(report, "placed date missing from " + path + ": " + record);
    if (state.overwrite && !state.clean &&
        std::none_of(lines.begin(), lines.end(),
                     [&, &shownRecord = record](const std::string& l) { return Shown(l) == shownRecord; }))
      Fail(report, "overwriting record missing from " + path + ": " + record);
  }
  if (!state.overwrite) {
    for (const std::string& path : touched) {
      std::string previous;
      bool first = true;
      for (const std::string& line : SplitTextLines(after.at(path).bytes)) {
        if (line.empty() || IsHeader(line)) continue;
        if (!first && !model::KeyBefore(KeyOf(previous), KeyOf(line)))
          Fail(report, "keys do not rise in " + path + ": " + previous + " then " + line);
        previous = line;
        first = false;
      }
    }
  }

  CheckSymbolsList(root, input, state, before, after, report, folder);
  CheckRange(input, state, before, after, report, folder);
  return true;
}

// The parameter that names the history folder, as typed; empty for the
// current folder.
std::string HistoryParameter(const std::vector<std::string>& params) {
  for (size_t i = 1; i < params.size() && i < 4; ++i) {
    if (params[i].find_first_of("/\\") != std::string::npos) return params[i];
  }
  return {};
}

// Everything but the journal's own folder inside the history folder.
Tree WithoutJournal(Tree tree, const std::string& folder) {
  const std::string journal = Join(folder, ".korvane");
  std::erase_if(tree,
                [&](const auto& kv) { return kv.first == journal || kv.first.starts_with(journal + "/"); });
  return tree;
}

struct Ran {
  int status;
  std::string console;
};
// One run of the program in root, as from its shell.
Ran RunIn(const fs::path& root, const std::vector<std::string>& params, const std::string& keys = {}) {
  static const fs::path startFolder = fs::current_path();
  if (chdir(root.c_str()) != 0) abort();
  auto state = std::make_unique<RunState>();
  state->host = &ProcessHost();
  state->params = params;
  Ran ran;
  {
    QuietConsole quiet(keys);
    ran.status = RunKorvane(*state, ProcessHost());
    ran.console = quiet.sink;
  }
  if (chdir(startFolder.c_str()) != 0) abort();
  return ran;
}

std::vector<std::string> UndoParams(const RunInput& input) {
  std::vector<std::string> undo = {"--undo"};
  std::string folderParameter = HistoryParameter(input.params);
  if (!folderParameter.empty()) undo.push_back(folderParameter);
  return undo;
}

// What differs between two trees, by path.
std::string Differences(const Tree& want, const Tree& got) {
  std::string what;
  for (const auto& [path, entry] : got) {
    if (want.count(path) == 0 || !(want.at(path) == entry)) what += " " + path;
  }
  for (const auto& [path, entry] : want) {
    if (got.count(path) == 0) what += " -" + path;
  }
  return what;
}

// The newest run's journal folder inside the history folder's .korvane/.
std::optional<fs::path> NewestJournal(const fs::path& folder) {
  std::error_code ec;
  std::optional<fs::path> newest;
  for (auto& e : fs::directory_iterator(folder / ".korvane", ec)) {
    if (!e.is_directory() || !e.path().filename().string().starts_with("run-")) continue;
    if (!newest || e.path().filename() > newest->filename()) newest = e.path();
  }
  return newest;
}

// A byte flipped by mask, or (mask 0) the file cut there. False when the
// file is empty or the cut would change nothing. The damaged bytes are a new
// file under the name, with the old one's time: a kept copy may share its
// inode with the live file (a snapshot link), and rot in the one is not rot
// in the other.
bool Damage(const fs::path& path, size_t at, uint8_t mask) {
  std::string bytes = ReadBytes(path);
  if (bytes.empty()) return false;
  at %= bytes.size();
  if (mask != 0) {
    bytes[at] = static_cast<char>(bytes[at] ^ mask);
  } else {
    bytes.resize(at);
  }
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  const fs::path fresh = path.string() + ".damaged";
  WriteBytes(fresh, bytes);
  if (!ec) fs::last_write_time(fresh, time, ec);
  fs::rename(fresh, path);
  return true;
}

// The part of the newest journal the input damages; none when there is none.
std::optional<fs::path> JournalPart(const fs::path& journal, RunJournalPart part) {
  if (part == RunJournalPart::kLeft) return journal / "left";
  if (part == RunJournalPart::kKeptContent) {
    std::vector<fs::path> kept;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(journal, ec)) {
      std::string name = e.path().filename().string();
      if (name.size() >= 2 && name[0] == 's' && std::isdigit(static_cast<unsigned char>(name[1])))
        kept.push_back(e.path());
    }
    if (kept.empty()) return std::nullopt;
    std::sort(kept.begin(), kept.end());
    return kept.front();
  }
  return journal / "journal";
}

// --undo after its journal was damaged: a damaged manifest is refused with
// the journal's line and status 1, the folder as the run left it; other
// damage either stops the undo the same way (or as a file changed since) or
// is not met, and then the folder is as before the run.
void CheckDamagedUndo(const fs::path& root, const RunInput& input, const std::string& folder,
                      const Tree& before, const Tree& after, const Report& report) {
  std::optional<fs::path> journal = NewestJournal(root / folder);
  if (!journal) return;
  const RunJournalPart part = static_cast<RunJournalPart>(input.damageTarget);
  std::optional<fs::path> damaged = JournalPart(*journal, part);
  std::error_code ec;
  if (!damaged || !fs::is_regular_file(*damaged, ec) || !Damage(*damaged, input.damageAt, input.damageMask))
    return;
  // Undo drops the notes and never reads them: damaged too, they change nothing.
  if (input.damageNotes && fs::is_regular_file(root / folder / ".korvane" / "clean", ec))
    Damage(root / folder / ".korvane" / "clean", input.notesAt, input.notesMask);
  const Ran undo = RunIn(root, UndoParams(input));
  const Tree undone = Snapshot(root);
  const bool unchanged = WithoutJournal(undone, folder) == WithoutJournal(after, folder);
  const bool restored = WithoutJournal(undone, folder) == WithoutJournal(before, folder);
  const bool said = undo.console.find("The journal of ") != std::string::npos &&
                    undo.console.find("): nothing was changed.") != std::string::npos;
  const Report undoReport{input,
                          report.console + "\n--- undo of a damaged journal (" +
                              damaged->filename().string() + ") ---\n" + undo.console,
                          undo.status, undone};
  const bool manifestFlip =
      (part == RunJournalPart::kManifest || part == RunJournalPart::kManifestAgain) && input.damageMask != 0;
  if (manifestFlip && !(said && undo.status == 1 && unchanged))
    Fail(undoReport, "a damaged manifest was not refused, or files changed:" +
                         Differences(WithoutJournal(after, folder), WithoutJournal(undone, folder)));
  if (!(undo.status == 1 && unchanged) && !restored)
    Fail(undoReport, "undo of a damaged journal changed files without giving the folder back:" +
                         Differences(WithoutJournal(before, folder), WithoutJournal(undone, folder)));
}

// The input's edit of one history file, as another program makes it.
void Edit(const fs::path& path, const RunInput& input) {
  std::string bytes = ReadBytes(path);
  const size_t at = bytes.empty() ? 0 : input.editAt % bytes.size();
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  switch (static_cast<RunEdit>(input.editKind)) {
    case RunEdit::kSameSizeTimeBack:
    case RunEdit::kReplaced: {
      if (bytes.empty()) return;
      bytes[at] = static_cast<char>(bytes[at] == static_cast<char>(input.editByte) ? input.editByte ^ 1
                                                                                   : input.editByte);
      if (static_cast<RunEdit>(input.editKind) == RunEdit::kReplaced) {
        fs::path temporary = path.parent_path() / "edit.tmp";
        WriteBytes(temporary, bytes);
        fs::rename(temporary, path);
      } else {
        WriteBytes(path, bytes);
      }
      fs::last_write_time(path, time, ec);
      return;
    }
    case RunEdit::kSizeChange:
      if ((input.editByte & 1) != 0) {
        bytes.resize(at);
      } else {
        bytes.insert(at, 1, static_cast<char>(input.editByte));
      }
      WriteBytes(path, bytes);
      return;
    case RunEdit::kNone:
      return;
  }
}

// A second run after an edit by another program (and, at times, damaged
// notes) must do what the same run does in a copy of the tree without any
// notes: the notes may save reading a file, never change what is written or
// said. Its undo then gives back the tree as the edit left it.
void CheckSecondRun(const fs::path& root, const RunInput& input, const std::string& folder,
                    const Report& report) {
  const fs::path copy = ScratchDir() / "tree-without-notes";
  std::error_code ec;
  fs::remove_all(copy, ec);
  fs::copy(root, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(copy / folder / ".korvane", ec);
  if (input.damageNotes && fs::is_regular_file(root / folder / ".korvane" / "clean", ec))
    Damage(root / folder / ".korvane" / "clean", input.notesAt, input.notesMask);
  if (input.damageJournal) {
    if (std::optional<fs::path> journal = NewestJournal(root / folder))
      Damage(*journal / "journal", input.damageAt, input.damageMask | 1);
  }
  std::vector<std::string> files;
  for (const auto& [path, entry] : Snapshot(root)) {
    if (!entry.directory && ParentOf(path) == folder && NameOf(path) != ".korvane") files.push_back(path);
  }
  for (const fs::path& tree : {root, copy}) {
    if (!input.secondQuotes.empty()) {
      for (auto& e : fs::directory_iterator(tree / "quotes", ec)) fs::remove(e.path(), ec);
      for (const RunFile& f : input.secondQuotes) WriteBytes(tree / "quotes" / f.name, f.content);
    }
    if (!files.empty()) Edit(tree / files[input.editFile % files.size()], input);
  }
  const Tree edited = Snapshot(root);
  const Ran noted = RunIn(root, input.params, input.keys);
  const Ran plain = RunIn(copy, input.params, input.keys);
  const Tree afterNoted = Snapshot(root);
  const Report secondReport{input, report.console + "\n--- second run ---\n" + noted.console, noted.status,
                            afterNoted};
  if (noted.console != plain.console || noted.status != plain.status)
    Fail(secondReport, "the second run says otherwise without notes:\n" + plain.console);
  const std::string differences =
      Differences(WithoutJournal(Snapshot(copy), folder), WithoutJournal(afterNoted, folder));
  if (!differences.empty())
    Fail(secondReport, "the second run leaves other files without notes:" + differences);
  if (WithoutJournal(afterNoted, folder) == WithoutJournal(edited, folder) || input.damageJournal) return;
  const Ran undo = RunIn(root, UndoParams(input));
  const Tree undone = Snapshot(root);
  if (WithoutJournal(undone, folder) != WithoutJournal(edited, folder))
    Fail(Report{input, secondReport.console + "\n--- undo ---\n" + undo.console, undo.status, undone},
         "--undo of the second run did not give the edited folder back:" +
             Differences(WithoutJournal(edited, folder), WithoutJournal(undone, folder)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libFuzzer reads and writes its corpus relative to where it started.
  static const fs::path startFolder = fs::current_path();
  RunInput input = DecodeRunInput(data, size);
  EmptyScratchDir();
  // A dry run's copy goes under TMPDIR: one of this process's own, which no
  // other program on the machine tidies away mid-run.
  static const bool tmpSet = setenv("TMPDIR", (ScratchDir() / "tmp").c_str(), 1) == 0;
  (void)tmpSet;
  fs::create_directories(ScratchDir() / "tmp");
  const fs::path root = ScratchDir() / "tree";
  BuildTree(root, input);
  Tree before = Snapshot(root);

  const RunClock& clock = RunClockTable[input.clockRow];
  SetClockDate(clock.year, clock.month, clock.day);
  model::SetClockYear(clock.year);
  const RunMemory& memory = RunMemoryTable[input.memoryRow];
  SetMemoryFigures(memory.totalFree, memory.largestBlock);
  if (chdir(root.c_str()) != 0) abort();

  auto state = std::make_unique<RunState>();

  state->host = &ProcessHost();
  state->params = input.params;
  int status;
  std::string console;
  {
    QuietConsole quiet(input.keys);
    static constexpr FileOperation kOperations[] = {
        FileOperation::kOpen,   FileOperation::kOpen, FileOperation::kWrite, FileOperation::kFsync,
        FileOperation::kRename, FileOperation::kLink, FileOperation::kRead};
    static_assert(std::size(kOperations) == static_cast<size_t>(RunFault::kCount));
    if (input.fault != RunFault::kNone)
      InjectFileFault(kOperations[static_cast<int>(input.fault)], input.faultNth, input.faultErrno);
    // Eager snapshot links, refused as where the file system has none: a
    // replaced file's old content is then kept by a replace entry.
    SetSnapshotLinksForTests(input.eagerLinks);
    if (input.eagerLinks && input.fault == RunFault::kNone)
      InjectFileFault(FileOperation::kLink, 1, EPERM, 1 << 20);
    status = RunKorvane(*state, ProcessHost());
    ClearFileFaults();
    SetSnapshotLinksForTests(false);
    console = quiet.sink;
  }
  SetMemoryFigures(-1, -1);
  SetClockDate(0, 0, 0);
  if (chdir(startFolder.c_str()) != 0) abort();

  Tree after = Snapshot(root);
  if (!CheckRun(root, input, *state, before, after, Report{input, console, status, after})) return 0;

  const std::string historyFolder = *ExpectedHistoryFolder(root, input.params);
  const Report report{input, console, status, after};
  if (input.secondRun) {
    CheckSecondRun(root, input, historyFolder, report);
    return 0;
  }
  if (input.damageJournal) {
    CheckDamagedUndo(root, input, historyFolder, before, after, report);
    return 0;
  }

  // --undo gives the folder back as it was before the run, whatever the run
  // met on its way.
  std::vector<std::string> undo = UndoParams(input);
  if (chdir(root.c_str()) != 0) abort();
  auto undoState = std::make_unique<RunState>();
  undoState->host = &ProcessHost();
  undoState->params = undo;
  int undoStatus;
  std::string undoConsole;
  {
    QuietConsole quiet;
    undoStatus = RunKorvane(*undoState, ProcessHost());
    undoConsole = quiet.sink;
  }
  if (chdir(startFolder.c_str()) != 0) abort();
  std::optional<std::string> folder = ExpectedHistoryFolder(root, input.params);
  Tree undone = Snapshot(root);
  if (WithoutJournal(undone, *folder) != WithoutJournal(before, *folder)) {
    std::string what =
        "--undo did not give the folder back (undo status " + std::to_string(undoStatus) + "):";
    Tree old = WithoutJournal(before, *folder), now = WithoutJournal(undone, *folder);
    for (const auto& [path, entry] : now) {
      if (old.count(path) == 0 || !(old.at(path) == entry)) what += " " + path;
    }
    for (const auto& [path, entry] : old) {
      if (now.count(path) == 0) what += " -" + path;
    }
    Fail(Report{input, console + "\n--- undo ---\n" + undoConsole, status, undone}, what);
  }
  return 0;
}
