#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/text80.h"

// Whether a quote line is a record, the one thing a history file may take:
// a real date, six values in their forms, prices of one scale, and a record
// that fits its 80 characters. A line that is not one is never placed; it
// gets one line saying why.

// The test's verdict: the canonical line to place, or why there is none.
struct QuoteRecord {
  Text80 line;        // when fault is empty
  std::string fault;  // "no real date", "5 values, 6 wanted", ...
};

// The values of a quote line: its words between blanks, and, when
// commasSeparate, between commas too (empty ones dropped either way).
std::vector<std::string_view> QuoteValues(std::string_view text, bool commasSeparate);

// Whether month, day and a two-digit year (69 to 99 in the 1900s, 00 to 68 in
// the 2000s), each two digits, are a date of the calendar.
bool IsRealDate(std::string_view mm, std::string_view dd, std::string_view yy);

// A futures quote (space or comma form) as its canonical line, with values
// the vendor line's own values after the date (the comma form's rewriting
// may have cut the canonical line at 80), and dataPastColumn80 whether the
// vendor line held more than blanks past its 80th byte. A record is placed
// as the canonical line without trailing blanks, its values one blank apart
// where the canonical line was cut.
QuoteRecord TestFuturesQuote(const Text80& canonical, const std::vector<std::string_view>& values,
                             bool dataPastColumn80);

// Why an index quote is no record, or empty: the date its quote file's name
// gives (INDX + MMDD, in year year2), and the vendor line (of lineLength
// bytes, trailing blanks not counted) with the date put in fitting 80.
std::string IndexQuoteFault(const Text80& fileName, const Text80& year2, size_t lineLength,
                            bool dataPastColumn80);
