#include "catalogue/directory_pass.h"

#include "run/console.h"

void AddCatalogueLine(RunState&, const Text80&) {}

// Until the directory pass lands: only its closing word.
void CatalogueHistoryDirectory(RunState&) { WriteLine("Done!"); }
