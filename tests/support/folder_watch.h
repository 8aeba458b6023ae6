#pragma once

// Changes to the entries of one folder as the host reports them (inotify):
// lets a test act at the moment a file is created, written or renamed.

#include <chrono>
#include <filesystem>

namespace testing_support {

class FolderWatch {
 public:
  // Watches dir for entries created, written to or renamed into it.
  explicit FolderWatch(const std::filesystem::path& dir);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Waits until count changes in all have been reported since the watch
  // began, or until timeout passes with no change. Returns the changes seen.
  int WaitForChanges(int count, std::chrono::milliseconds timeout);
  int changes() const { return changes_; }

 private:
  int fd_ = -1;
  int changes_ = 0;
};

}  // namespace testing_support
