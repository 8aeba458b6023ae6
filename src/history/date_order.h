#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

// The order of dates in history files. Keys keep their two-digit year; it
// is the year of the hundred years that end 30 years after the clock's
// (CurrentYear): in 2027, 58 to 99 are 1958 to 1999 and 00 to 57 are 2000 to
// 2057; in 2069, 00 to 99 are 2000 to 2099. So a history kept across a
// century stays in calendar order, and a key never names a year far ahead.
// A text whose first two bytes are not both digits orders as a year of the
// window's first century, before every year of its second, by its bytes.

// The first of the hundred years a two-digit year is read in.
int DateWindowStart();
// Whether the text's year lies in the second century the window spans.
bool InLaterCentury(std::string_view date);

// Dates of any length: the century first, then the bytes, a leading part
// first. Equal only when the texts are equal.
std::strong_ordering CompareDates(std::string_view a, std::string_view b);

// The date key (the first six bytes of text) in one word that orders as
// CompareDates orders the keys: the century, the bytes, then the length.
// Distinct keys give distinct words, NUL bytes included; no word is ~0.
uint64_t DateKeyWord(std::string_view text);

// Whether the key's first six bytes are a real calendar date YYMMDD, the
// year read as above (2000 is a leap year, 2100 is none).
bool IsCalendarDate(std::string_view key);
// The key's year as a four-digit year, read as above.
// REQUIRES: the key's first two bytes are digits.
int FullYearOf(std::string_view key);
// REQUIRES: IsCalendarDate(key). Days from 1 January 1900 on.
int32_t DayNumber(std::string_view key);
