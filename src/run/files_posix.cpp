// The file-system services on a POSIX host: DOS paths resolved to host
// paths, text files with DOS line rules, whole-file replacement that cannot
// lose a file, and the run's lock on its history directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <utility>

#include "run/console.h"
#include "run/files.h"
#include "run/run_end.h"

namespace {

constexpr char kCtrlZ = 26;

// ---------------------------------------------------------------------------
// Test faults: the nth open, write, fsync or rename of a file fails.

struct Fault {
  int nth = 0;  // 0: no fault set
  int errnoValue = 0;
  int calls = 0;
};

Fault faults[4];

// True (with errno set) when this call of operation is the one to fail.
bool FaultHits(FileOperation operation) {
  Fault& f = faults[static_cast<int>(operation)];
  if (f.nth == 0) return false;
  if (++f.calls != f.nth) return false;
  f.nth = 0;
  errno = f.errnoValue;
  return true;
}

int SysOpen(const std::string& path, int flags, mode_t mode = 0) {
  if (FaultHits(FileOperation::kOpen)) return -1;
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Writes all of bytes at offset (or at the file position when offset < 0),
// retrying short writes and EINTR. False with errno set on failure.
bool SysWriteAll(int fd, std::string_view bytes, off_t offset = -1) {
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

int SysFsync(int fd) {
  if (FaultHits(FileOperation::kFsync)) return -1;
  return ::fsync(fd);
}

int SysRename(const std::string& from, const std::string& to) {
  if (FaultHits(FileOperation::kRename)) return -1;
  return ::rename(from.c_str(), to.c_str());
}

// Renames without ever replacing: EEXIST when to exists.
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
// Host paths.

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The directory part of a host path, with its "/", or "" for the current one.
std::string HostDirOf(const std::string& hostPath) {
  size_t slash = hostPath.rfind('/');
  return slash == std::string::npos ? std::string() : hostPath.substr(0, slash + 1);
}

std::string HostNameOf(const std::string& hostPath) {
  size_t slash = hostPath.rfind('/');
  return slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
}

std::string DirForSystem(const std::string& dir) { return dir.empty() ? std::string(".") : dir; }

// Listings of directories for names that differ from the program's only in
// letter case, so that a run does not read a directory per file operation.
// An entry is trusted while the directory's change time is what it was when
// read, and is kept current across the program's own creates and renames.
struct DirStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime = {};
  struct timespec ctime = {};
  off_t size = 0;
  bool operator==(const DirStamp& o) const {
    return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec && size == o.size;
  }
};

struct Listing {
  DirStamp stamp;
  // Read in the same clock tick as the directory's last change: a change
  // right after could leave the stamp as it is, so the next lookup reads again.
  bool racy = false;
  std::map<std::string, std::set<std::string>> byLowerName;  // each set in byte order
};

std::map<std::pair<dev_t, ino_t>, Listing>& ListingCache() {
  static std::map<std::pair<dev_t, ino_t>, Listing> cache;
  return cache;
}

bool StampOf(const std::string& dir, DirStamp* stamp) {
  struct stat st;
  if (::stat(DirForSystem(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  stamp->dev = st.st_dev;
  stamp->ino = st.st_ino;
  stamp->mtime = st.st_mtim;
  stamp->ctime = st.st_ctim;
  stamp->size = st.st_size;
  return true;
}

// The directory's listing, read again when the directory changed behind us.
const Listing* ListingOf(const std::string& dir) {
  DirStamp stamp;
  if (!StampOf(dir, &stamp)) return nullptr;
  auto& cache = ListingCache();
  auto key = std::make_pair(stamp.dev, stamp.ino);
  auto it = cache.find(key);
  if (it != cache.end() && it->second.stamp == stamp && !it->second.racy) return &it->second;
  DIR* d = ::opendir(DirForSystem(dir).c_str());
  if (d == nullptr) return nullptr;
  Listing listing;
  listing.stamp = stamp;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    listing.byLowerName[LowerAscii(name)].insert(name);
  }
  ::closedir(d);
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto recent = [&now](const struct timespec& t) {
    long long ageNs = (static_cast<long long>(now.tv_sec) - t.tv_sec) * 1000000000LL + (now.tv_nsec - t.tv_nsec);
    return ageNs < 50000000LL;  // well over one tick of the file system's clock
  };
  listing.racy = recent(stamp.mtime) || recent(stamp.ctime);
  Listing& slot = cache[key];
  slot = std::move(listing);
  return &slot;
}

// Notes the program's own change of a directory. stampBefore is the
// directory's state before the change; a listing that was not current then
// is dropped, to be read again.
void NoteDirectoryChange(const std::string& dir, const DirStamp& stampBefore, const std::string& added,
                         const std::string& removed) {
  auto& cache = ListingCache();
  auto it = cache.find(std::make_pair(stampBefore.dev, stampBefore.ino));
  if (it == cache.end()) return;
  DirStamp stampAfter;
  if (!(it->second.stamp == stampBefore) || !StampOf(dir, &stampAfter)) {
    cache.erase(it);
    return;
  }
  Listing& listing = it->second;
  if (!removed.empty()) {
    auto names = listing.byLowerName.find(LowerAscii(removed));
    if (names != listing.byLowerName.end()) {
      names->second.erase(removed);
      if (names->second.empty()) listing.byLowerName.erase(names);
    }
  }
  if (!added.empty()) listing.byLowerName[LowerAscii(added)].insert(added);
  listing.stamp = stampAfter;
  // Our own changes come in the same tick again and again; reading the
  // directory after each would make a run that creates files quadratic.
  listing.racy = false;
}

// Change bookkeeping around one create or rename in a directory.
struct DirectoryChange {
  explicit DirectoryChange(std::string d) : dir(std::move(d)) { known = StampOf(dir, &before); }
  void Done(const std::string& added, const std::string& removed) {
    if (known) NoteDirectoryChange(dir, before, added, removed);
  }
  std::string dir;
  DirStamp before;
  bool known = false;
};

// The entry of dir that is name ignoring letter case, first in byte order.
std::string FindIgnoringCase(const std::string& dir, const std::string& name) {
  const Listing* listing = ListingOf(dir);
  if (listing == nullptr) return {};
  auto it = listing->byLowerName.find(LowerAscii(name));
  if (it == listing->byLowerName.end() || it->second.empty()) return {};
  return *it->second.begin();
}

bool ExistsOnHost(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& dir) {
  struct stat st;
  return ::stat(DirForSystem(dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------
// Error numbers from host errors.

enum class Direction { kRead, kWrite };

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

void ClearPendingTemporary() { pendingSet = 0; }

// Follows symbolic links, so the file they point at is the one replaced.
std::string FollowLinks(std::string path) {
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
  long long ageNs = (static_cast<long long>(now.tv_sec) - readAt.tv_sec) * 1000000000LL + (now.tv_nsec - readAt.tv_nsec);
  if (readAt.tv_sec == 0 || ageNs >= 100000000LL) {
    figure = ReadHostAvailableMemory();
    readAt = now;
  }
  return figure;
}

}  // namespace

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

[[noreturn]] void RaiseRuntimeError(int error, std::string_view path) {
  RemovePendingTemporaryFile();
  ClearPendingTemporary();
  if (CursorColumn() != 1) WriteLine();
  WriteLine("Runtime error " + std::to_string(error) + ": " + std::string(ErrorMeaning(error)) + ": " +
            std::string(path));
  EndRun(error);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

PathParts SplitPath(std::string_view path) {
  PathParts parts;
  size_t cut = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (IsSeparator(path[i]) || path[i] == ':') cut = i + 1;
  }
  parts.dir = std::string(path.substr(0, cut));
  std::string_view rest = path.substr(cut);
  size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) {
    parts.name = std::string(rest);
  } else {
    parts.name = std::string(rest.substr(0, dot));
    parts.ext = std::string(rest.substr(dot));
  }
  return parts;
}

namespace {

// Each component of a host path found exactly, else ignoring letter case.
std::string WalkIgnoringCase(const std::string& host) {
  std::string result;
  size_t i = 0;
  if (i < host.size() && host[i] == '/') {
    result.assign(1, '/');
    while (i < host.size() && host[i] == '/') ++i;
  }
  while (i < host.size()) {
    size_t end = host.find('/', i);
    if (end == std::string::npos) end = host.size();
    std::string component = host.substr(i, end - i);
    i = end;
    bool separatorFollows = false;
    while (i < host.size() && host[i] == '/') {
      separatorFollows = true;
      ++i;
    }
    if (component != "." && component != ".." && !ExistsOnHost(result + component)) {
      std::string found = FindIgnoringCase(result, component);
      if (!found.empty()) component = found;
    }
    result += component;
    if (separatorFollows) result += '/';
  }
  return result;
}

// Directories found ignoring letter case, by the program's text of them. The
// history directory is upper-cased by the command line, so on a host whose
// folders are in lower case every file operation would walk it again.
std::map<std::string, std::string>& ResolvedDirectories() {
  static std::map<std::string, std::string> dirs;
  return dirs;
}

// The host directory for a directory part in host form ("HIST/" -> "hist/").
// A directory found once is trusted until a name in it cannot be found.
std::string ResolveDirectory(const std::string& dir, bool trustCache) {
  if (dir.empty() || dir == "/") return dir;
  auto& dirs = ResolvedDirectories();
  auto it = dirs.find(dir);
  if (it != dirs.end()) {
    if (trustCache || IsDirectory(it->second)) return it->second;
    dirs.erase(it);
  }
  if (IsDirectory(dir)) return dir;
  std::string found = WalkIgnoringCase(dir);
  if (IsDirectory(found)) dirs[dir] = found;
  return found;
}

}  // namespace

std::string ResolvePath(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  std::string host(path);
  std::replace(host.begin(), host.end(), '\\', '/');
  std::string name = HostNameOf(host);
  // Names that match exactly need no directory listing at all; a directory
  // already found under another letter case cannot match exactly.
  if (ResolvedDirectories().count(HostDirOf(host)) == 0 && ExistsOnHost(host)) return host;
  std::string dir = ResolveDirectory(HostDirOf(host), true);
  if (name.empty() || name == "." || name == ".." || ExistsOnHost(dir + name)) return dir + name;
  // Not there: the directory itself may have gone or changed its name.
  if (!dir.empty() && !IsDirectory(dir)) {
    dir = ResolveDirectory(HostDirOf(host), false);
    if (ExistsOnHost(dir + name)) return dir + name;
  }
  std::string found = FindIgnoringCase(dir, name);
  return dir + (found.empty() ? name : found);
}

bool FileExists(std::string_view path) {
  std::string host = ResolvePath(path);
  // Read-only and without blocking: a test must not change or wait on anything.
  int fd = SysOpen(host, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno != ENOENT) return true;
  return !IsDirectory(HostDirOf(host));
}

void RenameFile(std::string_view from, std::string_view to) {
  std::string hostFrom = ResolvePath(from);
  std::string hostTo = ResolvePath(to);
  // The target resolves to an entry of any letter case; DOS refuses those.
  if (ExistsOnHost(hostTo)) RaiseRuntimeError(kAccessDenied, to);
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
  std::string target = FollowLinks(ResolvePath(path));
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
  DirectoryChange change(HostDirOf(host));
  int fd = SysOpen(host, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return;
    RaiseRuntimeError(PathError(errno, host, Direction::kWrite), path);
  }
  if (::close(fd) != 0) RaiseRuntimeError(WriteError(errno), path);
  change.Done(HostNameOf(host), {});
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
      WriteLine("History directory " + std::string(historyDir) + " is in use by another Korvane run.");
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

int32_t LargestFreeBlock() { return memoryLargestOverride >= 0 ? memoryLargestOverride : HostAvailableMemory(); }

void RemovePendingTemporaryFile() {
  if (pendingSet) ::unlink(pendingTemporary);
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

// ---------------------------------------------------------------------------
// Directory search.

namespace {

bool MatchPart(std::string_view pattern, std::string_view text) {
  size_t t = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    char pc = pattern[p];
    if (pc == '*') return true;
    if (pc == '?') {
      if (t < text.size()) ++t;  // else nothing, at the end of the part
      continue;
    }
    if (t >= text.size()) return false;
    char a = pc, b = text[t];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
    ++t;
  }
  return t == text.size();
}

std::pair<std::string_view, std::string_view> NameAndExtension(std::string_view text) {
  size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return {text, {}};
  return {text.substr(0, dot), text.substr(dot + 1)};
}

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  auto [patternName, patternExt] = NameAndExtension(pattern);
  auto [nameName, nameExt] = NameAndExtension(name);
  return MatchPart(patternName, nameName) && MatchPart(patternExt, nameExt);
}

std::vector<std::string> FindFiles(std::string_view pattern, int attributes) {
  PathParts parts = SplitPath(pattern);
  std::string last = parts.name + parts.ext;
  std::string dir = DirForSystem(ResolvePath(parts.dir));
  std::vector<std::string> found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  int dirFd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!WildcardMatch(last, name)) continue;
    if (attributes != kAttrAny) {
      if (name[0] == '.') continue;
      bool regular;
      if (e->d_type == DT_REG) {
        regular = true;
      } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        struct stat st;
        regular = ::fstatat(dirFd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
      } else {
        regular = false;
      }
      if (!regular) continue;
    }
    found.push_back(UpperString(name));
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

// ---------------------------------------------------------------------------
// What a command-line path names.

EntryKind KindOfEntry(std::string_view path) {
  if (path.empty()) return EntryKind::kNone;
  std::string host = ResolvePath(path);
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return EntryKind::kNone;
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  return EntryKind::kOther;
}
