/*
 * Converts between text and double. ReadNumber skips leading spaces and takes the rest only if
 * NumberLength covers all of it; other text reads as 0, so a caller cannot tell bad text from a
 * real zero. FourDecimals goes the other way.
 */
#include "run/numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a well-formed number at the start of text, or 0 when there is none.
size_t NumberLength(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t intDigits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++intDigits;
  size_t fracDigits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return 0;
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    size_t expDigits = 0;
    while (j < text.size() && IsDigit(text[j])) ++j, ++expDigits;
    // An E without digits spoils the whole number: "1E+" gives 0, not the length of "1".
    if (expDigits == 0) return 0;
    i = j;
  }
  return i;
}

}  // namespace

double ReadNumber(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  std::string_view rest = text.substr(start);
  if (rest == ".") return 0;
  size_t n = NumberLength(rest);
  if (n == 0 || n != rest.size()) return 0;
  std::string copy(rest);
  errno = 0;
  double value = std::strtod(copy.c_str(), nullptr);
  // "1E999" overflows to infinity and reads as 0; an underflow can set ERANGE too, but its tiny
  // value is kept.
  if (errno == ERANGE && std::isinf(value)) return 0;
  if (!std::isfinite(value)) return 0;
  return value;
}

std::string FourDecimals(double value) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.4f", value);
  std::string text(buffer);
  // -0.00001 rounds to "-0.0000", so the sign is dropped.
  if (text == "-0.0000") return "0.0000";
  return text;
}
