#pragma once
// The safety net: the journal of a run's changes, --undo, --last-run, --dry-run.
//
// A dry run: the whole run made on a private overlay of the history folder's
// *.PRN entries and Symbols.Lst (the only entries a run touches there), in
// TMPDIR, so that the folder itself, its journal and its catalogue stay as
// they are, to the byte and the time. A file enters the overlay at its first
// change, its bytes still read from the folder's file (read-only) up to
// where a change reaches; until then it is read from the folder.

#include <string>
#include <string_view>

#include "host/host.h"

// Removes the copies that dry runs killed before their end left, in TMPDIR
// and (those of older builds) in the journal's folder of the history
// directory (shown: as messages name it). A copy whose run is still going is
// left alone. locked: the run holds the history directory's lock, so that a
// journal folder left empty can go as well. Not for a dry run, which
// changes nothing of the folder: BeginDryRun clears TMPDIR itself.
void RemoveLeftDryRunCopies(std::string_view shown, bool locked);
// Makes the overlay of the entries of the history directory in TMPDIR and
// makes the run's file operations there land in it. An overlay that cannot
// be made ends the run with its runtime error, the overlay removed.
// REQUIRES: the run holds the history directory's lock.
void BeginDryRun(std::string_view shown);
// The copy's host path with its "/", or "" when no dry run is under way.
std::string DryRunCopy();
// The run's host during a dry run (over the journal's, which then records
// into the overlay): before a change, the real folder's journal folder is
// looked at as the real run would meet it (a dry run stops where the real
// run would), and a file still read from the real folder that the change
// would alter in place is copied into the overlay.
ChangeRecorder& DryRunRecorder();
class DryRunHost final : public RecordingHost {
 public:
  explicit DryRunHost(Host& target) : RecordingHost(target, DryRunRecorder()) {}
};
// Removes the copy and points the history directory back at the folder
// itself, typed as the user gave it.
void EndDryRun(std::string_view shown, std::string_view typed);
// Removes the copy; safe to call from a signal handler: it uses only what
// BeginDryRun prepared for it.
void RemoveDryRunCopy();
