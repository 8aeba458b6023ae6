#pragma once
// The one seam to the operating system: files, console, keys, clock, memory.
//
// What the POSIX files layer shares between its rooms beyond its public
// calls (host/files_posix.h): the folder cache's stamps and changes, the
// DOS path bookkeeping (dos_paths_posix.cpp), and the pending temporary
// file of a replacement (text_files_posix.cpp). Nothing outside
// src/host/*_posix.cpp includes this.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

#include "host/files.h"
#include "host/files_posix.h"

namespace files_internal {

constexpr char kCtrlZ = 26;

// Forgets the signal handler's temporary file (NoteTemporaryFile) without
// removing it.
void ClearPendingTemporary();

// RaiseRuntimeError, with one more line after the error's.
[[noreturn]] void RaiseRuntimeErrorWithNote(int error, std::string_view path, std::string_view note);
// The recorder told of the changes not yet flushed (none: one that records
// nothing), told of their flush at a runtime error.
ChangeRecorder& RecorderOfUnflushedChanges();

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

}  // namespace files_internal
