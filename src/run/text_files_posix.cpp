// Text files on a POSIX host: opening for reading with DOS line rules, and
// the four ways the program changes a file, each through one function here
// (whole-file replacement that cannot lose a file, append in place that is
// cut back on failure, creation of an empty file, and rename that never
// replaces). The temporary file of a replacement under way is known here, so
// a signal handler can remove it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "run/files.h"
#include "run/files_posix_internal.h"
#include "run/journal_posix_internal.h"

using namespace files_internal;
using namespace journal_internal;

namespace {

// ---------------------------------------------------------------------------
// The temporary file of a replacement under way, for signal handlers.

char pendingTemporary[PATH_MAX + 1];
volatile sig_atomic_t pendingSet = 0;

void SetPendingTemporary(const std::string& path) {
  pendingSet = 0;
  size_t n = std::min(path.size(), static_cast<size_t>(PATH_MAX));
  std::memcpy(pendingTemporary, path.data(), n);
  pendingTemporary[n] = '\0';
  pendingSet = 1;
}

}  // namespace

// Follows symbolic links, so the file they point at is the one replaced.
std::string files_internal::FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return path;
    target.resize(static_cast<size_t>(n));
    path = (!target.empty() && target[0] == '/') ? target : HostDirOf(path) + target;
  }
  return path;
}

void files_internal::ClearPendingTemporary() { pendingSet = 0; }

void RenameFile(std::string_view from, std::string_view to) {
  std::string hostFrom = ResolvePath(from);
  std::string hostTo = ResolvePath(to);
  // The target resolves to an entry of any letter case; DOS refuses those.
  if (ExistsOnHost(hostTo)) RaiseRuntimeError(kAccessDenied, to);
  if (int error = JournalRename(from, hostFrom, hostTo)) RaiseRuntimeError(error, from);
  DirectoryChange fromDir(HostDirOf(hostFrom));
  DirectoryChange toDir(HostDirOf(hostTo));
  if (SysRenameNoReplace(hostFrom, hostTo) != 0) {
    int err = errno;
    int error = PathError(err, hostFrom, Direction::kWrite);
    if (err == ENOENT && !ExistsOnHost(hostFrom)) {
      RaiseRuntimeError(error, from);
    }
    if (err == ENOENT) error = PathError(err, hostTo, Direction::kWrite);
    RaiseRuntimeError(error, to);
  }
  if (fromDir.known && toDir.known && fromDir.before.dev == toDir.before.dev &&
      fromDir.before.ino == toDir.before.ino) {
    fromDir.Done(HostNameOf(hostTo), HostNameOf(hostFrom));
  } else {
    fromDir.Done({}, HostNameOf(hostFrom));
    toDir.Done(HostNameOf(hostTo), {});
  }
}

TextLines ReadTextLines(std::string_view path) {
  std::string host = ResolvePath(path);
  int fd = SysOpen(host, O_RDONLY | O_NOCTTY);
  if (fd < 0) RaiseRuntimeError(PathError(errno, host, Direction::kRead), path);
  TextLines result;
  Text80 line;
  bool lineStarted = false;
  bool skipLf = false;
  char buffer[65536];
  for (bool done = false; !done;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.readError = kReadError;
      ::close(fd);
      return result;
    }
    if (n == 0) break;
    for (ssize_t k = 0; k < n;) {
      char c = buffer[k];
      if (skipLf) {
        skipLf = false;
        if (c == '\n') {
          ++k;
          continue;
        }
      }
      if (c == kCtrlZ) {
        done = true;
        break;
      }
      if (c == '\r' || c == '\n') {
        result.lines.push_back(line);
        line.Clear();
        lineStarted = false;
        skipLf = c == '\r';
        ++k;
        continue;
      }
      // The rest of the line up to its end (or the buffer's) in one step.
      ssize_t end = k + 1;
      while (end < n && buffer[end] != '\r' && buffer[end] != '\n' && buffer[end] != kCtrlZ) ++end;
      lineStarted = true;
      line.Append(std::string_view(buffer + k, static_cast<size_t>(end - k)));
      k = end;
    }
  }
  if (lineStarted) result.lines.push_back(line);
  ::close(fd);
  return result;
}

void ReplaceTextFile(std::string_view path, const std::vector<std::string_view>& lines) {
  std::string host = ResolvePath(path);
  std::string target = FollowLinks(host);
  std::string dir = HostDirOf(target);
  std::string name = HostNameOf(target);
  // Begins with "." and does not end in .PRN: no search of the program finds it.
  std::string temporary = dir + "." + name + ".korvane-tmp";

  struct stat old;
  bool existed = ::stat(target.c_str(), &old) == 0;
  mode_t mode = existed ? (old.st_mode & 07777) : 0666;

  // A rename would replace a write-protected file without a word; DOS
  // refuses to rewrite a read-only file, and so does this.
  if (existed && S_ISREG(old.st_mode) && ((mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)) {
    RaiseRuntimeError(kAccessDenied, path);
  }
  DirectoryChange change(dir);
  // A run that was killed may have left one; it is ours to remove.
  ::unlink(temporary.c_str());
  SetPendingTemporary(temporary);
  int fd = SysOpen(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, existed ? (mode & 0777) : mode);
  if (fd < 0) {
    int err = errno;
    ClearPendingTemporary();
    RaiseRuntimeError(PathError(err, target, Direction::kWrite), path);
  }
  // Before the rename the old file is untouched: dropping the temporary file
  // is all a failure needs.
  auto discard = [&](int error) {
    ::unlink(temporary.c_str());
    ClearPendingTemporary();
    RaiseRuntimeError(error, path);
  };
  auto fail = [&](int error) {
    ::close(fd);
    discard(error);
  };
  if (existed) (void)::fchmod(fd, mode);

  std::string chunk;
  chunk.reserve(1 << 16);
  for (size_t i = 0; i < lines.size(); ++i) {
    chunk += lines[i];
    chunk += "\r\n";
    if (chunk.size() >= (1 << 16) - 128 || i + 1 == lines.size()) {
      if (!SysWriteAll(fd, chunk)) fail(WriteError(errno));
      chunk.clear();
    }
  }
  if (SysFsync(fd) != 0) fail(WriteError(errno));
  if (::close(fd) != 0) discard(WriteError(errno));
  if (int error = JournalReplace(path, host, target, existed)) discard(error);
  if (SysRename(temporary, target) != 0) discard(PathError(errno, target, Direction::kWrite));
  ClearPendingTemporary();
  change.Done(existed ? std::string() : name, {});

  // The rename itself must survive a crash as well.
  int dirFd = ::open(DirForSystem(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    int r = ::fsync(dirFd);
    int err = errno;
    ::close(dirFd);
    if (r != 0 && err != EINVAL && err != EROFS) RaiseRuntimeError(kWriteError, path);
  }
}

void AppendTextLine(std::string_view path, std::string_view line) {
  std::string host = ResolvePath(path);
  int fd = SysOpen(host, O_RDWR | O_NOCTTY);
  if (fd < 0) RaiseRuntimeError(PathError(errno, host, Direction::kWrite), path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    RaiseRuntimeError(kReadError, path);
  }
  off_t oldSize = st.st_size;
  // The closing bytes (the last 128 and the one before them), kept so that a
  // failed append can put them back.
  off_t tailStart = oldSize > 129 ? oldSize - 129 : 0;
  std::string tail(static_cast<size_t>(oldSize - tailStart), '\0');
  size_t got = 0;
  while (got < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, tailStart + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      RaiseRuntimeError(kReadError, path);
    }
    got += static_cast<size_t>(n);
  }
  // Appends over a Ctrl-Z, so the old end-of-file mark does not hide the record.
  off_t searchFrom = oldSize > 128 ? oldSize - 128 : 0;
  size_t mark = tail.find(kCtrlZ, static_cast<size_t>(searchFrom - tailStart));
  off_t at = mark == std::string::npos ? oldSize : tailStart + static_cast<off_t>(mark);
  std::string record;
  if (at > 0) {
    char last = tail[static_cast<size_t>(at - 1 - tailStart)];
    if (last != '\r' && last != '\n') record = "\r\n";
  }
  record += line;
  record += "\r\n";
  off_t newSize = at + static_cast<off_t>(record.size());
  if (int error = JournalAppend(path, host, fd, oldSize, at)) {
    ::close(fd);
    RaiseRuntimeError(error, path);
  }
  if (!SysWriteAll(fd, record, at) || (newSize < oldSize && ::ftruncate(fd, newSize) != 0)) {
    int err = errno;
    // Left exactly as it was: old size, old closing bytes.
    if (::ftruncate(fd, oldSize) == 0) (void)::pwrite(fd, tail.data(), tail.size(), tailStart);
    ::close(fd);
    RaiseRuntimeError(WriteError(err), path);
  }
  if (::close(fd) != 0) RaiseRuntimeError(WriteError(errno), path);
}

void CreateEmptyFile(std::string_view path) {
  std::string host = ResolvePath(path);
  if (int error = JournalCreate(path, host)) RaiseRuntimeError(error, path);
  DirectoryChange change(HostDirOf(host));
  int fd = SysOpen(host, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return;
    RaiseRuntimeError(PathError(errno, host, Direction::kWrite), path);
  }
  if (::close(fd) != 0) RaiseRuntimeError(WriteError(errno), path);
  change.Done(HostNameOf(host), {});
}

void RemovePendingTemporaryFile() {
  if (pendingSet) ::unlink(pendingTemporary);
}
