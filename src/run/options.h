#pragma once
// The run, on top: the command line, the run's sequence over the quote files, its end.
// This file: what the parameters mean.

#include <string>
#include <string_view>
#include <vector>

#include "state/run_state.h"
#include "text/text80.h"

// A parameter that holds "/" or "\\": a folder or file, never an option.
bool IsPathParameter(std::string_view parameter);
// "-" followed only by option letters (o O a A n N c C), digits and "-".
bool IsOptionWord(std::string_view parameter);
// Whether some parameter from the second on is exactly word.
bool HasParameter(const RunState& state, std::string_view word);

// The first later parameter an ordinary run refuses (number 0: none), with
// the hint that explains the likely slip. Last come the -c words, each in
// turn: a date range's ends six digits naming calendar days, the low one not
// after the high one; then a second -c word, when every one holds.
enum class RefusalHint {
  kNone,
  kQuoteTheWildcard,
  kEndFolderWithSlash,
  kDateFormat,
  kDatesJoinTheOption,  // "-c 930104": the date stands apart from its option
  kEarlierDateFirst,
  kOptionOnce,
};
struct RefusedParameter {
  int number = 0;
  RefusalHint hint = RefusalHint::kNone;
};
RefusedParameter FindRefusedParameter(const RunState& state,
                                      const std::vector<std::string_view>& knownLongOptions);

// Whether some option word from the second parameter on contains option;
// tail gets the last such word less as many leading bytes as option has.
bool FindOption(const RunState& state, std::string_view option, Text80& tail);

// Reads the switches and the -c date range, announcing each on the console.
void ReadOptions(RunState& state);

// Sets historyDir from the folder as typed: closed by a separator ("\\" if
// it holds one, else "/"), upper-cased for messages, found from what was typed.
void SetHistoryDirectory(RunState& state, std::string typed);

// Sets historyDir (the first of parameters 2 to 4 that holds a separator,
// closed by one and upper-cased) and quoteDir (the wildcard's directory part).
void ReadDirectories(RunState& state);
