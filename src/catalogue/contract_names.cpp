/*
 * Converts month numbers, month codes and next-year letters by their shared position in two
 * parallel twelve-letter strings, and rewrites contract file names with them. UpgradeContractName
 * inserts a dash and the run's year digit, then passes the name to FixContractName, which settles
 * letter and digit against the run state. Both change their own copy of the name.
 */
#include "catalogue/contract_names.h"

#include <string_view>

namespace {

// 0..11 for a next-year month letter, -1 for any other character.
int NextYearIndex(char c) {
  for (int i = 0; i < 12; ++i) {
    if (kNextYearLetters[i] == c) return i;
  }
  return -1;
}

bool Less(char a, char b) { return static_cast<unsigned char>(a) < static_cast<unsigned char>(b); }

// Position of the first "." or, for a name without one, the position just
// past its end: both leave the month letter and year digit right before it.
int StopPosition(const Text80& name) {
  int p = name.Pos(".");
  return p != 0 ? p : name.Length() + 1;
}

}  // namespace

char NextYearLetterOf(char monthCode) {
  for (int i = 0; i < 12; ++i) {
    if (kMonthCodes[i] == monthCode) return kNextYearLetters[i];
  }
  return monthCode;
}

bool IsMonthLetter(char c) {
  return c != '\0' && (std::string_view(kMonthCodes).find(c) != std::string_view::npos ||
                       std::string_view(kNextYearLetters).find(c) != std::string_view::npos);
}

char MonthCodeOfMonth(const Text80& month) {
  std::string_view text = month.View();
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i == text.size()) return '?';
  int value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return '?';
    value = value * 10 + (text[i] - '0');
    // Stopping here also keeps a long digit string from overflowing value; leading zeros still
    // pass, so "03" gives H.
    if (value > 12) return '?';
  }
  if (value < 1) return '?';
  return kMonthCodes[value - 1];
}

Text80 FixContractName(const RunState& state, Text80 name) {
  char nextDigit = static_cast<char>(state.yearDigit + 1);
  // After '9' the digit wraps to '0'.
  if (nextDigit < '0' || nextDigit > '9') nextDigit = '0';

  int p = StopPosition(name);
  char monthLetter = name.At(p - 2);
  int nextYear = NextYearIndex(monthLetter);
  // The month codes ascend through the alphabet, so comparing characters compares months: one
  // before the quote month belongs to next year.
  if (nextYear >= 0 || Less(monthLetter, state.quoteMonthCode)) name.Set(p - 1, nextDigit);
  if (nextYear >= 0) name.Set(p - 2, kMonthCodes[nextYear]);
  return name;
}

Text80 UpgradeContractName(const RunState& state, Text80 name) {
  int p = StopPosition(name);
  // With yearDigit '3', SPC.PRN becomes SP-C.PRN, SP-C3.PRN and finally SP-H4.PRN.
  name.Insert("-", p - 1);
  name.Insert(std::string_view(&state.yearDigit, 1), p + 1);
  return FixContractName(state, name);
}

bool IsPlainHistoryName(std::string_view name) {
  size_t dot = name.find('.');
  // A leading dot is refused, which also rules out "..".
  if (dot == 0 || name.empty()) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return false;
    if (c == '\\' || c == '/' || c == ':' || c == '*' || c == '?') return false;
  }
  return true;
}
