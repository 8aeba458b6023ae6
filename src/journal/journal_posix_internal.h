#pragma once
// The journal's side of the four write paths of text_files_posix.cpp: each
// path calls its one hook just before it changes the file, and the hook
// records what undoes the change. When it cannot, it says why on the console
// and returns the error number that the path then ends the run with, without
// making the change: nothing is changed unrecorded. It returns 0 otherwise,
// and always outside a run that keeps a journal. path is the program's text
// of the file, for messages; hostPath the resolved path, not followed
// through links.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace journal_internal {

// REQUIRES: the new content is written and flushed, the rename not yet made.
// target is hostPath followed through links: the file that is replaced.
int JournalReplace(std::string_view path, const std::string& hostPath, const std::string& target,
                   bool existed);
// REQUIRES: fd is open for reading on the file, which is oldSize long and
// will be written from offset at on.
int JournalAppend(std::string_view path, const std::string& hostPath, int fd, off_t oldSize, off_t at);
int JournalCreate(std::string_view path, const std::string& hostPath);
// REQUIRES: hostTo was found not to exist.
int JournalRename(std::string_view from, const std::string& hostFrom, const std::string& hostTo);

}  // namespace journal_internal
