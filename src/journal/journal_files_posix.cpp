// The journal's shared POSIX helpers: times, tails, copies and flushes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host/files.h"
#include "host/files_posix_internal.h"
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
  // The owner first: a change of owner may clear set-id bits.
  (void)::fchown(out, st.st_uid, st.st_gid);
  (void)::fchmod(out, st.st_mode & 07777);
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

// The last 128 bytes of an open file (all of a shorter one), from *keptFrom.
bool ReadTail(int fd, off_t size, off_t* keptFrom, std::string* bytes) {
  *keptFrom = size > 128 ? size - 128 : 0;
  bytes->assign(static_cast<size_t>(size - *keptFrom), '\0');
  size_t got = 0;
  while (got < bytes->size()) {
    ssize_t n = ::pread(fd, bytes->data() + got, bytes->size() - got, *keptFrom + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace journal_internal
