// The journal's shared POSIX helpers: times, tails, copies and flushes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/files_posix.h"
#include "journal/journal.h"
#include "journal/journal_posix_internal.h"

using namespace files_internal;

namespace journal_internal {

int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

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
    case EEXIST:  // ".korvane" is there but is no folder
    case ENOTDIR:
    case ELOOP:  // a link in its place is not followed
    case EISDIR:
      return kAccessDenied;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    default:
      return WriteError(err);
  }
}

bool LinksRefused(int err) {
  return err == EXDEV || err == EPERM || err == EMLINK || err == ENOTSUP || err == EOPNOTSUPP;
}

bool SameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool CopyFile(const std::string& from, const std::string& to) {
  return CopyFileAt(AT_FDCWD, from, AT_FDCWD, to);
}

// Flushes a directory's entries; file systems that cannot are let be.
bool SyncDirectory(const std::string& dir) {
  int fd = SysOpen(DirForSystem(dir), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return true;
  int r = SysFsync(fd);
  int err = errno;
  SysClose(fd);
  errno = err;
  return r == 0 || err == EINVAL || err == EROFS;
}

bool SyncDirectoryFd(int fd) {
  int r = SysFsync(fd);
  return r == 0 || errno == EINVAL || errno == EROFS;
}

bool PreadAll(int fd, char* buffer, size_t count, off_t offset) {
  return SysReadAll(fd, buffer, count, offset);
}

bool ChecksumOfFile(int fd, int64_t from, uint32_t* crc, int64_t* size) {
  struct stat st;
  // A longer file is read where the page cache holds it, not copied, a
  // window at a time: the pages mapped count as the run's memory.
  if (SysFstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size - from >= 65536) {
    constexpr int64_t kWindow = int64_t{4} << 20;
    uint32_t sum = *crc;
    bool mapped = true;
    for (int64_t at = from - from % kWindow; mapped && at < st.st_size; at += kWindow) {
      const size_t length = static_cast<size_t>(std::min(kWindow, st.st_size - at));
      void* map = SysMapForReading(fd, at, length);
      mapped = map != MAP_FAILED;
      if (!mapped) break;
      const size_t skip = static_cast<size_t>(std::max<int64_t>(from - at, 0));
      sum = Checksum(std::string_view(static_cast<const char*>(map) + skip, length - skip), sum);
      SysUnmap(map, length);
    }
    if (mapped) {
      *crc = sum;
      *size = st.st_size;
      return true;
    }
  }
  char buffer[65536];
  off_t at = from;
  for (;;) {
    ssize_t n = SysPread(fd, buffer, sizeof buffer, at);
    if (n < 0) return false;
    if (n == 0) break;
    *crc = Checksum(std::string_view(buffer, static_cast<size_t>(n)), *crc);
    at += n;
  }
  *size = at;
  return true;
}

bool ReadAllOf(int fd, std::string* bytes) {
  bytes->clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = SysRead(fd, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    bytes->append(buffer, static_cast<size_t>(n));
  }
}

bool CopyFileAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  int in = SysOpenAt(fromDir, from, O_RDONLY | O_NOFOLLOW | O_NOCTTY);
  if (in < 0) return false;
  struct stat st;
  int out = -1;
  if (SysFstat(in, &st) == 0) {
    out = SysOpenAt(toDir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, st.st_mode & 0777);
  }
  if (out < 0) {
    int err = errno;
    SysClose(in);
    errno = err;
    return false;
  }
  // The owner first: a change of owner may clear set-id bits.
  (void)SysFchown(out, st.st_uid, st.st_gid);
  (void)SysFchmod(out, st.st_mode & 07777);
  bool ok = SysCopyFile(in, out) && SysFsync(out) == 0;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (ok) (void)SysFutimens(out, times);
  int err = errno;
  SysClose(in);
  if (SysClose(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    SysUnlinkAt(toDir, to, 0);
    errno = err;
  }
  return ok;
}

DIR* OpenListing(int dirFd) {
  int fd = SysDup(dirFd);
  if (fd < 0) return nullptr;
  // The copy shares its position with the folder's descriptor: from the start.
  DIR* d = SysLseek(fd, 0, SEEK_SET) == 0 ? SysFdOpenDir(fd) : nullptr;
  if (d == nullptr) {
    int err = errno;
    SysClose(fd);
    errno = err;
  }
  return d;
}

void RemoveFolderAt(int parentFd, const std::string& name) {
  int fd = SysOpenAt(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd >= 0) {
    // The manifest first: a folder without one is nothing to undo.
    SysUnlinkAt(fd, std::string(kManifestName), 0);
    if (DIR* d = OpenListing(fd)) {
      std::vector<std::string> names;
      while (struct dirent* e = SysReadDir(d)) {
        std::string entry = e->d_name;
        if (entry != "." && entry != "..") names.push_back(entry);
      }
      SysCloseDir(d);
      for (const std::string& entry : names) SysUnlinkAt(fd, entry, 0);
    }
    SysClose(fd);
  }
  SysUnlinkAt(parentFd, name, AT_REMOVEDIR);
}

// Whether a run folder's slots say that no change was ever made under it:
// none, or all zero. Every change of a run has its slot written before it
// is made, so such a folder, without its manifest, is what an older build's
// killed start left (it named the folder before its manifest), not a run
// that lost its journal. Any doubt (a slots file that cannot be read) is
// not that.
bool RecordedNoChange(int runFd) {
  const int fd = SysOpenAt(runFd, std::string(kSlotsName), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT;
  struct stat st;
  std::string bytes;
  const bool read = SysFstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (int64_t{1} << 20) &&
                    ReadAllOf(fd, &bytes);
  SysClose(fd);
  return read && bytes.find_first_not_of('\0') == std::string::npos;
}

void RemoveSpareRunFolders(int journalFd) {
  std::vector<std::string> spare;
  std::vector<std::string> unused;
  if (DIR* d = OpenListing(journalFd)) {
    while (struct dirent* e = SysReadDir(d)) {
      if (IsSpareRunFolderName(e->d_name)) spare.emplace_back(e->d_name);
      if (RunFolderNumber(e->d_name) != 0) unused.emplace_back(e->d_name);
    }
    SysCloseDir(d);
  }
  for (const std::string& name : spare) RemoveFolderAt(journalFd, name);
  // A run name without its manifest under which no change was made: an
  // older build's killed start.
  for (const std::string& name : unused) {
    struct stat st;
    if (SysFstatAt(journalFd, name + "/" + std::string(kManifestName), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT)
      continue;
    const int runFd = SysOpenAt(journalFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (runFd < 0) continue;
    const bool leftover = RecordedNoChange(runFd);
    SysClose(runFd);
    if (leftover) (void)DropRunFolderAt(journalFd, name);
  }
}

bool DropRunFolderAt(int journalFd, const std::string& name) {
  const std::string gone = std::string(kGoneRunPrefix) + name + "-" + std::to_string(NowNs());
  if (SysRenameAt(journalFd, name, gone) != 0) return errno == ENOENT;
  // Emptied only once the rename is on disk: else a power loss could bring
  // the run back without its manifest.
  if (!SyncDirectoryFd(journalFd)) return false;
  RemoveFolderAt(journalFd, gone);
  return true;
}

std::string NewestRunBelow(int journalFd, uint64_t below) {
  uint64_t best = 0;
  std::string name;
  if (DIR* d = OpenListing(journalFd)) {
    while (struct dirent* e = SysReadDir(d)) {
      const uint64_t number = RunFolderNumber(e->d_name);
      struct stat st;
      if (number == 0 || number >= below || number <= best ||
          SysFstatAt(journalFd, std::string(e->d_name) + "/" + std::string(kManifestName), &st,
                     AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      best = number;
      name = e->d_name;
    }
    SysCloseDir(d);
  }
  return name;
}

namespace {

// A small file of an open folder, whole; false where it is not there, no
// regular file, longer than limit or unreadable.
bool ReadSmallFileAt(int dirFd, const std::string& name, int64_t limit, std::string* bytes) {
  const int fd = SysOpenAt(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  const bool read =
      SysFstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= limit && ReadAllOf(fd, bytes);
  SysClose(fd);
  return read;
}

}  // namespace

bool ReadEndStatesAt(int runFd, std::string* tag, EndStates* states) {
  states->clear();
  std::string header;
  std::string text;
  const int fd = SysOpenAt(runFd, std::string(kManifestName), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  header.assign(kLongestLine, '\0');
  const ssize_t got = SysPread(fd, header.data(), header.size(), 0);
  SysClose(fd);
  header.resize(got > 0 ? static_cast<size_t>(got) : 0);
  *tag = ManifestTag(header);
  // A few hundred bytes a file, for any folder a journal can cover.
  constexpr int64_t kLongestEndFile = int64_t{1} << 30;
  return !tag->empty() && ReadSmallFileAt(runFd, std::string(kEndStatesName), kLongestEndFile, &text) &&
         ParseEndStates(text, *tag, states);
}

bool WriteEndStatesAt(int runFd, std::string_view tag, const EndStates& states, bool durable) {
  const std::string name(kEndStatesName);
  if (!durable) {
    // The run's own, made once at its end: one that a kill or a power loss
    // cuts is no whole file, and undo does without it.
    const int fd = SysOpenAt(runFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0666);
    bool written = fd >= 0 && SysWriteAll(fd, EndStatesText(tag, states));
    if (fd >= 0 && SysClose(fd) != 0) written = false;
    if (!written && fd >= 0) (void)SysUnlinkAt(runFd, name, 0);
    return written;
  }
  const std::string temporary = name + ".new";
  const int fd = SysOpenAt(runFd, temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY, 0666);
  bool written = fd >= 0 && SysWriteAll(fd, EndStatesText(tag, states)) && SysFsync(fd) == 0;
  if (fd >= 0 && SysClose(fd) != 0) written = false;
  written = written && SysRenameAt(runFd, temporary, name) == 0 && SyncDirectoryFd(runFd);
  if (!written) {
    // An end file that could not be made anew must not say what no longer
    // holds: without it, undo checks the files as it does without one.
    (void)SysUnlinkAt(runFd, temporary, 0);
    (void)SysUnlinkAt(runFd, name, 0);
    (void)SyncDirectoryFd(runFd);
  }
  return written;
}

EndStatesCarry::~EndStatesCarry() {
  if (runFd_ >= 0) SysClose(runFd_);
}

bool EndStatesCarry::Open(int journalFd, uint64_t below) {
  const std::string run = NewestRunBelow(journalFd, below);
  if (run.empty()) return false;
  runFd_ = SysOpenAt(journalFd, run, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  return runFd_ >= 0 && ReadEndStatesAt(runFd_, &tag_, &states_);
}

void EndStatesCarry::Begin(const std::vector<std::string>& held) {
  bool moved = false;
  for (const std::string& name : held) {
    auto it = states_.find(name);
    if (it == states_.end()) continue;
    was_[name] = it->second;
    moved = moved || it->second.ctimeNs != 0;
    it->second.ctimeNs = 0;
  }
  if (moved) (void)WriteEndStatesAt(runFd_, tag_, states_, true);
}

void EndStatesCarry::Finish(const std::function<bool(const std::string&, EndState*)>& now) {
  if (was_.empty()) return;
  for (const auto& [name, was] : was_) {
    EndState state;
    states_[name] = now(name, &state) && state.size == was.size && state.mtimeNs == was.mtimeNs ? state : was;
  }
  (void)WriteEndStatesAt(runFd_, tag_, states_, true);
}

}  // namespace journal_internal
