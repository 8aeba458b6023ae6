#pragma once
// The one seam to the operating system: files, console, keys, clock, memory.
//
// What the POSIX files layer shares between its rooms: the seam's system
// calls, the temporary file known to signal handlers and error numbers
// (host_posix.cpp), the DOS path bookkeeping
// (dos_paths_posix.cpp), and the pending temporary file of a replacement
// (text_files_posix.cpp). Nothing outside src/host/*_posix.cpp and src/journal/*_posix.cpp includes this.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/files.h"

namespace files_internal {

constexpr char kCtrlZ = 26;

// Every system call on a history folder, .korvane/, a quote file or the lock
// is made through one of these (host_posix.cpp): each is counted by the test
// seam and may fail on purpose as the host would, with errno set. EINTR is
// retried in each; the calls that change a directory note the change in the
// folder cache themselves, with stamps taken right before and right after
// the call. A file created or linked under a temporary name (see
// IsTemporaryName) is known to the signal handler until it is renamed or
// removed. SysWriteAll writes all of bytes at offset (at the file position
// when offset < 0), continuing short writes; SysReadAll reads all of size
// bytes at offset (false with errno 0 when the file ends first).
int SysOpen(const std::string& path, int flags, mode_t mode = 0);
int SysOpenAt(int dirFd, const std::string& name, int flags, mode_t mode = 0);
bool SysWriteAll(int fd, std::string_view bytes, off_t offset = -1);
// Copies all of in's bytes from offset 0 on into out at offset 0, within the
// kernel where it can (a write fault's kind), else through a buffer.
bool SysCopyFile(int in, int out);
ssize_t SysRead(int fd, void* buffer, size_t size);
bool SysReadAll(int fd, char* data, size_t size, off_t offset);
int SysFsync(int fd);
// The flushes of appended files, counted as fsyncs.
int SysFdatasync(int fd);
int SysSyncfs(int fd);
int SysRenameAt(int dirFd, const std::string& from, const std::string& to);
// Renames without ever replacing: EEXIST when to exists.
int SysRenameNoReplace(const std::string& from, const std::string& to);
int SysLink(const std::string& from, const std::string& to);
int SysSymlinkAt(const std::string& target, int dirFd, const std::string& name);
int SysUnlink(const std::string& path);
int SysUnlinkAt(int dirFd, const std::string& name, int flags);
int SysRmdir(const std::string& path);
int SysTruncate(int fd, off_t size);
int SysStat(const std::string& path, struct stat* st);
int SysLstat(const std::string& path, struct stat* st);
int SysFstat(int fd, struct stat* st);
int SysFstatAt(int dirFd, const std::string& name, struct stat* st, int flags);
int SysMkdir(const std::string& path, mode_t mode);
int SysMkdirAt(int dirFd, const std::string& name, mode_t mode);
int SysMkfifoAt(int dirFd, const std::string& name, mode_t mode);
bool SysMkdtemp(std::string* pattern);
DIR* SysOpenDir(const std::string& path);
DIR* SysFdOpenDir(int fd);
// The next entry; nullptr at the end with errno 0, or at a failure with errno set.
struct dirent* SysReadDir(DIR* d);
void SysCloseDir(DIR* d);
int SysLock(int fd, int operation);
int SysFchmod(int fd, mode_t mode);
int SysFchown(int fd, uid_t owner, gid_t group);
// The descriptor is released in every case; an interrupted close counts as done.
int SysClose(int fd);
ssize_t SysReadLink(const std::string& path, char* buffer, size_t size);
int SysAccess(const std::string& path, int mode);
// faccessat relative to the current directory, with flags (AT_EACCESS).
int SysAccessAt(const std::string& path, int mode, int flags);
int SysFutimens(int fd, const struct timespec times[2]);
int SysUtimensAt(int dirFd, const std::string& name, const struct timespec times[2], int flags);
// linkat, and renameat2 with its flags (RENAME_NOREPLACE, RENAME_EXCHANGE).
int SysLinkAt(int fromDir, const std::string& from, int toDir, const std::string& to, int flags);
int SysRenameAt2(int fromDir, const std::string& from, int toDir, const std::string& to, unsigned flags);
// One pread; SysReadAll reads a whole range.
// REQUIRES: offset >= 0.
ssize_t SysPread(int fd, void* buffer, size_t size, off_t offset);
off_t SysLseek(int fd, off_t offset, int whence);
// A new descriptor of fd's file, and fd put in onto's place (close-on-exec both).
int SysDup(int fd);
int SysDupOnto(int fd, int onto);
// fcntl F_SETFL: the file status flags of fd (the access mode is ignored).
int SysSetFlags(int fd, int flags);
int SysFstatFs(int fd, struct statfs* fs);
int SysFstatVfs(int fd, struct statvfs* fs);
// A private read-only mapping of size bytes of a file from offset on (a
// multiple of the page size), counted as a read; MAP_FAILED with errno set.
// SysUnmap gives it back.
void* SysMapForReading(int fd, off_t offset, size_t size);
void SysUnmap(void* map, size_t size);
// The forms a signal handler's clean-up uses: async-signal-safe (nothing
// allocated), counted and retried like the rest, but the folder cache is
// not told (the process is ending) and no temporary file is noted.
int SysOpenAtFromHandler(int dirFd, const char* name, int flags);
int SysUnlinkAtFromHandler(int dirFd, const char* name, int flags);
int SysCloseFromHandler(int fd);
ssize_t SysGetDents(int fd, void* buffer, size_t size);

// The temporary file of a replacement is "." + name + kTemporaryEnd.
constexpr std::string_view kTemporaryEnd = ".korvane-tmp";
bool IsTemporaryName(std::string_view name);
// The temporary file that a signal handler removes: name within dirFd
// (AT_FDCWD for a path), in the fatal exit's table (NoteExitRemoval). Noted
// by the wrappers above; forgotten when it is renamed or removed, or when
// dirFd is to be closed.
void NoteTemporaryFile(int dirFd, const std::string& name);
void ForgetTemporaryFile(int dirFd, const std::string& name);
void ClearPendingTemporary();

enum class Direction { kRead, kWrite };
// The error number of a failed open, create or rename of hostPath.
int PathError(int err, const std::string& hostPath, Direction direction);
// The error number of a failed write, fsync or close.
int WriteError(int err);
// RaiseRuntimeError, with one more line after the error's.
[[noreturn]] void RaiseRuntimeErrorWithNote(int error, std::string_view path, std::string_view note);

// Host path pieces: the directory part with its "/" ("" for the current
// one), the last component, and the directory as the system takes it.
std::string HostDirOf(const std::string& hostPath);
std::string HostNameOf(const std::string& hostPath);
std::string DirForSystem(const std::string& dir);
// Whether an entry of that name is there (a link is not followed); entry,
// when given, gets its lstat. A lookup that fails other than by absence (no
// access, an I/O error) raises its runtime error, naming path: an entry
// that cannot be looked at is never taken for missing.
bool ExistsOnHost(const std::string& path, struct stat* entry = nullptr);
// ResolvePath, and the lstat of the entry found, which the resolution takes
// anyway: *found is false when it took none, or there is no such entry.
std::string ResolvePathWithEntry(std::string_view path, struct stat* entry, bool* found);
// Whether dir is a directory, raising as ExistsOnHost does.
bool IsDirectory(const std::string& dir);
// The same without raising: false when it cannot be told.
bool SeemsDirectory(const std::string& dir);

// A directory's identity and change stamp, as the listing cache knows it.
struct DirStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime = {};
  struct timespec ctime = {};
  off_t size = 0;
  bool operator==(const DirStamp& o) const {
    return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec && size == o.size;
  }
};
// The stamp of dir (a directory part, "" for the current one).
bool StampOf(const std::string& dir, DirStamp* stamp);

// One change of one directory by the program, as the folder cache learns
// it: the directory's stamp right before the change, and right after it.
struct DirectoryChange {
  DirectoryChange() = default;  // nothing to note
  // The directory dir (a directory part of a host path), now.
  explicit DirectoryChange(const std::string& dir);
  // The directory that holds name, opened relative to dirFd, now.
  static DirectoryChange At(int dirFd, const std::string& name);
  // Notes the change made since: added and removed are names in the
  // directory (either may be empty); addedRegular tells that added is a
  // regular file the program made.
  void Done(const std::string& added, const std::string& removed, bool addedRegular = false);

  bool active = false;
  bool known = false;  // before was taken
  int atFd = -1;
  std::string dir;  // relative to atFd; "" is atFd itself
  DirStamp before;
};
// While one lives, changes are made in a folder of which no listing has been
// read (one just made and filled): they are not noted one by one, and no
// listing read before is trusted after it.
class UnlistedFolderChanges {
 public:
  UnlistedFolderChanges();
  ~UnlistedFolderChanges();
  UnlistedFolderChanges(const UnlistedFolderChanges&) = delete;
  UnlistedFolderChanges& operator=(const UnlistedFolderChanges&) = delete;
};
// Several changes of one directory, noted as one by Done: its stamp before
// the first and after the last, and what they added and removed in all.
// Without Done, no listing read before is trusted after it.
class DirectoryChanges {
 public:
  explicit DirectoryChanges(const std::string& dir);
  ~DirectoryChanges();
  void Done(const std::string& added, const std::string& removed);
  DirectoryChanges(const DirectoryChanges&) = delete;
  DirectoryChanges& operator=(const DirectoryChanges&) = delete;

 private:
  DirectoryChange change_;
  bool done_ = false;
};
// A rename's change of its one or two directories.
void NoteRename(DirectoryChange& fromDir, DirectoryChange& toDir, const std::string& fromName,
                const std::string& toName);

// A regular file FileExists opened (read and write, O_NONBLOCK still set)
// for the next operation on the same program path, when that is an append.
// Every resolution of a path drops it, so our own changes of an entry never
// leave it pointing at a file that is no longer there.
void HoldOpenFile(std::string_view path, const std::string& hostPath, int fd);
// The held file's descriptor and host path when path is the one it was
// opened for, else -1; either way nothing is held afterwards.
int TakeHeldFile(std::string_view path, std::string* hostPath);
void DropHeldFile();
// The held file's descriptor when path is the one it was opened for, else
// -1; it stays held.
int PeekHeldFile(std::string_view path);
// Forgets the files this run created and appended to: inode numbers are
// used again, and the next run in the process must not take another file
// for one of them.
void ForgetRunFiles();

// The file a path stands for, followed through symbolic links.
std::string FollowLinks(std::string path);

}  // namespace files_internal
