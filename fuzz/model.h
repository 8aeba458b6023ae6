#pragma once

// A second, plainly written account of what the program must do with quote
// lines, history records, history files and the catalogue. It is written from
// the rules alone and shares no code with the program: the fuzz targets run
// the program and this model on the same input and compare the two.
//
// Everything here works on std::string; "cut" means kept to its first 80
// bytes, as every stored text is.
//
// Rules that are still being built elsewhere are switched on at compile time
// (-DKORVANE_MODEL_DECADES=1 and so on); off, the model holds the rules the
// program follows today:
//   KORVANE_MODEL_DECADES      two-digit years lie in the hundred years up to
//                              30 after the clock's (in 2027: 58-99 are 19xx
//                              and 00-57 20xx)
//                              in the sort, the in-order test and the -c
//                              range; off: keys compare as bytes.
//   KORVANE_MODEL_SLIPS        the first record of a file is the price
//                              reference also when it is the file's only
//                              one; names with a control character get no
//                              catalogue line; one kind of quote a run.
//   KORVANE_MODEL_RECORD_LINES a line of "!" and a comma is an index line
//                              first; a history file with a line longer
//                              than 80 bytes is never rewritten; quote lines
//                              that are no record are skipped.
//   KORVANE_MODEL_REPORTS      only a hundredfold slip is repaired, and a
//                              record more than tenfold off that stands is
//                              said; a quote whose day a read file holds is
//                              not placed without -o. Off: the tenfold
//                              rule repairs, and such a quote is placed.
//   KORVANE_MODEL_FILE_EDGES   a byte-order mark that begins a file is no
//                              data (a rewrite drops it); a history file
//                              with data after its first Ctrl-Z is left as
//                              it is; a record whose repaired form would
//                              pass 80 bytes stands as it is, said. Off:
//                              the mark is part of the first line, an
//                              append cuts at the Ctrl-Z, and the repaired
//                              record is cut.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#ifndef KORVANE_MODEL_DECADES
#define KORVANE_MODEL_DECADES 0
#endif
#ifndef KORVANE_MODEL_SLIPS
#define KORVANE_MODEL_SLIPS 0
#endif
#ifndef KORVANE_MODEL_RECORD_LINES
#define KORVANE_MODEL_RECORD_LINES 0
#endif
#ifndef KORVANE_MODEL_REPORTS
#define KORVANE_MODEL_REPORTS 0
#endif
#ifndef KORVANE_MODEL_FILE_EDGES
#define KORVANE_MODEL_FILE_EDGES 0
#endif

namespace model {

inline constexpr size_t kCap = 80;
std::string Cut(std::string_view text);

// ---- numbers and records ----------------------------------------------------

// Leading blanks, then [+-]digits[.digits][(E|e)[+-]digits] to the very end,
// digits on at least one side of the point; anything else, or a value past
// the range of double, is 0.
double Number(std::string_view text);
// %.4f, with "-0.0000" written "0.0000".
std::string FourDecimals(double value);
std::vector<std::string> Fields(std::string_view record);  // split at every comma

// Each run of blanks becomes one comma, unless the text holds a comma.
std::string BlanksToCommas(std::string text);
// Futures quote data (MM/DD/YY, blanks, six values) as a history record:
// YYMMDD in front, then blanks to commas. Shorter than 8 bytes: only the commas.
std::string FuturesRecord(std::string_view quoteData);

// The index record's fields whose number is not 0, in order, joined by commas.
std::string WithoutZeroFields(std::string_view record);

// The threshold below which a reference close of this symbol is taken a
// hundred times up; 0 for symbols without one.
double ReferenceThreshold(std::string_view symbol);
// The close of a record: the field between its fourth and fifth comma; 0
// when it has fewer than five commas.
double CloseOf(std::string_view record);
// Whether the record's close lies more than ten times above or below the
// reference's (the record's own close when the reference is empty): what
// --check reports.
bool TenfoldOff(std::string_view symbol, std::string_view record, std::string_view reference);
// 100, 0.01 or 1: the factor of the repair. A record that is tenfold off is
// taken a hundredfold up or down when that brings its close within a factor
// of the square root of ten of the reference's; else it stands.
double ScaleFactor(std::string_view symbol, std::string_view record, std::string_view reference);
// For a record tenfold off that stands: "N times" (larger) or "1/N of"
// (smaller), N the ratio of the closes rounded to a whole number; empty for
// any other record.
std::string StandingRatio(std::string_view symbol, std::string_view record, std::string_view reference);
// The four prices that a comma ends, times the factor, with four decimals;
// the record as it is when that would pass 80 bytes.
std::string RepairedPrices(std::string_view symbol, std::string_view record, std::string_view reference);
// Whether the repaired form would pass 80 bytes, so that the record stands.
bool RepairWouldNotFit(std::string_view symbol, std::string_view record, std::string_view reference);

// ---- contracts --------------------------------------------------------------

inline constexpr char kMonthCodes[] = "FGHJKMNQUVXZ";
inline constexpr char kNextYearLetters[] = "ABCDEILOPRST";

// 1..12 as text (leading blanks, then digits only); 0 otherwise.
int MonthNumber(std::string_view text);

// A canonical futures line's contract, named as a current-form history file.
struct Contract {
  bool named = false;  // false when the rules leave the name open
  std::string symbol;  // two bytes, SL filed as SI
  char yearDigit = 0;
  char quoteMonthCode = 0;
  std::string oldName;  // SPH.PRN
  std::string name;     // SP-H3.PRN
};
Contract FuturesContract(std::string_view line);
// An old-form name (SPH.PRN) in its current form, for the run's year digit and
// quote month; empty when the rules leave it open.
std::string CurrentFormName(std::string_view oldName, char yearDigit, char quoteMonthCode);

// A comma-form vendor line in its canonical futures form, for the quote file
// named fileName (F + YYMMDD).
std::string CommaFormLine(std::string_view line, std::string_view fileName);
// The same before any cut at 80: how long the space-form line would be.
std::string CommaFormLineWhole(std::string_view line, std::string_view fileName);
// An index vendor line in its canonical form.
std::string IndexFormLine(std::string_view line, std::string_view fileName, std::string_view year2);
enum class Form { kNone, kSpace, kComma, kIndex };
Form FormOf(std::string_view line);

// ---- history files ----------------------------------------------------------

// The lines a text file holds as the host reads them.
std::vector<std::string> TextLines(std::string_view bytes);
// Whether key a orders before key b in the date order.
// The year of the program's clock, which the window of two-digit years
// follows (2027 until set).
void SetClockYear(int year);
bool KeyBefore(std::string_view a, std::string_view b);
// Whether a <= date <= b for the -c range.
bool DateInRange(std::string_view date, std::string_view lo, std::string_view hi);

struct MergeOptions {
  bool indexMode = false;
  bool overwrite = false;
  bool clean = false;
  bool lastQuoteFile = false;
  std::string symbol;  // the quote's two-byte symbol
  std::string loDate, hiDate;
  size_t tableLimit = 0;  // most records a file may hold in the table
};
struct MergeOutcome {
  bool tableFull = false;  // the merge ends before writing
  enum { kUnchanged, kAppended, kRewritten } write = kUnchanged;
  std::string bytes;               // the file afterwards
  bool orderOpen = false;          // equal keys sorted: their order is the sort's
  std::vector<std::string> lines;  // the records written, when rewritten
  std::string record;              // the record as finally formed
  int duplicates = 0;              // lines dropped as a date already kept
  bool longLineKept = false;       // not rewritten for a line over 80 bytes
  bool dataAfterMarkKept = false;  // left alone for data after its first Ctrl-Z
  int markLine = 0;                // the line that Ctrl-Z stands on, from 1
  bool dayHeld = false;            // the quote's day was kept from the file: not placed
  // "KEY is N times the file's first record: ..." for each record stored
  // although tenfold off, and "KEY would not fit 80 characters once
  // repaired: ..." for each stored unrepaired as too long, in the order
  // they were stored.
  std::vector<std::string> standing;
};
// One quote's data merged into a history file that holds history (existed);
// existed false: the file is created with the record alone.
MergeOutcome Merge(const MergeOptions& options, std::string_view history, bool existed,
                   std::string_view quoteData);

// ---- catalogue --------------------------------------------------------------

// The codes of the catalogue's futures and index tables, in table order,
// and the grains' letters.
std::vector<std::string> FuturesCodes();
std::vector<std::string> IndexCodes();
std::string GrainLetters();
// The catalogue line of a history file name (bare or with a folder).
std::string CatalogueLine(std::string_view fileName, bool indexMode, char yearDigit);
// Symbols.Lst's bytes for catalogue lines found in this order (repeats are
// dropped); folderText is the history folder as the program shows it.
// orderOpen: two different lines share a sort key, so their order is the sort's.
std::string SymbolsList(const std::vector<std::string>& lines, bool indexMode, std::string_view folderText,
                        bool* orderOpen);
// The same, as lines, in the model's order; the first lines are the title part.
std::vector<std::string> SymbolsLines(const std::vector<std::string>& lines, bool indexMode,
                                      std::string_view folderText, size_t* titleLines);

// DOS wildcard matching of one name, letter case ignored.
bool WildcardMatches(std::string_view pattern, std::string_view name);
std::string Upper(std::string_view text);

// ---- calendar ---------------------------------------------------------------

// The four-digit year of a two-digit one, in the hundred years that end 30
// after the clock's year.
int FullYear(int twoDigits);
// Whether YYMMDD (six digits) is a day of the calendar, its year read as
// FullYear reads it.
bool RealDate(std::string_view yymmdd);
// Days from 1 January of year 1 to the day YYMMDD names; only for a real date.
long DayNumber(std::string_view yymmdd);

// ---- quote lines as records -------------------------------------------------

// A quote line's values: its words between blanks (and between commas when
// commasSeparate), empty ones dropped.
std::vector<std::string> Values(std::string_view text, bool commasSeparate);
// Why a line of the space form (or the comma form) is laid out otherwise:
// "no layout", or empty.
std::string SpaceLayout(std::string_view line);
std::string CommaLayout(std::string_view line);
// The contract and date of a space-form line, then its values one blank
// apart: the line placed where the comma form's rewriting cut the full line.
std::string CompactLine(std::string_view canonicalFull, const std::vector<std::string>& values);
// Why a futures quote is no record, or empty: canonicalFull is the line in
// the space form before any cut at 80, values the vendor line's own values
// after its date, pastColumn80 whether the vendor line held more than blanks
// past its 80th byte, canonicalCut whether the comma form's rewriting cut
// the line (its values are then placed one blank apart).
std::string FuturesFault(std::string_view canonicalFull, const std::vector<std::string>& values,
                         bool pastColumn80, bool canonicalCut);
// Why an index quote is no record, or empty: the date its quote file's name
// gives (INDX + MMDD in year year2), the vendor line (trailing blanks not
// counted), the values after the symbol.
std::string IndexFault(std::string_view fileName, std::string_view year2, std::string_view line,
                       bool pastColumn80);

// ---- --check ----------------------------------------------------------------

// The finding lines of one history file as --check writes them (empty: no
// finding), for the file's name as the search gives it and its bytes.
std::vector<std::string> CheckFindings(std::string_view name, std::string_view bytes);
// The number of records --check counts in a file.
size_t CheckRecords(std::string_view name, std::string_view bytes);

}  // namespace model
