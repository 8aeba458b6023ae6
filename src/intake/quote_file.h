#pragma once
// Intake: reading quote files, naming each quote's contract, placing the quote.
// This file: one quote file read line by line.

#include <string_view>

#include "state/run_state.h"
#include "text/text80.h"

enum class QuoteForm { kNone, kSpace, kComma, kIndex };

// Which vendor form a quote line is in, tested in the fixed order.
QuoteForm ClassifyQuoteLine(const Text80& line);
// The canonical futures line of a comma-form line in quote file fileName.
Text80 NormaliseCommaLine(const Text80& line, const Text80& fileName);
// The canonical index line of an index-form line in quote file fileName.
Text80 NormaliseIndexLine(const Text80& line, const Text80& fileName, const Text80& year2);

// The two-digit year of index quote file fileName (INDX + MMDD): the current
// year, or the year before when MMDD is later than today's month and day,
// since no vendor file is dated in the future.
Text80 IndexFileYear2(const Text80& fileName, const Text80& currentYear2, int month, int day);

// Reads one quote file (quoteDir + name) and places every line that matches
// a form and is of the run's kind (the first such line of the run sets it);
// polls the keyboard after each line. answerKey 'Y' ends the run. A file read
// to its end without a line in a form says so.
// foundPath, when given, is the host path of the entry the search found for
// name: that entry is read, whatever quoteDir + name would resolve to.
// fullName is the name as found, which name may hold cut at 80 characters;
// the messages show its end where it is too long for a line.
void ProcessQuoteFile(RunState& state, const Text80& name, std::string_view foundPath = {},
                      std::string_view fullName = {});
