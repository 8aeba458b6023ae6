#pragma once
// The catalogue: a line for each history file, and Symbols.Lst.
// This file: the tables that describe symbols and months.

// The catalogue's vocabulary, in table order.
extern const char* const FuturesDescriptionTable[80];  // "KW   Wheat (KCBOT)"
struct GrainDescription {
  char letter;
  const char* description;
};
extern const GrainDescription GrainDescriptions[4];
struct MonthLabel {
  char monthCode;
  const char* labelStart;  // "11(Jan"
};
extern const MonthLabel MonthLabelTable[12];
extern const char* const IndexDescriptionTable[111];  // "$DJ     Dow Jones Industrials Average"
