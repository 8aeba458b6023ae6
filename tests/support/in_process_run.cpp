/*
 * Gives a test a temporary current directory and runs RunKorvane there with its console captured.
 * SweepFolder changes the directory and, if asked, TMPDIR for the whole process and restores them
 * when destroyed, so nested ones must end in reverse order.
 */
#include "support/in_process_run.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>

#include "host/host.h"
#include "run/run.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace testing_support {

SweepFolder::SweepFolder(std::string_view tag, bool ownTmpDir) : ownTmpDir_(ownTmpDir) {
  const std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  // mkdtemp replaces the X's in place, so templ then holds the real name.
  std::string templ = base + "/korvane-" + std::string(tag) + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  previous_ = fs::current_path();
  fs::current_path(path_);
  if (!ownTmpDir_) return;
  fs::create_directory(path_ / "tmp");
  const char* tmp = std::getenv("TMPDIR");
  // Remembered apart from the value, since an unset TMPDIR must be unset again, not left empty.
  hadTmp_ = tmp != nullptr;
  if (hadTmp_) previousTmp_ = tmp;
  ::setenv("TMPDIR", (path_ / "tmp").c_str(), 1);
}

SweepFolder::~SweepFolder() {
  if (ownTmpDir_) {
    if (hadTmp_) {
      ::setenv("TMPDIR", previousTmp_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Steps out of the folder before deleting it.
  fs::current_path(previous_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

RunOutcome RunInProcess(const std::vector<std::string>& params) {
  RunOutcome outcome;
  ConsoleCapture console;
  outcome.status = RunKorvane(params, ProcessHost());
  outcome.out = console.Text();
  return outcome;
}

}  // namespace testing_support
