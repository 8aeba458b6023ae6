#pragma once
// History files: the table of a file's lines and the merge of a quote into it.
// This file: the merge of one quote into its history file.

#include <string>

#include "state/run_state.h"
#include "text/text80.h"

// MM/DD/YY at the start becomes YYMMDD and two blanks, in place; an empty
// text is left alone.
void DateToKey(Text80& text);
// Each run of blanks becomes one comma, in place, unless the text already
// holds a comma.
void SpacesToCommas(Text80& text);

// Places one quote's data into its history file: appends it, or reads the
// file, drops headers, duplicates and the -c range, cleans, replaces or adds
// the record, sorts on the last quote file and rewrites the file whole.
// existed is false when the file is to be created with this record alone.
// Returns true when the file already held the quote's day and -o is off:
// its record was kept and nothing was stored for the quote.
bool MergeQuote(RunState& state, const std::string& historyPath, const Text80& quoteData, bool existed);
