#include "history/date_order.h"

#include "text/text80.h"

namespace {

constexpr size_t kKeyLength = 6;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool InCenturyOf2000(std::string_view date) {
  if (date.size() < 2 || !IsDigit(date[0]) || !IsDigit(date[1])) return false;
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
  for (size_t i = 0; i < length; ++i) word |= byte(i) << (48 - 8 * i);
  return word | length;
}
