#pragma once
// What every layer shares: the run's one record and the way a run ends.
// This file: the run's record.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "text/text80.h"

// Declared in history/line_table.h; the record holds its two tables by pointer
// so that every layer, the lowest included, may include it.
struct LineTable;
// The host the run works through (host/host.h), handed down in the record
// as the run's other facts are; set by the run before anything uses it.
class Host;

// The one run-wide record of options, directories, counters and the facts of
// the quote being placed.
struct RunState {
  Host* host = nullptr;

  // Command line: parameters 1..n (params[0] is parameter 1).
  std::vector<std::string> params;

  bool overwrite = false;
  bool autoCreateKnown = false;
  bool createMissing = false;
  bool askBeforeCreate = true;
  bool clean = false;
  bool indexMode = false;
  // Set by the folder's catalogue (folderKind) or else by the run's first
  // recognised quote line, with indexMode.
  bool kindSet = false;
  bool folderKind = false;
  // Some quote line of the run was of a known layout: only then is the
  // catalogue written again.
  bool quoteLineSeen = false;
  bool renameStarted = false;
  // The run is made on a private copy of the history folder.
  bool dryRun = false;
  // The run has begun to change a file of the history folder (appended,
  // replaced, created or renamed one): a stop then shows the way back.
  bool changedAFile = false;

  Text80 optionTail;
  Text80 loDate;
  Text80 hiDate;
  Text80 wildcard;
  // Held whole: a cut directory would name another place.
  std::string historyDir;
  std::string quoteDir;
  // The history directory as typed (with its separator): the folder that is
  // used. historyDir is only how it is shown.
  std::string historyDirTyped;

  int32_t fileNumber = 0;
  int32_t fileCount = 0;
  int32_t placedCount = 0;
  // Quotes whose history file was not there and was not created.
  int32_t missingHistoryCount = 0;
  int32_t symbolCount = 0;

  char answerKey = static_cast<char>(255);
  // '\0' until the first futures quote is named: the year is then unknown.
  char yearDigit = '\0';
  char quoteMonthCode = '\0';
  Text80 currentSymbol;
  Text80 lastRecord;
  Text80 currentYear2;

  // Each made by its first user (TableOf): the merge and the catalogue pass.
  std::shared_ptr<LineTable> historyLines;
  std::shared_ptr<LineTable> catalogue;
};

// The history folder as messages name it: "./" where none was given.
inline std::string HistoryDirShown(const RunState& state) {
  return state.historyDir.empty() ? std::string("./") : state.historyDir;
}

// The parameter numbered n from 1; empty beyond the last.
std::string Parameter(const RunState& state, int n);
