// The console on a POSIX host: standard output, keys from standard input,
// and a terminal that is always given back as it was found.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "host/console.h"
#include "host/console_host.h"
#include "host/files.h"

namespace console_internal {
void SetColours(bool on);
}

namespace {

// How long the rest of a terminal's escape sequence may take to arrive.
constexpr int kEscapeSequenceMs = 30;

// What the signal handlers need, kept where they can reach it safely.
struct termios savedTerminal;
struct termios rawTerminal;
volatile sig_atomic_t terminalSaved = 0;  // standard input is a terminal whose mode is known
volatile sig_atomic_t rawActive = 0;      // single-key mode is set and ours to undo
volatile sig_atomic_t coloursOn = 0;
volatile sig_atomic_t continueCount = 0;
// The line a fatal signal writes last, with its LF; its length is published
// after its bytes (0: none). The output so far ends a line (as flushed).
char signalEndLine[512];
volatile sig_atomic_t signalEndLength = 0;
volatile sig_atomic_t outputEndsLine = 1;

// SIGPIPE too: "korvane ... | head" must not leave the terminal without echo.
const int fatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
constexpr size_t kFatalSignalCount = sizeof fatalSignals / sizeof fatalSignals[0];
struct sigaction previousFatal[kFatalSignalCount];
struct sigaction previousTstp;
struct sigaction previousCont;
bool handlersInstalled = false;
std::terminate_handler previousTerminate = nullptr;

// A byte read while testing for a waiting key, handed out by the next read.
int pushedBack = -1;
bool endOfInput = false;
// Standard input is a terminal: keys there are typed, not scripted.
bool inputTyped = false;

void WriteRaw(const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Output that someone made non-blocking: wait, do not lose it.
      struct pollfd fd = {STDOUT_FILENO, POLLOUT, 0};
      ::poll(&fd, 1, -1);
      continue;
    }
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

// Whether this process group owns the terminal on standard input. A
// background job that changes the terminal's mode or reads from it is
// stopped by the host (SIGTTOU, SIGTTIN); a terminal that is not the
// controlling one has no foreground to lose.
bool InForeground() {
  pid_t group = ::tcgetpgrp(STDIN_FILENO);
  return group == -1 || group == ::getpgrp();
}

// Async-signal-safe: the terminal's own mode again, if this run changed it.
// SIGTTOU is held off, so putting it back can never stop the program.
void RestoreMode() {
  if (!rawActive) return;
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::sigprocmask(SIG_BLOCK, &ttou, &old);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  rawActive = 0;
}

// Async-signal-safe: the terminal's own mode and colour again.
void RestoreTerminal() {
  if (coloursOn) WriteRaw("\x1b[0m", 4);
  RestoreMode();
}

// Async-signal-safe. Sets single-key mode, only while in the foreground;
// again is for a continue, after which the terminal's mode is not known.
// Returns whether keys may be read from standard input now.
bool TakeTerminal(bool again) {
  if (!terminalSaved || (rawActive && !again)) return true;
  if (!InForeground()) {
    // Continued in the background: the shell owns the terminal's mode now.
    rawActive = 0;
    return false;
  }
  rawActive = ::tcsetattr(STDIN_FILENO, TCSANOW, &rawTerminal) == 0 ? 1 : 0;
  return true;
}

// Ends the program by the signal itself, so its parent sees why.
// Takes the signal's default action at once; returns if that does not end
// or stop the program. The signal's own set is left for the caller.
void RaiseWithDefaultAction(int sig, sigset_t& only) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
}

void FatalSignalHandler(int sig) {
  int savedErrno = errno;
  RestoreTerminal();
  const sig_atomic_t endLength = signalEndLength;
  std::atomic_signal_fence(std::memory_order_acquire);
  if (endLength > 0) {
    if (!outputEndsLine) WriteRaw("\n", 1);
    WriteRaw(signalEndLine, static_cast<size_t>(endLength));
  }
  RemoveAtFatalExit();
  RunExitCleanup();
  sigset_t only;
  RaiseWithDefaultAction(sig, only);
  errno = savedErrno;
}

void StopHandler(int sig);

void InstallStopHandler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = StopHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTSTP, &sa, nullptr);
}

// Gives the terminal back while the program is stopped.
void StopHandler(int sig) {
  int savedErrno = errno;
  RestoreTerminal();
  sigset_t only;
  // Stops here until continued (an orphaned group is not stopped).
  // Continued: ContinueHandler has taken the terminal back if it may.
  RaiseWithDefaultAction(sig, only);
  ::sigprocmask(SIG_BLOCK, &only, nullptr);
  InstallStopHandler();
  errno = savedErrno;
}

void ContinueHandler(int) {
  int savedErrno = errno;
  continueCount = continueCount + 1;
  TakeTerminal(true);
  errno = savedErrno;
}

void TerminateHandler() {
  RestoreTerminal();
  RemoveAtFatalExit();
  RunExitCleanup();
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

// Whether a byte arrives on standard input within ms milliseconds.
bool ByteArrives(int ms) {
  struct pollfd fd = {STDIN_FILENO, POLLIN, 0};
  for (;;) {
    int r = ::poll(&fd, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (fd.revents & (POLLIN | POLLHUP)) != 0;
  }
}

// One byte from standard input, blocking; -1 at end of input.
int ReadByte() {
  if (pushedBack >= 0) {
    int c = pushedBack;
    pushedBack = -1;
    return c;
  }
  if (endOfInput) return -1;
  for (;;) {
    unsigned char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      ByteArrives(-1);
      continue;
    }
    endOfInput = true;
    return -1;
  }
}

// The next byte of an escape sequence, if it comes at once; -1 if not.
int SequenceByte() {
  if (pushedBack >= 0 || ByteArrives(kEscapeSequenceMs)) return ReadByte();
  return -1;
}

constexpr int kContinued = -2;

// One byte from standard input, blocking: -1 at end of input, kContinued
// once continueCount differs from seen.
int WaitForByte(unsigned seen) {
  if (pushedBack >= 0 || endOfInput) return ReadByte();
  sigset_t stopSignals, old;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTSTP);
  sigaddset(&stopSignals, SIGCONT);
  for (;;) {
    // Held off from the test to the wait, so a stop in between cannot be
    // missed: ppoll lets them in and returns at once when one came.
    ::sigprocmask(SIG_BLOCK, &stopSignals, &old);
    if (static_cast<unsigned>(continueCount) != seen) {
      ::sigprocmask(SIG_SETMASK, &old, nullptr);
      return kContinued;
    }
    if (!TakeTerminal(false)) {
      ::sigprocmask(SIG_SETMASK, &old, nullptr);
      // Stopped for terminal input, as the host stops a background reader,
      // so the shell tells the user; continued, the question is asked again.
      ::kill(0, SIGTTIN);
      if (static_cast<unsigned>(continueCount) != seen) continue;
      // Not stopped (an orphaned group, SIGTTIN ignored): the terminal can
      // never be read, as when the host refuses the read.
      endOfInput = true;
      return -1;
    }
    struct pollfd fd = {STDIN_FILENO, POLLIN, 0};
    int r = ::ppoll(&fd, 1, nullptr, &old);
    int err = errno;
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    if (r < 0 && err == EINTR) continue;
    return ReadByte();
  }
}

}  // namespace

namespace host {

void WriteOut(std::string_view bytes) {
  // A closed console cannot be told anything, so a failure is dropped.
  if (bytes.empty()) return;
  // Mid-line while the bytes go out: a signal then starts a line of its own.
  outputEndsLine = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  WriteRaw(bytes.data(), bytes.size());
  std::atomic_signal_fence(std::memory_order_seq_cst);
  outputEndsLine = bytes.back() == '\n' ? 1 : 0;
}

unsigned ContinueCount() { return static_cast<unsigned>(continueCount); }

bool InputWaiting() {
  // Keys from a pipe or a file are a script of answers: only the questions
  // take them, so no line of a quote file can use one up.
  if (!inputTyped) return false;
  if (pushedBack >= 0) return true;
  if (endOfInput || !TakeTerminal(false) || !ByteArrives(0)) return false;
  // Readable may mean the end of input: read the byte to tell them apart.
  int c = ReadByte();
  if (c < 0) return false;
  pushedBack = c;
  return true;
}

KeyEvent WaitForKey(unsigned seenContinues) {
  using Kind = KeyEvent::Kind;
  int c = WaitForByte(seenContinues);
  if (c == kContinued) return {Kind::kContinued};
  if (c < 0) return {Kind::kEndOfInput};
  if (c != kEsc || !::isatty(STDIN_FILENO)) return {Kind::kKey, static_cast<char>(c)};
  // An arrow or function key: ESC and more bytes at once, taken as one key.
  int next = SequenceByte();
  if (next < 0) return {Kind::kKey, kEsc};
  if (next == '[') {
    // Parameters, then a final byte from '@' to '~'.
    for (int b = SequenceByte(); b >= 0 && !(b >= '@' && b <= '~'); b = SequenceByte()) {
    }
  } else if (next == 'O') {
    SequenceByte();
  }
  return {Kind::kKey, '\0'};
}

bool ColoursWanted() {
  return ColoursWantedFor(::isatty(STDOUT_FILENO) != 0, std::getenv("NO_COLOR"), std::getenv("TERM"));
}

}  // namespace host

void SetSignalEndLine(std::string_view line) {
  signalEndLength = 0;
  std::atomic_signal_fence(std::memory_order_release);
  if (line.empty() || line.size() + 1 > sizeof signalEndLine) return;
  std::memcpy(signalEndLine, line.data(), line.size());
  signalEndLine[line.size()] = '\n';
  std::atomic_signal_fence(std::memory_order_release);
  signalEndLength = static_cast<sig_atomic_t>(line.size() + 1);
}

ConsoleSession::ConsoleSession() {
  pushedBack = -1;
  endOfInput = false;
  inputTyped = ::isatty(STDIN_FILENO) != 0;
  bool colours = host::ColoursWanted();
  console_internal::SetColours(colours);
  coloursOn = colours ? 1 : 0;
  ShowProgress(::isatty(STDOUT_FILENO) != 0);

  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
    rawTerminal = savedTerminal;
    // Single keys without echo; Ctrl-C and friends still raise their signals.
    rawTerminal.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    rawTerminal.c_cc[VMIN] = 1;
    rawTerminal.c_cc[VTIME] = 0;
    terminalSaved = 1;
    rawActive = 0;
    // A run started in the background leaves the terminal to its owner.
    TakeTerminal(false);
  }

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = FatalSignalHandler;
  sigemptyset(&sa.sa_mask);
  for (int sig : fatalSignals) sigaddset(&sa.sa_mask, sig);
  for (size_t i = 0; i < kFatalSignalCount; ++i) ::sigaction(fatalSignals[i], &sa, &previousFatal[i]);
  ::sigaction(SIGTSTP, nullptr, &previousTstp);
  InstallStopHandler();
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = ContinueHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGCONT, &sa, &previousCont);
  handlersInstalled = true;
  previousTerminate = std::set_terminate(TerminateHandler);
}

ConsoleSession::~ConsoleSession() {
  SetTextColour(kLightGray);
  FlushConsole();
  ShowProgress(true);
  if (handlersInstalled) {
    for (size_t i = 0; i < kFatalSignalCount; ++i) ::sigaction(fatalSignals[i], &previousFatal[i], nullptr);
    ::sigaction(SIGTSTP, &previousTstp, nullptr);
    ::sigaction(SIGCONT, &previousCont, nullptr);
    handlersInstalled = false;
  }
  std::set_terminate(previousTerminate);
  RestoreMode();
  terminalSaved = 0;
  coloursOn = 0;
}
