#pragma once

// The built korvane binary as a child process that a test steers while it
// runs: keys written when the test chooses, output watched, killed at will.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  enum class Output { kPipe, kDiscard };

  // Starts the binary in dir with args. Standard input is a pipe that stays
  // open until CloseInput or Wait; standard output and error go to a pipe
  // read by WaitForOutput/Wait, or to /dev/null.
  ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& dir, Output output);
  ~ChildProcess();  // kills a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void WriteInput(const std::string& keys);
  void CloseInput();
  // Reads output until it holds text or the timeout passes; true if found.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  void Kill(int signal);
  // Closes the input, reads the rest of the output and reaps the child: its
  // exit status, or 128 + the signal that ended it.
  int Wait();
  const std::string& output() const { return output_; }

 private:
  // Reads what is there within timeout; false at end of output.
  bool ReadSome(int timeoutMs);

  pid_t pid_ = -1;
  int input_ = -1;
  int outputFd_ = -1;
  std::string output_;
};

// Runs the binary to its end with no input and its output discarded.
int RunQuietly(const std::vector<std::string>& args, const std::filesystem::path& dir);

}  // namespace testing_support
