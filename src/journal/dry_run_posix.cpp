// The dry run's private copy on a POSIX host: a new folder under TMPDIR
// holding the history folder's *.PRN entries and Symbols.Lst, each as the
// run would meet it (a file's bytes and permission bits, a folder of such a
// name as an empty folder, an entry that stands for no file as one that the
// run refuses the same way), removed at every exit, from a signal handler
// too.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/console.h"
#include "host/files.h"
#include "host/files_posix_internal.h"
#include "journal/dry_run.h"

using namespace files_internal;

namespace {

char copyPath[PATH_MAX + 1];
volatile sig_atomic_t copySet = 0;

// Removes what a folder holds, folders within it to depth more levels.
// Async-signal-safe: no allocation, only system calls.
void EmptyFolder(int fd, int depth) {
  alignas(struct dirent64) char buffer[4096];
  // Entries removed while a listing is read may be skipped: read again from
  // the start until nothing is removed.
  for (int rounds = 0; rounds < 64; ++rounds) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return;
    bool removed = false;
    for (;;) {
      ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (::unlinkat(fd, name, 0) == 0) {
          removed = true;
        } else if ((errno == EISDIR || errno == EPERM) && depth > 0) {
          int inner = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (inner >= 0) {
            EmptyFolder(inner, depth - 1);
            ::close(inner);
          }
          if (::unlinkat(fd, name, AT_REMOVEDIR) == 0) removed = true;
        }
      }
    }
    if (!removed) return;
  }
}

// Also at an exit that no one saw coming (an exception out of main).
struct RemoveAtExit {
  ~RemoveAtExit() { RemoveDryRunCopy(); }
} removeAtExit;

// One entry of the folder, as the run would meet it, into the copy.
// False with errno set.
bool CopyEntry(int fromDir, int toDir, const char* name) {
  struct stat st;
  if (::fstatat(fromDir, name, &st, 0) != 0) {
    int err = errno;
    struct stat link;
    if (::fstatat(fromDir, name, &link, AT_SYMLINK_NOFOLLOW) != 0) return true;  // gone meanwhile
    // A loop is met as a loop, a dangling link as a link to nothing that a
    // run could make.
    std::string target = err == ELOOP ? std::string(name) : ".korvane-missing/" + std::string(name);
    return ::symlinkat(target.c_str(), toDir, name) == 0;
  }
  if (S_ISDIR(st.st_mode)) return ::mkdirat(toDir, name, 0777) == 0;
  // A FIFO stands for any other entry that is no regular file: each is refused alike.
  if (!S_ISREG(st.st_mode)) return ::mkfifoat(toDir, name, 0666) == 0;
  int in = ::openat(fromDir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::openat(toDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    errno = err;
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!SysWriteAll(out, std::string_view(buffer, static_cast<size_t>(n)))) {
      ok = false;
      break;
    }
  }
  int err = errno;
  (void)::fchown(out, st.st_uid, st.st_gid);
  if (ok && ::fchmod(out, st.st_mode & 07777) != 0) {
    ok = false;
    err = errno;
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out, times);
  ::close(in);
  if (::close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  errno = err;
  return ok;
}

// The entries of the history folder a run touches.
bool RunTouches(std::string_view name) {
  return WildcardMatch("*.PRN", name) || WildcardMatch("SYMBOLS.LST", name);
}

[[noreturn]] void CopyFailure(std::string_view shown, int error, const std::string& where) {
  RemoveDryRunCopy();
  if (CursorColumn() != 1) WriteLine();
  WriteLine("The private copy of " + std::string(shown.empty() ? "./" : shown) +
            " for the dry run cannot be made.");
  RaiseRuntimeError(error, where);
}

}  // namespace

void BeginDryRun(std::string_view shown) {
  RemoveDryRunCopy();
  const std::string folder = DirForSystem(ResolvePath(shown));
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  if (base.back() != '/') base += '/';
  std::string pattern = base + "korvane-dry-run-XXXXXX";
  if (pattern.size() > PATH_MAX) CopyFailure(shown, kPathNotFound, pattern);
  if (::mkdtemp(pattern.data()) == nullptr)
    CopyFailure(shown, PathError(errno, pattern, Direction::kWrite), base);
  std::memcpy(copyPath, pattern.c_str(), pattern.size() + 1);
  copySet = 1;
  const std::string copy = pattern + "/";

  int fromDir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fromDir < 0) CopyFailure(shown, PathError(errno, folder, Direction::kRead), std::string(shown));
  int toDir = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = toDir < 0 ? nullptr : ::fdopendir(::dup(fromDir));
  if (d == nullptr) {
    int err = errno;
    ::close(fromDir);
    if (toDir >= 0) ::close(toDir);
    CopyFailure(shown, PathError(err, copy, Direction::kWrite), copy);
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !RunTouches(name)) continue;
    if (!CopyEntry(fromDir, toDir, e->d_name)) {
      int err = errno;
      ::closedir(d);
      ::close(fromDir);
      ::close(toDir);
      CopyFailure(shown, WriteError(err), copy + name);
    }
  }
  ::closedir(d);
  ::close(fromDir);
  ::close(toDir);
  SetTypedDirectory(shown, copy);
}

std::string DryRunCopy() { return copySet ? std::string(copyPath) + "/" : std::string(); }

void EndDryRun(std::string_view shown, std::string_view typed) {
  RemoveDryRunCopy();
  SetTypedDirectory(shown, typed);
}

void RemoveDryRunCopy() {
  if (!copySet) return;
  int fd = ::open(copyPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    EmptyFolder(fd, 2);
    ::close(fd);
  }
  ::rmdir(copyPath);
  copySet = 0;
}
