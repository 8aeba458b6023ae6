#include "cleaning/index_cleaning.h"

Text80 DropZeroFields(const Text80& record) { return record; }
