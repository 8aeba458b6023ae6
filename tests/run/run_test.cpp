/*
 * Runs RunKorvane inside the test process with the console captured, then checks the exit status,
 * the coloured text, the state it fills in and the folder it leaves. The console capture, the
 * injected file faults and the current directory belong to the whole process. So each test undoes
 * what it set before its first expectation, and a failed check cannot carry that state into the
 * next test.
 */
#include "run/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "host/console.h"
#include "host/files.h"
#include "host/host.h"
#include "support/history_fixture.h"
#include "support/test_support.h"

namespace {

// Returns the raw text, colour codes included, and hands the exit status back through status. The
// capture writes into the local out, so it has to be released before out is returned.
std::string CaptureRun(const std::vector<std::string>& params, int* status) {
  std::string out;
  CaptureConsole(&out, "", /*colours=*/true);
  *status = RunKorvane(params, ProcessHost());
  ReleaseConsole();
  return out;
}

}  // namespace

TEST(RunKorvane, UsageTextIsWrittenInItsColours) {
  int status = -1;
  std::string out = CaptureRun({}, &status);
  EXPECT_EQ(status, 1);
  const std::string magenta = "\x1b[0;95m", white = "\x1b[0;97m", red = "\x1b[0;91m", gray = "\x1b[0m";
  // rfind from position 0 can only match at the very start, so this demands that the output begins
  // with the colour code.
  EXPECT_EQ(out.rfind(magenta + "Korvane 1.10", 0), 0u) << out;
  // The colour code is part of the searched text, so the switch must come right after the blank
  // line and not before it.
  EXPECT_NE(out.find("\n\n" + white + "Program will split"), std::string::npos) << out;
  EXPECT_NE(out.find("form:\n" + red + "Sym  Date"), std::string::npos) << out;
  EXPECT_NE(out.find("filename!)\n" + white + "  It will then"), std::string::npos) << out;
  // Every exit leaves the terminal in its default colour.
  EXPECT_EQ(out.substr(out.size() - gray.size()), gray) << out;
}

TEST(RunKorvane, CurrentYearIsTwoDigits) {
  auto state = std::make_unique<RunState>();
  state->host = &ProcessHost();
  std::string out;
  CaptureConsole(&out);
  RunKorvane(*state, ProcessHost());
  ReleaseConsole();
  // An ASSERT, so that the test stops here rather than read digits that are not there.
  ASSERT_EQ(state->currentYear2.Length(), 2);
  // At counts from 1: a year ending in 07 gives 7, so '0' is expected at 1 and '7' at 2.
  int year = CurrentYear() % 100;
  EXPECT_EQ(state->currentYear2.At(1), '0' + year / 10);
  EXPECT_EQ(state->currentYear2.At(2), '0' + year % 10);
}

TEST(RunKorvane, ADiskWriteErrorInsideADryRunsCopySaysSo) {
  using namespace testing_support;
  const std::string records = CrLfLines({"930125,435.1,437.2,434.1,436.0,46000,157000"});
  const std::string quote = "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000";
  const struct {
    const char* name;
    std::vector<std::string> params;
    std::string line;           // the error's line
    // Rows that leave this out get false, and only the write fault is injected for them.
    bool linksRefused = false;  // by the file system: each file is copied into the copy
  } rows[] = {
      {"a dry run's first append, the file copied for it",
       {"DATA*.PRT", "hist/", "--dry-run"},
       "Runtime error 101: disk write error: HIST/SP-H3.PRN (in the dry run's copy)\n"},
      {"a dry run where links are refused, the file copied at its first use",
       {"DATA*.PRT", "hist/", "--dry-run"},
       "Runtime error 101: disk write error: HIST/SP-H3.PRN (in the dry run's copy)\n",
       true},
      {"a dry run's rewrite",
       {"DATA*.PRT", "hist/", "-c", "--dry-run"},
       "Runtime error 101: disk write error: HIST/SP-H3.PRN (in the dry run's copy)\n"},
      {"a real run: its folder, no copy",
       {"DATA*.PRT", "hist/"},
       "Runtime error 101: disk write error: HIST/SP-H3.PRN\n"},
  };
  const std::filesystem::path home = std::filesystem::current_path();
  for (const auto& row : rows) {
    TempDir dir;
    WriteFolder(dir.path() / "hist", {{"SP-H3.PRN", records}});
    WriteFile(dir.path() / "DATA0129.PRT", CrLfLines({quote}));
    // Taken before any fault is set, as the state the folder must still have after the failed run.
    const FolderState before = ReadFolder(dir.path() / "hist");
    // The rows name their files relative to the current directory, so the run has to start inside
    // dir.
    std::filesystem::current_path(dir.path());
    std::string out;
    CaptureConsole(&out);
    // A full disk: every write fails.
    InjectFileFault(FileOperation::kWrite, 1, ENOSPC, 1000);
    if (row.linksRefused) InjectFileFault(FileOperation::kLink, 1, EXDEV, 1000);
    int status = RunKorvane(row.params, ProcessHost());
    ClearFileFaults();
    ReleaseConsole();
    // Leaves dir before the end of this pass, where TempDir removes it.
    std::filesystem::current_path(home);
    EXPECT_EQ(status, 101) << row.name << "\n" << out;
    // The leading line break pins the match to the start of a console line, and the one ending
    // row.line pins its end, so the real run's row fails if the dry-run suffix appears.
    EXPECT_NE(RenderConsole(out).find("\n" + row.line), std::string::npos) << row.name << "\n" << out;
    EXPECT_EQ(ReadFolder(dir.path() / "hist"), before) << row.name;
    // A missing .korvane folder counts as an empty one; other names may stay in it, only the dry
    // run's copy may not.
    const std::vector<std::string> left = std::filesystem::exists(dir.path() / "hist" / ".korvane")
                                              ? ListDir(dir.path() / "hist" / ".korvane")
                                              : std::vector<std::string>{};
    for (const std::string& name : left) EXPECT_FALSE(name.starts_with("dry-run-")) << row.name;
  }
}
