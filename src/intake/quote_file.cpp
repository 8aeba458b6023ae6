#include "intake/quote_file.h"

#include <optional>
#include <string>

#include "catalogue/contract_names.h"
#include "host/host.h"
#include "intake/naming.h"
#include "intake/placement.h"
#include "intake/quote_record.h"

namespace {

bool IsUpperLetter(char c) { return c >= 'A' && c <= 'Z'; }

// A character of the quote file's name; a name too short for its date gives
// blanks, so every line still gets its fixed layout.
char NameChar(const Text80& fileName, int pos) { return pos <= fileName.Length() ? fileName.At(pos) : ' '; }

// Reads a key when one is waiting; Esc asks whether to abort the run.
void PollKeyboard(RunState& state) {
  Host& host = *state.host;
  if (!host.KeyWaiting()) return;
  std::optional<char> key = host.ReadKey();
  if (!key) return;
  state.answerKey = *key;
  if (*key != kEsc) return;
  host.SetTextColour(kWhite);
  host.Beep();
  host.Write("[Esc] Pressed!  Abort Processing (Y/N)? ");
  host.FlushConsole();
  state.answerKey = host.AskKey("YN ", 'N');
  host.WriteLine(std::string(1, state.answerKey));
}

// The first quote line recognised sets the run's kind; a line of the other
// kind is not placed, so a futures folder never gets index files, nor an
// index catalogue.
bool OfTheRunsKind(RunState& state, bool index) {
  Host& host = *state.host;
  if (!state.kindSet) {
    state.kindSet = true;
    state.indexMode = index;
  }
  if (index == state.indexMode) return true;
  host.SetTextColour(kWhite);
  if (state.folderKind) {
    const std::string folder = HistoryDirShown(state);
    host.WriteLine(index ? "* Index quote for the futures folder " + folder + ", line skipped"
                         : "* Futures quote for the index folder " + folder + ", line skipped");
    return false;
  }
  host.WriteLine(
      index ? "* Index quote in a futures run, line skipped: file index quotes in a run of their own"
            : "* Futures quote in an index run, line skipped: file futures quotes in a run of their own");
  return false;
}

// Places a quote line that is a record; any other gets one line saying why.
void PlaceRecord(RunState& state, const std::string& shownName, int lineNumber, const QuoteRecord& record) {
  Host& host = *state.host;
  if (record.fault.empty()) {
    PlaceQuote(state, record.line);
    return;
  }
  host.SetTextColour(kWhite);
  host.WriteLine("* Quote line " + std::to_string(lineNumber) + " of " + shownName +
                 " skipped: " + record.fault);
}

// A name too long for its line keeps its end, which tells the files apart.
std::string KeptEnd(std::string_view name, size_t width) {
  if (name.size() <= width) return std::string(name);
  return "..." + std::string(name.substr(name.size() - (width - 3)));
}

constexpr size_t kConsoleWidth = 80;

}  // namespace

QuoteForm ClassifyQuoteLine(const Text80& line) {
  // An index line may hold a slash and a full stop too (N/A for a missing
  // value): it is never a futures line.
  if (line.At(1) == '!' && line.Contains(",")) return QuoteForm::kIndex;
  // A letter in column 2, or in column 1 of a line laid out wrong
  // ("W H  12/28/26"), which the layout test then names.
  if (line.Contains("/") && line.Contains(".") && (IsUpperLetter(line.At(2)) || IsUpperLetter(line.At(1))))
    return QuoteForm::kSpace;
  if (line.Contains(",") && line.Contains("_") && IsUpperLetter(line.At(1))) return QuoteForm::kComma;
  return QuoteForm::kNone;
}

Text80 NormaliseCommaLine(const Text80& line, const Text80& fileName) {
  // The quote date MM/DD/YY from F + YYMMDD goes after the contract year.
  const char date[] = {NameChar(fileName, 4), NameChar(fileName, 5), '/',
                       NameChar(fileName, 6), NameChar(fileName, 7), '/',
                       NameChar(fileName, 2), NameChar(fileName, 3), ','};
  Text80 result = line.Copy(1, 7);
  result.Append(std::string_view(date, sizeof date));
  result.Append(line.From(8));

  // Compared as characters: a contract year ending in 0 is not after a quote
  // year ending in 9.
  if (static_cast<unsigned char>(result.At(6)) > static_cast<unsigned char>(result.At(15))) {
    result.Set(4, NextYearLetterOf(result.At(4)));
  }
  result.Delete(5, 2);
  if (result.At(3) == '_') result.Delete(3, 1);
  if (result.At(2) == '_') result.Delete(2, 1);
  if (result.At(3) == ',') result.Insert(" ", 1);
  for (int comma = result.Pos(","); comma != 0; comma = result.Pos(",")) {
    result.Insert("  ", comma + 1);
    result.Delete(comma, 1);
  }
  return result;
}

Text80 NormaliseIndexLine(const Text80& line, const Text80& fileName, const Text80& year2) {
  int comma = line.Pos(",");
  Text80 result("$");
  result.Append(line.Copy(2, comma - 1));
  result.Append(year2);
  result.Append(fileName.Copy(5, 4));
  result.Append(line.From(comma));
  return result;
}

Text80 IndexFileYear2(const Text80& fileName, const Text80& currentYear2, int month, int day) {
  const char today[] = {static_cast<char>('0' + month / 10), static_cast<char>('0' + month % 10),
                        static_cast<char>('0' + day / 10), static_cast<char>('0' + day % 10)};
  // Compared as text, as the file name's date is only text.
  if (fileName.Copy(5, 4) <= Text80(std::string_view(today, 4))) return currentYear2;
  int year = (currentYear2.At(1) - '0') * 10 + (currentYear2.At(2) - '0');
  year = (year + 99) % 100;
  const char before[] = {static_cast<char>('0' + year / 10), static_cast<char>('0' + year % 10)};
  return Text80(std::string_view(before, 2));
}

void ProcessQuoteFile(RunState& state, const Text80& name, std::string_view foundPath,
                      std::string_view fullName) {
  Host& host = *state.host;
  if (fullName.empty()) fullName = name.View();
  host.SetTextColour(kLightCyan);
  const std::string header = "Processing Quote File: ";
  const std::string count =
      " (File #" + std::to_string(state.fileNumber) + " of " + std::to_string(state.fileCount) + ")";
  host.WriteLine(header + KeptEnd(fullName, kConsoleWidth - 1 - header.size() - count.size()) + count);
  // Room for the line number and the reason after it.
  const std::string shownName = KeptEnd(fullName, 40);

  std::string path = state.quoteDir + name.Str();
  // Read as the lines are placed: a quote file of any size takes no more
  // memory. A Ctrl-Z inside a line keeps the line whole, to be refused.
  auto opened = host.OpenTextLines(path, foundPath, InnerMark::kKeepLine);
  TextLineReader& reader = *opened;
  Text80 line;
  // An empty file still reads one empty line, so the keyboard is polled once.
  reader.Next(line);

  HostDate today = host.CurrentDate();
  Text80 indexYear2 = IndexFileYear2(name, state.currentYear2, today.month, today.day);
  bool recognised = false;
  int lineNumber = 0;
  do {
    ++lineNumber;
    QuoteForm form = ClassifyQuoteLine(line);
    if (form != QuoteForm::kNone) recognised = state.quoteLineSeen = true;
    if (form != QuoteForm::kNone && OfTheRunsKind(state, form == QuoteForm::kIndex)) {
      switch (form) {
        case QuoteForm::kSpace:
          // Read by its columns: one laid out otherwise would name another contract.
          if (std::string fault = SpaceLayoutFault(line); !fault.empty()) {
            PlaceRecord(state, shownName, lineNumber, {{}, fault});
            break;
          }
          PlaceRecord(
              state, shownName, lineNumber,
              TestFuturesQuote(line, QuoteValues(line.From(14).View(), false), reader.dataPastColumn80()));
          break;
        case QuoteForm::kComma:
          if (std::string fault = CommaLayoutFault(line); !fault.empty()) {
            PlaceRecord(state, shownName, lineNumber, {{}, fault});
            break;
          }
          PlaceRecord(state, shownName, lineNumber,
                      TestFuturesQuote(NormaliseCommaLine(line, name), QuoteValues(line.From(8).View(), true),
                                       reader.dataPastColumn80()));
          break;
        case QuoteForm::kIndex: {
          std::string fault = IndexQuoteFault(name, indexYear2, line.View(), reader.dataPastColumn80());
          PlaceRecord(state, shownName, lineNumber, {NormaliseIndexLine(line, name, indexYear2), fault});
          break;
        }
        case QuoteForm::kNone:
          break;
      }
    }
    PollKeyboard(state);
    if (state.answerKey == 'Y') return;
  } while (reader.Next(line));
  // The lines before a read failure were placed; the failure ends the run.
  if (reader.readError() != 0) RaiseRuntimeError(kReadError, path);
  if (!recognised) {
    host.SetTextColour(kWhite);
    host.WriteLine("* No quote line recognised in " + shownName +
                   ": the layouts are shown by korvane --help");
  }
}
