#pragma once
// Whole runs in the test's own process, as the crash sweeps make them by the
// thousand: the folder they run in, and a run's status and console.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A folder of its own on a memory file system where there is one, the
// current directory while it lives; with ownTmpDir, $TMPDIR points into it
// too, so that whatever a run leaves there is seen.
class SweepFolder {
 public:
  explicit SweepFolder(std::string_view tag, bool ownTmpDir = false);
  ~SweepFolder();
  SweepFolder(const SweepFolder&) = delete;
  SweepFolder& operator=(const SweepFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
  bool ownTmpDir_ = false;
  bool hadTmp_ = false;
  std::string previousTmp_;
};

struct RunOutcome {
  int status = -1;
  std::string out;
};
RunOutcome RunInProcess(const std::vector<std::string>& params);

}  // namespace testing_support
