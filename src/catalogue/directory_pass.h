#pragma once
// The catalogue: a line for each history file, and Symbols.Lst.
// This file: the pass over the history folder that writes the catalogue.

#include "state/run_state.h"
#include "text/text80.h"

// Stores a catalogue line unless the same line is stored already.
void AddCatalogueLine(RunState& state, const Text80& line);
// The kind the folder's Symbols.Lst gives it ("List of Existing Index
// Symbols" or "... Futures Symbols"): it sets the run's kind before the first
// quote line, so a line of the other kind is never placed there. A folder
// without a catalogue, or with one of neither title, has no kind.
void ReadFolderKind(RunState& state);
// Renames old-form history files, catalogues the rest and writes Symbols.Lst;
// completes its console line with "Done!".
void CatalogueHistoryDirectory(RunState& state);
