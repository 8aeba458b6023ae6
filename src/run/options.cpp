#include "run/options.h"

#include "run/console.h"
#include "run/files.h"

std::string Parameter(const RunState& state, int n) {
  if (n < 1 || n > static_cast<int>(state.params.size())) return {};
  return state.params[n - 1];
}

bool FindOption(const RunState& state, std::string_view option, Text80& tail) {
  tail.Clear();
  int count = static_cast<int>(state.params.size());
  if (count < 2) return false;
  bool matched = false;
  for (int i = 2; i <= count; ++i) {
    const std::string& parameter = state.params[i - 1];
    if (parameter.find(option) == std::string::npos) continue;
    matched = true;
    std::string_view rest = parameter;
    rest.remove_prefix(std::min(rest.size(), option.size()));
    tail = Text80(rest);
  }
  return matched;
}

namespace {

// "-o", and only if that fails "-O".
bool FindEitherCase(RunState& state, std::string_view lower, std::string_view upper) {
  return FindOption(state, lower, state.optionTail) || FindOption(state, upper, state.optionTail);
}

}  // namespace

void ReadOptions(RunState& state) {
  state.overwrite = FindEitherCase(state, "-o", "-O");
  if (state.overwrite) WriteLine("Will overwrite duplicate date data with new quotes...");

  state.autoCreateKnown = FindEitherCase(state, "-a", "-A");
  if (state.autoCreateKnown) WriteLine("Will AutoCreate new contracts identified with existing ones...");

  if (FindOption(state, "-n", state.optionTail)) {
    state.createMissing = true;
    WriteLine("Will ask to create if history is not present...");
  }
  if (FindOption(state, "-N", state.optionTail)) {
    state.createMissing = true;
    state.askBeforeCreate = false;
    WriteLine("Will AutoCreate if history is not present...");
  }

  state.loDate.Clear();
  state.hiDate.Clear();
  if (!FindEitherCase(state, "-c", "-C")) return;
  state.clean = true;
  WriteLine("Will clean encountered data files (correct prices, etc)...");
  if (state.optionTail.Empty()) return;

  WriteLine("  Will clear from dates: " + state.optionTail.Str());
  int dash = state.optionTail.Pos("-");
  if (dash != 0) {
    state.loDate = state.optionTail.Copy(1, dash - 1);
    state.optionTail.Delete(1, dash);
  }
  state.hiDate = state.optionTail;
  if (state.loDate.Empty()) state.loDate = state.hiDate;
}

void ReadDirectories(RunState& state) {
  state.historyDir.clear();
  for (int i = 2; i <= 4; ++i) {
    std::string parameter = Parameter(state, i);
    if (parameter.find_first_of("\\/") != std::string::npos) {
      state.historyDir = parameter;
      break;
    }
  }
  if (!state.historyDir.empty() && !IsSeparator(state.historyDir.back())) {
    state.historyDir += state.historyDir.find('\\') != std::string::npos ? '\\' : '/';
  }
  state.historyDir = UpperString(state.historyDir);
  state.quoteDir = UpperString(SplitPath(Parameter(state, 1)).dir);
}
