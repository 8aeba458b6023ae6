#pragma once
// The run, on top: the command line, the run's sequence over the quote files, its end.
// This file: the whole run.

#include <string>
#include <vector>

#include "host/host.h"
#include "state/run_state.h"

// The whole run over the command line's parameters; returns the exit status.
// A RunEnd thrown from deep inside is caught here.
// host is the one the run works through (and hands down in state.host).
int RunKorvane(RunState& state, Host& host);
int RunKorvane(const std::vector<std::string>& params, Host& host);
