#include "catalogue/catalogue_line.h"

Text80 DescribeHistoryFile(const RunState&, std::string_view) { return {}; }
