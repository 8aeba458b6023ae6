#include "run/run.h"

#include <algorithm>
#include <memory>
#include <new>

#include "catalogue/directory_pass.h"
#include "history/check.h"
#include "history/clean_notes.h"
#include "history/line_table.h"
#include "host/console.h"
#include "host/files.h"
#include "intake/quote_file.h"
#include "journal/dry_run.h"
#include "journal/journal.h"
#include "journal/undo.h"
#include "run/options.h"
#include "state/run_end.h"

namespace {

constexpr const char* kBannerLine = "Korvane 1.10, Release 08/16/93               [for Data from FinComm]";
constexpr const char* kMakerNotice = "  Korvane (c) 1993 Korvane Software, shareware: try it, then register.";
constexpr const char* kContactNumber = "(555) 010-0199";

// Long options an ordinary run takes after the wildcard.
const std::vector<std::string_view> kLaterLongOptions = {"--help", "--dry-run"};
// Long options that stand first.
const std::vector<std::string_view> kFirstLongOptions = {"--help", "--version", "--undo", "--last-run",
                                                         "--check"};

void WriteBanner() {
  WriteLine(kBannerLine);
  WriteLine(kMakerNotice);
  WriteLine();
}

void WriteUsage() {
  WriteLine("Program will split daily Fincomm futures/index ascii quote files in the form:");
  SetTextColour(kLightRed);
  WriteLine("Sym  Date      Open     High     Low      Close        Volume       O/I");
  WriteLine("SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000");
  WriteLine("SP_U93,449.6,451.35,448,448.85,36947,173403 (***date from filename)");
  WriteLine("!DJ,3556.52,3534.16,3555.4,0 (***index, date from filename!)");
  SetTextColour(kWhite);
  WriteLine("  It will then place each quote into its own respective history file,");
  WriteLine("  ie. W-H3.PRN, and will sort the data within these files.  Wildcards");
  WriteLine("  of quote files are accepted.  If the quote is a duplicate (already");
  WriteLine("  exists in the history file) then it will be skipped unless the -o");
  WriteLine("  parameter is used to force replacement of the old data line by the");
  WriteLine("  new one.  You only need to take out the quotes you want.  If a history");
  WriteLine("  file does not exist, the quote will be skipped.  Or use -n, it will");
  WriteLine("  ask you to create a new history file when one does not exist.  -N is ");
  WriteLine("  the same except it will create new histories without asking.  -a is");
  WriteLine("  similar to -N except it will only create a new history if it can be");
  WriteLine("  identified with other existing contracts.  The <HistoryDir> is optional,");
  WriteLine("  it's form is C:\\DATA\\.  -c will clean/fix your data files, -c930104 or");
  WriteLine("  or -c910101-920101 will remove all data entries for date or date range.");
  WriteLine("     Works with DATA????.PRT, F??????.PRN, and INDX????.PRN files!");
  WriteLine("  Form: KORVANE DATA102?.PRT <HistoryDir> -o -{n}{N}{a}{c{LoDate}{-HiDate}}");
  WriteLine("  KORVANE --undo <HistoryDir> takes the last run back, --last-run <HistoryDir>");
  WriteLine("  shows what it changed; add --dry-run to see a run made on a copy first.");
  WriteLine("  KORVANE --check <HistoryDir> reads every history file and reports its faults.");
}

// Ends a command line that is refused before anything is touched.
int RefuseParameter(const std::string& parameter, std::string_view hint = {}) {
  WriteLine("Unknown parameter: " + parameter);
  if (!hint.empty()) WriteLine(hint);
  WriteLine("Type KORVANE without parameters for instructions.");
  WriteLine("Aborting to DOS...");
  SetTextColour(kLightGray);
  return 1;
}

std::string_view HintText(RefusalHint hint) {
  switch (hint) {
    case RefusalHint::kQuoteTheWildcard:
      return "Quote the wildcard, as in 'DATA*.PRT', so that the shell leaves it to Korvane.";
    case RefusalHint::kEndFolderWithSlash:
      return "A history folder ends with /, as in hist/.";
    case RefusalHint::kDateFormat:
      return "A date is six digits, YYMMDD, as in -c930104 or -c921201-921231.";
    case RefusalHint::kDatesJoinTheOption:
      return "The dates of -c are part of it, as in -c930104";
    case RefusalHint::kEarlierDateFirst:
      return "The earlier date comes first, as in -c921201-921231";
    case RefusalHint::kOptionOnce:
      return "Give -c once a run";
    case RefusalHint::kNone:
      break;
  }
  return {};
}

std::string Plural(int32_t count, std::string_view one, std::string_view many) {
  return std::string(count == 1 ? one : many);
}

std::string WayBackLine(const RunState& state) {
  return "The run stopped before its end: korvane --undo " +
         (state.historyDir.empty() ? std::string(".") : state.historyDir) + " takes back what it changed.";
}

// Forwards every change to the journal, and notes the first one: from then
// on a stop, a signal's included, shows the way back.
class ChangeWatch final : public ChangeRecorder {
 public:
  ChangeWatch(RunState& state, ChangeRecorder& inner) : state_(state), inner_(inner) {}
  int BeforeReplace(std::string_view path, const std::string& hostPath, const std::string& target,
                    bool existed, int64_t size, uint32_t crc, const OldContent* old) override {
    Note();
    return inner_.BeforeReplace(path, hostPath, target, existed, size, crc, old);
  }
  bool WantsChecksums() const override { return inner_.WantsChecksums(); }
  int BeforeAppend(std::string_view path, const std::string& hostPath, int fd, int64_t oldSize, int64_t at,
                   std::string_view bytes) override {
    Note();
    return inner_.BeforeAppend(path, hostPath, fd, oldSize, at, bytes);
  }
  int BeforeCreate(std::string_view path, const std::string& hostPath) override {
    Note();
    return inner_.BeforeCreate(path, hostPath);
  }
  void AfterCreate(std::string_view path, const std::string& hostPath) override {
    inner_.AfterCreate(path, hostPath);
  }
  int BeforeFlush() override { return inner_.BeforeFlush(); }
  int BeforeRename(std::string_view from, const std::string& hostFrom, const std::string& hostTo) override {
    Note();
    return inner_.BeforeRename(from, hostFrom, hostTo);
  }

 private:
  void Note() {
    if (state_.changedAFile) return;
    state_.changedAFile = true;
    SetSignalEndLine(WayBackLine(state_));
  }
  RunState& state_;
  ChangeRecorder& inner_;
};

// After a stop that left changes behind: the command that takes them back.
void WriteWayBack(const RunState& state) {
  if (!state.changedAFile || state.dryRun) return;
  if (CursorColumn() != 1) WriteLine();
  SetTextColour(kWhite);
  WriteLine(WayBackLine(state));
}

int Run(RunState& state, ChangeWatch& watch) {
  // Taken once: the year and the time its journal names the run by agree.
  const HostDate started = CurrentDate();
  SetTextColour(kLightMagenta);
  // The year two-digit dates are read by, as the date order reads them.
  int year = CurrentYear() % 100;
  state.currentYear2 =
      Text80(std::string(1, static_cast<char>('0' + year / 10)) + static_cast<char>('0' + year % 10));
  ClearLines(TableOf(state.catalogue));

  const std::vector<std::string>& params = state.params;
  if (params.size() == 1 && params[0] == "--version") {
    WriteLine(kBannerLine);
    SetTextColour(kLightGray);
    return 0;
  }
  WriteBanner();
  SetTextColour(kWhite);
  if (params.empty()) {
    WriteUsage();
    SetTextColour(kLightGray);
    return 1;
  }
  // --help in any place shows the usage and touches nothing.
  const bool help = params[0] == "--help" || HasParameter(state, "--help");
  // A first parameter such as -h or -o is a slip, unless quote files of that
  // name are there.
  std::vector<FoundFile> matches;
  bool firstSearched = false;
  if (!help && params[0].starts_with("-") && params[0] != "--dry-run" &&
      std::find(kFirstLongOptions.begin(), kFirstLongOptions.end(), params[0]) == kFirstLongOptions.end()) {
    matches = FindFiles(params[0], kAttrArchive);
    firstSearched = true;
  }
  const bool firstRefused = firstSearched && matches.empty();
  if (help || (firstRefused && params[0] == "-h")) {
    WriteUsage();
    SetTextColour(kLightGray);
    return 0;
  }
  if (params[0] == "--dry-run") {
    return RefuseParameter(params[0],
                           "--dry-run goes after the wildcard, as in korvane 'DATA*.PRT' hist/ --dry-run");
  }
  if (firstRefused) {
    if (!IsOptionWord(params[0])) return RefuseParameter(params[0]);
    return RefuseParameter(
        params[0],
        "Options go after the wildcard and the history folder, as in korvane 'DATA*.PRT' hist/ -o");
  }
  // The version line stands alone: a folder after it would be a slip.
  if (params[0] == "--version") return RefuseParameter(params[1]);

  if (params[0] == "--undo" || params[0] == "--last-run" || params[0] == "--check") {
    // The history directory is the one parameter these take.
    if (params.size() > 2) return RefuseParameter(params[2]);
    SetHistoryDirectory(state, params.size() == 2 ? params[1] : std::string());
    if (params[0] == "--check") return CheckHistoryFolder(state);
    if (params[0] == "--last-run") return ShowLastRun(state);
    // The undo takes the lock itself, and clears an empty journal folder.
    RemoveLeftDryRunCopies(state.historyDir, false);
    return UndoLastRun(state);
  }

  // A mistyped parameter must not make a run that changes files: it is
  // refused before the wildcard is searched.
  RefusedParameter refused = FindRefusedParameter(state, kLaterLongOptions);
  if (refused.number != 0) return RefuseParameter(Parameter(state, refused.number), HintText(refused.hint));

  state.dryRun = HasParameter(state, "--dry-run");
  state.wildcard = UpperText(params[0]);
  if (!firstSearched) matches = FindFiles(params[0], kAttrArchive);
  if (matches.empty()) {
    // A folder that may not be searched or read shows no files: it is named.
    const std::string typedDir = SplitPath(params[0]).dir;
    RequireFolderAccess(typedDir, false, typedDir.empty() ? "./" : UpperString(typedDir));
    // The whole parameter is named: a cut text would not be what was typed.
    WriteLine("No quotefiles exist under this wildcard: " + UpperString(params[0]));
    WriteLine("Type KORVANE without parameters for instructions.");
    WriteLine("Aborting to DOS...");
    SetTextColour(kLightGray);
    return 1;
  }
  state.fileCount = static_cast<int32_t>(matches.size());

  SetTextColour(kLightRed);
  ReadOptions(state);
  ReadDirectories(state);
  // Said first, so that nothing above the summary reads like a real run.
  if (state.dryRun)
    WriteLine("Dry run: the run is made on a copy, and " + HistoryDirShown(state) + " is not changed.");
  WriteLine("Memory Available: " + std::to_string(TotalFreeMemory()) + " Bytes Free");
  WriteLine("Ready to Process " + std::to_string(state.fileCount) + " quote file" +
            Plural(state.fileCount, "...", "s..."));
  WriteLine();
  SetTextColour(kLightGray);
  // A folder the user may not search, read or write, or one that is not
  // there, would only be met at the first history file, under a name the
  // user never typed. A dry run writes to its copy, not to the folder.
  RequireFolderAccess(state.historyDir, !state.dryRun);
  if (!state.historyDir.empty() && KindOfEntry(state.historyDir) != EntryKind::kDirectory)
    RaiseRuntimeError(kPathNotFound, state.historyDir);

  LockHistoryDirectory(state.historyDir);
  if (state.dryRun) {
    BeginCleanNotes(state.historyDir, false);
    SetExitCleanup(RemoveDryRunCopy);
    BeginDryRun(state.historyDir);
  } else {
    RemoveLeftDryRunCopies(state.historyDir, true);
  }
  BeginJournal(state.historyDir, LabelOfRun(started, params), !state.dryRun);
  InstallChangeRecorder(state.dryRun ? &DryRunRecorder(JournalRecorder())
                                     : static_cast<ChangeRecorder*>(&watch));
  if (!state.dryRun) BeginCleanNotes(state.historyDir, true);
  // Before the first quote line: a folder's own kind holds over the run's.
  ReadFolderKind(state);
  // The renames of the final stage and the catalogue share one folder fsync
  // before the closing lines.
  DeferFolderSyncs(true);
  for (const FoundFile& file : matches) {
    ++state.fileNumber;
    ProcessQuoteFile(state, Text80(file.name), file.hostPath, file.name);
    if (state.answerKey == 'Y') break;
  }

  WriteLine();
  SetTextColour(kLightRed);
  if (state.answerKey == 'Y') WriteLine("*** User aborted prematurely!");
  SetTextColour(kYellow);
  // A run that met no quote line (a vendor's empty holiday file) has nothing
  // to catalogue: the catalogue keeps its kind and its bytes.
  if (state.quoteLineSeen) CatalogueHistoryDirectory(state);

  // Status 0 says every record placed is on the disk, every rename too; a
  // dry run's copy is thrown away.
  SyncPendingFolders();
  if (state.dryRun) {
    ForgetAppendedFiles();
  } else {
    FlushAppendedFiles();
  }
  WriteLine("Done Processing!  Completed " + std::to_string(state.fileNumber) + " quote file" +
            Plural(state.fileNumber, ", placed ", "s, placed ") + std::to_string(state.placedCount) +
            " quote" + Plural(state.placedCount, "!", "s!"));
  if (state.answerKey == 'Y') WriteWayBack(state);
  if (state.missingHistoryCount > 0 && !state.createMissing && !state.autoCreateKnown) {
    SetTextColour(kWhite);
    WriteLine("* " + std::to_string(state.missingHistoryCount) +
              Plural(state.missingHistoryCount, " quote had", " quotes had") +
              " no history file: -n asks to create each, -N creates them, -a creates those of contracts "
              "already kept");
  }
  WriteLine();
  SetTextColour(kLightRed);
  WriteLine("Thanks for using Korvane!  Please consider a donation which");
  WriteLine(std::string("will reflect the program's value to you!  BBS: ") + kContactNumber);
  SetTextColour(kLightGray);
  return state.answerKey == 'Y' ? 1 : 0;
}

}  // namespace

int RunKorvane(RunState& state) {
  ForgetFolderListings();
  ForgetAppendedFiles();
  int status;
  bool stopped = false;
  // Outlives the run's own steps: the journal is finished below.
  ChangeWatch watch(state, JournalRecorder());
  try {
    status = Run(state, watch);
  } catch (const RunEnd& end) {
    status = end.status;
    stopped = true;
    WriteWayBack(state);
  } catch (const std::bad_alloc&) {
    // Memory ran out where the program does not check for it: the run ends
    // as at a runtime error, its journal finished below.
    status = EndOutOfMemory();
    stopped = true;
    WriteWayBack(state);
  } catch (...) {
    // Not the run's own end: what it changed is still made durable and undoable.
    if (state.dryRun) ForgetAppendedFiles();
    SyncPendingFoldersAsFarAsPossible();
    DeferFolderSyncs(false);
    (void)FlushAppendedFilesAsFarAsPossible();
    FinishJournal();
    InstallChangeRecorder(nullptr);
    if (!DryRunCopy().empty()) EndDryRun(state.historyDir, state.historyDirTyped);
    SetExitCleanup(nullptr);
    SetSignalEndLine({});
    ReleaseHistoryLock();
    throw;
  }
  // A run that stopped on its own fatal message makes its renames and
  // appends durable too; a runtime error did so before its line.
  if (state.dryRun) ForgetAppendedFiles();
  try {
    SyncPendingFolders();
    FlushAppendedFiles();
  } catch (const RunEnd& end) {
    status = end.status;
  }
  DeferFolderSyncs(false);
  // Also after a runtime error: an undo then sees the files as the run left them.
  FinishJournal();
  InstallChangeRecorder(nullptr);
  SaveCleanNotes();
  if (!DryRunCopy().empty()) {
    try {
      ShowDryRunSummary(state.historyDir, DryRunCopy(), stopped && status != 0);
    } catch (const RunEnd& end) {
      if (status == 0) status = end.status;
    }
    EndDryRun(state.historyDir, state.historyDirTyped);
  }
  SetExitCleanup(nullptr);
  SetTextColour(kLightGray);
  FlushConsole();
  SetSignalEndLine({});
  ReleaseHistoryLock();
  return status;
}

int RunKorvane(const std::vector<std::string>& params) {
  // The record holds two line tables; it lives on the heap, not the stack.
  auto state = std::make_unique<RunState>();
  state->params = params;
  return RunKorvane(*state);
}
