#include "history/merge.h"

void DateToKey(Text80&) {}
void SpacesToCommas(Text80&) {}
void MergeQuote(RunState&, const std::string&, const Text80&, bool) {}
