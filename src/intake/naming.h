#pragma once
// Intake: reading quote files, naming each quote's contract, placing the quote.
// This file: the history file name of a quote, and old names upgraded.

#include <string_view>

#include "state/run_state.h"
#include "text/text80.h"

// The next-year month letter of a month code (H gives C); any other
// character is returned as it is.
char NextYearLetterOf(char monthCode);
// Whether c is a month code or a next-year month letter.
bool IsMonthLetter(char c);

// The month code (F..Z) of a month number 1..12; '?' for any other text.
char MonthCodeOfMonth(const Text80& month);
// Resolves the month letter and year digit before the first "." (or at the
// end of a name without one) against yearDigit and quoteMonthCode.
Text80 FixContractName(const RunState& state, Text80 name);
// SPH.PRN -> SP-H3.PRN (year digit resolved).
Text80 UpgradeContractName(const RunState& state, Text80 name);
// The history file name for a canonical quote line; for a futures line it
// sets currentSymbol, yearDigit and quoteMonthCode and moves an old-form file.
Text80 NameContract(RunState& state, const Text80& line);
// Whether the quote line names a contract: a futures line must hold a digit
// as its year character. A line that does not names nothing and changes no
// file.
bool NamesContract(const RunState& state, const Text80& line);
// Whether a name from a quote line is a plain file name that stays inside the
// history directory.
bool IsPlainHistoryName(std::string_view name);
