#pragma once
// The run, on top: the command line, the run's sequence over the quote files, its end.
// This file: the whole run.

#include <string>
#include <vector>

#include "state/run_state.h"

// The whole run over the command line's parameters; returns the exit status.
// A RunEnd thrown from deep inside is caught here.
int RunKorvane(RunState& state);
int RunKorvane(const std::vector<std::string>& params);
