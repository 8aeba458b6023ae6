#include "run/console.h"

#include <chrono>
#include <string>

#include "run/console_host.h"

namespace {

struct ConsoleState {
  std::string* sink = nullptr;  // a test's capture, or nothing for standard output
  std::string keys;             // a test's scripted keys
  size_t nextKey = 0;
  bool colours = false;
  int colour = kLightGray;
  int column = 1;
  std::string pending;  // output not yet handed to the host
  std::chrono::steady_clock::time_point lastFlush;
};

// Progress dots come one per record: they are handed over at line ends, when
// a block fills, or when they have waited long enough to be seen moving.
constexpr size_t kFlushBytes = 4096;
constexpr auto kFlushDelay = std::chrono::milliseconds(100);

ConsoleState& State() {
  static ConsoleState state;
  return state;
}

// ANSI foreground for a PC colour number; 7 is the terminal's own colour.
std::string ColourSequence(int colour) {
  if (colour == kLightGray) return "\x1b[0m";
  static const int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // PC order: blue is 1, red is 4
  int base = ansi[colour & 7];
  int code = (colour & 8) ? 90 + base : 30 + base;
  return "\x1b[0;" + std::to_string(code) + "m";
}

}  // namespace

void SetTextColour(int colour) {
  ConsoleState& s = State();
  s.colour = colour;
  if (s.colours) s.pending += ColourSequence(colour);
}

int CurrentTextColour() { return State().colour; }

void Write(std::string_view text) {
  ConsoleState& s = State();
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      s.column = 1;
    } else if (c == kBackspace) {
      if (s.column == 1) continue;
      --s.column;
    } else if (c == kBell) {
      // no movement
    } else if (++s.column > 80) {
      s.column = 1;
    }
    s.pending += c;
  }
  if (s.pending.empty()) return;
  // A test's sink is read at any moment, so it always gets everything.
  if (s.sink != nullptr || s.pending.back() == '\n' || s.pending.size() >= kFlushBytes ||
      std::chrono::steady_clock::now() - s.lastFlush >= kFlushDelay) {
    FlushConsole();
  }
}

void WriteLine(std::string_view text) {
  Write(text);
  Write("\n");
}

void Beep() { Write(std::string_view(&kBell, 1)); }

void FlushConsole() {
  ConsoleState& s = State();
  if (s.pending.empty()) return;
  if (s.sink != nullptr) {
    *s.sink += s.pending;
  } else {
    host::WriteOut(s.pending);
  }
  s.pending.clear();
  s.lastFlush = std::chrono::steady_clock::now();
}

int CursorColumn() { return State().column; }

void ResetProgressDots() { Write("\r          \b\b\b\b\b\b\b\b\b\b"); }

bool KeyWaiting() {
  ConsoleState& s = State();
  if (s.sink != nullptr) return s.nextKey < s.keys.size();
  return host::InputWaiting();
}

std::optional<char> ReadKey() {
  ConsoleState& s = State();
  FlushConsole();
  if (s.sink != nullptr) {
    if (s.nextKey >= s.keys.size()) return std::nullopt;
    return s.keys[s.nextKey++];
  }
  return host::ReadInputKey();
}

char AskKey(std::string_view accepted, char atEndOfInput) {
  for (;;) {
    std::optional<char> key = ReadKey();
    if (!key) return atEndOfInput;
    char c = *key;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (accepted.find(c) != std::string_view::npos) return c;
  }
}

void CaptureConsole(std::string* sink, std::string_view keys, bool colours) {
  ConsoleState& s = State();
  FlushConsole();
  s.sink = sink;
  s.keys = std::string(keys);
  s.nextKey = 0;
  s.colours = colours;
  s.colour = kLightGray;
  s.column = 1;
}

void ReleaseConsole() {
  ConsoleState& s = State();
  FlushConsole();
  s.sink = nullptr;
  s.keys.clear();
  s.nextKey = 0;
  s.colours = false;
  s.column = 1;
}

namespace console_internal {
// The session turns colours on for a terminal; see console_posix.cpp.
void SetColours(bool on) { State().colours = on; }
}  // namespace console_internal

bool ColoursWantedFor(bool terminal, const char* noColour, const char* term) {
  if (!terminal) return false;
  if (noColour != nullptr && noColour[0] != '\0') return false;
  return term == nullptr || std::string_view(term) != "dumb";
}
