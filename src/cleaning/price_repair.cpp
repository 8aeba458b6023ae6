#include "cleaning/price_repair.h"

const ReferenceScale ReferenceScaleTable[18] = {};
int NthPosition(std::string_view, std::string_view, int) { return 0; }
double NormaliseReferenceClose(const RunState&, double close) { return close; }
Text80 RepairPrices(const RunState&, const Text80& record, const Text80&) { return record; }
