#pragma once
// The safety net: the journal of a run's changes, --undo, --last-run, --dry-run.
//
// A dry run: the whole run made on a private copy of the history folder's
// *.PRN entries and Symbols.Lst (the only entries a run touches there), so
// that the folder itself, its journal and its catalogue stay as they are.
// The copy shares each file with the folder (a hard link) until the run
// would change it in place; only then is the file copied.

#include <string>
#include <string_view>

#include "host/files.h"

// Removes the copies that dry runs killed before their end left, in the
// journal's folder of the history directory (shown: as messages name it) and
// in TMPDIR. A copy whose run is still going is left alone. locked: the run
// holds the history directory's lock, so that a journal folder left empty
// can go as well.
void RemoveLeftDryRunCopies(std::string_view shown, bool locked);
// Makes the copy of the entries of the history directory and makes the
// run's file operations there land in it: inside the folder's journal
// folder where it can be written there, else in TMPDIR. A copy that cannot
// be made ends the run with its runtime error, the copy removed.
// REQUIRES: the run holds the history directory's lock.
void BeginDryRun(std::string_view shown);
// The copy's host path with its "/", or "" when no dry run is under way.
std::string DryRunCopy();
// What the run installs in the host seam during a dry run: before inner is
// told of a change, a file shared with the real folder that the change
// would alter in place is made the copy's own.
ChangeRecorder& DryRunRecorder(ChangeRecorder& inner);
// Removes the copy and points the history directory back at the folder
// itself, typed as the user gave it.
void EndDryRun(std::string_view shown, std::string_view typed);
// Removes the copy; safe to call from a signal handler.
void RemoveDryRunCopy();
