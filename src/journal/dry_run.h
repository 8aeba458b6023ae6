#pragma once
// The safety net: the journal of a run's changes, --undo, --last-run, --dry-run.
//
// A dry run: the whole run made on a private copy of the history folder's
// *.PRN entries and Symbols.Lst (the only entries a run touches there), so
// that the folder itself, its journal and its catalogue stay as they are.

#include <string>
#include <string_view>

// Copies the entries of the history directory (shown: as messages name it)
// into a new private folder and makes the run's file operations there land
// in the copy. A copy that cannot be made ends the run with its runtime
// error, the copy removed.
// REQUIRES: the run holds the history directory's lock.
void BeginDryRun(std::string_view shown);
// The copy's host path with its "/", or "" when no dry run is under way.
std::string DryRunCopy();
// Removes the copy and points the history directory back at the folder
// itself, typed as the user gave it.
void EndDryRun(std::string_view shown, std::string_view typed);
// Removes the copy; safe to call from a signal handler.
void RemoveDryRunCopy();
