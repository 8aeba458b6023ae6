// POSIX plumbing of the files layer: the table of system calls that every
// call on a history folder, .korvane/, a quote file or the lock goes through
// (each counted, EINTR retried, and the nth of a kind failed on purpose for
// a test), the temporary file a signal handler removes, host errors turned
// into the program's error numbers and its runtime-error line, the run's
// lock on its history directory, and the host's memory figures.
// DOS meaning lives in dos_paths_posix.cpp, text files in text_files_posix.cpp.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "host/console.h"
#include "host/files.h"
#include "host/files_posix_internal.h"
#include "host/system_calls.h"
#include "state/run_end.h"

using namespace files_internal;

namespace {

// ---------------------------------------------------------------------------
// The seam's table: what a test asks of each kind of call.

constexpr size_t kKinds = static_cast<size_t>(FileOperation::kSetTimes) + 1;

struct Fault {
  int nth = 0;  // 0: no fault set
  int count = 0;
  int errnoValue = 0;
  int calls = 0;        // since the fault was set
  int actionAt = 0;     // 0: no action set
  int actionCalls = 0;  // since the action was set
  std::function<void()> action;
};

Fault faults[kKinds];
int totalCalls[kKinds];
// Whether any fault or action is set: the common case costs one test a call.
bool anyArmed = false;
// Told of every call before it is made (ObserveFileCalls).
std::function<void(const FileCall&)> observer;

// The table each call is made through.
SystemCallTable& Calls() { return InstalledSystemCalls(); }

enum class Hit { kNone, kFail, kShort };

// Counts one call of operation (made on fd, for the observer), after
// running an action set for it; kFail (with errno set) when it is one to
// fail, kShort when it is to move part of its bytes.
Hit CallHits(FileOperation operation, int fd = -1, bool fileSystem = false) {
  const size_t k = static_cast<size_t>(operation);
  ++totalCalls[k];
  if (observer) observer(FileCall{operation, fd, fileSystem});
  if (!anyArmed) return Hit::kNone;
  Fault& f = faults[k];
  if (f.actionAt != 0 && ++f.actionCalls == f.actionAt) {
    f.actionAt = 0;
    std::function<void()> action = std::move(f.action);
    f.action = nullptr;
    action();  // may set a fault for this very call
  }
  if (f.nth == 0 || ++f.calls < f.nth) return Hit::kNone;
  if (f.calls >= f.nth + f.count - 1) f.nth = 0;
  if (f.errnoValue == kShortTransfer) return Hit::kShort;
  errno = f.errnoValue;
  return Hit::kFail;
}

// A call of an int-returning system call: the fault seam first, EINTR
// retried, whether it came from the host or from a fault. A call that
// changes a directory takes the directory's stamp inside call, right before
// the system call itself, so nothing the seam runs first falls in between.
template <typename Call>
int Retried(FileOperation operation, Call call, int fd = -1, bool fileSystem = false) {
  for (;;) {
    if (CallHits(operation, fd, fileSystem) == Hit::kFail) {
      if (errno == EINTR) continue;
      return -1;
    }
    int r = call();
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// ---------------------------------------------------------------------------
// What a fatal exit removes: a fixed table, each slot written whole before
// it is published and read by the handler only once published. Slot 0 is
// the temporary file of a replacement (or an undo's) under way, its name
// within the directory it was made relative to.

struct ExitRemoval {
  volatile sig_atomic_t published = 0;
  int dirFd = AT_FDCWD;
  bool folder = false;
  char name[PATH_MAX + 1] = {};
};
ExitRemoval exitRemovals[kExitRemovalSlots + 1];
ExitRemoval& pending = exitRemovals[0];

bool WriteExitRemoval(ExitRemoval& slot, int dirFd, std::string_view name, bool folder) {
  if (name.empty() || name.size() > PATH_MAX) return false;
  slot.published = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(slot.name, name.data(), name.size());
  slot.name[name.size()] = '\0';
  slot.dirFd = dirFd;
  slot.folder = folder;
  std::atomic_signal_fence(std::memory_order_release);
  slot.published = 1;
  return true;
}

void ClearExitRemoval(ExitRemoval& slot) {
  slot.published = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Async-signal-safe: what a folder holds, folders within it to depth more
// levels. Entries removed while it is read may be skipped: read again from
// the start until nothing goes.
void EmptyFolderAtExit(int fd, int depth) {
  alignas(struct dirent64) char buffer[4096];
  for (int rounds = 0; rounds < 64; ++rounds) {
    if (SysLseek(fd, 0, SEEK_SET) != 0) return;
    bool removed = false;
    for (;;) {
      const ssize_t n = SysGetDents(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (SysUnlinkAtFromHandler(fd, name, 0) == 0) {
          removed = true;
        } else if ((errno == EISDIR || errno == EPERM) && depth > 0) {
          const int inner = SysOpenAtFromHandler(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
          if (inner >= 0) {
            EmptyFolderAtExit(inner, depth - 1);
            SysCloseFromHandler(inner);
          }
          if (SysUnlinkAtFromHandler(fd, name, AT_REMOVEDIR) == 0) removed = true;
        }
      }
    }
    if (!removed) return;
  }
}

void RemoveAtExit(const ExitRemoval& slot) {
  if (!slot.published) return;
  std::atomic_signal_fence(std::memory_order_acquire);
  if (!slot.folder) {
    SysUnlinkAtFromHandler(slot.dirFd, slot.name, 0);
    return;
  }
  const int fd = SysOpenAtFromHandler(slot.dirFd, slot.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd >= 0) {
    EmptyFolderAtExit(fd, 2);
    SysCloseFromHandler(fd);
  }
  SysUnlinkAtFromHandler(slot.dirFd, slot.name, AT_REMOVEDIR);
}

int lockFd = -1;

int32_t memoryTotalOverride = -1;
int32_t memoryLargestOverride = -1;

int32_t ReadHostAvailableMemory() {
  long long bytes = -1;
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      long long kb;
      if (std::sscanf(line, "MemAvailable: %lld kB", &kb) == 1) {
        bytes = kb * 1024;
        break;
      }
    }
    std::fclose(f);
  }
  if (bytes < 0) {
    long pages = ::sysconf(_SC_AVPHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGESIZE);
    bytes = (pages > 0 && pageSize > 0) ? static_cast<long long>(pages) * pageSize : 0;
  }
  return static_cast<int32_t>(std::min<long long>(bytes, INT32_MAX));
}

// The host's figure changes slowly next to a merge, which asks for it once or
// more per quote: it is read again after a tenth of a second.
int32_t HostAvailableMemory() {
  static int32_t figure = 0;
  static struct timespec readAt = {0, 0};
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  long long ageNs =
      (static_cast<long long>(now.tv_sec) - readAt.tv_sec) * 1000000000LL + (now.tv_nsec - readAt.tv_nsec);
  if (readAt.tv_sec == 0 || ageNs >= 100000000LL) {
    figure = ReadHostAvailableMemory();
    readAt = now;
  }
  return figure;
}

}  // namespace

namespace files_internal {

int SysOpen(const std::string& path, int flags, mode_t mode) {
  return SysOpenAt(AT_FDCWD, path, flags, mode);
}

int SysOpenAt(int dirFd, const std::string& name, int flags, mode_t mode) {
  const bool creates = (flags & O_CREAT) != 0;
  if (creates) NoteTemporaryFile(dirFd, name);
  DirectoryChange change;
  int fd = Retried(FileOperation::kOpen, [&] {
    if (creates) change = DirectoryChange::At(dirFd, name);
    return Calls().openat(dirFd, name.c_str(), flags | O_CLOEXEC, mode);
  });
  if (creates) {
    int err = errno;
    if (fd >= 0) {
      change.Done(HostNameOf(name), {}, true);
    } else {
      ForgetTemporaryFile(dirFd, name);
    }
    errno = err;
  }
  return fd;
}

bool SysWriteAll(int fd, std::string_view bytes, off_t offset) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    size_t want = left;
    Hit hit = CallHits(FileOperation::kWrite);
    if (hit == Hit::kFail) {
      if (errno == EINTR) continue;
      return false;
    }
    if (hit == Hit::kShort) want = (left + 1) / 2;
    ssize_t n = offset < 0 ? Calls().write(fd, p, want) : Calls().pwrite(fd, p, want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
    if (offset >= 0) offset += n;
  }
  return true;
}

// One read, at offset when it is not negative, else where the file stands.
static ssize_t ReadOnce(int fd, void* buffer, size_t size, off_t offset) {
  for (;;) {
    size_t want = size;
    Hit hit = CallHits(FileOperation::kRead);
    if (hit == Hit::kFail) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (hit == Hit::kShort && size > 1) want = size / 2;
    ssize_t n = offset < 0 ? Calls().read(fd, buffer, want) : Calls().pread(fd, buffer, want, offset);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t SysRead(int fd, void* buffer, size_t size) { return ReadOnce(fd, buffer, size, -1); }

bool SysCopyFile(int in, int out) {
  off_t inAt = 0;
  off_t outAt = 0;
  for (bool inKernel = true;;) {
    ssize_t n;
    if (inKernel) {
      Hit hit = CallHits(FileOperation::kWrite);
      if (hit == Hit::kFail) {
        if (errno == EINTR) continue;
        return false;
      }
      n = Calls().copy_file_range(in, &inAt, out, &outAt, hit == Hit::kShort ? 4096 : (1 << 30), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        inKernel = false;  // this pair of files is copied through a buffer
        continue;
      }
      if (n < 0) return false;
      if (n == 0) return true;
      continue;
    }
    char buffer[65536];
    n = ReadOnce(in, buffer, sizeof buffer, inAt);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!SysWriteAll(out, std::string_view(buffer, static_cast<size_t>(n)), outAt)) return false;
    inAt += n;
    outAt += n;
  }
}

bool SysReadAll(int fd, char* data, size_t size, off_t offset) {
  size_t got = 0;
  while (got < size) {
    size_t want = size - got;
    Hit hit = CallHits(FileOperation::kRead);
    if (hit == Hit::kFail) {
      if (errno == EINTR) continue;
      return false;
    }
    if (hit == Hit::kShort && want > 1) want /= 2;
    ssize_t n = Calls().pread(fd, data + got, want, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = 0;  // the file is shorter than it was said to be
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

int SysFsync(int fd) {
  return Retried(
      FileOperation::kFsync, [&] { return Calls().fsync(fd); }, fd);
}

int SysFdatasync(int fd) {
  return Retried(
      FileOperation::kFsync, [&] { return Calls().fdatasync(fd); }, fd);
}

int SysSyncfs(int fd) {
  return Retried(
      FileOperation::kFsync, [&] { return Calls().syncfs(fd); }, fd, true);
}

int SysRenameAt(int dirFd, const std::string& from, const std::string& to) {
  DirectoryChange fromDir, toDir;
  int r = Retried(FileOperation::kRename, [&] {
    fromDir = DirectoryChange::At(dirFd, from);
    toDir = DirectoryChange::At(dirFd, to);
    return Calls().renameat(dirFd, from.c_str(), dirFd, to.c_str());
  });
  if (r == 0) {
    int err = errno;
    ForgetTemporaryFile(dirFd, from);
    NoteRename(fromDir, toDir, HostNameOf(from), HostNameOf(to));
    errno = err;
  }
  return r;
}

int SysLink(const std::string& from, const std::string& to) {
  NoteTemporaryFile(AT_FDCWD, to);
  DirectoryChange change;
  int r = Retried(FileOperation::kLink, [&] {
    change = DirectoryChange::At(AT_FDCWD, to);
    return Calls().link(from.c_str(), to.c_str());
  });
  int err = errno;
  if (r == 0) {
    change.Done(HostNameOf(to), {}, true);
  } else {
    ForgetTemporaryFile(AT_FDCWD, to);
  }
  errno = err;
  return r;
}

int SysSymlinkAt(const std::string& target, int dirFd, const std::string& name) {
  return Retried(FileOperation::kLink,
                 [&] { return Calls().symlinkat(target.c_str(), dirFd, name.c_str()); });
}

int SysUnlinkAt(int dirFd, const std::string& name, int flags) {
  DirectoryChange change;
  int r = Retried(FileOperation::kUnlink, [&] {
    change = DirectoryChange::At(dirFd, name);
    return Calls().unlinkat(dirFd, name.c_str(), flags);
  });
  int err = errno;
  if (r == 0) {
    ForgetTemporaryFile(dirFd, name);
    change.Done({}, HostNameOf(name));
  }
  errno = err;
  return r;
}

int SysUnlink(const std::string& path) { return SysUnlinkAt(AT_FDCWD, path, 0); }

int SysRmdir(const std::string& path) { return SysUnlinkAt(AT_FDCWD, path, AT_REMOVEDIR); }

int SysTruncate(int fd, off_t size) {
  return Retried(FileOperation::kTruncate, [&] { return Calls().ftruncate(fd, size); });
}

int SysStat(const std::string& path, struct stat* st) { return SysFstatAt(AT_FDCWD, path, st, 0); }

int SysLstat(const std::string& path, struct stat* st) {
  return SysFstatAt(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}

int SysFstat(int fd, struct stat* st) {
  return Retried(FileOperation::kStat, [&] { return Calls().fstat(fd, st); });
}

int SysFstatAt(int dirFd, const std::string& name, struct stat* st, int flags) {
  return Retried(FileOperation::kStat, [&] { return Calls().fstatat(dirFd, name.c_str(), st, flags); });
}

int SysMkdir(const std::string& path, mode_t mode) {
  DirectoryChange change;
  int r = Retried(FileOperation::kMkdir, [&] {
    change = DirectoryChange::At(AT_FDCWD, path);
    return Calls().mkdir(path.c_str(), mode);
  });
  int err = errno;
  if (r == 0) change.Done(HostNameOf(path), {}, false);
  errno = err;
  return r;
}

int SysMkdirAt(int dirFd, const std::string& name, mode_t mode) {
  return Retried(FileOperation::kMkdir, [&] { return Calls().mkdirat(dirFd, name.c_str(), mode); });
}

int SysMkfifoAt(int dirFd, const std::string& name, mode_t mode) {
  return Retried(FileOperation::kMkdir, [&] { return Calls().mkfifoat(dirFd, name.c_str(), mode); });
}

bool SysMkdtemp(std::string* pattern) {
  return Retried(FileOperation::kMkdir,
                 [&] { return Calls().mkdtemp(pattern->data()) == nullptr ? -1 : 0; }) == 0;
}

DIR* SysOpenDir(const std::string& path) {
  DIR* d = nullptr;
  Retried(FileOperation::kOpenDir, [&] {
    d = Calls().opendir(path.c_str());
    return d == nullptr ? -1 : 0;
  });
  return d;
}

DIR* SysFdOpenDir(int fd) {
  DIR* d = nullptr;
  Retried(FileOperation::kOpenDir, [&] {
    d = Calls().fdopendir(fd);
    return d == nullptr ? -1 : 0;
  });
  return d;
}

struct dirent* SysReadDir(DIR* d) {
  for (;;) {
    if (CallHits(FileOperation::kReadDir) == Hit::kFail) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    errno = 0;
    struct dirent* e = Calls().readdir(d);
    if (e == nullptr && errno == EINTR) continue;
    return e;
  }
}

void SysCloseDir(DIR* d) {
  CallHits(FileOperation::kClose);
  Calls().closedir(d);
}

int SysLock(int fd, int operation) {
  return Retried(FileOperation::kLock, [&] { return Calls().flock(fd, operation); });
}

int SysFchmod(int fd, mode_t mode) {
  return Retried(FileOperation::kChmod, [&] { return Calls().fchmod(fd, mode); });
}

int SysFchown(int fd, uid_t owner, gid_t group) {
  return Retried(FileOperation::kChmod, [&] { return Calls().fchown(fd, owner, group); });
}

int SysClose(int fd) {
  // The descriptor is released whatever close says, so it is never closed
  // twice; an interrupted close has done its work (as Linux documents).
  Hit hit = CallHits(FileOperation::kClose);
  int err = errno;
  int r = Calls().close(fd);
  if (hit == Hit::kFail) {
    errno = err;
    r = -1;
  }
  if (r != 0 && errno == EINTR) r = 0;
  return r;
}

ssize_t SysReadLink(const std::string& path, char* buffer, size_t size) {
  ssize_t n = -1;
  Retried(FileOperation::kReadLink, [&] {
    n = Calls().readlinkat(AT_FDCWD, path.c_str(), buffer, size);
    return n < 0 ? -1 : 0;
  });
  return n;
}

int SysAccess(const std::string& path, int mode) { return SysAccessAt(path, mode, 0); }

int SysAccessAt(const std::string& path, int mode, int flags) {
  return Retried(FileOperation::kAccess,
                 [&] { return Calls().faccessat(AT_FDCWD, path.c_str(), mode, flags); });
}

int SysFutimens(int fd, const struct timespec times[2]) {
  return Retried(FileOperation::kSetTimes, [&] { return Calls().futimens(fd, times); });
}

int SysUtimensAt(int dirFd, const std::string& name, const struct timespec times[2], int flags) {
  return Retried(FileOperation::kSetTimes,
                 [&] { return Calls().utimensat(dirFd, name.c_str(), times, flags); });
}

int SysLinkAt(int fromDir, const std::string& from, int toDir, const std::string& to, int flags) {
  NoteTemporaryFile(toDir, to);
  DirectoryChange change;
  int r = Retried(FileOperation::kLink, [&] {
    change = DirectoryChange::At(toDir, to);
    return Calls().linkat(fromDir, from.c_str(), toDir, to.c_str(), flags);
  });
  int err = errno;
  if (r == 0) {
    change.Done(HostNameOf(to), {}, true);
  } else {
    ForgetTemporaryFile(toDir, to);
  }
  errno = err;
  return r;
}

int SysRenameAt2(int fromDir, const std::string& from, int toDir, const std::string& to, unsigned flags) {
  DirectoryChange fromChange, toChange;
  int r = Retried(FileOperation::kRename, [&] {
    fromChange = DirectoryChange::At(fromDir, from);
    toChange = DirectoryChange::At(toDir, to);
    return Calls().renameat2(fromDir, from.c_str(), toDir, to.c_str(), flags);
  });
  if (r == 0) {
    int err = errno;
    if ((flags & RENAME_EXCHANGE) != 0) {
      // Both names are still there, each for the other's file. Within one
      // directory that is one change of it: noted twice, the second note
      // would find the listing already moved on and drop it.
      if (fromChange.known && toChange.known && fromChange.before.dev == toChange.before.dev &&
          fromChange.before.ino == toChange.before.ino)
        toChange.active = false;
      fromChange.Done({}, {});
      toChange.Done({}, {});
    } else {
      ForgetTemporaryFile(fromDir, from);
      NoteRename(fromChange, toChange, HostNameOf(from), HostNameOf(to));
    }
    errno = err;
  }
  return r;
}

ssize_t SysPread(int fd, void* buffer, size_t size, off_t offset) {
  return ReadOnce(fd, buffer, size, offset);
}

off_t SysLseek(int fd, off_t offset, int whence) {
  off_t at = -1;
  Retried(FileOperation::kReadDir, [&] {
    at = Calls().lseek(fd, offset, whence);
    return at < 0 ? -1 : 0;
  });
  return at;
}

int SysDup(int fd) {
  return Retried(FileOperation::kOpen, [&] { return Calls().fcntl(fd, F_DUPFD_CLOEXEC, 0); });
}

int SysDupOnto(int fd, int onto) {
  return Retried(FileOperation::kOpen, [&] { return Calls().dup3(fd, onto, O_CLOEXEC); });
}

int SysSetFlags(int fd, int flags) {
  return Retried(FileOperation::kOpen, [&] { return Calls().fcntl(fd, F_SETFL, flags); });
}

int SysFstatFs(int fd, struct statfs* fs) {
  return Retried(FileOperation::kStat, [&] { return Calls().fstatfs(fd, fs); });
}

int SysFstatVfs(int fd, struct statvfs* fs) {
  return Retried(FileOperation::kStat, [&] { return Calls().fstatvfs(fd, fs); });
}

void* SysMapForReading(int fd, off_t offset, size_t size) {
  void* map = MAP_FAILED;
  Retried(FileOperation::kRead, [&] {
    map = Calls().mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, offset);
    return map == MAP_FAILED ? -1 : 0;
  });
  return map;
}

void SysUnmap(void* map, size_t size) { Calls().munmap(map, size); }

// A signal handler's calls run no wrapper: the table installed may be in
// the middle of changing what it holds when the signal comes.
int SysOpenAtFromHandler(int dirFd, const char* name, int flags) {
  return Retried(FileOperation::kOpen,
                 [&] { return PosixSystemCalls().openat(dirFd, name, flags | O_CLOEXEC, 0); });
}

int SysUnlinkAtFromHandler(int dirFd, const char* name, int flags) {
  return Retried(FileOperation::kUnlink, [&] { return PosixSystemCalls().unlinkat(dirFd, name, flags); });
}

int SysCloseFromHandler(int fd) {
  CallHits(FileOperation::kClose);
  return PosixSystemCalls().close(fd);
}

ssize_t SysGetDents(int fd, void* buffer, size_t size) {
  ssize_t n = -1;
  Retried(FileOperation::kReadDir, [&] {
    n = Calls().getdents64(fd, buffer, size);
    return n < 0 ? -1 : 0;
  });
  return n;
}

int SysRenameNoReplace(const std::string& from, const std::string& to) {
  DirectoryChange fromDir, toDir;
  int r = Retried(FileOperation::kRename, [&] {
    fromDir = DirectoryChange::At(AT_FDCWD, from);
    toDir = DirectoryChange::At(AT_FDCWD, to);
    return Calls().renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  });
  if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the flag: a hard link cannot replace either.
    r = Retried(FileOperation::kLink, [&] { return Calls().link(from.c_str(), to.c_str()); });
    if (r == 0 && Retried(FileOperation::kUnlink, [&] { return Calls().unlink(from.c_str()); }) != 0) {
      int saved = errno;
      (void)Retried(FileOperation::kUnlink, [&] { return Calls().unlink(to.c_str()); });
      errno = saved;
      r = -1;
    }
  }
  if (r == 0) NoteRename(fromDir, toDir, HostNameOf(from), HostNameOf(to));
  return r;
}

bool IsTemporaryName(std::string_view name) {
  std::string_view last = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  return last.size() > kTemporaryEnd.size() + 1 && last[0] == '.' && last.ends_with(kTemporaryEnd);
}

void NoteTemporaryFile(int dirFd, const std::string& name) {
  if (!IsTemporaryName(name)) return;
  WriteExitRemoval(pending, dirFd, name, false);
}

void ForgetTemporaryFile(int dirFd, const std::string& name) {
  if (pending.published && pending.dirFd == dirFd && name == pending.name) ClearExitRemoval(pending);
}

void ClearPendingTemporary() { ClearExitRemoval(pending); }

// ---------------------------------------------------------------------------
// Error numbers from host errors.

// The error of a failed open, create or rename of hostPath.
int PathError(int err, const std::string& hostPath, Direction direction) {
  switch (err) {
    case ENOENT:
      return SeemsDirectory(HostDirOf(hostPath)) ? kFileNotFound : kPathNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EEXIST:
    case ENOTEMPTY:
    case EISDIR:
    case ETXTBSY:
    case EXDEV:
    case EBUSY:
    case ENXIO:  // a socket, or a FIFO without a reader
      return kAccessDenied;
    case ENOSPC:  // a full disk is a write error, whatever the call
    case EDQUOT:
      return kWriteError;
    default:
      return direction == Direction::kRead ? kReadError : kWriteError;
  }
}

// The error of a failed write, fsync or close.
int WriteError(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return kAccessDenied;
    default:
      return kWriteError;  // ENOSPC, EDQUOT, EIO, EFBIG and the rest
  }
}

}  // namespace files_internal

// ---------------------------------------------------------------------------

std::string_view ErrorMeaning(int error) {
  switch (error) {
    case kFileNotFound:
      return "file not found";
    case kPathNotFound:
      return "path not found";
    case kTooManyOpenFiles:
      return "too many open files";
    case kAccessDenied:
      return "access denied";
    case kReadError:
      return "disk read error";
    case kWriteError:
      return "disk write error";
    case kOutOfMemory:
      return "out of memory";
    default:
      return "input/output error";
  }
}

namespace {
std::string (*runtimeErrorNote)(int error, std::string_view path) = nullptr;
}  // namespace

void SetRuntimeErrorNote(std::string (*note)(int error, std::string_view path)) { runtimeErrorNote = note; }

[[noreturn]] void RaiseRuntimeError(int error, std::string_view path) {
  RaiseRuntimeErrorWithNote(error, path, {});
}

[[noreturn]] void files_internal::RaiseRuntimeErrorWithNote(int error, std::string_view path,
                                                            std::string_view note) {
  RemovePendingTemporaryFile();
  // What the run changed is made durable before it says why it stopped, so
  // that an undo finds whole files. A flush that fails here too leaves the
  // first error to be told; so does a folder fsync after a rename.
  SyncPendingFoldersAsFarAsPossible(RecorderOfUnflushedChanges());
  (void)FlushAppendedFilesAsFarAsPossible(RecorderOfUnflushedChanges());
  ClearPendingTemporary();
  if (CursorColumn() != 1) WriteLine();
  WriteLine("Runtime error " + std::to_string(error) + ": " + std::string(ErrorMeaning(error)) + ": " +
            std::string(path) +
            (runtimeErrorNote != nullptr ? runtimeErrorNote(error, path) : std::string()));
  if (!note.empty()) WriteLine(std::string(note));
  EndRun(error);
}

int EndOutOfMemory() {
  RemovePendingTemporaryFile();
  SyncPendingFoldersAsFarAsPossible(RecorderOfUnflushedChanges());
  (void)FlushAppendedFilesAsFarAsPossible(RecorderOfUnflushedChanges());
  ClearPendingTemporary();
  if (CursorColumn() != 1) WriteLine();
  WriteLine("Runtime error " + std::to_string(kOutOfMemory) + ": " + std::string(ErrorMeaning(kOutOfMemory)));
  return kOutOfMemory;
}

void RequireFolderAccess(std::string_view dir, bool writing, std::string_view shownAs) {
  std::string host = DirForSystem(ResolvePath(dir));
  const std::string shown = !shownAs.empty() ? std::string(shownAs) : dir.empty() ? "./" : std::string(dir);
  struct stat st;
  if (SysStat(host, &st) != 0) {
    // A folder on the way that may not be searched hides this one.
    if (errno == EACCES) RaiseRuntimeError(kAccessDenied, shown);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  // As the process is allowed, not as its real user is: root passes.
  const int mode = R_OK | X_OK | (writing ? W_OK : 0);
  if (SysAccessAt(host, mode, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    RaiseRuntimeError(kAccessDenied, shown);
  }
}

void LockHistoryDirectory(std::string_view historyDir) {
  ReleaseHistoryLock();
  // The current directory is named, not left a blank.
  const std::string shown = historyDir.empty() ? std::string("./") : std::string(historyDir);
  std::string host = DirForSystem(ResolvePath(historyDir));
  int fd = SysOpen(host, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    int err = errno;
    // A folder that is not there is not locked: its first file operation
    // reports it. Any other failure (no free handle, no access) ends the
    // run before it changes a file unlocked.
    if (err == ENOENT || err == ENOTDIR) return;
    RaiseRuntimeError(PathError(err, host, Direction::kRead), shown);
  }
  if (SysLock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    SysClose(fd);
    if (err == EWOULDBLOCK) {
      WriteLine("History directory " + shown + " is in use by another Korvane run.");
      EndRun(1);
    }
    // No lock records left is no free handle; a folder that cannot be
    // locked at all cannot be changed safely.
    RaiseRuntimeError(err == ENOLCK ? kTooManyOpenFiles : kAccessDenied, shown);
  }
  lockFd = fd;
}

void ReleaseHistoryLock() {
  if (lockFd >= 0) {
    SysClose(lockFd);
    lockFd = -1;
  }
}

int32_t TotalFreeMemory() { return memoryTotalOverride >= 0 ? memoryTotalOverride : HostAvailableMemory(); }

int32_t LargestFreeBlock() {
  return memoryLargestOverride >= 0 ? memoryLargestOverride : HostAvailableMemory();
}

const std::vector<FileCallKind>& FileCallKinds() {
  using enum FileOperation;
  static const std::vector<FileCallKind> kinds = {
      {kOpen, "open", {EINTR, EACCES, EMFILE, ENOSPC, EIO}},
      {kWrite, "write", {EINTR, kShortTransfer, ENOSPC, EIO}},
      {kFsync, "fsync", {EINTR, EIO, ENOSPC}},
      {kRename, "rename", {EINTR, EACCES, ENOSPC, EIO}},
      {kRead, "read", {EINTR, kShortTransfer, EIO}},
      {kLink, "link", {EINTR, EACCES, ENOSPC, EIO}},
      {kUnlink, "unlink", {EINTR, EACCES, EIO}},
      {kTruncate, "ftruncate", {EINTR, EIO}},
      {kStat, "stat", {EINTR, EACCES, EIO}},
      {kMkdir, "mkdir", {EINTR, EACCES, ENOSPC, EIO}},
      {kOpenDir, "opendir", {EINTR, EACCES, EMFILE}},
      {kReadDir, "readdir", {EIO}},
      {kLock, "flock", {EINTR, ENOLCK}},
      {kChmod, "fchmod", {EINTR, EIO}},
      {kClose, "close", {EINTR, EIO}},
      {kReadLink, "readlink", {EACCES, EIO}},
      {kAccess, "access", {EINTR, EIO}},
      {kSetTimes, "futimens", {EINTR, EACCES, EIO}},
  };
  return kinds;
}

void InjectFileFault(FileOperation operation, int nth, int errnoValue, int count) {
  Fault& f = faults[static_cast<size_t>(operation)];
  f.nth = nth;
  f.count = count < 1 ? 1 : count;
  f.errnoValue = errnoValue;
  f.calls = 0;
  anyArmed = true;
}

void OnFileCall(FileOperation operation, int nth, std::function<void()> action) {
  Fault& f = faults[static_cast<size_t>(operation)];
  f.actionCalls = 0;
  f.actionAt = nth;
  f.action = std::move(action);
  anyArmed = true;
}

int FileCallCount(FileOperation operation) { return totalCalls[static_cast<size_t>(operation)]; }

void ObserveFileCalls(std::function<void(const FileCall&)> callObserver) {
  observer = std::move(callObserver);
}

void ClearFileFaults() {
  for (Fault& f : faults) f = Fault{};
  for (int& count : totalCalls) count = 0;
  anyArmed = false;
  observer = nullptr;
}

void SetMemoryFigures(int32_t totalFree, int32_t largestBlock) {
  memoryTotalOverride = totalFree;
  memoryLargestOverride = largestBlock;
}

void RemovePendingTemporaryFile() { RemoveAtExit(pending); }

int NoteExitRemoval(std::string_view hostPath, bool folder) {
  for (int slot = 1; slot <= kExitRemovalSlots; ++slot) {
    if (exitRemovals[slot].published) continue;
    return WriteExitRemoval(exitRemovals[slot], AT_FDCWD, hostPath, folder) ? slot : -1;
  }
  return -1;
}

void ForgetExitRemoval(int slot) {
  if (slot >= 1 && slot <= kExitRemovalSlots) ClearExitRemoval(exitRemovals[slot]);
}

void RemoveAtFatalExit() {
  for (const ExitRemoval& slot : exitRemovals) RemoveAtExit(slot);
}
