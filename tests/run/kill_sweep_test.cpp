// A run, its undo and a dry run, each killed (SIGKILL) right before each of
// its system calls in turn, whatever their kind: the undos after it give
// the folder back byte for byte and time for time, and nothing is left
// behind (no temporary file, no dry run's copy, no journal of an undone run).
// A run of this fixture makes about 300 calls through the seam and each
// kill costs a fork and an undo or two in process: the sweeps kill at every
// call even under the sanitizers, in a few seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/host.h"
#include "run/run.h"
#include "support/folder_tree.h"
#include "support/history_fixture.h"
#include "support/in_process_run.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::CrLfLines;
using testing_support::ReadTree;
using testing_support::TreeDifference;
using testing_support::TreeFields;
using testing_support::TreeState;

namespace {

using testing_support::RunInProcess;
using testing_support::RunOutcome;
using testing_support::SweepFolder;

// The run in a child process, killed right before its nth system call
// through the seam; *kind gets that call's kind. False when the run made
// fewer calls and ended.
bool RunKilledAt(const std::vector<std::string>& params, int nth, FileOperation* kind) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ClearFileFaults();
    int calls = 0;
    ObserveFileCalls([&](const FileCall& call) {
      if (++calls != nth) return;
      const char at = static_cast<char>(call.operation);
      (void)!::write(pipeFds[1], &at, 1);
      ::raise(SIGKILL);
    });
    RunKorvane(params, ProcessHost());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  char at = 0;
  const bool told = ::read(pipeFds[0], &at, 1) == 1;
  ::close(pipeFds[0]);
  *kind = static_cast<FileOperation>(at);
  if (told && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
    throw std::runtime_error("the child was not killed at its call");
  return told;
}

// --undo until there is nothing to undo; what each said, and "" in *refused
// unless one refused (not "Nothing to undo").
std::string UndoUntilDone(std::string* refused) {
  std::string said;
  refused->clear();
  for (int i = 0; i < 4; ++i) {
    const RunOutcome undo = RunInProcess({"--undo", "hist/"});
    said += undo.out;
    if (undo.status == 0) continue;
    if (undo.out.find("Nothing to undo in HIST/") == std::string::npos) *refused = undo.out;
    return said;
  }
  *refused = "still undoing after 4 undos";
  return said;
}

// The fixture: a file appended to on the first quote file and rewritten
// (sorted) by the final stage, one appended to twice, one created by -a,
// and the catalogue created; every file dated in the past, so a time not
// put back is seen.
const std::string kSpQuote0128 = "SPH  01/28/93  438.700  438.700  435.800  437.200      45355        162000";
const std::string kKwQuote0128 = "KWH  01/28/93  340.700  340.700  337.800  339.200      5355          2000";
const std::string kSpQuote0129 = "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000";
const std::string kSpmQuote0129 =
    "SPM  01/29/93  441.700  441.700  438.800  440.200      15355         62000";
const std::string kKwQuote0129 = "KWH  01/29/93  341.700  341.700  338.800  340.200      5355          2000";

void Lay() {
  std::error_code ec;
  fs::remove_all("hist", ec);
  testing_support::WriteFolder("hist",
                               {{"SP-H3.PRN", CrLfLines({"930127,435.5,437.0,434.9,436.2,47000,158000",
                                                         "930125,435.1,437.2,434.1,436.0,46000,157000"})},
                                {"KW-H3.PRN", CrLfLines({"930127,335.5,337.0,334.9,336.2,7000,8000"})}});
  testing_support::SetFileTime("hist/SP-H3.PRN", 1577872800);
  testing_support::SetFileTime("hist/KW-H3.PRN", 1577959200);
  testing_support::WriteFolder(".",
                               {{"DATA0128.PRT", CrLfLines({kSpQuote0128, kKwQuote0128})},
                                {"DATA0129.PRT", CrLfLines({kSpQuote0129, kSpmQuote0129, kKwQuote0129})}});
}

const std::vector<std::string> kRun = {"DATA*.PRT", "hist/", "-a"};
const std::vector<std::string> kDryRun = {"DATA*.PRT", "hist/", "-a", "--dry-run"};

// Temporary files anywhere the run writes: the history folder, its journal,
// the current directory.
std::string TemporariesLeft() {
  std::string left;
  for (const fs::path& dir : {fs::path("hist"), fs::path(".")}) {
    for (const auto& [name, entry] : ReadTree(dir)) {
      if (name.find(".korvane-tmp") != std::string::npos) left += (dir / name).string() + " ";
    }
  }
  return left;
}

std::string TmpDirLeft() {
  std::string left;
  for (const auto& [name, entry] : ReadTree("tmp")) left += name + " ";
  return left;
}

std::string KindName(FileOperation kind) {
  for (const FileCallKind& k : FileCallKinds()) {
    if (k.operation == kind) return std::string(k.name);
  }
  return "?";
}

// Findings of a sweep, one line per killed call that left something wrong,
// reported as one failure so that one fault does not hide the others.
class Findings {
 public:
  explicit Findings(std::string sweep) : sweep_(std::move(sweep)) {}
  void Add(int nth, FileOperation kind, const std::string& what) {
    if (what.empty()) return;
    ++count_;
    if (count_ <= 12)
      text_ += "killed at call " + std::to_string(nth) + " (" + KindName(kind) + "): " + what + "\n";
  }
  void Report(int kills) {
    std::cout << sweep_ << ": " << kills << " kills\n";
    EXPECT_EQ(count_, 0) << sweep_ << ": " << count_ << " of " << kills << " kills went wrong, the first:\n"
                         << text_;
  }

 private:
  std::string sweep_;
  std::string text_;
  int count_ = 0;
};

}  // namespace

TEST(KillSweep, ARunKilledAtAnyCallIsUndoneToTheFolderBeforeIt) {
  SweepFolder folder("kills", true);
  Lay();
  const TreeState before = ReadTree("hist");
  // What a clean run and its undo leave: the state every kill must come back to.
  ClearFileFaults();
  ASSERT_EQ(RunInProcess(kRun).status, 0);
  // The run appended, created and rewrote (sorted) files, as the sweep means.
  const TreeState done = ReadTree("hist");
  ASSERT_TRUE(done.count("SP-M3.PRN") != 0 && done.count("Symbols.Lst") != 0);
  ASSERT_TRUE(done.at("SP-H3.PRN").bytes.starts_with("930125,"));
  ASSERT_GT(done.at("KW-H3.PRN").bytes.size(), before.at("KW-H3.PRN").bytes.size());
  std::string refused;
  UndoUntilDone(&refused);
  ASSERT_EQ(refused, "");
  const TreeState clean = ReadTree("hist");
  ASSERT_EQ(TreeDifference(before, clean, TreeFields::kContent), "");
  Findings findings("run");
  int kills = 0;
  FileOperation kind;
  for (int nth = 1;; ++nth) {
    Lay();
    if (!RunKilledAt(kRun, nth, &kind)) break;
    ++kills;
    const std::string said = UndoUntilDone(&refused);
    std::string wrong = refused.empty() ? "" : "an undo refused: " + refused;
    wrong += TreeDifference(clean, ReadTree("hist"), TreeFields::kContent);
    const std::string temporaries = TemporariesLeft() + TmpDirLeft();
    if (!temporaries.empty()) wrong += "left " + temporaries;
    findings.Add(nth, kind, wrong.empty() ? "" : wrong + "\nthe undos said:\n" + said);
  }
  EXPECT_GT(kills, 100);
  findings.Report(kills);
}

TEST(KillSweep, AnUndoKilledAtAnyCallIsFinishedByTheNext) {
  SweepFolder folder("kills", true);
  Lay();
  const TreeState before = ReadTree("hist");
  Findings findings("undo");
  int kills = 0;
  FileOperation kind;
  std::string refused;
  for (int nth = 1;; ++nth) {
    Lay();
    ClearFileFaults();
    ASSERT_EQ(RunInProcess(kRun).status, 0);
    if (!RunKilledAt({"--undo", "hist/"}, nth, &kind)) break;
    ++kills;
    const std::string said = UndoUntilDone(&refused);
    std::string wrong = refused.empty() ? "" : "an undo refused: " + refused;
    // The clean state holds no journal: an undone run leaves none.
    wrong += TreeDifference(before, ReadTree("hist"), TreeFields::kContent);
    const std::string temporaries = TemporariesLeft() + TmpDirLeft();
    if (!temporaries.empty()) wrong += "left " + temporaries;
    findings.Add(nth, kind, wrong.empty() ? "" : wrong + "\nthe undos said:\n" + said);
  }
  EXPECT_GT(kills, 50);
  findings.Report(kills);
}

// A dry run killed anywhere: the real folder is as it was (its files' bytes
// and times at once, and once the next command has run, their inodes, link
// counts and change times too, with no journal's folder made), and the next
// command (a dry run, an undo or a real run, in turn) leaves no copy of it.
TEST(KillSweep, ADryRunKilledAtAnyCallLeavesNothingAfterTheNextCommand) {
  SweepFolder folder("kills", true);
  Lay();
  ClearFileFaults();
  ASSERT_EQ(RunInProcess(kRun).status, 0);
  const TreeState realRun = ReadTree("hist");
  Findings findings("dry run");
  int kills = 0;
  FileOperation kind;
  const std::vector<std::vector<std::string>> nextCommands = {kDryRun, {"--undo", "hist/"}, kRun};
  for (int nth = 1;; ++nth) {
    Lay();
    const TreeState start = ReadTree("hist");
    if (!RunKilledAt(kDryRun, nth, &kind)) break;
    ++kills;
    std::string wrong = TreeDifference(start, ReadTree("hist"), TreeFields::kContent, ".korvane/");
    const std::vector<std::string>& next = nextCommands[nth % nextCommands.size()];
    const RunOutcome after = RunInProcess(next);
    const TreeState now = ReadTree("hist");
    if (next == kRun) {
      wrong += TreeDifference(realRun, now, TreeFields::kNames, ".korvane/");
      for (const auto& [name, entry] : now) {
        if (name.find("dry-run") != std::string::npos) wrong += name + " is left\n";
      }
    } else {
      wrong += TreeDifference(start, now, TreeFields::kUntouched);
    }
    const std::string temporaries = TemporariesLeft() + TmpDirLeft();
    if (!temporaries.empty()) wrong += "left " + temporaries;
    findings.Add(nth, kind, wrong.empty() ? "" : wrong + "after korvane " + next[0] + " " + next[1] + "\n");
  }
  EXPECT_GT(kills, 100);
  findings.Report(kills);
}
