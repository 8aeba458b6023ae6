#pragma once
// The safety net: the journal of a run's changes, --undo, --last-run, --dry-run.
//
// What the journal's POSIX files share: recording a run's changes
// (journal_record_posix.cpp) and putting them back (journal_undo_posix.cpp)
// both read times and contents, copy and flush files, and name errors alike.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace journal_internal {

int64_t Nanoseconds(const struct timespec& t);
int64_t NowNs();
std::string Str(std::string_view text);
// The folder as messages name it: the current one is "./".
std::string Shown(std::string_view folder);
// The error number of a failure to make or open the journal's folder or files.
int JournalError(int err);
// Whether a failed link means the file system keeps no hard links there.
bool LinksRefused(int err);
bool SameEntry(const struct stat& a, const struct stat& b);
// Copies a file's bytes, permission bits and times to a new file, flushed to disk.
// False with errno set.
bool CopyFile(const std::string& from, const std::string& to);
// The same between names within open folders, links not followed.
bool CopyFileAt(int fromDir, const std::string& from, int toDir, const std::string& to);
// Flushes a directory's entries; file systems that cannot are let be.
bool SyncDirectory(const std::string& dir);
bool SyncDirectoryFd(int fd);
// Reads count bytes at offset; false at a failure or the file's end.
bool PreadAll(int fd, char* buffer, size_t count, off_t offset);
// The checksum of an open file's bytes from `from` to its end, continued
// from crc; false at a read failure.
bool ChecksumOfFile(int fd, int64_t from, uint32_t* crc, int64_t* size);
// A whole open file; false at a read failure.
bool ReadAllOf(int fd, std::string* bytes);
// A listing of an open folder from its first entry; closedir frees it.
DIR* OpenListing(int dirFd);
// Removes every entry of a folder, one level deep, then the folder itself.
void RemoveFolderAt(int parentFd, const std::string& name);
// Renames a run's folder out of the run names, durably, then removes it:
// false with errno set where it could not be taken out of them (a folder
// already gone is no failure).
bool DropRunFolderAt(int journalFd, const std::string& name);
// Removes the spare folders (a run's being made, one being dropped) that a
// killed run or undo left.
void RemoveSpareRunFolders(int journalFd);

}  // namespace journal_internal
