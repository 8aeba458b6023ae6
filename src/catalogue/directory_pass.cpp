#include "catalogue/directory_pass.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue_line.h"
#include "catalogue/contract_names.h"
#include "history/line_table.h"
#include "host/host.h"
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

// A Ctrl-Z in a catalogue line would end Symbols.Lst early for every reader,
// and a CR or LF would split it.
bool HoldsControlCharacter(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) return true;
  }
  return false;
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

// The slots of the catalogue's lines by a hash of the whole line, so that a
// folder of any size is catalogued without comparing each line with every
// line before it. Belongs to one table and is emptied with its first line.
struct CatalogueIndex {
  const LineTable* table = nullptr;
  std::vector<int32_t> slots;  // 0: empty; a power of two in size
  int32_t used = 0;
};

CatalogueIndex& IndexOf(const RunState& state) {
  static CatalogueIndex index;
  if (index.table != state.catalogue.get() || state.symbolCount == 0) {
    index.table = state.catalogue.get();
    index.slots.assign(1024, 0);
    index.used = 0;
  }
  return index;
}

uint64_t HashOf(std::string_view line) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : line) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

void IndexLine(CatalogueIndex& index, const LineTable& table, int32_t slot) {
  const size_t mask = index.slots.size() - 1;
  size_t at = HashOf(LineView(table, slot)) & mask;
  while (index.slots[at] != 0) at = (at + 1) & mask;
  index.slots[at] = slot;
  ++index.used;
}

// Whether line is stored already.
bool Catalogued(const CatalogueIndex& index, const LineTable& table, std::string_view line) {
  const size_t mask = index.slots.size() - 1;
  for (size_t at = HashOf(line) & mask; index.slots[at] != 0; at = (at + 1) & mask) {
    if (LineView(table, index.slots[at]) == line) return true;
  }
  return false;
}

void WriteSymbolsFile(const RunState& state, const std::string& path) {
  Host& host = *state.host;
  std::string title = state.indexMode ? "List of Existing Index Symbols" : "List of Existing Futures Symbols";
  if (!state.historyDir.empty()) title += " in " + state.historyDir;
  title += ":";

  // The catalogue's lines in one buffer, not a string each: it grows with
  // the folder.
  std::string text = title;
  std::vector<size_t> ends = {text.size(), text.size()};
  if (!state.indexMode) {
    text += " (F-Jan G-Feb H-Mar J-Apr K-May M-Jun)";
    ends.push_back(text.size());
    text += " (N-Jul Q-Aug U-Sep V-Oct X-Nov Z-Dec)";
    ends.push_back(text.size());
  }
  for (int slot = 1; slot <= state.symbolCount; ++slot) {
    text += SymbolsFileLine(state, LineAt(*state.catalogue, slot));
    ends.push_back(text.size());
  }
  std::vector<std::string_view> lines;
  lines.reserve(ends.size());
  size_t begin = 0;
  for (size_t end : ends) {
    lines.push_back(std::string_view(text).substr(begin, end - begin));
    begin = end;
  }
  // A catalogue that would come out the same is left alone: a run that
  // changes nothing else then changes nothing, and keeps the journal of the
  // run before it.
  if (host.TextFileHolds(path, lines)) return;
  host.ReplaceTextFile(path, lines);
}

}  // namespace

void AddCatalogueLine(RunState& state, const Text80& line) {
  Host& host = *state.host;
  LineTable& table = TableOf(state.catalogue);
  table.host = state.host;
  CatalogueIndex& index = IndexOf(state);
  if (Catalogued(index, table, line.View())) return;
  ++state.symbolCount;
  if (host.LargestFreeBlock() < static_cast<int32_t>(sizeof(Text80))) {
    host.WriteLine("Out of Memory!  Only " + std::to_string(host.TotalFreeMemory()) + " left!");
    host.WriteLine("Free some more memory, and then rerun program.");
    EndRun(1);
  }
  StoreLine(table, state.symbolCount, line);
  if (static_cast<size_t>(index.used + 1) * 2 > index.slots.size()) {
    index.slots.assign(index.slots.size() * 2, 0);
    index.used = 0;
    for (int32_t slot = 1; slot < state.symbolCount; ++slot) IndexLine(index, table, slot);
  }
  IndexLine(index, table, state.symbolCount);
}

void ReadFolderKind(RunState& state) {
  Host& host = *state.host;
  int openError = 0;
  auto opened = host.OpenTextLinesQuietly(state.historyDir + "Symbols.Lst", {}, &openError);
  TextLineReader& reader = *opened;
  Text80 first;
  if (openError != 0 || !reader.Next(first)) return;
  const std::string_view title = first.View();
  const bool index = title.starts_with("List of Existing Index Symbols");
  if (!index && !title.starts_with("List of Existing Futures Symbols")) return;
  state.kindSet = true;
  state.folderKind = true;
  state.indexMode = index;
}

void CatalogueHistoryDirectory(RunState& state) {
  Host& host = *state.host;
  state.renameStarted = false;
  // Renaming needs the run's year digit; without one the old names stay and
  // are catalogued as they are.
  bool renaming = !state.indexMode && state.yearDigit >= '0' && state.yearDigit <= '9';
  for (const FoundFile& file : host.FindFiles(state.historyDir + "*.PRN", kAttrArchive)) {
    const std::string& name = file.name;
    if (HoldsControlCharacter(name)) continue;
    Text80 newName;
    if (renaming && IsOldFuturesName(name)) newName = UpgradeContractName(state, Text80(name));
    // Only a plain new name may replace the old: it must stay in the folder.
    if (!newName.Empty() && IsPlainHistoryName(newName)) {
      host.RenameFile(state.historyDir + name, state.historyDir + newName.Str(), file.hostPath);
      if (!state.renameStarted) host.Write("Renaming files");
      host.Write(".");
      state.renameStarted = true;
    } else {
      AddCatalogueLine(state, DescribeHistoryFile(state, name));
    }
  }
  if (state.renameStarted) host.WriteLine();

  std::string path = state.historyDir + "Symbols.Lst";
  host.Write("Writing Symbols file " + path + " with " + std::to_string(state.symbolCount) +
             " processed symbol" + (state.symbolCount == 1 ? "..." : "s..."));
  if (state.symbolCount >= 2) {
    SortLines(TableOf(state.catalogue), 1, state.symbolCount, state.indexMode ? 9 : 10, 30);
  }
  WriteSymbolsFile(state, path);
  FreeLines(TableOf(state.catalogue));
  host.WriteLine("Done!");
}
