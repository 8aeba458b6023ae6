#pragma once

#include "state/run_state.h"
#include "text/text80.h"

// Stores a catalogue line unless the same line is stored already.
void AddCatalogueLine(RunState& state, const Text80& line);
// Renames old-form history files, catalogues the rest and writes Symbols.Lst;
// completes its console line with "Done!".
void CatalogueHistoryDirectory(RunState& state);
