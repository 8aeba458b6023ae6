#pragma once
// The files layer's seam as the layers above it make their own calls
// through it: the system calls, each counted, retried and failed
// on purpose for a test, made through the installed table
// (host/system_calls.h); the temporary file a signal handler removes; host
// errors as the program's error numbers; host path pieces.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

#include "host/files.h"

namespace files_internal {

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
// when given, gets its lstat. A lookup that fails other than by absence (no
// access, an I/O error) raises its runtime error, naming path: an entry
// that cannot be looked at is never taken for missing.
bool ExistsOnHost(const std::string& path, struct stat* entry = nullptr);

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

// The file a path stands for, followed through symbolic links.
std::string FollowLinks(std::string path);

}  // namespace files_internal
