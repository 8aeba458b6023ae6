// POSIX plumbing of the files layer: the test seam every system call goes
// through (the nth open, write, fsync or rename fails on purpose), host
// errors turned into the program's error numbers and its runtime-error line,
// the run's lock on its history directory, and the host's memory figures.
// DOS meaning lives in dos_paths_posix.cpp, text files in text_files_posix.cpp.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

#include "host/console.h"
#include "host/files.h"
#include "host/files_posix_internal.h"
#include "state/run_end.h"

using namespace files_internal;

namespace {

// ---------------------------------------------------------------------------
// Test faults: the nth open, write, fsync or rename of a file fails.

struct Fault {
  int nth = 0;  // 0: no fault set
  int errnoValue = 0;
  int calls = 0;
};

Fault faults[6];

// True (with errno set) when this call of operation is the one to fail.
bool FaultHits(FileOperation operation) {
  Fault& f = faults[static_cast<int>(operation)];
  if (f.nth == 0) return false;
  if (++f.calls != f.nth) return false;
  f.nth = 0;
  errno = f.errnoValue;
  return true;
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
  if (FaultHits(FileOperation::kOpen)) return -1;
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool SysWriteAll(int fd, std::string_view bytes, off_t offset) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    if (FaultHits(FileOperation::kWrite)) return false;
    ssize_t n = offset < 0 ? ::write(fd, p, left) : ::pwrite(fd, p, left, offset);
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

ssize_t SysRead(int fd, void* buffer, size_t size) {
  if (FaultHits(FileOperation::kRead)) return -1;
  return ::read(fd, buffer, size);
}

int SysFsync(int fd) {
  if (FaultHits(FileOperation::kFsync)) return -1;
  return ::fsync(fd);
}

int SysOpenAt(int dirFd, const std::string& name, int flags, mode_t mode) {
  if (FaultHits(FileOperation::kOpen)) return -1;
  for (;;) {
    int fd = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int SysRenameAt(int dirFd, const std::string& from, const std::string& to) {
  if (FaultHits(FileOperation::kRename)) return -1;
  return ::renameat(dirFd, from.c_str(), dirFd, to.c_str());
}

int SysLink(const std::string& from, const std::string& to) {
  if (FaultHits(FileOperation::kLink)) return -1;
  return ::link(from.c_str(), to.c_str());
}

int SysRenameNoReplace(const std::string& from, const std::string& to) {
  if (FaultHits(FileOperation::kRename)) return -1;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link cannot replace either.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  if (::unlink(from.c_str()) != 0) {
    int saved = errno;
    ::unlink(to.c_str());
    errno = saved;
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Error numbers from host errors.

// The error of a failed open, create or rename of hostPath.
int PathError(int err, const std::string& hostPath, Direction direction) {
  switch (err) {
    case ENOENT:
      return IsDirectory(HostDirOf(hostPath)) ? kFileNotFound : kPathNotFound;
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
    default:
      return "input/output error";
  }
}

namespace {
std::string (*runtimeErrorNote)(int error, std::string_view path) = nullptr;
}  // namespace

void SetRuntimeErrorNote(std::string (*note)(int error, std::string_view path)) { runtimeErrorNote = note; }

[[noreturn]] void RaiseRuntimeError(int error, std::string_view path) {
  RemovePendingTemporaryFile();
  ClearPendingTemporary();
  if (CursorColumn() != 1) WriteLine();
  WriteLine("Runtime error " + std::to_string(error) + ": " + std::string(ErrorMeaning(error)) + ": " +
            std::string(path) +
            (runtimeErrorNote != nullptr ? runtimeErrorNote(error, path) : std::string()));
  EndRun(error);
}

void LockHistoryDirectory(std::string_view historyDir) {
  ReleaseHistoryLock();
  std::string host = DirForSystem(ResolvePath(historyDir));
  int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // its first file operation reports what is wrong
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      // The current directory is named, not left a blank.
      std::string shown = historyDir.empty() ? std::string("./") : std::string(historyDir);
      WriteLine("History directory " + shown + " is in use by another Korvane run.");
      EndRun(1);
    }
    return;  // a file system without locks: nothing to take
  }
  lockFd = fd;
}

void ReleaseHistoryLock() {
  if (lockFd >= 0) {
    ::close(lockFd);
    lockFd = -1;
  }
}

int32_t TotalFreeMemory() { return memoryTotalOverride >= 0 ? memoryTotalOverride : HostAvailableMemory(); }

int32_t LargestFreeBlock() {
  return memoryLargestOverride >= 0 ? memoryLargestOverride : HostAvailableMemory();
}

void InjectFileFault(FileOperation operation, int nth, int errnoValue) {
  Fault& f = faults[static_cast<int>(operation)];
  f.nth = nth;
  f.errnoValue = errnoValue;
  f.calls = 0;
}

void ClearFileFaults() {
  for (Fault& f : faults) f = Fault{};
}

void SetMemoryFigures(int32_t totalFree, int32_t largestBlock) {
  memoryTotalOverride = totalFree;
  memoryLargestOverride = largestBlock;
}
