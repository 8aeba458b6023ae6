// The console on a POSIX host: standard output, keys from standard input,
// and a terminal that is always given back as it was found.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "run/console.h"
#include "run/console_host.h"
#include "run/dry_run.h"
#include "run/files.h"

namespace console_internal {
void SetColours(bool on);
}

namespace {

// How long the rest of a terminal's escape sequence may take to arrive.
constexpr int kEscapeSequenceMs = 30;

// What the signal handlers need, kept where they can reach it safely.
struct termios savedTerminal;
struct termios rawTerminal;
volatile sig_atomic_t terminalSaved = 0;
volatile sig_atomic_t coloursOn = 0;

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

// Async-signal-safe: the terminal's own mode and colour again.
void RestoreTerminal() {
  if (coloursOn) WriteRaw("\x1b[0m", 4);
  if (terminalSaved) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
}

void SetRawMode() {
  if (terminalSaved) ::tcsetattr(STDIN_FILENO, TCSANOW, &rawTerminal);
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
  RemovePendingTemporaryFile();
  RemoveDryRunCopy();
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
  RaiseWithDefaultAction(sig, only);
  ::sigprocmask(SIG_BLOCK, &only, nullptr);
  InstallStopHandler();
  SetRawMode();
  errno = savedErrno;
}

void ContinueHandler(int) {
  int savedErrno = errno;
  SetRawMode();
  errno = savedErrno;
}

void TerminateHandler() {
  RestoreTerminal();
  RemovePendingTemporaryFile();
  RemoveDryRunCopy();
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

}  // namespace

namespace host {

void WriteOut(std::string_view bytes) {
  // A closed console cannot be told anything, so a failure is dropped.
  WriteRaw(bytes.data(), bytes.size());
}

bool InputWaiting() {
  if (pushedBack >= 0) return true;
  if (endOfInput || !ByteArrives(0)) return false;
  // Readable may mean the end of input: read the byte to tell them apart.
  int c = ReadByte();
  if (c < 0) return false;
  pushedBack = c;
  return true;
}

std::optional<char> ReadInputKey() {
  int c = ReadByte();
  if (c < 0) return std::nullopt;
  if (c != kEsc || !::isatty(STDIN_FILENO)) return static_cast<char>(c);
  // An arrow or function key: ESC and more bytes at once, taken as one key.
  int next = SequenceByte();
  if (next < 0) return kEsc;
  if (next == '[') {
    // Parameters, then a final byte from '@' to '~'.
    for (int b = SequenceByte(); b >= 0 && !(b >= '@' && b <= '~'); b = SequenceByte()) {
    }
  } else if (next == 'O') {
    SequenceByte();
  }
  return '\0';
}

bool ColoursWanted() {
  return ColoursWantedFor(::isatty(STDOUT_FILENO) != 0, std::getenv("NO_COLOR"), std::getenv("TERM"));
}

}  // namespace host

ConsoleSession::ConsoleSession() {
  pushedBack = -1;
  endOfInput = false;
  bool colours = host::ColoursWanted();
  console_internal::SetColours(colours);
  coloursOn = colours ? 1 : 0;

  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
    rawTerminal = savedTerminal;
    // Single keys without echo; Ctrl-C and friends still raise their signals.
    rawTerminal.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    rawTerminal.c_cc[VMIN] = 1;
    rawTerminal.c_cc[VTIME] = 0;
    terminalSaved = 1;
    SetRawMode();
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
  if (handlersInstalled) {
    for (size_t i = 0; i < kFatalSignalCount; ++i) ::sigaction(fatalSignals[i], &previousFatal[i], nullptr);
    ::sigaction(SIGTSTP, &previousTstp, nullptr);
    ::sigaction(SIGCONT, &previousCont, nullptr);
    handlersInstalled = false;
  }
  std::set_terminate(previousTerminate);
  if (terminalSaved) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    terminalSaved = 0;
  }
  coloursOn = 0;
}
