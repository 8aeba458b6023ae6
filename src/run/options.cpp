#include "run/options.h"

#include <algorithm>

#include "history/date_order.h"
#include "host/host.h"

std::string Parameter(const RunState& state, int n) {
  if (n < 1 || n > static_cast<int>(state.params.size())) return {};
  return state.params[n - 1];
}

bool IsPathParameter(std::string_view parameter) {
  return parameter.find_first_of("\\/") != std::string_view::npos;
}

bool IsOptionWord(std::string_view parameter) {
  if (parameter.size() < 2 || parameter[0] != '-') return false;
  // Digits and dashes are allowed for the date tail: "-c940101-940131" passes, while "-old" fails
  // at its l.
  return parameter.find_first_not_of("oOaAnNcC0123456789-", 1) == std::string_view::npos;
}

namespace {

// FindOption that also tells which parameter the tail came from (0: none).
int FindOptionParameter(const RunState& state, std::string_view option, Text80& tail) {
  tail.Clear();
  int count = static_cast<int>(state.params.size());
  int matched = 0;
  for (int i = 2; i <= count; ++i) {
    const std::string& parameter = state.params[i - 1];
    // Only option words switch anything: a folder such as hist-old/ holds
    // option texts by chance.
    if (!IsOptionWord(parameter)) continue;
    if (parameter.find(option) == std::string::npos) continue;
    // The loop runs on, so the last match wins: "-c940101 -c940201" leaves the tail "940201".
    matched = i;
    std::string_view rest = parameter;
    rest.remove_prefix(std::min(rest.size(), option.size()));
    tail = Text80(rest);
  }
  return matched;
}

// The -c tail "LO-HI", "-HI" or "DATE" as the option step reads it.
void SplitDateRange(Text80 tail, Text80& loDate, Text80& hiDate) {
  loDate.Clear();
  int dash = tail.Pos("-");
  if (dash != 0) {
    // For "940101-940131" the dash is at 7: the first six characters become loDate, seven are
    // deleted and "940131" stays for hiDate.
    loDate = tail.Copy(1, dash - 1);
    tail.Delete(1, dash);
  }
  hiDate = tail;
  // "-940131" and "940131" both end up as a range of that one day. "940101-" leaves hiDate empty,
  // which FindRefusedParameter turns down.
  if (loDate.Empty()) loDate = hiDate;
}

// Six digits YYMMDD that name a day of the calendar.
bool IsDateWord(std::string_view date) { return date.size() == 6 && IsCalendarDate(date); }

bool IsSixDigits(std::string_view text) {
  return text.size() == 6 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "930104" or "921201-921231": a -c date range typed apart from its option.
bool IsDateRangeText(std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return IsSixDigits(text);
  return IsSixDigits(text.substr(0, dash)) && IsSixDigits(text.substr(dash + 1));
}

// An option word that switches on the cleaning, as FindOption reads it.
bool IsCleanWord(std::string_view parameter) {
  return IsOptionWord(parameter) &&
         (parameter.find("-c") != std::string_view::npos || parameter.find("-C") != std::string_view::npos);
}

// What is wrong with a -c word's date range, if anything.
RefusalHint DateRangeFault(std::string_view word) {
  std::string_view rest = word;
  rest.remove_prefix(std::min<size_t>(rest.size(), 2));
  const Text80 tail(rest);
  if (tail.Empty()) return RefusalHint::kNone;
  Text80 loDate, hiDate;
  SplitDateRange(tail, loDate, hiDate);
  if (!IsDateWord(loDate.View()) || !IsDateWord(hiDate.View())) return RefusalHint::kDateFormat;
  if (CompareDates(loDate.View(), hiDate.View()) > 0) return RefusalHint::kEarlierDateFirst;
  return RefusalHint::kNone;
}

// "-o", and only if that fails "-O".
bool FindEitherCase(RunState& state, std::string_view lower, std::string_view upper) {
  // The upper-case form is searched only when the lower-case one is absent, and that failed search
  // has already cleared the tail.
  return FindOption(state, lower, state.optionTail) || FindOption(state, upper, state.optionTail);
}

}  // namespace

bool FindOption(const RunState& state, std::string_view option, Text80& tail) {
  return FindOptionParameter(state, option, tail) != 0;
}

void ReadOptions(RunState& state) {
  Host& host = *state.host;
  state.overwrite = FindEitherCase(state, "-o", "-O");
  if (state.overwrite) host.WriteLine("Will overwrite duplicate date data with new quotes...");

  state.autoCreateKnown = FindEitherCase(state, "-a", "-A");
  if (state.autoCreateKnown) host.WriteLine("Will AutoCreate new contracts identified with existing ones...");

  if (FindOption(state, "-n", state.optionTail)) {
    state.createMissing = true;
    host.WriteLine("Will ask to create if history is not present...");
  }
  if (FindOption(state, "-N", state.optionTail)) {
    state.createMissing = true;
    state.askBeforeCreate = false;
    host.WriteLine("Will AutoCreate if history is not present...");
  }

  state.loDate.Clear();
  state.hiDate.Clear();
  if (!FindEitherCase(state, "-c", "-C")) return;
  state.clean = true;
  host.WriteLine("Will clean encountered data files (correct prices, etc)...");
  if (state.optionTail.Empty()) return;

  host.WriteLine("  Will clear from dates: " + state.optionTail.Str());
  SplitDateRange(state.optionTail, state.loDate, state.hiDate);
  state.optionTail = state.hiDate;
}

bool HasParameter(const RunState& state, std::string_view word) {
  for (size_t i = 1; i < state.params.size(); ++i) {
    if (state.params[i] == word) return true;
  }
  return false;
}

RefusedParameter FindRefusedParameter(const RunState& state,
                                      const std::vector<std::string_view>& knownLongOptions) {
  Host& host = *state.host;
  const std::vector<std::string>& params = state.params;
  auto known = [&](std::string_view p) {
    return std::find(knownLongOptions.begin(), knownLongOptions.end(), p) != knownLongOptions.end();
  };
  // A quote file the shell expanded from an unquoted wildcard comes first:
  // it explains every other parameter that follows it.
  for (size_t i = 1; i < params.size(); ++i) {
    const std::string& p = params[i];
    if (IsOptionWord(p) || known(p)) continue;
    if (host.KindOfEntry(p) == EntryKind::kFile)
      return {static_cast<int>(i + 1), RefusalHint::kQuoteTheWildcard};
  }
  bool pathSeen = false;
  bool cleanSeen = false;
  for (size_t i = 1; i < params.size(); ++i) {
    const std::string& p = params[i];
    int number = static_cast<int>(i + 1);
    if (IsPathParameter(p)) {
      if (number > 4 || pathSeen) return {number, RefusalHint::kNone};
      pathSeen = true;
    } else if (p.starts_with("--")) {
      if (!known(p)) return {number, RefusalHint::kNone};
    } else if (!IsOptionWord(p)) {
      if (cleanSeen && IsDateRangeText(p)) return {number, RefusalHint::kDatesJoinTheOption};
      // A word such as "history": if it is a folder, the slash was forgotten.
      bool folder = !p.starts_with("-") && host.KindOfEntry(p) == EntryKind::kDirectory;
      return {number, folder ? RefusalHint::kEndFolderWithSlash : RefusalHint::kNone};
    } else if (IsCleanWord(p)) {
      cleanSeen = true;
    }
  }
  // A mistyped date would remove other days than meant, or none at all:
  // every -c word is checked, not only the one the run would take.
  int firstClean = 0;
  int secondClean = 0;
  for (size_t i = 1; i < params.size(); ++i) {
    if (!IsCleanWord(params[i])) continue;
    const int number = static_cast<int>(i + 1);
    if (RefusalHint fault = DateRangeFault(params[i]); fault != RefusalHint::kNone) return {number, fault};
    if (firstClean == 0) {
      firstClean = number;
    } else if (secondClean == 0) {
      secondClean = number;
    }
  }
  // Two ranges would leave one of them unused without a word.
  if (secondClean != 0) return {secondClean, RefusalHint::kOptionOnce};
  return {};
}

void SetHistoryDirectory(RunState& state, std::string typed) {
  Host& host = *state.host;
  if (!typed.empty() && !IsSeparator(typed.back())) {
    typed += typed.find('\\') != std::string::npos ? '\\' : '/';
  }
  state.historyDirTyped = typed;
  state.historyDir = UpperString(typed);
  host.SetTypedDirectory(state.historyDir, state.historyDirTyped);
}

// With no path among parameters 2 to 4, the history folder is set from an empty name.
void ReadDirectories(RunState& state) {
  std::string typed;
  for (int i = 2; i <= 4; ++i) {
    std::string parameter = Parameter(state, i);
    if (IsPathParameter(parameter)) {
      typed = parameter;
      break;
    }
  }
  SetHistoryDirectory(state, typed);
  state.quoteDir = UpperString(SplitPath(Parameter(state, 1)).dir);
}
