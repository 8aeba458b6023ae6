// The model of model.h: each function follows its rule step by step, with
// no shortcut a faster program would take.
#include "model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace model {

namespace {

// Declared ahead of the include because the tables kModelFutures and kModelIndexes are read
// through this type further down. CatalogueLine compares the code with a file's base name, whole
// for an index and by its first two characters for futures.
struct ModelTableRow {
  const char* code;
  const char* description;
};
#include "model_tables.inc"

struct GrainRow {
  char letter;
  const char* description;
};
// Looked up by the first character of a four-character base name such as C-H9. Other lengths go to
// the two-character futures codes instead.
constexpr GrainRow kGrains[] = {
    {'C', "Corn (CBOT)"}, {'O', "Oats (CBOT)"}, {'S', "Soybeans (CBOT)"}, {'W', "Wheat (CBOT)"}};

// Each label starts with a two-digit sort code that rises from January to December, so plain text
// order puts the months in calendar order. The bracket is left open because CatalogueLine adds the
// year digit and closes it, as in 13(Mar9).
constexpr const char* kMonthLabels[] = {"11(Jan", "12(Feb", "13(Mar", "14(Apr", "15(May", "16(Jun",
                                        "17(Jul", "18(Aug", "19(Sep", "21(Oct", "22(Nov", "23(Dec"};

struct ThresholdRow {
  const char* symbol;
  double threshold;
};
// A one-letter symbol carries its blank in front, as " C", since the lookup is an exact
// comparison. A reference close below the threshold is multiplied by 100 before it is compared:
// for HU a close of 0.6 counts as 60.
constexpr ThresholdRow kThresholds[] = {{"HU", 5}, {"LC", 5}, {"FC", 5}, {"PB", 5},  {"SE", 1},  {"SB", 1},
                                        {"NG", 5}, {"HO", 5}, {"PN", 5}, {" S", 15}, {" C", 10}, {" W", 10},
                                        {"BP", 5}, {"AD", 5}, {"CD", 5}, {"DM", 5},  {"SF", 5},  {"JY", 5}};

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The byte at a 1-based position, 0 past either end.
char At(std::string_view s, size_t pos) { return pos >= 1 && pos <= s.size() ? s[pos - 1] : '\0'; }

// The first six bytes, which hold YYMMDD in a record. A shorter line is its own key and an empty
// line has an empty key, so callers need no length check.
std::string Key(std::string_view line) { return std::string(line.substr(0, 6)); }

// The index counts from 0, so it also selects the row of kMonthLabels and kNextYearLetters. A
// character that is no month code gives -1, which each caller tests before indexing.
int MonthIndexOfCode(char c) {
  for (int i = 0; i < 12; ++i) {
    if (kMonthCodes[i] == c) return i;
  }
  return -1;
}
int MonthIndexOfNextYear(char c) {
  for (int i = 0; i < 12; ++i) {
    if (kNextYearLetters[i] == c) return i;
  }
  return -1;
}

// Shared by Dated and FullYear, so key order and calendar dates use one window. It has to be set
// before a merge or check, and changing it between two calls changes how the same two-digit years
// compare.
int clockYear = 2027;

// The text as the date order sees it: which of the window's two centuries
// in front. The window is the hundred years up to 30 after the clock's year,
// so its first year's last two digits split the two-digit years in two.
std::string Dated(std::string_view text) {
#if KORVANE_MODEL_DECADES
  // With the clock at 2027 the window runs from 1958 to 2057, so 58 to 99 get a 0 in front and 00
  // to 57 a 1. Thus 991231 becomes 0991231 and sorts before 1000103, made from 000103. Text that
  // does not begin with two digits gets a 0.
  const int firstYear = clockYear + 30 - 99;
  const bool digits = text.size() >= 2 && Digit(text[0]) && Digit(text[1]);
  const bool second = digits && (text[0] - '0') * 10 + (text[1] - '0') < firstYear % 100;
  return (second ? "1" : "0") + std::string(text);
#else
  // Without the window, keys compare as plain bytes and 000103 comes before 991231.
  return std::string(text);
#endif
}

}  // namespace

void SetClockYear(int year) { clockYear = year; }

std::string Cut(std::string_view text) { return std::string(text.substr(0, kCap)); }

// Checks the whole text against a strict grammar first and lets strtod convert it only afterwards.
// strtod alone would stop at the first odd character and would also accept words such as inf and
// nan. Anything outside the grammar gives 0, so a bad field and a true zero look the same to
// callers.
double Number(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  const size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t before = 0, after = 0;
  while (i < text.size() && Digit(text[i])) ++i, ++before;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && Digit(text[i])) ++i, ++after;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" are numbers, "." and
  // "-" are not.
  if (before + after == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < text.size() && Digit(text[i])) ++i, ++exponent;
    // An exponent letter without digits spoils the whole number: "1e" gives 0, where strtod would
    // return 1.
    if (exponent == 0) return 0;
  }
  // Leading blanks were skipped, but a trailing one is not part of a number, so "12 " gives 0.
  if (i != text.size()) return 0;
  std::string number(text.substr(start));
  double value = std::strtod(number.c_str(), nullptr);
  // A number too large for a double comes back from strtod as infinity and counts as 0, so no
  // infinite price reaches the comparisons.
  return std::isfinite(value) ? value : 0;
}

std::string FourDecimals(double value) {
  // The largest double has 309 digits before the point; with sign, point, four decimals and the
  // closing NUL it still fits in 400.
  std::vector<char> buffer(400);
  int n = std::snprintf(buffer.data(), buffer.size(), "%.4f", value);
  std::string text(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
  // A tiny negative value such as -0.00001 prints as -0.0000, and the sign is dropped so that zero
  // has one form.
  return text == "-0.0000" ? "0.0000" : text;
}

// A record with n commas gives n + 1 fields, empty ones included, so the result holds at least one
// element even for an empty record. Callers rely on that when they use the first field or step
// past it.
std::vector<std::string> Fields(std::string_view record) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (;;) {
    size_t comma = record.find(',', from);
    if (comma == std::string_view::npos) {
      fields.emplace_back(record.substr(from));
      return fields;
    }
    fields.emplace_back(record.substr(from, comma - from));
    from = comma + 1;
  }
}

// A text that already holds a comma is left alone, blanks and all. Otherwise each run of blanks
// becomes one comma: "990104  12.5 13" turns into "990104,12.5,13". A leading or trailing run
// gives a comma too.
std::string BlanksToCommas(std::string text) {
  if (text.find(',') != std::string::npos) return text;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ' ') {
      out += text[i];
    } else if (i == 0 || text[i - 1] != ' ') {
      out += ',';
    }
  }
  return out;
}

// Moves the date into key order and then joins the values with commas: "12/31/99 1 2" becomes
// "991231   1 2" and then "991231,1,2". The two blanks after the key keep the length at eight, so
// nothing behind the date shifts. A text under eight bytes has no full date and keeps its order.
std::string FuturesRecord(std::string_view quoteData) {
  std::string text = Cut(quoteData);
  if (text.size() >= 8) {
    // MM/DD/YY: month at 1-2, day at 4-5, year at 7-8.
    std::string key = {text[6], text[7], text[0], text[1], text[3], text[4], ' ', ' '};
    text.replace(0, 8, key);
  }
  return BlanksToCommas(text);
}

// Drops each field that Number reads as 0, which includes text and empty fields:
// "990104,0,12.5,N/A" becomes "990104,12.5". The first field is judged like the rest, so a key
// that reads as zero goes too and the record's key changes.
std::string WithoutZeroFields(std::string_view record) {
  std::string out;
  for (const std::string& field : Fields(record)) {
    if (Number(field) != 0) out += field + ",";
  }
  // The cut comes before the last comma is removed. Fields that fill the limit exactly have lost
  // their comma to the cut already, and the test on the next line then finds nothing to take off.
  out = Cut(out);
  if (!out.empty() && out.back() == ',') out.pop_back();
  return out;
}

// The symbol must match byte for byte, blank included. 0 means the symbol has no threshold, and
// ComparedCloses then leaves the reference close as it is.
double ReferenceThreshold(std::string_view symbol) {
  for (const ThresholdRow& row : kThresholds) {
    if (symbol == row.symbol) return row.threshold;
  }
  return 0;
}

// 0 stands for no usable close, and the scale tests take a close of 0 or less as not comparable. A
// record of five fields gives 0 even when the fifth is a number, because no comma ends it.
double CloseOf(std::string_view record) {
  std::vector<std::string> fields = Fields(record);
  // Five commas at least: the close is the fifth field and a comma ends it.
  return fields.size() >= 6 ? Number(fields[4]) : 0;
}

namespace {

// The record's close and the reference's as they are compared.
struct Closes {
  double record, reference;
};
// With no reference the record is compared with itself, yet the threshold still applies to the
// reference side. A first HU record closing at 0.6 is thus measured against 60 and found a
// hundredfold too small.
Closes ComparedCloses(std::string_view symbol, std::string_view record, std::string_view reference) {
  double close = CloseOf(record);
  double referenceClose = reference.empty() ? close : CloseOf(reference);
  double threshold = ReferenceThreshold(symbol);
  if (threshold > 0 && referenceClose < threshold) referenceClose *= 100;
  return {close, referenceClose};
}

}  // namespace

// Both comparisons are strict, so a close of exactly ten times the reference is not off. A missing
// or negative close on either side is no evidence of a slip and gives false.
bool TenfoldOff(std::string_view symbol, std::string_view record, std::string_view reference) {
  Closes c = ComparedCloses(symbol, record, reference);
  if (c.record <= 0 || c.reference <= 0) return false;
  return 10 * c.record < c.reference || 10 * c.reference < c.record;
}

// Gives the number the four prices are multiplied by, with 1 for no change. Against a reference of
// 60, a close of 0.62 gives 100 and one of 6200 gives 0.01.
double ScaleFactor(std::string_view symbol, std::string_view record, std::string_view reference) {
  Closes c = ComparedCloses(symbol, record, reference);
  if (c.record <= 0 || c.reference <= 0) return 1;
#if KORVANE_MODEL_REPORTS
  if (!TenfoldOff(symbol, record, reference)) return 1;
  const double root = std::sqrt(10.0);
  // After the shift the close must lie within a factor of the square root of ten of the reference,
  // on either side. Against 60, a close of 2 is more than tenfold off, but 200 is above the bound
  // of about 189.7 and 0.02 is far below it, so the factor stays 1.
  auto sameMarket = [&](double close) { return close <= root * c.reference && c.reference <= root * close; };
  if (sameMarket(c.record * 100)) return 100;
  if (sameMarket(c.record / 100)) return 0.01;
  return 1;
#else
  // In this setting each record more than tenfold off is taken for a hundredfold slip, however
  // well the shifted price fits.
  if (10 * c.record < c.reference) return 100;
  if (10 * c.reference < c.record) return 0.01;
  return 1;
#endif
}

// Gives text just for a record that is tenfold off and that ScaleFactor still leaves alone. A
// close of 2 against 60 gives "1/30 of", and 1800 against 60 gives "30 times". Empty means there
// is nothing to report.
std::string StandingRatio(std::string_view symbol, std::string_view record, std::string_view reference) {
#if KORVANE_MODEL_REPORTS
  if (!TenfoldOff(symbol, record, reference) || ScaleFactor(symbol, record, reference) != 1) return "";
  Closes c = ComparedCloses(symbol, record, reference);
  std::vector<char> buffer(400);
  if (c.record > c.reference) {
    std::snprintf(buffer.data(), buffer.size(), "%.0f times", std::round(c.record / c.reference));
  } else {
    std::snprintf(buffer.data(), buffer.size(), "1/%.0f of", std::round(c.reference / c.record));
  }
  return buffer.data();
#else
  (void)symbol, (void)record, (void)reference;
  return "";
#endif
}

namespace {

// The repaired form, whatever its length.
std::string WholeRepair(std::string_view symbol, std::string_view record, std::string_view reference) {
  // The price fields are written with four decimals even when the factor is 1, so 12.5 becomes
  // 12.5000. A price field that is no number becomes 0.0000. The date, the fields after the close
  // and the last field keep their text.
  double factor = ScaleFactor(symbol, record, reference);
  std::vector<std::string> fields = Fields(record);
  std::string out;
  // Every field but the last is followed by a comma; fields 1 to 4 are the
  // open, high, low and close.
  for (size_t i = 0; i < fields.size(); ++i) {
    bool last = i + 1 == fields.size();
    if (!last && i >= 1 && i <= 4) {
      out += FourDecimals(Number(fields[i]) * factor);
    } else {
      out += fields[i];
    }
    if (!last) out += ',';
  }
  return out;
}

}  // namespace

// Measures the repair before any cut, since a cut result would look as if it fitted.
// RepairedPrices and the report in Merge both ask here, so a record is reported as too long
// exactly when it was left unrepaired.
bool RepairWouldNotFit(std::string_view symbol, std::string_view record, std::string_view reference) {
#if KORVANE_MODEL_FILE_EDGES
  return WholeRepair(symbol, record, reference).size() > kCap;
#else
  (void)symbol, (void)record, (void)reference;
  return false;
#endif
}

std::string RepairedPrices(std::string_view symbol, std::string_view record, std::string_view reference) {
  // A repair that is too long is dropped as a whole: the record keeps its scale and its decimals,
  // because cutting it would lose the end of its last fields.
  if (RepairWouldNotFit(symbol, record, reference)) return std::string(record);
  return Cut(WholeRepair(symbol, record, reference));
}

// Leading blanks are allowed, so " 7" and "07" both give 7, but "7 " gives 0. 0 stands for
// anything that is no month from 1 to 12.
int MonthNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i == text.size()) return 0;
  int value = 0;
  for (; i < text.size(); ++i) {
    if (!Digit(text[i])) return 0;
    value = value * 10 + (text[i] - '0');
    // Leaving as soon as the value passes 12 also keeps a long run of digits from overflowing the
    // int.
    if (value > 12) return 0;
  }
  return value;
}

// Turns the old name, symbol and month letter together, into symbol, dash, month and year digit.
// SPH.PRN with year digit 9 gives SP-H9.PRN while the quote's month code is F, but SP-H0.PRN when
// it is M, because H comes before M and so means next year's contract. A name with no usable stem
// gives an empty result.
std::string CurrentFormName(std::string_view oldName, char yearDigit, char quoteMonthCode) {
  size_t dot = oldName.find('.');
  // The month letter stands just before the first ".": it needs one.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string stem(oldName.substr(0, dot));
  std::string rest(oldName.substr(dot));
  char letter = stem.back();
  stem.pop_back();
  // The character after the year digit; 0 when that is no digit (after 9).
  char next = static_cast<char>(yearDigit + 1);
  // The character after 9 is a colon, so the digit wraps to 0: the year after one ending in 9 ends
  // in 0.
  if (!Digit(next)) next = '0';
  char digit = yearDigit;
  int nextYear = MonthIndexOfNextYear(letter);
  if (nextYear >= 0) {
    digit = next;
    // A next-year letter says both things at once, so it is replaced by the plain month code and
    // the year moves on by one, whatever the quote's month is.
    letter = kMonthCodes[nextYear];
  } else if (static_cast<unsigned char>(letter) < static_cast<unsigned char>(quoteMonthCode)) {
    digit = next;
  }
  return Cut(stem + "-" + letter + digit + rest);
}

// Reads fixed columns of the space form: symbol in 1 and 2, month letter in 3, quote month in 6
// and 7, last year digit in 13. "SPH  12/31/98" gives the old name SPH.PRN and the name SP-H9.PRN.
// A line that fails a test returns early, with the fields filled so far and named not set.
Contract FuturesContract(std::string_view line) {
  Contract c;
  std::string symbol = {At(line, 1), At(line, 2)};
  if (symbol == "SL") symbol = "SI";
  c.symbol = symbol;
  c.yearDigit = At(line, 13);
  // The start is held to the line's length because substr throws past the end, and this runs
  // before the length is tested.
  int month = MonthNumber(line.substr(std::min<size_t>(5, line.size()), 2));
  if (line.size() < 13 || !Digit(c.yearDigit) || month == 0) return c;
  c.quoteMonthCode = kMonthCodes[month - 1];
  std::string stem = symbol + At(line, 3);
  // A one-letter symbol loses its blank here. For a stem of blanks alone the search finds nothing
  // and erase clears it all, which the next test catches. A point in the stem is refused because
  // CurrentFormName splits at the first one.
  stem.erase(0, stem.find_first_not_of(' '));
  if (stem.empty() || stem.find('.') != std::string::npos) return c;
  c.oldName = stem + ".PRN";
  c.name = CurrentFormName(c.oldName, c.yearDigit, c.quoteMonthCode);
  c.named = true;
  return c;
}

namespace {

// The comma form's rewriting into the space form, each step's result cut
// at 80 as the program's texts are, or kept whole.
std::string RewriteCommaForm(std::string_view line, std::string_view fileName, bool cut) {
  // The whole rewriting runs once with cuts and once without, on the same steps, so the two
  // results differ just by what the limit takes away.
  auto fit = [cut](std::string text) { return cut ? Cut(text) : text; };
  // Columns 2 to 7 of the file name hold YYMMDD, and from them comes the quote date as MM/DD/YY. A
  // short name supplies blanks, which keeps the date nine bytes long and the columns tested next
  // in place.
  auto nameChar = [&](size_t pos) { return pos <= fileName.size() ? fileName[pos - 1] : ' '; };
  std::string date = {nameChar(4), nameChar(5), '/',         nameChar(6), nameChar(7),
                      '/',         nameChar(2), nameChar(3), ','};
  std::string text =
      fit(std::string(line.substr(0, 7)) + date + std::string(line.substr(std::min<size_t>(7, line.size()))));
  // The contract year after the quote year: the next-year letter.
  if (static_cast<unsigned char>(At(text, 6)) > static_cast<unsigned char>(At(text, 15)) &&
      text.size() >= 4) {
    int month = MonthIndexOfCode(text[3]);
    if (month >= 0) text[3] = kNextYearLetters[month];
  }
  auto erase = [&](size_t pos, size_t count) {
    // Positions count from 1 and one past the end is ignored, so a short line passes through where
    // string::erase would throw.
    if (pos >= 1 && pos <= text.size()) text.erase(pos - 1, count);
  };
  // Takes out the contract year, now expressed by the month letter. "SP_H99,01/04/99,1" becomes
  // "SP_H,01/04/99,1", then "SPH,01/04/99,1", and at the end "SPH  01/04/99  1", with the date in
  // columns 6 to 13.
  erase(5, 2);
  // Column 3 goes before column 2. For C__H the steps give C_H and then CH; the other way round
  // the second underscore would have moved to column 2 and stayed. The blank put in front
  // afterwards right-aligns the two-character contract.
  if (At(text, 3) == '_') erase(3, 1);
  if (At(text, 2) == '_') erase(2, 1);
  if (At(text, 3) == ',') text = fit(" " + text);
  for (size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',')) {
    // The two blanks go in and the cut is made while the comma still stands, and the comma is
    // erased after it. A text already at the limit therefore ends one byte below it.
    text = fit(text.substr(0, comma + 1) + "  " + text.substr(comma + 1));
    text.erase(comma, 1);
  }
  return text;
}

}  // namespace

std::string CommaFormLine(std::string_view line, std::string_view fileName) {
  return RewriteCommaForm(line, fileName, true);
}

std::string CommaFormLineWhole(std::string_view line, std::string_view fileName) {
  return RewriteCommaForm(line, fileName, false);
}

// The line must hold a comma, as FormOf ensures before it answers kIndex; without one the last
// substr throws. The first character gives way to "$" and the date goes in after the symbol:
// "!DJI,9000" with year 99 and 0104 in the file name's columns 5 to 8 becomes "$DJI,990104,9000".
std::string IndexFormLine(std::string_view line, std::string_view fileName, std::string_view year2) {
  size_t comma = line.find(',');
  std::string text = "$" + std::string(line.substr(1, comma)) + std::string(year2) +
                     std::string(fileName.substr(std::min<size_t>(4, fileName.size()), 4)) +
                     std::string(line.substr(comma));
  return Cut(text);
}

// The tests overlap and the first that holds decides, so their order is part of the rule. This is
// a rough sorting by the characters present; SpaceLayout and CommaLayout check the columns.
Form FormOf(std::string_view line) {
  auto holds = [&](char c) { return line.find(c) != std::string_view::npos; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
#if KORVANE_MODEL_RECORD_LINES
  // Asked first, since an index line may hold a slash and a point as well: "!AB/C,1.5" has a
  // letter in column 2 and would otherwise pass for the space form.
  if (At(line, 1) == '!' && holds(',')) return Form::kIndex;
#endif
  // A letter in column 1 or 2: the space form's contract, perhaps laid out
  // wrong, which its layout test then tells.
  if (holds('/') && holds('.') && (upper(At(line, 2)) || upper(At(line, 1)))) return Form::kSpace;
  if (holds(',') && holds('_') && upper(At(line, 1))) return Form::kComma;
  if (At(line, 1) == '!' && holds(',')) return Form::kIndex;
  return Form::kNone;
}

std::vector<std::string> TextLines(std::string_view bytes) {
#if KORVANE_MODEL_FILE_EDGES
  // The mark's three bytes are removed before lines are cut, or they would stand in the first
  // line's key and use up part of its 80 bytes.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes = bytes.substr(3);
#endif
  bytes = bytes.substr(0, bytes.find('\x1a'));
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = at;
    while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n') ++end;
    lines.push_back(Cut(bytes.substr(at, end - at)));
    // A last line without a line end still counts, while a line end that closes the data does not
    // start another, empty line.
    if (end == bytes.size()) break;
    at = end + 1;
    // CR LF is one line end. Two CRs, or an LF followed by a CR, are two and leave an empty line
    // between them.
    if (bytes[end] == '\r' && at < bytes.size() && bytes[at] == '\n') ++at;
  }
  return lines;
}

bool KeyBefore(std::string_view a, std::string_view b) { return Dated(a) < Dated(b); }

// Both ends belong to the range, and all three dates go through the window. With the clock at
// 2027, 000103 lies between 991230 and 000105.
bool DateInRange(std::string_view date, std::string_view lo, std::string_view hi) {
  return !(Dated(date) < Dated(lo)) && !(Dated(hi) < Dated(date));
}

// Works in stages: leave a file with data after its mark, shape the quote, read the lines into
// kept when the options ask for it, place the quote, sort, and then choose between rewriting,
// appending and leaving the bytes. When the file is not read, kept stays empty, so the quote is
// appended without a search for its day.
MergeOutcome Merge(const MergeOptions& options, std::string_view history, bool existed,
                   std::string_view quoteData) {
  MergeOutcome out;
#if KORVANE_MODEL_FILE_EDGES
  // Data after the first Ctrl-Z: anything but Ctrl-Z, NUL, blank, CR, LF.
  // The file is left before it is read.
  size_t mark = history.find('\x1a');
  if (existed && mark != std::string_view::npos) {
    bool data = false;
    for (char c : history.substr(mark + 1)) {
      // These five bytes are padding that may follow the mark without counting as data, so a file
      // filled up with NULs is still merged.
      if (c != '\x1a' && c != '\0' && c != ' ' && c != '\r' && c != '\n') data = true;
    }
    if (data) {
      int line = 1;
      for (size_t i = 0; i < mark; ++i) {
        // The LF of a CR LF pair was counted with its CR. For "a", CR, LF, "b" and then the mark,
        // the line is 2.
        if (history[i] == '\n' && i > 0 && history[i - 1] == '\r') continue;
        if (history[i] == '\r' || history[i] == '\n') ++line;
      }
      out.dataAfterMarkKept = true;
      out.markLine = line;
      out.bytes = std::string(history);
      return out;
    }
  }
#endif
  std::string record = Cut(quoteData);
  if (!options.indexMode) record = FuturesRecord(record);

  std::vector<std::string> kept;
  std::string reference;
  bool clean = true;  // no rewrite needed at the final stage
  bool overwritten = false;
  std::string recordRatio;    // the quote's record's, when it stands tenfold off
  bool recordNotFit = false;  // and when it stands as too long once repaired
  // Also records why the quote was left as it stands, so the caller can report it once it is
  // stored. Index records lose their zero fields and get no price repair. With no reference a
  // futures quote is returned untouched, unlike a line of the file, which is then compared with
  // itself.
  auto cleanRecord = [&](const std::string& r) {
    recordRatio.clear();
    recordNotFit = false;
    if (options.indexMode) return WithoutZeroFields(r);
    if (reference.empty()) return r;
    recordRatio = StandingRatio(options.symbol, r, reference);
    recordNotFit = RepairWouldNotFit(options.symbol, r, reference);
    return RepairedPrices(options.symbol, r, reference);
  };
  auto standing = [&](const std::string& line, const std::string& ratio, bool notFit) {
    if (!ratio.empty())
      out.standing.push_back(Key(line) + " is " + ratio +
                             " the file's first record: no hundredfold slip, left as it is");
    if (notFit)
      out.standing.push_back(Key(line) + " would not fit 80 characters once repaired: left as it is");
  };
  auto held = [&](const std::string& key) {
    return std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return Key(k) == key; });
  };
  // Returns false when the table is full, and the merge then ends with no bytes set. A key that
  // does not rise strictly above the one before it marks the file for a sort at the final stage.
  auto store = [&](const std::string& line) {
    if (kept.size() >= options.tableLimit) return false;
    kept.push_back(line);
    if (kept.size() > 1 && !KeyBefore(Key(kept[kept.size() - 2]), Key(line))) clean = false;
    return true;
  };

  if (existed && (options.overwrite || options.lastQuoteFile || options.clean)) {
    std::vector<std::string> lines = TextLines(history);
    if (lines.empty()) lines.emplace_back();  // an empty file is read once
#if KORVANE_MODEL_FILE_EDGES
    // The final stage rewrites a file that begins with a byte-order mark.
    if (history.substr(0, 3) == "\xEF\xBB\xBF") clean = false;
#endif
    std::string previous;
    for (std::string line : lines) {
      // The reference is the first line kept, taken in the pass after it.
      if (reference.empty()) reference = previous;
      // The heading is kept out of the table, but it does not by itself call for a rewrite.
      if (Key(line) == "\"Date\"") line.clear();
      if (line.find(' ') != std::string::npos) clean = false;
      std::string ratio;    // the line's, when it stands tenfold off
      bool notFit = false;  // and when it stands as too long once repaired
      if (options.clean) {
        line = BlanksToCommas(line);
        size_t comma = line.find(',');
        std::string date = comma == std::string::npos ? "" : line.substr(0, comma);
        // An empty loDate means no range was given. Lines whose date lies within the range are
        // dropped, so the range names what to delete.
        if (!options.loDate.empty() && DateInRange(date, options.loDate, options.hiDate)) line.clear();
        if (!line.empty() && options.indexMode) {
          line = WithoutZeroFields(line);
        } else if (!line.empty()) {
          ratio = StandingRatio(options.symbol, line, reference);
          notFit = RepairWouldNotFit(options.symbol, line, reference);
          line = RepairedPrices(options.symbol, line, reference);
        }
      }
      // Tested after the cleaning, on the key the line would be stored with. The first record of a
      // day wins and each later one counts as a duplicate.
      if (!line.empty() && held(Key(line))) {
        line.clear();
        ++out.duplicates;
        clean = false;
      }
      // A second line of the quote's day was emptied just above, so it does not match here and the
      // quote is not stored twice for it.
      if (options.overwrite && Key(line) == Key(record)) {
        // Cleaning can change the quote's key, as when an index record loses a first field that
        // reads as zero. Later lines are then compared with the new key, and two records of one
        // key may end up in the table.
        record = cleanRecord(record);
        ratio = recordRatio;
        notFit = recordNotFit;
        line = record;
        overwritten = true;
        clean = false;
      }
      if (!line.empty() && !store(line)) {
        out.tableFull = true;
        return out;
      }
      if (!line.empty()) standing(line, ratio, notFit);
      // Tracked just until a reference exists. Dropped lines leave it empty, so the reference is
      // the first line that was stored, in its cleaned form.
      if (reference.empty()) previous = line;
    }
#if KORVANE_MODEL_SLIPS
    // The reference is taken in the pass after the first stored line. If no pass follows, as in a
    // file of one record, it is set here so that the quote is still compared with that record.
    if (reference.empty() && !kept.empty()) reference = kept.front();
#endif
  }

  // A record that replaced a line is cleaned once, as it was stored.
  if (!overwritten) record = cleanRecord(record);
  out.record = record;
  const bool found = held(Key(record));
#if KORVANE_MODEL_REPORTS
  // The day is held when the file already has it and overwriting was not asked for. The quote is
  // then not stored, though out.record still carries its cleaned form.
  out.dayHeld = found && !overwritten && !options.overwrite;
#endif
  if (!found && !store(record)) {
    out.tableFull = true;
    return out;
  }
  // A quote that replaced a line was reported inside the loop, and this test keeps it from being
  // reported twice.
  if (!found && !overwritten) standing(record, recordRatio, recordNotFit);
  if (options.lastQuoteFile && !clean) {
    std::stable_sort(kept.begin(), kept.end(),
                     [](const std::string& a, const std::string& b) { return KeyBefore(Key(a), Key(b)); });
  }
  // Equal keys can land in either order under another sort, so the caller is told to compare the
  // records as a set.
  for (size_t i = 1; i < kept.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (Key(kept[i]) == Key(kept[j])) out.orderOpen = true;
    }
  }

  // A new file, a cleaning, a replaced line, or a final stage that found disorder writes the table
  // out whole. Sorting was tied to the final stage, so an earlier rewrite keeps the order of
  // reading.
  if (!existed || (options.lastQuoteFile && !clean) || options.clean || overwritten) {
#if KORVANE_MODEL_RECORD_LINES
    // A rewrite would cut a line longer than 80 bytes: the file stays.
    std::string_view data = history;
#if KORVANE_MODEL_FILE_EDGES
    if (data.substr(0, 3) == "\xEF\xBB\xBF") data = data.substr(3);
#endif
    data = data.substr(0, data.find('\x1a'));
    size_t run = 0;
    for (char c : data) {
      // Counts the bytes since the last line end; exactly 80 still passes. The history counts just
      // for a file that existed.
      run = c == '\r' || c == '\n' ? 0 : run + 1;
      if (existed && run > kCap) {
        out.longLineKept = true;
        out.bytes = std::string(history);
        return out;
      }
    }
#endif
    out.write = MergeOutcome::kRewritten;
    out.lines = kept;
    for (const std::string& line : kept) out.bytes += line + "\r\n";
  } else if (!found) {
    out.write = MergeOutcome::kAppended;
    // Over the first Ctrl-Z; a line end first when the data lacks one.
    std::string kept(history.substr(0, history.find('\x1a')));
    // Without this line end the new record would run on from the last one. Data "990104,1"
    // followed by a Ctrl-Z becomes that line, CR LF, the record and CR LF, and the Ctrl-Z is gone.
    if (!kept.empty() && kept.back() != '\r' && kept.back() != '\n') kept += "\r\n";
    out.bytes = kept + record + "\r\n";
  } else {
    out.bytes = std::string(history);
  }
  return out;
}

std::vector<std::string> FuturesCodes() {
  std::vector<std::string> codes;
  for (const ModelTableRow& row : kModelFutures) codes.emplace_back(row.code);
  return codes;
}
std::vector<std::string> IndexCodes() {
  std::vector<std::string> codes;
  for (const ModelTableRow& row : kModelIndexes) codes.emplace_back(row.code);
  return codes;
}
std::string GrainLetters() {
  std::string letters;
  for (const GrainRow& grain : kGrains) letters += grain.letter;
  return letters;
}

// SP-H9.PRN is split into code SP and rest H9, and C-H9.PRN into letter C and rest H9. The extra
// blank for short names makes both descriptions start in the same column. An unknown two-character
// code is shown as such instead of being dropped.
std::string CatalogueLine(std::string_view fileName, bool indexMode, char yearDigit) {
  size_t slash = fileName.find_last_of("\\/");
  std::string base(slash == std::string_view::npos ? fileName : fileName.substr(slash + 1));
  base = base.substr(0, base.find('.'));
  if (indexMode) {
    for (const ModelTableRow& row : kModelIndexes) {
      if (base == row.code) {
        std::string entry = row.code;
        // Pads the code to eight characters, so that all index descriptions line up.
        entry.resize(8, ' ');
        return Cut(" " + entry + row.description);
      }
    }
    return Cut(" (Indx) " + base);
  }
  std::string description;
  std::string rest;  // the month code and year digit
  if (base.size() == 4) {
    for (const GrainRow& grain : kGrains) {
      if (grain.letter == base[0]) description = grain.description;
    }
    rest = base.substr(2);
  } else {
    std::string code = base.substr(0, 2);
    description = "<Unknown: " + code + ">";
    for (const ModelTableRow& row : kModelFutures) {
      if (code == row.code) description = row.description;
    }
    rest = base.size() > 3 ? base.substr(3) : "";
  }
  std::string label = "99Month?";
  int month = rest.size() >= 2 ? MonthIndexOfCode(rest[0]) : -1;
  if (month >= 0) label = std::string(kMonthLabels[month]) + rest[1] + ")";
  // Another year's contract gets 2 added to the first digit of its sort code: 11(Jan becomes
  // 31(Jan and sorts after 23(Dec of the given year. A name without a readable month or year is
  // moved in the same way.
  if (rest.size() < 2 || rest[1] != yearDigit) label[0] = static_cast<char>(label[0] + 2);
  return Cut(" " + std::string(base.size() <= 4 ? " " : "") + base + "     " + description + " " + label);
}

namespace {

// Starts behind the file name, so lines sort by description first. Where the description is short
// enough, the 30 characters reach the label's sort code and months of one market follow in order.
// A line that ends earlier has an empty key.
std::string SortKey(const std::string& line, bool indexMode) {
  size_t start = indexMode ? 8 : 9;
  return start < line.size() ? line.substr(start, 30) : "";
}

std::vector<std::string> SortedCatalogue(const std::vector<std::string>& found, bool indexMode,
                                         bool* orderOpen) {
  std::vector<std::string> lines;
  for (const std::string& line : found) {
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
  std::stable_sort(lines.begin(), lines.end(), [&](const std::string& a, const std::string& b) {
    return SortKey(a, indexMode) < SortKey(b, indexMode);
  });
  if (orderOpen) {
    *orderOpen = false;
    for (size_t i = 1; i < lines.size(); ++i) {
      // After the sort, lines with equal keys are neighbours, so comparing adjacent pairs finds
      // each case where the order is undetermined.
      if (SortKey(lines[i - 1], indexMode) == SortKey(lines[i], indexMode)) *orderOpen = true;
    }
  }
  return lines;
}

}  // namespace

std::vector<std::string> SymbolsLines(const std::vector<std::string>& found, bool indexMode,
                                      std::string_view folderText, size_t* titleLines) {
  std::vector<std::string> out;
  std::string title = indexMode ? "List of Existing Index Symbols" : "List of Existing Futures Symbols";
  if (!folderText.empty()) title += " in " + std::string(folderText);
  out.push_back(title + ":");
  out.emplace_back();
  if (!indexMode) {
    out.emplace_back(" (F-Jan G-Feb H-Mar J-Apr K-May M-Jun)");
    out.emplace_back(" (N-Jul Q-Aug U-Sep V-Oct X-Nov Z-Dec)");
  }
  // Taken before the entries are added, so a caller can tell the heading from the list: two lines
  // for indexes, four for futures.
  if (titleLines) *titleLines = out.size();
  for (const std::string& line : SortedCatalogue(found, indexMode, nullptr)) {
    if (indexMode) {
      out.push_back(line);
    } else {
      // The label without its sort code in front; the line without its label.
      size_t n = line.size();
      // The label is eight characters with a blank before it. The last six, such as (Mar9), move
      // to the front without the sort code, and the line loses nine at its end.
      out.push_back(" " + line.substr(n >= 6 ? n - 6 : 0) + " " + line.substr(0, n >= 9 ? n - 9 : 0));
    }
  }
  return out;
}

std::string SymbolsList(const std::vector<std::string>& found, bool indexMode, std::string_view folderText,
                        bool* orderOpen) {
  // Run just for orderOpen; its lines are discarded, since SymbolsLines sorts the same list again.
  SortedCatalogue(found, indexMode, orderOpen);
  std::string bytes;
  for (const std::string& line : SymbolsLines(found, indexMode, folderText, nullptr)) bytes += line + "\r\n";
  return bytes;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

// A star accepts the rest of the part and ends the comparison, so in A*B the B has no effect. A
// question mark takes one character, or none once the name has ended: AB? matches both ABC and AB.
bool PartMatches(std::string_view pattern, std::string_view name) {
  size_t at = 0;
  for (char p : pattern) {
    if (p == '*') return true;
    if (at == name.size()) {
      if (p == '?') continue;  // nothing, at the end of its part
      return false;
    }
    if (p != '?' && Upper(std::string(1, p)) != Upper(std::string(1, name[at]))) return false;
    ++at;
  }
  return at == name.size();
}

// Splits at the last point. A name without one has an empty extension, which a star matches, so
// *.* also accepts README, while a bare * accepts just names whose extension is empty.
std::pair<std::string_view, std::string_view> NameAndExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

bool WildcardMatches(std::string_view pattern, std::string_view name) {
  auto [patternName, patternExtension] = NameAndExtension(pattern);
  auto [nameName, nameExtension] = NameAndExtension(name);
  return PartMatches(patternName, nameName) && PartMatches(patternExtension, nameExtension);
}

// ---- calendar ---------------------------------------------------------------

int FullYear(int twoDigits) {
  // With the clock at 2027 the first year is 1958. 58 becomes 1958, while 57 would be 1957, before
  // the window, and moves on to 2057.
  const int firstYear = clockYear + 30 - 99;
  int year = firstYear - firstYear % 100 + twoDigits;
  if (year < firstYear) year += 100;
  return year;
}

namespace {

// Looks at the first six bytes and ignores what follows, so a whole record can be passed as well
// as a bare key.
bool SixDigits(std::string_view text) {
  return text.size() >= 6 && std::all_of(text.begin(), text.begin() + 6, Digit);
}
int TwoAt(std::string_view text, size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }
bool Leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
int DaysIn(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && Leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

// The century matters for 29 February. 000229 is a real date while 00 means 2000, but with the
// clock at 2100 the window starts at 2031, 00 means 2100, and that is no leap year.
bool RealDate(std::string_view yymmdd) {
  if (!SixDigits(yymmdd)) return false;
  const int year = FullYear(TwoAt(yymmdd, 0)), month = TwoAt(yymmdd, 2), day = TwoAt(yymmdd, 4);
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysIn(year, month);
}

// The text must have passed RealDate, because digits and month are used unchecked. Day 0 is 1
// January of year 1; callers use the difference between two results.
long DayNumber(std::string_view yymmdd) {
  const int year = FullYear(TwoAt(yymmdd, 0)), month = TwoAt(yymmdd, 2), day = TwoAt(yymmdd, 4);
  long days = 0;
  // Counted a year and a month at a time: slow, and plainly right.
  for (int y = 1; y < year; ++y) days += Leap(y) ? 366 : 365;
  for (int m = 1; m < month; ++m) days += DaysIn(year, m);
  return days + day - 1;
}

// ---- quote lines as records -------------------------------------------------

std::vector<std::string> Values(std::string_view text, bool commasSeparate) {
  // Unlike Fields, this yields no empty values: separators in a row count as one, and "1,,2" gives
  // two values when commas separate.
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (c == ' ' || (commasSeparate && c == ',')) {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

namespace {

bool Letter(char c) { return c >= 'A' && c <= 'Z'; }

// An optional "-", digits with at most one ".", at most 11 digits before it.
bool Decimal(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  size_t before = 0, after = 0, points = 0;
  for (char c : text) {
    if (c == '.') {
      ++points;
    } else if (!Digit(c)) {
      return false;
    } else if (points == 0) {
      ++before;
    } else {
      ++after;
    }
  }
  // Narrower than Number: a plus sign, an exponent and blanks were refused in the loop. Digits are
  // needed on at least one side of the point, so "5." passes and "-" does not.
  return points <= 1 && before + after > 0 && before <= 11;
}
bool Whole(std::string_view text) {
  return !text.empty() && text.size() <= 12 && std::all_of(text.begin(), text.end(), Digit);
}
std::string Counted(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string SpaceLayout(std::string_view line) {
  // The contract right-aligned in columns 1 to 3, no blank after its first
  // letter; 4 and 5 blank; MM/DD/YY in 6 to 13; a blank or the end after.
  size_t first = 1;
  while (first <= 3 && At(line, first) == ' ') ++first;
  bool contract = first <= 3;
  // The column is checked against the line's length because At gives 0 past the end, which is not
  // a blank and would pass for a letter.
  for (size_t col = first; col <= 3; ++col) contract = contract && col <= line.size() && At(line, col) != ' ';
  const bool blanks = At(line, 4) == ' ' && At(line, 5) == ' ';
  const bool slashes = At(line, 8) == '/' && At(line, 11) == '/';
  const bool ends = line.size() <= 13 || At(line, 14) == ' ';
  return contract && blanks && slashes && ends ? "" : "no layout";
}

std::string CommaLayout(std::string_view line) {
  // One or two letters padded with "_" to three columns, a month letter,
  // two digits of the contract year, the comma in column 7.
  const bool symbol =
      Letter(At(line, 1)) && (Letter(At(line, 2)) || At(line, 2) == '_') && At(line, 3) == '_';
  const bool month = Letter(At(line, 4));
  const bool year = Digit(At(line, 5)) && Digit(At(line, 6));
  return symbol && month && year && At(line, 7) == ',' ? "" : "no layout";
}

std::string CompactLine(std::string_view canonicalFull, const std::vector<std::string>& values) {
  std::string line(canonicalFull.substr(0, 13));
  for (const std::string& value : values) line += " " + value;
  return line;
}

// Tests run in a fixed order and the first fault is the one returned, so a line with a bad date
// and a bad number is reported for its date. Empty means no fault.
std::string FuturesFault(std::string_view canonicalFull, const std::vector<std::string>& values,
                         bool pastColumn80, bool canonicalCut) {
  // MM/DD/YY in columns 6 to 13.
  const std::string date = {At(canonicalFull, 12), At(canonicalFull, 13), At(canonicalFull, 6),
                            At(canonicalFull, 7),  At(canonicalFull, 9),  At(canonicalFull, 10)};
  if (At(canonicalFull, 8) != '/' || At(canonicalFull, 11) != '/' || !RealDate(date)) return "no real date";
  if (pastColumn80) return "line longer than 80 characters";
  // Must stay ahead of the loops below, which index six values without looking at the count.
  if (values.size() != 6) return Counted(values.size(), "value", "values") + ", 6 wanted";
  for (size_t i = 0; i < 6; ++i) {
    if (i < 4 ? !Decimal(values[i]) : !Whole(values[i])) return "not a number: " + values[i].substr(0, 20);
  }
  double low = 0, high = 0;
  bool positive = true;
  for (size_t i = 0; i < 4; ++i) {
    const double price = std::strtod(values[i].c_str(), nullptr);
    positive = positive && price > 0;
    low = i == 0 ? price : std::min(low, price);
    high = i == 0 ? price : std::max(high, price);
  }
  // Judged just when all four prices are above zero, since a zero or negative one gives no ratio.
  // 1.5, 1.6, 0.14 and 1.5 are refused because 1.6 is above 1.4; exactly tenfold passes.
  if (positive && high > 10 * low) return "prices more than tenfold apart";
  // The record as an append writes it, and with each price in the longer of
  // its two forms, as given and with four decimals (as a read of its file
  // writes it): both must fit.
  std::string record = date, repaired = date;
  for (size_t i = 0; i < 6; ++i) {
    record += "," + values[i];
    std::string decimals = i < 4 ? FourDecimals(std::strtod(values[i].c_str(), nullptr)) : values[i];
    // 1.5 counts as 1.5000, while 1.234567 counts as given because that is the longer form.
    repaired += "," + (decimals.size() > values[i].size() ? decimals : values[i]);
  }
  if (record.size() > kCap || repaired.size() > kCap) return "record longer than 80 characters";
  if (canonicalCut && CompactLine(canonicalFull, values).size() > kCap)
    return "line longer than 80 characters once rewritten";
  return "";
}

std::string IndexFault(std::string_view fileName, std::string_view year2, std::string_view line,
                       bool pastColumn80) {
  const std::string date =
      std::string(year2) + std::string(fileName.substr(std::min<size_t>(4, fileName.size()), 4));
  if (year2.size() != 2 || !RealDate(date) || date.size() != 6) return "no real date";
  if (pastColumn80) return "line longer than 80 characters";
  std::string text(line);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  const size_t comma = text.find(',');
  std::string record = date;
  for (std::string value : Fields(std::string_view(text).substr(comma + 1))) {
    // A value is read without the blanks around it.
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && value.back() == ' ') value.pop_back();
    if (!value.empty() && value != "N/A" && !Decimal(value)) return "not a number: " + value.substr(0, 20);
    // N/A, empty and zero values are accepted but leave no trace in the record. A line with
    // nothing else has only its date at the end and is refused as having no values.
    if (!value.empty() && value != "N/A" && Number(value) != 0) record += "," + value;
  }
  if (record.size() == date.size()) return "no values";
  if (record.size() > kCap) return "record longer than 80 characters";
  // Trailing blanks are not counted here either.
  const std::string dated = "$" + text.substr(1, comma) + date + text.substr(comma);
  if (dated.size() > kCap) return "line longer than 80 characters once dated";
  return "";
}

// ---- --check ----------------------------------------------------------------

namespace {

struct CheckedLine {
  size_t number;     // counted from 1 over every line of the file
  std::string text;  // as the merge reads it: its first 80 bytes
  size_t length;     // its whole length
};

// The file's lines before its first Ctrl-Z, past a byte-order mark.
std::vector<CheckedLine> CheckedLines(std::string_view bytes) {
#if KORVANE_MODEL_FILE_EDGES
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
#endif
  bytes = bytes.substr(0, bytes.find('\x1a'));
  std::vector<CheckedLine> lines;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = at;
    while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n') ++end;
    lines.push_back({lines.size() + 1, Cut(bytes.substr(at, end - at)), end - at});
    if (end == bytes.size()) break;
    at = end + 1;
    if (bytes[end] == '\r' && at < bytes.size() && bytes[at] == '\n') ++at;
  }
  return lines;
}

struct Tally {
  size_t count = 0;
  std::string first;
  void Add(const std::string& what) {
    if (count++ == 0) first = what;
  }
};

bool IndexName(std::string_view name) { return name.starts_with("$"); }

// The symbol the name holds: before its "-" (one letter gets its blank),
// else its first two characters.
std::string NameSymbol(std::string_view name) {
  // C-H9.PRN gives " C", the form kThresholds uses, and SP-H9.PRN gives SP. A name without a dash,
  // such as SPH.PRN, also gives SP.
  const size_t dash = name.find('-');
  std::string symbol(dash == std::string_view::npos ? name.substr(0, 2) : name.substr(0, dash));
  if (dash != std::string_view::npos && symbol.size() == 1) symbol = " " + symbol;
  return symbol;
}

// The records of a file, each as -c reads it (blanks as commas), with its
// line; the other lines that are no record, by number.
struct Sorted {
  std::vector<std::pair<std::string, size_t>> records;
  std::vector<size_t> notRecords;
  std::vector<size_t> longLines;
};
Sorted SortLines(std::string_view name, std::string_view bytes) {
  Sorted out;
  for (const CheckedLine& line : CheckedLines(bytes)) {
    // Asked before the line is sorted, so an overlong line is listed here and can still count as a
    // record by its first 80 bytes.
    if (line.length > kCap) out.longLines.push_back(line.number);
    if (line.text.empty() || Key(line.text) == "\"Date\"") continue;
    const std::string commas = BlanksToCommas(line.text);
    // A futures record needs seven fields, the date and six values. An index record may have lost
    // fields to the zero cleaning, so its six digits are enough.
    const bool record = SixDigits(line.text) && (IndexName(name) || Fields(commas).size() == 7);
    if (record) {
      out.records.emplace_back(commas, line.number);
    } else {
      out.notRecords.push_back(line.number);
    }
  }
  return out;
}

}  // namespace

size_t CheckRecords(std::string_view name, std::string_view bytes) {
  return SortLines(name, bytes).records.size();
}

std::vector<std::string> CheckFindings(std::string_view name, std::string_view bytes) {
  const Sorted sorted = SortLines(name, bytes);
  const bool index = IndexName(name);
  const std::string symbol = NameSymbol(name);
  Tally outOfOrder, duplicates, scale, zeros, gaps;
  std::vector<std::string> seen;
  std::vector<std::string> dates;  // the real ones
  for (size_t i = 0; i < sorted.records.size(); ++i) {
    const std::string& record = sorted.records[i].first;
    const std::string key = Key(record);
    // Compared with the record just before, not with the latest day so far: 990104, 990111,
    // 990105, 990106 counts one record out of order.
    if (i > 0 && KeyBefore(key, Key(sorted.records[i - 1].first))) outOfOrder.Add(key);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) duplicates.Add(key);
    seen.push_back(key);
    // The first record is the reference, as in a merge. It is also tested against itself, which
    // can count when its close lies below the symbol's threshold.
    if (!index && TenfoldOff(symbol, record, sorted.records[0].first)) scale.Add(key);
    if (index) {
      std::vector<std::string> fields = Fields(record);
      // The date is skipped. Fields gives at least one element, so stepping past the first is
      // valid. Text such as N/A reads as 0 and counts too.
      if (std::any_of(fields.begin() + 1, fields.end(), [](const std::string& f) { return Number(f) == 0; }))
        zeros.Add(key);
    }
    // Just real dates are collected, as DayNumber needs them.
    if (RealDate(key)) dates.push_back(key);
  }
  std::stable_sort(dates.begin(), dates.end(),
                   [](const std::string& a, const std::string& b) { return KeyBefore(a, b); });
  // unique removes neighbours alone, so it depends on the sort before it.
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
  for (size_t i = 1; i < dates.size(); ++i) {
    // Days exactly 14 apart are no gap. The day reported is the last one before the gap.
    if (DayNumber(dates[i]) - DayNumber(dates[i - 1]) > 14) gaps.Add(dates[i - 1]);
  }
  std::vector<std::string> out;
  auto lines = [&](const char* what, const std::vector<size_t>& numbers) {
    if (!numbers.empty())
      out.push_back(std::string("   ") + what + ": " + Counted(numbers.size(), "line", "lines") +
                    ", first at line " + std::to_string(numbers.front()));
  };
  auto records = [&](const char* what, const Tally& t) {
    if (t.count > 0)
      out.push_back(std::string("   ") + what + ": " + Counted(t.count, "record", "records") + ", first " +
                    t.first);
  };
  lines("not a record", sorted.notRecords);
  lines("long lines", sorted.longLines);
#if KORVANE_MODEL_FILE_EDGES
  // Bytes after the first Ctrl-Z but the mark's padding are data a merge
  // would lose; the line the mark stands on counts every line before it.
  std::string_view data = bytes;
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  const size_t mark = data.find('\x1a');
  if (mark != std::string_view::npos) {
    std::string_view after = data.substr(mark + 1);
    // The length is given because the set holds a NUL, at which a plain literal would end.
    if (after.find_first_not_of(std::string_view("\x1a\0 \r\n", 5)) != std::string_view::npos) {
      const size_t line = CheckedLines(data.substr(0, mark)).size() +
                          (mark == 0 || data[mark - 1] == '\r' || data[mark - 1] == '\n' ? 1 : 0);
      out.push_back("   data after end mark: " + Counted(after.size(), "byte", "bytes") + ", from line " +
                    std::to_string(std::max<size_t>(line, 1)));
    }
  }
#endif
  records("out of order", outOfOrder);
  records("duplicate days", duplicates);
  records("price scale", scale);
  records("zero fields", zeros);
  if (gaps.count > 0)
    out.push_back("   gap: " + Counted(gaps.count, "gap", "gaps") + ", first after " + gaps.first);
  // The size test comes first because front and back need an element. The span is taken between
  // the earliest and latest real dates, wherever they stand in the file.
  if (!index && dates.size() >= 2 && DayNumber(dates.back()) - DayNumber(dates.front()) > 1826)
    out.push_back("   two decades: records from " + dates.front() + " to " + dates.back());
  return out;
}

}  // namespace model
