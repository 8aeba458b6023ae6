#pragma once
// The catalogue: a line for each history file, and Symbols.Lst.
// This file: the catalogue line of one history file.

#include <string_view>

#include "state/run_state.h"
#include "text/text80.h"

// The catalogue line for a history file name, with or without directory.
Text80 DescribeHistoryFile(const RunState& state, std::string_view fileName);
