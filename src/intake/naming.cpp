#include "intake/naming.h"

#include <string>
#include <string_view>

#include "catalogue/contract_names.h"
#include "host/host.h"

namespace {

Text80 WithoutLeadingBlanks(const Text80& text) {
  int first = 1;
  while (first <= text.Length() && text.At(first) == ' ') ++first;
  return text.From(first);
}

}  // namespace

Text80 NameContract(RunState& state, const Text80& line) {
  Host& host = *state.host;
  if (state.indexMode) {
    int comma = line.Pos(",");
    return line.Copy(1, comma - 1) + ".PRN";
  }

  Text80 futures = line;
  if (futures.At(1) == 'S' && futures.At(2) == 'L') futures.Set(2, 'I');
  state.currentSymbol = futures.Copy(1, 2);
  Text80 oldName = WithoutLeadingBlanks(futures.Copy(1, 3)) + ".PRN";
  if (!NamesContract(state, line)) {
    // The name it would give is shown with the quote's refusal; the run's
    // year stays, so no old-form file is moved under a non-digit.
    char keptYear = state.yearDigit;
    char keptMonth = state.quoteMonthCode;
    state.yearDigit = futures.At(13);
    state.quoteMonthCode = MonthCodeOfMonth(futures.Copy(6, 2));
    Text80 name = UpgradeContractName(state, oldName);
    state.yearDigit = keptYear;
    state.quoteMonthCode = keptMonth;
    return name;
  }
  state.yearDigit = futures.At(13);
  state.quoteMonthCode = MonthCodeOfMonth(futures.Copy(6, 2));

  Text80 name = UpgradeContractName(state, oldName);
  // A name that could reach outside the history folder is never looked up or
  // moved; the caller refuses the quote.
  if (IsPlainHistoryName(oldName) && IsPlainHistoryName(name)) {
    std::string oldPath = state.historyDir + oldName.Str();
    if (host.FileExists(oldPath)) host.RenameFile(oldPath, state.historyDir + name.Str());
  }
  return name;
}

bool NamesContract(const RunState& state, const Text80& line) {
  if (state.indexMode) return true;
  char year = line.At(13);
  return year >= '0' && year <= '9';
}
