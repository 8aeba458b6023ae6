#pragma once

#include "run/run_state.h"
#include "run/text80.h"

// Whether some parameter from the second on contains option; tail gets the
// last such parameter less as many leading bytes as option has.
bool FindOption(const RunState& state, std::string_view option, Text80& tail);

// Reads the switches and the -c date range, announcing each on the console.
void ReadOptions(RunState& state);

// Sets historyDir (the first of parameters 2 to 4 that holds a separator,
// closed by one and upper-cased) and quoteDir (the wildcard's directory part).
void ReadDirectories(RunState& state);
