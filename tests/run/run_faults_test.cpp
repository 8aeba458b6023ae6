// Whole runs, in process, with the host seam's system calls failed on
// purpose: every failure is said as it is, no history file is left torn, no
// temporary file is left, and --undo gives the folder back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "history/clean_notes.h"
#include "host/console.h"
#include "host/files.h"
#include "host/host.h"
#include "journal/journal.h"
#include "run/run.h"
#include "support/history_fixture.h"
#include "support/in_process_run.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::CrLfLines;
using testing_support::FolderState;
using testing_support::ReadFolder;
using testing_support::WriteFolder;

namespace {

const std::string kSpQuote0129 = "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000";
const std::string kSpmQuote0129 =
    "SPM  01/29/93  441.700  441.700  438.800  440.200      15355         62000";
const std::string kKwQuote0129 = "KWH  01/29/93  341.700  341.700  338.800  340.200      5355          2000";
const std::string kRecord0125 = "930125,435.1,437.2,434.1,436.0,46000,157000";
const std::string kRecord0126 = "930126,435.3,437.1,434.5,436.1,46500,157500";
const std::string kRecord0127 = "930127,435.5,437.0,434.9,436.2,47000,158000";
const std::string kKwRecord0127 = "930127,335.5,337.0,334.9,336.2,7000,8000";

using testing_support::RunInProcess;
using testing_support::RunOutcome;
using testing_support::SweepFolder;

// The folder as the trader sees it: every entry but the journal's folder.
FolderState Visible(const fs::path& dir) {
  FolderState state;
  if (!fs::is_directory(dir)) return state;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name == ".korvane") continue;
    state[name] = entry.is_regular_file() ? testing_support::ReadFile(entry.path()) : "<not a file>";
  }
  return state;
}

std::string Describe(const FolderState& state) {
  std::string text;
  for (const auto& [name, bytes] : state) text += name + ": " + testing::PrintToString(bytes) + "\n";
  return text;
}

}  // namespace

TEST(RunFaults, AnOutOfMemoryEndsTheRunWithItsJournalFinished) {
  SweepFolder folder("faults");
  const FolderState before = {{"SP-H3.PRN", CrLfLines({kRecord0125, kRecord0126, kRecord0127})},
                              {"KW-H3.PRN", CrLfLines({kKwRecord0127})}};
  WriteFolder("hist", before);
  WriteFolder(".", {{"DATA0129.PRT", CrLfLines({kSpQuote0129, kKwQuote0129})}});
  // A clean run in a copy tells how many renames a run makes before the
  // notes of clean files (written after the run's end); memory then runs out
  // at the last of them (the catalogue's), after the appends.
  int renames = 0;
  {
    SweepFolder copy("faults");
    WriteFolder("hist", before);
    WriteFolder(".", {{"DATA0129.PRT", CrLfLines({kSpQuote0129, kKwQuote0129})}});
    ClearFileFaults();
    SetCleanNotesEnabled(false);
    ASSERT_EQ(RunInProcess({"DATA*.PRT", "hist/"}).status, 0);
    SetCleanNotesEnabled(true);
    renames = FileCallCount(FileOperation::kRename);
  }
  ASSERT_GT(renames, 0);
  ClearFileFaults();
  OnFileCall(FileOperation::kRename, renames, [] { throw std::bad_alloc(); });
  RunOutcome run = RunInProcess({"DATA*.PRT", "hist/"});
  ClearFileFaults();
  EXPECT_EQ(run.status, 203) << run.out;
  EXPECT_NE(run.out.find("\nRuntime error 203: out of memory\n"), std::string::npos) << run.out;
  for (const auto& [name, bytes] : Visible("hist")) EXPECT_FALSE(name.ends_with(".korvane-tmp")) << name;
  EXPECT_NE(Visible("hist"), before);
  // The journal was finished: it notes the run's end, and takes the run back.
  LastRun lastRun;
  JournalProblem problem;
  ASSERT_TRUE(ReadLastRun("hist/", &lastRun, &problem)) << problem.damaged;
  EXPECT_EQ(problem.damaged, "");
  EXPECT_TRUE(lastRun.journal.finished);
  RunOutcome undo = RunInProcess({"--undo", "hist/"});
  EXPECT_EQ(undo.status, 0) << undo.out;
  EXPECT_EQ(Visible("hist"), before) << undo.out;
}

TEST(RunFaults, AnAppendWhoseRepairFailedIsPutBackByUndo) {
  // An early Ctrl-Z with more padding after it than the new record: the
  // file is cut at the mark, then the record's write and the repair's write
  // both fail.
  SweepFolder folder("faults");
  const FolderState before = {{"SP-H3.PRN", CrLfLines({kRecord0125}) + "\x1a" + std::string(300, ' ')}};
  WriteFolder("hist", before);
  WriteFolder(".", {{"DATA0129.PRT", CrLfLines({kSpQuote0129})}});
  ClearFileFaults();
  OnFileCall(FileOperation::kTruncate, 1, [] { InjectFileFault(FileOperation::kWrite, 1, ENOSPC, 2); });
  RunOutcome run = RunInProcess({"DATA*.PRT", "hist/"});
  ClearFileFaults();
  EXPECT_EQ(run.status, kWriteError) << run.out;
  EXPECT_NE(run.out.find("Runtime error 101: disk write error: HIST/SP-H3.PRN\n"
                         "The journal keeps what was there: korvane --undo puts HIST/SP-H3.PRN back.\n"),
            std::string::npos)
      << run.out;
  const std::string left = testing_support::ReadFile("hist/SP-H3.PRN");
  EXPECT_EQ(left.find('\0'), std::string::npos);
  EXPECT_EQ(left, CrLfLines({kRecord0125}));
  RunOutcome undo = RunInProcess({"--undo", "hist/"});
  EXPECT_EQ(undo.status, 0) << undo.out;
  EXPECT_EQ(Visible("hist"), before) << undo.out;
}

TEST(RunFaults, ARunThatCannotTakeItsLockChangesNothing) {
  const struct {
    FileOperation operation;
    int errnoValue;
    int status;
    std::string line;
  } rows[] = {{FileOperation::kLock, ENOLCK, 4, "Runtime error 4: too many open files: HIST/"},
              {FileOperation::kLock, EOPNOTSUPP, 5, "Runtime error 5: access denied: HIST/"}};
  for (const auto& row : rows) {
    SweepFolder folder("faults");
    const FolderState before = {{"SP-H3.PRN", CrLfLines({kRecord0127, kRecord0125, kRecord0126})}};
    WriteFolder("hist", before);
    WriteFolder(".", {{"DATA0129.PRT", CrLfLines({kSpQuote0129, kSpmQuote0129})}});
    ClearFileFaults();
    InjectFileFault(row.operation, 1, row.errnoValue);
    RunOutcome run = RunInProcess({"DATA*.PRT", "hist/", "-N", "-c"});
    ClearFileFaults();
    EXPECT_EQ(run.status, row.status) << run.out;
    EXPECT_NE(run.out.find("\n" + row.line + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(ReadFolder("hist"), before) << run.out;
    EXPECT_FALSE(fs::exists("hist/.korvane")) << run.out;
  }
}

TEST(RunFaults, AnInterruptedUndoLeavesNoTemporaryFile) {
  SweepFolder folder("faults");
  WriteFolder("hist", {{"SP-H3.PRN", CrLfLines({kRecord0127, kRecord0125, kRecord0126})}});
  WriteFolder(".", {{"DATA0129.PRT", CrLfLines({kSpQuote0129})}});
  ASSERT_EQ(RunInProcess({"DATA*.PRT", "hist/", "-c"}).status, 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The undo, stopped by Ctrl-C just as it would rename its temporary file
    // over the history file. The signal handlers are the program's own.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ConsoleSession session;
    ClearFileFaults();
    OnFileCall(FileOperation::kRename, 1, [] {
      bool temporary = false;
      for (const auto& entry : fs::directory_iterator("hist")) {
        if (entry.path().filename().string().ends_with(".korvane-tmp")) temporary = true;
      }
      if (!temporary) ::_exit(3);  // not the moment the test means
      ::raise(SIGINT);
    });
    RunKorvane(std::vector<std::string>{"--undo", "hist/"}, ProcessHost());
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  FolderState now = Visible("hist");
  for (const auto& [name, bytes] : now) EXPECT_FALSE(name.ends_with(".korvane-tmp")) << name;
  EXPECT_NE(now, FolderState{}) << "the undo was stopped before it ended";
  // The next undo completes it.
  RunOutcome undo = RunInProcess({"--undo", "hist/"});
  EXPECT_EQ(undo.status, 0) << undo.out;
  EXPECT_EQ(Visible("hist"),
            (FolderState{{"SP-H3.PRN", CrLfLines({kRecord0127, kRecord0125, kRecord0126})}}));
}

// A file appended to on the first quote file and rewritten on the last: its
// undo puts the kept content back and cuts the append off. Killed after the
// cut, the undo must have left the journal's kept copy whole, so the next
// one finishes.
TEST(RunFaults, AnUndoKilledAfterItsFirstCutIsFinishedByTheNext) {
  SweepFolder folder("faults");
  const FolderState history = {{"SP-H3.PRN", CrLfLines({kRecord0127, kRecord0125})},
                               {"KW-H3.PRN", CrLfLines({kKwRecord0127})}};
  WriteFolder("hist", history);
  WriteFolder(".", {{"DATA0128.PRT",
                     CrLfLines({"SPH  01/28/93  438.700  438.700  435.800  437.200      45355        "
                                "162000",
                                "KWH  01/28/93  340.700  340.700  337.800  339.200      5355          "
                                "2000"})},
                    {"DATA0129.PRT", CrLfLines({kSpQuote0129, kKwQuote0129})}});
  ASSERT_EQ(RunInProcess({"DATA*.PRT", "hist/"}).status, 0);
  ASSERT_NE(Visible("hist"), history);
  for (const int nth : {1, 2}) {
    FolderState before = Visible("hist");
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ClearFileFaults();
      // Killed as it sets a put-back file's time: after its cut.
      OnFileCall(FileOperation::kSetTimes, nth, [] { ::raise(SIGKILL); });
      RunKorvane(std::vector<std::string>{"--undo", "hist/"}, ProcessHost());
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << nth << ": status " << status;
    EXPECT_NE(Visible("hist"), before) << nth << ": the undo was killed before it changed a file";
    RunOutcome undo = RunInProcess({"--undo", "hist/"});
    EXPECT_EQ(undo.status, 0) << nth << "\n" << undo.out;
    EXPECT_EQ(Visible("hist"), history) << nth << "\n" << undo.out;
    // Once more, for the next kill.
    WriteFolder("hist", history);
    ASSERT_EQ(RunInProcess({"DATA*.PRT", "hist/"}).status, 0);
  }
}

// A run that creates files (-a), killed at each of its writes in turn, the
// journal's own among them: the undo after it leaves no file the run made,
// not even one killed between its creation and the journal's word of it.
TEST(RunFaults, ARunKilledAtAnyWriteLeavesNoCreatedFileAfterItsUndo) {
  SweepFolder folder("faults");
  const FolderState history = {{"SP-H3.PRN", CrLfLines({kRecord0127})}};
  WriteFolder(".", {{"DATA0129.PRT", CrLfLines({kSpmQuote0129,
                                                "SPU  01/29/93  447.200  449.000  446.500  448.600      1210"
                                                "          1200"})}});
  int kills = 0;
  for (int nth = 1; nth < 60; ++nth) {
    fs::remove_all("hist");
    WriteFolder("hist", history);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ClearFileFaults();
      OnFileCall(FileOperation::kWrite, nth, [] { ::raise(SIGKILL); });
      RunKorvane(std::vector<std::string>{"DATA*.PRT", "hist/", "-a"}, ProcessHost());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (!WIFSIGNALED(status)) break;  // the run got past its last write
    ++kills;
    RunOutcome undo = RunInProcess({"--undo", "hist/"});
    EXPECT_EQ(Visible("hist"), history) << "killed at write " << nth << "\n" << undo.out;
  }
  EXPECT_GT(kills, 3);
}

TEST(RunFaults, ARunStoppedWhileWritingItsNotesLeavesNoTemporaryFileOnceUndone) {
  SweepFolder folder("faults");
  const FolderState before = {{"SP-H3.PRN", CrLfLines({kRecord0125, kRecord0126, kRecord0127})}};
  WriteFolder("hist", before);
  WriteFolder(".", {{"DATA0129.PRT", CrLfLines({kSpQuote0129})}});
  // The notes of clean files are written last, their rename the run's last.
  int renames = 0;
  {
    SweepFolder copy("faults");
    WriteFolder("hist", before);
    WriteFolder(".", {{"DATA0129.PRT", CrLfLines({kSpQuote0129})}});
    ClearFileFaults();
    ASSERT_EQ(RunInProcess({"DATA*.PRT", "hist/"}).status, 0);
    ASSERT_TRUE(fs::exists("hist/.korvane/clean"));
    renames = FileCallCount(FileOperation::kRename);
  }
  // A signal the run's handler sees removes the half-written notes; a kill
  // outright leaves them, and the undo of the run clears them with its journal.
  for (int signal : {SIGINT, SIGKILL}) {
    const std::string tag = signal == SIGINT ? "SIGINT" : "SIGKILL";
    fs::remove_all("hist");
    WriteFolder("hist", before);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ConsoleSession session;
      ClearFileFaults();
      OnFileCall(FileOperation::kRename, renames, [signal] {
        if (!fs::exists("hist/.korvane/.clean.korvane-tmp")) ::_exit(3);  // not the moment the test means
        ::raise(signal);
      });
      RunKorvane(std::vector<std::string>{"DATA*.PRT", "hist/"}, ProcessHost());
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << tag << ": exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal) << tag;
    EXPECT_EQ(fs::exists("hist/.korvane/.clean.korvane-tmp"), signal == SIGKILL) << tag;
    EXPECT_FALSE(fs::exists("hist/.korvane/clean")) << tag;
    // The run itself was whole: its record is there.
    EXPECT_EQ(testing_support::ReadFile("hist/SP-H3.PRN").substr(0, before.at("SP-H3.PRN").size()),
              before.at("SP-H3.PRN"))
        << tag;
    EXPECT_GT(testing_support::ReadFile("hist/SP-H3.PRN").size(), before.at("SP-H3.PRN").size()) << tag;
    RunOutcome undo = RunInProcess({"--undo", "hist/"});
    EXPECT_EQ(undo.status, 0) << tag << undo.out;
    EXPECT_EQ(Visible("hist"), before) << tag;
    EXPECT_FALSE(fs::exists("hist/.korvane")) << tag << ": the journal's folder was left";
  }
}

namespace {

// One representative run: the folder it starts from, the run made before it
// (an undo's run), and its command line.
struct Scenario {
  const char* name;
  FolderState history;
  FolderState quotes;
  std::vector<std::string> before;  // a run made first, without faults
  std::vector<std::string> params;
  bool dryRun = false;
  // Kinds of call the run must make through the seam, so that the sweep
  // reaches them (the undo's links and times, the dry run's copy links).
  std::vector<FileOperation> reaches = {};
};

void Lay(const Scenario& scenario) {
  std::error_code ec;
  fs::remove_all("hist", ec);
  WriteFolder("hist", scenario.history);
  WriteFolder(".", scenario.quotes);
  if (!scenario.before.empty()) {
    ClearFileFaults();
    RunOutcome first = RunInProcess(scenario.before);
    if (first.status != 0) throw std::runtime_error("the run before failed:\n" + first.out);
  }
}

bool IsLineBoundaryPrefix(const std::string& whole, const std::string& part) {
  return whole.starts_with(part) && (part.empty() || part.ends_with("\r\n"));
}

// Whether a file holds one of the contents a run may leave it with: the old
// one or the new one whole, or, for appends, the old records with some of
// the new ones after them, each whole.
bool Whole(const FolderState& old, const FolderState& now, const std::string& name, std::string* why) {
  auto was = old.find(name);
  auto is = now.find(name);
  const bool present = is != now.end();
  const std::string& bytes = present ? is->second : std::string();
  if (was != old.end() && present && bytes == was->second) return true;
  if (was == old.end() && (!present || bytes.empty())) return true;
  *why = name + " holds " + (present ? testing::PrintToString(bytes) : std::string("nothing"));
  return false;
}

int g_injected = 0;

// Runs the scenario once with the nth call of kind failing with errnoValue,
// and checks what it left.
void OneFault(const Scenario& scenario, const FolderState& start, const FolderState& cleanEnd,
              const RunOutcome& clean, const FolderState& original, const FileCallKind& kind, int nth,
              int errnoValue) {
  const std::string tag = std::string(scenario.name) + ": " + std::string(kind.name) + " call " +
                          std::to_string(nth) + " errno " + std::to_string(errnoValue);
  Lay(scenario);
  const FolderState startWhole = ReadFolder("hist");
  ClearFileFaults();
  InjectFileFault(kind.operation, nth, errnoValue);
  ++g_injected;
  RunOutcome run = RunInProcess(scenario.params);
  ClearFileFaults();
  const FolderState now = Visible("hist");
  for (const auto& [name, bytes] : now) {
    EXPECT_FALSE(name.ends_with(".korvane-tmp")) << tag << ": " << name << " left";
  }
  for (const auto& [name, bytes] : Visible(".")) {
    EXPECT_FALSE(name.ends_with(".korvane-tmp")) << tag << ": " << name << " left";
  }
  // Nor the notes' own, beside the journal.
  for (const auto& [name, bytes] : Visible("hist/.korvane")) {
    EXPECT_FALSE(name.ends_with(".korvane-tmp")) << tag << ": .korvane/" << name << " left";
  }
  if (errnoValue == EINTR || errnoValue == kShortTransfer) {
    // Retried or continued: nothing at all is different.
    EXPECT_EQ(run.status, clean.status) << tag << "\n" << run.out;
    EXPECT_EQ(run.out, clean.out) << tag;
    EXPECT_EQ(now, cleanEnd) << tag;
    return;
  }
  // Every message names what it is about: no name left out, no doubled comma.
  EXPECT_EQ(run.out.find("  is left as it was"), std::string::npos) << tag << "\n" << run.out;
  EXPECT_EQ(run.out.find(",,"), std::string::npos) << tag << "\n" << run.out;
  const bool harmless = run.status == clean.status && run.out == clean.out;
  if (harmless) {
    EXPECT_EQ(now, cleanEnd) << tag << "\n" << Describe(now);
  } else if (run.status == 0) {
    // A failure the run goes on after (a history file it could not read and
    // skipped, the journal's end note): it says so.
    EXPECT_TRUE(run.out.find("could not be") != std::string::npos ||
                run.out.find("* Error ") != std::string::npos)
        << tag << "\n"
        << run.out;
  } else {
    EXPECT_NE(run.status, 0) << tag << "\n" << run.out;
    const std::string line =
        "Runtime error " + std::to_string(run.status) + ": " + std::string(ErrorMeaning(run.status)) + ": ";
    EXPECT_NE(run.out.find(line), std::string::npos) << tag << "\n" << run.out;
    // An existence test that meets any error but "not found" answers that a
    // file may be there (as DOS did): the operation on it then says it is not.
    std::vector<int> expected = {kFileNotFound};
    switch (errnoValue) {
      case EACCES:
        expected.push_back(kAccessDenied);
        break;
      case EMFILE:
      case ENOLCK:
        expected.push_back(kTooManyOpenFiles);
        break;
      case ENOSPC:
        expected.push_back(kWriteError);
        break;
      default:
        expected.push_back(kReadError);
        expected.push_back(kWriteError);
    }
    EXPECT_NE(std::find(expected.begin(), expected.end(), run.status), expected.end())
        << tag << ": status " << run.status << "\n"
        << run.out;
  }
  if (scenario.dryRun) {
    // The real folder stays byte for byte as it was, its journal included,
    // and no copy is left where one could be made.
    EXPECT_EQ(ReadFolder("hist"), startWhole) << tag;
    EXPECT_EQ(now, start) << tag;
    // Where the removal of the copy itself failed, the copy is left (its
    // lock gone with its run): the next dry run removes it.
    std::error_code ec;
    bool left = false;
    for (const fs::path& dir : {fs::path("hist/.korvane"), fs::path(std::getenv("TMPDIR"))}) {
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.find("dry-run-") != std::string::npos && entry.is_directory(ec))
            << tag << ": " << entry.path() << " left";
        left = true;
      }
    }
    if (left) {
      RunOutcome again = RunInProcess(scenario.params);
      EXPECT_EQ(again.status, clean.status) << tag << "\n" << again.out;
      EXPECT_FALSE(fs::exists("hist/.korvane", ec)) << tag << ": left after the next dry run";
      EXPECT_TRUE(fs::is_empty(std::getenv("TMPDIR"), ec)) << tag << ": left after the next dry run";
    }
    return;
  }
  // Each history file is old or new, whole.
  std::set<std::string> names;
  for (const auto& [name, bytes] : start) names.insert(name);
  for (const auto& [name, bytes] : cleanEnd) names.insert(name);
  for (const auto& [name, bytes] : now) names.insert(name);
  for (const std::string& name : names) {
    std::string why;
    auto is = now.find(name);
    auto willBe = cleanEnd.find(name);
    bool whole = Whole(start, now, name, &why);
    if (!whole && is != now.end() && willBe != cleanEnd.end()) {
      auto was = start.find(name);
      const std::string before = was == start.end() ? std::string() : was->second;
      const std::string kept = before.substr(0, before.find('\x1a'));
      whole = is->second == willBe->second ||
              (IsLineBoundaryPrefix(willBe->second, is->second) && is->second.size() >= kept.size());
    }
    if (!whole && is == now.end() && willBe == cleanEnd.end()) whole = true;
    EXPECT_TRUE(whole) << tag << ": " << why << "\n" << run.out;
  }
  // The following undo gives the folder back as it was before the run (and
  // before the run that came first, for an undo that was stopped).
  RunOutcome undo = RunInProcess({"--undo", "hist/"});
  const FolderState back = Visible("hist");
  if (undo.status != 0) {
    EXPECT_NE(undo.out.find("Nothing to undo in HIST/"), std::string::npos) << tag << "\n" << undo.out;
  }
  EXPECT_EQ(back, original) << tag << "\n" << run.out << "\n" << undo.out << "\n" << Describe(back);
}

void Sweep(const Scenario& scenario) {
  SweepFolder folder("faults");
  // A temporary folder of the sweep's own, so that a copy left behind is seen.
  const char* tmp = std::getenv("TMPDIR");
  const std::string previousTmp = tmp != nullptr ? tmp : "";
  const fs::path scratch = folder.path() / "scratch";
  fs::create_directory(scratch);
  ::setenv("TMPDIR", scratch.c_str(), 1);
  struct RestoreTmp {
    std::string value;
    bool set;
    ~RestoreTmp() {
      if (set) {
        ::setenv("TMPDIR", value.c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
  } restoreTmp{previousTmp, tmp != nullptr};
  SetMemoryFigures(400000, 65000);
  WriteFolder("hist", scenario.history);
  const FolderState original = Visible("hist");
  Lay(scenario);
  const FolderState start = Visible("hist");
  ClearFileFaults();
  const RunOutcome clean = RunInProcess(scenario.params);
  const FolderState cleanEnd = Visible("hist");
  std::vector<int> calls;
  for (const FileCallKind& kind : FileCallKinds()) calls.push_back(FileCallCount(kind.operation));
  ASSERT_EQ(clean.status, 0) << scenario.name << "\n" << clean.out;
  for (FileOperation operation : scenario.reaches) {
    EXPECT_GT(FileCallCount(operation), 0) << scenario.name << ": kind " << static_cast<int>(operation);
  }
  std::string counts;
  for (size_t k = 0; k < calls.size(); ++k) {
    counts += std::string(FileCallKinds()[k].name) + " " + std::to_string(calls[k]) + ", ";
  }
  std::cout << scenario.name << ": " << counts << "\n";
  for (size_t k = 0; k < FileCallKinds().size(); ++k) {
    const FileCallKind& kind = FileCallKinds()[k];
    for (int nth = 1; nth <= calls[k]; ++nth) {
      for (int errnoValue : kind.errors) {
        OneFault(scenario, start, cleanEnd, clean, scenario.dryRun ? start : original, kind, nth, errnoValue);
        if (::testing::Test::HasFailure()) {
          SetMemoryFigures(-1, -1);
          return;  // one fault's findings at a time
        }
      }
    }
  }
  SetMemoryFigures(-1, -1);
}

// Padding after an early mark, which an append cuts: more marks, zeros,
// blanks and line ends.
const std::string kEarlyMarkTail = "\x1a" + std::string(100, ' ') + std::string(50, '\0') + "\r\n\x1a\x1a";

std::vector<Scenario> Scenarios() {
  const std::string sp = CrLfLines({kRecord0125, kRecord0126, kRecord0127});
  const std::string spUnsorted = CrLfLines({kRecord0127, kRecord0125, kRecord0126});
  return {
      {"a backfill after an early Ctrl-Z",
       {{"SP-H3.PRN", CrLfLines({kRecord0125}) + kEarlyMarkTail}, {"KW-H3.PRN", CrLfLines({kKwRecord0127})}},
       {{"DATA0129.PRT", CrLfLines({kSpQuote0129, kKwQuote0129})}},
       {},
       {"DATA*.PRT", "hist/"}},
      {"a final stage with -c and a creation",
       {{"SP-H3.PRN", spUnsorted}},
       {{"DATA0129.PRT", CrLfLines({kSpQuote0129, kSpmQuote0129})}},
       {},
       {"DATA*.PRT", "hist/", "-N", "-c"}},
      {"an undo",
       {{"SP-H3.PRN", spUnsorted}},
       {{"DATA0129.PRT", CrLfLines({kSpQuote0129, kSpmQuote0129})}},
       {"DATA*.PRT", "hist/", "-N", "-c"},
       {"--undo", "hist/"},
       false,
       // The kept content is put back on a copy: written, then renamed in.
       {FileOperation::kWrite, FileOperation::kRename, FileOperation::kSetTimes, FileOperation::kUnlink}},
      {"a dry run",
       {{"SP-H3.PRN", spUnsorted}},
       {{"DATA0129.PRT", CrLfLines({kSpQuote0129, kSpmQuote0129})}},
       {},
       {"DATA*.PRT", "hist/", "-N", "-c", "--dry-run"},
       true,
       {FileOperation::kLink, FileOperation::kMkdir, FileOperation::kReadDir}},
  };
}

}  // namespace

TEST(RunFaults, EveryCallOfEveryKindFailsInTurn) {
  const auto started = std::chrono::steady_clock::now();
  g_injected = 0;
  for (const Scenario& scenario : Scenarios()) {
    Sweep(scenario);
    if (::testing::Test::HasFailure()) break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << g_injected << " faults injected in " << seconds << " s\n";
}
