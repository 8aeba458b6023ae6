#include "intake/quote_record.h"

#include <algorithm>

#include "history/date_order.h"
#include "text/numbers.h"

namespace {

constexpr size_t kValues = 6;
constexpr size_t kPrices = 4;
constexpr size_t kMostPriceDigits = 11;  // before the point
constexpr size_t kMostCountDigits = 12;
constexpr size_t kShownValue = 20;
constexpr size_t kKeyLength = 6;  // YYMMDD

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit);
}

// An optional "-", digits with at most one ".", at most eleven before it:
// no sign but the minus, no exponent, no thousands comma, nothing else.
bool IsPrice(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) return false;
  if (whole.size() > kMostPriceDigits) return false;
  return std::all_of(whole.begin(), whole.end(), IsDigit) &&
         std::all_of(fraction.begin(), fraction.end(), IsDigit);
}

bool IsCount(std::string_view text) { return AllDigits(text) && text.size() <= kMostCountDigits; }

// The record the merge makes from these values: the key and each value after
// a comma; a price that the repair rewrites takes its four-decimal form,
// which may be longer than the vendor's.
size_t RecordLength(const std::vector<std::string_view>& values) {
  size_t asGiven = kKeyLength;
  size_t repaired = kKeyLength;
  for (size_t i = 0; i < values.size(); ++i) {
    asGiven += 1 + values[i].size();
    repaired += 1 + (i < kPrices ? std::max(values[i].size(), FourDecimals(ReadNumber(values[i])).size())
                                 : values[i].size());
  }
  return std::max(asGiven, repaired);
}

// Whether part is what a cut at its end leaves of values: the same values,
// the last one perhaps shortened, and perhaps fewer of them.
bool CutFrom(const std::vector<std::string_view>& part, const std::vector<std::string_view>& values) {
  if (part.size() > values.size()) return false;
  for (size_t i = 0; i < part.size(); ++i) {
    if (i + 1 < part.size() ? part[i] != values[i] : !values[i].starts_with(part[i])) return false;
  }
  return true;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string_view> QuoteValues(std::string_view text, bool commasSeparate) {
  std::vector<std::string_view> values;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ' || (commasSeparate && text[i] == ',')) {
      if (i > start) values.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return values;
}

bool IsRealDate(std::string_view mm, std::string_view dd, std::string_view yy) {
  if (mm.size() != 2 || dd.size() != 2 || yy.size() != 2) return false;
  std::string key;
  key.append(yy).append(mm).append(dd);
  return IsCalendarDate(key);
}

QuoteRecord TestFuturesQuote(const Text80& canonical, const std::vector<std::string_view>& vendorValues,
                             bool dataPastColumn80) {
  const std::string_view line = canonical.View();
  const std::vector<std::string_view> own =
      QuoteValues(line.substr(std::min<size_t>(line.size(), 13)), false);
  // The vendor's values stand for the canonical line's only where its
  // rewriting cut them at 80; otherwise the canonical line is what is judged.
  const bool cut = own != vendorValues && CutFrom(own, vendorValues);
  const std::vector<std::string_view>& values = cut ? vendorValues : own;
  // MM/DD/YY in positions 6 to 13 and nothing joined to it: 01/29/1993 is no
  // date of that form.
  const bool dated = line.size() >= 13 && line[7] == '/' && line[10] == '/' &&
                     (line.size() == 13 || line[13] == ' ') &&
                     IsRealDate(line.substr(5, 2), line.substr(8, 2), line.substr(11, 2));
  if (!dated) return {{}, "no real date"};
  // What lies past the cut is not known, so nothing else can be judged.
  if (dataPastColumn80) return {{}, "line longer than 80 characters"};
  if (values.size() != kValues) {
    return {{}, std::to_string(values.size()) + (values.size() == 1 ? " value" : " values") + ", 6 wanted"};
  }
  for (size_t i = 0; i < kValues; ++i) {
    if (i < kPrices ? IsPrice(values[i]) : IsCount(values[i])) continue;
    return {{}, "not a number: " + std::string(values[i].substr(0, kShownValue))};
  }
  double low = 0;
  double high = 0;
  for (size_t i = 0; i < kPrices; ++i) {
    const double price = ReadNumber(values[i]);
    low = i == 0 ? price : std::min(low, price);
    high = i == 0 ? price : std::max(high, price);
  }
  // A close tenfold off its own high and low is a typing error, not a scale.
  if (low > 0 && high > 10 * low) return {{}, "prices more than tenfold apart"};
  if (RecordLength(values) > static_cast<size_t>(Text80::kCapacity)) {
    return {{}, "record longer than 80 characters"};
  }

  if (!cut) return {Text80(TrimRight(line)), ""};
  std::string compact(line.substr(0, 13));
  for (std::string_view value : values) {
    compact += ' ';
    compact += value;
  }
  // The record would fit, but not the line it is placed from.
  if (compact.size() > static_cast<size_t>(Text80::kCapacity)) {
    return {{}, "line longer than 80 characters once rewritten"};
  }
  return {Text80(compact), ""};
}

std::string SpaceLayoutFault(const Text80& line) {
  const std::string_view text = line.View();
  const auto at = [&](size_t i) { return i < text.size() ? text[i] : ' '; };
  // The contract: right-aligned, so no blank follows its first letter.
  size_t first = 0;
  while (first < 3 && at(first) == ' ') ++first;
  for (size_t i = first; i < 3; ++i) {
    if (at(i) == ' ') return "no layout";
  }
  if (at(3) != ' ' || at(4) != ' ') return "no layout";
  // The date's place: its digits are judged as a date.
  if (at(7) != '/' || at(10) != '/' || (text.size() > 13 && text[13] != ' ')) return "no layout";
  return {};
}

std::string CommaLayoutFault(const Text80& line) {
  const std::string_view text = line.View();
  const auto letter = [&](size_t i) { return i < text.size() && text[i] >= 'A' && text[i] <= 'Z'; };
  const auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
  const bool symbol = letter(0) && (letter(1) || at(1) == '_') && at(2) == '_';
  if (!symbol || !letter(3) || !IsDigit(at(4)) || !IsDigit(at(5)) || at(6) != ',') return "no layout";
  return {};
}

std::string IndexQuoteFault(const Text80& fileName, const Text80& year2, std::string_view line,
                            bool dataPastColumn80) {
  const std::string_view name = fileName.View();
  if (name.size() < 8 || !IsRealDate(name.substr(4, 2), name.substr(6, 2), year2.View())) {
    return "no real date";
  }
  if (dataPastColumn80) return "line longer than 80 characters";
  line = TrimRight(line);
  // Each value stands in its own place: one that is no number would move
  // the ones after it into another field once the zero fields are dropped.
  const size_t comma = line.find(',');
  std::string_view rest = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
  size_t recordLength = kKeyLength;
  for (;;) {
    const size_t end = rest.find(',');
    std::string_view value = rest.substr(0, end);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    value = TrimRight(value);
    if (!value.empty() && value != "N/A") {
      if (!IsPrice(value)) return "not a number: " + std::string(value.substr(0, kShownValue));
      if (ReadNumber(value) != 0) recordLength += 1 + value.size();
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (recordLength == kKeyLength) return "no values";
  if (recordLength > static_cast<size_t>(Text80::kCapacity)) return "record longer than 80 characters";
  // The date goes in with its comma and "!" becomes "$": seven bytes more.
  if (line.size() + 7 > static_cast<size_t>(Text80::kCapacity))
    return "line longer than 80 characters once dated";
  return {};
}
