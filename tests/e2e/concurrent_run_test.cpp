// One run at a time per history directory: a second run while the first
// holds the directory is refused before it touches anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/child_process.h"
#include "support/history_fixture.h"
#include "support/test_support.h"

using namespace testing_support;

TEST(ConcurrentRun, SecondRunOnBusyHistoryDirectoryIsRefusedAndTouchesNothing) {
  TempDir dir;
  const FolderState history = {{"SP-H4.PRN", CrLfLines({"930127,435.5,437,434.9,436.2,47000,158000",
                                                        "930128,435.1,437.2,434.1,436.0,46000,157000"})}};
  WriteFolder(dir.path() / "hist", history);
  // The missing KW-H4.PRN holds run 1 at its question; the quote for the
  // existing file comes after it, so run 1 has written nothing yet.
  WriteFile(dir.path() / "DATA0129.PRT",
            CrLfLines({"KWC  01/29/93  335.700  337.700  334.800  336.200      45355        162000",
                       "SPC  01/29/93  435.700  437.700  434.800  436.200      45355        162000"}));

  ChildProcess first({"DATA*.PRT", "hist/", "-n"}, dir.path(), ChildProcess::Output::kPipe);
  ASSERT_TRUE(first.WaitForOutput(" does not exist.  Create (Y/N)? ", std::chrono::seconds(60)))
      << RenderConsole(first.output());
  ASSERT_TRUE(ReadFolder(dir.path() / "hist") == history) << "run 1 wrote before its question";

  // -N would create the missing file, place both quotes and write the
  // catalogue, were the directory not refused. The same folder under another
  // spelling is the same lock.
  const struct {
    const char* param;
    const char* shown;
  } cases[] = {{"hist/", "HIST/"}, {"HIST\\", "HIST\\"}};
  for (const auto& c : cases) {
    RunResult second = RunBinary({"DATA*.PRT", c.param, "-N"}, "", dir.path());
    EXPECT_EQ(second.status, 1) << c.param << "\n" << second.Text();
    EXPECT_NE(second.Text().find(std::string("\nHistory directory ") + c.shown +
                                 " is in use by another Korvane run.\n"),
              std::string::npos)
        << c.param << "\n"
        << second.Text();
    EXPECT_TRUE(ReadFolder(dir.path() / "hist") == history) << c.param;
    EXPECT_EQ(ListDir(dir.path() / "hist").size(), history.size()) << c.param;
  }

  first.WriteInput("N");
  EXPECT_EQ(first.Wait(), 0) << RenderConsole(first.output());
  const std::string text = RenderConsole(first.output());
  EXPECT_NE(text.find(" does not exist.  Create (Y/N)? N\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Done Processing!"), std::string::npos) << text;
  const FolderState after = ReadFolder(dir.path() / "hist");
  EXPECT_FALSE(after.count("KW-H4.PRN")) << "created after the answer N";
  EXPECT_TRUE(after.count("Symbols.Lst"));
  EXPECT_NE(after.at("SP-H4.PRN"), history.at("SP-H4.PRN")) << "run 1 went on to place its second quote";
}

TEST(ConcurrentRun, BusyCurrentDirectoryIsNamedDotSlash) {
  TempDir dir;
  WriteFile(dir.path() / "SP-H4.PRN", "930128,435.1,437.2,434.1,436.0,46000,157000\r\n");
  WriteFile(dir.path() / "DATA0129.PRT",
            "SPC  01/29/93  435.700  437.700  434.800  436.200      45355        162000\r\n");
  const FolderState before = ReadFolder(dir.path());
  // This process holds the lock another run would: on the folder itself.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  RunResult run = RunBinary({"DATA*.PRT"}, "", dir.path());
  ::close(fd);
  EXPECT_EQ(run.status, 1) << run.Text();
  EXPECT_NE(run.Text().find("\nHistory directory ./ is in use by another Korvane run.\n"), std::string::npos)
      << run.Text();
  EXPECT_TRUE(ReadFolder(dir.path()) == before);
}
