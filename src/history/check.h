#pragma once

#include "state/run_state.h"

// korvane --check: reads every *.PRN entry of state.historyDir as the merge
// reads it and reports, file by file, what the next final stage or -c would
// mend and what no run mends. Changes nothing: no file, no journal. Takes
// the folder's lock; a folder that is not there ends as an ordinary run's
// does. Returns the status: 0 when no file has a finding, else 1.
int CheckHistoryFolder(RunState& state);
