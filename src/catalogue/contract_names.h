#pragma once
// The catalogue: a line for each history file, and Symbols.Lst.
// This file: the names of futures contracts' history files (SP-H3.PRN), which
// the catalogue reads and upgrades and the naming of quotes makes.

#include <string_view>

#include "state/run_state.h"
#include "text/text80.h"

// The month codes, January to December, and the letters that stand for the
// same months of the next year.
inline constexpr char kMonthCodes[] = "FGHJKMNQUVXZ";
inline constexpr char kNextYearLetters[] = "ABCDEILOPRST";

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
// Whether a name from a quote line is a plain file name that stays inside the
// history directory.
bool IsPlainHistoryName(std::string_view name);
