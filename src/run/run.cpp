#include "run/run.h"

#include <algorithm>
#include <memory>
#include <new>

#include "catalogue/directory_pass.h"
#include "history/check.h"
#include "history/clean_notes.h"
#include "history/line_table.h"
#include "host/host.h"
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

void WriteBanner(Host& host) {
  host.WriteLine(kBannerLine);
  host.WriteLine(kMakerNotice);
  host.WriteLine();
}

void WriteUsage(Host& host) {
  host.WriteLine("Program will split daily Fincomm futures/index ascii quote files in the form:");
  host.SetTextColour(kLightRed);
  host.WriteLine("Sym  Date      Open     High     Low      Close        Volume       O/I");
  host.WriteLine("SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000");
  host.WriteLine("SP_U93,449.6,451.35,448,448.85,36947,173403 (***date from filename)");
  host.WriteLine("!DJ,3556.52,3534.16,3555.4,0 (***index, date from filename!)");
  host.SetTextColour(kWhite);
  host.WriteLine("  It will then place each quote into its own respective history file,");
  host.WriteLine("  ie. W-H3.PRN, and will sort the data within these files.  Wildcards");
  host.WriteLine("  of quote files are accepted.  If the quote is a duplicate (already");
  host.WriteLine("  exists in the history file) then it will be skipped unless the -o");
  host.WriteLine("  parameter is used to force replacement of the old data line by the");
  host.WriteLine("  new one.  You only need to take out the quotes you want.  If a history");
  host.WriteLine("  file does not exist, the quote will be skipped.  Or use -n, it will");
  host.WriteLine("  ask you to create a new history file when one does not exist.  -N is ");
  host.WriteLine("  the same except it will create new histories without asking.  -a is");
  host.WriteLine("  similar to -N except it will only create a new history if it can be");
  host.WriteLine("  identified with other existing contracts.  The <HistoryDir> is optional,");
  host.WriteLine("  it's form is C:\\DATA\\.  -c will clean/fix your data files, -c930104 or");
  host.WriteLine("  or -c910101-920101 will remove all data entries for date or date range.");
  host.WriteLine("     Works with DATA????.PRT, F??????.PRN, and INDX????.PRN files!");
  host.WriteLine("  Form: KORVANE DATA102?.PRT <HistoryDir> -o -{n}{N}{a}{c{LoDate}{-HiDate}}");
  host.WriteLine("  KORVANE --undo <HistoryDir> takes the last run back, --last-run <HistoryDir>");
  host.WriteLine("  shows what it changed; add --dry-run to see a run made on a copy first.");
  host.WriteLine("  KORVANE --check <HistoryDir> reads every history file and reports its faults.");
}

// Ends a command line that is refused before anything is touched.
int RefuseParameter(Host& host, const std::string& parameter, std::string_view hint = {}) {
  host.WriteLine("Unknown parameter: " + parameter);
  if (!hint.empty()) host.WriteLine(hint);
  host.WriteLine("Type KORVANE without parameters for instructions.");
  host.WriteLine("Aborting to DOS...");
  host.SetTextColour(kLightGray);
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

// Notes the run's first change: from then on a stop, a signal's included,
// shows the way back.
class ChangeWatch final : public ChangeRecorder {
 public:
  explicit ChangeWatch(RunState& state) : state_(state) {}
  int BeforeReplace(std::string_view, const std::string&, const std::string&, bool, int64_t, uint32_t,
                    const OldContent*) override {
    return Note();
  }
  int BeforeAppend(std::string_view, const std::string&, int, int64_t, int64_t, std::string_view) override {
    return Note();
  }
  int BeforeCreate(std::string_view, const std::string&) override { return Note(); }
  int BeforeRename(std::string_view, const std::string&, const std::string&) override { return Note(); }

 private:
  int Note() {
    if (state_.changedAFile) return 0;
    state_.changedAFile = true;
    state_.host->SetSignalEndLine(WayBackLine(state_));
    return 0;
  }
  RunState& state_;
};

// After a stop that left changes behind: the command that takes them back.
void WriteWayBack(const RunState& state) {
  Host& host = *state.host;
  if (!state.changedAFile || state.dryRun) return;
  if (host.CursorColumn() != 1) host.WriteLine();
  host.SetTextColour(kWhite);
  host.WriteLine(WayBackLine(state));
}

// The hosts a run works through, each over the one below it: the journal's
// over the run's own host, and over it the dry run's, or in a real run the
// watch of its first change.
struct RunHosts {
  RunHosts(RunState& state, Host& given) : base(given), journal(given), watch(state) {}
  Host& base;
  JournalHost journal;
  ChangeWatch watch;
  std::optional<DryRunHost> dryRun;
  std::optional<RecordingHost> watched;
};

int Run(RunState& state, RunHosts& hosts) {
  Host& host = *state.host;
  // Taken once: the year and the time its journal names the run by agree.
  const HostDate started = host.CurrentDate();
  host.SetTextColour(kLightMagenta);
  // The year two-digit dates are read by, as the date order reads them.
  int year = host.CurrentYear() % 100;
  state.currentYear2 =
      Text80(std::string(1, static_cast<char>('0' + year / 10)) + static_cast<char>('0' + year % 10));
  ClearLines(TableOf(state.catalogue));

  const std::vector<std::string>& params = state.params;
  if (params.size() == 1 && params[0] == "--version") {
    host.WriteLine(kBannerLine);
    host.SetTextColour(kLightGray);
    return 0;
  }
  WriteBanner(host);
  host.SetTextColour(kWhite);
  if (params.empty()) {
    WriteUsage(host);
    host.SetTextColour(kLightGray);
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
    matches = host.FindFiles(params[0], kAttrArchive);
    firstSearched = true;
  }
  const bool firstRefused = firstSearched && matches.empty();
  if (help || (firstRefused && params[0] == "-h")) {
    WriteUsage(host);
    host.SetTextColour(kLightGray);
    return 0;
  }
  if (params[0] == "--dry-run") {
    return RefuseParameter(host, params[0],
                           "--dry-run goes after the wildcard, as in korvane 'DATA*.PRT' hist/ --dry-run");
  }
  if (firstRefused) {
    if (!IsOptionWord(params[0])) return RefuseParameter(host, params[0]);
    return RefuseParameter(
        host, params[0],
        "Options go after the wildcard and the history folder, as in korvane 'DATA*.PRT' hist/ -o");
  }
  // The version line stands alone: a folder after it would be a slip.
  if (params[0] == "--version") return RefuseParameter(host, params[1]);

  if (params[0] == "--undo" || params[0] == "--last-run" || params[0] == "--check") {
    // The history directory is the one parameter these take.
    if (params.size() > 2) return RefuseParameter(host, params[2]);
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
  if (refused.number != 0)
    return RefuseParameter(host, Parameter(state, refused.number), HintText(refused.hint));

  state.dryRun = HasParameter(state, "--dry-run");
  state.wildcard = UpperText(params[0]);
  if (!firstSearched) matches = host.FindFiles(params[0], kAttrArchive);
  if (matches.empty()) {
    // A folder that may not be searched or read shows no files: it is named.
    const std::string typedDir = SplitPath(params[0]).dir;
    host.RequireFolderAccess(typedDir, false, typedDir.empty() ? "./" : UpperString(typedDir));
    // The whole parameter is named: a cut text would not be what was typed.
    host.WriteLine("No quotefiles exist under this wildcard: " + UpperString(params[0]));
    host.WriteLine("Type KORVANE without parameters for instructions.");
    host.WriteLine("Aborting to DOS...");
    host.SetTextColour(kLightGray);
    return 1;
  }
  state.fileCount = static_cast<int32_t>(matches.size());

  host.SetTextColour(kLightRed);
  ReadOptions(state);
  ReadDirectories(state);
  // Said first, so that nothing above the summary reads like a real run.
  if (state.dryRun)
    host.WriteLine("Dry run: the run is made on a copy, and " + HistoryDirShown(state) + " is not changed.");
  host.WriteLine("Memory Available: " + std::to_string(host.TotalFreeMemory()) + " Bytes Free");
  host.WriteLine("Ready to Process " + std::to_string(state.fileCount) + " quote file" +
                 Plural(state.fileCount, "...", "s..."));
  host.WriteLine();
  host.SetTextColour(kLightGray);
  // A folder the user may not search, read or write, or one that is not
  // there, would only be met at the first history file, under a name the
  // user never typed. A dry run writes to its copy, not to the folder.
  host.RequireFolderAccess(state.historyDir, !state.dryRun);
  if (!state.historyDir.empty() && host.KindOfEntry(state.historyDir) != EntryKind::kDirectory)
    RaiseRuntimeError(kPathNotFound, state.historyDir);

  host.LockHistoryDirectory(state.historyDir);
  if (state.dryRun) {
    BeginCleanNotes(host, state.historyDir, false);
    SetExitCleanup(RemoveDryRunCopy);
    BeginDryRun(state.historyDir);
  } else {
    RemoveLeftDryRunCopies(state.historyDir, true);
  }
  BeginJournal(state.historyDir, LabelOfRun(started, params), !state.dryRun);
  if (state.dryRun) {
    state.host = &hosts.dryRun.emplace(hosts.journal);
  } else {
    state.host = &hosts.watched.emplace(hosts.journal, hosts.watch);
  }
  // From here on every change goes through the run's hosts.
  Host& changes = *state.host;
  if (!state.dryRun) BeginCleanNotes(changes, state.historyDir, true);
  // Before the first quote line: a folder's own kind holds over the run's.
  ReadFolderKind(state);
  // The renames of the final stage and the catalogue share one folder fsync
  // before the closing lines.
  changes.DeferFolderSyncs(true);
  for (const FoundFile& file : matches) {
    ++state.fileNumber;
    ProcessQuoteFile(state, Text80(file.name), file.hostPath, file.name);
    if (state.answerKey == 'Y') break;
  }

  changes.WriteLine();
  changes.SetTextColour(kLightRed);
  if (state.answerKey == 'Y') changes.WriteLine("*** User aborted prematurely!");
  changes.SetTextColour(kYellow);
  // A run that met no quote line (a vendor's empty holiday file) has nothing
  // to catalogue: the catalogue keeps its kind and its bytes.
  if (state.quoteLineSeen) CatalogueHistoryDirectory(state);

  // Status 0 says every record placed is on the disk, every rename too; a
  // dry run's copy is thrown away.
  changes.SyncPendingFolders();
  if (state.dryRun) {
    changes.ForgetAppendedFiles();
  } else {
    changes.FlushAppendedFiles();
  }
  changes.WriteLine("Done Processing!  Completed " + std::to_string(state.fileNumber) + " quote file" +
                    Plural(state.fileNumber, ", placed ", "s, placed ") + std::to_string(state.placedCount) +
                    " quote" + Plural(state.placedCount, "!", "s!"));
  if (state.answerKey == 'Y') WriteWayBack(state);
  if (state.missingHistoryCount > 0 && !state.createMissing && !state.autoCreateKnown) {
    changes.SetTextColour(kWhite);
    changes.WriteLine(
        "* " + std::to_string(state.missingHistoryCount) +
        Plural(state.missingHistoryCount, " quote had", " quotes had") +
        " no history file: -n asks to create each, -N creates them, -a creates those of contracts "
        "already kept");
  }
  changes.WriteLine();
  changes.SetTextColour(kLightRed);
  changes.WriteLine("Thanks for using Korvane!  Please consider a donation which");
  changes.WriteLine(std::string("will reflect the program's value to you!  BBS: ") + kContactNumber);
  changes.SetTextColour(kLightGray);
  return state.answerKey == 'Y' ? 1 : 0;
}

}  // namespace

int RunKorvane(RunState& state, Host& host) {
  state.host = &host;
  host.ForgetFolderListings();
  host.ForgetAppendedFiles();
  int status;
  bool stopped = false;
  // Outlive the run's own steps: the journal is finished below, through
  // the hosts that told it of the changes.
  RunHosts hosts(state, host);
  try {
    status = Run(state, hosts);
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
    Host& changes = *state.host;
    if (state.dryRun) changes.ForgetAppendedFiles();
    changes.SyncPendingFoldersAsFarAsPossible();
    changes.DeferFolderSyncs(false);
    (void)changes.FlushAppendedFilesAsFarAsPossible();
    FinishJournal();
    state.host = &host;
    if (!DryRunCopy().empty()) EndDryRun(state.historyDir, state.historyDirTyped);
    SetExitCleanup(nullptr);
    host.SetSignalEndLine({});
    host.ReleaseHistoryLock();
    throw;
  }
  // A run that stopped on its own fatal message makes its renames and
  // appends durable too; a runtime error did so before its line.
  Host& changes = *state.host;
  if (state.dryRun) changes.ForgetAppendedFiles();
  try {
    changes.SyncPendingFolders();
    changes.FlushAppendedFiles();
  } catch (const RunEnd& end) {
    status = end.status;
  }
  changes.DeferFolderSyncs(false);
  // Also after a runtime error: an undo then sees the files as the run left them.
  FinishJournal();
  state.host = &host;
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
  host.SetTextColour(kLightGray);
  host.FlushConsole();
  host.SetSignalEndLine({});
  host.ReleaseHistoryLock();
  return status;
}

int RunKorvane(const std::vector<std::string>& params, Host& host) {
  // The record holds two line tables; it lives on the heap, not the stack.
  auto state = std::make_unique<RunState>();
  state->params = params;
  return RunKorvane(*state, host);
}
