#pragma once
// The dry run's copy folder as a wrapper of the host's system-call table
// (host/system_calls.h): the copy's entries that are not made yet stand for
// the real folder's, read-only, until a change makes them.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace journal_internal {

// A folder some of whose entries are not made yet (a dry run's copy): each
// of the names stands for the entry of that name in another folder (the
// source) until a call that is more than a look at it (a stat, an access
// test, a readlink) names it, and make(name, the source listing's inode)
// makes it first: 0, or the error number that call then fails with (the
// name then still stands for the source's entry). A look reads the source's
// entry, and a listing of the folder shows the names as the source holds
// them, so the folder is met as if it held them all; no call but a look or
// an open (below) ever reaches the source, and nothing is written there.
// dir is the folder's host path with its "/",
// dirFd the folder open; both descriptors stay the caller's. One such folder
// at a time. It is met through the system-call table installed from here
// until EndSharedEntries. False with errno set when the folder cannot be
// looked at (nothing is shared then).
bool BeginSharedEntries(const std::string& dir, int dirFd, int sourceFd,
                        const std::vector<std::pair<std::string, ino_t>>& names,
                        int (*make)(const std::string&, ino_t));
// Forgets them all and puts back the table it replaced; async-signal-safe
// (the entries are left as they are).
void EndSharedEntries();
// An open (without O_CREAT) of a name not made yet opens the source's file
// itself, for reading only whatever was asked (where the user may not write
// it, an open for writing fails as the run's would; one that would cut it,
// O_TRUNC, fails with EINVAL), and leaves the name not made: a run that
// only reads a file, or tests that it is there, never has it made.
// Nothing can be written through such a descriptor (a write, a cut, a
// change of mode, owner or times fails with EBADF): a change goes through
// the caller, which takes the name (TakeSharedName), makes the file and puts
// it in the descriptor's place (SysDupOnto). StandInName is the name such a
// descriptor was opened for, whether made since or not ("" for any other).
std::string StandInName(int fd);
// Takes name from the names not made yet, for the caller to make: false
// when it is none of them. GiveBackSharedName undoes it.
bool TakeSharedName(const std::string& name, ino_t* ino);
void GiveBackSharedName(const std::string& name, ino_t ino);

}  // namespace journal_internal
