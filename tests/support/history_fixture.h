#pragma once

// Generated history folders and quote files for end-to-end runs, and the
// whole state of a folder as one comparable value.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// One futures contract of a generated folder. Quotes of 1993 carry a
// next-year month letter, so each names the 1994 contract's history file.
struct FixtureContract {
  std::string symbol;    // two upper-case letters
  char quoteLetter;      // next-year month letter used in quote lines
  std::string fileName;  // e.g. "AB-H4.PRN"
  double basePrice;
};

// count contracts with distinct file names (at most 12 per symbol).
std::vector<FixtureContract> MakeContracts(int count);

// records history records of one contract, CR LF lines, dates ascending
// from 810101 (YYMMDD, days 1 to 28 of each month), prices near base.
std::string HistoryContent(const FixtureContract& contract, int records);

// One space-form quote line of the contract dated mmddyy ("01/29/93").
std::string SpaceFormQuoteLine(const FixtureContract& contract, const std::string& mmddyy);

// Lines joined with CR LF after each.
std::string CrLfLines(const std::vector<std::string>& lines);

// Every regular file of a folder (dot files included) by name.
using FolderState = std::map<std::string, std::string>;
FolderState ReadFolder(const std::filesystem::path& dir);
// Creates dir if needed and writes every file of state into it.
void WriteFolder(const std::filesystem::path& dir, const FolderState& state);

// True when the test binary, and so the korvane binary beside it, is built
// with AddressSanitizer, or KORVANE_SANITIZED is set in the environment.
bool SanitizedBuild();

}  // namespace testing_support
