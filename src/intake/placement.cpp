#include "intake/placement.h"

#include <cstdint>
#include <string>

#include "catalogue/catalogue_line.h"
#include "history/merge.h"
#include "host/host.h"
#include "intake/naming.h"

namespace {

void AnnounceMissingFile(const RunState& state, const std::string& path) {
  Host& host = *state.host;
  host.SetTextColour(kWhite);
  host.Beep();
  host.WriteLine("* No history file for " + DescribeHistoryFile(state, path).Str());
}

// The answer to the creation question: asked, or Y unasked with -N.
char AskToCreate(const RunState& state, const std::string& path) {
  Host& host = *state.host;
  AnnounceMissingFile(state, path);
  host.Write("History File " + path + " does not exist.  Create (Y/N)? ");
  host.FlushConsole();
  char answer = state.askBeforeCreate ? host.AskKey("YN", 'N') : 'Y';
  host.WriteLine(std::string(1, answer));
  return answer;
}

// Whether history files of the same symbol (any file in index mode) are there.
bool HasRelatedFiles(const RunState& state, const Text80& name) {
  Host& host = *state.host;
  int hyphen = name.Pos("-");
  std::string pattern = state.historyDir + name.Copy(1, hyphen - 1).Str() + "*.PRN";
  // A list of its own, so the quote-file search under way is not disturbed.
  return !host.FindFiles(pattern, kAttrAny).empty();
}

// Every name from a quote line ends in .PRN; one that does not was shortened
// by the 80-character cut (a long index symbol) and would name another file.
bool CutShort(const Text80& name) {
  return name.Length() == Text80::kCapacity && !name.View().ends_with(".PRN");
}

Text80 QuoteData(const RunState& state, const Text80& line) {
  if (!state.indexMode) return line.From(6);
  return line.From(line.Pos(",") + 1);
}

}  // namespace

void PlaceQuote(RunState& state, const Text80& line) {
  Host& host = *state.host;
  state.lastRecord.Clear();
  Text80 name;
  std::string path;
  bool plain;
  bool existed = false;
  {
    // The old name's test and the new one's look at the folder once.
    HeldFolderView view(host);
    name = NameContract(state, line);
    path = state.historyDir + name.Str();
    plain = NamesContract(state, line) && IsPlainHistoryName(name) && !CutShort(name);
    if (plain) existed = host.FileExists(path);
  }
  char answer = '\0';

  if (!plain) {
    host.SetTextColour(kWhite);
    host.WriteLine("* Invalid history file name " + name.Str() + ", quote skipped");
  } else {
    if (!existed && state.createMissing) answer = AskToCreate(state, path);
    if (!existed && state.autoCreateKnown && HasRelatedFiles(state, name)) {
      AnnounceMissingFile(state, path);
      host.WriteLine("* Identified with existing contracts -- AutoCreating!");
      host.CreateEmptyFile(path);
      existed = true;
    }
  }

  int32_t before = state.placedCount;
  bool dayHeld = false;
  if (plain && (existed || answer == 'Y')) {
    dayHeld = MergeQuote(state, path, QuoteData(state, line), existed);
  } else if (plain) {
    ++state.missingHistoryCount;
  }

  if (dayHeld) {
    // Nothing was stored for the quote; the duplicates the same merge
    // removed still come off the count.
    host.SetTextColour(kGreen);
    host.Write("-: ");
    state.placedCount = static_cast<int32_t>(before - (static_cast<int64_t>(state.placedCount) - before));
  } else if (state.placedCount > before) {
    host.SetTextColour(kLightGreen);
    host.Write("+: ");
    // Removed duplicates come off the count and the quote itself is not
    // counted: growth 1 + d leaves before - d.
    int64_t growth = static_cast<int64_t>(state.placedCount) - before;
    if (growth >= 2) state.placedCount = static_cast<int32_t>(before - growth + 1);
  } else {
    host.SetTextColour(kGreen);
    host.Write("-: ");
  }

  Text80 shown = line;
  SpacesToCommas(shown);
  if (state.indexMode && state.lastRecord.Empty()) state.lastRecord = shown.From(shown.Pos(",") + 1);
  const Text80& tail = state.lastRecord.Empty() ? shown.From(5) : state.lastRecord;
  host.WriteLine(name.Str() + " | " + tail.Str());
}
