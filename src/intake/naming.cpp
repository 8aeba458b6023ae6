#include "intake/naming.h"

char MonthCodeOfMonth(const Text80&) { return '?'; }
Text80 FixContractName(const RunState&, Text80 name) { return name; }
Text80 UpgradeContractName(const RunState&, Text80 name) { return name; }
Text80 NameContract(RunState&, const Text80&) { return {}; }
bool IsPlainHistoryName(std::string_view) { return false; }
