// Histories kept for decades: files and folders past the sizes of 1993, and
// the one bound that stays, against damaged input.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/history_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::ReadFolder;
using testing_support::RunBinary;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// The first two tests feed this line in as the day's quote. It belongs to SP-H3.PRN, so each of
// them puts that history in place before the run.
const char kQuoteLine[] = "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000\r\n";

}  // namespace

TEST(LongHistory, AMillionAndOneLinesEndTheRunBeforeAnythingChanges) {
  TempDir dir;
  fs::create_directory(dir.path() / "hist");
  // A million distinct six-digit days and one more that is no date.
  std::string history;
  history.reserve(11000020);
  for (int i = 0; i < 1000000; ++i) {
    char record[16];
    std::snprintf(record, sizeof record, "%06d,1\r\n", i);
    history += record;
  }
  history += "X00000,1\r\n";
  WriteFile(dir.path() / "hist" / "SP-H3.PRN", history);
  WriteFile(dir.path() / "DATA0129.PRT", kQuoteLine);
  const auto before = ReadFolder(dir.path() / "hist");

  auto result = RunBinary({"DATA*.PRT", "hist/"}, "", dir.path(), std::chrono::seconds(120));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.output.find("\nData array is full (MAX=1000000)!  Aborting...\n"), std::string::npos)
      << result.Text();
  // Its bell is a terminal's: a log gets none.
  EXPECT_EQ(result.output.find('\a'), std::string::npos) << result.Text();
  EXPECT_EQ(result.output.find("Done Processing"), std::string::npos) << result.Text();
  EXPECT_TRUE(ReadFolder(dir.path() / "hist") == before);
  EXPECT_FALSE(fs::exists(dir.path() / "hist" / "Symbols.Lst"));
}

TEST(LongHistory, ACatalogueOf4000FilesListsEveryOne) {
  TempDir dir;
  fs::create_directory(dir.path() / "hist");
  for (int i = 0; i < 4000; ++i) {
    char name[32];
    // Zero padding makes every name eight characters before the extension, from X0000-H4 to
    // X3999-H4, so the fixed run of spaces searched for below suits them all.
    std::snprintf(name, sizeof name, "X%04d-H4.PRN", i);
    WriteFile(dir.path() / "hist" / name, "931231,1,1,1,1,1,1\r\n");
  }
  // This is file 4001, and the quote's own history.
  WriteFile(dir.path() / "hist" / "SP-H3.PRN", "930128,439.7000,439.7000,436.8000,438.2000,45355,162000\r\n");
  WriteFile(dir.path() / "DATA0129.PRT", kQuoteLine);

  auto result = RunBinary({"DATA*.PRT", "hist/"}, "", dir.path(), std::chrono::seconds(120));
  EXPECT_EQ(result.status, 0) << result.Text();
  EXPECT_NE(result.output.find("with 4001 processed symbols...Done!"), std::string::npos) << result.Text();
  const std::string symbols = ReadFile(dir.path() / "hist" / "Symbols.Lst");
  // Title, empty line, two legend lines, then one line a file.
  size_t lines = 0;
  // Stepping by two passes the line end just found. Only finished lines count, so a last line
  // without its line end would leave the total short of 4005.
  for (size_t at = symbols.find("\r\n"); at != std::string::npos; at = symbols.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, 4u + 4001u);
  // The first, a middle and the last of the generated names, so a list cut short at either end is
  // noticed.
  for (const char* name : {"X0000-H4", "X1234-H4", "X3999-H4"}) {
    EXPECT_NE(symbols.find(std::string("  ") + name + "     <Unknown: X"), std::string::npos) << name;
  }
  EXPECT_NE(symbols.find(" (Mar3)  SP-H3     S&P 500 Index [IOM] (CME)\r\n"), std::string::npos);
}

// A history across 2000, on the built binary: -c's range holds the days on
// both sides of the new year, and the final stage keeps 1999 first.
TEST(LongHistory, CleanRangeAcross2000OnTheCommandLine) {
  TempDir dir;
  fs::create_directory(dir.path() / "hist");
  // No line end is included, so the same helper builds both the input and the expected text.
  auto record = [](const std::string& key) {
    return key + ",439.7000,439.7000,436.8000,438.2000,45355,162000";
  };
  std::string history;
  // The days sit on and just outside both bounds: 991215 and 000115 are the range's own ends,
  // 991214 and 000118 its nearest neighbours outside. Compared as plain text, 000115 sorts before
  // 991215 and the range would be empty.
  for (const char* key : {"991214", "991215", "991231", "000103", "000115", "000118"})
    history += record(key) + "\r\n";
  WriteFile(dir.path() / "hist" / "SP-H0.PRN", history);
  WriteFile(dir.path() / "DATA0119.PRT",
            "SPH  01/19/00  439.700  439.700  436.800  438.200      45355        162000\r\n");

  auto result = RunBinary({"DATA*.PRT", "hist/", "-c991215-000115"}, "", dir.path());
  EXPECT_EQ(result.status, 0) << result.Text();
  // The four days from 991215 to 000115 are gone, both ends included, and the quote's day 000119
  // is added last. It is expected with four decimals like the lines already there, though the
  // quote gives three.
  EXPECT_EQ(ReadFile(dir.path() / "hist" / "SP-H0.PRN"),
            record("991214") + "\r\n" + record("000118") + "\r\n" + record("000119") + "\r\n");
}
