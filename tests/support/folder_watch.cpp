/*
 * Counts inotify events for one folder: the constructor sets up the watch, and WaitForChanges
 * reads events until the running total changes_ reaches the wanted count. The total carries over
 * between calls.
 */
#include "support/folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testing_support {

FolderWatch::FolderWatch(const std::filesystem::path& dir) {
  fd_ = ::inotify_init1(IN_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
  if (::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO) < 0) {
    ::close(fd_);
    throw std::runtime_error("inotify_add_watch failed");
  }
}

FolderWatch::~FolderWatch() { ::close(fd_); }

int FolderWatch::WaitForChanges(int count, std::chrono::milliseconds timeout) {
  alignas(inotify_event) char buffer[64 * 1024];
  while (changes_ < count) {
    pollfd p{fd_, POLLIN, 0};
    // The full timeout applies anew to each poll, so it limits the quiet time between changes, not
    // the whole wait.
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      auto* event = reinterpret_cast<inotify_event*>(buffer + at);
      // A queue overflow reports no change of its own.
      if (!(event->mask & IN_Q_OVERFLOW)) ++changes_;
      // Events vary in size, because len bytes of name follow the fixed part.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return changes_;
}

}  // namespace testing_support
