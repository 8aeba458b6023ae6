// Recording one run's changes on a POSIX host: a snapshot of the folder's
// history files at the run's first change, then entries for what the
// snapshot does not cover, each on disk before its change, and the end note
// of what the run left each file as. Old contents are kept as hard links to
// the files (a copy only where the file system refuses a link). It is told of
// each change through the recorder that the run installs in the host seam.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/console.h"
#include "host/files.h"
#include "host/files_posix_internal.h"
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
constexpr int64_t kHeartbeatNs = 1'000'000'000;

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
  int manifestFd = -1;
  off_t manifestSize = 0;
  int savedCount = 0;
  int64_t lastWriteNs = 0;
  std::unordered_map<std::string, FileCover> cover;
  std::vector<std::string> touched;  // in the order first touched
  std::unordered_set<std::string> touchedSet;
  std::vector<std::string> pendingLinks;  // made for a manifest not yet on disk
};

Recorder recorder;

// A change that cannot be recorded, with the error number it ends the run with.
struct JournalFailed {
  int error;
};

std::string JournalDir() { return recorder.hostDir + std::string(kJournalFolder) + "/"; }

std::string JournalShown() { return Shown(recorder.folder) + std::string(kJournalFolder) + "/"; }

std::string NextSavedName() { return recorder.tag + "-" + std::to_string(++recorder.savedCount); }

void Touch(const std::string& name) {
  if (recorder.touchedSet.insert(name).second) recorder.touched.push_back(name);
}

// Says why the change is not made, drops what this attempt left (a kept old
// content, a journal folder made for the first entry) and gives up.
[[noreturn]] void JournalFailure(std::string_view path, int error, const std::string& savedPath = {}) {
  if (!savedPath.empty()) ::unlink(savedPath.c_str());
  if (!recorder.started) {
    for (const std::string& link : recorder.pendingLinks) ::unlink(link.c_str());
    recorder.pendingLinks.clear();
    recorder.cover.clear();
    if (recorder.madeFolder) {
      std::string dir = recorder.hostDir + std::string(kJournalFolder);
      ::unlink((dir + "/" + std::string(kNewManifestName)).c_str());
      DirectoryChange change(recorder.hostDir);
      if (::rmdir(dir.c_str()) == 0) {
        change.Done({}, std::string(kJournalFolder));
        recorder.madeFolder = false;
      }
    }
  }
  if (CursorColumn() != 1) WriteLine();
  WriteLine("The journal " + JournalShown() + " cannot be written, so " + Str(path) + " is left as it was.");
  throw JournalFailed{error};
}

// The name to record a change of hostPath under; a file outside the
// journal's folder is never changed.
std::string RecordedName(std::string_view path, const std::string& hostPath) {
  std::string dir = HostDirOf(hostPath);
  std::string name = HostNameOf(hostPath);
  if (dir == recorder.hostDir) return name;
  struct stat st;
  if (::stat(DirForSystem(dir).c_str(), &st) == 0 && SameEntry(st, recorder.dirStat)) return name;
  if (CursorColumn() != 1) WriteLine();
  WriteLine(Str(path) + " is not in the history folder " + Shown(recorder.folder) +
            ", so it is left as it was.");
  throw JournalFailed{kAccessDenied};
}

// Makes the journal's folder when it is missing.
void MakeJournalFolder(std::string_view path) {
  if (recorder.started || recorder.madeFolder) return;
  std::string dir = recorder.hostDir + std::string(kJournalFolder);
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) JournalFailure(path, kAccessDenied);
    return;
  }
  DirectoryChange change(recorder.hostDir);
  if (::mkdir(dir.c_str(), 0777) != 0) JournalFailure(path, JournalError(errno));
  change.Done(std::string(kJournalFolder), {});
  recorder.madeFolder = true;
  if (!SyncDirectory(recorder.hostDir)) JournalFailure(path, WriteError(errno));
}

// Drops what an older journal left beside this run's manifest.
void DropOlderJournal() {
  std::string dir = JournalDir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  const std::string ours = recorder.tag + "-";
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == kManifestName || name.compare(0, ours.size(), ours) == 0)
      continue;
    stale.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : stale) ::unlink((dir + name).c_str());
}

// The snapshot line of one history file of the folder, or empty for an
// entry that is no readable regular file (the run refuses those itself).
// It costs a few system calls a file: the whole snapshot of a folder of 500
// files takes milliseconds, where an entry flushed per change would take a
// flush each.
std::string SnapshotLine(std::string_view path, int dirFd, const std::string& name, bool link) {
  const std::string host = recorder.hostDir + name;
  // O_NONBLOCK: a FIFO in the file's place is opened without waiting, then refused.
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  JournalEntry entry;
  entry.kind = ChangeKind::kSnapshot;
  entry.name = name;
  off_t keptFrom = 0;
  bool read =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadTail(fd, st.st_size, &keptFrom, &entry.keptBytes);
  ::close(fd);
  if (!read) return {};
  entry.oldSize = st.st_size;
  entry.keptFrom = keptFrom;
  std::string saved = NextSavedName();
  std::string savedPath = JournalDir() + saved;
  if (SysLink(link ? FollowLinks(host) : host, savedPath) == 0) {
    recorder.pendingLinks.push_back(savedPath);
    entry.saved = saved;
  } else if (!LinksRefused(errno)) {
    JournalFailure(path, JournalError(errno));
  }
  recorder.cover[name] = FileCover{entry.saved.empty() ? Cover::kTail : Cover::kInode, entry.saved, keptFrom};
  return EntryLine(entry);
}

// Before the run's first change: a new manifest holding the snapshot of the
// folder, which takes the old manifest's place only once it is on disk, so
// a failure keeps the journal of the run before.
void EnsureStarted(std::string_view path) {
  if (recorder.started) return;
  if (recorder.broken) JournalFailure(path, kWriteError);
  MakeJournalFolder(path);
  std::string text = ManifestHeader(recorder.tag);
  if (DIR* d = ::opendir(DirForSystem(recorder.hostDir).c_str())) {
    // Each name with whether it may be a symbolic link, to be followed.
    std::vector<std::pair<std::string, bool>> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      // A name holding a backslash is no name the run can reach (its paths
      // read one as a separator), and one an undo could not put back.
      if (name[0] == '.' || e->d_type == DT_DIR || !IsFolderEntryName(name)) continue;
      if (WildcardMatch("*.PRN", name) || WildcardMatch("SYMBOLS.LST", name)) {
        names.emplace_back(name, e->d_type != DT_REG);
      }
    }
    // In byte order, so that an undo puts files back in an order of its own.
    std::sort(names.begin(), names.end());
    // Closed also when a link fails and the run ends.
    struct Listing {
      DIR* d;
      ~Listing() { ::closedir(d); }
    } listing{d};
    for (const auto& [name, link] : names) text += SnapshotLine(path, ::dirfd(listing.d), name, link);
  }
  std::string newManifest = JournalDir() + std::string(kNewManifestName);
  std::string manifest = JournalDir() + std::string(kManifestName);
  auto fail = [&](int error, int fd) {
    if (fd >= 0) ::close(fd);
    ::unlink(newManifest.c_str());
    JournalFailure(path, error);
  };
  int fd = SysOpen(newManifest, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOCTTY | O_NOFOLLOW, 0666);
  if (fd < 0) fail(JournalError(errno), -1);
  if (!SysWriteAll(fd, text) || SysFsync(fd) != 0) fail(WriteError(errno), fd);
  if (SysRenameAt(AT_FDCWD, newManifest, manifest) != 0) fail(JournalError(errno), fd);
  // The manifest's new name and the snapshot's links, on disk together.
  if (!SyncDirectory(JournalDir())) {
    int err = errno;
    ::close(fd);
    ::unlink(manifest.c_str());
    JournalFailure(path, WriteError(err));
  }
  recorder.manifestFd = fd;
  recorder.manifestSize = static_cast<off_t>(text.size());
  recorder.started = true;
  recorder.pendingLinks.clear();
  recorder.lastWriteNs = NowNs();
  DropOlderJournal();
}

// Writes one entry and flushes it (and, for a kept old content, the folder
// entry of its link) before the change is made.
void WriteEntry(std::string_view path, const JournalEntry& entry, const std::string& savedPath = {}) {
  if (recorder.broken) JournalFailure(path, kWriteError, savedPath);
  std::string line = EntryLine(entry);
  if (!SysWriteAll(recorder.manifestFd, line) || SysFsync(recorder.manifestFd) != 0) {
    int err = errno;
    // A part of a line would join the next one: back to the last whole line.
    if (::ftruncate(recorder.manifestFd, recorder.manifestSize) != 0) recorder.broken = true;
    JournalFailure(path, WriteError(err), savedPath);
  }
  recorder.manifestSize += static_cast<off_t>(line.size());
  recorder.lastWriteNs = NowNs();
  // The entry is on disk; without its link it would put back nothing, and
  // the change is then not made.
  if (!savedPath.empty() && !SyncDirectory(JournalDir())) JournalFailure(path, WriteError(errno));
}

// Keeps the journal's modification time within a second of the run's work,
// for an undo of a run that is killed.
void Heartbeat() {
  if (!recorder.started || recorder.broken) return;
  int64_t now = NowNs();
  if (now - recorder.lastWriteNs < kHeartbeatNs) return;
  (void)::futimens(recorder.manifestFd, nullptr);
  recorder.lastWriteNs = now;
}

FileCover* CoverOf(const std::string& name) {
  auto it = recorder.cover.find(name);
  return it == recorder.cover.end() ? nullptr : &it->second;
}

void RecordReplace(std::string_view path, const std::string& hostPath, const std::string& target,
                   bool existed) {
  std::string name = RecordedName(path, hostPath);
  EnsureStarted(path);
  Touch(name);
  FileCover* cover = CoverOf(name);
  // The kept inode becomes the old content once the new one is renamed over it.
  if (cover != nullptr && (cover->cover == Cover::kWhole || cover->cover == Cover::kInode)) {
    cover->cover = Cover::kWhole;
    return Heartbeat();
  }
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
    savedPath = JournalDir() + entry.saved;
    if (SysLink(target, savedPath) != 0) {
      int err = errno;
      if (!LinksRefused(err)) JournalFailure(path, JournalError(err));
      if (!CopyFile(target, savedPath)) JournalFailure(path, JournalError(errno), savedPath);
    }
  }
  WriteEntry(path, entry, savedPath);
  recorder.cover[name] = FileCover{};
}

void RecordAppend(std::string_view path, const std::string& hostPath, int fd, off_t oldSize, off_t at) {
  std::string name = RecordedName(path, hostPath);
  EnsureStarted(path);
  Touch(name);
  FileCover* cover = CoverOf(name);
  if (cover != nullptr && (cover->cover == Cover::kWhole || at >= cover->keptFrom)) return Heartbeat();
  // An append after an early end-of-file mark cuts off more than is kept.
  JournalEntry entry;
  entry.kind = ChangeKind::kAppend;
  entry.name = name;
  if (cover != nullptr && cover->cover == Cover::kInode) entry.saved = cover->saved;
  entry.oldSize = oldSize;
  off_t keptFrom = 0;
  if (!ReadTail(fd, oldSize, &keptFrom, &entry.keptBytes)) throw JournalFailed{kReadError};
  if (at < keptFrom) {
    keptFrom = at;
    entry.keptBytes.assign(static_cast<size_t>(oldSize - at), '\0');
    size_t got = 0;
    while (got < entry.keptBytes.size()) {
      ssize_t n = ::pread(fd, entry.keptBytes.data() + got, entry.keptBytes.size() - got,
                          at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw JournalFailed{kReadError};
      got += static_cast<size_t>(n);
    }
  }
  entry.keptFrom = keptFrom;
  WriteEntry(path, entry);
  if (cover != nullptr) {
    cover->keptFrom = keptFrom;
  } else {
    recorder.cover[name] = FileCover{Cover::kTail, {}, keptFrom};
  }
}

void RecordCreate(std::string_view path, const std::string& hostPath) {
  std::string name = RecordedName(path, hostPath);
  // An entry already there is not created: the creation fails or leaves it.
  if (ExistsOnHost(hostPath)) return;
  EnsureStarted(path);
  Touch(name);
  FileCover* cover = CoverOf(name);
  if (cover != nullptr && cover->cover == Cover::kWhole) return Heartbeat();
  JournalEntry entry;
  entry.kind = ChangeKind::kCreate;
  entry.name = name;
  WriteEntry(path, entry);
  recorder.cover[name] = FileCover{};
}

void RecordRename(std::string_view from, const std::string& hostFrom, const std::string& hostTo) {
  std::string name = RecordedName(from, hostFrom);
  std::string newName = RecordedName(from, hostTo);
  EnsureStarted(from);
  Touch(name);
  Touch(newName);
  JournalEntry entry;
  entry.kind = ChangeKind::kRename;
  entry.name = name;
  entry.newName = newName;
  WriteEntry(from, entry);
  // What is kept for the old name now serves the new one.
  auto it = recorder.cover.find(name);
  if (it != recorder.cover.end()) {
    FileCover moved = it->second;
    recorder.cover.erase(it);
    recorder.cover[newName] = moved;
  } else {
    recorder.cover.erase(newName);
  }
}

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

}  // namespace

void BeginJournal(std::string_view historyDir) {
  FinishJournal();
  if (!kJournalKept) return;
  recorder = Recorder{};
  recorder.folder = Str(historyDir);
  recorder.hostDir = ResolvePath(historyDir);
  if (::stat(DirForSystem(recorder.hostDir).c_str(), &recorder.dirStat) != 0) return;
  recorder.tag = std::to_string(NowNs()) + "p" + std::to_string(::getpid());
  recorder.active = true;
}

void FinishJournal() {
  if (!recorder.active) return;
  if (recorder.started && !recorder.broken) {
    std::string lines;
    for (const std::string& name : recorder.touched) {
      FileStamp stamp;
      stamp.name = name;
      struct stat st;
      if (::stat((recorder.hostDir + name).c_str(), &st) == 0) {
        stamp.present = true;
        stamp.size = st.st_size;
        stamp.mtimeNs = Nanoseconds(st.st_mtim);
      }
      lines += StampLine(stamp);
    }
    lines += FinishedLine();
    if (!SysWriteAll(recorder.manifestFd, lines) || SysFsync(recorder.manifestFd) != 0) {
      (void)::ftruncate(recorder.manifestFd, recorder.manifestSize);
      if (CursorColumn() != 1) WriteLine();
      WriteLine("The end of this run could not be noted in the journal " + JournalShown() +
                ": an undo takes it for a run that was stopped.");
    }
  }
  if (recorder.manifestFd >= 0) ::close(recorder.manifestFd);
  recorder = Recorder{};
}

namespace {

// The recorder the run installs in the host seam.
class RunJournalRecorder final : public ChangeRecorder {
 public:
  int BeforeReplace(std::string_view path, const std::string& hostPath, const std::string& target,
                    bool existed) override {
    return Recorded([&] { RecordReplace(path, hostPath, target, existed); });
  }
  int BeforeAppend(std::string_view path, const std::string& hostPath, int fd, int64_t oldSize,
                   int64_t at) override {
    return Recorded([&] { RecordAppend(path, hostPath, fd, oldSize, at); });
  }
  int BeforeCreate(std::string_view path, const std::string& hostPath) override {
    return Recorded([&] { RecordCreate(path, hostPath); });
  }
  int BeforeRename(std::string_view from, const std::string& hostFrom, const std::string& hostTo) override {
    return Recorded([&] { RecordRename(from, hostFrom, hostTo); });
  }
};

RunJournalRecorder runJournalRecorder;

}  // namespace

ChangeRecorder& JournalRecorder() { return runJournalRecorder; }

namespace {}  // namespace