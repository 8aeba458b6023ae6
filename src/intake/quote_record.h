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

// Whether month, day and a two-digit year (read in the window of the date
// order), each two digits, are a date of the calendar.
bool IsRealDate(std::string_view mm, std::string_view dd, std::string_view yy);

// A futures quote (space or comma form) as its canonical line, with values
// the vendor line's own values after the date (the comma form's rewriting
// may have cut the canonical line at 80), and dataPastColumn80 whether the
// vendor line held more than blanks past its 80th byte. A record is placed
// as the canonical line without trailing blanks, its values one blank apart
// where the canonical line was cut.
QuoteRecord TestFuturesQuote(const Text80& canonical, const std::vector<std::string_view>& values,
                             bool dataPastColumn80);

// Why a line taken for the space form is laid out otherwise, or empty: the
// contract right-aligned in columns 1 to 3 with no blank after its first
// letter, columns 4 and 5 blank, the date's slashes in columns 8 and 11 and
// a blank or the end after column 13. Such a line is never named or placed.
std::string SpaceLayoutFault(const Text80& line);
// The same for the comma form: a symbol of one or two letters padded with
// "_" to three columns, a month letter, the contract year's two digits,
// then the comma in column 7.
std::string CommaLayoutFault(const Text80& line);

// Why an index quote is no record, or empty: the date its quote file's name
// gives (INDX + MMDD, in year year2); the vendor line (trailing blanks not
// counted), which must hold nothing past its 80th byte; its values after the
// symbol, each a price, N/A or empty, at least one not zero; the record they
// make with the date, and the line with the date put in, fitting 80.
std::string IndexQuoteFault(const Text80& fileName, const Text80& year2, std::string_view line,
                            bool dataPastColumn80);
