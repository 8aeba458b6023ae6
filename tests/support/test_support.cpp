/*
 * Helpers for tests: temporary folders, whole-file reading and writing, console text as a screen
 * would show it, a settable clock, and runs of the built binary as a child process. RunBinary
 * notes the minute before the start and after the end, and WithMinutes turns those into every text
 * a run's time stamp could have produced. Objects that change shared state, such as the clock or
 * the console capture, put it back in their destructors.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host/console.h"
#include "host/files.h"

namespace fs = std::filesystem;

namespace testing_support {

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "korvane-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders; make them writable so they can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec)) {
    // Done before the iterator moves on, because the next increment is what enters this folder and
    // needs the permission.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

// An empty name gives the folder with a trailing "/", any other a path below it.
std::string TempDir::Sub(const std::string& relative) const {
  if (relative.empty()) return path_.string() + "/";
  return (path_ / relative).string();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as "<missing>", which keeps it apart from an empty one.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorted because directory order is unspecified; a folder that cannot be opened gives an empty
// list.
std::vector<std::string> ListDir(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Replays the text on a one-line buffer with a cursor, so later characters overwrite earlier ones:
// "abc", a carriage return and "X" give "Xbc". Spaces at line ends are dropped.
std::string RenderConsole(const std::string& raw) {
  std::string out;
  std::string line;
  size_t column = 0;
  auto flushLine = [&] {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
    line.clear();
    column = 0;
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      // Skips to the final byte of the escape sequence, the "m" in "[0;95m"; the loop's own
      // increment then steps past it.
      size_t j = i + 2;
      while (j < raw.size() && !(raw[j] >= '@' && raw[j] <= '~')) ++j;
      i = j;
      continue;
    }
    if (c == '\n') {
      flushLine();
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\b') {
      if (column > 0) --column;
    } else if (c == '\a') {
      // the bell is heard, not seen
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.append(column - line.size(), ' ');
        line += c;
      }
      ++column;
    }
  }
  // A last line without a line break is kept without adding one.
  if (!line.empty()) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
  }
  return out;
}

std::string LocalMinute() {
  const std::time_t now = std::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) == nullptr) throw std::runtime_error("no local time");
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// Each bit of choice picks the first or last minute for one run, so two runs give up to four texts
// and every further run doubles that. Equal texts are kept once: a run that began and ended in the
// same minute adds no variant.
std::vector<std::string> WithMinutes(const std::string& pattern, const std::vector<RunResult>& runs) {
  std::vector<std::string> texts;
  for (size_t choice = 0; choice < (size_t{1} << runs.size()); ++choice) {
    std::string text = pattern;
    for (size_t i = 0; i < runs.size(); ++i) {
      const std::string& minute = (choice >> i & 1) != 0 ? runs[i].startedLast : runs[i].startedFirst;
      const std::string mark = "{" + std::to_string(i) + "}";
      // Ends because a minute never contains a mark itself.
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), minute);
    }
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
  }
  return texts;
}

// SetClockDate returns the date it replaces, which the destructor sets again; nested objects must
// therefore end in reverse order.
ClockDate::ClockDate(int year, int month, int day, int hour, int minute)
    : before_(SetClockDate(year, month, day, hour, minute)) {}
ClockDate::~ClockDate() {
  SetClockDate(before_.year, before_.month, before_.day, before_.hour, before_.minute);
}

// The console writes into this object's own out, which exists until the destructor has released
// the capture.
ConsoleCapture::ConsoleCapture(const std::string& keys, bool colours) { CaptureConsole(&out, keys, colours); }

ConsoleCapture::~ConsoleCapture() { ReleaseConsole(); }

std::string BinaryPath() { return KORVANE_BINARY; }
std::string SourceDir() { return KORVANE_SOURCE_DIR; }

// Having strace installed is not enough, as a host may forbid tracing, so it is tried on
// /bin/true. The answer is kept for the rest of the process.
bool StraceCanTrace() {
  static const bool can = fs::exists("/usr/bin/strace") &&
                          std::system("/usr/bin/strace -f -qq -o /dev/null /bin/true >/dev/null 2>&1") == 0;
  return can;
}

// The status is the child's own, 126 if dir could not be entered, 127 if the binary could not be
// started, or 128 plus the signal that ended it: a timeout's SIGKILL, 9, gives 137. A timeout of
// zero or less waits without limit.
RunResult RunBinary(const std::vector<std::string>& args, const std::string& keys, const fs::path& dir,
                    std::chrono::milliseconds timeout) {
  const std::string firstMinute = LocalMinute();
  int inPipe[2], outPipe[2];
  if (::pipe(inPipe) != 0 || ::pipe(outPipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(outPipe[1], 2);
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    std::string binary = BinaryPath();
    argv.push_back(binary.data());
    // argv needs writable strings, and these copies must live until execv.
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  // Keys are few: the pipe buffer holds them without blocking.
  if (!keys.empty()) {
    ssize_t n = ::write(inPipe[1], keys.data(), keys.size());
    (void)n;
  }
  ::close(inPipe[1]);
  RunResult result;
  result.startedFirst = firstMinute;
  char buffer[65536];
  // Fixed once, so a child that keeps printing does not gain time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (timeout.count() > 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{outPipe[0], POLLIN, 0};
      // A negative time would make poll wait forever, so a passed deadline counts as not ready.
      int ready = left.count() > 0 ? ::poll(&fd, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        // Still running: blocked, or looping. It is killed, and says so.
        result.timedOut = true;
        ::kill(pid, SIGKILL);
        break;
      }
    }
    ssize_t n = ::read(outPipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every writing end is closed; this is why the parent closed its own copy of
    // it above.
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(outPipe[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  // Read after the child is reaped, so the two minutes enclose the whole run.
  result.startedLast = LocalMinute();
  result.peakKilobytes = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace testing_support
