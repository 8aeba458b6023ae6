// Whole runs, in process, with the host seam's system calls failed on
// purpose: every failure is said as it is, no history file is left torn, no
// temporary file is left, and --undo gives the folder back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/files.h"
#include "journal/journal.h"
#include "run/run.h"
#include "support/history_fixture.h"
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

// A folder of its own, on a memory file system where there is one (the
// sweep flushes thousands of times), that runs are made in.
class RunFolder {
 public:
  RunFolder() {
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    std::string templ = base + "/korvane-faults-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
    previous_ = fs::current_path();
    fs::current_path(path_);
  }
  ~RunFolder() {
    fs::current_path(previous_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  fs::path previous_;
};

struct RunOutcome {
  int status = -1;
  std::string out;
};

RunOutcome RunIt(const std::vector<std::string>& params) {
  RunOutcome outcome;
  testing_support::ConsoleCapture console;
  outcome.status = RunKorvane(params);
  outcome.out = console.Text();
  return outcome;
}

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
  RunFolder folder;
  const FolderState before = {{"SP-H3.PRN", CrLfLines({kRecord0125, kRecord0126, kRecord0127})},
                              {"KW-H3.PRN", CrLfLines({kKwRecord0127})}};
  WriteFolder("hist", before);
  WriteFolder(".", {{"DATA0129.PRT", CrLfLines({kSpQuote0129, kKwQuote0129})}});
  // A clean run in a copy tells how many renames a run makes; memory then
  // runs out at the last of them (the catalogue's), after the appends.
  int renames = 0;
  {
    RunFolder copy;
    WriteFolder("hist", before);
    WriteFolder(".", {{"DATA0129.PRT", CrLfLines({kSpQuote0129, kKwQuote0129})}});
    ClearFileFaults();
    ASSERT_EQ(RunIt({"DATA*.PRT", "hist/"}).status, 0);
    renames = FileCallCount(FileOperation::kRename);
  }
  ASSERT_GT(renames, 0);
  ClearFileFaults();
  OnFileCall(FileOperation::kRename, renames, [] { throw std::bad_alloc(); });
  RunOutcome run = RunIt({"DATA*.PRT", "hist/"});
  ClearFileFaults();
  EXPECT_EQ(run.status, 203) << run.out;
  EXPECT_NE(run.out.find("\nRuntime error 203: out of memory\n"), std::string::npos) << run.out;
  for (const auto& [name, bytes] : Visible("hist")) EXPECT_FALSE(name.ends_with(".korvane-tmp")) << name;
  EXPECT_NE(Visible("hist"), before);
  // The journal was finished: it notes the run's end, and takes the run back.
  LastRun lastRun;
  std::string problem;
  ASSERT_TRUE(ReadLastRun("hist/", &lastRun, &problem)) << problem;
  EXPECT_EQ(problem, "");
  EXPECT_TRUE(lastRun.journal.finished);
  RunOutcome undo = RunIt({"--undo", "hist/"});
  EXPECT_EQ(undo.status, 0) << undo.out;
  EXPECT_EQ(Visible("hist"), before) << undo.out;
}

TEST(RunFaults, AnInterruptedUndoLeavesNoTemporaryFile) {
  RunFolder folder;
  WriteFolder("hist", {{"SP-H3.PRN", CrLfLines({kRecord0127, kRecord0125, kRecord0126})}});
  WriteFolder(".", {{"DATA0129.PRT", CrLfLines({kSpQuote0129})}});
  ASSERT_EQ(RunIt({"DATA*.PRT", "hist/", "-c"}).status, 0);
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
    RunKorvane(std::vector<std::string>{"--undo", "hist/"});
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
  RunOutcome undo = RunIt({"--undo", "hist/"});
  EXPECT_EQ(undo.status, 0) << undo.out;
  EXPECT_EQ(Visible("hist"),
            (FolderState{{"SP-H3.PRN", CrLfLines({kRecord0127, kRecord0125, kRecord0126})}}));
}
