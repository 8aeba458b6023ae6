#include "history/clean_notes.h"

#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <new>
#include <vector>

namespace {

constexpr std::string_view kNotesPath = ".korvane/clean";
// Version 2: a note's reference is its file's first record, never empty.
constexpr std::string_view kHeader = "korvane clean notes 2";
// A file system whose times hold whole seconds only steps by up to two.
constexpr int64_t kWholeSecondStepNs = 2'000'000'000;
// The longest the end of a run waits for its last notes to stop being racy.
constexpr int64_t kLongestWaitNs = 20'000'000;

struct Notes {
  Host* host = &ProcessHost();  // the run's, from BeginCleanNotes on
  bool begun = false;
  bool enabled = true;  // the test seam's switch, kept from run to run
  bool usable = true;   // false when the folder cannot be stat'ed
  bool keep = false;
  std::string historyDir;
  std::string notesFile;  // its host path, resolved once
  bool loaded = false;
  bool folderKnown = false;  // folder taken at the start
  FileState folder;
  int64_t writtenAtNs = 0;  // when the notes that were loaded had been written
  // By file name within the folder; fromFile tells a loaded note from one of
  // this run. Held compactly: a folder of thousands of files keeps a note
  // of each.
  struct Entry {
    FileState state;
    int32_t records = 0;
    bool fromFile = false;
    uint8_t keyLength = 0;
    uint8_t referenceLength = 0;
    char key[6] = {};
    char reference[Text80::kCapacity] = {};

    static Entry Of(const CleanNote& note, bool fromFile) {
      Entry e;
      e.state = note.state;
      e.records = note.records;
      e.fromFile = fromFile;
      std::string_view key = note.lastKey.View().substr(0, sizeof e.key);
      e.keyLength = static_cast<uint8_t>(key.size());
      std::memcpy(e.key, key.data(), key.size());
      e.referenceLength = static_cast<uint8_t>(note.reference.Length());
      std::memcpy(e.reference, note.reference.View().data(), e.referenceLength);
      return e;
    }
    CleanNote Note() const {
      CleanNote n;
      n.state = state;
      n.records = records;
      n.lastKey.Assign(std::string_view(key, keyLength));
      n.reference.Assign(std::string_view(reference, referenceLength));
      return n;
    }
  };
  std::map<std::string, Entry, std::less<>> entries;
  bool dirty = false;
  int taken = 0;
  std::vector<std::string> heldOverLinks;
};

Notes notes;

int64_t StepFor(const FileState& state) {
  if (state.mtimeNs % 1'000'000'000 == 0 && state.ctimeNs % 1'000'000'000 == 0) return kWholeSecondStepNs;
  return FileTimeStepNs();
}

// ---------------------------------------------------------------------------
// The notes file: a header with the folder's identity and the time it was
// written, one line a note, and an end line with the count and a checksum
// of all before it. Texts are escaped (PutText), as records may hold any byte.

constexpr uint64_t kChecksumStart = 0xcbf29ce484222325ull;

// FNV-1a, continued from hash.
uint64_t Checksum(std::string_view bytes, uint64_t hash = kChecksumStart) {
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
}

void PutHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
}

bool GetHex(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

bool GetNumber(std::string_view text, int64_t* value) {
  // One checked parse: no sign but a minus, no overflow, nothing after it.
  if (text.empty() || text[0] == '+') return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t space = line.find(' ', start);
    fields.push_back(
        line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) return fields;
    start = space + 1;
  }
}

// A text as a field: bytes that could split or end a field (a blank, a
// control character) and the escape itself are written as \ and two hex
// digits; "=" alone stands for a text the same as the field before.
void PutText(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c <= ' ' || c == '\\' || c == 0x7f || (c == '=' && bytes.size() == 1)) {
      out += '\\';
      PutHex(out, std::string_view(reinterpret_cast<const char*>(&c), 1));
    } else {
      out += static_cast<char>(c);
    }
  }
}

bool GetText(std::string_view field, std::string* out) {
  out->clear();
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      *out += field[i];
      continue;
    }
    std::string byte;
    if (i + 2 >= field.size() || !GetHex(field.substr(i + 1, 2), &byte)) return false;
    *out += byte;
    i += 2;
  }
  return true;
}

bool GetText80(std::string_view field, Text80* text) {
  std::string bytes;
  if (!GetText(field, &bytes) || bytes.size() > static_cast<size_t>(Text80::kCapacity)) return false;
  text->Assign(bytes);
  return true;
}

// False when the text is no notes file of this folder, whole.
bool ParseNotes(std::string_view text, const FileState& folder) {
  size_t endLine = text.rfind("\nend ");
  if (endLine == std::string_view::npos || text.empty() || text.back() != '\n') return false;
  std::vector<std::string_view> end = Fields(text.substr(endLine + 1, text.size() - endLine - 2));
  std::string_view body = text.substr(0, endLine + 1);
  int64_t count = 0;
  std::string sum;
  if (end.size() != 3 || !GetNumber(end[1], &count) || !GetHex(end[2], &sum) || sum.size() != 8) return false;
  uint64_t want = Checksum(body);
  for (int i = 0; i < 8; ++i) {
    if (static_cast<unsigned char>(sum[i]) != ((want >> (56 - 8 * i)) & 0xff)) return false;
  }
  size_t lineEnd = body.find('\n');
  std::string_view header = body.substr(0, lineEnd);
  if (header.substr(0, kHeader.size()) != kHeader) return false;
  std::vector<std::string_view> h = Fields(header.substr(kHeader.size()));
  int64_t dev = 0, ino = 0, written = 0;
  if (h.size() != 4 || !h[0].empty() || !GetNumber(h[1], &dev) || !GetNumber(h[2], &ino) ||
      !GetNumber(h[3], &written)) {
    return false;
  }
  if (static_cast<uint64_t>(dev) != folder.device || static_cast<uint64_t>(ino) != folder.inode) return false;
  std::map<std::string, Notes::Entry, std::less<>> entries;
  for (size_t at = lineEnd + 1; at < body.size();) {
    size_t next = body.find('\n', at);
    std::vector<std::string_view> f = Fields(body.substr(at, next - at));
    at = next + 1;
    std::string name;
    CleanNote n;
    int64_t v[7];
    if (f.size() != 10 || !GetText(f[0], &name) || name.empty()) return false;
    for (int i = 0; i < 7; ++i) {
      if (!GetNumber(f[1 + i], &v[i])) return false;
    }
    n.state = {static_cast<uint64_t>(v[0]), static_cast<uint64_t>(v[1]), v[2], v[3], v[4]};
    n.records = static_cast<int32_t>(v[5]);
    if (v[5] < 1 || v[5] > INT32_MAX || v[6] != 0) return false;
    if (!GetText80(f[8], &n.lastKey) || n.lastKey.Length() > 6 || !GetText80(f[9], &n.reference) ||
        n.reference.Empty())
      return false;
    entries[name] = Notes::Entry::Of(n, true);
  }
  if (static_cast<int64_t>(entries.size()) != count) return false;
  notes.entries = std::move(entries);
  notes.writtenAtNs = written;
  return true;
}

// Resolved where the run resolves its folder anyway: the side files' own
// calls then never look a name up, and never raise.
std::string NotesPath(Host& host, std::string_view historyDir) {
  return host.ResolvePath(historyDir) + std::string(kNotesPath);
}

void Load() {
  Host& host = *notes.host;
  if (notes.loaded) return;
  notes.loaded = true;
  notes.entries.clear();
  if (!notes.folderKnown && !host.StateOfFile(notes.historyDir, &notes.folder)) notes.usable = false;
  if (!notes.usable) return;
  std::string text;
  if (host.ReadSideFile(notes.notesFile, &text) && !ParseNotes(text, notes.folder)) {
    // Damaged, or another folder's: never trusted, and written anew.
    notes.entries.clear();
    notes.dirty = true;
  }
}

bool Active() { return notes.begun && notes.enabled && notes.usable; }

std::string NameIn(std::string_view historyPath) {
  std::string_view dir = notes.historyDir;
  if (historyPath.substr(0, dir.size()) == dir) historyPath.remove_prefix(dir.size());
  return std::string(historyPath);
}

void Forget(const std::string& name) {
  if (notes.entries.erase(name) != 0) notes.dirty = true;
}

void Keep(const std::string& name, const CleanNote& note) {
  notes.entries[name] = Notes::Entry::Of(note, false);
  notes.dirty = true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A record whose key cleaning cannot change: six digits and a comma, not all
// zero (dropped as a zero field in an index file).
bool PlainKey(const Text80& record) {
  std::string_view text = record.View();
  if (text.size() < 7 || text[6] != ',' || text.substr(0, 6) == "000000") return false;
  for (int i = 0; i < 6; ++i) {
    if (!IsDigit(text[i])) return false;
  }
  return true;
}

bool HoldsBlankOrMark(std::string_view line) {
  return line.find(' ') != std::string_view::npos || line.find('\x1a') != std::string_view::npos;
}

}  // namespace

void BeginCleanNotes(Host& host, std::string_view historyDir, bool keep) {
  const bool enabled = notes.enabled;
  const int taken = notes.taken;
  notes = Notes{};
  notes.enabled = enabled;
  notes.taken = taken;
  notes.begun = true;
  notes.host = &host;
  notes.keep = keep;
  notes.historyDir.assign(historyDir);
  notes.notesFile = NotesPath(host, historyDir);
  // A dry run begins before its overlay stands in for the folder: it reads
  // the folder's own notes, and its files are the folder's until changed.
  if (!keep) {
    notes.folderKnown = true;
    if (!host.StateOfFile(historyDir, &notes.folder)) notes.usable = false;
  }
}

namespace {

void WriteNotes() {
  Host& host = *notes.host;
  // A note whose change time lies within the step of the time the notes are
  // written could not tell a change made just after from the state noted:
  // wait for the newest to be old enough, if that is soon, else leave it out.
  int64_t now = host.ClockNowNs();
  int64_t until = 0;
  for (const auto& [name, entry] : notes.entries) {
    const FileState& s = entry.state;
    until = std::max(until, s.ctimeNs + StepFor(s));
  }
  if (until >= now && until - now < kLongestWaitNs) {
    host.WaitFor(std::chrono::nanoseconds(until - now + 1'000'000));
    now = host.ClockNowNs();
  }
  // Written in pieces, the checksum taken as they go.
  auto opened = host.OpenSideFileWriter(notes.notesFile);
  SideFileWriter& writer = *opened;
  uint64_t sum = kChecksumStart;
  std::string text(kHeader);
  auto flush = [&](size_t above) {
    if (text.size() <= above) return;
    sum = Checksum(text, sum);
    writer.Write(text);
    text.clear();
  };
  for (uint64_t v : {notes.folder.device, notes.folder.inode, static_cast<uint64_t>(now)}) {
    text += ' ';
    text += std::to_string(v);
  }
  text += '\n';
  int64_t count = 0;
  for (const auto& [name, entry] : notes.entries) {
    const CleanNote n = entry.Note();
    if (n.state.ctimeNs + StepFor(n.state) >= now) continue;
    PutText(text, name);
    for (int64_t v : {static_cast<int64_t>(n.state.device), static_cast<int64_t>(n.state.inode), n.state.size,
                      n.state.mtimeNs, n.state.ctimeNs, static_cast<int64_t>(n.records), int64_t{0}}) {
      text += ' ';
      text += std::to_string(v);
    }
    for (const Text80* t : {&n.lastKey, &n.reference}) {
      text += ' ';
      PutText(text, t->View());
    }
    text += '\n';
    ++count;
    flush(size_t{1} << 16);
  }
  flush(0);
  text = "end ";
  text += std::to_string(count);
  text += ' ';
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((sum >> (56 - 8 * i)) & 0xff);
  PutHex(text, std::string_view(bytes, 8));
  text += '\n';
  if (writer.Write(text)) (void)writer.Commit();
}

}  // namespace

void SaveCleanNotes() {
  const bool write = Active() && notes.keep && notes.loaded && notes.dirty;
  notes.begun = false;
  if (!write) return;
  // The run has ended: memory that runs out now costs the notes only, and
  // the writer takes its temporary file with it.
  try {
    WriteNotes();
  } catch (const std::bad_alloc&) {
  }
}

void DropCleanNotes(Host& host, std::string_view historyDir) {
  host.RemoveSideFile(NotesPath(host, historyDir));
}

void CleanNotesBeforeOwnLinks() {
  Host& host = *notes.host;
  notes.heldOverLinks.clear();
  if (!Active()) return;
  Load();
  for (const auto& [name, entry] : notes.entries) {
    FileState now;
    if (!host.StateOfFile(notes.historyDir + name, &now) || now != entry.state) continue;
    if (entry.fromFile && now.ctimeNs + StepFor(now) >= notes.writtenAtNs) continue;
    notes.heldOverLinks.push_back(name);
  }
}

void CleanNotesAfterOwnLinks() {
  Host& host = *notes.host;
  for (const std::string& name : notes.heldOverLinks) {
    Notes::Entry& entry = notes.entries[name];
    FileState now;
    FileState& was = entry.state;
    if (host.StateOfFile(notes.historyDir + name, &now) && now.device == was.device &&
        now.inode == was.inode && now.size == was.size && now.mtimeNs == was.mtimeNs) {
      was = now;
      entry.fromFile = false;
      notes.dirty = true;
    }
  }
  notes.heldOverLinks.clear();
}

CleanFileNotes::CleanFileNotes(std::string_view historyPath, const Text80& record, bool mayUse,
                               LineTable& table) {
  Host& host = *notes.host;
  if (!Active()) return;
  Load();
  if (!Active()) return;
  name_ = NameIn(historyPath);
  auto it = notes.entries.find(name_);
  if (!mayUse || it == notes.entries.end() || !PlainKey(record)) return;
  const Notes::Entry& entry = it->second;
  FileState now;
  if (!host.StateOfFile(historyPath, &now) || now != entry.state) return;
  if (entry.fromFile && entry.state.ctimeNs + StepFor(now) >= notes.writtenAtNs) return;
  const CleanNote note = entry.Note();
  // The key test in the table's own order.
  StoreLine(table, 1, note.lastKey.View());
  StoreLine(table, 2, record.View());
  after_ = DateKeyRises(table, 2);
  found_ = after_ || HasKey(table, record.View(), 1, 1, 6);
  ClearLines(table);
  if (!found_) return;
  note_ = note;
  // Its data ends with a line end and holds no Ctrl-Z: an append need not
  // look.
  host.KnowMarkFree(note_.state, '\n');
}

int CleanFileNotes::StartFromNote(LineTable& table, Text80* reference) {
  ++notes.taken;
  StoreLine(table, 1, note_.lastKey.View());
  *reference = note_.reference;
  return 1;
}

void CleanFileNotes::Read(const TextLineReader& reader, const Text80& reference) {
  Host& host = *notes.host;
  if (!Active() || reader.readError() != 0) return;
  read_ = true;
  readState_ = reader.openedState();
  // A byte-order mark is dropped by the file's next rewrite: no note
  // stands for a file that still holds one.
  byteOrderMark_ = reader.metByteOrderMark();
  readWhole_ = !reader.metMark() && !byteOrderMark_ && reader.lastByte() == '\n';
  if (!reader.metMark()) host.KnowMarkFree(readState_, reader.lastByte());
  reference_ = reference;
}

void CleanFileNotes::Drop() {
  if (Active() && !name_.empty()) Forget(name_);
}

void CleanFileNotes::Finish(Outcome outcome, const LineTable& table, int count, const Text80& record,
                            bool clean) {
  Host& host = *notes.host;
  if (!Active() || name_.empty()) return;
  const ChangedFileStates& change = host.LastFileChange();
  CleanNote next;
  switch (outcome) {
    case Outcome::kRewritten: {
      if (count < 1 || change.after.inode == 0) break;
      bool ok = true;
      for (int slot = 1; ok && slot <= count; ++slot) {
        ok = !HoldsBlankOrMark(LineView(table, slot)) && (slot == 1 || DateKeyRises(table, slot));
      }
      if (!ok) break;
      next = {change.after, count, LineAt(table, count).Copy(1, 6), LineAt(table, 1)};
      Keep(name_, next);
      return;
    }
    case Outcome::kAppended: {
      if (HoldsBlankOrMark(record.View()) || record.Empty()) break;
      // A file's first record is the reference of the next record: the
      // appended one, when it is the only record now.
      Text80 reference;
      if (read_ && clean && !byteOrderMark_ && change.before == readState_) {
        reference = reference_;
        next.records = count;
      } else if (found_ && after_ && change.before == note_.state) {
        reference = note_.reference;
        next.records = note_.records + 1;
      } else {
        break;
      }
      next.state = change.after;
      next.lastKey = record.Copy(1, 6);
      next.reference = reference.Empty() ? record : reference;
      Keep(name_, next);
      return;
    }
    case Outcome::kUnchanged:
      if (found_ && !read_) return;  // as noted
      if (!read_ || !readWhole_ || !clean || count < 1 || reference_.Empty()) break;
      next = {readState_, count, LineAt(table, count).Copy(1, 6), reference_};
      Keep(name_, next);
      return;
  }
  Forget(name_);
}

void SetCleanNotesEnabled(bool enabled) { notes.enabled = enabled; }
int CleanNotesTaken() { return notes.taken; }
void ResetCleanNotesTaken() { notes.taken = 0; }
