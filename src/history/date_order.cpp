/*
 * Orders history dates that carry two-digit years and turns real ones into day counts.
 * CompareDates and DateKeyWord both settle the century through InCenturyOf2000 before any byte
 * counts, so their orders agree on six-byte keys and must change together. DayNumber checks
 * nothing itself, so IsCalendarDate has to accept the key first.
 */
#include "history/date_order.h"

#include "text/text80.h"

namespace {

constexpr size_t kKeyLength = 6;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int TwoDigits(std::string_view text, size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

int YearOf(std::string_view key) {
  const int yy = TwoDigits(key, 0);
  return yy >= 69 ? 1900 + yy : 2000 + yy;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool InCenturyOf2000(std::string_view date) {
  if (date.size() < 2 || !IsDigit(date[0]) || !IsDigit(date[1])) return false;
  // This limit and the 69 in YearOf are one boundary and must move together.
  return (date[0] - '0') * 10 + (date[1] - '0') <= 68;
}

std::strong_ordering CompareDates(std::string_view a, std::string_view b) {
  const bool laterA = InCenturyOf2000(a);
  const bool laterB = InCenturyOf2000(b);
  if (laterA != laterB) return laterA ? std::strong_ordering::greater : std::strong_ordering::less;
  return Text80::CompareBytes(a, b);
}

uint64_t DateKeyWord(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(text[i])); };
  const size_t length = text.size() < kKeyLength ? text.size() : kKeyLength;
  uint64_t word = static_cast<uint64_t>(InCenturyOf2000(text)) << 56;
  // The first byte lands in bits 48 to 55, under the century bit, so 000101 ranks above 991231.
  // Bytes a short text lacks stay zero; the length in the low byte then tells it from a text with
  // real NULs there.
  for (size_t i = 0; i < length; ++i) word |= byte(i) << (48 - 8 * i);
  return word | length;
}

bool IsCalendarDate(std::string_view key) {
  if (key.size() < kKeyLength) return false;
  for (size_t i = 0; i < kKeyLength; ++i) {
    if (!IsDigit(key[i])) return false;
  }
  const int month = TwoDigits(key, 2);
  const int day = TwoDigits(key, 4);
  // The month is tested first because DaysInMonth indexes its table with it. 000229 passes, 010229
  // fails.
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(YearOf(key), month);
}

int32_t DayNumber(std::string_view key) {
  const int year = YearOf(key);
  const int month = TwoDigits(key, 2);
  int32_t days = TwoDigits(key, 4) - 1;
  // For 700301: 0 for the day, 365 for 1969, then 31 and 28 for the months, giving 424.
  for (int y = 1969; y < year; ++y) days += IsLeapYear(y) ? 366 : 365;
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  return days;
}
