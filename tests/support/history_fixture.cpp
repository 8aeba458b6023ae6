/*
 * Builds contracts, history records and quote lines from fixed seeds, so equal arguments give
 * equal bytes on every run. MakeContracts chooses the names and base prices from which
 * HistoryContent and SpaceFormQuoteLine derive their text. WriteFolder and ReadFolder carry such
 * text to disk and back as a map that tests can compare.
 */
#include "support/history_fixture.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// The two tables run in parallel: index 2 pairs quote letter C with month code H, so symbol AB
// gets the file AB-H4.PRN.
const char kNextYearLetters[] = "ABCDEILOPRST";
const char kMonthCodes[] = "FGHJKMNQUVXZ";

std::string Price(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

}  // namespace

std::vector<FixtureContract> MakeContracts(int count) {
  std::vector<FixtureContract> contracts;
  uint32_t seed = 12345;
  for (int i = 0; static_cast<int>(contracts.size()) < count; ++i) {
    // Symbols run AA, AB and so on to ZZ and start again at i = 676. With two skipped, file names
    // stay distinct up to 674 * 12 = 8088 contracts.
    std::string symbol{static_cast<char>('A' + i / 26 % 26), static_cast<char>('A' + i % 26)};
    // SL quotes are filed under SI, which would join two contracts in one file.
    if (symbol == "SL" || symbol == "SI") continue;
    for (int m = 0; m < 12 && static_cast<int>(contracts.size()) < count; ++m) {
      seed = seed * 1103515245u + 12345u;
      // The result lies between 50.00 and 949.99; the unsigned seed wraps on overflow by design of
      // the language.
      double base = 50.0 + (seed >> 8) % 90000 / 100.0;
      contracts.push_back({symbol, kNextYearLetters[m], symbol + "-" + kMonthCodes[m] + "4.PRN", base});
    }
  }
  return contracts;
}

std::string HistoryContent(const FixtureContract& contract, int records) {
  std::string out;
  // A line takes 53 bytes while its prices have three digits before the point, so 56 a record
  // normally avoids regrowth.
  out.reserve(static_cast<size_t>(records) * 56);
  double price = contract.basePrice;
  // The seed comes from the two symbol letters and the month code at index 3, so a contract's
  // content does not depend on which others were made.
  uint32_t seed =
      static_cast<uint32_t>(contract.fileName[0] * 131 + contract.fileName[1] * 7 + contract.fileName[3]);
  int written = 0;
  // A year holds 12 * 28 = 336 records, so 1000 records end at 831220. After 6384 records the year
  // is written as 00 and the dates no longer ascend as text.
  for (int year = 81; written < records; ++year) {
    for (int month = 1; month <= 12 && written < records; ++month) {
      for (int day = 1; day <= 28 && written < records; ++day, ++written) {
        seed = seed * 1103515245u + 12345u;
        // The low byte of the shifted seed moves the price by -0.635 to +0.640 a day.
        price += (static_cast<int>(seed >> 16 & 0xff) - 127) / 200.0;
        // The floor of 10 keeps the lowest price of a record, 1.2 below this one, above zero.
        if (price < 10) price = 10;
        char date[8];
        std::snprintf(date, sizeof date, "%02d%02d%02d", year % 100, month, day);
        out += std::string(date) + "," + Price(price) + "," + Price(price + 1.5) + "," + Price(price - 1.2) +
               "," + Price(price + 0.7) + "," + std::to_string(40000 + seed % 9000) + "," +
               std::to_string(150000 + seed % 20000) + "\r\n";
      }
    }
  }
  return out;
}

std::string SpaceFormQuoteLine(const FixtureContract& contract, const std::string& mmddyy) {
  double p = contract.basePrice;
  return contract.symbol + contract.quoteLetter + "  " + mmddyy + "  " + Price(p) + "  " + Price(p + 1) +
         "  " + Price(p - 1) + "  " + Price(p + 0.5) + "      45355        162000";
}

std::string CrLfLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\r\n";
  return out;
}

FolderState ReadFolder(const fs::path& dir) {
  FolderState state;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Subfolders are passed over with their contents, while a link to a regular file counts as
    // one.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    state[entry.path().filename().string()] = bytes.str();
  }
  return state;
}

// Files already in dir but absent from state are left as they are.
void WriteFolder(const fs::path& dir, const FolderState& state) {
  fs::create_directories(dir);
  for (const auto& [name, bytes] : state) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
  }
}

bool SanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  // An empty value or 0 counts as not set.
  const char* flag = std::getenv("KORVANE_SANITIZED");
  return flag != nullptr && *flag != '\0' && std::string(flag) != "0";
#endif
}

}  // namespace testing_support
