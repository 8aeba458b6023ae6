#pragma once
// Intake: reading quote files, naming each quote's contract, placing the quote.
// This file: one quote brought to its history file.

#include "state/run_state.h"
#include "text/text80.h"

// Brings one canonical quote line to its history file and prints its result
// line.
void PlaceQuote(RunState& state, const Text80& line);
