#include "host/console.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "host/console_host.h"

namespace {

struct ConsoleState {
  std::string* sink = nullptr;  // a test's capture, or nothing for standard output
  std::string keys;             // a test's scripted keys
  size_t nextKey = 0;
  bool colours = false;
  bool progress = true;  // dots, their CRs and bells: a terminal's, not a log's
  int colour = kLightGray;
  int column = 1;
  std::string line;  // what the cursor's line shows since its last CR or LF, bells left out
  unsigned continuesSeen = 0;
  size_t scriptedContinue = std::string::npos;  // a test's continue, before this key
  std::string pending;                          // output not yet handed to the host
  std::chrono::steady_clock::time_point lastFlush;
  int writesToClockRead = 0;  // writes left before the clock is read again
};

// Progress dots come one per record: they are handed over at line ends, when
// a block fills, or when they have waited long enough to be seen moving.
constexpr size_t kFlushBytes = 4096;
constexpr auto kFlushDelay = std::chrono::milliseconds(100);
// The clock is read on every 32nd write that leaves output waiting: a dot
// costs less than the clock read, and 32 dots come well within the delay.
constexpr int kWritesPerClockRead = 32;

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

// A stop gave the terminal back in its own colour; later output has ours.
void NoteContinue(ConsoleState& s, unsigned count) {
  s.continuesSeen = count;
  if (s.colours) s.pending += ColourSequence(s.colour);
}

// While the program was stopped the shell wrote its own lines below the
// question, so the question is written again, without its bell.
void AskAgain(ConsoleState& s) {
  std::string question = s.line;
  if (question.empty()) return;
  WriteLine();
  Write(question);
}

}  // namespace

void SetTextColour(int colour) {
  ConsoleState& s = State();
  s.colour = colour;
  if (s.colours) s.pending += ColourSequence(colour);
}

int CurrentTextColour() { return State().colour; }

namespace {

// Output exactly as given: the program's own control bytes (CR, BS, BEL,
// the arrow of the code page) go this way, never a name's.
void WriteBytes(std::string_view text);

}  // namespace

void Write(std::string_view text) {
  // A byte of a name or a value that would move the cursor, clear the
  // screen, set a title or split a line is shown as text: ^ and its letter
  // for a control byte (^? for 127), \xNN above 127.
  const auto plain = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 32 && u < 127;
  };
  // Most text is plain: it goes out as it is, uncopied.
  if (std::all_of(text.begin(), text.end(), plain)) {
    WriteBytes(text);
    return;
  }
  static const char hex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u < 127) {
      shown += c;
    } else if (u < 32 || u == 127) {
      shown += '^';
      shown += static_cast<char>(u ^ 0x40);
    } else {
      shown += "\\x";
      shown += hex[u >> 4];
      shown += hex[u & 15];
    }
  }
  WriteBytes(shown);
}

void WriteGlyph(char glyph) { WriteBytes(std::string_view(&glyph, 1)); }

namespace {

void WriteBytes(std::string_view text) {
  ConsoleState& s = State();
  if (s.sink == nullptr) {
    unsigned continues = host::ContinueCount();
    if (continues != s.continuesSeen) NoteContinue(s, continues);
  }
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      s.column = 1;
      s.line.clear();
      s.pending += c;
      continue;
    }
    if (c == kBackspace) {
      if (s.column == 1) continue;
      --s.column;
    } else if (c == kBell) {
      // no movement, and not shown again
      s.pending += c;
      continue;
    } else if (++s.column > 80) {
      s.column = 1;
    }
    s.line += c;
    s.pending += c;
  }
  if (s.pending.empty()) return;
  // A test's sink is read at any moment, so it always gets everything.
  if (s.sink != nullptr || s.pending.back() == '\n' || s.pending.size() >= kFlushBytes) {
    FlushConsole();
    return;
  }
  if (--s.writesToClockRead > 0) return;
  s.writesToClockRead = kWritesPerClockRead;
  if (std::chrono::steady_clock::now() - s.lastFlush >= kFlushDelay) FlushConsole();
}

}  // namespace

void WriteLine(std::string_view text) {
  Write(text);
  WriteBytes("\n");
}

void Beep() {
  if (State().progress) WriteBytes(std::string_view(&kBell, 1));
}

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

void WriteProgressDot() {
  if (State().progress) Write(".");
}

void ResetProgressDots() {
  if (State().progress) WriteBytes("\r          \b\b\b\b\b\b\b\b\b\b");
}

void ReturnOverProgressDots() {
  if (State().progress) WriteBytes("\r");
}

bool ProgressShown() { return State().progress; }

void ShowProgress(bool on) { State().progress = on; }

bool KeyWaiting() {
  ConsoleState& s = State();
  if (s.sink != nullptr) return s.nextKey < s.keys.size();
  return host::InputWaiting();
}

std::optional<char> ReadKey() {
  ConsoleState& s = State();
  using Kind = host::KeyEvent::Kind;
  for (;;) {
    FlushConsole();
    host::KeyEvent event;
    if (s.sink == nullptr) {
      event = host::WaitForKey(s.continuesSeen);
    } else if (s.nextKey == s.scriptedContinue) {
      s.scriptedContinue = std::string::npos;
      event.kind = Kind::kContinued;
    } else if (s.nextKey < s.keys.size()) {
      event = {Kind::kKey, s.keys[s.nextKey++]};
    }
    if (event.kind == Kind::kKey) return event.key;
    if (event.kind == Kind::kEndOfInput) return std::nullopt;
    NoteContinue(s, s.sink == nullptr ? host::ContinueCount() : s.continuesSeen);
    AskAgain(s);
  }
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
  s.progress = true;
  s.colour = kLightGray;
  s.column = 1;
  s.line.clear();
  s.scriptedContinue = std::string::npos;
}

void ScriptContinueBeforeKey(size_t keyIndex) { State().scriptedContinue = keyIndex; }

void ReleaseConsole() {
  ConsoleState& s = State();
  FlushConsole();
  s.sink = nullptr;
  s.keys.clear();
  s.nextKey = 0;
  s.colours = false;
  s.column = 1;
  s.line.clear();
  s.scriptedContinue = std::string::npos;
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
