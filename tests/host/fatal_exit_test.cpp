// A fatal signal removes what the fixed table of the fatal exit holds: the
// temporary file of a replacement cut short, and the paths a layer above
// noted, and nothing it was told to forget.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/files.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::ListDir;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Runs body in a child with the fatal signals' handlers installed; the
// signal that ended the child, or -1 when it ended of itself.
int SignalThatEnded(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string sink;
    CaptureConsole(&sink);
    ConsoleSession session;
    try {
      body();
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -2;
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(FatalExit, ASignalInTheMiddleOfAReplacementLeavesNoTemporaryFile) {
  struct Row {
    int signal;
    FileOperation at;  // the call the signal comes right before
    int nth;
  };
  const Row rows[] = {
      {SIGTERM, FileOperation::kWrite, 1},   // the temporary file made, empty
      {SIGINT, FileOperation::kFsync, 1},    // written, not yet flushed
      {SIGTERM, FileOperation::kRename, 1},  // whole, about to take the name
      {SIGHUP, FileOperation::kClose, 1},
  };
  for (const Row& row : rows) {
    const std::string tag =
        "signal " + std::to_string(row.signal) + " at call kind " + std::to_string(static_cast<int>(row.at));
    TempDir tmp;
    WriteFile(tmp.path() / "SP-H3.PRN", "930104,1\r\n");
    const std::string path = tmp.Sub("SP-H3.PRN");
    const int ended = SignalThatEnded([&] {
      ClearFileFaults();
      OnFileCall(row.at, row.nth, [&] { ::raise(row.signal); });
      ReplaceTextFile(path, {"930105,2"});
    });
    EXPECT_EQ(ended, row.signal) << tag;
    EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"SP-H3.PRN"}) << tag;
    EXPECT_EQ(ReadFile(tmp.path() / "SP-H3.PRN"), "930104,1\r\n") << tag;
  }
}

TEST(FatalExit, ASignalRemovesEveryPathNotedAndNoneForgotten) {
  TempDir tmp;
  WriteFile(tmp.path() / "copy" / "A.PRN", "a");
  WriteFile(tmp.path() / "copy" / "inner" / "deeper" / "B.PRN", "b");
  WriteFile(tmp.path() / "side.tmp", "s");
  WriteFile(tmp.path() / "kept.tmp", "k");
  const int ended = SignalThatEnded([&] {
    NoteExitRemoval(tmp.Sub("copy"), true);
    NoteExitRemoval(tmp.Sub("side.tmp"));
    ForgetExitRemoval(NoteExitRemoval(tmp.Sub("kept.tmp")));
    NoteExitRemoval(tmp.Sub("never-made"));
    ::raise(SIGTERM);
  });
  EXPECT_EQ(ended, SIGTERM);
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"kept.tmp"});
}

TEST(FatalExit, TheTableSaysWhenItCannotHoldAPath) {
  std::vector<int> slots;
  for (int i = 0; i < kExitRemovalSlots; ++i) slots.push_back(NoteExitRemoval("/tmp/x" + std::to_string(i)));
  for (int slot : slots) EXPECT_GE(slot, 0);
  EXPECT_EQ(NoteExitRemoval("/tmp/one-too-many"), -1);
  ForgetExitRemoval(slots[3]);
  EXPECT_EQ(NoteExitRemoval("/tmp/in-a-freed-slot"), slots[3]);
  for (int slot : slots) ForgetExitRemoval(slot);
  EXPECT_EQ(NoteExitRemoval("/" + std::string(5000, 'x')), -1);
  EXPECT_EQ(NoteExitRemoval(""), -1);
}

}  // namespace
