// The dry run's private overlay on a POSIX host: a new folder in TMPDIR,
// marked and locked as a dry run's, that stands for the history folder's
// *.PRN entries and Symbols.Lst. A regular file enters it only when the run
// would change it or its name: until then the overlay lists it, a look at it
// reads the folder's own entry, and an open opens the folder's file itself
// read-only, through which the seam lets nothing be written. At its first
// change the file enters as a file of its own (never a link: a link would
// move the real file's change time and link count) whose bytes are still
// read from the real file until a change reaches them, so that an append
// copies nothing of what it follows and the copy's cost follows what the
// run changes; every other name of the same file in the folder is linked
// to that one copy, as the folder's names share one file. A symbolic link is met as the file it leads to: one
// to a file of the folder stays a link to that name, one that leads out of it to a copy of its file. Nothing
// of the real folder is ever opened for writing, made or removed; its journal folder is only looked at, as
// the real run would meet it. The overlay is removed at every exit, from a signal handler too, its mark last,
// so that whatever a kill leaves is still known for a copy and the next run, undo or dry run finishes it.
// Each copy holds a lock on itself while its run lives, which tells a live
// copy from a dead one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/console.h"
#include "host/files.h"
#include "host/files_posix.h"
#include "journal/dry_run.h"
#include "journal/dry_run_overlay_posix.h"
#include "journal/dry_run_shared_bytes_posix.h"
#include "journal/journal.h"
#include "journal/journal_posix_internal.h"

using namespace files_internal;
using namespace journal_internal;

namespace {

// The copy's name in TMPDIR; copies of older builds stood in the history
// folder's journal folder under the other prefix, and are still cleared.
constexpr std::string_view kTmpCopyPrefix = "korvane-dry-run-";
constexpr std::string_view kOldCopyPrefix = "dry-run-";
constexpr size_t kCopyNameDigits = 10;
// Made in each copy as soon as it is locked and removed last: only a folder
// that holds it is ever emptied as a copy, so that no folder of the user's
// that happens to bear a copy's name is taken for one.
constexpr char kCopyMark[] = ".korvane-dry-run-copy";
// Within the copy: the files that links of the folder lead to outside it.
constexpr std::string_view kOutsideFolder = ".korvane-outside";
// Folders within a copy: its journal, a run's folder there.
constexpr int kCopyDepth = 3;

// What the clean-up needs, prepared before a signal handler may use it: no
// allocation and no table of the host's is touched there.
struct Prepared {
  char name[NAME_MAX + 1] = {};  // the copy's name within parentFd
  int parentFd = -1;             // TMPDIR
  int copyFd = -1;               // the copy, which holds its lock
  int realFd = -1;               // the real folder, open for looks only
};
Prepared prepared;
volatile sig_atomic_t preparedSet = 0;

// The copy's host path with its "/", and the folder as messages name it.
std::string copyHost;
std::string copyShown;
// The real folder's host path with its "/", and its file system.
std::string realHost;
dev_t realDevice = 0;

// The names not in the copy yet by their files' inodes (as the folder's
// listing gave them): the names of one file enter together.
std::multimap<ino_t, std::string> namesOfInode;
// Whether the real journal folder has been found fit for the run's first
// change, as the real run's journal would find it.
bool journalChecked = false;
// How many more files may enter the copy sharing the real file's bytes:
// each holds two descriptors until the end, and the run needs its own.
// Past it a file is copied whole.
long sharesLeft = 0;

// Removes what a folder holds but keep (a name, or nullptr), folders within
// it to depth more levels: true when a whole listing then found nothing
// else. Async-signal-safe: no allocation, system calls only.
bool EmptyFolder(int fd, int depth, const char* keep) {
  alignas(struct dirent64) char buffer[4096];
  // Entries removed while a listing is read may be skipped: read again from
  // the start until a listing finds nothing to remove.
  for (int rounds = 0; rounds < 64; ++rounds) {
    if (SysLseek(fd, 0, SEEK_SET) != 0) return false;
    bool removed = false;
    bool left = false;
    for (;;) {
      ssize_t n = SysGetDents(fd, buffer, sizeof buffer);
      if (n < 0) return false;
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (keep != nullptr && std::strcmp(name, keep) == 0) continue;
        if (SysUnlinkAtFromHandler(fd, name, 0) == 0) {
          removed = true;
          continue;
        }
        if ((errno == EISDIR || errno == EPERM) && depth > 0) {
          int inner = SysOpenAtFromHandler(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
          if (inner >= 0) {
            (void)EmptyFolder(inner, depth - 1, nullptr);
            SysCloseFromHandler(inner);
          }
          if (SysUnlinkAtFromHandler(fd, name, AT_REMOVEDIR) == 0) {
            removed = true;
            continue;
          }
        }
        left = true;
      }
    }
    if (!removed) return !left;
  }
  return false;
}

// Removes a copy open as fd, named name in parentFd: its mark goes last,
// once nothing else is left, so that a removal cut short leaves a marked
// copy or an empty folder, each of which the next clean-up knows.
// Async-signal-safe. True when it is gone.
bool RemoveCopyFolder(int parentFd, const char* name, int fd) {
  if (!EmptyFolder(fd, kCopyDepth, kCopyMark)) return false;
  (void)SysUnlinkAtFromHandler(fd, kCopyMark, 0);
  return SysUnlinkAtFromHandler(parentFd, name, AT_REMOVEDIR) == 0;
}

// Also at an exit that no one saw coming (an exception out of main).
struct RemoveAtExit {
  ~RemoveAtExit() { RemoveDryRunCopy(); }
} removeAtExit;

// The entries of the history folder a run touches.
bool RunTouches(std::string_view name) {
  return WildcardMatch("*.PRN", name) || WildcardMatch("SYMBOLS.LST", name);
}

// A private copy of the open file in as toDir/name: bytes, owner where it
// may be set, permission bits and times. 0 or the errno value (the host
// seam fails the call that made the name with it); nothing is left under
// the name at a failure.
int CopyOpenFile(int in, const struct stat& st, int toDir, const std::string& name) {
  int out = SysOpenAt(toDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW, 0600);
  if (out < 0) return errno;
  int err = 0;
  if (!SysCopyFile(in, out)) err = errno;
  if (err == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
    (void)SysFchown(out, st.st_uid, st.st_gid);
  if (err == 0 && SysFchmod(out, st.st_mode & 07777) != 0) err = errno;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (err == 0) (void)SysFutimens(out, times);
  if (SysClose(out) != 0 && err == 0) err = errno;
  if (err != 0) (void)SysUnlinkAt(toDir, name, 0);
  return err != 0 ? err : 0;
}

// The file open as in (the real folder's, read-only) as toDir/name: a file
// of its size, owner, permission bits and times whose bytes are read from
// in until a change reaches them (ShareLeadingBytes), so that an append
// copies nothing of what it follows. 0 (in is then held for the copy) or the
// errno value; nothing is left under the name at a failure.
int ShareOpenFile(int in, const struct stat& st, int toDir, const std::string& name) {
  int out = SysOpenAt(toDir, name, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW, 0600);
  if (out < 0) return errno;
  int err = SysTruncate(out, st.st_size) == 0 ? 0 : errno;
  if (err == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
    (void)SysFchown(out, st.st_uid, st.st_gid);
  if (err == 0 && SysFchmod(out, st.st_mode & 07777) != 0) err = errno;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (err == 0) (void)SysFutimens(out, times);
  if (err == 0 && !ShareLeadingBytes(out, in, st.st_size)) err = errno;
  if (err == 0) {
    --sharesLeft;
    return 0;
  }
  SysClose(out);
  (void)SysUnlinkAt(toDir, name, 0);
  return err;
}

// The real folder's entry name into the copy, as the run would meet it now.
// 0 or the errno value.
int CopyRealEntry(const std::string& name) {
  int in = SysOpenAt(prepared.realFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (in < 0) {
    const int err = errno;
    struct stat st;
    // Gone meanwhile: gone from the copy too, as from the folder.
    if (SysFstatAt(prepared.realFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    // A link become dangling or looping: met as one.
    if (S_ISLNK(st.st_mode) && (err == ELOOP || err == ENOENT || err == ENOTDIR)) {
      return SysSymlinkAt(err == ELOOP ? name : ".korvane-missing/" + name, prepared.copyFd, name) == 0
                 ? 0
                 : errno;
    }
    return err == ENOENT ? 0 : err;
  }
  struct stat st;
  int err = 0;
  if (SysFstat(in, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    // Become a folder meanwhile.
    if (SysMkdirAt(prepared.copyFd, name, 0777) != 0) err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    // A FIFO stands for any other entry that is no regular file: each is refused alike.
    if (SysMkfifoAt(prepared.copyFd, name, 0666) != 0) err = errno;
  } else if (sharesLeft > 0) {
    err = ShareOpenFile(in, st, prepared.copyFd, name);
    if (err == 0) return 0;  // in is held for the copy's reads now
  } else {
    err = CopyOpenFile(in, st, prepared.copyFd, name);
  }
  SysClose(in);
  return err;
}

// Makes name, one of the names not in the copy yet (taken from them), the
// copy's own: its file copied, and the folder's other names of that file
// linked to the copy. 0 or the errno value (the name is then not made).
int MakeEntry(const std::string& name, ino_t ino) {
  if (int err = CopyRealEntry(name)) return err;
  auto [from, to] = namesOfInode.equal_range(ino);
  std::vector<std::string> twins;
  for (auto it = from; it != to; ++it) {
    if (it->second != name) twins.push_back(it->second);
  }
  namesOfInode.erase(from, to);
  struct stat made;
  const bool isFile =
      SysFstatAt(prepared.copyFd, name, &made, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(made.st_mode);
  for (const std::string& twin : twins) {
    ino_t twinIno;
    if (!isFile || !TakeSharedName(twin, &twinIno)) continue;
    // Still the same file in the folder: else it enters on its own.
    struct stat a, b;
    if (SysFstatAt(prepared.realFd, name, &a, AT_SYMLINK_NOFOLLOW) != 0 ||
        SysFstatAt(prepared.realFd, twin, &b, AT_SYMLINK_NOFOLLOW) != 0 || a.st_dev != b.st_dev ||
        a.st_ino != b.st_ino) {
      GiveBackSharedName(twin, twinIno);
      continue;
    }
    if (SysLinkAt(prepared.copyFd, name, prepared.copyFd, twin, 0) != 0) {
      const int err = errno;
      GiveBackSharedName(twin, twinIno);
      return err;
    }
  }
  return 0;
}

[[noreturn]] void CopyFailure(std::string_view shown, int error, const std::string& where) {
  RemoveDryRunCopy();
  if (CursorColumn() != 1) WriteLine();
  WriteLine("The private copy of " + Shown(shown) + " for the dry run cannot be made.");
  RaiseRuntimeError(error, where);
}

// Takes the lock that marks a copy as its run's own: false when another
// process holds it.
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
// its copy, or a removal killed after the mark went). An unmarked folder
// that a build before the marks left is not told from one of the user's,
// and stays. Returns how many it removed.
int RemoveDeadCopiesIn(int parentFd, std::string_view prefix, bool ownOnly) {
  DIR* d = OpenListing(parentFd);
  if (d == nullptr) return 0;
  std::set<std::string> names;
  while (struct dirent* e = SysReadDir(d)) {
    std::string_view name = e->d_name;
    if (IsCopyName(name, prefix)) names.emplace(name);
  }
  SysCloseDir(d);
  int removed = 0;
  for (const std::string& name : names) {
    struct stat st;
    if (SysFstatAt(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (ownOnly && st.st_uid != ::geteuid()) continue;
    int fd = SysOpenAt(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) continue;
    // Emptied and removed under its lock: a run that takes it afterwards
    // finds its folder gone and makes another.
    if (LockCopy(fd)) {
      struct stat mark;
      if (SysFstatAt(fd, kCopyMark, &mark, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mark.st_mode)) {
        if (RemoveCopyFolder(parentFd, name.c_str(), fd)) ++removed;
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

void RemoveDeadCopiesInTmp() {
  int tmpFd = SysOpen(DirForSystem(TmpBase()), O_RDONLY | O_DIRECTORY);
  if (tmpFd >= 0) {
    RemoveDeadCopiesIn(tmpFd, kTmpCopyPrefix, true);
    SysClose(tmpFd);
  }
}

// A name no other copy has yet, within a folder.
std::string NewCopyName(int attempt) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  uint64_t n = static_cast<uint64_t>(NowNs()) * 31 + static_cast<uint64_t>(::getpid()) * 1'000'003 +
               static_cast<uint64_t>(attempt);
  std::string name(kTmpCopyPrefix);
  for (size_t i = 0; i < kCopyNameDigits; ++i, n /= 36) name += kDigits[n % 36];
  return name;
}

// Makes, locks and marks a new copy folder in the open folder parentFd,
// whose host path is parent (with its "/"), and prepares its removal: the
// copy's host path with its "/", or "" with errno set (the caller removes
// what was made).
std::string MakeCopyFolder(int parentFd, const std::string& parent) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = NewCopyName(attempt);
    if (SysMkdirAt(parentFd, name, 0700) != 0) {
      if (errno == EEXIST) continue;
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
      std::memcpy(prepared.name, name.c_str(), name.size() + 1);
      prepared.parentFd = parentFd;
      prepared.copyFd = fd;
      std::atomic_signal_fence(std::memory_order_release);
      preparedSet = 1;
      int mark = SysOpenAt(fd, kCopyMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
      if (mark < 0) return {};
      SysClose(mark);
      return parent + name + "/";
    }
    SysClose(fd);
  }
  errno = EEXIST;
  return {};
}

// A runtime error's words for a disk write that failed inside the copy.
std::string CopyErrorNote(int error, std::string_view path) {
  if (!preparedSet || error != kWriteError) return {};
  if (SplitPath(path).dir != copyShown) return {};
  return " (in the dry run's copy)";
}

// The real run's journal would be made or opened in the real folder at its
// first change and stop the run where it cannot be written: the dry run
// stops the same way, with the same words. Only looked at, never made.
// A read-only mount passes: there the real run cannot run, and the preview
// goes on. 0 or the error number.
int CheckRealJournal(std::string_view path) {
  if (journalChecked) return 0;
  const std::string name(kJournalFolder);
  struct stat st;
  int error = 0;
  if (SysFstatAt(prepared.realFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) error = JournalError(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    error = kAccessDenied;
  } else {
    // A run's folder is made there: as the process is allowed.
    if (SysAccessAt(realHost + name, W_OK | X_OK, AT_EACCESS) != 0 && errno != EROFS)
      error = JournalError(errno);
  }
  if (error == 0) {
    journalChecked = true;
    return 0;
  }
  if (CursorColumn() != 1) WriteLine();
  WriteLine("The journal " + Shown(copyShown) + std::string(kJournalFolder) + "/ cannot be written, so " +
            std::string(path) + " is left as it was.");
  return error;
}

// An append through a descriptor of the real folder's file itself (opened
// for a name not in the copy yet): the name is made the copy's own first,
// and the descriptor takes the copy's file. 0 or the error number.
int MakeOwn(const std::string& hostPath, int fd) {
  const std::string standIn = StandInName(fd);
  if (standIn.empty()) return 0;
  // The real folder's file itself: never written through.
  if (standIn != HostNameOf(hostPath)) return kWriteError;
  ino_t ino;
  if (TakeSharedName(standIn, &ino)) {
    if (int err = MakeEntry(standIn, ino)) {
      GiveBackSharedName(standIn, ino);
      return WriteError(err);
    }
  }
  int own = SysOpenAt(prepared.copyFd, standIn, O_RDWR | O_NOCTTY | O_NOFOLLOW);
  if (own < 0) return PathError(errno, hostPath, Direction::kWrite);
  const bool taken = SysDupOnto(own, fd) >= 0;
  const int err = errno;
  SysClose(own);
  return taken ? 0 : WriteError(err);
}

class Overlay final : public ChangeRecorder {
 public:
  int BeforeReplace(std::string_view path, const std::string&, const std::string&, bool, int64_t, uint32_t,
                    const OldContent*) override {
    return CheckRealJournal(path);
  }
  int BeforeAppend(std::string_view path, const std::string& hostPath, int fd, int64_t, int64_t,
                   std::string_view) override {
    if (int error = CheckRealJournal(path)) return error;
    return MakeOwn(hostPath, fd);
  }
  int BeforeCreate(std::string_view path, const std::string&) override { return CheckRealJournal(path); }
  int BeforeRename(std::string_view from, const std::string&, const std::string&) override {
    return CheckRealJournal(from);
  }
};

Overlay overlay;

// The entries of the real folder the run touches into the copy: a regular
// file is left to enter at its first change (later, with its inode); a link
// to one is met as that file: a link to the folder's name of it, or to a
// copy of a file outside the folder (outside, by the file's identity, so
// that two links to one file share it); anything else is put there as what
// the run would meet. Names of files that links of the folder lead to are
// made at once (eager), as a link in the copy must find its file there.
// 0 or the error number, *where naming what failed.
int LayEntries(int fromDir, int toDir, std::vector<std::pair<std::string, ino_t>>* later,
               std::set<std::string>* eager, std::string* where) {
  DIR* d = OpenListing(fromDir);
  if (d == nullptr) {
    *where = copyShown;
    return PathError(errno, DirForSystem(copyHost), Direction::kRead);
  }
  std::vector<std::string> others;
  while (struct dirent* e = SysReadDir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !RunTouches(name)) continue;
    if (e->d_type == DT_REG) {
      later->emplace_back(std::move(name), e->d_ino);
    } else {
      others.push_back(std::move(name));
    }
  }
  if (errno != 0) {
    // A copy that misses a file would show the run without it.
    const int err = errno;
    SysCloseDir(d);
    *where = copyShown;
    return PathError(err, copyHost, Direction::kRead);
  }
  SysCloseDir(d);
  std::map<ino_t, std::string> regularByInode;
  for (const auto& [name, ino] : *later) regularByInode.emplace(ino, name);
  std::map<std::pair<dev_t, ino_t>, std::string> outside;
  for (const std::string& name : others) {
    *where = copyHost + name;
    struct stat entry;
    if (SysFstatAt(fromDir, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return PathError(errno, copyHost + name, Direction::kRead);
    }
    if (S_ISREG(entry.st_mode)) {
      later->emplace_back(name, entry.st_ino);
      regularByInode.emplace(entry.st_ino, name);
      continue;
    }
    struct stat st;
    if (SysFstatAt(fromDir, name, &st, 0) != 0) {
      const int err = errno;
      // A file that cannot be looked at is never copied as a missing one.
      if (err != ENOENT && err != ELOOP && err != ENOTDIR)
        return PathError(err, copyHost + name, Direction::kRead);
      // A loop is met as a loop, a dangling link as a link to nothing that a
      // run could make.
      if (SysSymlinkAt(err == ELOOP ? name : ".korvane-missing/" + name, toDir, name) != 0)
        return WriteError(errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (SysMkdirAt(toDir, name, 0777) != 0) return WriteError(errno);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      if (SysMkfifoAt(toDir, name, 0666) != 0) return WriteError(errno);
      continue;
    }
    // A link to a file of the folder (by its identity, whatever the link's text).
    auto inFolder = st.st_dev == realDevice ? regularByInode.find(st.st_ino) : regularByInode.end();
    if (inFolder != regularByInode.end()) {
      eager->insert(inFolder->second);
      if (SysSymlinkAt(inFolder->second, toDir, name) != 0) return WriteError(errno);
      continue;
    }
    auto [it, fresh] =
        outside.emplace(std::make_pair(st.st_dev, st.st_ino), std::to_string(outside.size() + 1));
    const std::string folder(kOutsideFolder);
    if (fresh) {
      if (outside.size() == 1 && SysMkdirAt(toDir, folder, 0700) != 0) return WriteError(errno);
      int in = SysOpenAt(fromDir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
      if (in < 0) return PathError(errno, copyHost + name, Direction::kRead);
      int outDir = SysOpenAt(toDir, folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      const int err = outDir < 0 ? errno : CopyOpenFile(in, st, outDir, it->second);
      if (outDir >= 0) SysClose(outDir);
      SysClose(in);
      if (err != 0) return WriteError(err);
    }
    if (SysSymlinkAt(folder + "/" + it->second, toDir, name) != 0) return WriteError(errno);
  }
  return 0;
}

}  // namespace

void RemoveLeftDryRunCopies(std::string_view shown, bool locked) {
  // Copies of older builds stood in the journal's folder: a real run or an
  // undo, which write there anyway, clears them.
  const std::string host = ResolvePath(shown);
  int folderFd = SysOpen(DirForSystem(host), O_RDONLY | O_DIRECTORY);
  if (folderFd >= 0) {
    const std::string journal(kJournalFolder);
    int journalFd = SysOpenAt(folderFd, journal, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (journalFd >= 0) {
      int removed = RemoveDeadCopiesIn(journalFd, kOldCopyPrefix, false);
      SysClose(journalFd);
      // A journal folder that a killed dry run made for its copy goes too
      // (only when empty); not without the lock, as a run may just have
      // made it for its first entry.
      if (removed > 0 && locked) (void)SysUnlinkAt(folderFd, journal, AT_REMOVEDIR);
    }
    SysClose(folderFd);
  }
  RemoveDeadCopiesInTmp();
}

void BeginDryRun(std::string_view shown) {
  RemoveDryRunCopy();
  // Only TMPDIR: the real folder, its journal folder included, is not changed.
  RemoveDeadCopiesInTmp();
  namesOfInode.clear();
  journalChecked = false;
  sharesLeft = 100000;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // The descriptors the shared files hold are the process's own to raise.
    struct rlimit raised = limit;
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
    if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    sharesLeft = (static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 65536)) - 256) / 2;
  }
  copyShown = std::string(shown);
  const std::string host = ResolvePath(shown);
  realHost = host;
  const std::string folder = DirForSystem(host);
  int fromDir = SysOpen(folder, O_RDONLY | O_DIRECTORY);
  if (fromDir < 0) CopyFailure(shown, PathError(errno, folder, Direction::kRead), std::string(shown));
  struct stat fromStat;
  if (SysFstat(fromDir, &fromStat) != 0) {
    const int err = errno;
    SysClose(fromDir);
    CopyFailure(shown, PathError(err, folder, Direction::kRead), std::string(shown));
  }
  realDevice = fromStat.st_dev;

  const std::string base = TmpBase();
  int tmpFd = SysOpen(DirForSystem(base), O_RDONLY | O_DIRECTORY);
  if (tmpFd < 0) {
    const int err = errno;
    SysClose(fromDir);
    CopyFailure(shown, PathError(err, base, Direction::kWrite), base);
  }
  copyHost = MakeCopyFolder(tmpFd, base);
  if (copyHost.empty()) {
    const int err = errno;
    SysClose(fromDir);
    if (!preparedSet) SysClose(tmpFd);
    CopyFailure(shown, PathError(err, base, Direction::kWrite), base);
  }
  prepared.realFd = fromDir;
  std::atomic_signal_fence(std::memory_order_release);

  std::vector<std::pair<std::string, ino_t>> later;
  std::set<std::string> eager;
  std::string where;
  {
    // The copy is new: no listing of it has been read that its entries would change.
    UnlistedFolderChanges unlisted;
    if (int error = LayEntries(fromDir, prepared.copyFd, &later, &eager, &where))
      CopyFailure(shown, error, where);
  }
  for (const auto& [name, ino] : later) namesOfInode.emplace(ino, name);
  if (!BeginSharedEntries(copyHost, prepared.copyFd, fromDir, later, MakeEntry))
    CopyFailure(shown, PathError(errno, copyHost, Direction::kWrite), copyHost);
  // Over the shared entries: the files they make share the real files' bytes.
  BeginSharedBytes();
  for (const std::string& name : eager) {
    ino_t ino;
    if (!TakeSharedName(name, &ino)) continue;
    if (int err = MakeEntry(name, ino)) CopyFailure(shown, WriteError(err), copyHost + name);
  }
  SetRuntimeErrorNote(CopyErrorNote);
  SetTypedDirectory(shown, copyHost);
}

std::string DryRunCopy() { return preparedSet ? copyHost : std::string(); }

ChangeRecorder& DryRunRecorder() { return overlay; }

void EndDryRun(std::string_view shown, std::string_view typed) {
  EndSharedBytes();
  RemoveDryRunCopy();
  namesOfInode.clear();
  SetRuntimeErrorNote(nullptr);
  SetTypedDirectory(shown, typed);
}

void RemoveDryRunCopy() {
  StopSharedBytes();
  EndSharedEntries();
  if (!preparedSet) return;
  preparedSet = 0;
  std::atomic_signal_fence(std::memory_order_acquire);
  // The descriptors are the copy's own, opened for it: closed by the seam's
  // handler form, which touches none of the tables the interrupted code may
  // be changing.
  if (prepared.realFd >= 0) SysCloseFromHandler(prepared.realFd);
  prepared.realFd = -1;
  if (prepared.copyFd >= 0) {
    (void)RemoveCopyFolder(prepared.parentFd, prepared.name, prepared.copyFd);
    SysCloseFromHandler(prepared.copyFd);
    prepared.copyFd = -1;
  }
  if (prepared.parentFd >= 0) SysCloseFromHandler(prepared.parentFd);
  prepared.parentFd = -1;
}
