#include "intake/placement.h"

void PlaceQuote(RunState&, const Text80&) {}
