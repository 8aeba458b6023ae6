#include "history/line_table.h"

void ClearLines(LineTable&) {}
void FreeLines(LineTable&) {}
void StoreLine(LineTable&, int, const Text80&) {}
bool HasKey(const LineTable&, const Text80&, int, int, int) { return false; }
void SortLines(LineTable&, int, int, int, int) {}
const Text80& LineAt(const LineTable& table, int slot) { return *table.slots[slot]; }
