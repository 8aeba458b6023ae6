#pragma once
// Intake: reading quote files, naming each quote's contract, placing the quote.
// This file: the history file name of a quote, and an old-form file moved to it.

#include <string_view>

#include "catalogue/contract_names.h"
#include "state/run_state.h"
#include "text/text80.h"

// The history file name for a canonical quote line; for a futures line it
// sets currentSymbol, yearDigit and quoteMonthCode and moves an old-form file.
Text80 NameContract(RunState& state, const Text80& line);
// Whether the quote line names a contract: a futures line must hold a digit
// as its year character. A line that does not names nothing and changes no
// file.
bool NamesContract(const RunState& state, const Text80& line);
