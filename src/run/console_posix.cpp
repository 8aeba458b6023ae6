#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "run/console.h"
#include "run/console_host.h"

namespace console_internal {
void SetColours(bool on);
}

namespace host {

void WriteOut(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed console cannot be told anything
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool InputWaiting() {
  struct pollfd fd = {STDIN_FILENO, POLLIN, 0};
  int r = ::poll(&fd, 1, 0);
  return r > 0 && (fd.revents & POLLIN) != 0;
}

std::optional<char> ReadInputKey() {
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

bool ColoursWanted() {
  if (!::isatty(STDOUT_FILENO)) return false;
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return true;
}

}  // namespace host

ConsoleSession::ConsoleSession() { console_internal::SetColours(host::ColoursWanted()); }

ConsoleSession::~ConsoleSession() {
  SetTextColour(kLightGray);
  FlushConsole();
}
