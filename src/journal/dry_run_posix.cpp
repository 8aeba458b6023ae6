// The dry run's private copy on a POSIX host: a new folder inside the
// history folder's journal folder (in TMPDIR where that cannot be written)
// holding the folder's *.PRN entries and Symbols.Lst, each as the run would
// meet it. A regular file enters the copy only when the run would change it
// or its name: until then the copy lists it, a look at it reads the
// folder's own entry, and an open opens the folder's file itself, through
// which the seam lets nothing be written. An append first makes a private
// copy of it under its name (MakeOwn); a rename or removal first links it
// in, and a link is copied before a change in place as well; so the copy
// costs what the run changes, not what the folder holds. A replacement
// needs no copy, as it renames a new file over the link. The
// copy is removed at every exit, from a signal handler too; a copy whose run
// was killed outright is removed by the next run, undo or dry run. Each copy
// holds a lock on itself while its run lives, which tells a live copy from a
// dead one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/console.h"
#include "host/files.h"
#include "host/files_posix_internal.h"
#include "journal/dry_run.h"
#include "journal/journal.h"
#include "journal/journal_posix_internal.h"

using namespace files_internal;
using namespace journal_internal;

namespace {

// The copy's name: inside the journal's folder, and in TMPDIR.
constexpr std::string_view kCopyPrefix = "dry-run-";
constexpr std::string_view kTmpCopyPrefix = "korvane-dry-run-";
constexpr size_t kCopyNameDigits = 10;
// Made in each copy as soon as it is locked: only a folder that holds it is
// ever emptied as a copy, so that no folder of the user's that happens to
// bear a copy's name is taken for one.
constexpr std::string_view kCopyMark = ".korvane-dry-run-copy";

char copyPath[PATH_MAX + 1];
volatile sig_atomic_t copySet = 0;
// The journal's folder when this dry run made it; removed after the copy.
char madeFolderPath[PATH_MAX + 1];
volatile sig_atomic_t madeFolderSet = 0;
int copyLockFd = -1;

// The shown history folder whose write errors name the copy.
std::string copyShown;

// The inodes the copy shares with the real folder.
std::set<std::pair<dev_t, ino_t>> shared;

// The real folder and the copy, open while the copy's files are linked in
// as the run first uses each.
int realFolderFd = -1;
int copyFolderFd = -1;
dev_t realDevice = 0;

// Removes what a folder holds, folders within it to depth more levels.
// Async-signal-safe: no allocation, only system calls.
void EmptyFolder(int fd, int depth) {
  alignas(struct dirent64) char buffer[4096];
  // Entries removed while a listing is read may be skipped: read again from
  // the start until nothing is removed.
  for (int rounds = 0; rounds < 64; ++rounds) {
    if (SysLseek(fd, 0, SEEK_SET) != 0) return;
    bool removed = false;
    for (;;) {
      ssize_t n = SysGetDents(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (SysUnlinkAtFromHandler(fd, name, 0) == 0) {
          removed = true;
        } else if ((errno == EISDIR || errno == EPERM) && depth > 0) {
          int inner = SysOpenAtFromHandler(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
          if (inner >= 0) {
            EmptyFolder(inner, depth - 1);
            SysClose(inner);
          }
          if (SysUnlinkAtFromHandler(fd, name, AT_REMOVEDIR) == 0) removed = true;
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

// The entries of the history folder a run touches.
bool RunTouches(std::string_view name) {
  return WildcardMatch("*.PRN", name) || WildcardMatch("SYMBOLS.LST", name);
}

// A private copy of a file the folder holds: bytes, owner where it may be
// set, permission bits and times. False with errno set.
bool CopyRegularFile(int fromDir, int toDir, const char* name, const struct stat& st) {
  int in = SysOpenAt(fromDir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (in < 0) return false;
  int out = SysOpenAt(toDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0600);
  if (out < 0) {
    int err = errno;
    SysClose(in);
    errno = err;
    return false;
  }
  bool ok = SysCopyFile(in, out);
  int err = errno;
  (void)SysFchown(out, st.st_uid, st.st_gid);
  if (ok && SysFchmod(out, st.st_mode & 07777) != 0) {
    ok = false;
    err = errno;
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)SysFutimens(out, times);
  SysClose(in);
  if (SysClose(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  errno = err;
  return ok;
}

// One entry of the folder, as the run would meet it, into the copy: a file
// as a hard link to it (to the file a symbolic link leads to), copied only
// where the file system refuses the link. False with errno set.
bool CopyEntry(int fromDir, dev_t device, int toDir, const struct dirent& e) {
  const char* name = e.d_name;
  // A regular file is linked as it is listed: no look at it first. Should
  // the entry have become a link meanwhile, the file it leads to is linked,
  // and has two names: a change copies it first all the same (MakeOwn).
  if (e.d_type == DT_REG) {
    if (SysLinkAt(fromDir, name, toDir, name, AT_SYMLINK_FOLLOW) == 0) {
      shared.insert({device, e.d_ino});
      return true;
    }
    // Gone meanwhile, or become what is no file (the look below tells), or
    // on a file system without links.
    if (errno != ENOENT && !LinksRefused(errno)) return false;
  }
  struct stat st;
  if (SysFstatAt(fromDir, name, &st, 0) != 0) {
    int err = errno;
    // A file that cannot be looked at is never copied as a missing one.
    if (err != ENOENT && err != ELOOP && err != ENOTDIR) return false;
    struct stat link;
    if (SysFstatAt(fromDir, name, &link, AT_SYMLINK_NOFOLLOW) != 0) return true;  // gone meanwhile
    // A loop is met as a loop, a dangling link as a link to nothing that a
    // run could make.
    std::string target = err == ELOOP ? std::string(name) : ".korvane-missing/" + std::string(name);
    return SysSymlinkAt(target, toDir, name) == 0;
  }
  if (S_ISDIR(st.st_mode)) return SysMkdirAt(toDir, name, 0777) == 0;
  // A FIFO stands for any other entry that is no regular file: each is refused alike.
  if (!S_ISREG(st.st_mode)) return SysMkfifoAt(toDir, name, 0666) == 0;
  // The file a link leads to is the one linked, and the one st describes.
  if (SysLinkAt(fromDir, name, toDir, name, AT_SYMLINK_FOLLOW) == 0) {
    shared.insert({st.st_dev, st.st_ino});
    return true;
  }
  if (!LinksRefused(errno)) return false;
  return CopyRegularFile(fromDir, toDir, name, st);
}

// A file of the real folder into the copy when a call would change its
// name there (a rename, a link, a removal, a create), as CopyEntry puts it
// there: a link, copied before a change in place (MakeOwn). 0 or the error
// number.
int MakeSharedEntry(const std::string& name, ino_t ino) {
  struct dirent e = {};
  e.d_ino = ino;
  e.d_type = DT_REG;
  if (name.size() >= sizeof e.d_name) return ENAMETOOLONG;
  std::memcpy(e.d_name, name.c_str(), name.size() + 1);
  if (CopyEntry(realFolderFd, realDevice, copyFolderFd, e)) return 0;
  const int err = errno;
  // No half copy (where links are refused) stands for the file: the name
  // is still the real folder's.
  (void)SysUnlinkAt(copyFolderFd, name, 0);
  return err != 0 ? err : EIO;
}

[[noreturn]] void CopyFailure(std::string_view shown, int error, const std::string& where) {
  RemoveDryRunCopy();
  if (CursorColumn() != 1) WriteLine();
  WriteLine("The private copy of " + Shown(shown) + " for the dry run cannot be made.");
  RaiseRuntimeError(error, where);
}

// Takes the lock that marks a copy as its run's own: false when another
// process holds it. The descriptor is kept open (dirFd) or closed.
bool LockCopy(int dirFd) { return SysLock(dirFd, LOCK_EX | LOCK_NB) == 0; }

// Whether name is a copy's name as NewCopyName makes it: prefix and ten
// lower-case letters or digits.
bool IsCopyName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kCopyNameDigits || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Removes, within the open folder parentFd, each copy (a folder of a copy's
// name holding the copy's mark) whose run is gone (its lock free); ownOnly
// keeps to this user's folders (TMPDIR is everybody's). A folder of a copy's
// name without the mark goes only when empty (a run killed before it marked
// its copy). An unmarked folder that a build before the marks left is not
// told from one of the user's, and stays. Returns how many it removed.
int RemoveDeadCopiesIn(int parentFd, std::string_view prefix, bool ownOnly) {
  DIR* d = OpenListing(parentFd);
  if (d == nullptr) return 0;
  std::set<std::string> names;
  while (struct dirent* e = SysReadDir(d)) {
    std::string_view name = e->d_name;
    if (name.size() > prefix.size() && name.starts_with(prefix)) names.emplace(name);
  }
  SysCloseDir(d);
  int removed = 0;
  for (const std::string& name : names) {
    struct stat st;
    if (SysFstatAt(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (ownOnly && st.st_uid != ::geteuid()) continue;
    if (!IsCopyName(name, prefix)) continue;
    int fd = SysOpenAt(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) continue;
    // Emptied and removed under its lock: a run that takes it afterwards
    // finds its folder gone and makes another.
    if (LockCopy(fd)) {
      struct stat mark;
      if (SysFstatAt(fd, std::string(kCopyMark), &mark, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mark.st_mode)) {
        EmptyFolder(fd, 3);
        if (SysUnlinkAt(parentFd, name, AT_REMOVEDIR) == 0) ++removed;
      } else if (SysUnlinkAt(parentFd, name, AT_REMOVEDIR) == 0) {
        ++removed;  // empty: rmdir takes nothing else
      }
    }
    SysClose(fd);
  }
  return removed;
}

std::string TmpBase() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  if (base.back() != '/') base += '/';
  return base;
}

// A name no other copy has yet, within a folder.
std::string NewCopyName(std::string_view prefix, int attempt) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  uint64_t n = static_cast<uint64_t>(NowNs()) * 31 + static_cast<uint64_t>(::getpid()) * 1'000'003 +
               static_cast<uint64_t>(attempt);
  std::string name(prefix);
  for (int i = 0; i < 10; ++i, n /= 36) name += kDigits[n % 36];
  return name;
}

// Makes and locks a new copy folder in the open folder parentFd, whose host
// path is parent (with its "/"): the copy's path, or "" with errno set.
std::string MakeCopyFolder(int parentFd, const std::string& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = NewCopyName(prefix, attempt);
    if (SysMkdirAt(parentFd, name, 0700) != 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    std::string path = parent + name;
    if (path.size() > PATH_MAX) {
      (void)SysUnlinkAt(parentFd, name, AT_REMOVEDIR);
      errno = ENAMETOOLONG;
      return {};
    }
    int fd = SysOpenAt(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile by another run's clean-up
    if (fd < 0) {
      const int err = errno;
      (void)SysUnlinkAt(parentFd, name, AT_REMOVEDIR);
      errno = err;
      return {};
    }
    // The folder may have been taken for a dead one before the lock: it is
    // ours only when it is still there under its name once locked.
    struct stat held;
    struct stat named;
    if (LockCopy(fd) && SysFstat(fd, &held) == 0 &&
        SysFstatAt(parentFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameEntry(held, named)) {
      std::memcpy(copyPath, path.c_str(), path.size() + 1);
      copyLockFd = fd;
      copySet = 1;
      int mark =
          SysOpenAt(fd, std::string(kCopyMark), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
      if (mark < 0) return {};  // the caller removes the copy
      SysClose(mark);
      return path + "/";
    }
    SysClose(fd);
  }
  errno = EEXIST;
  return {};
}

// The journal's folder of the history folder, open, made when missing; -1
// where it cannot be used for the copy (none can be made, or the name is
// taken by a link or a file).
int OpenJournalFolder(int folderFd, const std::string& folder) {
  const std::string name(kJournalFolder);
  int fd = SysOpenAt(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd >= 0 || errno != ENOENT) return fd;
  DirectoryChange change(folder);
  if (SysMkdirAt(folderFd, name, 0777) != 0) return -1;
  change.Done(name, {});
  fd = SysOpenAt(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  std::string made = folder + name;
  if (made.size() <= PATH_MAX) {
    std::memcpy(madeFolderPath, made.c_str(), made.size() + 1);
    madeFolderSet = 1;
  }
  return fd;
}

// A runtime error's words for a disk write that failed inside the copy.
std::string CopyErrorNote(int error, std::string_view path) {
  if (!copySet || error != kWriteError) return {};
  if (SplitPath(path).dir != copyShown) return {};
  return " (in the dry run's copy)";
}

// A private copy's bytes, owner (where it may be set), permission bits and
// times, from the file open as from, described by st: 0 or the error number.
int FillOwn(int from, int own, const struct stat& st) {
  if (!SysCopyFile(from, own)) return WriteError(errno);
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)SysFchown(own, st.st_uid, st.st_gid);
  if (SysFchmod(own, st.st_mode & 07777) != 0) return WriteError(errno);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)SysFutimens(own, times);
  return 0;
}

// MakeOwn for a descriptor of the real folder's file itself, opened for a
// name not linked into the copy yet: the private copy is made under that
// name at once (no link to break). Returns 0 or the error number; -1 when
// the name was linked in meanwhile.
int MakeOwnInPlace(const std::string& hostPath, int fd, const std::string& name, const struct stat& st) {
  ino_t ino;
  if (!TakeSharedName(name, &ino)) return -1;  // linked in meanwhile
  int own = SysOpen(hostPath, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW, 0600);
  if (own < 0) {
    const int error = PathError(errno, hostPath, Direction::kWrite);
    GiveBackSharedName(name, ino);
    return error;
  }
  auto fail = [&](int error) {
    SysClose(own);
    SysUnlink(hostPath);
    GiveBackSharedName(name, ino);
    return error;
  };
  if (int error = FillOwn(fd, own, st)) return fail(error);
  if (SysDupOnto(own, fd) < 0) return fail(WriteError(errno));
  SysClose(own);
  return 0;
}

// Makes the file open as fd, shared with the real folder, the copy's own: a
// private copy takes the link's place in the copy (or the name's, for the
// real folder's file itself) and fd's place in the process, so that the
// change through fd lands in it. Returns 0 or the error number.
int MakeOwn(const std::string& hostPath, int fd) {
  struct stat st;
  if (SysFstat(fd, &st) != 0) return kReadError;
  const std::string standIn = StandInName(fd);
  if (!standIn.empty()) {
    // The real folder's file itself: never written through.
    if (standIn != HostNameOf(hostPath)) return kWriteError;
    const int made = MakeOwnInPlace(hostPath, fd, standIn, st);
    if (made >= 0) return made;
    // Linked in since: the descriptor takes the copy's entry, and the link
    // is broken below as any other.
    int entry = SysOpen(hostPath, O_RDWR | O_NOCTTY | O_NOFOLLOW);
    if (entry < 0) return PathError(errno, hostPath, Direction::kWrite);
    const bool taken = SysDupOnto(entry, fd) >= 0;
    const int err = errno;
    SysClose(entry);
    if (!taken) return WriteError(err);
    if (SysFstat(fd, &st) != 0) return kReadError;
  }
  // A file with another name is never taken for the copy's own, whatever
  // its listing said of its inode.
  if (shared.count({st.st_dev, st.st_ino}) == 0 && st.st_nlink <= 1) return 0;
  const std::string dir = HostDirOf(hostPath);
  const std::string temporary = dir + "." + HostNameOf(hostPath) + ".korvane-own";
  // The folder's listing learns the steps below as one change that leaves
  // its names as they were.
  DirectoryChanges changes(dir);
  int own = SysOpen(temporary, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW, 0600);
  if (own < 0 && errno == EEXIST && SysUnlink(temporary) == 0) {
    own = SysOpen(temporary, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW, 0600);
  }
  if (own < 0) return PathError(errno, temporary, Direction::kWrite);
  auto fail = [&](int error) {
    SysClose(own);
    SysUnlink(temporary);
    return error;
  };
  if (int error = FillOwn(fd, own, st)) return fail(error);
  // Swapped with the link, not renamed over it: a rename over a file makes
  // the file system write the new file out at once (as a replacement needs),
  // and removing the copy would then wait for that write.
  if (SysRenameAt2(AT_FDCWD, temporary, AT_FDCWD, hostPath, RENAME_EXCHANGE) == 0) {
    (void)SysUnlink(temporary);
  } else if (SysRenameAt(AT_FDCWD, temporary, hostPath) != 0) {
    return fail(WriteError(errno));
  }
  changes.Done({}, {});
  // The caller's descriptor now stands for the private copy.
  if (SysDupOnto(own, fd) < 0) {
    int err = errno;
    SysClose(own);
    return WriteError(err);
  }
  SysClose(own);
  return 0;
}

class CopyOnWrite final : public ChangeRecorder {
 public:
  ChangeRecorder* inner = nullptr;

  int BeforeReplace(std::string_view path, const std::string& hostPath, const std::string& target,
                    bool existed, int64_t size, uint32_t crc, const OldContent* old) override {
    return inner->BeforeReplace(path, hostPath, target, existed, size, crc, old);
  }
  bool WantsChecksums() const override { return inner->WantsChecksums(); }
  int BeforeAppend(std::string_view path, const std::string& hostPath, int fd, int64_t oldSize, int64_t at,
                   std::string_view bytes) override {
    if (int error = MakeOwn(hostPath, fd)) return error;
    return inner->BeforeAppend(path, hostPath, fd, oldSize, at, bytes);
  }
  int BeforeCreate(std::string_view path, const std::string& hostPath) override {
    return inner->BeforeCreate(path, hostPath);
  }
  void AfterCreate(std::string_view path, const std::string& hostPath) override {
    inner->AfterCreate(path, hostPath);
  }
  int BeforeRename(std::string_view from, const std::string& hostFrom, const std::string& hostTo) override {
    return inner->BeforeRename(from, hostFrom, hostTo);
  }
};

CopyOnWrite copyOnWrite;

}  // namespace

void RemoveLeftDryRunCopies(std::string_view shown, bool locked) {
  const std::string host = ResolvePath(shown);
  int folderFd = SysOpen(DirForSystem(host), O_RDONLY | O_DIRECTORY);
  if (folderFd >= 0) {
    const std::string journal(kJournalFolder);
    int journalFd = SysOpenAt(folderFd, journal, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (journalFd >= 0) {
      int removed = RemoveDeadCopiesIn(journalFd, kCopyPrefix, false);
      SysClose(journalFd);
      // A journal folder that a killed dry run made for its copy goes too
      // (only when empty); not without the lock, as a run may just have
      // made it for its first entry.
      if (removed > 0 && locked) (void)SysUnlinkAt(folderFd, journal, AT_REMOVEDIR);
    }
    SysClose(folderFd);
  }
  int tmpFd = SysOpen(DirForSystem(TmpBase()), O_RDONLY | O_DIRECTORY);
  if (tmpFd >= 0) {
    RemoveDeadCopiesIn(tmpFd, kTmpCopyPrefix, true);
    SysClose(tmpFd);
  }
}

void BeginDryRun(std::string_view shown) {
  RemoveDryRunCopy();
  RemoveLeftDryRunCopies(shown, true);
  shared.clear();
  const std::string host = ResolvePath(shown);
  const std::string folder = DirForSystem(host);
  int fromDir = SysOpen(folder, O_RDONLY | O_DIRECTORY);
  if (fromDir < 0) CopyFailure(shown, PathError(errno, folder, Direction::kRead), std::string(shown));

  // Inside the folder's journal folder, where the files can be linked; in
  // TMPDIR only where that cannot be written.
  std::string copy;
  int journalFd = OpenJournalFolder(fromDir, host);
  if (journalFd >= 0) {
    copy = MakeCopyFolder(journalFd, host + std::string(kJournalFolder) + "/", kCopyPrefix);
    SysClose(journalFd);
  }
  if (copy.empty()) {
    RemoveDryRunCopy();  // the journal's folder, if this made it
    const std::string base = TmpBase();
    int tmpFd = SysOpen(DirForSystem(base), O_RDONLY | O_DIRECTORY);
    if (tmpFd >= 0) {
      copy = MakeCopyFolder(tmpFd, base, kTmpCopyPrefix);
      SysClose(tmpFd);
    }
    if (copy.empty()) {
      int err = errno;
      SysClose(fromDir);
      CopyFailure(shown, PathError(err, base, Direction::kWrite), base);
    }
  }
  copyShown = std::string(shown);

  int toDir = SysOpen(copy, O_RDONLY | O_DIRECTORY);
  DIR* d = toDir < 0 ? nullptr : OpenListing(fromDir);
  if (d == nullptr) {
    int err = errno;
    SysClose(fromDir);
    if (toDir >= 0) SysClose(toDir);
    CopyFailure(shown, PathError(err, copy, Direction::kWrite), copy);
  }
  struct stat fromStat;
  if (SysFstat(fromDir, &fromStat) != 0) {
    const int err = errno;
    SysCloseDir(d);
    SysClose(fromDir);
    SysClose(toDir);
    CopyFailure(shown, PathError(err, folder, Direction::kRead), std::string(shown));
  }
  // The copy is new: no listing of it has been read that its entries would change.
  UnlistedFolderChanges unlisted;
  // A regular file is linked in only when the run first uses it (most a run
  // only looks at); anything else is put there now.
  std::vector<std::pair<std::string, ino_t>> later;
  while (struct dirent* e = SysReadDir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !RunTouches(name)) continue;
    if (e->d_type == DT_REG) {
      later.emplace_back(std::move(name), e->d_ino);
      continue;
    }
    if (!CopyEntry(fromDir, fromStat.st_dev, toDir, *e)) {
      int err = errno;
      SysCloseDir(d);
      SysClose(fromDir);
      SysClose(toDir);
      CopyFailure(shown, WriteError(err), copy + name);
    }
  }
  if (errno != 0) {
    // A copy that misses a file would show the run without it.
    const int err = errno;
    SysCloseDir(d);
    SysClose(fromDir);
    SysClose(toDir);
    CopyFailure(shown, PathError(err, folder, Direction::kRead), std::string(shown));
  }
  SysCloseDir(d);
  realFolderFd = fromDir;
  copyFolderFd = toDir;
  realDevice = fromStat.st_dev;
  if (!BeginSharedEntries(copy, toDir, fromDir, later, MakeSharedEntry)) {
    // Then each is put there now.
    for (const auto& [name, ino] : later) {
      if (int err = MakeSharedEntry(name, ino)) CopyFailure(shown, WriteError(err), copy + name);
    }
  }
  SetRuntimeErrorNote(CopyErrorNote);
  SetTypedDirectory(shown, copy);
}

std::string DryRunCopy() { return copySet ? std::string(copyPath) + "/" : std::string(); }

ChangeRecorder& DryRunRecorder(ChangeRecorder& inner) {
  copyOnWrite.inner = &inner;
  return copyOnWrite;
}

void EndDryRun(std::string_view shown, std::string_view typed) {
  RemoveDryRunCopy();
  shared.clear();
  SetRuntimeErrorNote(nullptr);
  SetTypedDirectory(shown, typed);
}

void RemoveDryRunCopy() {
  EndSharedEntries();
  if (realFolderFd >= 0) {
    SysClose(realFolderFd);
    realFolderFd = -1;
  }
  if (copyFolderFd >= 0) {
    SysClose(copyFolderFd);
    copyFolderFd = -1;
  }
  if (copySet) {
    // Emptied through the descriptor its lock holds: no handle is needed for it.
    int fd = copyLockFd >= 0 ? copyLockFd
                             : SysOpenAtFromHandler(AT_FDCWD, copyPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
      EmptyFolder(fd, 3);
      if (fd != copyLockFd) SysClose(fd);
    }
    SysUnlinkAtFromHandler(AT_FDCWD, copyPath, AT_REMOVEDIR);
    copySet = 0;
  }
  if (copyLockFd >= 0) {
    SysClose(copyLockFd);
    copyLockFd = -1;
  }
  // Only when empty: a journal the folder had meanwhile is not the copy's.
  if (madeFolderSet) {
    SysUnlinkAtFromHandler(AT_FDCWD, madeFolderPath, AT_REMOVEDIR);
    madeFolderSet = 0;
  }
}
