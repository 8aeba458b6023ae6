// What the console tells a user or a script: a log that grep can read, the
// way back after a stop, and the hints of a first run.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/history_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ReadFolder;
using testing_support::RenderConsole;
using testing_support::RunBinary;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

const std::string kSpLine = "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000";
const std::string kSpmLine = "SPM  01/29/93  440.700  440.700  437.800  439.200      1355         2000";
const std::string kHistory =
    "930127,437.4,438.2,436.8,437.9,45200,159800\r\n"
    "930128,437.2,439,436.5,438.6,41210,161200\r\n";
const std::string kWayBack =
    "The run stopped before its end: korvane --undo HIST/ takes back what it changed.\n";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of raw output that begin with prefix, as grep '^prefix' counts them.
int LinesStartingWith(const std::string& raw, const std::string& prefix) {
  int count = 0;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    if (raw.compare(start, prefix.size(), prefix) == 0) ++count;
    start = end + 1;
  }
  return count;
}

}  // namespace

// Output to a file or a pipe holds no progress dot, carriage return,
// backspace or bell, so each quote's line begins with its "+:" or "-:".
TEST(Report, ALogHoldsNoProgressAndEveryResultLineStartsALine) {
  TempDir dir;
  // Every record is cleaned (a dot each on a terminal), a duplicate day is
  // removed at the final stage, one quote misses its history file.
  WriteFile(dir.path() / "hist" / "SP-H3.PRN", kHistory + "930128,437.2,439,436.5,438.6,41210,161200\r\n");
  WriteFile(dir.path() / "DATA0128.PRT",
            "SPH  01/26/93  4.372  4.390  4.365  4.386      41210        161200\r\n");
  WriteFile(dir.path() / "DATA0129.PRT", kSpLine + "\r\n" + kSpmLine + "\r\n");
  auto run = RunBinary({"DATA*.PRT", "hist/", "-c"}, "", dir.path());
  ASSERT_EQ(run.status, 0) << run.Text();
  const std::string& raw = run.output;
  for (char c : {'\r', '\b', '\a'}) EXPECT_EQ(raw.find(c), std::string::npos) << int(c) << "\n" << raw;
  EXPECT_FALSE(Has(raw, "\n.")) << raw;  // no dot starts a line
  // Each result line is what the rendered text shows, from its first column.
  const std::string text = run.Text();
  EXPECT_EQ(LinesStartingWith(raw, "+: "), LinesStartingWith(text, "+: ")) << raw;
  EXPECT_EQ(LinesStartingWith(raw, "-: "), 1) << raw;
  EXPECT_EQ(LinesStartingWith(raw, "+: "), 2) << raw;
  EXPECT_TRUE(Has(raw, "\n+: SP-H3.PRN | 930129,439.7000,")) << raw;
  // "Renaming files.." is no progress: its dots stay.
  WriteFile(dir.path() / "hist" / "SPU.PRN", kHistory);
  auto rename = RunBinary({"DATA0129.PRT", "hist/"}, "", dir.path());
  EXPECT_TRUE(Has(rename.output, "\nRenaming files.\n")) << rename.output;
}

// A first run that files nothing says how to create history files; a run
// with any of -n, -N, -a does not, and an invalid name is not counted.
TEST(Report, QuotesWithoutAHistoryFileGetAHintOfTheCreatingOptions) {
  const std::string hint2 =
      "* 2 quotes had no history file: -n asks to create each, -N creates them, -a creates those of "
      "contracts "
      "already kept\n";
  struct Case {
    std::string label;
    std::vector<std::string> extra;
    std::string lines;
    std::string hint;  // "" for none
  } cases[] = {
      {"two missing", {}, kSpLine + "\r\n" + kSpmLine + "\r\n", hint2},
      {"one missing, an invalid name not counted",
       {},
       kSpLine + "\r\nS_H93,1.5,1.6,1.4,1.5,10,20\r\n",
       "* 1 quote had no history file: -n asks to create each, -N creates them, -a creates those of "
       "contracts "
       "already kept\n"},
      {"-n answered N", {"-n"}, kSpLine + "\r\n", ""},
      {"-a with nothing related", {"-a"}, kSpLine + "\r\n", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directories(dir.path() / "hist");
    WriteFile(dir.path() / "DATA0129.PRT", c.lines);
    std::vector<std::string> args = {"DATA*.PRT", "hist/"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto run = RunBinary(args, "N", dir.path());
    const std::string text = run.Text();
    EXPECT_EQ(run.status, 0) << c.label << "\n" << text;
    const size_t done = text.find("Done Processing!");
    ASSERT_NE(done, std::string::npos) << c.label << "\n" << text;
    const std::string after = text.substr(text.find('\n', done) + 1);
    if (c.hint.empty()) {
      EXPECT_EQ(after.rfind("\nThanks for using Korvane!", 0), 0u) << c.label << "\n" << text;
    } else {
      EXPECT_EQ(after.rfind(c.hint + "\nThanks for using Korvane!", 0), 0u) << c.label << "\n" << text;
    }
  }
}

// A run stopped by a signal or by a runtime error after it changed a file
// names the command that takes it back, and that command does.
TEST(Report, AStoppedRunShowsTheWayBackAndUndoTakesItBack) {
  struct Case {
    const char* label;
    int signal;  // 0: a runtime error
  } cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"runtime error", 0}};
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir.path() / "hist" / "SP-H3.PRN", kHistory);
    // The first quote file appends; the second meets a missing history
    // file (a question) or a folder in its place (access denied).
    WriteFile(dir.path() / "DATA0129.PRT", kSpLine + "\r\n");
    WriteFile(dir.path() / "DATA0130.PRT", kSpmLine + "\r\n");
    if (c.signal == 0) fs::create_directory(dir.path() / "hist" / "SP-M3.PRN");
    const auto before = ReadFolder(dir.path() / "hist");

    std::string text;
    int status;
    if (c.signal != 0) {
      ChildProcess child({"DATA*.PRT", "hist/", "-n"}, dir.path(), ChildProcess::Output::kPipe);
      ASSERT_TRUE(child.WaitForOutput("Create (Y/N)? ", std::chrono::seconds(20)))
          << c.label << child.output();
      child.Kill(c.signal);
      status = child.Wait();
      EXPECT_EQ(status, 128 + c.signal) << c.label;
      text = RenderConsole(child.output());
      // The run's last line, on a line of its own after the question.
      EXPECT_TRUE(text.ends_with("does not exist.  Create (Y/N)?\n" + kWayBack)) << c.label << "\n" << text;
    } else {
      auto run = RunBinary({"DATA*.PRT", "hist/"}, "", dir.path());
      EXPECT_EQ(run.status, 5) << run.Text();
      text = run.Text();
      EXPECT_TRUE(Has(text, "\nRuntime error 5: access denied: HIST/SP-M3.PRN\n" + kWayBack)) << text;
    }
    EXPECT_NE(ReadFolder(dir.path() / "hist"), before) << c.label << ": the run changed nothing\n" << text;
    auto undo = RunBinary({"--undo", "hist/"}, "", dir.path());
    EXPECT_EQ(undo.status, 0) << c.label << "\n" << undo.Text();
    EXPECT_EQ(ReadFolder(dir.path() / "hist"), before) << c.label << "\n" << undo.Text();
  }
}

// Nothing changed yet, or a preview: no way back is offered.
TEST(Report, NoWayBackWhereNothingWasChanged) {
  for (const bool dryRun : {false, true}) {
    TempDir dir;
    WriteFile(dir.path() / "hist" / "SP-H3.PRN", kHistory);
    fs::create_directory(dir.path() / "hist" / "SP-M3.PRN");
    // The folder in the history file's place is met first.
    WriteFile(dir.path() / "DATA0129.PRT", kSpmLine + "\r\n" + kSpLine + "\r\n");
    std::vector<std::string> args = {"DATA*.PRT", "hist/"};
    if (dryRun) args.push_back("--dry-run");
    auto run = RunBinary(args, "", dir.path());
    EXPECT_EQ(run.status, 5) << run.Text();
    EXPECT_FALSE(Has(run.Text(), "korvane --undo")) << dryRun << "\n" << run.Text();
  }
}

// The preview says it is one before anything else, and one that stops at an
// error never claims that the run would have changed nothing.
TEST(Report, ADryRunSaysSoFirstAndAStoppedOneSaysWhereItStopped) {
  TempDir dir;
  WriteFile(dir.path() / "hist" / "SP-H3.PRN", kHistory);
  fs::create_directory(dir.path() / "hist" / "SP-M3.PRN");
  WriteFile(dir.path() / "DATA0129.PRT", kSpmLine + "\r\n");
  const auto before = ReadFolder(dir.path() / "hist");
  auto run = RunBinary({"DATA*.PRT", "hist/", "-o", "--dry-run"}, "", dir.path());
  const std::string text = run.Text();
  EXPECT_EQ(run.status, 5) << text;
  EXPECT_TRUE(Has(text,
                  "Will overwrite duplicate date data with new quotes...\n"
                  "Dry run: the run is made on a copy, and HIST/ is not changed.\nMemory Available: "))
      << text;
  EXPECT_FALSE(Has(text, "would have changed nothing")) << text;
  EXPECT_TRUE(
      text.ends_with("Dry run: the preview stopped at the error above, where the run would stop too.\n"))
      << text;
  EXPECT_EQ(ReadFolder(dir.path() / "hist"), before);

  // One that ends as the run would says what it would have changed, as before.
  WriteFile(dir.path() / "DATA0129.PRT", kSpLine + "\r\n");
  auto whole = RunBinary({"DATA*.PRT", "hist/", "--dry-run"}, "", dir.path());
  EXPECT_EQ(whole.status, 0) << whole.Text();
  EXPECT_FALSE(Has(whole.Text(), "preview stopped")) << whole.Text();
  EXPECT_TRUE(Has(whole.Text(), "The run would have changed:\n  SP-H3.PRN: 1 record added\n"))
      << whole.Text();
}

// A name or a value holding control bytes or bytes above 127 is shown as
// text in every message: none can clear the screen, set the window title or
// split a line.
TEST(Report, NamesAndValuesReachTheConsoleAsText) {
  const auto plain = [](const std::string& raw) {
    for (char c : raw) {
      const auto u = static_cast<unsigned char>(c);
      if (c != '\n' && (u < 32 || u > 126)) return false;
    }
    return true;
  };
  TempDir dir;
  WriteFile(dir.path() / "hist" / "SP-H3.PRN", kHistory);
  // An out-of-order record, so that the check names the file.
  WriteFile(dir.path() / "hist" / "SP\xe9-H3.PRN", "930128,1,1,1,1,1,1\r\n930127,1,1,1,1,1,1\r\n");
  WriteFile(dir.path() / "DATA\x1b[2J\x1b]0;pwned\a.PRT", kSpLine + "\r\n");
  WriteFile(dir.path() / "DATA\n1.PRT",
            "SPH  01/29/93  439.700  439.700  436.800  438.\x01"
            "00  45355  162000\r\n");
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // a line the output holds
  } cases[] = {
      {{"DATA*.PRT", "hist/"}, "Processing Quote File: DATA^[[2J^[]0;PWNED^G.PRT (File #"},
      {{"DATA*.PRT", "hist/"}, "Processing Quote File: DATA^J1.PRT (File #"},
      {{"DATA*.PRT", "hist/"}, " skipped: not a number: 438.^A00\n"},
      {{"DATA*.PRT", "hist\x1b[2J/"}, "Runtime error 3: path not found: HIST^[[2J/\n"},
      {{"--check", "hist/"}, "SP\\xe9-H3.PRN\n   out of order: 1 record, first 930127\n"},
  };
  for (const Case& c : cases) {
    auto run = RunBinary(c.args, "", dir.path());
    EXPECT_TRUE(plain(run.output)) << c.shown << "\n" << run.output;
    EXPECT_TRUE(Has(run.output, c.shown)) << c.shown << "\n" << run.output;
  }
}

// A quote file's name too long for its line keeps its end, which tells the
// files apart; each line still fits the console.
TEST(Report, ANameTooLongForItsLineKeepsItsEnd) {
  TempDir dir;
  const std::string name = "DATA" + std::string(90, 'X') + "0129.PRT";
  WriteFile(dir.path() / "hist" / "SP-H3.PRN", kHistory);
  WriteFile(dir.path() / name, kSpLine + "\r\nSPH  01/29/93  1.5\r\n");
  auto run = RunBinary({"DATA*.PRT", "hist/"}, "", dir.path());
  const std::string text = run.Text();
  EXPECT_EQ(run.status, 0) << text;
  const std::string header =
      "Processing Quote File: ..." + std::string(30, 'X') + "0129.PRT (File #1 of 1)\n";
  EXPECT_TRUE(Has(text, header)) << text;
  EXPECT_LE(header.size(), 80u);  // 79 columns and the line end
  EXPECT_TRUE(
      Has(text, "* Quote line 2 of ..." + std::string(29, 'X') + "0129.PRT skipped: 1 value, 6 wanted\n"))
      << text;
  EXPECT_TRUE(Has(text, "+: SP-H3.PRN | 930129,")) << text;
}
