// The journal on a POSIX host, beside the safe writes it covers: the record
// of one run's changes in ".korvane/" of the history folder, flushed to disk
// before each change, and the steps that put a change back. Old contents are
// kept as hard links to the replaced files (a copy only where the file
// system refuses a link); appends keep their old size and closing bytes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "run/console.h"
#include "run/files.h"
#include "run/files_posix_internal.h"
#include "run/journal.h"
#include "run/journal_posix_internal.h"

using namespace files_internal;

namespace {

// A build for measuring what the journal costs records nothing.
#ifdef KORVANE_NO_JOURNAL
constexpr bool kJournalKept = false;
#else
constexpr bool kJournalKept = true;
#endif

constexpr std::string_view kNewManifestName = "journal.new";
constexpr int64_t kHeartbeatNs = 1'000'000'000;

int64_t Nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t NowNs() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

std::string Str(std::string_view text) { return std::string(text); }

// The folder as messages name it: the current one is "./".
std::string Shown(std::string_view folder) { return folder.empty() ? std::string("./") : Str(folder); }

// The error number of a failure to make or open the journal's folder or files.
int JournalError(int err) {
  switch (err) {
    case EEXIST:   // ".korvane" is there but is no folder
    case ENOTDIR:
    case ELOOP:    // a link in its place is not followed
    case EISDIR:
      return kAccessDenied;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    default:
      return WriteError(err);
  }
}

bool LinksRefused(int err) { return err == EXDEV || err == EPERM || err == EMLINK || err == ENOTSUP || err == EOPNOTSUPP; }

bool SameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Copies a file's bytes and permission bits to a new file, flushed to disk.
// False with errno set.
bool CopyFile(const std::string& from, const std::string& to) {
  int in = SysOpen(from, O_RDONLY | O_NOCTTY);
  if (in < 0) return false;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    errno = err;
    return false;
  }
  int out = SysOpen(to, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, st.st_mode & 0777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    errno = err;
    return false;
  }
  (void)::fchmod(out, st.st_mode & 07777);
  (void)::fchown(out, st.st_uid, st.st_gid);
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!SysWriteAll(out, std::string_view(buffer, static_cast<size_t>(n)))) {
      ok = false;
      break;
    }
  }
  if (ok && SysFsync(out) != 0) ok = false;
  int err = errno;
  ::close(in);
  if (::close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(to.c_str());
    errno = err;
  }
  return ok;
}

// Flushes a directory's entries; file systems that cannot are let be.
bool SyncDirectory(const std::string& dir) {
  int fd = ::open(DirForSystem(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  int r = SysFsync(fd);
  int err = errno;
  ::close(fd);
  errno = err;
  return r == 0 || err == EINVAL || err == EROFS;
}

// ---------------------------------------------------------------------------
// The journal of the run under way.

// What an undo of a file needs beyond the entries recorded so far.
enum class Cover {
  kWhole,  // its old content or absence is kept: later changes need nothing
  kTail,   // an append is kept: later appends leave its bytes alone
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
  std::unordered_map<std::string, Cover> cover;
  std::vector<std::string> touched;  // in the order first touched
  std::unordered_set<std::string> touchedSet;
};

Recorder recorder;

// A change that cannot be recorded, with the error number it ends the run with.
struct JournalFailed {
  int error;
};

std::string JournalDir() { return recorder.hostDir + std::string(kJournalFolder) + "/"; }

std::string JournalShown() { return Shown(recorder.folder) + std::string(kJournalFolder) + "/"; }

void Touch(const std::string& name) {
  if (recorder.touchedSet.insert(name).second) recorder.touched.push_back(name);
}

// Says why the change is not made, drops what this attempt left (a kept old
// content, a journal folder made for the first entry) and gives up.
[[noreturn]] void JournalFailure(std::string_view path, int error, const std::string& savedPath = {}) {
  if (!savedPath.empty()) ::unlink(savedPath.c_str());
  if (!recorder.started && recorder.madeFolder) {
    std::string dir = recorder.hostDir + std::string(kJournalFolder);
    ::unlink((dir + "/" + std::string(kNewManifestName)).c_str());
    DirectoryChange change(recorder.hostDir);
    if (::rmdir(dir.c_str()) == 0) {
      change.Done({}, std::string(kJournalFolder));
      recorder.madeFolder = false;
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
  WriteLine(Str(path) + " is not in the history folder " + Shown(recorder.folder) + ", so it is left as it was.");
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
    if (name == "." || name == ".." || name == kManifestName || name.compare(0, ours.size(), ours) == 0) continue;
    stale.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : stale) ::unlink((dir + name).c_str());
}

// The run's first entry: a new manifest that takes the old one's place only
// once the entry is on disk, so a failure keeps the journal of the run before.
void StartManifest(std::string_view path, const std::string& line, const std::string& savedPath) {
  MakeJournalFolder(path);
  std::string newManifest = JournalDir() + std::string(kNewManifestName);
  std::string manifest = JournalDir() + std::string(kManifestName);
  auto fail = [&](int error, int fd) {
    if (fd >= 0) ::close(fd);
    ::unlink(newManifest.c_str());
    JournalFailure(path, error, savedPath);
  };
  int fd = SysOpen(newManifest, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOCTTY | O_NOFOLLOW, 0666);
  if (fd < 0) fail(JournalError(errno), -1);
  std::string text = ManifestHeader(recorder.tag) + line;
  if (!SysWriteAll(fd, text) || SysFsync(fd) != 0) fail(WriteError(errno), fd);
  if (SysRenameAt(AT_FDCWD, newManifest, manifest) != 0) fail(JournalError(errno), fd);
  if (!SyncDirectory(JournalDir())) {
    // The new manifest may or may not be the one on disk: neither is trusted.
    int err = errno;
    ::close(fd);
    ::unlink(manifest.c_str());
    JournalFailure(path, WriteError(err), savedPath);
  }
  recorder.manifestFd = fd;
  recorder.manifestSize = static_cast<off_t>(text.size());
  recorder.started = true;
  recorder.lastWriteNs = NowNs();
  DropOlderJournal();
}

// Writes one entry and flushes it (and, for a kept old content, the folder
// entry of its link) before the change is made.
void WriteEntry(std::string_view path, const JournalEntry& entry, const std::string& savedPath = {}) {
  if (recorder.broken) JournalFailure(path, kWriteError, savedPath);
  std::string line = EntryLine(entry);
  if (!recorder.started) {
    StartManifest(path, line, savedPath);
    return;
  }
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

bool Covered(const std::string& name, Cover enough) {
  auto it = recorder.cover.find(name);
  return it != recorder.cover.end() && (it->second == Cover::kWhole || it->second == enough);
}

void RecordReplace(std::string_view path, const std::string& hostPath, const std::string& target, bool existed) {
  std::string name = RecordedName(path, hostPath);
  Touch(name);
  if (Covered(name, Cover::kWhole)) return Heartbeat();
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
    MakeJournalFolder(path);
    entry.saved = recorder.tag + "-" + std::to_string(++recorder.savedCount);
    savedPath = JournalDir() + entry.saved;
    // The old file keeps its content under this second name once the new
    // one is renamed over it.
    if (SysLink(target, savedPath) != 0) {
      int err = errno;
      if (!LinksRefused(err)) JournalFailure(path, JournalError(err));
      if (!CopyFile(target, savedPath)) JournalFailure(path, JournalError(errno), savedPath);
    }
  }
  WriteEntry(path, entry, savedPath);
  recorder.cover[name] = Cover::kWhole;
}

void RecordAppend(std::string_view path, const std::string& hostPath, int fd, off_t oldSize, off_t at) {
  std::string name = RecordedName(path, hostPath);
  Touch(name);
  if (Covered(name, Cover::kTail)) return Heartbeat();
  JournalEntry entry;
  entry.kind = ChangeKind::kAppend;
  entry.name = name;
  entry.oldSize = oldSize;
  // The last 128 bytes, and all that an early end-of-file mark cuts off.
  off_t keptFrom = oldSize > 128 ? oldSize - 128 : 0;
  if (at < keptFrom) keptFrom = at;
  entry.keptFrom = keptFrom;
  entry.keptBytes.assign(static_cast<size_t>(oldSize - keptFrom), '\0');
  size_t got = 0;
  while (got < entry.keptBytes.size()) {
    ssize_t n = ::pread(fd, entry.keptBytes.data() + got, entry.keptBytes.size() - got,
                        keptFrom + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw JournalFailed{kReadError};
    got += static_cast<size_t>(n);
  }
  WriteEntry(path, entry);
  recorder.cover[name] = Cover::kTail;
}

void RecordCreate(std::string_view path, const std::string& hostPath) {
  std::string name = RecordedName(path, hostPath);
  // An entry already there is not created: the creation fails or leaves it.
  if (ExistsOnHost(hostPath)) return;
  Touch(name);
  if (Covered(name, Cover::kWhole)) return Heartbeat();
  JournalEntry entry;
  entry.kind = ChangeKind::kCreate;
  entry.name = name;
  WriteEntry(path, entry);
  recorder.cover[name] = Cover::kWhole;
}

void RecordRename(std::string_view from, const std::string& hostFrom, const std::string& hostTo) {
  std::string name = RecordedName(from, hostFrom);
  std::string newName = RecordedName(from, hostTo);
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
    recorder.cover[newName] = it->second;
    recorder.cover.erase(it);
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

bool JournalStarted() { return recorder.active && recorder.started; }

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

namespace journal_internal {

int JournalReplace(std::string_view path, const std::string& hostPath, const std::string& target, bool existed) {
  return Recorded([&] { RecordReplace(path, hostPath, target, existed); });
}

int JournalAppend(std::string_view path, const std::string& hostPath, int fd, off_t oldSize, off_t at) {
  return Recorded([&] { RecordAppend(path, hostPath, fd, oldSize, at); });
}

int JournalCreate(std::string_view path, const std::string& hostPath) {
  return Recorded([&] { RecordCreate(path, hostPath); });
}

int JournalRename(std::string_view from, const std::string& hostFrom, const std::string& hostTo) {
  return Recorded([&] { RecordRename(from, hostFrom, hostTo); });
}

}  // namespace journal_internal

// ---------------------------------------------------------------------------
// Reading and putting back.

namespace {

std::string FolderPath(const LastRun& lastRun, std::string_view name) { return lastRun.hostDir + Str(name); }

std::string SavedPath(const LastRun& lastRun, std::string_view saved) {
  return lastRun.hostDir + std::string(kJournalFolder) + "/" + Str(saved);
}

// The program's text of a folder file, for messages.
std::string Named(const LastRun& lastRun, std::string_view name) { return lastRun.folder + Str(name); }

// Reads a whole file; false with errno set when it cannot be opened.
bool ReadWhole(const std::string& hostPath, std::string* bytes, std::string_view shown) {
  int fd = SysOpen(hostPath, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  bytes->clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      RaiseRuntimeError(kReadError, shown);
    }
    if (n == 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string ProgressShown(const LastRun& lastRun) {
  return lastRun.folder + std::string(kJournalFolder) + "/" + std::string(kUndoProgressName);
}

// Appends text to the undo's progress file (made afresh when fresh), flushed.
void WriteProgress(const LastRun& lastRun, const std::string& text, bool fresh) {
  std::string progress = SavedPath(lastRun, kUndoProgressName);
  int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_NOFOLLOW | (fresh ? O_TRUNC : O_APPEND);
  int fd = SysOpen(progress, flags, 0666);
  if (fd < 0) RaiseRuntimeError(JournalError(errno), ProgressShown(lastRun));
  if (!SysWriteAll(fd, text) || SysFsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    RaiseRuntimeError(WriteError(err), ProgressShown(lastRun));
  }
  if (::close(fd) != 0) RaiseRuntimeError(WriteError(errno), ProgressShown(lastRun));
}

void PutBackReplaced(const LastRun& lastRun, const JournalEntry& entry) {
  std::string shown = Named(lastRun, entry.name);
  std::string target = FollowLinks(FolderPath(lastRun, entry.name));
  std::string temporary = HostDirOf(target) + "." + HostNameOf(target) + ".korvane-tmp";
  ::unlink(temporary.c_str());
  std::string saved = SavedPath(lastRun, entry.saved);
  // A replacement stopped before its rename left the old file in place.
  struct stat savedStat, targetStat;
  if (::stat(saved.c_str(), &savedStat) == 0 && ::stat(target.c_str(), &targetStat) == 0 &&
      SameEntry(savedStat, targetStat)) {
    return;
  }
  if (SysLink(saved, temporary) != 0) {
    int err = errno;
    if (!LinksRefused(err)) RaiseRuntimeError(PathError(err, temporary, Direction::kWrite), shown);
    if (!CopyFile(saved, temporary)) RaiseRuntimeError(WriteError(errno), shown);
  }
  DirectoryChange change(HostDirOf(target));
  bool existed = ExistsOnHost(target);
  if (SysRenameAt(AT_FDCWD, temporary, target) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    RaiseRuntimeError(PathError(err, target, Direction::kWrite), shown);
  }
  change.Done(existed ? std::string() : HostNameOf(target), {});
  if (!SyncDirectory(HostDirOf(target))) RaiseRuntimeError(kWriteError, shown);
}

void PutBackAppended(const LastRun& lastRun, const JournalEntry& entry) {
  std::string shown = Named(lastRun, entry.name);
  std::string host = FolderPath(lastRun, entry.name);
  int fd = SysOpen(host, O_WRONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) RaiseRuntimeError(PathError(errno, host, Direction::kWrite), shown);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    RaiseRuntimeError(kAccessDenied, shown);
  }
  // Cut back to where the kept bytes begin, then those bytes: the old file.
  if (::ftruncate(fd, entry.keptFrom) != 0 || !SysWriteAll(fd, entry.keptBytes, entry.keptFrom) ||
      SysFsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    RaiseRuntimeError(WriteError(err), shown);
  }
  if (::close(fd) != 0) RaiseRuntimeError(WriteError(errno), shown);
}

void RemoveCreated(const LastRun& lastRun, const JournalEntry& entry) {
  std::string host = FolderPath(lastRun, entry.name);
  if (!ExistsOnHost(host)) return;
  DirectoryChange change(lastRun.hostDir);
  if (::unlink(host.c_str()) != 0 && errno != ENOENT) {
    RaiseRuntimeError(PathError(errno, host, Direction::kWrite), Named(lastRun, entry.name));
  }
  change.Done({}, entry.name);
  if (!SyncDirectory(lastRun.hostDir)) RaiseRuntimeError(kWriteError, Named(lastRun, entry.name));
}

void RenameBack(const LastRun& lastRun, const JournalEntry& entry) {
  std::string oldHost = FolderPath(lastRun, entry.name);
  std::string newHost = FolderPath(lastRun, entry.newName);
  // Already back, or never renamed: the old name is there.
  if (ExistsOnHost(oldHost) || !ExistsOnHost(newHost)) return;
  DirectoryChange change(lastRun.hostDir);
  if (SysRenameNoReplace(newHost, oldHost) != 0) {
    RaiseRuntimeError(PathError(errno, oldHost, Direction::kWrite), Named(lastRun, entry.name));
  }
  change.Done(entry.name, entry.newName);
  if (!SyncDirectory(lastRun.hostDir)) RaiseRuntimeError(kWriteError, Named(lastRun, entry.name));
}

}  // namespace

bool ReadLastRun(std::string_view historyDir, LastRun* lastRun, std::string* problem) {
  return ReadLastRunAt(historyDir, ResolvePath(historyDir), lastRun, problem);
}

bool ReadLastRunAt(std::string_view historyDir, std::string_view hostDir, LastRun* lastRun, std::string* problem) {
  *lastRun = LastRun{};
  problem->clear();
  lastRun->folder = Str(historyDir);
  lastRun->hostDir = Str(hostDir);
  if (!IsDirectory(lastRun->hostDir)) RaiseRuntimeError(kPathNotFound, Shown(historyDir));
  std::string manifest = SavedPath(*lastRun, kManifestName);
  std::string shown = lastRun->folder + std::string(kJournalFolder) + "/" + std::string(kManifestName);
  struct stat st;
  if (::lstat(manifest.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    RaiseRuntimeError(PathError(errno, manifest, Direction::kRead), shown);
  }
  if (!S_ISREG(st.st_mode)) {
    *problem = "its manifest is not a file";
    return true;
  }
  lastRun->manifestMtimeNs = Nanoseconds(st.st_mtim);
  std::string text;
  if (!ReadWhole(manifest, &text, shown)) RaiseRuntimeError(PathError(errno, manifest, Direction::kRead), shown);
  *problem = ParseManifest(text, &lastRun->journal);
  if (!problem->empty()) return true;
  std::string progress;
  if (ReadWhole(SavedPath(*lastRun, kUndoProgressName), &progress, shown)) {
    lastRun->undoBegun = progress.starts_with(UndoProgressHeader(lastRun->journal.runTag));
    lastRun->stepsBegun = ParseUndoProgress(progress, lastRun->journal.runTag);
  }
  return true;
}

EntryNow FolderEntryNow(const LastRun& lastRun, std::string_view name) {
  EntryNow now;
  std::string host = FolderPath(lastRun, name);
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) return now;
  now.present = true;
  if (::stat(host.c_str(), &st) != 0) return now;
  now.followed = true;
  now.regular = S_ISREG(st.st_mode);
  now.size = st.st_size;
  now.mtimeNs = Nanoseconds(st.st_mtim);
  now.ctimeNs = Nanoseconds(st.st_ctim);
  return now;
}

bool SavedContentPresent(const LastRun& lastRun, std::string_view saved) {
  struct stat st;
  return ::lstat(SavedPath(lastRun, saved).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ReadFolderFile(const LastRun& lastRun, std::string_view name) {
  std::string bytes;
  std::string host = FolderPath(lastRun, name);
  if (!ReadWhole(host, &bytes, Named(lastRun, name))) {
    RaiseRuntimeError(PathError(errno, host, Direction::kRead), Named(lastRun, name));
  }
  return bytes;
}

std::string ReadSavedContent(const LastRun& lastRun, std::string_view saved) {
  std::string bytes;
  std::string host = SavedPath(lastRun, saved);
  std::string shown = lastRun.folder + std::string(kJournalFolder) + "/" + Str(saved);
  if (!ReadWhole(host, &bytes, shown)) RaiseRuntimeError(PathError(errno, host, Direction::kRead), shown);
  return bytes;
}

void BeginUndo(LastRun* lastRun) {
  if (lastRun->undoBegun) return;
  WriteProgress(*lastRun, UndoProgressHeader(lastRun->journal.runTag), true);
  lastRun->undoBegun = true;
}

void PutBackEntry(const LastRun& lastRun, size_t entryIndex) {
  WriteProgress(lastRun, UndoStepLine(entryIndex), false);
  const JournalEntry& entry = lastRun.journal.entries.at(entryIndex);
  switch (entry.kind) {
    case ChangeKind::kReplace:
      PutBackReplaced(lastRun, entry);
      break;
    case ChangeKind::kAppend:
      PutBackAppended(lastRun, entry);
      break;
    case ChangeKind::kCreate:
      RemoveCreated(lastRun, entry);
      break;
    case ChangeKind::kRename:
      RenameBack(lastRun, entry);
      break;
  }
}

void DropJournal(const LastRun& lastRun) {
  std::string dir = lastRun.hostDir + std::string(kJournalFolder);
  std::string shown = lastRun.folder + std::string(kJournalFolder) + "/" + std::string(kManifestName);
  // Without its manifest the rest is nothing to undo, whatever stops here.
  if (::unlink((dir + "/" + std::string(kManifestName)).c_str()) != 0 && errno != ENOENT) {
    RaiseRuntimeError(PathError(errno, dir + "/", Direction::kWrite), shown);
  }
  if (!SyncDirectory(dir + "/")) RaiseRuntimeError(kWriteError, shown);
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) ::unlink((dir + "/" + name).c_str());
  }
  DirectoryChange change(lastRun.hostDir);
  if (::rmdir(dir.c_str()) == 0) change.Done({}, std::string(kJournalFolder));
  (void)SyncDirectory(lastRun.hostDir);
}
