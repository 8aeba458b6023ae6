#pragma once
// The safety net: the journal of a run's changes, --undo, --last-run, --dry-run.
//
// What the journal's two POSIX files share: recording a run's changes
// (journal_record_posix.cpp) and putting them back (journal_undo_posix.cpp)
// both read times and tails, copy and flush files, and name errors alike.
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
// Copies a file's bytes and permission bits to a new file, flushed to disk.
// False with errno set.
bool CopyFile(const std::string& from, const std::string& to);
// Flushes a directory's entries; file systems that cannot are let be.
bool SyncDirectory(const std::string& dir);
// The last 128 bytes of an open file (all of a shorter one), from *keptFrom.
bool ReadTail(int fd, off_t size, off_t* keptFrom, std::string* bytes);

}  // namespace journal_internal
