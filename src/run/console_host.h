#pragma once

#include <optional>
#include <string_view>

// What the console needs from the host; console_posix.cpp provides it.
namespace host {
// Writes all bytes to standard output (retrying short writes).
void WriteOut(std::string_view bytes);
// Whether a byte can be read from standard input without blocking.
bool InputWaiting();
// Blocks for one key; nothing at end of input. A terminal's escape sequence
// (ESC followed at once by more bytes) comes back as one key that is not ESC.
std::optional<char> ReadInputKey();
// Whether colour sequences should be written for this run.
bool ColoursWanted();
}  // namespace host
