#pragma once
// The safety net: the journal of a run's changes, --undo, --last-run, --dry-run.
//
// Taking the last run back (--undo), showing what it changed (--last-run),
// and what a dry run would have changed: the console side of the journal.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal.h"
#include "state/run_state.h"

// Puts back every file the last run in state.historyDir touched, under the
// folder's lock; status 0, or 1 when there is nothing to undo or a file was
// changed since that run (then nothing is changed).
int UndoLastRun(RunState& state);
// Shows what the last run in state.historyDir changed; status 0, or 1 when
// no journal is there.
int ShowLastRun(RunState& state);

// Records of a history file compared by their whole line; a record whose
// date key stayed but whose text changed counts as replaced.
struct RecordCounts {
  int32_t added = 0;
  int32_t removed = 0;
  int32_t replaced = 0;
};
RecordCounts CompareRecords(std::string_view oldBytes, std::string_view newBytes);

// One file as the last run changed it, from the journal and the file now.
struct FileChange {
  std::string name;     // its name after the run
  std::string oldName;  // its name before, when the run renamed it
  bool existedBefore = false;
  bool existsAfter = false;
  bool records = false;  // a history file, whose records are counted
  bool contentChanged = false;
  // Changed since the run (edited, removed, a link put in its place): what
  // the run did to its records cannot be told, and undo refuses it.
  bool changedSince = false;
  RecordCounts counts;
};
std::vector<FileChange> ChangesOfLastRun(const LastRun& lastRun);

// The lines of a summary: one per file, then the totals.
std::vector<std::string> SummaryLines(const std::vector<FileChange>& changes);

// Writes the summary of the journal that this run keeps in hostDir, headed
// as what a dry run in historyDir would have changed.
void ShowDryRunSummary(std::string_view historyDir, std::string_view hostDir, bool stoppedAtError = false);
