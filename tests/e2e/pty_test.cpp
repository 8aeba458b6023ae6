// The built program on a real terminal: colours only there, and the
// terminal's mode given back however the run ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

using testing_support::BinaryPath;
using testing_support::RunBinary;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

struct PtyRun {
  int status = -1;  // exit status, or 128 + signal
  std::string output;
  termios before{};
  termios after{};
  std::vector<int> stops;  // the signal of each stop the shell saw
};

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

// What to do once the run's output holds text: act gets the terminal's
// master and slave and the run's process group.
struct Trigger {
  std::string text;
  std::function<void(int master, int slave, pid_t group)> act;
};

void Terminate(int, int, pid_t group) { ::kill(-group, SIGTERM); }

// Waits up to two seconds for the terminal's mode to satisfy done.
termios AwaitMode(int slave, const std::function<bool(const termios&)>& done) {
  termios mode{};
  for (int i = 0; i < 200; ++i) {
    ::tcgetattr(slave, &mode);
    if (done(mode)) break;
    ::usleep(10000);
  }
  return mode;
}

// Runs korvane with args in dir on a pseudo-terminal, in a foreground
// process group of its own under a waiting parent, as a shell runs a job.
// With stdoutBroken, standard output is a pipe whose reader is gone.
// Triggers act in turn, each once its text has appeared after the text of
// the one before. With jobControl, the parent acts as a job-control shell
// when the job stops: it takes the terminal back and then, for each stop in
// turn, 'f' continues the job in the foreground (fg), 'b' in the background
// (bg); a stop beyond them ends the job with SIGKILL.
PtyRun RunOnTerminal(const std::vector<std::string>& args, const std::string& dir,
                     const std::vector<Trigger>& triggers = {}, bool stdoutBroken = false,
                     const std::string& jobControl = "") {
  PtyRun run;
  int master, slave;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
  int stopReport[2];
  if (::pipe(stopReport) != 0) return run;
  ::tcgetattr(slave, &run.before);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    ::close(slave);
    ::close(stopReport[0]);
    pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);
      ::signal(SIGTTOU, SIG_IGN);
      ::tcsetpgrp(0, ::getpid());
      ::signal(SIGTTOU, SIG_DFL);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      int out[2];
      if (stdoutBroken && ::pipe(out) == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::signal(SIGPIPE, SIG_DFL);
      }
      ::setenv("TERM", "xterm", 1);
      ::unsetenv("NO_COLOR");
      std::string binary = BinaryPath();
      std::vector<std::string> copies(args);
      std::vector<char*> argv{binary.data()};
      for (auto& a : copies) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    // The shell's group is in the background while the job runs.
    ::signal(SIGTTOU, SIG_IGN);
    int jobStatus = 0;
    size_t stopCount = 0;
    for (;;) {
      if (::waitpid(job, &jobStatus, jobControl.empty() ? 0 : WUNTRACED) < 0) {
        if (errno == EINTR) continue;
        ::_exit(125);
      }
      if (!WIFSTOPPED(jobStatus)) break;
      unsigned char sig = static_cast<unsigned char>(WSTOPSIG(jobStatus));
      (void)!::write(stopReport[1], &sig, 1);
      ::tcsetpgrp(0, ::getpgrp());
      if (stopCount == jobControl.size()) {
        ::kill(-job, SIGKILL);
        continue;
      }
      if (jobControl[stopCount++] == 'f') ::tcsetpgrp(0, job);
      ::kill(-job, SIGCONT);
    }
    ::_exit(WIFEXITED(jobStatus) ? WEXITSTATUS(jobStatus) : 128 + WTERMSIG(jobStatus));
  }
  ::close(stopReport[1]);
  // The slave stays open here, so the mode can be read after the run.
  size_t nextTrigger = 0;
  size_t searchFrom = 0;
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    struct pollfd fd = {master, POLLIN, 0};
    if (::poll(&fd, 1, 50) > 0 && (fd.revents & POLLIN)) {
      char buffer[4096];
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) run.output.append(buffer, static_cast<size_t>(n));
    }
    size_t found = nextTrigger < triggers.size() ? run.output.find(triggers[nextTrigger].text, searchFrom)
                                                 : std::string::npos;
    if (found != std::string::npos) {
      ::usleep(50000);  // the question is waiting on its key by now
      triggers[nextTrigger].act(master, slave, ::tcgetpgrp(master));
      searchFrom = found + triggers[nextTrigger].text.size();
      ++nextTrigger;
    }
    if (::waitpid(pid, &wstatus, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-::tcgetpgrp(master), SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      break;
    }
  }
  // What the run wrote last.
  for (;;) {
    struct pollfd fd = {master, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) break;
    char buffer[4096];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    run.output.append(buffer, static_cast<size_t>(n));
  }
  ::tcgetattr(slave, &run.after);
  ::close(master);
  ::close(slave);
  unsigned char sig;
  while (::read(stopReport[0], &sig, 1) == 1) run.stops.push_back(sig);
  ::close(stopReport[0]);
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) run.status = 128 + WTERMSIG(wstatus);
  return run;
}

// One quote file with one space-form line, and an empty history folder.
class PtyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir.path() / "DATA0129.PRT",
              "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000\r\n");
    std::filesystem::create_directory(dir.path() / "hist");
  }
  TempDir dir;
};

}  // namespace

TEST_F(PtyFixture, ColoursOnATerminalOnlyAndItsModeComesBack) {
  PtyRun run = RunOnTerminal({"DATA0129.PRT", "hist/"}, dir.path().string());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\x1b[0;95m"), std::string::npos) << run.output;  // the banner's magenta
  EXPECT_NE(run.output.find("Done Processing!"), std::string::npos) << run.output;
  // The run leaves the terminal in its own colour.
  EXPECT_EQ(run.output.rfind("\x1b[0m"), run.output.rfind("\x1b[")) << run.output;
  EXPECT_TRUE(SameMode(run.before, run.after));

  testing_support::RunResult piped = RunBinary({"DATA0129.PRT", "hist/"}, "", dir.path());
  EXPECT_EQ(piped.status, 0) << piped.output;
  EXPECT_NE(piped.output.find("Done Processing!"), std::string::npos) << piped.output;
  EXPECT_EQ(piped.output.find('\x1b'), std::string::npos) << piped.output;
}

TEST_F(PtyFixture, TerminatedDuringAQuestionRestoresTheTerminal) {
  PtyRun run =
      RunOnTerminal({"DATA0129.PRT", "hist/", "-n"}, dir.path().string(), {{"Create (Y/N)? ", Terminate}});
  ASSERT_NE(run.output.find("Create (Y/N)? "), std::string::npos) << run.output;
  EXPECT_EQ(run.status, 128 + SIGTERM) << run.output;
  EXPECT_TRUE(SameMode(run.before, run.after));
  // The colour is reset after the question was asked.
  EXPECT_GT(run.output.rfind("\x1b[0m"), run.output.find("Create (Y/N)? ")) << run.output;
  EXPECT_EQ(testing_support::ListDir(dir.path() / "hist"), std::vector<std::string>{});
}

TEST_F(PtyFixture, KeyTypedOnTheTerminalAnswersWithoutEcho) {
  PtyRun run =
      RunOnTerminal({"DATA0129.PRT", "hist/", "-n"}, dir.path().string(),
                    {{"Create (Y/N)? ", [](int master, int, pid_t) { (void)!::write(master, "xy", 2); }}});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(SameMode(run.before, run.after));
  // The accepted key is shown once, by the program; the refused x not at all.
  std::string text = testing_support::RenderConsole(run.output);
  EXPECT_NE(text.find("\nHistory File HIST/SP-H3.PRN does not exist.  Create (Y/N)? Y\n+: SP-H3.PRN"),
            std::string::npos)
      << text;
  EXPECT_EQ(testing_support::ReadFile(dir.path() / "hist" / "SP-H3.PRN"),
            "930129,439.700,439.700,436.800,438.200,45355,162000\r\n");
}

TEST_F(PtyFixture, EscThenYTypedAsSingleKeysAbortsTheRun) {
  // The first line waits on the creation question; N answers it and Esc,
  // typed with it, is met by the keyboard poll after that line.
  WriteFile(dir.path() / "DATA0129.PRT",
            "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000\r\n"
            "SPM  01/29/93  440.700  440.700  437.800  439.200      1355         2000\r\n");
  auto type = [](const char* keys) {
    return [keys](int master, int, pid_t) { (void)!::write(master, keys, std::strlen(keys)); };
  };
  PtyRun run = RunOnTerminal({"DATA0129.PRT", "hist/", "-n"}, dir.path().string(),
                             {{"Create (Y/N)? ", type("N\x1b")}, {"Abort Processing (Y/N)? ", type("y")}});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(SameMode(run.before, run.after));
  std::string text = testing_support::RenderConsole(run.output);
  // Each accepted key is shown once, by the program: nothing is echoed.
  EXPECT_NE(
      text.find("Create (Y/N)? N\n-: SP-H3.PRN | 01/29/93,439.700,439.700,436.800,438.200,45355,162000\n"
                "[Esc] Pressed!  Abort Processing (Y/N)? Y\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("*** User aborted prematurely!"), std::string::npos) << text;
  EXPECT_EQ(text.find("SP-M3"), std::string::npos) << text;
  EXPECT_NE(run.output.find("\x1b[0;97m\a[Esc] Pressed!"), std::string::npos) << run.output;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "hist" / "Symbols.Lst"));
  // The catalogue was written: the way back follows the closing count.
  EXPECT_NE(text.find("Done Processing!  Completed 1 quote file, placed 0 quotes!\n"
                      "The run stopped before its end: korvane --undo HIST/ takes back what it changed.\n\n"
                      "Thanks for using Korvane!"),
            std::string::npos)
      << text;
  EXPECT_EQ(testing_support::RunBinary({"--undo", "hist/"}, "", dir.path()).status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "hist" / "Symbols.Lst"));
}

TEST_F(PtyFixture, UpperCaseYTypedBetweenLinesStopsTheRun) {
  // N answers the question; the Y typed with it is met by the poll after
  // that line, as only keys typed on a terminal are.
  WriteFile(dir.path() / "DATA0129.PRT",
            "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000\r\n"
            "SPM  01/29/93  440.700  440.700  437.800  439.200      1355         2000\r\n");
  PtyRun run =
      RunOnTerminal({"DATA0129.PRT", "hist/", "-n"}, dir.path().string(),
                    {{"Create (Y/N)? ", [](int master, int, pid_t) { (void)!::write(master, "NY", 2); }}});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(SameMode(run.before, run.after));
  std::string text = testing_support::RenderConsole(run.output);
  EXPECT_NE(
      text.find("Create (Y/N)? N\n-: SP-H3.PRN | 01/29/93,439.700,439.700,436.800,438.200,45355,162000\n"
                "\n*** User aborted prematurely!\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("SP-M3"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "hist" / "SP-M3.PRN"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "hist" / "Symbols.Lst"));
}

TEST_F(PtyFixture, StoppedAtAQuestionGivesTheTerminalBackAndAsksAgainWhenContinued) {
  termios stopped{}, continued{};
  PtyRun run = RunOnTerminal(
      {"DATA0129.PRT", "hist/", "-n"}, dir.path().string(),
      {{"Create (Y/N)? ",
        [&](int, int slave, pid_t group) {
          ::kill(-group, SIGTSTP);
          stopped = AwaitMode(slave, [](const termios& t) { return (t.c_lflag & ICANON) != 0; });
          ::kill(-group, SIGCONT);
          continued = AwaitMode(slave, [](const termios& t) { return (t.c_lflag & ICANON) == 0; });
        }},
       // Answered only once the question is on the screen again.
       {"Create (Y/N)? ", [](int master, int, pid_t) { (void)!::write(master, "n", 1); }}});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(SameMode(stopped, run.before));
  EXPECT_FALSE(continued.c_lflag & (ICANON | ECHO));
  EXPECT_TRUE(SameMode(run.before, run.after));
  std::string text = testing_support::RenderConsole(run.output);
  EXPECT_NE(text.find("\nHistory File HIST/SP-H3.PRN does not exist.  Create (Y/N)?\n"
                      "History File HIST/SP-H3.PRN does not exist.  Create (Y/N)? N\n-: SP-H3.PRN"),
            std::string::npos)
      << text;
  // In white again, after the stop gave the terminal its own colour; the
  // bell of the announcement before it is not rung again.
  EXPECT_NE(run.output.find("\x1b[0;97m\r\nHistory File"), std::string::npos) << run.output;
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\a'), 1) << run.output;
}

TEST_F(PtyFixture, RunStoppedAndContinuedInTheBackgroundFinishes) {
  // Long enough that Ctrl-Z meets the run while it reads.
  WriteFile(dir.path() / "DATA0129.PRT",
            "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000\r\n" +
                std::string(1000000, '\n'));
  WriteFile(dir.path() / "hist" / "SP-H3.PRN", "930128,437.2,439,436.5,438.6,41210,161200\r\n");
  PtyRun run = RunOnTerminal(
      {"DATA0129.PRT", "hist/"}, dir.path().string(),
      {{"+: SP-H3.PRN", [](int master, int, pid_t) { (void)!::write(master, "\x1a", 1); }}}, false, "b");
  EXPECT_EQ(run.stops, std::vector<int>{SIGTSTP}) << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Done Processing!"), std::string::npos) << run.output;
  // Given back at the stop and never taken from the background.
  EXPECT_TRUE(SameMode(run.before, run.after));
}

TEST_F(PtyFixture, QuestionMetInTheBackgroundWaitsForTheForeground) {
  // Stopped at the question, continued with bg: the run cannot read its
  // terminal there, so it stops for terminal input until fg.
  PtyRun run =
      RunOnTerminal({"DATA0129.PRT", "hist/", "-n"}, dir.path().string(),
                    {{"Create (Y/N)? ", [](int master, int, pid_t) { (void)!::write(master, "\x1a", 1); }},
                     {"Create (Y/N)? ", [](int master, int, pid_t) { (void)!::write(master, "y", 1); }}},
                    false, "bf");
  EXPECT_EQ(run.stops, (std::vector<int>{SIGTSTP, SIGTTIN})) << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(SameMode(run.before, run.after));
  std::string text = testing_support::RenderConsole(run.output);
  EXPECT_NE(text.find("Create (Y/N)? Y\n+: SP-H3.PRN"), std::string::npos) << text;
  EXPECT_EQ(testing_support::ReadFile(dir.path() / "hist" / "SP-H3.PRN"),
            "930129,439.700,439.700,436.800,438.200,45355,162000\r\n");
}

TEST_F(PtyFixture, OutputPipeClosedEarlyStillRestoresTheTerminal) {
  PtyRun run = RunOnTerminal({"DATA0129.PRT", "hist/"}, dir.path().string(), {}, true);
  EXPECT_EQ(run.status, 128 + SIGPIPE);
  EXPECT_TRUE(SameMode(run.before, run.after));
}

// On a terminal the cleaning shows its dots, goes back over them and rings
// for a missing file; a log of the same run reads the same, without them.
TEST_F(PtyFixture, ProgressDotsAndBellsAreATerminalsAndALogReadsTheSame) {
  const std::string history =
      "930126,437.4,438.2,436.8,437.9,45200,159800\r\n930127,437.4,438.2,436.8,437.9,45200,159800\r\n";
  const std::string quotes =
      "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000\r\n"
      "SPM  01/29/93  440.700  440.700  437.800  439.200      1355         2000\r\n";
  TempDir logged;
  for (const TempDir* d : {&dir, &logged}) {
    WriteFile(d->path() / "hist" / "SP-H3.PRN", history);
    WriteFile(d->path() / "DATA0129.PRT", quotes);
  }
  PtyRun run = RunOnTerminal({"DATA0129.PRT", "hist/", "-c", "-N"}, dir.path().string());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(".\r"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find('\a'), std::string::npos) << run.output;
  auto log = testing_support::RunBinary({"DATA0129.PRT", "hist/", "-c", "-N"}, "", logged.path());
  EXPECT_EQ(log.status, 0) << log.Text();
  EXPECT_EQ(log.output.find_first_of("\r\a\b"), std::string::npos) << log.output;
  EXPECT_EQ(testing_support::RenderConsole(run.output), log.Text());
}
