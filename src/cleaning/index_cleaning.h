#pragma once
// Cleaning records: prices at the wrong scale, zero fields of index records.
// This file: the zero fields of index records.

#include "text/text80.h"

// The index record without its zero and non-numeric fields; writes one
// progress dot.
Text80 DropZeroFields(const Text80& record);
