// Recording one run's changes on a POSIX host: at the run's first change a
// folder of its own in .korvane/ and a snapshot of the history files, then
// entries for what the snapshot does not cover, each on disk before its
// change, a slot per file saying what each change leaves there, and at the
// end a note of each file as the run left it. Old contents are kept as hard
// links to the files (a copy only where the file system refuses a link). It
// is told of each change through the recorder that the run installs in the
// host seam.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "history/clean_notes.h"
#include "host/console.h"
#include "host/files.h"
#include "host/files_posix.h"
#include "journal/dry_run.h"
#include "journal/journal.h"
#include "journal/journal_posix_internal.h"

using namespace files_internal;
using namespace journal_internal;

namespace {

// A build for measuring what the journal costs records nothing.
#ifdef KORVANE_NO_JOURNAL
constexpr bool kJournalKept = false;
#else
constexpr bool kJournalKept = true;
#endif

constexpr std::string_view kNewManifestName = "journal.new";

// What the journal already keeps of a file, by its name now.
enum class Cover {
  kWhole,  // its old content or absence: later changes need nothing
  kInode,  // it is still the inode kept as saved, its bytes from keptFrom kept
  kTail,   // its bytes from keptFrom are kept, not its inode
};

struct FileCover {
  Cover cover = Cover::kWhole;
  std::string saved;
  off_t keptFrom = 0;
  bool waiting = false;  // kInode whose link to saved is not made yet
};

// What the slot of one file holds.
struct Track {
  bool written = false;
  LeftState before;
  LeftState now;
  bool kept = false;
  int64_t keptSize = 0;
  uint32_t keptCrc = 0;
};

struct Recorder {
  bool active = false;      // a run keeps a journal
  bool started = false;     // its manifest is on disk
  bool broken = false;      // a manifest that could not be put right after a failed write
  bool madeFolder = false;  // .korvane/ made by this run before its manifest
  std::string folder;       // as the program names it
  std::string hostDir;      // resolved, "" for the current one
  struct stat dirStat = {};
  std::string tag;
  RunLabel label;
  bool noteUnchanged = false;  // a run of the real folder, not a dry run's copy
  std::string runName;
  std::string folderName;  // the run's folder now: a spare name until its manifest is whole
  std::string runDir;      // host path of the run's folder, with its "/"
  int journalFd = -1;      // .korvane/
  int runFd = -1;
  int manifestFd = -1;
  int slotsFd = -1;
  off_t manifestSize = 0;
  size_t lines = 0;
  uint32_t chain = 0;
  int savedCount = 0;
  int64_t keptBytes = 0;
  std::unordered_map<std::string, FileCover> cover;
  std::unordered_map<std::string, size_t> firstLine;
  std::unordered_map<std::string, Track> track;
  std::vector<std::string> touched;  // in the order first touched
  std::unordered_set<std::string> touchedSet;
  std::vector<std::string> pendingLinks;  // made for a manifest not yet on disk
  std::string lastChanged;                // noted at the next call
  std::string pendingCreate;              // announced, not yet made
  std::unordered_map<std::string, FileNote> notes;
  // Names whose every change so far left the bytes they had before the run
  // (a catalogue written again unchanged), and whether any other was made.
  std::unordered_set<std::string> sameBytes;
  bool bytesChanged = false;
  // Whether the snapshot's links wait for the run's first replacement of a
  // file it covers (LinkSnapshot): a run that only appends makes none.
  bool lazyLinks = false;
  // The file system refused a link: each waiting one is copied at its own
  // replacement instead.
  bool linksRefused = false;
  // The snapshot's files as they were at the run's first change.
  EndStates atStart;
};

Recorder recorder;
bool snapshotLinksAlways = false;

// A change that cannot be recorded, with the error number it ends the run with.
struct JournalFailed {
  int error;
};

std::string JournalDir() { return recorder.hostDir + std::string(kJournalFolder) + "/"; }

std::string JournalShown() { return Shown(recorder.folder) + std::string(kJournalFolder) + "/"; }

std::string NextSavedName() {
  std::string name(1, 's');
  name += std::to_string(++recorder.savedCount);
  return name;
}

void Touch(const std::string& name) {
  if (recorder.touchedSet.insert(name).second) recorder.touched.push_back(name);
}

void CloseFd(int* fd) {
  if (*fd >= 0) SysClose(*fd);
  *fd = -1;
}

// Says why the change is not made, drops what this attempt left (a kept old
// content, a run folder made for the first entry) and gives up.
[[noreturn]] void JournalFailure(std::string_view path, int error, const std::string& savedPath = {}) {
  if (!savedPath.empty()) SysUnlink(savedPath);
  if (!recorder.started) {
    recorder.pendingLinks.clear();
    recorder.cover.clear();
    recorder.firstLine.clear();
    CloseFd(&recorder.slotsFd);
    CloseFd(&recorder.manifestFd);
    CloseFd(&recorder.runFd);
    if (recorder.journalFd >= 0 && !recorder.folderName.empty()) {
      if (recorder.folderName == recorder.runName) {
        (void)DropRunFolderAt(recorder.journalFd, recorder.runName);
      } else {
        RemoveFolderAt(recorder.journalFd, recorder.folderName);
      }
    }
    recorder.runName.clear();
    recorder.folderName.clear();
    CloseFd(&recorder.journalFd);
    if (recorder.madeFolder) {
      std::string dir = recorder.hostDir + std::string(kJournalFolder);
      if (SysRmdir(dir) == 0) recorder.madeFolder = false;
    }
  }
  // Without a file (the run's end mark), the caller says what it means.
  if (!path.empty()) {
    if (CursorColumn() != 1) WriteLine();
    WriteLine("The journal " + JournalShown() + " cannot be written, so " + Str(path) +
              " is left as it was.");
  }
  throw JournalFailed{error};
}

// The name to record a change of hostPath under; a file outside the
// journal's folder is never changed.
std::string RecordedName(std::string_view path, const std::string& hostPath) {
  std::string dir = HostDirOf(hostPath);
  std::string name = HostNameOf(hostPath);
  if (dir == recorder.hostDir) return name;
  struct stat st;
  if (SysStat(DirForSystem(dir), &st) == 0 && SameEntry(st, recorder.dirStat)) return name;
  if (CursorColumn() != 1) WriteLine();
  WriteLine(Str(path) + " is not in the history folder " + Shown(recorder.folder) +
            ", so it is left as it was.");
  throw JournalFailed{kAccessDenied};
}

// The text of the link at host; false with errno set.
bool LinkTextOf(const std::string& host, std::string* text) {
  text->assign(4096, '\0');
  const ssize_t n = SysReadLink(host, text->data(), text->size());
  if (n < 0) return false;
  if (n == 0 || static_cast<size_t>(n) >= text->size()) {
    errno = ENAMETOOLONG;
    return false;
  }
  text->resize(static_cast<size_t>(n));
  return true;
}

// An open descriptor of a folder for one question, closed at the end of the
// full expression.
struct FolderFd {
  int fd;
  explicit FolderFd(const std::string& dir) : fd(SysOpen(DirForSystem(dir), O_RDONLY | O_DIRECTORY)) {}
  ~FolderFd() {
    if (fd >= 0) SysClose(fd);
  }
  operator int() const { return fd; }
};

// Opens the journals' folder, made when it is missing; a link or a file in
// its place is refused.
void OpenJournalFolder(std::string_view path) {
  std::string dir = recorder.hostDir + std::string(kJournalFolder);
  struct stat st;
  if (SysLstat(dir, &st) == 0) {
    if (!S_ISDIR(st.st_mode)) JournalFailure(path, kAccessDenied);
  } else {
    if (SysMkdir(dir, 0777) != 0) JournalFailure(path, JournalError(errno));
    recorder.madeFolder = true;
    // On disk before the first run folder in it is relied on.
    if (!SyncDirectory(recorder.hostDir)) JournalFailure(path, WriteError(errno));
  }
  recorder.journalFd = SysOpen(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (recorder.journalFd < 0) JournalFailure(path, JournalError(errno));
}

struct RunFolder {
  uint64_t number = 0;
  std::string name;
  bool manifest = false;
};

// The run folders of .korvane/, oldest first; *complete (when asked) tells
// that the whole listing was read, else errno says why not.
std::vector<RunFolder> RunFolders(int journalFd, bool* complete = nullptr) {
  std::vector<RunFolder> runs;
  if (complete != nullptr) *complete = false;
  DIR* d = OpenListing(journalFd);
  if (d == nullptr) return runs;
  while (struct dirent* e = SysReadDir(d)) {
    uint64_t number = RunFolderNumber(e->d_name);
    if (number == 0) continue;
    RunFolder run{number, e->d_name, false};
    struct stat st;
    std::string manifest = run.name + "/" + std::string(kManifestName);
    run.manifest = SysFstatAt(journalFd, manifest, &st, AT_SYMLINK_NOFOLLOW) == 0;
    runs.push_back(run);
    errno = 0;
  }
  const int err = errno;
  SysCloseDir(d);
  if (complete != nullptr) *complete = err == 0;
  errno = err;
  std::sort(runs.begin(), runs.end(),
            [](const RunFolder& a, const RunFolder& b) { return a.number < b.number; });
  return runs;
}

// What a kept run's old contents take on disk: from its end mark, or for a
// killed run, its saved files that nothing else links to.
int64_t KeptBytesOf(int journalFd, const RunFolder& run) {
  int fd = SysOpenAt(journalFd, run.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return 0;
  int64_t kept = 0;
  int manifest = SysOpenAt(fd, std::string(kManifestName), O_RDONLY | O_NOFOLLOW);
  struct stat st;
  bool known = false;
  // Read through the manifest's own checks: a damaged number must not pass
  // for what a run keeps and so drop the runs before it.
  std::string text;
  Journal journal;
  if (manifest >= 0 && ReadAllOf(manifest, &text) && ParseManifest(text, &journal).empty() &&
      journal.finished) {
    kept = journal.keptBytes;
    known = true;
  }
  if (manifest >= 0) SysClose(manifest);
  if (!known) {
    if (DIR* d = OpenListing(fd)) {
      while (struct dirent* e = SysReadDir(d)) {
        if (e->d_name[0] == 's' && SysFstatAt(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_nlink == 1)
          kept += st.st_size;
      }
      SysCloseDir(d);
    }
  }
  SysClose(fd);
  return kept;
}

// Drops what killed starts and drops left, and the oldest runs beyond the
// number kept or the room their old contents may take; this run's own is
// never dropped. A run folder without its manifest is a damaged run's, which
// an undo names: it is kept and counted as a run.
void DropOldRuns() {
  RemoveSpareRunFolders(recorder.journalFd);
  std::vector<RunFolder> runs;
  for (const RunFolder& run : RunFolders(recorder.journalFd)) {
    if (run.name != recorder.runName) runs.push_back(run);
  }
  std::vector<int64_t> kept;
  int64_t total = 0;
  for (const RunFolder& run : runs) {
    kept.push_back(KeptBytesOf(recorder.journalFd, run));
    total += kept.back();
  }
  int64_t limit = kKeptBytesLimit;
  struct statvfs fs;
  if (SysFstatVfs(recorder.journalFd, &fs) == 0) {
    limit =
        std::min<int64_t>(limit, static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) / 2);
  }
  size_t drop = 0;
  while (drop < runs.size() && (runs.size() - drop >= static_cast<size_t>(kKeptRuns) || total > limit)) {
    total -= kept[drop];
    ++drop;
  }
  if (drop == 0) return;
  // Their links' removal moves the change times of files still linked there.
  CleanNotesBeforeOwnLinks();
  for (size_t i = 0; i < drop; ++i) (void)DropRunFolderAt(recorder.journalFd, runs[i].name);
  (void)SyncDirectoryFd(recorder.journalFd);
  CleanNotesAfterOwnLinks();
}

// Writes the lines to the manifest; flushed when asked. Returns the line
// number of the first; a failure leaves the manifest as it was.
size_t WriteLines(std::string_view path, const std::vector<std::string>& texts, bool flush,
                  const std::string& savedPath = {}) {
  if (recorder.broken) JournalFailure(path, kWriteError, savedPath);
  uint32_t chain = recorder.chain;
  std::string bytes;
  for (const std::string& text : texts) bytes += SealedLine(text, &chain);
  if (!SysWriteAll(recorder.manifestFd, bytes) || (flush && SysFsync(recorder.manifestFd) != 0)) {
    int err = errno;
    // A part of a line would join the next one: back to the last whole line.
    if (SysTruncate(recorder.manifestFd, recorder.manifestSize) != 0) recorder.broken = true;
    JournalFailure(path, WriteError(err), savedPath);
  }
  recorder.chain = chain;
  recorder.manifestSize += static_cast<off_t>(bytes.size());
  size_t first = recorder.lines + 1;
  recorder.lines += texts.size();
  return first;
}

void NoteFirstLine(const std::string& name, size_t line) { recorder.firstLine.emplace(name, line); }

// Before the run's first change: its folder with a manifest holding the
// snapshot of the history folder, made under a spare name and given the
// run's name only once its manifest is on disk, so that a run folder
// without a manifest is always damage and a start that was killed leaves
// only a spare folder.
void EnsureStarted(std::string_view path) {
  if (recorder.started) return;
  if (recorder.broken) JournalFailure(path, kWriteError);
  OpenJournalFolder(path);
  bool complete = false;
  std::vector<RunFolder> runs = RunFolders(recorder.journalFd, &complete);
  // A listing cut short could name this run as one already there.
  if (!complete) JournalFailure(path, PathError(errno, JournalDir(), Direction::kRead));
  // The numbers stop short of wrapping: a run named after the last one
  // would sort before every other and never be undone.
  if (!runs.empty() && runs.back().number >= kMostRunNumber) JournalFailure(path, kAccessDenied);
  recorder.runName = RunFolderName(runs.empty() ? 1 : runs.back().number + 1);
  const std::string making = std::string(kNewRunPrefix) + recorder.tag;
  if (SysMkdirAt(recorder.journalFd, making, 0777) != 0) {
    recorder.runName.clear();
    JournalFailure(path, JournalError(errno));
  }
  recorder.folderName = making;
  recorder.runDir = JournalDir() + making + "/";
  recorder.runFd = SysOpenAt(recorder.journalFd, making, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (recorder.runFd < 0) JournalFailure(path, JournalError(errno));

  recorder.lazyLinks = !snapshotLinksAlways;
  std::vector<JournalEntry> snapshot;
  // Links made now move the files' change times: notes that hold are carried over.
  if (!recorder.lazyLinks) CleanNotesBeforeOwnLinks();
  if (DIR* d = SysOpenDir(DirForSystem(recorder.hostDir))) {
    struct Listing {
      DIR* d;
      ~Listing() { SysCloseDir(d); }
    } listing{d};
    // Each name with whether it may be a symbolic link, to be followed.
    std::vector<std::pair<std::string, bool>> names;
    while (struct dirent* e = SysReadDir(d)) {
      std::string_view name = e->d_name;
      // A name holding a backslash is no name the run can reach (its paths
      // read one as a separator), and one an undo could not put back.
      if (name[0] == '.' || e->d_type == DT_DIR || !IsFolderEntryName(name)) continue;
      if (WildcardMatch("*.PRN", name) || WildcardMatch("SYMBOLS.LST", name)) {
        names.emplace_back(name, e->d_type != DT_REG);
      }
    }
    // A snapshot that misses a file could not put it back.
    if (errno != 0) JournalFailure(path, PathError(errno, recorder.hostDir, Direction::kRead));
    // In byte order, so that an undo puts files back in an order of its own.
    std::sort(names.begin(), names.end());
    const int dirFd = ::dirfd(d);
    for (const auto& [name, link] : names) {
      struct stat st;
      // Followed, as the run follows a link to a history file; an entry that
      // is no regular file is refused by the run itself.
      if (SysFstatAt(dirFd, name, &st, 0) != 0) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;  // no file to keep
        JournalFailure(path, PathError(errno, recorder.hostDir + name, Direction::kRead));
      }
      if (!S_ISREG(st.st_mode)) continue;
      JournalEntry entry;
      entry.kind = ChangeKind::kSnapshot;
      entry.name = name;
      entry.oldSize = st.st_size;
      entry.mtimeNs = Nanoseconds(st.st_mtim);
      struct stat entryStat;
      entry.link =
          link && SysFstatAt(dirFd, name, &entryStat, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entryStat.st_mode);
      std::string saved = NextSavedName();
      const std::string host = recorder.hostDir + name;
      // A link the run writes through is kept by what it says and the file
      // it names, so that undo can tell it still names the file the run wrote.
      if (entry.link && !LinkTextOf(host, &entry.linkText)) JournalFailure(path, JournalError(errno));
      entry.targetDevice = st.st_dev;
      entry.targetInode = st.st_ino;
      if (!entry.link) entry.targetDevice = entry.targetInode = 0;
      entry.fileInode = st.st_ino;
      entry.ctimeNs = Nanoseconds(st.st_ctim);
      recorder.atStart[name] = EndState{st.st_dev, st.st_ino, st.st_size, entry.mtimeNs, entry.ctimeNs};
      // Linked only when the run replaces the file where links may wait: the
      // name is kept for it.
      if (recorder.lazyLinks ||
          SysLink(entry.link ? FollowLinks(host) : host, recorder.runDir + saved) == 0) {
        entry.saved = saved;
      } else if (!LinksRefused(errno)) {
        JournalFailure(path, JournalError(errno));
      }
      recorder.cover[name] = FileCover{entry.saved.empty() ? Cover::kTail : Cover::kInode, entry.saved,
                                       static_cast<off_t>(st.st_size), recorder.lazyLinks};
      snapshot.push_back(std::move(entry));
    }
  } else {
    JournalFailure(path, JournalError(errno));
  }
  std::vector<std::string> texts;
  texts.push_back(HeaderText(recorder.tag, recorder.dirStat.st_dev, recorder.dirStat.st_ino, snapshot.size(),
                             recorder.label));
  for (size_t i = 0; i < snapshot.size(); ++i) {
    texts.push_back(EntryText(snapshot[i]));
    NoteFirstLine(snapshot[i].name, i + 2);
  }
  const std::string newManifest = std::string(kNewManifestName);
  recorder.slotsFd =
      SysOpenAt(recorder.runFd, std::string(kSlotsName), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (recorder.slotsFd < 0) JournalFailure(path, JournalError(errno));
  recorder.manifestFd = SysOpenAt(recorder.runFd, newManifest,
                                  O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOCTTY | O_NOFOLLOW, 0666);
  if (recorder.manifestFd < 0) JournalFailure(path, JournalError(errno));
  WriteLines(path, texts, true);
  // The manifest's name, the snapshot's links and the run's folder, on disk
  // before the change that relies on them, on every file system (none is
  // trusted to commit its entries in order): the manifest's name before the
  // folder takes its run name, so that no run name is ever on disk without
  // its manifest, which would read as a damaged journal.
  if (SysRenameAt(recorder.runFd, newManifest, std::string(kManifestName)) != 0)
    JournalFailure(path, JournalError(errno));
  if (!SyncDirectoryFd(recorder.runFd)) JournalFailure(path, WriteError(errno));
  if (SysRenameAt(recorder.journalFd, making, recorder.runName) != 0)
    JournalFailure(path, JournalError(errno));
  recorder.folderName = recorder.runName;
  recorder.runDir = JournalDir() + recorder.runName + "/";
  if (!SyncDirectoryFd(recorder.journalFd)) JournalFailure(path, WriteError(errno));
  recorder.started = true;
  recorder.pendingLinks.clear();
  if (!recorder.lazyLinks) CleanNotesAfterOwnLinks();
}

// Writes one entry and flushes it (and, for a kept old content, the folder
// entry of its link) before the change is made.
void WriteEntry(std::string_view path, const JournalEntry& entry, const std::string& savedPath = {}) {
  size_t line = WriteLines(path, {EntryText(entry)}, true, savedPath);
  NoteFirstLine(entry.name, line);
  if (entry.kind == ChangeKind::kRename) NoteFirstLine(entry.newName, line);
  // The entry is on disk; without its link it would put back nothing, and
  // the change is then not made.
  if (!savedPath.empty() && !SyncDirectoryFd(recorder.runFd)) JournalFailure(path, WriteError(errno));
}

// Says in the file's slot what the change about to be made leaves there.
void WriteSlot(std::string_view path, const std::string& name, const LeftState& now) {
  Track& track = recorder.track[name];
  Slot slot;
  slot.line = recorder.firstLine.at(name);
  slot.manifestLines = recorder.lines;
  slot.before = track.written ? track.now : LeftState{};
  slot.now = now;
  slot.kept = track.kept;
  slot.keptSize = track.keptSize;
  slot.keptCrc = track.keptCrc;
  if (!SysWriteAll(recorder.slotsFd, SlotText(slot), static_cast<off_t>(slot.line * kSlotSize)))
    JournalFailure(path, WriteError(errno));
  track.written = true;
  track.before = slot.before;
  track.now = now;
}

// The file the last change was made to, as it was left: identity, size and
// times, taken right after the change (at the next one, or the run's end).
void NotePrevious() {
  if (recorder.lastChanged.empty()) return;
  const std::string name = std::move(recorder.lastChanged);
  recorder.lastChanged.clear();
  // An append's bytes are checked at an undo by reading a few hundred bytes;
  // a note saves reading a file written whole.
  auto it = recorder.track.find(name);
  if (it == recorder.track.end() || it->second.now.kind != LeftState::kPresent || it->second.now.from != 0) {
    recorder.notes.erase(name);
    return;
  }
  // A link is noted by the file it names, which is what the run wrote.
  struct stat st;
  const std::string host = recorder.hostDir + name;
  if (SysLstat(host, &st) != 0 || (S_ISLNK(st.st_mode) && SysStat(host, &st) != 0)) {
    recorder.notes.erase(name);
    return;
  }
  FileNote note;
  note.line = recorder.firstLine.at(name);
  note.device = st.st_dev;
  note.inode = st.st_ino;
  note.size = st.st_size;
  note.mtimeNs = Nanoseconds(st.st_mtim);
  note.ctimeNs = Nanoseconds(st.st_ctim);
  recorder.notes[name] = note;
}

// The size and checksum of a whole file, or a failure to read it.
void ChecksumOfPath(std::string_view path, const std::string& host, int64_t* size, uint32_t* crc) {
  int fd = SysOpen(host, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  *crc = 0;
  if (fd < 0) JournalFailure(path, JournalError(errno));
  if (!ChecksumOfFile(fd, 0, crc, size)) {
    SysClose(fd);
    JournalFailure(path, kReadError);
  }
  SysClose(fd);
}

FileCover* CoverOf(const std::string& name) {
  auto it = recorder.cover.find(name);
  return it == recorder.cover.end() ? nullptr : &it->second;
}

// Makes the snapshot's waiting links at the run's first replacement of a
// file it covers, all at once, and puts them on disk with one fsync of the
// run's folder before that replacement's rename: a rename on disk without
// the link to the old file would lose it at a power cut. Where links are
// refused, the file replaced now is copied instead (and each other at its
// own replacement).
void LinkSnapshot(std::string_view path, const std::string& name, const std::string& target) {
  // Links move the files' change times: notes that hold are carried over.
  // A dry run's journal goes with its overlay, where nothing needs to be on
  // disk and a link of a file is a copy of it: each is made at its own
  // replacement.
  const bool batch = recorder.lazyLinks && !recorder.linksRefused && DryRunCopy().empty();
  if (DryRunCopy().empty()) recorder.lazyLinks = false;
  if (batch) CleanNotesBeforeOwnLinks();
  for (auto& [other, cover] : recorder.cover) {
    if (!cover.waiting || (!batch && other != name)) continue;
    // A file this run appended to keeps its old content as the start of its
    // own bytes, which an undo cuts back to in place: linked now, it would
    // be put back as a copy, apart from its other names. It is linked at its
    // own replacement, if any.
    if (other != name && recorder.track.count(other) != 0 && recorder.track.at(other).written) continue;
    const std::string savedPath = recorder.runDir + cover.saved;
    int err = EPERM;  // refused before: not tried again
    if (!recorder.linksRefused) {
      const std::string from = other == name ? target : FollowLinks(recorder.hostDir + other);
      err = SysLink(from, savedPath) == 0 ? 0 : errno;
    }
    // Another file gone meanwhile waits for a replacement of its own, if any.
    if (other != name && (err == ENOENT || err == ENOTDIR || err == ELOOP)) continue;
    if (err != 0 && err != EEXIST) {
      if (!LinksRefused(err)) JournalFailure(path, JournalError(err));
      recorder.linksRefused = true;
      if (other != name) continue;
      if (!CopyFile(target, savedPath)) JournalFailure(path, JournalError(errno), savedPath);
    }
    cover.waiting = false;
    // Its note's change time is moved by the link.
    recorder.notes.erase(other);
  }
  if (batch) CleanNotesAfterOwnLinks();
  if (!SyncDirectoryFd(recorder.runFd)) JournalFailure(path, WriteError(errno));
}

void RecordReplace(std::string_view path, const std::string& hostPath, const std::string& target,
                   bool existed, int64_t size, uint32_t crc, const OldContent* old) {
  std::string name = RecordedName(path, hostPath);
  NotePrevious();
  EnsureStarted(path);
  Touch(name);
  FileCover* cover = CoverOf(name);
  if (cover != nullptr && cover->cover == Cover::kInode) {
    // The kept inode becomes the old content once the new one is renamed over it.
    if (cover->waiting) LinkSnapshot(path, name, target);
    Track& track = recorder.track[name];
    if (old != nullptr) {
      track.keptSize = old->size;
      track.keptCrc = old->crc;
    } else {
      ChecksumOfPath(path, target, &track.keptSize, &track.keptCrc);
    }
    track.kept = true;
    recorder.keptBytes += track.keptSize;
    cover->cover = Cover::kWhole;
    if (track.keptSize == size && track.keptCrc == crc && !track.written) recorder.sameBytes.insert(name);
  } else if (cover != nullptr && cover->cover == Cover::kWhole && recorder.sameBytes.count(name) != 0) {
    const Track& track = recorder.track[name];
    if (track.keptSize != size || track.keptCrc != crc) recorder.sameBytes.erase(name);
  } else if (cover == nullptr || cover->cover != Cover::kWhole) {
    JournalEntry entry;
    entry.name = name;
    std::string savedPath;
    if (!existed) {
      // An entry that is there but stands for no file (a dangling link) would
      // be removed by an undo of a creation.
      if (ExistsOnHost(hostPath)) JournalFailure(path, kAccessDenied);
      entry.kind = ChangeKind::kCreate;
    } else {
      entry.kind = ChangeKind::kReplace;
      entry.saved = NextSavedName();
      savedPath = recorder.runDir + entry.saved;
      if (SysLink(target, savedPath) != 0) {
        int err = errno;
        if (!LinksRefused(err)) JournalFailure(path, JournalError(err));
        if (!CopyFile(target, savedPath)) JournalFailure(path, JournalError(errno), savedPath);
      }
      if (old != nullptr) {
        entry.savedSize = old->size;
        entry.savedCrc = old->crc;
      } else {
        ChecksumOfPath(path, savedPath, &entry.savedSize, &entry.savedCrc);
      }
      recorder.keptBytes += entry.savedSize;
    }
    WriteEntry(path, entry, savedPath);
    recorder.cover[name] = FileCover{};
  }
  if (recorder.sameBytes.count(name) == 0) recorder.bytesChanged = true;
  WriteSlot(path, name, LeftState{LeftState::kPresent, 0, size, crc});
  recorder.lastChanged = name;
}

void RecordAppend(std::string_view path, const std::string& hostPath, int fd, off_t oldSize, off_t at,
                  std::string_view bytes) {
  std::string name = RecordedName(path, hostPath);
  NotePrevious();
  EnsureStarted(path);
  Touch(name);
  FileCover* cover = CoverOf(name);
  if (cover == nullptr || (cover->cover != Cover::kWhole && at < cover->keptFrom)) {
    // An append that cuts off bytes the journal does not keep (an early
    // end-of-file mark), or to a file it knows nothing of.
    JournalEntry entry;
    entry.kind = ChangeKind::kAppend;
    entry.name = name;
    entry.oldSize = oldSize;
    entry.keptFrom = at;
    entry.keptBytes.assign(static_cast<size_t>(oldSize - at), '\0');
    if (!PreadAll(fd, entry.keptBytes.data(), entry.keptBytes.size(), at)) throw JournalFailed{kReadError};
    WriteEntry(path, entry);
    if (cover != nullptr) {
      cover->keptFrom = at;
    } else {
      cover = &(recorder.cover[name] = FileCover{Cover::kTail, {}, at});
    }
  }
  recorder.bytesChanged = true;
  recorder.sameBytes.erase(name);
  // What the append leaves: the bytes from where the run began to write.
  Track& track = recorder.track[name];
  int64_t from = cover->cover == Cover::kWhole ? 0 : cover->keptFrom;
  if (track.written && track.now.kind == LeftState::kPresent) from = std::min<int64_t>(from, track.now.from);
  from = std::min<int64_t>(from, at);
  uint32_t crc = 0;
  if (track.written && track.now.kind == LeftState::kPresent && track.now.from == from &&
      track.now.size == at) {
    crc = track.now.crc;
  } else if (at > from) {
    std::string before(static_cast<size_t>(at - from), '\0');
    if (!PreadAll(fd, before.data(), before.size(), from)) throw JournalFailed{kReadError};
    crc = Checksum(before);
  }
  crc = Checksum(bytes, crc);
  WriteSlot(path, name, LeftState{LeftState::kPresent, from, at + static_cast<int64_t>(bytes.size()), crc});
  recorder.lastChanged = name;
}

void RecordCreate(std::string_view path, const std::string& hostPath) {
  std::string name = RecordedName(path, hostPath);
  // An entry already there is not created: the creation fails or leaves it.
  if (ExistsOnHost(hostPath)) return;
  NotePrevious();
  EnsureStarted(path);
  Touch(name);
  FileCover* cover = CoverOf(name);
  if (cover == nullptr || cover->cover != Cover::kWhole) {
    JournalEntry entry;
    entry.kind = ChangeKind::kCreate;
    entry.name = name;
    WriteEntry(path, entry);
    recorder.cover[name] = FileCover{};
  }
  recorder.bytesChanged = true;
  recorder.pendingCreate = name;
}

// The slot of a creation is written once it was made: a creation that met a
// file already there leaves none, and undo never removes that file.
void RecordCreated(const std::string& hostPath) {
  std::string name = HostNameOf(hostPath);
  if (!recorder.started || name != recorder.pendingCreate) return;
  recorder.pendingCreate.clear();
  try {
    WriteSlot(name, name, LeftState{LeftState::kPresent, 0, 0, Checksum("")});
  } catch (const JournalFailed&) {
    return;  // said on the console; the empty file is left after an undo
  }
  recorder.lastChanged = name;
}

void RecordRename(std::string_view from, const std::string& hostFrom, const std::string& hostTo) {
  std::string name = RecordedName(from, hostFrom);
  std::string newName = RecordedName(from, hostTo);
  NotePrevious();
  EnsureStarted(from);
  Touch(name);
  Touch(newName);
  int64_t size = 0;
  uint32_t crc = 0;
  ChecksumOfPath(from, hostFrom, &size, &crc);
  JournalEntry entry;
  entry.kind = ChangeKind::kRename;
  entry.name = name;
  entry.newName = newName;
  recorder.bytesChanged = true;
  WriteEntry(from, entry);
  WriteSlot(from, name, LeftState{LeftState::kAbsent});
  WriteSlot(from, newName, LeftState{LeftState::kPresent, 0, size, crc});
  recorder.notes.erase(name);
  // What is kept for the old name now serves the new one.
  auto it = recorder.cover.find(name);
  if (it != recorder.cover.end()) {
    FileCover moved = it->second;
    recorder.cover.erase(it);
    recorder.cover[newName] = moved;
  } else {
    recorder.cover.erase(newName);
  }
  recorder.lastChanged = newName;
}

// A folder file as it is now, links followed as the run follows them; false
// where it is no regular file.
bool StateNow(const std::string& name, EndState* state) {
  struct stat st;
  const std::string host = recorder.hostDir + name;
  if (SysLstat(host, &st) != 0 || (S_ISLNK(st.st_mode) && SysStat(host, &st) != 0) || !S_ISREG(st.st_mode))
    return false;
  *state = EndState{st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
  return true;
}

// The run's end file, after its last own link made or dropped: each file it
// appended to, whose old bytes undo does not read, and each file of its
// snapshot that it left alone (what an undo of it needs to take the run
// before's end states again), as the run leaves them. A file written whole
// is noted, and checked whole, instead. A few fstat calls, no read; an end
// file that is lost only leaves undo to its checks without one.
void WriteEndStates() {
  if (!DryRunCopy().empty()) return;
  EndStates states;
  auto add = [&](const std::string& name) {
    auto it = recorder.track.find(name);
    if (it != recorder.track.end() && it->second.written &&
        (it->second.now.kind != LeftState::kPresent || it->second.now.from == 0))
      return;
    EndState state;
    if (StateNow(name, &state)) states[name] = state;
  };
  for (const std::string& name : recorder.touched) add(name);
  for (const auto& [name, state] : recorder.atStart) add(name);
  (void)WriteEndStatesAt(recorder.runFd, recorder.tag, states, false);
}

// A run that changed no byte but made links of its own (a file written again
// as it was) moves its files' change times, and dropping its folder moves
// them again: the run before stays the newest, and its end states are taken
// again over both, for the files this run found as that run left them.
class UnchangedRunCarry {
 public:
  UnchangedRunCarry() {
    if (recorder.lazyLinks || !DryRunCopy().empty() ||
        !carry_.Open(recorder.journalFd, RunFolderNumber(recorder.runName)))
      return;
    std::vector<std::string> held;
    for (const auto& [name, noted] : carry_.states()) {
      auto it = recorder.atStart.find(name);
      if (it == recorder.atStart.end()) continue;
      const EndState& found = it->second;
      if (found.inode == noted.inode && found.size == noted.size && found.mtimeNs == noted.mtimeNs &&
          (noted.ctimeNs == 0 || found.ctimeNs == noted.ctimeNs))
        held.push_back(name);
    }
    carry_.Begin(held);
    open_ = true;
  }
  ~UnchangedRunCarry() {
    if (open_) carry_.Finish(StateNow);
  }

 private:
  EndStatesCarry carry_;
  bool open_ = false;
};

// Runs one recording, turning its failure into the error number of the change.
template <typename F>
int Recorded(F record) {
  if (!recorder.active) return 0;
  try {
    record();
  } catch (const JournalFailed& failed) {
    return failed.error;
  }
  return 0;
}

// Notes this run, which changed no byte, as the newest run that changed
// nothing, so that --last-run names it before the run whose journal it
// shows. The note is one small file of .korvane/ beside the run folders,
// not a run folder: the journals' numbering, their dropping beyond the runs
// kept and every undo read run folders only, so the note leaves them and
// the undo of the last real change exactly as they were. It names the
// journal that was the newest by its tag, which no later run repeats, so a
// later run that changes a file, or an undo, makes it tell of nothing. It is
// replaced whole through a temporary file and flushed, so that it is either
// the old note or the new one. A folder without .korvane/ is not given one
// for it: such a run leaves the folder as it found it.
void NoteUnchangedRun() {
  if (!recorder.noteUnchanged || !recorder.label.known()) return;
  const std::string dir = recorder.hostDir + std::string(kJournalFolder);
  struct stat st;
  if (SysLstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const int journalFd = SysOpen(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (journalFd < 0) return;
  std::string afterTag;
  bool known = true;
  std::vector<RunFolder> runs = RunFolders(journalFd, &known);
  for (auto run = runs.rbegin(); known && run != runs.rend(); ++run) {
    if (!run->manifest) continue;
    const int fd = SysOpenAt(journalFd, run->name + "/" + std::string(kManifestName),
                             O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    std::string header(kLongestLine, '\0');
    const ssize_t got = fd < 0 ? -1 : SysPread(fd, header.data(), header.size(), 0);
    if (fd >= 0) SysClose(fd);
    header.resize(got > 0 ? static_cast<size_t>(got) : 0);
    afterTag = ManifestTag(header);
    known = !afterTag.empty();
    break;
  }
  // Built by appends: GCC 12 warns wrongly of overlap (-Wrestrict) on a chain of +.
  std::string temporary = ".";
  temporary += kUnchangedRunName;
  temporary += kTemporaryEnd;
  bool noted = false;
  if (known) {
    const int fd =
        SysOpenAt(journalFd, temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY, 0666);
    noted = fd >= 0 && SysWriteAll(fd, UnchangedRunText(afterTag, recorder.label)) && SysFsync(fd) == 0;
    if (fd >= 0 && SysClose(fd) != 0) noted = false;
    noted = noted && SysRenameAt(journalFd, temporary, std::string(kUnchangedRunName)) == 0;
    if (!noted) (void)SysUnlinkAt(journalFd, temporary, 0);
  }
  // A note that cannot be made costs only the run's name in --last-run; an
  // older note must then not pass for this run's.
  if (!noted) (void)SysUnlinkAt(journalFd, std::string(kUnchangedRunName), 0);
  (void)SyncDirectoryFd(journalFd);
  SysClose(journalFd);
}

}  // namespace

void BeginJournal(std::string_view historyDir, const RunLabel& label, bool noteUnchanged) {
  FinishJournal();
  if (!kJournalKept) return;
  recorder = Recorder{};
  recorder.folder = Str(historyDir);
  recorder.hostDir = ResolvePath(historyDir);
  if (SysStat(DirForSystem(recorder.hostDir), &recorder.dirStat) != 0) {
    // A folder that is not there is the run's to report; one that cannot be
    // looked at is never changed without a journal.
    if (errno == ENOENT || errno == ENOTDIR) return;
    RaiseRuntimeError(PathError(errno, DirForSystem(recorder.hostDir), Direction::kRead), Shown(historyDir));
  }
  recorder.tag = std::to_string(NowNs()) + "p" + std::to_string(::getpid());
  recorder.label = label;
  recorder.noteUnchanged = noteUnchanged;
  recorder.active = true;
}

void SetSnapshotLinksForTests(bool always) { snapshotLinksAlways = always; }

void FinishJournal() {
  if (!recorder.active) return;
  if (recorder.started && !recorder.broken && !recorder.bytesChanged) {
    // Every file the run wrote holds the bytes it held before: the journals
    // of the runs before are kept as they were, and this one goes.
    CloseFd(&recorder.manifestFd);
    CloseFd(&recorder.slotsFd);
    CloseFd(&recorder.runFd);
    {
      UnchangedRunCarry carry;
      (void)DropRunFolderAt(recorder.journalFd, recorder.runName);
      (void)SyncDirectoryFd(recorder.journalFd);
    }
    if (recorder.madeFolder) SysRmdir(recorder.hostDir + std::string(kJournalFolder));
    NoteUnchangedRun();
  } else if (!recorder.started) {
    NoteUnchangedRun();
  } else if (!recorder.broken) {
    NotePrevious();
    std::vector<std::string> texts;
    for (const std::string& name : recorder.touched) {
      auto it = recorder.notes.find(name);
      if (it != recorder.notes.end()) texts.push_back(NoteText(it->second));
    }
    // The slots go into the manifest, so that one flush puts the run's end on disk.
    for (const std::string& name : recorder.touched) {
      auto it = recorder.track.find(name);
      if (it == recorder.track.end() || !it->second.written) continue;
      Slot slot;
      slot.line = recorder.firstLine.at(name);
      slot.manifestLines = recorder.lines;
      slot.before = it->second.before;
      slot.now = it->second.now;
      slot.kept = it->second.kept;
      slot.keptSize = it->second.keptSize;
      slot.keptCrc = it->second.keptCrc;
      texts.push_back(SlotLineText(slot));
    }
    texts.push_back(FinishedText(recorder.lines + texts.size(), recorder.keptBytes));
    try {
      WriteLines("", texts, true);
    } catch (const JournalFailed&) {
      if (CursorColumn() != 1) WriteLine();
      WriteLine("The end of this run could not be noted in the journal " + JournalShown() +
                ": an undo takes it for a run that was stopped.");
    }
    DropOldRuns();
    WriteEndStates();
  }
  CloseFd(&recorder.manifestFd);
  CloseFd(&recorder.slotsFd);
  CloseFd(&recorder.runFd);
  CloseFd(&recorder.journalFd);
  recorder = Recorder{};
}

namespace {

// The recorder the run installs in the host seam.
class RunJournalRecorder final : public ChangeRecorder {
 public:
  int BeforeReplace(std::string_view path, const std::string& hostPath, const std::string& target,
                    bool existed, int64_t size, uint32_t crc, const OldContent* old) override {
    return Recorded([&] { RecordReplace(path, hostPath, target, existed, size, crc, old); });
  }
  bool WantsChecksums() const override { return recorder.active; }
  int BeforeAppend(std::string_view path, const std::string& hostPath, int fd, int64_t oldSize, int64_t at,
                   std::string_view bytes) override {
    return Recorded([&] { RecordAppend(path, hostPath, fd, oldSize, at, bytes); });
  }
  int BeforeCreate(std::string_view path, const std::string& hostPath) override {
    return Recorded([&] { RecordCreate(path, hostPath); });
  }
  void AfterCreate(std::string_view, const std::string& hostPath) override {
    if (recorder.active) RecordCreated(hostPath);
  }
  int BeforeRename(std::string_view from, const std::string& hostFrom, const std::string& hostTo) override {
    return Recorded([&] { RecordRename(from, hostFrom, hostTo); });
  }
  std::string WayBackForFile(std::string_view path) const override {
    return "The journal keeps what was there: korvane --undo puts " + std::string(path) + " back.";
  }
  // The slots say what each change left; an undo after a crash that kept
  // the changes reads them.
  int BeforeFlush() override {
    if (!recorder.active || recorder.slotsFd < 0) return 0;
    return SysFsync(recorder.slotsFd) == 0 ? 0 : WriteError(errno);
  }
};

RunJournalRecorder runJournalRecorder;

}  // namespace

ChangeRecorder& JournalRecorder() { return runJournalRecorder; }
