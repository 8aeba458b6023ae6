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
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/console.h"
#include "host/files.h"
#include "host/files_posix_internal.h"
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
// A fatal exit under way: the descriptors it closes are not looked up in
// the seam's maps, which the interrupted code may be changing.
volatile sig_atomic_t fatalExit = 0;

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

// ---------------------------------------------------------------------------
// The folder whose entries are made when first used (BeginSharedEntries).

struct SharedFolder {
  std::string dir;
  dev_t dev = 0;
  ino_t ino = 0;
  int sourceFd = -1;
  // The names not made yet, with the inode the source's listing gave each.
  std::map<std::string, ino_t, std::less<>> names;
  int (*make)(const std::string&, ino_t) = nullptr;
};
SharedFolder sharedFolder;
// Cleared by a signal handler too: the calls of a process that is ending
// meet the folder as it is.
volatile sig_atomic_t sharedActive = 0;

// A listing of the shared folder under way: what it has shown of the
// folder's own entries, and the names still to show after them.
struct SharedListing {
  std::set<std::string, std::less<>> shown;
  struct Name {
    std::string name;
    ino_t ino;
    unsigned char type;
    bool look;  // to be looked at when shown
  };
  std::vector<Name> names;  // as at the listing's start
  size_t next = 0;
  int fd = -1;  // the listing's own
  bool ownDone = false;
  struct dirent entry;
};
std::map<DIR*, SharedListing> sharedListings;

// The last descriptor whose folder was compared with the shared one, and
// whether it is that folder: a run names the same open folder again and
// again. Forgotten when the descriptor is closed or replaced.
int knownFd = -1;
bool knownShared = false;

// Descriptors of the source's files opened for a name not made yet, with
// that name (SysOpenAt): nothing is written through one (EBADF).
std::map<int, std::string> standIns;

bool IsStandIn(int fd) { return !standIns.empty() && standIns.count(fd) != 0; }

// Made entries whose first bytes are still the source's file's
// (ShareLeadingBytes), by their inode.
struct LeadingBytes {
  int fd = -1;        // the file's own, held so that its inode is never freed and used again
  int sourceFd = -1;  // the source's file
  off_t size = 0;     // bytes [0, size) are read from the source
};
using FileKey = std::pair<dev_t, ino_t>;
// Never destroyed: a clean-up at exit may still end the shared entries.
std::map<FileKey, LeadingBytes>& leadingFiles = *new std::map<FileKey, LeadingBytes>;
// The descriptors open on those files, with the file's key.
std::map<int, FileKey>& leadingFds = *new std::map<int, FileKey>;

LeadingBytes* LeadingOf(int fd) {
  if (leadingFds.empty()) return nullptr;
  auto it = leadingFds.find(fd);
  if (it == leadingFds.end()) return nullptr;
  auto file = leadingFiles.find(it->second);
  return file == leadingFiles.end() ? nullptr : &file->second;
}

// The file's bytes are all its own from now on.
void DropLeading(const FileKey key) {
  auto it = leadingFiles.find(key);
  if (it == leadingFiles.end()) return;
  const LeadingBytes held = it->second;
  leadingFiles.erase(it);
  for (auto fd = leadingFds.begin(); fd != leadingFds.end();) {
    fd = fd->second == key ? leadingFds.erase(fd) : std::next(fd);
  }
  SysClose(held.fd);
  SysClose(held.sourceFd);
}

// A descriptor closed or replaced.
void ForgetFd(int fd) {
  if (fatalExit) return;
  if (fd == knownFd) knownFd = -1;
  if (!standIns.empty()) standIns.erase(fd);
  if (!leadingFds.empty()) leadingFds.erase(fd);
}

// A write through a stand-in would reach the source: refused.
bool RefusedStandIn(int fd) {
  if (!IsStandIn(fd)) return false;
  errno = EBADF;
  return true;
}

// A descriptor just opened: one of a file that shares its first bytes with
// a source is known as such; an open that cut the file (O_TRUNC) leaves it
// all its own. False with errno set when that cannot be told.
bool NoteLeadingFd(int fd, int flags) {
  struct stat st;
  if (SysFstat(fd, &st) != 0) return false;
  const FileKey key{st.st_dev, st.st_ino};
  if (leadingFiles.count(key) == 0) return true;
  if ((flags & O_TRUNC) != 0) {
    DropLeading(key);
  } else {
    leadingFds[fd] = key;
  }
  return true;
}

// The error of the last look at a folder that SharedName could not make (0:
// none): the call that asked fails with it, rather than take the name for
// one of another folder.
int sharedLookError = 0;

bool IsSharedFolder(const struct stat& st) {
  return st.st_dev == sharedFolder.dev && st.st_ino == sharedFolder.ino;
}

// The last component of name when it is one of the shared folder's names
// not made yet, name relative to dirFd.
std::string_view SharedName(int dirFd, std::string_view name) {
  sharedLookError = 0;
  if (!sharedActive) return {};
  const size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.empty() || sharedFolder.names.find(last) == sharedFolder.names.end()) return {};
  const std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
  if (dirFd == AT_FDCWD && dir == sharedFolder.dir) return last;
  // A descriptor asked about before: known until it is closed or replaced.
  if (dir.empty() && dirFd != AT_FDCWD && dirFd == knownFd) return knownShared ? last : std::string_view();
  // Another spelling of the folder, or a descriptor: asked of the folder itself.
  struct stat st;
  int r;
  if (dir.empty() && dirFd != AT_FDCWD) {
    r = Retried(FileOperation::kStat, [&] { return ::fstat(dirFd, &st); });
    if (r == 0) {
      knownFd = dirFd;
      knownShared = IsSharedFolder(st);
    }
  } else {
    const std::string at = dir.empty() ? std::string(".") : std::string(dir);
    r = Retried(FileOperation::kStat, [&] { return ::fstatat(dirFd, at.c_str(), &st, 0); });
  }
  if (r != 0) sharedLookError = errno;
  return r == 0 && IsSharedFolder(st) ? last : std::string_view();
}

// Makes name (relative to dirFd) first when it is a shared name not made
// yet: 0, or the error number the call that names it fails with.
int MakeShared(int dirFd, std::string_view name) {
  const std::string_view last = SharedName(dirFd, name);
  if (last.empty()) return sharedLookError;
  auto it = sharedFolder.names.find(last);
  const std::string entry(last);
  const ino_t ino = it->second;
  // Forgotten first: making it goes through these same calls. Not made, it
  // is still the source's.
  sharedFolder.names.erase(it);
  const int err = sharedFolder.make(entry, ino);
  if (err != 0) sharedFolder.names.emplace(entry, ino);
  return err;
}

int MakeShared(int fromDir, std::string_view from, int toDir, std::string_view to) {
  if (int err = MakeShared(fromDir, from)) return err;
  return MakeShared(toDir, to);
}

// The same for a call that then fails with its error: false with errno set.
bool MadeShared(int err) {
  if (err != 0) errno = err;
  return err == 0;
}
bool MadeShared(int dirFd, std::string_view name) { return MadeShared(MakeShared(dirFd, name)); }
bool MadeShared(int fromDir, std::string_view from, int toDir, std::string_view to) {
  return MadeShared(MakeShared(fromDir, from, toDir, to));
}

// A look at name: the source's entry when name is a shared name not made
// yet (*look its name there), else name itself; -1 with errno set when that
// cannot be told.
int LookAt(int dirFd, const std::string& name, std::string* look) {
  const std::string_view last = SharedName(dirFd, name);
  if (last.empty() && sharedLookError != 0) {
    errno = sharedLookError;
    return -1;
  }
  if (last.empty()) return dirFd;
  *look = std::string(last);
  return sharedFolder.sourceFd;
}

// The source's entries of the names not made yet, as its listing gives
// them now: a file taken away meanwhile is gone from the folder too, and one
// become a folder is listed as one. A source that cannot be listed leaves
// each name to be looked at. False with errno set when it cannot be told
// whether d lists the shared folder; known is its folder's stat, when taken.
bool NoteListing(DIR* d, const struct stat* known = nullptr) {
  struct stat st;
  if (d == nullptr || !sharedActive) return true;
  if (known != nullptr) {
    st = *known;
  } else if (SysFstat(::dirfd(d), &st) != 0) {
    return false;
  }
  if (!IsSharedFolder(st)) return true;
  SharedListing& listing = sharedListings[d];
  listing.fd = ::dirfd(d);
  const int fd = SysOpenAtFromHandler(sharedFolder.sourceFd, ".", O_RDONLY | O_DIRECTORY);
  DIR* source = fd < 0 ? nullptr : SysFdOpenDir(fd);
  if (source == nullptr) {
    if (fd >= 0) SysClose(fd);
    for (const auto& [name, ino] : sharedFolder.names) listing.names.push_back({name, ino, DT_UNKNOWN, true});
    return true;
  }
  while (const struct dirent* e = SysReadDir(source)) {
    if (sharedFolder.names.find(std::string_view(e->d_name)) != sharedFolder.names.end())
      listing.names.push_back({e->d_name, e->d_ino, e->d_type, false});
  }
  if (errno != 0) {
    // Cut short: every name is looked at instead.
    listing.names.clear();
    for (const auto& [name, ino] : sharedFolder.names) listing.names.push_back({name, ino, DT_UNKNOWN, true});
  }
  SysCloseDir(source);
  return true;
}

// After the folder's own entries, the names not made yet: those made
// meanwhile are shown when the folder's own entries missed them and they
// are still there; the others as the source's listing gave them.
struct dirent* NextSharedName(SharedListing& listing) {
  while (listing.next < listing.names.size()) {
    const SharedListing::Name& name = listing.names[listing.next++];
    if (listing.shown.count(name.name) != 0) continue;
    const bool made = !sharedActive || sharedFolder.names.count(name.name) == 0;
    ino_t ino = name.ino;
    unsigned char type = name.type;
    if (made || name.look) {
      struct stat st;
      const int at = made ? listing.fd : sharedFolder.sourceFd;
      if (Retried(FileOperation::kStat,
                  [&] { return ::fstatat(at, name.name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        return nullptr;                 // the listing fails with errno
      }
      ino = st.st_ino;
      type = IFTODT(st.st_mode);
    }
    std::memset(&listing.entry, 0, sizeof listing.entry);
    listing.entry.d_ino = ino;
    listing.entry.d_type = type;
    std::snprintf(listing.entry.d_name, sizeof listing.entry.d_name, "%s", name.name.c_str());
    return &listing.entry;
  }
  errno = 0;  // the end, not a failure
  return nullptr;
}

}  // namespace

namespace files_internal {

bool BeginSharedEntries(const std::string& dir, int dirFd, int sourceFd,
                        const std::vector<std::pair<std::string, ino_t>>& names,
                        int (*make)(const std::string&, ino_t)) {
  EndSharedEntries();
  struct stat st;
  if (SysFstat(dirFd, &st) != 0) return false;
  sharedFolder.dir = dir;
  sharedFolder.dev = st.st_dev;
  sharedFolder.ino = st.st_ino;
  sharedFolder.sourceFd = sourceFd;
  sharedFolder.names.clear();
  for (const auto& [name, ino] : names) sharedFolder.names.emplace(name, ino);
  sharedFolder.make = make;
  sharedActive = !sharedFolder.names.empty();
  return true;
}

void EndSharedEntries() {
  sharedActive = 0;
  knownFd = -1;
  // A process that is ending leaves the held descriptors to the system.
  if (fatalExit) return;
  while (!leadingFiles.empty()) DropLeading(leadingFiles.begin()->first);
}

bool ShareLeadingBytes(int fd, int sourceFd, off_t size) {
  struct stat st;
  if (SysFstat(fd, &st) != 0) return false;
  const FileKey key{st.st_dev, st.st_ino};
  if (leadingFiles.count(key) != 0) {
    errno = EEXIST;
    return false;
  }
  leadingFiles[key] = LeadingBytes{fd, sourceFd, size};
  if (size <= 0) DropLeading(key);
  return true;
}

off_t SharedLeadingBytes(int fd) {
  const LeadingBytes* lead = LeadingOf(fd);
  return lead == nullptr ? 0 : lead->size;
}

std::string StandInName(int fd) {
  if (standIns.empty()) return {};
  auto it = standIns.find(fd);
  return it == standIns.end() ? std::string() : it->second;
}

bool TakeSharedName(const std::string& name, ino_t* ino) {
  auto it = sharedActive ? sharedFolder.names.find(name) : sharedFolder.names.end();
  if (it == sharedFolder.names.end()) return false;
  *ino = it->second;
  sharedFolder.names.erase(it);
  return true;
}

void GiveBackSharedName(const std::string& name, ino_t ino) { sharedFolder.names.emplace(name, ino); }

int SysOpen(const std::string& path, int flags, mode_t mode) {
  return SysOpenAt(AT_FDCWD, path, flags, mode);
}

int SysOpenAt(int dirFd, const std::string& name, int flags, mode_t mode) {
  const bool creates = (flags & O_CREAT) != 0;
  if (!creates) {
    // A name not made yet is opened where its file is; a change makes it
    // first (the caller's, before it writes), and nothing else can write
    // through the descriptor.
    const std::string_view last = SharedName(dirFd, name);
    if (last.empty() && sharedLookError != 0) {
      errno = sharedLookError;
      return -1;
    }
    if (!last.empty()) {
      // A cut at the open would reach the real file: no call asks for one.
      if ((flags & O_TRUNC) != 0) {
        errno = EINVAL;
        return -1;
      }
      std::string entry(last);
      // The real file is only read through it: opened for writing it would
      // change the file's ctime and tell a watcher of a write, and on a
      // read-only mount the preview could not go on. Where the user may
      // not write it, the open fails as the run's would.
      if ((flags & O_ACCMODE) != O_RDONLY) {
        const int writable = Retried(FileOperation::kAccess, [&] {
          return ::faccessat(sharedFolder.sourceFd, entry.c_str(), W_OK, AT_EACCESS);
        });
        if (writable != 0 && errno != EROFS) return -1;
      }
      const int readFlags = (flags & ~O_ACCMODE) | O_RDONLY;
      const int fd = Retried(FileOperation::kOpen, [&] {
        return ::openat(sharedFolder.sourceFd, entry.c_str(), readFlags | O_CLOEXEC, mode);
      });
      if (fd >= 0) standIns[fd] = std::move(entry);
      return fd;
    }
  } else if (!MadeShared(dirFd, name)) {
    return -1;
  }
  if (creates) NoteTemporaryFile(dirFd, name);
  DirectoryChange change;
  int fd = Retried(FileOperation::kOpen, [&] {
    if (creates) change = DirectoryChange::At(dirFd, name);
    return ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, mode);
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
  // A file whose first bytes are still the source's, opened again (by any
  // of its names): this descriptor reads them there too.
  if (fd >= 0 && !leadingFiles.empty() && !(creates && (flags & O_EXCL) != 0) && !NoteLeadingFd(fd, flags)) {
    const int err = errno;
    SysClose(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// One read at offset (where fd stands when it is negative): from the
// source where fd's file still shares its first bytes with one.
static ssize_t ReadAt(int fd, void* buffer, size_t size, off_t offset) {
  const LeadingBytes* lead = LeadingOf(fd);
  off_t at = offset;
  if (lead != nullptr && at < 0 && (at = ::lseek(fd, 0, SEEK_CUR)) < 0) return -1;
  if (lead == nullptr || at >= lead->size)
    return offset < 0 ? ::read(fd, buffer, size) : ::pread(fd, buffer, size, offset);
  const ssize_t n =
      ::pread(lead->sourceFd, buffer, static_cast<size_t>(std::min<off_t>(size, lead->size - at)), at);
  if (n == 0 && size > 0) {
    // The source is shorter than it was: what the file holds there is not known.
    errno = EIO;
    return -1;
  }
  if (n > 0 && offset < 0 && ::lseek(fd, at + n, SEEK_SET) < 0) return -1;
  return n;
}

static bool CopyBytes(int in, off_t inAt, int out, off_t outAt, off_t length);

// Before a write to fd's file at `at` (where fd stands when negative): the
// source's bytes from there to the end of those the file shares with it
// become the file's own, so that only what a change reaches is ever copied.
// False with errno set.
static bool OwnFrom(int fd, off_t at) {
  LeadingBytes* lead = LeadingOf(fd);
  if (lead == nullptr) return true;
  if (at < 0) at = SysLseek(fd, 0, SEEK_CUR);
  if (at < 0) return false;
  if (at >= lead->size) return true;
  if (!CopyBytes(lead->sourceFd, at, lead->fd, at, lead->size - at)) return false;
  lead->size = at;
  if (at == 0) DropLeading(leadingFds.at(fd));
  return true;
}

bool SysWriteAll(int fd, std::string_view bytes, off_t offset) {
  if (RefusedStandIn(fd)) return false;
  if (!bytes.empty() && !OwnFrom(fd, offset)) return false;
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
    ssize_t n = offset < 0 ? ::write(fd, p, want) : ::pwrite(fd, p, want, offset);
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
    ssize_t n = ReadAt(fd, buffer, want, offset);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t SysRead(int fd, void* buffer, size_t size) { return ReadOnce(fd, buffer, size, -1); }

// length bytes of in from inAt to out at outAt, or all to in's end when
// length is negative (a shorter in fails with EIO).
static bool CopyBytes(int in, off_t inAt, int out, off_t outAt, off_t length) {
  // A file that shares its first bytes with a source is read through the seam.
  for (bool inKernel = LeadingOf(in) == nullptr; length != 0;) {
    const size_t most = length < 0 ? size_t{1} << 30 : static_cast<size_t>(std::min<off_t>(length, 1 << 30));
    ssize_t n;
    if (inKernel) {
      Hit hit = CallHits(FileOperation::kWrite);
      if (hit == Hit::kFail) {
        if (errno == EINTR) continue;
        return false;
      }
      n = ::copy_file_range(in, &inAt, out, &outAt, hit == Hit::kShort ? std::min<size_t>(most, 4096) : most,
                            0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        inKernel = false;  // this pair of files is copied through a buffer
        continue;
      }
    } else {
      char buffer[65536];
      n = ReadOnce(in, buffer, std::min(sizeof buffer, most), inAt);
      if (n > 0 && !SysWriteAll(out, std::string_view(buffer, static_cast<size_t>(n)), outAt)) return false;
      if (n > 0) {
        inAt += n;
        outAt += n;
      }
    }
    if (n < 0) return false;
    if (n == 0) {
      if (length < 0) return true;
      errno = EIO;
      return false;
    }
    if (length > 0) length -= n;
  }
  return true;
}

bool SysCopyFile(int in, int out) {
  if (RefusedStandIn(out)) return false;
  // Written from its start: none of its bytes stays the source's.
  if (!OwnFrom(out, 0)) return false;
  return CopyBytes(in, 0, out, 0, -1);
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
    ssize_t n = ReadAt(fd, data + got, want, offset + static_cast<off_t>(got));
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
      FileOperation::kFsync, [&] { return ::fsync(fd); }, fd);
}

int SysFdatasync(int fd) {
  return Retried(
      FileOperation::kFsync, [&] { return ::fdatasync(fd); }, fd);
}

int SysSyncfs(int fd) {
#if defined(__linux__)
  return Retried(
      FileOperation::kFsync, [&] { return ::syncfs(fd); }, fd, true);
#else
  ::sync();  // no error to report, and no file system of its own
  return 0;
#endif
}

int SysRenameAt(int dirFd, const std::string& from, const std::string& to) {
  if (!MadeShared(dirFd, from, dirFd, to)) return -1;
  DirectoryChange fromDir, toDir;
  int r = Retried(FileOperation::kRename, [&] {
    fromDir = DirectoryChange::At(dirFd, from);
    toDir = DirectoryChange::At(dirFd, to);
    return ::renameat(dirFd, from.c_str(), dirFd, to.c_str());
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
  if (!MadeShared(AT_FDCWD, from, AT_FDCWD, to)) return -1;
  NoteTemporaryFile(AT_FDCWD, to);
  DirectoryChange change;
  int r = Retried(FileOperation::kLink, [&] {
    change = DirectoryChange::At(AT_FDCWD, to);
    return ::link(from.c_str(), to.c_str());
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
  if (!MadeShared(dirFd, name)) return -1;
  return Retried(FileOperation::kLink, [&] { return ::symlinkat(target.c_str(), dirFd, name.c_str()); });
}

int SysUnlinkAt(int dirFd, const std::string& name, int flags) {
  if (!MadeShared(dirFd, name)) return -1;
  DirectoryChange change;
  int r = Retried(FileOperation::kUnlink, [&] {
    change = DirectoryChange::At(dirFd, name);
    return ::unlinkat(dirFd, name.c_str(), flags);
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
  if (RefusedStandIn(fd)) return -1;
  const int r = Retried(FileOperation::kTruncate, [&] { return ::ftruncate(fd, size); });
  // What a cut takes is no longer the source's to read.
  if (LeadingBytes* lead = r == 0 ? LeadingOf(fd) : nullptr; lead != nullptr && size < lead->size) {
    lead->size = size;
    if (size <= 0) DropLeading(leadingFds.at(fd));
  }
  return r;
}

int SysStat(const std::string& path, struct stat* st) { return SysFstatAt(AT_FDCWD, path, st, 0); }

int SysLstat(const std::string& path, struct stat* st) {
  return SysFstatAt(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}

int SysFstat(int fd, struct stat* st) {
  return Retried(FileOperation::kStat, [&] { return ::fstat(fd, st); });
}

int SysFstatAt(int dirFd, const std::string& name, struct stat* st, int flags) {
  std::string look;
  const int at = LookAt(dirFd, name, &look);
  if (at == -1) return -1;
  const char* n = look.empty() ? name.c_str() : look.c_str();
  return Retried(FileOperation::kStat, [&] { return ::fstatat(at, n, st, flags); });
}

int SysMkdir(const std::string& path, mode_t mode) {
  if (!MadeShared(AT_FDCWD, path)) return -1;
  DirectoryChange change;
  int r = Retried(FileOperation::kMkdir, [&] {
    change = DirectoryChange::At(AT_FDCWD, path);
    return ::mkdir(path.c_str(), mode);
  });
  int err = errno;
  if (r == 0) change.Done(HostNameOf(path), {}, false);
  errno = err;
  return r;
}

int SysMkdirAt(int dirFd, const std::string& name, mode_t mode) {
  if (!MadeShared(dirFd, name)) return -1;
  return Retried(FileOperation::kMkdir, [&] { return ::mkdirat(dirFd, name.c_str(), mode); });
}

int SysMkfifoAt(int dirFd, const std::string& name, mode_t mode) {
  if (!MadeShared(dirFd, name)) return -1;
  return Retried(FileOperation::kMkdir, [&] { return ::mkfifoat(dirFd, name.c_str(), mode); });
}

bool SysMkdtemp(std::string* pattern) {
  return Retried(FileOperation::kMkdir, [&] { return ::mkdtemp(pattern->data()) == nullptr ? -1 : 0; }) == 0;
}

DIR* SysOpenDir(const std::string& path) {
  DIR* d = nullptr;
  Retried(FileOperation::kOpenDir, [&] {
    d = ::opendir(path.c_str());
    return d == nullptr ? -1 : 0;
  });
  if (!NoteListing(d)) {
    const int err = errno;
    SysCloseDir(d);
    errno = err;
    return nullptr;
  }
  return d;
}

DIR* SysFdOpenDir(int fd) {
  struct stat st {};
  // Asked before fd is the listing's: a failure leaves it the caller's.
  if (sharedActive && SysFstat(fd, &st) != 0) return nullptr;
  DIR* d = nullptr;
  Retried(FileOperation::kOpenDir, [&] {
    d = ::fdopendir(fd);
    return d == nullptr ? -1 : 0;
  });
  NoteListing(d, &st);
  return d;
}

struct dirent* SysReadDir(DIR* d) {
  for (;;) {
    if (CallHits(FileOperation::kReadDir) == Hit::kFail) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    auto listing = sharedListings.empty() ? sharedListings.end() : sharedListings.find(d);
    // Past the folder's own entries, readdir would ask the system again each time.
    if (listing != sharedListings.end() && listing->second.ownDone) return NextSharedName(listing->second);
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr && errno == EINTR) continue;
    if (listing == sharedListings.end()) return e;
    if (e != nullptr) {
      listing->second.shown.emplace(e->d_name);
      return e;
    }
    if (errno != 0) return nullptr;
    listing->second.ownDone = true;
    return NextSharedName(listing->second);
  }
}

void SysCloseDir(DIR* d) {
  if (!sharedListings.empty()) sharedListings.erase(d);
  ForgetFd(::dirfd(d));
  CallHits(FileOperation::kClose);
  ::closedir(d);
}

int SysLock(int fd, int operation) {
  return Retried(FileOperation::kLock, [&] { return ::flock(fd, operation); });
}

int SysFchmod(int fd, mode_t mode) {
  if (RefusedStandIn(fd)) return -1;
  return Retried(FileOperation::kChmod, [&] { return ::fchmod(fd, mode); });
}

int SysFchown(int fd, uid_t owner, gid_t group) {
  if (RefusedStandIn(fd)) return -1;
  return Retried(FileOperation::kChmod, [&] { return ::fchown(fd, owner, group); });
}

int SysClose(int fd) {
  // The descriptor is released whatever close says, so it is never closed
  // twice; an interrupted close has done its work (as Linux documents).
  Hit hit = CallHits(FileOperation::kClose);
  int err = errno;
  ForgetFd(fd);
  int r = ::close(fd);
  if (hit == Hit::kFail) {
    errno = err;
    r = -1;
  }
  if (r != 0 && errno == EINTR) r = 0;
  return r;
}

ssize_t SysReadLink(const std::string& path, char* buffer, size_t size) {
  ssize_t n = -1;
  std::string look;
  const int at = LookAt(AT_FDCWD, path, &look);
  if (at == -1) return -1;
  const char* name = look.empty() ? path.c_str() : look.c_str();
  Retried(FileOperation::kReadLink, [&] {
    n = ::readlinkat(at, name, buffer, size);
    return n < 0 ? -1 : 0;
  });
  return n;
}

int SysAccess(const std::string& path, int mode) { return SysAccessAt(path, mode, 0); }

int SysAccessAt(const std::string& path, int mode, int flags) {
  std::string look;
  const int at = LookAt(AT_FDCWD, path, &look);
  if (at == -1) return -1;
  const char* name = look.empty() ? path.c_str() : look.c_str();
  return Retried(FileOperation::kAccess, [&] { return ::faccessat(at, name, mode, flags); });
}

int SysFutimens(int fd, const struct timespec times[2]) {
  if (RefusedStandIn(fd)) return -1;
  return Retried(FileOperation::kSetTimes, [&] { return ::futimens(fd, times); });
}

int SysUtimensAt(int dirFd, const std::string& name, const struct timespec times[2], int flags) {
  if (!MadeShared(dirFd, name)) return -1;
  return Retried(FileOperation::kSetTimes, [&] { return ::utimensat(dirFd, name.c_str(), times, flags); });
}

int SysLinkAt(int fromDir, const std::string& from, int toDir, const std::string& to, int flags) {
  if (!MadeShared(fromDir, from, toDir, to)) return -1;
  NoteTemporaryFile(toDir, to);
  DirectoryChange change;
  int r = Retried(FileOperation::kLink, [&] {
    change = DirectoryChange::At(toDir, to);
    return ::linkat(fromDir, from.c_str(), toDir, to.c_str(), flags);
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
  if (!MadeShared(fromDir, from, toDir, to)) return -1;
  DirectoryChange fromChange, toChange;
  int r = Retried(FileOperation::kRename, [&] {
    fromChange = DirectoryChange::At(fromDir, from);
    toChange = DirectoryChange::At(toDir, to);
    return ::renameat2(fromDir, from.c_str(), toDir, to.c_str(), flags);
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
    at = ::lseek(fd, offset, whence);
    return at < 0 ? -1 : 0;
  });
  return at;
}

int SysDup(int fd) {
  const int copy = Retried(FileOperation::kOpen, [&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
  if (copy >= 0 && IsStandIn(fd)) standIns[copy] = standIns[fd];
  if (copy >= 0 && LeadingOf(fd) != nullptr) leadingFds[copy] = leadingFds[fd];
  return copy;
}

int SysDupOnto(int fd, int onto) {
  const int r = Retried(FileOperation::kOpen, [&] { return ::dup3(fd, onto, O_CLOEXEC); });
  // Only a descriptor replaced is forgotten; a stand-in's copy is one too.
  if (r >= 0) {
    const int err = errno;
    ForgetFd(onto);
    if (IsStandIn(fd)) standIns[onto] = standIns[fd];
    if (LeadingOf(fd) != nullptr) leadingFds[onto] = leadingFds[fd];
    errno = err;
  }
  return r;
}

int SysSetFlags(int fd, int flags) {
  return Retried(FileOperation::kOpen, [&] { return ::fcntl(fd, F_SETFL, flags); });
}

int SysFstatFs(int fd, struct statfs* fs) {
  return Retried(FileOperation::kStat, [&] { return ::fstatfs(fd, fs); });
}

int SysFstatVfs(int fd, struct statvfs* fs) {
  return Retried(FileOperation::kStat, [&] { return ::fstatvfs(fd, fs); });
}

void* SysMapForReading(int fd, off_t offset, size_t size) {
  if (const LeadingBytes* lead = LeadingOf(fd); lead != nullptr && offset < lead->size) {
    // Part of it is the source's: the bytes are read into memory of its own.
    void* copy = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) return copy;
    if (!SysReadAll(fd, static_cast<char*>(copy), size, offset)) {
      const int err = errno != 0 ? errno : EIO;
      ::munmap(copy, size);
      errno = err;
      return MAP_FAILED;
    }
    return copy;
  }
  void* map = MAP_FAILED;
  Retried(FileOperation::kRead, [&] {
    map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, offset);
    return map == MAP_FAILED ? -1 : 0;
  });
  return map;
}

void SysUnmap(void* map, size_t size) { ::munmap(map, size); }

int SysOpenAtFromHandler(int dirFd, const char* name, int flags) {
  return Retried(FileOperation::kOpen, [&] { return ::openat(dirFd, name, flags | O_CLOEXEC); });
}

int SysUnlinkAtFromHandler(int dirFd, const char* name, int flags) {
  return Retried(FileOperation::kUnlink, [&] { return ::unlinkat(dirFd, name, flags); });
}

int SysCloseFromHandler(int fd) {
  CallHits(FileOperation::kClose);
  return ::close(fd);
}

ssize_t SysGetDents(int fd, void* buffer, size_t size) {
  ssize_t n = -1;
  Retried(FileOperation::kReadDir, [&] {
    n = ::getdents64(fd, buffer, size);
    return n < 0 ? -1 : 0;
  });
  return n;
}

int SysRenameNoReplace(const std::string& from, const std::string& to) {
  if (!MadeShared(AT_FDCWD, from, AT_FDCWD, to)) return -1;
  DirectoryChange fromDir, toDir;
  int r = Retried(FileOperation::kRename, [&] {
    fromDir = DirectoryChange::At(AT_FDCWD, from);
    toDir = DirectoryChange::At(AT_FDCWD, to);
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  });
  if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the flag: a hard link cannot replace either.
    r = Retried(FileOperation::kLink, [&] { return ::link(from.c_str(), to.c_str()); });
    if (r == 0 && Retried(FileOperation::kUnlink, [&] { return ::unlink(from.c_str()); }) != 0) {
      int saved = errno;
      (void)Retried(FileOperation::kUnlink, [&] { return ::unlink(to.c_str()); });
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
  SyncPendingFoldersAsFarAsPossible();
  (void)FlushAppendedFilesAsFarAsPossible();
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
  SyncPendingFoldersAsFarAsPossible();
  (void)FlushAppendedFilesAsFarAsPossible();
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
  fatalExit = 1;
  for (const ExitRemoval& slot : exitRemovals) RemoveAtExit(slot);
}
