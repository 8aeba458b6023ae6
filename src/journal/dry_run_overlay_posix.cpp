// The dry run's copy folder whose entries are made when first used
// (BeginSharedEntries), as a wrapper of the host's system-call table: each
// call the seam makes is looked at here for a name of the copy that is not
// made yet, and made first, refused, or sent to the real folder's entry.
#include "journal/dry_run_overlay_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/files_posix.h"
#include "host/system_calls.h"

using namespace files_internal;

namespace {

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
// that name (the open): nothing is written through one (EBADF).
std::map<int, std::string> standIns;

bool IsStandIn(int fd) { return !standIns.empty() && standIns.count(fd) != 0; }

// A descriptor closed or replaced.
void ForgetFd(int fd) {
  if (fd == knownFd) knownFd = -1;
  if (!standIns.empty()) standIns.erase(fd);
}

// A write through a stand-in would reach the source: refused.
bool RefusedStandIn(int fd) {
  if (!IsStandIn(fd)) return false;
  errno = EBADF;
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
  // The source is another folder.
  if (dir.empty() && dirFd == sharedFolder.sourceFd) return {};
  // A descriptor asked about before: known until it is closed or replaced.
  if (dir.empty() && dirFd != AT_FDCWD && dirFd == knownFd) return knownShared ? last : std::string_view();
  // Another spelling of the folder, or a descriptor: asked of the folder itself.
  struct stat st;
  int r;
  if (dir.empty() && dirFd != AT_FDCWD) {
    r = SysFstat(dirFd, &st);
    if (r == 0) {
      knownFd = dirFd;
      knownShared = IsSharedFolder(st);
    }
  } else {
    r = SysFstatAt(dirFd, dir.empty() ? std::string(".") : std::string(dir), &st, 0);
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
      if (SysFstatAt(at, name.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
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

// A raw call of the table below, EINTR retried.
template <typename Call>
int Again(Call call) {
  for (;;) {
    const int r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// The seam's calls as the shared folder meets them: a name not made yet is
// made before a call that changes it, looked at in the source, or opened
// there read-only; nothing is written through such a descriptor.
class SharedEntries final : public SystemCallWrapper {
 public:
  int openat(int dirFd, const char* name, int flags, mode_t mode) override {
    if ((flags & O_CREAT) != 0) {
      if (!MadeShared(dirFd, name)) return -1;
      return target()->openat(dirFd, name, flags, mode);
    }
    // A name not made yet is opened where its file is; a change makes it
    // first (the caller's, before it writes), and nothing else can write
    // through the descriptor.
    const std::string_view last = SharedName(dirFd, name);
    if (last.empty() && sharedLookError != 0) {
      errno = sharedLookError;
      return -1;
    }
    if (last.empty()) return target()->openat(dirFd, name, flags, mode);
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
      const int writable =
          Again([&] { return target()->faccessat(sharedFolder.sourceFd, entry.c_str(), W_OK, AT_EACCESS); });
      if (writable != 0 && errno != EROFS) return -1;
    }
    const int readFlags = (flags & ~O_ACCMODE) | O_RDONLY | O_CLOEXEC;
    const int fd = target()->openat(sharedFolder.sourceFd, entry.c_str(), readFlags, mode);
    if (fd >= 0) standIns[fd] = std::move(entry);
    return fd;
  }
  ssize_t write(int fd, const void* buffer, size_t size) override {
    if (RefusedStandIn(fd)) return -1;
    return target()->write(fd, buffer, size);
  }
  ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) override {
    if (RefusedStandIn(fd)) return -1;
    return target()->pwrite(fd, buffer, size, offset);
  }
  ssize_t copy_file_range(int in, off_t* inAt, int out, off_t* outAt, size_t size, unsigned flags) override {
    if (RefusedStandIn(out)) return -1;
    return target()->copy_file_range(in, inAt, out, outAt, size, flags);
  }
  int renameat(int fromDir, const char* from, int toDir, const char* to) override {
    if (!MadeShared(fromDir, from, toDir, to)) return -1;
    return target()->renameat(fromDir, from, toDir, to);
  }
  int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override {
    if (!MadeShared(fromDir, from, toDir, to)) return -1;
    return target()->renameat2(fromDir, from, toDir, to, flags);
  }
  int link(const char* from, const char* to) override {
    if (!MadeShared(AT_FDCWD, from, AT_FDCWD, to)) return -1;
    return target()->link(from, to);
  }
  int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) override {
    if (!MadeShared(fromDir, from, toDir, to)) return -1;
    return target()->linkat(fromDir, from, toDir, to, flags);
  }
  int symlinkat(const char* linkTarget, int dirFd, const char* name) override {
    if (!MadeShared(dirFd, name)) return -1;
    return target()->symlinkat(linkTarget, dirFd, name);
  }
  int unlink(const char* path) override {
    if (!MadeShared(AT_FDCWD, path)) return -1;
    return target()->unlink(path);
  }
  int unlinkat(int dirFd, const char* name, int flags) override {
    if (!MadeShared(dirFd, name)) return -1;
    return target()->unlinkat(dirFd, name, flags);
  }
  int ftruncate(int fd, off_t size) override {
    if (RefusedStandIn(fd)) return -1;
    return target()->ftruncate(fd, size);
  }
  int fstatat(int dirFd, const char* name, struct stat* st, int flags) override {
    std::string look;
    const int at = LookAt(dirFd, name, &look);
    if (at == -1) return -1;
    return target()->fstatat(at, look.empty() ? name : look.c_str(), st, flags);
  }
  int mkdir(const char* path, mode_t mode) override {
    if (!MadeShared(AT_FDCWD, path)) return -1;
    return target()->mkdir(path, mode);
  }
  int mkdirat(int dirFd, const char* name, mode_t mode) override {
    if (!MadeShared(dirFd, name)) return -1;
    return target()->mkdirat(dirFd, name, mode);
  }
  int mkfifoat(int dirFd, const char* name, mode_t mode) override {
    if (!MadeShared(dirFd, name)) return -1;
    return target()->mkfifoat(dirFd, name, mode);
  }
  DIR* opendir(const char* path) override {
    DIR* d = target()->opendir(path);
    if (!NoteListing(d)) {
      const int err = errno;
      SysCloseDir(d);
      errno = err;
      return nullptr;
    }
    return d;
  }
  DIR* fdopendir(int fd) override {
    struct stat st {};
    // Asked before fd is the listing's: a failure leaves it the caller's.
    if (sharedActive && SysFstat(fd, &st) != 0) return nullptr;
    DIR* d = target()->fdopendir(fd);
    NoteListing(d, &st);
    return d;
  }
  struct dirent* readdir(DIR* d) override {
    auto listing = sharedListings.empty() ? sharedListings.end() : sharedListings.find(d);
    // Past the folder's own entries, readdir would ask the system again each time.
    if (listing != sharedListings.end() && listing->second.ownDone) return NextSharedName(listing->second);
    errno = 0;
    struct dirent* e = target()->readdir(d);
    if (e == nullptr && errno == EINTR) return nullptr;  // asked again
    if (listing == sharedListings.end()) return e;
    if (e != nullptr) {
      listing->second.shown.emplace(e->d_name);
      return e;
    }
    if (errno != 0) return nullptr;
    listing->second.ownDone = true;
    return NextSharedName(listing->second);
  }
  int closedir(DIR* d) override {
    if (!sharedListings.empty()) sharedListings.erase(d);
    ForgetFd(::dirfd(d));
    return target()->closedir(d);
  }
  int fchmod(int fd, mode_t mode) override {
    if (RefusedStandIn(fd)) return -1;
    return target()->fchmod(fd, mode);
  }
  int fchown(int fd, uid_t owner, gid_t group) override {
    if (RefusedStandIn(fd)) return -1;
    return target()->fchown(fd, owner, group);
  }
  int close(int fd) override {
    ForgetFd(fd);
    return target()->close(fd);
  }
  ssize_t readlinkat(int dirFd, const char* name, char* buffer, size_t size) override {
    std::string look;
    const int at = LookAt(dirFd, name, &look);
    if (at == -1) return -1;
    return target()->readlinkat(at, look.empty() ? name : look.c_str(), buffer, size);
  }
  int faccessat(int dirFd, const char* name, int mode, int flags) override {
    std::string look;
    const int at = LookAt(dirFd, name, &look);
    if (at == -1) return -1;
    return target()->faccessat(at, look.empty() ? name : look.c_str(), mode, flags);
  }
  int futimens(int fd, const struct timespec times[2]) override {
    if (RefusedStandIn(fd)) return -1;
    return target()->futimens(fd, times);
  }
  int utimensat(int dirFd, const char* name, const struct timespec times[2], int flags) override {
    if (!MadeShared(dirFd, name)) return -1;
    return target()->utimensat(dirFd, name, times, flags);
  }
  int fcntl(int fd, int command, int argument) override {
    const int r = target()->fcntl(fd, command, argument);
    if (command == F_DUPFD_CLOEXEC && r >= 0 && IsStandIn(fd)) standIns[r] = standIns[fd];
    return r;
  }
  int dup3(int fd, int onto, int flags) override {
    const int r = target()->dup3(fd, onto, flags);
    // Only a descriptor replaced is forgotten; a stand-in's copy is one too.
    if (r >= 0) {
      const int err = errno;
      ForgetFd(onto);
      if (IsStandIn(fd)) standIns[onto] = standIns[fd];
      errno = err;
    }
    return r;
  }
};

// Stateless, so never torn down while an exit clean-up may still call it.
SharedEntries sharedEntries;
// The table it replaced while it is installed, else nullptr.
SystemCallTable* volatile replaced = nullptr;

}  // namespace

namespace journal_internal {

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
  // Left by a folder before: none of its descriptors is this one's.
  standIns.clear();
  sharedListings.clear();
  sharedEntries.set_target(&InstalledSystemCalls());
  replaced = InstallSystemCalls(&sharedEntries);
  sharedActive = !sharedFolder.names.empty();
  return true;
}

void EndSharedEntries() {
  sharedActive = 0;
  knownFd = -1;
  if (SystemCallTable* before = replaced) {
    replaced = nullptr;
    InstallSystemCalls(before);
  }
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

}  // namespace journal_internal
