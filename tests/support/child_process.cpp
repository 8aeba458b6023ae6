/*
 * Starts the program with fork and execv and steers it through pipes. The constructor leaves the
 * parent with the write end of the child's input and, unless output is discarded, the read end of
 * its output. ReadSome collects output into output_, where WaitForOutput searches and which Wait
 * drains before reaping. A pid_ or descriptor of -1 means there is nothing left to signal or
 * close.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/test_support.h"

namespace testing_support {

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& dir,
                           Output output) {
  // A key written to a child that has already ended must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  // Close-on-exec removes the original pipe ends from the started program, while the dup2 copies
  // stay open. Without it the child would hold the write end of its own input and never see that
  // input end.
  int inPipe[2];
  int outPipe[2] = {-1, -1};
  if (::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (output == Output::kPipe && ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::string binary = BinaryPath();
  // execv takes writable char pointers, so argv points into these copies, which must stay
  // unchanged until the call.
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  argv.push_back(binary.data());
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The test ignores SIGPIPE; the program must see the host's default.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(inPipe[0], 0);
    int out = output == Output::kPipe ? outPipe[1] : ::open("/dev/null", O_WRONLY);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  input_ = inPipe[1];
  // The parent gives up its write end, since read reports the end of output only once no writer is
  // left.
  if (output == Output::kPipe) {
    ::close(outPipe[1]);
    outputFd_ = outPipe[0];
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // The killed child must still be reaped, or it would remain as a zombie.
    Wait();
  }
  if (input_ >= 0) ::close(input_);
  if (outputFd_ >= 0) ::close(outputFd_);
}

void ChildProcess::WriteInput(const std::string& keys) {
  if (input_ < 0) return;
  ssize_t n = ::write(input_, keys.data(), keys.size());
  (void)n;
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

// True means that reading may go on, not that bytes came: a timeout and an interrupted call return
// true as well.
bool ChildProcess::ReadSome(int timeoutMs) {
  if (outputFd_ < 0) return false;
  pollfd fd{outputFd_, POLLIN, 0};
  int ready = ::poll(&fd, 1, timeoutMs);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char buffer[65536];
  ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR;
  if (n == 0) {
    ::close(outputFd_);
    outputFd_ = -1;
    return false;
  }
  output_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole of output_ is searched on each round, so text split over two reads is found, as is
  // text that arrived before this call.
  while (output_.find(text) == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!ReadSome(static_cast<int>(left.count()))) return output_.find(text) != std::string::npos;
  }
  return true;
}

void ChildProcess::Kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

int ChildProcess::Wait() {
  // The order matters: closing the input lets a child waiting for keys see the end, and draining
  // the output frees one blocked on a full pipe, which waitpid would otherwise wait for without
  // end.
  CloseInput();
  while (ReadSome(-1)) {
  }
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Forgetting the pid keeps Kill and the destructor from signalling a reaped process; a second
  // Wait returns -1.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL, signal 9, yields 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunQuietly(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  ChildProcess child(args, dir, ChildProcess::Output::kDiscard);
  return child.Wait();
}

}  // namespace testing_support
