#include "catalogue/directory_pass.h"

#include <string>
#include <vector>

#include "catalogue/catalogue_line.h"
#include "history/line_table.h"
#include "host/console.h"
#include "host/files.h"
#include "intake/naming.h"
#include "state/run_end.h"

namespace {

bool IsLetter(char c) { return c >= 'A' && c <= 'Z'; }

// One or two letters, a month code or next-year month letter, then ".PRN":
// the short futures names of older runs (SPU.PRN, CU.PRN). Other short names
// such as $DJ.PRN are left under their own name.
bool IsOldFuturesName(std::string_view name) {
  constexpr std::string_view kExtension = ".PRN";
  if (name.size() < 2 + kExtension.size() || name.size() > 3 + kExtension.size()) return false;
  if (name.substr(name.size() - kExtension.size()) != kExtension) return false;
  std::string_view stem = name.substr(0, name.size() - kExtension.size());
  for (size_t i = 0; i + 1 < stem.size(); ++i) {
    if (!IsLetter(stem[i])) return false;
  }
  return IsMonthLetter(stem.back());
}

std::string SymbolsFileLine(const RunState& state, const Text80& line) {
  if (state.indexMode) return line.Str();
  // The label without its sort code goes in front; the sort code served only
  // the order.
  int length = line.Length();
  std::string result = " ";
  result += line.From(length - 5).View();
  result += ' ';
  result += line.Copy(1, length - 9).View();
  return result;
}

void WriteSymbolsFile(const RunState& state, const std::string& path) {
  std::string title = state.indexMode ? "List of Existing Index Symbols" : "List of Existing Futures Symbols";
  if (!state.historyDir.empty()) title += " in " + state.historyDir;
  title += ":";

  std::vector<std::string> texts;
  texts.push_back(title);
  texts.emplace_back();
  if (!state.indexMode) {
    texts.emplace_back(" (F-Jan G-Feb H-Mar J-Apr K-May M-Jun)");
    texts.emplace_back(" (N-Jul Q-Aug U-Sep V-Oct X-Nov Z-Dec)");
  }
  for (int slot = 1; slot <= state.symbolCount; ++slot) {
    texts.push_back(SymbolsFileLine(state, LineAt(*state.catalogue, slot)));
  }
  std::vector<std::string_view> lines(texts.begin(), texts.end());
  // A catalogue that would come out the same is left alone: a run that
  // changes nothing else then changes nothing, and keeps the journal of the
  // run before it.
  if (TextFileHolds(path, lines)) return;
  ReplaceTextFile(path, lines);
}

}  // namespace

void AddCatalogueLine(RunState& state, const Text80& line) {
  for (int slot = 1; slot <= state.symbolCount; ++slot) {
    if (LineAt(TableOf(state.catalogue), slot) == line.View()) return;
  }
  ++state.symbolCount;
  if (LargestFreeBlock() < static_cast<int32_t>(sizeof(Text80))) {
    WriteLine("Out of Memory!  Only " + std::to_string(TotalFreeMemory()) + " left!");
    WriteLine("Free some more memory, and then rerun program.");
    EndRun(1);
  }
  StoreLine(TableOf(state.catalogue), state.symbolCount, line);
}

void CatalogueHistoryDirectory(RunState& state) {
  state.renameStarted = false;
  // Renaming needs the run's year digit; without one the old names stay and
  // are catalogued as they are.
  bool renaming = !state.indexMode && state.yearDigit >= '0' && state.yearDigit <= '9';
  for (const FoundFile& file : FindFiles(state.historyDir + "*.PRN", kAttrArchive)) {
    const std::string& name = file.name;
    Text80 newName;
    if (renaming && IsOldFuturesName(name)) newName = UpgradeContractName(state, Text80(name));
    // Only a plain new name may replace the old: it must stay in the folder.
    if (!newName.Empty() && IsPlainHistoryName(newName)) {
      RenameFile(state.historyDir + name, state.historyDir + newName.Str(), file.hostPath);
      if (!state.renameStarted) Write("Renaming files");
      Write(".");
      state.renameStarted = true;
    } else {
      AddCatalogueLine(state, DescribeHistoryFile(state, name));
    }
  }
  if (state.renameStarted) WriteLine();

  std::string path = state.historyDir + "Symbols.Lst";
  Write("Writing Symbols file " + path + " with " + std::to_string(state.symbolCount) + " processed symbol" +
        (state.symbolCount == 1 ? "..." : "s..."));
  if (state.symbolCount >= 2) {
    SortLines(TableOf(state.catalogue), 1, state.symbolCount, state.indexMode ? 9 : 10, 30);
  }
  WriteSymbolsFile(state, path);
  FreeLines(TableOf(state.catalogue));
  WriteLine("Done!");
}
