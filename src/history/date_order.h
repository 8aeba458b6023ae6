#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

// The order of dates in history files. Keys keep their two-digit year; it
// is read as POSIX strptime reads %y: 69 to 99 are 1969 to 1999, 00 to 68
// are 2000 to 2068, so a history kept across 2000 stays in calendar order.
// A text whose first two bytes are not both digits orders as a year of the
// 1900s, by its bytes.

// Whether the text's year is one of 2000 to 2068.
bool InCenturyOf2000(std::string_view date);

// Dates of any length: the century first, then the bytes, a leading part
// first. Equal only when the texts are equal.
std::strong_ordering CompareDates(std::string_view a, std::string_view b);

// The date key (the first six bytes of text) in one word that orders as
// CompareDates orders the keys: the century, the bytes, then the length.
// Distinct keys give distinct words, NUL bytes included; no word is ~0.
uint64_t DateKeyWord(std::string_view text);

// Whether the key's first six bytes are a real calendar date YYMMDD, the
// year read as above (2000 is a leap year).
bool IsCalendarDate(std::string_view key);
// REQUIRES: IsCalendarDate(key). Days from 1 January 1969 on.
int32_t DayNumber(std::string_view key);
