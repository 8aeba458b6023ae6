/*
 * Two-digit years are placed in a hundred-year window derived from CurrentYear, and ordering,
 * validation and day counting all build on that placement. Ordering accepts any text because
 * InLaterCentury checks for digits itself, while DayNumber relies on IsCalendarDate having passed.
 * Words from DateKeyWord compare correctly with each other only if they were built under the same
 * window.
 */
#include "history/date_order.h"

#include "host/files.h"
#include "text/text80.h"

namespace {

constexpr size_t kKeyLength = 6;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int TwoDigits(std::string_view text, size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

int DateWindowStart() { return CurrentYear() + 30 - 99; }

bool InLaterCentury(std::string_view date) {
  if (date.size() < 2 || !IsDigit(date[0]) || !IsDigit(date[1])) return false;
  // With a window from 1958, 57 is later and 58 is not; a window starting at 2000 makes no year
  // later.
  return TwoDigits(date, 0) < DateWindowStart() % 100;
}

int FullYearOf(std::string_view key) {
  const int start = DateWindowStart();
  const int yy = TwoDigits(key, 0);
  const int century = start - start % 100;
  return yy >= start % 100 ? century + yy : century + 100 + yy;
}

std::strong_ordering CompareDates(std::string_view a, std::string_view b) {
  const bool laterA = InLaterCentury(a);
  const bool laterB = InLaterCentury(b);
  if (laterA != laterB) return laterA ? std::strong_ordering::greater : std::strong_ordering::less;
  return Text80::CompareBytes(a, b);
}

uint64_t DateKeyWord(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(text[i])); };
  const size_t length = text.size() < kKeyLength ? text.size() : kKeyLength;
  uint64_t word = static_cast<uint64_t>(InLaterCentury(text)) << 56;
  for (size_t i = 0; i < length; ++i) word |= byte(i) << (48 - 8 * i);
  // The length sits below the sixth byte, so a short key sorts before the same key followed by NUL
  // bytes.
  return word | length;
}

bool IsCalendarDate(std::string_view key) {
  if (key.size() < kKeyLength) return false;
  for (size_t i = 0; i < kKeyLength; ++i) {
    if (!IsDigit(key[i])) return false;
  }
  const int month = TwoDigits(key, 2);
  const int day = TwoDigits(key, 4);
  // The month range is tested first because DaysInMonth indexes its table with month - 1.
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(FullYearOf(key), month);
}

int32_t DayNumber(std::string_view key) {
  const int year = FullYearOf(key);
  const int month = TwoDigits(key, 2);
  int32_t days = TwoDigits(key, 4) - 1;
  // Leap years up to a year, counted from year 1.
  const auto leaps = [](int through) { return through / 4 - through / 100 + through / 400; };
  // Only earlier years' leap days are added here; DaysInMonth supplies this year's. For 1 March
  // 2000: 36500 + 24, then 31 + 29, gives 36584.
  days += 365 * (year - 1900) + leaps(year - 1) - leaps(1899);
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  return days;
}
