#pragma once
// The one seam to the operating system: files, console, keys, clock, memory.
// This file: the colour console and the keyboard.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The colours the program uses, numbered as on the PC console.
enum Colour : int {
  kGreen = 2,
  kLightGray = 7,
  kLightGreen = 10,
  kLightCyan = 11,
  kLightRed = 12,
  kLightMagenta = 13,
  kYellow = 14,
  kWhite = 15,
};

constexpr char kBell = 7;
constexpr char kBackspace = 8;
constexpr char kEsc = 27;

// Sets the foreground colour of later output (as an ANSI sequence, only when
// colours are on for this run).
void SetTextColour(int colour);
// Whether a run writes colour sequences: only to a terminal, not when
// NO_COLOR holds a value (an empty one does not count), not for TERM=dumb.
bool ColoursWantedFor(bool terminal, const char* noColour, const char* term);
int CurrentTextColour();

// Writes text, tracking the cursor column: a printable byte moves it by one
// and wraps after column 80, CR and LF go to column 1, BS moves one left but
// never past column 1 (a BS there is not written), BEL does not move it.
// A control byte in text, LF included, is shown as ^ and its letter, a byte
// above 127 as \xNN: no name or value can move the cursor or split a line.
// Lines end by WriteLine.
void Write(std::string_view text);
// One character of the PC code page that the program's own texts use (the
// arrow 0x19), written as it is.
void WriteGlyph(char glyph);
void WriteLine(std::string_view text = {});
void Beep();
void FlushConsole();
int CursorColumn();

// Progress on a terminal: the dots the price repair and the index cleaning
// write in columns 1 to 10, and the carriage returns that go back over them.
// A log (standard output a file or a pipe) gets none of them and no bell, so
// every line there begins with its own text and grep '^+:' finds each quote.
void WriteProgressDot();
// CR, ten blanks, ten BS: columns 1 to 10 blank, cursor in column 1.
void ResetProgressDots();
// CR: back to column 1, over the dots.
void ReturnOverProgressDots();
// Whether progress and bells are shown: on by default and for a test's
// capture; the console session turns them off when output is no terminal.
bool ProgressShown();
void ShowProgress(bool on);

// Keys, one byte each, from standard input (or a test's script).
// Whether a key typed on the terminal is waiting: keys from a pipe or a file
// never are, they wait for a question (a test's script counts as typed).
bool KeyWaiting();
// Blocks for the next key; nothing at end of input. When the program is
// continued after a stop while it waits, the line the cursor is on (the
// question) is written again on a line of its own, without its bell.
std::optional<char> ReadKey();
// Reads keys, upper-cases a to z, returns the first that is in accepted. At
// end of input returns atEndOfInput, the answer that changes nothing.
char AskKey(std::string_view accepted, char atEndOfInput);

// A line that a fatal signal (Ctrl-C, a kill) writes as the program's last,
// on a line of its own; an empty line sets none. Held in a fixed buffer, so
// the signal handler needs no allocation.
void SetSignalEndLine(std::string_view line);

// The host console for one run: decides whether colours are shown, puts a
// terminal on standard input into single-key mode without echo, and restores
// it (and the default colour) on destruction and on fatal signals.
class ConsoleSession {
 public:
  ConsoleSession();
  ~ConsoleSession();
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;
};

// Test seam: output goes to *sink instead of standard output, keys come from
// keys (then end of input), and colour sequences are written only when
// colours is true. The cursor column starts again at 1.
void CaptureConsole(std::string* sink, std::string_view keys = {}, bool colours = false);
// Back to standard output and standard input.
void ReleaseConsole();
// Test seam: in a captured console, the wait for scripted key number
// keyIndex (from 0) is first met by a continue after a stop.
void ScriptContinueBeforeKey(size_t keyIndex);
