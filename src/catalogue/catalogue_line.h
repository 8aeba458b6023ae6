#pragma once

#include <string_view>

#include "state/run_state.h"
#include "text/text80.h"

// The catalogue line for a history file name, with or without directory.
Text80 DescribeHistoryFile(const RunState& state, std::string_view fileName);
