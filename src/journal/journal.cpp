// The journal's manifest and slots as text: one change a line, names and
// kept bytes escaped so that any byte fits on a line and a line is split at
// its blanks, each line sealed by a checksum chained over the lines before.
#include "journal/journal.h"

#include <charconv>
#include <cstdio>

namespace {

// Each kind of text opens with a word of its own, and its reader compares the first field with
// that word, so a manifest, an unchanged run's line, a list of end states and an undo's progress
// are not taken for one another. Changing a word makes texts already on disk unreadable.
constexpr std::string_view kHeaderWord = "korvane-journal";
// Version 3 names the run in its header; a version 2 journal, written before
// runs were named, is still read and undone.
constexpr std::string_view kVersion = "3";
// Only read, never written: HeaderText puts kVersion. A header with this version has six fields
// instead of eight, and its journal's label stays empty.
constexpr std::string_view kUnnamedVersion = "2";
constexpr std::string_view kUndoWord = "korvane-undo";
constexpr std::string_view kUnchangedWord = "korvane-unchanged";
constexpr std::string_view kEndWord = "korvane-end";

// Blank and newline split the text and " ~" opens a seal, so these bytes, the escape sign itself
// and all bytes outside printable ASCII become % and two capital hex digits: "a b~" gives
// "a%20b%7E". An empty text gives an empty field, which is why callers with an optional field
// write "-" instead.
std::string Escaped(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    // Unsigned first: where char is signed, a byte such as 0xC3 would be negative, pass for a
    // control byte and index kHex out of range.
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 127 || c == '%' || c == '~') {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Capitals only, as Escaped writes them; -1 for anything else, so a lower-case escape is refused
// by Unescaped.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reverse of Escaped. On false *out holds what was decoded up to the bad escape, so callers
// must not use it then.
bool Unescaped(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // Both digits must lie within the text: "%4" has size 2 and fails at i = 0, while "%41" has
    // size 3, gives 4 * 16 + 1 = 65, and i moves past the digits.
    if (i + 2 >= text.size()) return false;
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// The whole field must be the number: from_chars takes no leading blank or plus, reports a value
// too big for T, and the end test refuses "12x". *value may already be set when this returns false
// (12 in that case). A minus sign passes for signed types, so callers test the range themselves.
template <typename T>
bool Number(std::string_view text, T* value) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

// Exactly eight digits, the width HexText writes, so a checksum that lost a digit is refused
// rather than read as a smaller number.
bool Hex32(std::string_view text, uint32_t* value) {
  if (text.size() != 8) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + 8, *value, 16);
  return error == std::errc() && end == text.data() + 8;
}

std::string HexText(uint32_t value) {
  char buffer[9];
  std::snprintf(buffer, sizeof buffer, "%08X", value);
  return buffer;
}

// The line's fields between single blanks; the last may be empty.
std::vector<std::string_view> Fields(std::string_view line) {
  // The views point into the line's own text and are good only as long as it is. An empty line
  // gives one empty field, so callers may read f[0] without a test; two blanks in a row give an
  // empty field between them, which shifts the count and fails the size tests.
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

// A field that must be a folder entry's name, unescaped into *name.
bool EntryName(std::string_view field, std::string* name) {
  // The name is judged after unescaping, so that "%2F" is refused as the slash it stands for.
  return Unescaped(field, name) && IsFolderEntryName(*name);
}

std::string LineNo(size_t line) { return "line " + std::to_string(line); }

// A label's field: escaped, "-" for none.
std::string LabelField(std::string_view text) { return text.empty() ? std::string("-") : Escaped(text); }

bool IsDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A run's start as LabelOfRun writes it: "2027-01-04 14:02".
bool IsStartedText(std::string_view t) {
  // The length is tested first, so the fixed positions after it are in range. Only the shape is
  // checked, not the calendar: "2027-99-99 99:99" passes.
  return t.size() == 16 && IsDigits(t.substr(0, 4)) && t[4] == '-' && IsDigits(t.substr(5, 2)) &&
         t[7] == '-' && IsDigits(t.substr(8, 2)) && t[10] == ' ' && IsDigits(t.substr(11, 2)) &&
         t[13] == ':' && IsDigits(t.substr(14, 2));
}

// The two label fields into *label: both "-", or a start and a command line.
bool ParseLabel(std::string_view startedField, std::string_view commandField, RunLabel* label) {
  *label = RunLabel{};
  // A single "-" is refused below: it is neither a start's shape nor a command line that begins
  // with the program's name. LabelOfRun keeps to this by clearing the command when there is no
  // start.
  if (startedField == "-" && commandField == "-") return true;
  return Unescaped(startedField, &label->started) && IsStartedText(label->started) &&
         Unescaped(commandField, &label->command) && label->command.starts_with("korvane");
}

}  // namespace

// As it is when no byte of it means anything to a shell, else in single
// quotes, or, where it holds a control byte, which a line could not show, in
// $'...' with escapes.
std::string ShellWord(std::string_view word) {
  auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 128 ||
           std::string_view("%+,-./:=@_^").find(static_cast<char>(c)) != std::string_view::npos;
  };
  // An empty word must be quoted, or it would vanish from the command line. A control byte is not
  // plain either, so it sets quote as well, and the early return below never lets one through.
  bool quote = word.empty();
  bool control = false;
  for (char c : word) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < ' ' || u == 127) control = true;
    if (!plain(u)) quote = true;
  }
  if (!quote) return std::string(word);
  if (!control) {
    std::string out = "'";
    // Nothing can be escaped within single quotes, so a quote closes them, stands escaped outside
    // and opens them again: it's becomes 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out = "$'";
  for (char c : word) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < ' ' || u == 127) {
      // Always two digits, the most that \x takes in $'...', so a digit that follows in the word
      // is not drawn into the escape: byte 1B followed by "1" is written \x1b1.
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "'";
}

namespace {

// One entry line's fields (its seal taken off) into *entry.
bool ParseEntry(const std::vector<std::string_view>& f, JournalEntry* entry) {
  // The caller has already checked f[1] and put it into entry->name, which the rename case relies
  // on. An unknown word or a wrong number of fields falls through to false.
  const std::string_view word = f[0];
  // The count of fields tells which optional groups are there: 6 for neither, 9 with the link's
  // three, 8 with the inode and change time, 11 with both. 7 and 10 fit no combination. EntryText
  // must write the groups in the same order.
  if (word == "snapshot" && f.size() >= 6 && f.size() <= 11 && f.size() != 7 && f.size() != 10) {
    entry->kind = ChangeKind::kSnapshot;
    if (f[2] != "-" && !EntryName(f[2], &entry->saved)) return false;
    if (!Number(f[3], &entry->oldSize) || entry->oldSize < 0 || !Number(f[4], &entry->mtimeNs) ||
        (f[5] != "0" && f[5] != "1"))
      return false;
    entry->link = f[5] == "1";
    // A link's text and the file it named follow it, then the file's inode
    // and change time (neither in a journal written before they were kept).
    size_t next = 6;
    if (f.size() == 9 || f.size() == 11) {
      // EntryText leaves the link's three fields out when the text is empty, so an empty one here
      // was not written by it. A link's text cannot hold a NUL byte either.
      if (!entry->link || !Unescaped(f[6], &entry->linkText) || entry->linkText.empty() ||
          entry->linkText.find('\0') != std::string::npos || !Number(f[7], &entry->targetDevice) ||
          !Number(f[8], &entry->targetInode))
        return false;
      next = 9;
    }
    if (f.size() == next) return true;
    // Inode 0 means that none was kept, and EntryText then writes neither field; a written 0 is
    // therefore refused.
    return Number(f[next], &entry->fileInode) && entry->fileInode != 0 &&
           Number(f[next + 1], &entry->ctimeNs);
  }
  if (word == "replace" && f.size() == 5) {
    entry->kind = ChangeKind::kReplace;
    return EntryName(f[2], &entry->saved) && Number(f[3], &entry->savedSize) && entry->savedSize >= 0 &&
           Hex32(f[4], &entry->savedCrc);
  }
  if (word == "append" && f.size() == 5) {
    entry->kind = ChangeKind::kAppend;
    // The kept bytes must reach exactly from keptFrom to the old end: with oldSize 100 and
    // keptFrom 90 the last field must unescape to 10 bytes. The range tests come before the
    // subtraction, so it cannot overflow. The field may be empty when both sizes are equal.
    return Number(f[2], &entry->oldSize) && Number(f[3], &entry->keptFrom) &&
           Unescaped(f[4], &entry->keptBytes) && entry->keptFrom >= 0 && entry->keptFrom <= entry->oldSize &&
           entry->oldSize - entry->keptFrom == static_cast<int64_t>(entry->keptBytes.size());
  }
  if (word == "create" && f.size() == 2) {
    entry->kind = ChangeKind::kCreate;
    return true;
  }
  if (word == "rename" && f.size() == 3) {
    entry->kind = ChangeKind::kRename;
    return EntryName(f[2], &entry->newName) && entry->newName != entry->name;
  }
  return false;
}

// The three forms ParseState reads: "-", "absent", or from:size:checksum such as
// "64:120:0012ABCD". None holds a blank, so a state is always one field of a slot's line.
std::string StateText(const LeftState& s) {
  switch (s.kind) {
    case LeftState::kNone:
      return "-";
    case LeftState::kAbsent:
      return "absent";
    case LeftState::kPresent:
      return std::to_string(s.from) + ":" + std::to_string(s.size) + ":" + HexText(s.crc);
  }
  return "-";
}

bool ParseState(std::string_view text, LeftState* s) {
  *s = LeftState{};
  if (text == "-") return true;
  if (text == "absent") {
    s->kind = LeftState::kAbsent;
    return true;
  }
  size_t a = text.find(':');
  // Without a first colon the second is not searched for, since npos + 1 would wrap to 0 and start
  // the search from the front.
  size_t b = a == std::string_view::npos ? a : text.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  s->kind = LeftState::kPresent;
  return Number(text.substr(0, a), &s->from) && Number(text.substr(a + 1, b - a - 1), &s->size) &&
         Hex32(text.substr(b + 1), &s->crc) && s->from >= 0 && s->from <= s->size;
}

// A slot's fields into *slot.
bool ParseSlotFields(const std::vector<std::string_view>& f, Slot* slot) {
  // The state before may be "-", but the state now may not: a slot that says nothing of the
  // present is refused.
  if (f.size() != 6 || f[0] != "slot" || !Number(f[1], &slot->line) || !Number(f[2], &slot->manifestLines) ||
      !ParseState(f[3], &slot->before) || !ParseState(f[4], &slot->now) || slot->now.kind == LeftState::kNone)
    return false;
  if (f[5] != "-") {
    size_t colon = f[5].find(':');
    if (colon == std::string_view::npos || !Number(f[5].substr(0, colon), &slot->keptSize) ||
        !Hex32(f[5].substr(colon + 1), &slot->keptCrc))
      return false;
    slot->kept = true;
  }
  return true;
}

}  // namespace

// *chain goes in as the checksum of the lines before (0 for the first) and comes out covering this
// one, so a line lost, changed or moved breaks the seals from there on. The text must hold no
// newline. The seal takes 11 bytes: " ~", eight digits and the newline.
std::string SealedLine(std::string_view text, uint32_t* chain) {
  *chain = Checksum(text, *chain);
  std::string line(text);
  line += " ~";
  line += HexText(*chain);
  line += '\n';
  return line;
}

// The result either has both parts or is empty, as ParseLabel demands. A command line over the
// limit is cut to kLongestCommand - 3 bytes and "..." appended, so it ends at the limit exactly;
// the cut may fall inside a quoted word.
RunLabel LabelOfRun(const HostDate& started, const std::vector<std::string>& params) {
  RunLabel label;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d", started.year, started.month, started.day,
                started.hour, started.minute);
  label.started = buffer;
  if (!IsStartedText(label.started)) label.started.clear();  // a clock that reports no date
  label.command = "korvane";
  for (const std::string& param : params) {
    // Two appends: GCC 12 warns wrongly of overlap (-Wrestrict) on " " + word.
    label.command += ' ';
    label.command += ShellWord(param);
  }
  if (label.command.size() > kLongestCommand) {
    label.command.resize(kLongestCommand - 3);
    label.command += "...";
  }
  if (label.started.empty()) label.command.clear();
  return label;
}

// ParseManifest reads these eight fields in this order. The run tag must not be empty, and
// snapshotCount must be the number of snapshot lines that follow directly, as their line numbers
// are checked against it.
std::string HeaderText(std::string_view runTag, uint64_t device, uint64_t inode, size_t snapshotCount,
                       const RunLabel& label) {
  return std::string(kHeaderWord) + " " + std::string(kVersion) + " " + Escaped(runTag) + " " +
         std::to_string(device) + " " + std::to_string(inode) + " " + std::to_string(snapshotCount) + " " +
         LabelField(label.started) + " " + LabelField(label.command);
}

// The text without its seal. Kept bytes come last because they may be empty, and Fields still
// counts an empty last field.
std::string EntryText(const JournalEntry& entry) {
  switch (entry.kind) {
    case ChangeKind::kSnapshot:
      return "snapshot " + Escaped(entry.name) + " " + (entry.saved.empty() ? "-" : Escaped(entry.saved)) +
             " " + std::to_string(entry.oldSize) + " " + std::to_string(entry.mtimeNs) + " " +
             (entry.link ? "1" : "0") +
             (entry.link && !entry.linkText.empty()
                  ? " " + Escaped(entry.linkText) + " " + std::to_string(entry.targetDevice) + " " +
                        std::to_string(entry.targetInode)
                  : std::string()) +
             (entry.fileInode != 0
                  ? " " + std::to_string(entry.fileInode) + " " + std::to_string(entry.ctimeNs)
                  : std::string());
    case ChangeKind::kReplace:
      return "replace " + Escaped(entry.name) + " " + Escaped(entry.saved) + " " +
             std::to_string(entry.savedSize) + " " + HexText(entry.savedCrc);
    case ChangeKind::kAppend:
      return "append " + Escaped(entry.name) + " " + std::to_string(entry.oldSize) + " " +
             std::to_string(entry.keptFrom) + " " + Escaped(entry.keptBytes);
    case ChangeKind::kCreate:
      return "create " + Escaped(entry.name);
    case ChangeKind::kRename:
      return "rename " + Escaped(entry.name) + " " + Escaped(entry.newName);
  }
  return {};
}

std::string NoteText(const FileNote& n) {
  return "note " + std::to_string(n.line) + " " + std::to_string(n.device) + " " + std::to_string(n.inode) +
         " " + std::to_string(n.size) + " " + std::to_string(n.mtimeNs) + " " + std::to_string(n.ctimeNs);
}

std::string FinishedText(size_t lines, int64_t keptBytes) {
  return "finished " + std::to_string(lines) + " " + std::to_string(keptBytes);
}

// Returns an empty string when the text holds, else the reason for a person to read; *journal then
// keeps whatever was read up to that point. Each line's seal is checked before its fields are
// looked at. A text without an end mark is accepted, with finished left false.
std::string ParseManifest(std::string_view text, Journal* journal) {
  *journal = Journal{};
  uint32_t chain = 0;
  size_t start = 0;
  size_t lineNo = 0;
  // Text after the last newline is not looked at, so a last line cut while it was being written is
  // dropped without an error, and the lines before it still count.
  for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    ++lineNo;
    std::string_view line = text.substr(start, end - start);
    // Searched from the back; Escaped leaves no bare "~" in a name, so the last " ~" is the seal.
    size_t seal = line.rfind(" ~");
    uint32_t crc = 0;
    if (seal == std::string_view::npos || !Hex32(line.substr(seal + 2), &crc))
      return lineNo == 1 ? "no journal header" : LineNo(lineNo) + " has no checksum";
    std::string_view body = line.substr(0, seal);
    chain = Checksum(body, chain);
    if (chain != crc)
      return lineNo == 1 ? "its header does not match its checksum"
                         : LineNo(lineNo) + " does not match its checksum";
    // The end mark must be the last whole line. This stands after the seal test, so a damaged line
    // there is reported as damaged.
    if (journal->finished) return "lines after its end mark";
    std::vector<std::string_view> f = Fields(body);
    if (lineNo == 1) {
      if (f.size() < 2 || f[0] != kHeaderWord) return "no journal header";
      if (f[1] != kVersion && f[1] != kUnnamedVersion) return "a journal of another version";
      const size_t fields = f[1] == kVersion ? 8 : 6;
      if (f.size() != fields || !Unescaped(f[2], &journal->runTag) || journal->runTag.empty() ||
          !Number(f[3], &journal->folderDevice) || !Number(f[4], &journal->folderInode) ||
          !Number(f[5], &journal->snapshotCount) || (fields == 8 && !ParseLabel(f[6], f[7], &journal->label)))
        return "no journal header";
      continue;
    }
    if (f[0] == "finished") {
      size_t lines = 0;
      // Far more than any disk holds is no count of kept bytes.
      constexpr int64_t kMostKeptBytes = int64_t{1} << 53;
      if (f.size() != 3 || !Number(f[1], &lines) || !Number(f[2], &journal->keptBytes) ||
          journal->keptBytes < 0 || journal->keptBytes > kMostKeptBytes)
        return LineNo(lineNo) + " is not the journal's";
      if (lines != lineNo - 1)
        return "its end mark counts " + std::to_string(lines) + " lines, not " + std::to_string(lineNo - 1);
      journal->finished = true;
      continue;
    }
    if (f[0] == "slot") {
      Slot slot;
      if (!ParseSlotFields(f, &slot) || slot.line == 0 || slot.line >= lineNo)
        return LineNo(lineNo) + " is not the journal's";
      // A later slot line for the same entry line replaces the earlier one.
      journal->slots[slot.line] = slot;
      continue;
    }
    if (f[0] == "note") {
      FileNote n;
      if (f.size() != 7 || !Number(f[1], &n.line) || !Number(f[2], &n.device) || !Number(f[3], &n.inode) ||
          !Number(f[4], &n.size) || !Number(f[5], &n.mtimeNs) || !Number(f[6], &n.ctimeNs) || n.line == 0 ||
          n.line >= lineNo)
        return LineNo(lineNo) + " is not the journal's";
      journal->notes.push_back(n);
      continue;
    }
    JournalEntry entry;
    entry.line = lineNo;
    if (f.size() < 2 || !EntryName(f[1], &entry.name) || !ParseEntry(f, &entry))
      return LineNo(lineNo) + " is not the journal's";
    const bool inSnapshot = lineNo <= journal->snapshotCount + 1;
    if (inSnapshot != (entry.kind == ChangeKind::kSnapshot))
      return LineNo(lineNo) + " is not where the snapshot says";
    journal->entries.push_back(std::move(entry));
  }
  if (lineNo == 0) return "no journal header";
  journal->lines = lineNo;
  // Every line may be whole and the snapshot still short: a count of 3 needs at least 4 lines.
  if (lineNo < journal->snapshotCount + 1) return "it was cut within its snapshot";
  return {};
}

std::string SlotLineText(const Slot& slot) {
  return "slot " + std::to_string(slot.line) + " " + std::to_string(slot.manifestLines) + " " +
         StateText(slot.before) + " " + StateText(slot.now) + " " +
         (slot.kept ? std::to_string(slot.keptSize) + ":" + HexText(slot.keptCrc) : "-");
}

// A record of exactly kSlotSize bytes: the body padded with blanks, then the 11 bytes of the seal.
// The checksum covers the body before padding and is not chained, so each slot can be checked by
// itself. The body must fit in kSlotSize - 11 bytes; resize would cut a longer one, and ParseSlots
// would then refuse it.
std::string SlotText(const Slot& slot) {
  std::string body = SlotLineText(slot);
  uint32_t crc = Checksum(body);
  body.resize(kSlotSize - 11, ' ');
  body += " ~" + HexText(crc) + "\n";
  return body;
}

// The slot for manifest line n stands at byte n * kSlotSize, and a stretch of zero bytes is a line
// without one. The first bad slot ends the reading with its reason, leaving those before it in
// *slots.
std::string ParseSlots(std::string_view text, std::map<size_t, Slot>* slots) {
  slots->clear();
  for (size_t at = 0; at < text.size(); at += kSlotSize) {
    std::string_view raw = text.substr(at, kSlotSize);
    if (raw.find_first_not_of('\0') == std::string_view::npos) continue;  // never written
    const std::string where = "slot " + std::to_string(at / kSlotSize);
    if (raw.size() != kSlotSize || raw.back() != '\n') return where + " was cut";
    uint32_t crc = 0;
    std::string_view padded = raw.substr(0, kSlotSize - 11);
    if (raw.substr(kSlotSize - 11, 2) != " ~" || !Hex32(raw.substr(kSlotSize - 9, 8), &crc))
      return where + " has no checksum";
    // Takes the padding off again to get the text that was summed. No field of a slot is written
    // empty, so no blank of the body itself is lost. Blanks alone give an empty body, which fails
    // the field count at the latest.
    std::string_view body = padded.substr(0, padded.find_last_not_of(' ') + 1);
    if (Checksum(body) != crc) return where + " does not match its checksum";
    Slot slot;
    // The line a slot names must match its place, so a record written at the wrong offset is
    // refused even though its checksum holds.
    if (!ParseSlotFields(Fields(body), &slot) || slot.line != at / kSlotSize)
      return where + " is not the journal's";
    (*slots)[slot.line] = slot;
  }
  return {};
}

std::string UnchangedRunText(std::string_view afterTag, const RunLabel& label) {
  uint32_t chain = 0;
  return SealedLine(std::string(kUnchangedWord) + " " + std::string(kVersion) + " " + LabelField(afterTag) +
                        " " + LabelField(label.started) + " " + LabelField(label.command),
                    &chain);
}

// Stricter than a manifest about its label: it must be known, so a text made from an empty label
// is not read back. On false the two results may be partly filled.
bool ParseUnchangedRun(std::string_view text, std::string* afterTag, RunLabel* label) {
  afterTag->clear();
  *label = RunLabel{};
  // Exactly one line, with its newline at the very end. The ends_with test comes first, so size()
  // - 1 cannot wrap on an empty text.
  if (!text.ends_with('\n') || text.find('\n') != text.size() - 1) return false;
  std::string_view line = text.substr(0, text.size() - 1);
  const size_t seal = line.rfind(" ~");
  uint32_t crc = 0;
  if (seal == std::string_view::npos || !Hex32(line.substr(seal + 2), &crc)) return false;
  std::string_view body = line.substr(0, seal);
  if (Checksum(body, 0) != crc) return false;
  std::vector<std::string_view> f = Fields(body);
  if (f.size() != 5 || f[0] != kUnchangedWord || f[1] != kVersion) return false;
  if (f[2] != "-" && (!Unescaped(f[2], afterTag) || afterTag->empty())) return false;
  return ParseLabel(f[3], f[4], label) && label->known();
}

// Reads the first line alone, so the tag can be had from a manifest whose later lines are damaged.
// Neither the version nor the full count of fields is tested; an empty result means there is no
// whole header.
std::string ManifestTag(std::string_view text) {
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return {};
  std::string_view line = text.substr(0, end);
  const size_t seal = line.rfind(" ~");
  uint32_t crc = 0;
  if (seal == std::string_view::npos || !Hex32(line.substr(seal + 2), &crc) ||
      Checksum(line.substr(0, seal), 0) != crc)
    return {};
  std::vector<std::string_view> f = Fields(line.substr(0, seal));
  std::string tag;
  if (f.size() < 3 || f[0] != kHeaderWord || !Unescaped(f[2], &tag)) return {};
  return tag;
}

std::string EndStatesText(std::string_view runTag, const EndStates& states) {
  uint32_t chain = 0;
  std::string text = SealedLine(std::string(kEndWord) + " " + Escaped(runTag), &chain);
  for (const auto& [name, s] : states) {
    text += SealedLine(Escaped(name) + " " + std::to_string(s.device) + " " + std::to_string(s.inode) + " " +
                           std::to_string(s.size) + " " + std::to_string(s.mtimeNs) + " " +
                           std::to_string(s.ctimeNs),
                       &chain);
  }
  // The chain alone would not notice a text cut between two lines; the count at the end shows that
  // all of them are there.
  return text + SealedLine("count " + std::to_string(states.size()), &chain);
}

// True only through the count line. Every failure breaks out of the loop to the end, where the
// states read so far are dropped, so the caller gets all of them or none.
bool ParseEndStates(std::string_view text, std::string_view runTag, EndStates* states) {
  states->clear();
  uint32_t chain = 0;
  size_t lineNo = 0;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    ++lineNo;
    std::string_view line = text.substr(start, end - start);
    const size_t seal = line.rfind(" ~");
    uint32_t crc = 0;
    if (seal == std::string_view::npos || !Hex32(line.substr(seal + 2), &crc)) break;
    std::string_view body = line.substr(0, seal);
    chain = Checksum(body, chain);
    if (chain != crc) break;
    std::vector<std::string_view> f = Fields(body);
    std::string word;
    if (lineNo == 1) {
      if (f.size() != 2 || f[0] != kEndWord || !Unescaped(f[1], &word) || word != runTag) break;
      continue;
    }
    size_t count = 0;
    // A file that is itself named "count" is not mistaken for this line, as its line has six
    // fields.
    if (f.size() == 2 && f[0] == "count") {
      // The last line, and only whole files count.
      if (!Number(f[1], &count) || count != states->size() || end + 1 != text.size()) break;
      return true;
    }
    EndState s;
    // A name listed twice makes emplace fail, and the whole text is refused rather than one of the
    // two chosen.
    if (f.size() != 6 || !EntryName(f[0], &word) || !Number(f[1], &s.device) || !Number(f[2], &s.inode) ||
        !Number(f[3], &s.size) || !Number(f[4], &s.mtimeNs) || !Number(f[5], &s.ctimeNs) ||
        !states->emplace(word, s).second)
      break;
  }
  states->clear();
  return false;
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

// Steps come back in the order written, repeats included. A progress text of another run gives
// none, and a last line without its newline is not counted. These lines carry no checksum; one of
// another shape is skipped, and the indexes are not tested against the journal's entries.
std::vector<size_t> ParseUndoProgress(std::string_view text, std::string_view runTag) {
  std::vector<size_t> steps;
  const std::string header = UndoProgressHeader(runTag);
  if (!text.starts_with(header)) return steps;
  size_t start = header.size();
  for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    std::vector<std::string_view> f = Fields(text.substr(start, end - start));
    size_t index = 0;
    if (f.size() == 2 && f[0] == "step" && Number(f[1], &index)) steps.push_back(index);
  }
  return steps;
}

// Eight digits at least: 42 gives 00000042, and a number of nine digits is written in full.
std::string RunFolderName(uint64_t number) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%08llu", static_cast<unsigned long long>(number));
  return std::string(kRunFolderPrefix) + buffer;
}

bool IsSpareRunFolderName(std::string_view name) {
  return name.starts_with(kNewRunPrefix) || name.starts_with(kGoneRunPrefix);
}

// 0 stands for a name that is no run folder's, so 0 is no usable run number.
uint64_t RunFolderNumber(std::string_view name) {
  if (!name.starts_with(kRunFolderPrefix)) return 0;
  uint64_t number = 0;
  std::string_view digits = name.substr(kRunFolderPrefix.size());
  if (digits.size() < 8 || !Number(digits, &number) || number > kMostRunNumber) return 0;
  // Writing the number back refuses a second spelling of the same run: nine digits "000000042"
  // parse as 42, but the folder of run 42 has eight.
  return RunFolderName(number) == name ? number : 0;
}
