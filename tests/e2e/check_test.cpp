// korvane --check on fixture folders: what it reports, its status, and that
// it changes nothing, blocks on nothing and waits for a run in progress.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/history_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::CrLfLines;
using testing_support::ReadFile;
using testing_support::RunBinary;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Each comparison of output below is of the whole text, so a change to the banner's wording or
// spacing fails every test here.
const std::string kBanner =
    "Korvane 1.10, Release 08/16/93               [for Data from FinComm]\n"
    "  Korvane (c) 1993 Korvane Software, shareware: try it, then register.\n"
    "\n";

// The price fills four fields alike, so no two of them disagree. With the defaults a record is 55
// characters long; the line end is left to CrLfLines.
std::string Record(const std::string& key, const std::string& price = "439.7000") {
  return key + "," + price + "," + price + "," + price + "," + price + ",45355,162000";
}

// Every entry under dir, files with their bytes and modification times, so
// that a change of any kind shows.
std::map<std::string, std::string> Picture(const fs::path& dir) {
  // Sorted by relative path, so the order in which the host lists a folder cannot make two
  // pictures differ.
  std::map<std::string, std::string> picture;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // The link is asked about first, since the other two questions follow links. Bytes are read
    // from regular files only: reading a FIFO without a writer would block the test itself.
    std::string what = entry.is_symlink()         ? "link"
                       : entry.is_directory()     ? "dir"
                       : !entry.is_regular_file() ? "other"
                                                  : ReadFile(entry.path());
    // lstat gives the times of a link itself; stat would fail on one that points nowhere.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    // The times catch a file rewritten with the same bytes. A folder's own time also shows an
    // entry created and removed again in it; dir itself has no entry here, but hist below it has.
    picture[fs::relative(entry.path(), dir).string()] =
        what + " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return picture;
}

}  // namespace

TEST(Check, ReportsEachKindOfFindingInItsOrder) {
  TempDir dir;
  const fs::path hist = dir.path() / "hist";
  fs::create_directory(hist);
  // Index file: a zero field after the date.
  WriteFile(hist / "$DJ.PRN", CrLfLines({"930104,3556.52,3534.16", "930105,3556.52,0"}));
  // Futures, one line that is no record, one day out of order, one repeated,
  // one record longer than a rewrite keeps.
  WriteFile(hist / "SP-H3.PRN", CrLfLines({"\"Date\",\"Open\"", Record("930104"), "see the vendor's note",
                                           Record("930105"), Record("930107"), Record("930106"),
                                           Record("930107"), Record("930108") + std::string(40, '0'), ""}));
  // A day at a hundredth of the first record's scale.
  WriteFile(hist / "SP-M3.PRN", CrLfLines({Record("930104"), Record("930105", "4.3970")}));
  // Three weeks without a record.
  WriteFile(hist / "SP-U3.PRN", CrLfLines({Record("930104"), Record("930126")}));
  // A weekly record from 1988 to 1993: a contract name of 1988 used again.
  std::vector<std::string> weekly;
  // Days run from 0 to 1925 in steps of 7, which makes 276 records, the last dated 930409. A week
  // between records is short enough not to be reported as a gap, unlike the 22 days in SP-U3.PRN.
  for (int day = 0; day <= 5 * 365 + 100; day += 7) {
    // d starts as a day count from 880101 and may run far past the end of January; the loop below
    // brings it into its month.
    int y = 88, m = 1, d = 1 + day;
    auto length = [](int yy, int mm) {
      static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      return mm == 2 && yy % 4 == 0 ? 29 : days[mm - 1];
    };
    // Takes off whole months until the day fits: for day 35, d is 36, less 31 for January leaves
    // 5, and the key is 880205.
    while (d > length(y, m)) {
      d -= length(y, m);
      if (++m == 13) m = 1, ++y;
    }
    char key[40];
    std::snprintf(key, sizeof key, "%02d%02d%02d", y, m, d);
    weekly.push_back(Record(key));
  }
  WriteFile(hist / "SP-Z3.PRN", CrLfLines(weekly));
  fs::create_symlink("nowhere", hist / "GONE.PRN");

  auto result = RunBinary({"--check", "hist/"}, "", dir.path(), std::chrono::seconds(30));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, kBanner +
                               "$DJ.PRN\n"
                               "   zero fields: 1 record, first 930105\n"
                               "GONE.PRN\n"
                               "   unreadable: access denied\n"
                               "SP-H3.PRN\n"
                               "   not a record: 1 line, first at line 3\n"
                               "   long lines: 1 line, first at line 8\n"
                               "   out of order: 1 record, first 930106\n"
                               "   duplicate days: 1 record, first 930107\n"
                               "SP-M3.PRN\n"
                               "   price scale: 1 record, first 930105\n"
                               "SP-U3.PRN\n"
                               "   gap: 1 gap, first after 930104\n"
                               "SP-Z3.PRN\n"
                               "   two decades: records from 880101 to " +
                               weekly.back().substr(0, 6) +
                               "\n"
                               "Checked 6 history files, " +
                               std::to_string(2 + 6 + 2 + 2 + weekly.size()) +
                               " records: 6 files with findings.\n");
}

TEST(Check, AHealthyFolderPassesAndNothingChanges) {
  TempDir dir;
  const fs::path hist = dir.path() / "hist";
  fs::create_directory(hist);
  // Across 2000: still in order, and the days of the holidays are no gap.
  WriteFile(hist / "SP-H0.PRN", CrLfLines({Record("991229"), Record("991231"), Record("000103")}));
  WriteFile(hist / "$DJ.PRN", CrLfLines({"991231,11497.12,11453.48"}));
  // A run before leaves its journal; the check leaves it as it is.
  WriteFile(dir.path() / "DATA0104.PRT",
            "SPH  01/04/00  439.700  439.700  436.800  438.200      45355        162000\r\n");
  // Asserted, because without this run there would be no journal to leave alone.
  ASSERT_EQ(RunBinary({"DATA*.PRT", "hist/"}, "", dir.path()).status, 0);
  ASSERT_TRUE(fs::exists(hist / ".korvane"));
  // Taken after the run, so that only changes made by the check can show.
  const auto before = Picture(dir.path());

  auto result = RunBinary({"--check", "hist/"}, "", dir.path());
  EXPECT_EQ(result.status, 0) << result.output;
  // Three records written to SP-H0.PRN, one added by the run before, and one in $DJ.PRN make 5.
  // The journal is not counted as a history file.
  EXPECT_EQ(result.output, kBanner + "Checked 2 history files, 5 records: 0 files with findings.\n");
  EXPECT_EQ(Picture(dir.path()), before);

  // One file, one record: the singular.
  TempDir one;
  WriteFile(one.path() / "SP-H0.PRN", CrLfLines({Record("000103")}));
  // Without a folder parameter the current folder is checked.
  result = RunBinary({"--check"}, "", one.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, kBanner + "Checked 1 history file, 1 record: 0 files with findings.\n");
}

TEST(Check, EntriesThatAreNoHistoryFileAreReportedAndPassedWithoutWaiting) {
  TempDir dir;
  const fs::path hist = dir.path() / "hist";
  fs::create_directory(hist);
  fs::create_directory(hist / "DIR.PRN");
  // Nothing ever writes to this FIFO, so a plain open for reading would hang.
  ASSERT_EQ(::mkfifo((hist / "FIFO.PRN").c_str(), 0644), 0);
  fs::create_symlink("nowhere", hist / "GONE.PRN");
  WriteFile(hist / "JUNK.PRN", std::string("\x01\xFE\xFF junk\r\n\0\0\0\xE9\r\n\x1A\x02tail", 22));
  WriteFile(hist / "SP-H3.PRN", CrLfLines({Record("930104")}));
  const auto before = Picture(dir.path());

  auto result = RunBinary({"--check", "hist/"}, "", dir.path(), std::chrono::seconds(10));
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 1);
  // Only the record in SP-H3.PRN counts, though all five entries are counted as files.
  EXPECT_EQ(result.output, kBanner +
                               "DIR.PRN\n"
                               "   unreadable: access denied\n"
                               "FIFO.PRN\n"
                               "   unreadable: access denied\n"
                               "GONE.PRN\n"
                               "   unreadable: access denied\n"
                               "JUNK.PRN\n"
                               "   not a record: 2 lines, first at line 1\n"
                               "   data after end mark: 5 bytes, from line 3\n"
                               "Checked 5 history files, 1 record: 4 files with findings.\n");
  EXPECT_EQ(Picture(dir.path()), before);
}

TEST(Check, RefusesAMissingFolderAndWaitsForNoRunInProgress) {
  TempDir dir;
  auto result = RunBinary({"--check", "hist/"}, "", dir.path());
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.output, kBanner + "Runtime error 3: path not found: HIST/\n");
  // The refused check has not created the folder it missed.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  fs::create_directory(dir.path() / "hist");
  WriteFile(dir.path() / "hist" / "SP-H3.PRN", CrLfLines({Record("930104")}));
  // A flock belongs to the open file, so one held by this process shuts out the binary's own open
  // of the folder.
  int fd = ::open((dir.path() / "hist").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The lock is released only after this call returns, so a check that waited for it would run
  // into the time limit.
  result = RunBinary({"--check", "hist/"}, "", dir.path(), std::chrono::seconds(10));
  ::close(fd);
  EXPECT_EQ(result.status, 1);
  // Findings also give status 1, so the message is what tells a busy folder from them.
  EXPECT_EQ(result.output, kBanner + "History directory HIST/ is in use by another Korvane run.\n");

  // The lock is gone by now, so the refusal can only come from -c, which an ordinary run accepts.
  result = RunBinary({"--check", "hist/", "-c"}, "", dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, kBanner +
                               "Unknown parameter: -c\nType KORVANE without parameters for instructions.\n"
                               "Aborting to DOS...\n");
}
