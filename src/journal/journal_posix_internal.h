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
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal.h"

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
// Whether the slots of the run folder open as runFd say that no change was
// ever made under it: none, or all zero.
bool RecordedNoChange(int runFd);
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
// The newest run folder of .korvane/ with a manifest numbered below `below`
// ("" for none).
std::string NewestRunBelow(int journalFd, uint64_t below);
// The end states of the run folder runFd and its manifest's tag; false where
// its end file is not there or not whole.
bool ReadEndStatesAt(int runFd, std::string* tag, EndStates* states);
// Makes the run folder's end file: durable, anew through a temporary file,
// flushed; else the run's own, made once at its end and not flushed. False
// where it could not: no end file is left then.
bool WriteEndStatesAt(int runFd, std::string_view tag, const EndStates& states, bool durable);

// Takes the end states of a kept run again over the program's own later
// moves of its files' change times (its links made or dropped, an undo's
// steps): Begin, before the moves, with the names whose state held, writes
// their change times as not known, durably, so that a kill during the moves
// leaves nothing an undo would wrongly refuse; Finish, after them, takes
// each again where its size and modification time are still the noted ones.
class EndStatesCarry {
 public:
  EndStatesCarry() = default;
  EndStatesCarry(const EndStatesCarry&) = delete;
  EndStatesCarry& operator=(const EndStatesCarry&) = delete;
  ~EndStatesCarry();
  // The newest run of .korvane/ numbered below `below`; false where it has
  // no whole end file.
  bool Open(int journalFd, uint64_t below);
  const EndStates& states() const { return states_; }
  void Begin(const std::vector<std::string>& held);
  // now(name, &state): the file as it is, false where it is no regular file.
  void Finish(const std::function<bool(const std::string&, EndState*)>& now);

 private:
  int runFd_ = -1;
  std::string tag_;
  EndStates states_;
  EndStates was_;  // the held ones as they were noted
};

}  // namespace journal_internal
