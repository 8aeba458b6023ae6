// The host clock: the local date and time of day, which a test may set.
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "host/files.h"

namespace {

HostDate clockOverride{0, 0, 0, 0, 0};  // a year of 0: the host's own date

}  // namespace

HostDate CurrentDate() {
  if (clockOverride.year != 0) return clockOverride;
  std::time_t now = std::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) == nullptr) return HostDate{};
  return HostDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min};
}

int CurrentYear() {
  if (clockOverride.year != 0) return clockOverride.year;
  // Read once: every two-digit year of a run is read in one window, even
  // when the run goes on past midnight of New Year's Eve (a sort must not
  // change its order half way).
  static const int year = CurrentDate().year;
  return year;
}

HostDate SetClockDate(int year, int month, int day, int hour, int minute) {
  HostDate before = clockOverride;
  clockOverride = HostDate{year, month, day, hour, minute};
  return before;
}

void WaitFor(std::chrono::nanoseconds duration) {
  // An absolute end on the monotonic clock: a sleep that a signal cuts short
  // starts again for the same end, never for a fresh remainder, and the
  // clock, not the sleep's word, says when the end has come.
  if (duration.count() <= 0) return;
  struct timespec end;
  if (::clock_gettime(CLOCK_MONOTONIC, &end) != 0) return;
  const int64_t ns = end.tv_nsec + duration.count();
  end.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  end.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  for (;;) {
    struct timespec now;
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return;
    if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) return;
    const int result = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr);
    if (result != 0 && result != EINTR) {
      // No absolute sleep here: one pause for what is left, then the clock again.
      struct timespec left;
      int64_t leftNs = (end.tv_sec - now.tv_sec) * 1'000'000'000 + (end.tv_nsec - now.tv_nsec);
      left.tv_sec = static_cast<time_t>(leftNs / 1'000'000'000);
      left.tv_nsec = static_cast<long>(leftNs % 1'000'000'000);
      ::nanosleep(&left, nullptr);
    }
  }
}
