#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "host/files.h"

namespace testing_support {

// A fresh folder under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // path() / relative, as text, with a "/" at the end when relative is empty.
  std::string Sub(const std::string& relative = "") const;

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);
// The names in a folder, sorted.
std::vector<std::string> ListDir(const std::filesystem::path& dir);

// The console text as a terminal shows it: CR goes to column 1 and later text
// overwrites, BS moves left, BEL and colour sequences vanish, lines end in LF.
std::string RenderConsole(const std::string& raw);

// The host clock's date for one scope (the year, month and day a run reads
// as today, and the time of day its journal notes), so an in-process test gives the same result on any day;
// the date set before (or the real clock) is back when the scope ends.
class ClockDate {
 public:
  ClockDate(int year, int month, int day, int hour = 0, int minute = 0);
  ~ClockDate();
  ClockDate(const ClockDate&) = delete;
  ClockDate& operator=(const ClockDate&) = delete;

 private:
  HostDate before_;  // the date set before
};

// In-process console for one test: output goes to out, keys come from the
// script (then end of input), colour sequences only when colours is true.
struct ConsoleCapture {
  std::string out;
  explicit ConsoleCapture(const std::string& keys = "", bool colours = false);
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  std::string Text() const { return RenderConsole(out); }
};

struct RunResult {
  int status = -1;
  bool timedOut = false;   // killed at the end of its time
  std::string output;      // raw bytes of standard output
  long peakKilobytes = 0;  // the run's peak resident size
  // The local minute read before the run began and after it ended
  // ("2027-01-04 14:02"): the run's journal names it by one of them.
  std::string startedFirst, startedLast;
  std::string Text() const { return RenderConsole(output); }
};

// The local time to the minute, as a run's journal names the run.
std::string LocalMinute();
// Every text that pattern may be, each "{i}" replaced by a minute in which
// runs[i] started: one text unless a run crossed into the next minute.
std::vector<std::string> WithMinutes(const std::string& pattern, const std::vector<RunResult>& runs);

// Whether strace is installed and may trace a child here (a container may
// refuse ptrace): the tests that drive the built binary through it skip
// otherwise.
bool StraceCanTrace();

// Runs the built korvane binary in dir with args, keys on standard input
// (closed after them), and returns its status and output. A run still going
// after timeout (when one is given) is killed.
RunResult RunBinary(const std::vector<std::string>& args, const std::string& keys = "",
                    const std::filesystem::path& dir = ".",
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// Path of the built binary and of the source tree.
std::string BinaryPath();
std::string SourceDir();

}  // namespace testing_support
