// The journal's manifest as text: one change a line, names and kept bytes
// escaped so that any byte fits on a line and a line is split at its blanks.
#include "journal/journal.h"

#include <charconv>

namespace {

constexpr std::string_view kHeaderWord = "korvane-journal";
constexpr std::string_view kVersion = "1";
constexpr std::string_view kUndoWord = "korvane-undo";

std::string Escaped(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 127 || c == '%') {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescaped(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

bool Number(std::string_view text, int64_t* value) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

// The line's fields between single blanks; the last may be empty.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t blank = line.find(' ', start);
    if (blank == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, blank - start));
    start = blank + 1;
  }
}

// The whole lines of text; a last line without its "\n" is left out.
std::vector<std::string_view> WholeLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

// A field that must be a folder entry's name, unescaped into *name.
std::string EntryName(std::string_view field, std::string* name) {
  if (!Unescaped(field, name))
    return "a name that is not written as the journal writes names: " + Quoted(field);
  if (!IsFolderEntryName(*name)) return "a name that is not a file of the folder: " + Quoted(*name);
  return {};
}

std::string ParseLine(std::string_view line, Journal* journal) {
  std::vector<std::string_view> f = Fields(line);
  const std::string_view word = f[0];
  auto wrong = [&] { return "a line it does not know: " + Quoted(line.substr(0, 80)); };

  if (word == "end") {
    if (f.size() != 3 && f.size() != 4) return wrong();
    FileStamp stamp;
    if (std::string problem = EntryName(f[1], &stamp.name); !problem.empty()) return problem;
    if (f.size() == 3) {
      if (f[2] != "-") return wrong();
    } else {
      stamp.present = true;
      if (!Number(f[2], &stamp.size) || !Number(f[3], &stamp.mtimeNs) || stamp.size < 0) return wrong();
    }
    journal->endState.push_back(std::move(stamp));
    return {};
  }
  if (word == "finished" && f.size() == 1) {
    journal->finished = true;
    return {};
  }

  JournalEntry entry;
  if (word == "replace" && f.size() == 3) {
    entry.kind = ChangeKind::kReplace;
    if (std::string problem = EntryName(f[2], &entry.saved); !problem.empty()) return problem;
  } else if ((word == "append" || word == "snapshot") && f.size() == 6) {
    entry.kind = word == "append" ? ChangeKind::kAppend : ChangeKind::kSnapshot;
    if (f[2] != "-") {
      if (std::string problem = EntryName(f[2], &entry.saved); !problem.empty()) return problem;
    }
    if (!Number(f[3], &entry.oldSize) || !Number(f[4], &entry.keptFrom) || !Unescaped(f[5], &entry.keptBytes))
      return wrong();
    if (entry.keptFrom < 0 || entry.keptFrom > entry.oldSize ||
        entry.oldSize - entry.keptFrom != static_cast<int64_t>(entry.keptBytes.size()))
      return "an append whose kept bytes do not fit its sizes: " + Quoted(line.substr(0, 80));
  } else if (word == "create" && f.size() == 2) {
    entry.kind = ChangeKind::kCreate;
  } else if (word == "rename" && f.size() == 3) {
    entry.kind = ChangeKind::kRename;
    if (std::string problem = EntryName(f[2], &entry.newName); !problem.empty()) return problem;
  } else {
    return wrong();
  }
  if (std::string problem = EntryName(f[1], &entry.name); !problem.empty()) return problem;
  journal->entries.push_back(std::move(entry));
  return {};
}

}  // namespace

std::string ManifestHeader(std::string_view runTag) {
  return std::string(kHeaderWord) + " " + std::string(kVersion) + " " + Escaped(runTag) + "\n";
}

std::string EntryLine(const JournalEntry& entry) {
  switch (entry.kind) {
    case ChangeKind::kReplace:
      return "replace " + Escaped(entry.name) + " " + Escaped(entry.saved) + "\n";
    case ChangeKind::kSnapshot:
    case ChangeKind::kAppend:
      return std::string(entry.kind == ChangeKind::kAppend ? "append " : "snapshot ") + Escaped(entry.name) +
             " " + (entry.saved.empty() ? std::string("-") : Escaped(entry.saved)) + " " +
             std::to_string(entry.oldSize) + " " + std::to_string(entry.keptFrom) + " " +
             Escaped(entry.keptBytes) + "\n";
    case ChangeKind::kCreate:
      return "create " + Escaped(entry.name) + "\n";
    case ChangeKind::kRename:
      return "rename " + Escaped(entry.name) + " " + Escaped(entry.newName) + "\n";
  }
  return {};
}

std::string StampLine(const FileStamp& stamp) {
  if (!stamp.present) return "end " + Escaped(stamp.name) + " -\n";
  return "end " + Escaped(stamp.name) + " " + std::to_string(stamp.size) + " " +
         std::to_string(stamp.mtimeNs) + "\n";
}

std::string FinishedLine() { return "finished\n"; }

std::string ParseManifest(std::string_view text, Journal* journal) {
  *journal = Journal{};
  std::vector<std::string_view> lines = WholeLines(text);
  if (lines.empty()) return "no journal header";
  std::vector<std::string_view> header = Fields(lines[0]);
  if (header.size() != 3 || header[0] != kHeaderWord) return "no journal header";
  if (header[1] != kVersion) return "a journal of another version: " + Quoted(header[1]);
  if (!Unescaped(header[2], &journal->runTag) || journal->runTag.empty()) return "no journal header";
  for (size_t i = 1; i < lines.size(); ++i) {
    if (std::string problem = ParseLine(lines[i], journal); !problem.empty()) return problem;
  }
  return {};
}

bool IsFolderEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Other bytes, control characters among them, are escaped in the manifest
  // and name an entry of the folder like any other: a history file may hold
  // one, and its run must still be undone.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string UndoProgressHeader(std::string_view runTag) {
  return std::string(kUndoWord) + " " + Escaped(runTag) + "\n";
}

std::string UndoStepLine(size_t entryIndex) { return "step " + std::to_string(entryIndex) + "\n"; }

std::vector<size_t> ParseUndoProgress(std::string_view text, std::string_view runTag) {
  std::vector<size_t> steps;
  std::vector<std::string_view> lines = WholeLines(text);
  if (lines.empty() || lines[0] != std::string(kUndoWord) + " " + Escaped(runTag)) return steps;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> f = Fields(lines[i]);
    int64_t index = 0;
    if (f.size() == 2 && f[0] == "step" && Number(f[1], &index) && index >= 0) {
      steps.push_back(static_cast<size_t>(index));
    }
  }
  return steps;
}
