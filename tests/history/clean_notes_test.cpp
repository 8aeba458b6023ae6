#include "history/clean_notes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/host.h"
#include "run/run.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ListDir;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

const char* const kSymbols[] = {"SP", "CL", "GC", "US"};

std::string Price(double p) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", p);
  return text;
}

// The record of a day of 1993 (1..360, 30 days a month), and the quote line
// in space form that files it.
std::string Key(int day) {
  char key[16];
  std::snprintf(key, sizeof key, "93%02d%02d", 1 + (day - 1) / 30 % 12, 1 + (day - 1) % 30);
  return key;
}

std::string Record(int day, double price) {
  return Key(day) + "," + Price(price) + "," + Price(price * 1.01) + "," + Price(price * 0.99) + "," +
         Price(price) + ",4500" + std::to_string(day % 10) + ",162000";
}

std::string QuoteLine(const std::string& symbol, int day, double price) {
  char line[160];
  std::snprintf(line, sizeof line, "%sH  %02d/%02d/93  %.3f  %.3f  %.3f  %.3f      45355        162000\r\n",
                symbol.c_str(), 1 + (day - 1) / 30, 1 + (day - 1) % 30, price, price * 1.01, price * 0.99,
                price);
  return line;
}

std::string HistoryName(const std::string& symbol) { return symbol + "-H3.PRN"; }

int StatusAndOutput(const fs::path& dir, const std::vector<std::string>& params, std::string* out) {
  fs::path was = fs::current_path();
  fs::current_path(dir);
  out->clear();
  CaptureConsole(out, "", /*colours=*/true);
  int status = RunKorvane(params, ProcessHost());
  ReleaseConsole();
  fs::current_path(was);
  return status;
}

// Every history file's bytes, the journal's folder left out.
std::vector<std::pair<std::string, std::string>> Files(const fs::path& hist) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : ListDir(hist)) {
    if (name != ".korvane") files.emplace_back(name, ReadFile(hist / name));
  }
  return files;
}

void SetMtime(const fs::path& path, const struct timespec& mtime) {
  struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct timespec MtimeOf(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

// The same folder twice: runs in "with" keep and use the notes, runs in
// "without" neither use nor write any; both must show and leave the same.
class CleanNotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& root : {with.path(), without.path()}) fs::create_directories(root / "hist");
  }
  void TearDown() override { SetCleanNotesEnabled(true); }

  // Writes the same bytes under name in both history folders.
  void Both(const std::string& name, const std::string& bytes) {
    for (const fs::path& root : {with.path(), without.path()}) WriteFile(root / "hist" / name, bytes);
  }

  // Runs both on the quote files given (one a day, the last one the final
  // stage's), returns the with-run's output.
  std::string RunBoth(const std::vector<std::string>& quoteFiles, const std::vector<std::string>& options,
                      const std::string& tag) {
    ++runs;
    const std::string folder = "q" + std::to_string(runs);
    std::vector<std::string> params = {folder + "/DATA*.PRT", "hist/"};
    params.insert(params.end(), options.begin(), options.end());
    std::string outWith, outWithout;
    for (const fs::path& root : {with.path(), without.path()}) {
      fs::create_directories(root / folder);
      for (size_t i = 0; i < quoteFiles.size(); ++i) {
        WriteFile(root / folder / ("DATA060" + std::to_string(1 + i) + ".PRT"), quoteFiles[i]);
      }
    }
    int statusWith = StatusAndOutput(with.path(), params, &outWith);
    SetCleanNotesEnabled(false);
    int statusWithout = StatusAndOutput(without.path(), params, &outWithout);
    SetCleanNotesEnabled(true);
    EXPECT_EQ(statusWith, statusWithout) << tag;
    EXPECT_EQ(outWith, outWithout) << tag;
    EXPECT_EQ(Files(with.path() / "hist"), Files(without.path() / "hist")) << tag;
    EXPECT_FALSE(fs::exists(without.path() / "hist/.korvane/clean")) << tag;
    return outWith;
  }

  fs::path NotesFile() const { return with.path() / "hist/.korvane/clean"; }

  TempDir with;
  TempDir without;
  TempDir links;  // where hard links to history files are made
  int runs = 0;
};

TEST_F(CleanNotesTest, TheEverydayRunAppendsWithoutReadingAndLeavesWhatReadingLeaves) {
  std::string history;
  for (int day = 1; day <= 40; ++day) history += Record(day, 400 + day) + "\r\n";
  Both("SP-H3.PRN", history);
  ResetCleanNotesTaken();
  RunBoth({QuoteLine("SP", 41, 441)}, {}, "first day");
  EXPECT_EQ(CleanNotesTaken(), 0);
  ASSERT_TRUE(fs::exists(NotesFile()));
  RunBoth({QuoteLine("SP", 42, 442)}, {}, "second day");
  EXPECT_EQ(CleanNotesTaken(), 1);
  // A price a hundred times too small is brought to the first record's scale
  // from the note, as from the file.
  RunBoth({QuoteLine("SP", 43, 4.43)}, {}, "repaired");
  EXPECT_EQ(CleanNotesTaken(), 2);
  // The same day again is a duplicate, found without reading.
  RunBoth({QuoteLine("SP", 43, 443)}, {}, "duplicate");
  EXPECT_EQ(CleanNotesTaken(), 3);
  // Neither -o nor -c takes a note, nor a day before the last.
  RunBoth({QuoteLine("SP", 43, 444)}, {"-o"}, "-o");
  RunBoth({QuoteLine("SP", 44, 445)}, {"-c"}, "-c");
  RunBoth({QuoteLine("SP", 20, 420)}, {}, "an earlier day");
  EXPECT_EQ(CleanNotesTaken(), 3);
  // A backfill's appends keep the note, so its final stage reads nothing.
  RunBoth({QuoteLine("SP", 45, 445), QuoteLine("SP", 46, 446)}, {}, "two days");
  EXPECT_EQ(CleanNotesTaken(), 4);
}

TEST_F(CleanNotesTest, AFileWithALongLineIsNeverNotedSoNeverRewrittenFromANote) {
  std::string history;
  for (int day = 1; day <= 10; ++day) {
    if (day != 5) history += Record(day, 400 + day) + "\r\n";
  }
  history += Record(11, 411) + std::string(30, '7') + "\r\n";  // 90 bytes, kept whole by an append
  Both("SP-H3.PRN", history);
  ResetCleanNotesTaken();
  RunBoth({QuoteLine("SP", 12, 412)}, {}, "appended after a long line");
  RunBoth({QuoteLine("SP", 13, 413)}, {}, "read again");
  EXPECT_EQ(CleanNotesTaken(), 0);
  // A day before the last needs a rewrite, which would cut the line: the
  // quote is skipped, with or without notes.
  const std::string out = RunBoth({QuoteLine("SP", 5, 999)}, {}, "a rewrite refused");
  EXPECT_NE(out.find("is longer than 80 characters: file not rewritten, quote skipped"), std::string::npos)
      << out;
  EXPECT_EQ(CleanNotesTaken(), 0);
  auto appended = [](int day) { return Record(day, 400 + day).substr(0, 42) + ",45355,162000\r\n"; };
  EXPECT_EQ(ReadFile(with.path() / "hist/SP-H3.PRN"), history + appended(12) + appended(13));
}

// A note lets the final stage append without reading: it must never stand
// for a file whose byte-order mark a rewrite drops, nor for one whose data
// after an early end mark an append would cut.
TEST_F(CleanNotesTest, AByteOrderMarkOrDataAfterAnEndMarkIsNeverTakenFromANote) {
  std::string history;
  for (int day = 1; day <= 10; ++day) history += Record(day, 400 + day) + "\r\n";
  const std::string joined = history + "\x1a" + Record(20, 420) + "\r\n";
  const std::string padded = history + std::string("\x1a\x1a  \0\r\n", 7);
  Both("SP-H3.PRN", "\xEF\xBB\xBF" + history);
  Both("CL-H3.PRN", joined);
  Both("GC-H3.PRN", padded);
  ResetCleanNotesTaken();
  auto quotes = [](int day) {
    return QuoteLine("SP", day, 400 + day) + QuoteLine("CL", day, 400 + day) +
           QuoteLine("GC", day, 400 + day);
  };
  std::string out = RunBoth({quotes(11)}, {}, "first day");
  EXPECT_EQ(CleanNotesTaken(), 0);
  out = RunBoth({quotes(12)}, {}, "second day");
  // The mark is rewritten away and the padding cut on the first day, so
  // both are noted since; the joined file is read and left each day.
  EXPECT_EQ(CleanNotesTaken(), 2);
  EXPECT_NE(out.find("CL-H3.PRN holds data after an end-of-file mark (Ctrl-Z) at line 11: file not changed"),
            std::string::npos)
      << out;
  auto day = [](int d) { return Record(d, 400 + d).substr(0, 42) + ",45355,162000\r\n"; };
  EXPECT_EQ(ReadFile(with.path() / "hist/SP-H3.PRN"), history + day(11) + day(12));
  EXPECT_EQ(ReadFile(with.path() / "hist/GC-H3.PRN"), history + day(11) + day(12));
  EXPECT_EQ(ReadFile(with.path() / "hist/CL-H3.PRN"), joined);
}

TEST_F(CleanNotesTest, AnEditThatPutsSizeAndTimeBackIsSeen) {
  std::string history;
  for (int day = 1; day <= 10; ++day) history += Record(day, 400 + day) + "\r\n";
  Both("SP-H3.PRN", history);
  RunBoth({QuoteLine("SP", 11, 411)}, {}, "first");
  // The last day becomes a later one, same size, modification time put back:
  // a note that were trusted would append the next day after it, out of order.
  for (const fs::path& root : {with.path(), without.path()}) {
    fs::path file = root / "hist/SP-H3.PRN";
    struct timespec mtime = MtimeOf(file);
    std::string bytes = ReadFile(file);
    size_t last = bytes.rfind(Key(11));
    bytes.replace(last, 6, Key(13));
    WriteFile(file, bytes);
    SetMtime(file, mtime);
  }
  ResetCleanNotesTaken();
  RunBoth({QuoteLine("SP", 12, 412)}, {}, "after the edit");
  EXPECT_EQ(CleanNotesTaken(), 0);
  EXPECT_NE(ReadFile(with.path() / "hist/SP-H3.PRN").find(Key(12) + ",412.0000"), std::string::npos);
  EXPECT_LT(ReadFile(with.path() / "hist/SP-H3.PRN").find(Key(12)),
            ReadFile(with.path() / "hist/SP-H3.PRN").find(Key(13)));
}

TEST_F(CleanNotesTest, ADamagedNotesFileIsNeverTrusted) {
  std::string history;
  for (int day = 1; day <= 10; ++day) history += Record(day, 400 + day) + "\r\n";
  Both("SP-H3.PRN", history);
  RunBoth({QuoteLine("SP", 11, 411)}, {}, "first");
  std::string notes = ReadFile(NotesFile());
  ASSERT_FALSE(notes.empty());
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a flipped bit",
       [&] {
         std::string b = notes;
         b[b.size() / 2] ^= 1;
         return b;
       }()},
      {"cut short", notes.substr(0, notes.size() - 10)},
      {"empty", ""},
  };
  int day = 12;
  for (const Case& c : cases) {
    WriteFile(NotesFile(), c.bytes);
    ResetCleanNotesTaken();
    RunBoth({QuoteLine("SP", day, 400 + day)}, {}, c.name);
    ++day;
    EXPECT_EQ(CleanNotesTaken(), 0) << c.name;
    // Written anew from what the run read.
    EXPECT_NE(ReadFile(NotesFile()), c.bytes) << c.name;
  }
}

TEST_F(CleanNotesTest, ADryRunWritesNoNoteAndAnUndoDropsThem) {
  std::string history;
  for (int day = 1; day <= 10; ++day) history += Record(day, 400 + day) + "\r\n";
  Both("SP-H3.PRN", history);
  RunBoth({QuoteLine("SP", 11, 411)}, {"--dry-run"}, "dry run");
  EXPECT_FALSE(fs::exists(NotesFile()));
  RunBoth({QuoteLine("SP", 11, 411)}, {}, "real run");
  ASSERT_TRUE(fs::exists(NotesFile()));
  std::string out;
  EXPECT_EQ(StatusAndOutput(with.path(), {"--undo", "hist/"}, &out), 0) << out;
  EXPECT_FALSE(fs::exists(NotesFile()));
  EXPECT_EQ(ReadFile(with.path() / "hist/SP-H3.PRN"), history);
}

// Random folders, each run twice, with and without the notes, with the edits
// a user or another program may make between runs.
TEST_F(CleanNotesTest, RandomFoldersAndEditsGiveWhatReadingGives) {
  int taken = 0;
  for (unsigned seed = 1; seed <= 24 && !HasFailure(); ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (const fs::path& root : {with.path(), without.path()}) {
      fs::remove_all(root / "hist");
      fs::create_directories(root / "hist");
    }
    // Histories: mostly clean, some with a fault the final stage mends.
    std::vector<int> last(std::size(kSymbols), 0);
    for (size_t s = 0; s < std::size(kSymbols); ++s) {
      std::string text;
      int days = 1 + pick(30);
      for (int day = 1; day <= days; ++day) text += Record(day, 300 + day + 50 * s) + "\r\n";
      last[s] = days;
      switch (pick(8)) {
        case 0:
          text += Record(pick(days) + 1, 310) + "\r\n";  // a duplicate day
          break;
        case 1:
          text = Record(days + 3, 320) + "\r\n" + text;  // out of order
          break;
        case 2:
          text +=
              "\x1a"
              "junk";
          break;
        case 3:
          text.insert(0, "\r\n");  // an empty line first
          break;
        case 4:
          text.resize(text.size() - 2);  // no line end at the end
          break;
        default:
          break;
      }
      Both(HistoryName(kSymbols[s]), text);
    }
    for (int run = 0; run < 6 && !HasFailure(); ++run) {
      const std::string tag = "seed " + std::to_string(seed) + " run " + std::to_string(run);
      // One to three quote files, each one day of quotes, most after the
      // last day: all but the last append, the last is the final stage.
      std::vector<std::string> quotes;
      for (int day = 0, days = 1 + pick(3); day < days; ++day) {
        quotes.emplace_back();
        for (size_t s = 0; s < std::size(kSymbols); ++s) {
          if (pick(4) == 0) continue;
          int when = pick(5) == 0 ? 1 + pick(last[s] + 1) : last[s] + 1 + pick(2);
          last[s] = std::max(last[s], when);
          quotes.back() += QuoteLine(kSymbols[s], when, pick(10) == 0 ? 30000 : 300 + when + 50 * s);
        }
      }
      if (quotes.back().empty()) quotes.back() = QuoteLine("SP", ++last[0], 310);
      std::vector<std::string> options;
      if (pick(10) == 0) options.push_back(pick(2) ? "-o" : "-c");
      ResetCleanNotesTaken();
      RunBoth(quotes, options, tag);
      taken += CleanNotesTaken();

      // The same edit in both folders.
      const size_t s = static_cast<size_t>(pick(static_cast<int>(std::size(kSymbols))));
      const std::string name = HistoryName(kSymbols[s]);
      const int edit = pick(9);
      const int day = last[s] + 1 + pick(2);
      const int handDay = pick(2) ? day : 1 + pick(day);
      for (const fs::path& root : {with.path(), without.path()}) {
        const fs::path file = root / "hist" / name;
        if (!fs::exists(file)) continue;
        std::string bytes = ReadFile(file);
        const struct timespec mtime = MtimeOf(file);
        switch (edit) {
          case 0: {  // same size, modification time put back
            size_t at = bytes.rfind(Key(last[s]));
            if (at != std::string::npos) bytes.replace(at, 6, Key(std::min(360, day)));
            WriteFile(file, bytes);
            SetMtime(file, mtime);
            break;
          }
          case 1:  // a record added by hand, maybe out of order
            WriteFile(file, bytes + Record(handDay, 333) + "\r\n");
            break;
          case 2:  // cut
            WriteFile(file, bytes.substr(0, bytes.size() / 2));
            break;
          case 3: {  // replaced by rename, same bytes
            fs::path fresh = root / "hist" / ".fresh";
            WriteFile(fresh, bytes);
            fs::rename(fresh, file);
            break;
          }
          case 4: {  // a hard link made and dropped
            fs::path link = links.path() / (root == with.path() ? "with" : "without");
            fs::remove(link);
            fs::create_hard_link(file, link);
            break;
          }
          case 5:  // a Ctrl-Z
            WriteFile(file, bytes + "\x1a");
            break;
          default:  // untouched
            break;
        }
      }
    }
  }
  // The notes were taken, not only written.
  EXPECT_GT(taken, 20);
}

}  // namespace
