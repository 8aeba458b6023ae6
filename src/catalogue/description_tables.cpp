/*
 * Supplies the catalogue's lookup tables, scanned in full: the last match wins.
 */
#include "catalogue/description_tables.h"

const char* const FuturesDescriptionTable[80] = {};
const GrainDescription GrainDescriptions[4] = {};
const MonthLabel MonthLabelTable[12] = {};
const char* const IndexDescriptionTable[111] = {};
