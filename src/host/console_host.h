#pragma once
// The one seam to the operating system: files, console, keys, clock, memory.
// This file: what the console needs of the host.

#include <string_view>

// What the console needs from the host; console_posix.cpp provides it.
namespace host {
// Writes all bytes to standard output (retrying short writes).
void WriteOut(std::string_view bytes);
// Whether a byte can be read from standard input without blocking; always
// false when standard input is no terminal.
bool InputWaiting();
// How many times the program was continued after a stop so far.
unsigned ContinueCount();
struct KeyEvent {
  enum class Kind { kKey, kEndOfInput, kContinued };
  Kind kind = Kind::kEndOfInput;
  char key = 0;
};
// Blocks for one key. A terminal's escape sequence (ESC followed at once by
// more bytes) comes back as one key that is not ESC. Returns kContinued
// instead as soon as ContinueCount() differs from seenContinues, so that a
// question can be shown again. A background job reads no keys: it stops for
// terminal input as the host would stop it, and waits to be continued.
KeyEvent WaitForKey(unsigned seenContinues);
// Whether colour sequences should be written for this run.
bool ColoursWanted();
}  // namespace host
