#pragma once
// The one seam to the operating system: files, console, keys, clock, memory.
//
// What the POSIX files layer shares between its rooms: the fault-seamed
// system calls and error numbers (host_posix.cpp), the DOS path bookkeeping
// (dos_paths_posix.cpp), and the pending temporary file of a replacement
// (text_files_posix.cpp). Nothing outside src/host/*_posix.cpp and src/journal/*_posix.cpp includes this.
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "host/files.h"

namespace files_internal {

constexpr char kCtrlZ = 26;

// System calls through the test seam: each may fail on purpose as the host
// would, with errno set. SysWriteAll writes all of bytes at offset (at the
// file position when offset < 0), retrying short writes and EINTR.
int SysOpen(const std::string& path, int flags, mode_t mode = 0);
bool SysWriteAll(int fd, std::string_view bytes, off_t offset = -1);
ssize_t SysRead(int fd, void* buffer, size_t size);
int SysFsync(int fd);
// The flushes of appended files; each fails on purpose as a fsync does.
int SysFdatasync(int fd);
int SysSyncfs(int fd);
// Opens and renames by names within an open directory.
int SysOpenAt(int dirFd, const std::string& name, int flags, mode_t mode);
int SysRenameAt(int dirFd, const std::string& from, const std::string& to);
// Renames without ever replacing: EEXIST when to exists.
int SysRenameNoReplace(const std::string& from, const std::string& to);
int SysLink(const std::string& from, const std::string& to);

enum class Direction { kRead, kWrite };
// The error number of a failed open, create or rename of hostPath.
int PathError(int err, const std::string& hostPath, Direction direction);
// The error number of a failed write, fsync or close.
int WriteError(int err);

// Host path pieces: the directory part with its "/" ("" for the current
// one), the last component, and the directory as the system takes it.
std::string HostDirOf(const std::string& hostPath);
std::string HostNameOf(const std::string& hostPath);
std::string DirForSystem(const std::string& dir);
// Whether an entry of that name is there (a link is not followed); entry,
// when given, gets its lstat.
bool ExistsOnHost(const std::string& path, struct stat* entry = nullptr);
// ResolvePath, and the lstat of the entry found, which the resolution takes
// anyway: *found is false when it took none, or there is no such entry.
std::string ResolvePathWithEntry(std::string_view path, struct stat* entry, bool* found);
bool IsDirectory(const std::string& dir);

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
bool StampOf(const std::string& dir, DirStamp* stamp);
// Notes the program's own change of a directory in the listing cache.
// stampBefore is the directory's state before the change; a listing that was
// not current then is dropped, to be read again. addedRegular tells that
// added is a regular file the program made; a rename keeps the kind of the
// entry it moves.
void NoteDirectoryChange(const std::string& dir, const DirStamp& stampBefore, const std::string& added,
                         const std::string& removed, bool addedRegular = false);

// Change bookkeeping around one create or rename in a directory.
struct DirectoryChange {
  explicit DirectoryChange(std::string d) : dir(std::move(d)) { known = StampOf(dir, &before); }
  void Done(const std::string& added, const std::string& removed, bool addedRegular = false) {
    if (known) NoteDirectoryChange(dir, before, added, removed, addedRegular);
  }
  std::string dir;
  DirStamp before;
  bool known = false;
};

// A regular file FileExists opened (read and write, O_NONBLOCK still set)
// for the next operation on the same program path, when that is an append.
// Every resolution of a path drops it, so our own changes of an entry never
// leave it pointing at a file that is no longer there.
void HoldOpenFile(std::string_view path, const std::string& hostPath, int fd);
// The held file's descriptor and host path when path is the one it was
// opened for, else -1; either way nothing is held afterwards.
int TakeHeldFile(std::string_view path, std::string* hostPath);
void DropHeldFile();

// The file a path stands for, followed through symbolic links.
std::string FollowLinks(std::string path);

// Forgets the temporary file of a replacement (it was renamed or removed).
void ClearPendingTemporary();

}  // namespace files_internal
