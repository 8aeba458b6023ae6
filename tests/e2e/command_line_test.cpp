// The command line as a user on this host types it: slips (a folder without
// its slash, an unquoted wildcard, a long option Korvane does not know) are
// refused before any file is touched, and folder names with hyphens switch
// nothing on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/irregular_entries.h"
#include "support/test_support.h"

using testing_support::DescribeTree;
using testing_support::ReadFile;
using testing_support::RunBinary;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

const std::string kSpLine = "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000";
const std::string kHistory =
    "930127,437.4,438.2,436.8,437.9,45200,159800\r\n"
    "930128,437.2,439,436.5,438.6,41210,161200\r\n";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Quote files in q/ and in the current folder (as an unquoted wildcard
// would find them), history folders, a plain folder and a regular file.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"q/DATA0129.PRT", "q/DATA0130.PRT", "DATA0129.PRT", "DATA0130.PRT"})
      WriteFile(dir.path() / name, kSpLine + "\r\n");
    for (const char* name : {"hist/SP-H3.PRN", "hist-old/SP-H3.PRN", "data-c/SP-H3.PRN"})
      WriteFile(dir.path() / name, kHistory);
    std::filesystem::create_directory(dir.path() / "history");
    WriteFile(dir.path() / "notes.txt", "not a folder\n");
  }
  TempDir dir;
};

// Holds the lock a run takes on a folder, as another run would.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

const char kDateHint[] = "A date is six digits, YYMMDD, as in -c930104 or -c921201-921231.\n";
const char kOptionsLater[] =
    "Options go after the wildcard and the history folder, as in korvane 'DATA*.PRT' hist/ -o\n";

// The run is refused with its message and status 1, before it reads, writes
// or locks anything: with the history folder and the current folder locked,
// a run that got as far as the lock would say they are in use.
void ExpectRefused(const std::filesystem::path& dir, const std::vector<std::string>& args,
                   const std::string& refused, const std::string& hint) {
  std::string label = ::testing::PrintToString(args);
  const auto before = DescribeTree(dir);
  FolderLock current(dir), history(dir / "hist");
  ASSERT_TRUE(current.locked() && history.locked()) << label;
  auto run = RunBinary(args, "", dir);
  EXPECT_EQ(run.status, 1) << label;
  EXPECT_EQ(run.Text(),
            "Korvane 1.10, Release 08/16/93               [for Data from FinComm]\n"
            "  Korvane (c) 1993 Korvane Software, shareware: try it, then register.\n\n"
            "Unknown parameter: " +
                refused + "\n" + hint +
                "Type KORVANE without parameters for instructions.\nAborting to DOS...\n")
      << label;
  EXPECT_EQ(DescribeTree(dir), before) << label;
}

}  // namespace

TEST_F(CommandLine, FirstParameterIsCheckedBeforeTheOthers) {
  const std::string dryRun = "--dry-run goes after the wildcard, as in korvane 'DATA*.PRT' hist/ --dry-run\n";
  struct Case {
    std::vector<std::string> args;
    std::string refused;
    std::string hint;
  } cases[] = {
      {{"-x", "q/DATA*.PRT", "hist/"}, "-x", ""},
      {{"-o", "hist/", "-N"}, "-o", kOptionsLater},
      {{"-c930104", "q/DATA*.PRT"}, "-c930104", kOptionsLater},
      {{"--no-color", "q/DATA*.PRT", "hist/"}, "--no-color", ""},
      {{"-x", "q/DATA*.PRT", "nothing"}, "-x", ""},  // before a refused later parameter
      {{"--dry-run", "q/DATA*.PRT", "hist/"}, "--dry-run", dryRun},
      {{"--dry-run"}, "--dry-run", dryRun},
      // Other refusals come before that of a date.
      {{"q/DATA*.PRT", "-c930231", "nothing"}, "nothing", ""},
  };
  for (const Case& c : cases) ExpectRefused(dir.path(), c.args, c.refused, c.hint);

  // -h shows the usage as --help does, touching nothing.
  const auto before = DescribeTree(dir.path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, std::vector<std::string>{"-h", "q/DATA*.PRT", "hist/", "-x"}}) {
    auto run = RunBinary(args, "", dir.path());
    EXPECT_EQ(run.status, 0) << args.size();
    EXPECT_EQ(run.output, RunBinary({"--help"}, "", dir.path()).output) << args.size();
  }
  EXPECT_EQ(DescribeTree(dir.path()), before);

  // A first parameter beginning with "-" that names quote files is their wildcard.
  WriteFile(dir.path() / "-q0129.prt", kSpLine + "\r\n");
  auto run = RunBinary({"-Q*.PRT", "hist/"}, "", dir.path());
  EXPECT_EQ(run.status, 0) << run.Text();
  EXPECT_TRUE(Has(run.Text(), "Processing Quote File: -Q0129.PRT (File #1 of 1)\n+: SP-H3.PRN | 930129,"))
      << run.Text();
}

// Each -c word, on a history file that holds records in and around its dates.
TEST_F(CommandLine, DatesOfCleaningAreCheckedAndEachRemovalIsShown) {
  const std::vector<std::string> records = {
      "920101,437.4,438.2,436.8,437.9,45200,159800", "921130,437.4,438.2,436.8,437.9,45200,159800",
      "921201,437.4,438.2,436.8,437.9,45200,159800", "921215,437.4,438.2,436.8,437.9,45200,159800",
      "921231,437.4,438.2,436.8,437.9,45200,159800", "930104,437.4,438.2,436.8,437.9,45200,159800",
      "930105,437.4,438.2,436.8,437.9,45200,159800"};
  std::string history;
  for (const std::string& r : records) history += r + "\r\n";
  WriteFile(dir.path() / "hist" / "SP-H3.PRN", history);
  struct Case {
    std::string word;
    bool accepted;
    std::string removal;           // the line shown, for an accepted word that removes records
    std::vector<int> kept = {};    // records left, by index, for an accepted word
    std::string hint = kDateHint;  // for a refused word
  } cases[] = {
      {"-c930104", true, "1 record dated 930104 to 930104", {0, 1, 2, 3, 4, 6}},
      {"-c921201-921231", true, "3 records dated 921201 to 921231", {0, 1, 5, 6}},
      {"-c-920101", true, "1 record dated 920101 to 920101", {1, 2, 3, 4, 5, 6}},
      // Across the century, and a day of a leap year 2000 is.
      {"-c991215-000115", true, "", {0, 1, 2, 3, 4, 5, 6}},
      {"-c000229", true, "", {0, 1, 2, 3, 4, 5, 6}},
      {"-c930126-93127", false, ""},  // a digit missing
      {"-c930231", false, ""},
      {"-c010229", false, ""},
      {"-C921300", false, ""},
      {"-c920101-910101", false, "", {}, "The earlier date comes first, as in -c921201-921231\n"},
      {"-c910101-", false, ""},
      {"-o-c930104", false, ""},  // read as the dates c930104
  };
  for (const Case& c : cases) {
    std::string label = c.word;
    if (!c.accepted) {
      ExpectRefused(dir.path(), {"q/DATA*.PRT", "hist/", c.word}, c.word, c.hint);
      continue;
    }
    TempDir fresh;
    std::filesystem::copy(dir.path(), fresh.path(), std::filesystem::copy_options::recursive);
    auto run = RunBinary({"q/DATA*.PRT", "hist/", c.word}, "", fresh.path());
    std::string text = run.Text();
    EXPECT_EQ(run.status, 0) << label << "\n" << text;
    std::string expected;
    for (int i : c.kept)
      expected += records[i].substr(0, 7) + "437.4000,438.2000,436.8000,437.9000,45200,159800\r\n";
    expected += "930129,439.7000,439.7000,436.8000,438.2000,45355,162000\r\n";
    EXPECT_EQ(ReadFile(fresh.path() / "hist" / "SP-H3.PRN"), expected) << label;
    // Shown on the file's first read, on the first quote file: once, before its result line.
    std::string shown = "   - Removed " + c.removal + " from HIST/SP-H3.PRN\n+: SP-H3.PRN | 930129,";
    if (c.removal.empty()) {
      EXPECT_FALSE(Has(text, "Removed")) << label << "\n" << text;
    } else {
      EXPECT_TRUE(Has(text, "Processing Quote File: DATA0129.PRT (File #1 of 2)\n" + shown)) << label << "\n"
                                                                                             << text;
      EXPECT_EQ(text.find("   - Removed"), text.rfind("   - Removed")) << label << "\n" << text;
    }
  }
}

TEST_F(CommandLine, RefusedLineTouchesNothingAndSaysWhy) {
  const std::string quote =
      "Quote the wildcard, as in 'DATA*.PRT', so that the shell leaves it to Korvane.\n";
  const std::string slash = "A history folder ends with /, as in hist/.\n";
  const std::string joined = "The dates of -c are part of it, as in -c930104\n";
  const std::string once = "Give -c once a run\n";
  struct Case {
    std::vector<std::string> args;
    std::string refused;
    std::string hint;
  } cases[] = {
      {{"q/DATA*.PRT", "hist/", "--dryrun"}, "--dryrun", ""},
      {{"q/DATA*.PRT", "hist/", "--no-color"}, "--no-color", ""},
      {{"q/DATA*.PRT", "--check", "hist/"}, "--check", ""},
      {{"q/DATA*.PRT", "hist/", "-h"}, "-h", ""},
      {{"q/DATA*.PRT", "-x", "hist/"}, "-x", ""},
      {{"q/DATA*.PRT", "-o", "-c93x"}, "-c93x", ""},
      {{"q/DATA*.PRT", "history"}, "history", slash},
      {{"q/DATA*.PRT", "nothing", "hist/"}, "nothing", ""},
      {{"q/DATA*.PRT", "hist/", "hist-old/"}, "hist-old/", ""},
      // Every -c word is checked, in order, and one is all a run takes.
      {{"q/DATA*.PRT", "hist/", "-c", "261229"}, "261229", joined},
      {{"q/DATA*.PRT", "hist/", "-c", "921201-921231"}, "921201-921231", joined},
      {{"q/DATA*.PRT", "hist/", "-c930230", "-c930104"}, "-c930230", kDateHint},
      {{"q/DATA*.PRT", "hist/", "-c930104", "-c930231"}, "-c930231", kDateHint},
      {{"q/DATA*.PRT", "hist/", "-c930104", "-c920101"}, "-c920101", once},
      {{"q/DATA*.PRT", "-C", "hist/", "-oc", "-c"}, "-c", once},
      {{"--version", "hist/"}, "hist/", ""},
      {{"q/DATA*.PRT", "-o", "-n", "-c", "hist/"}, "hist/", ""},
      // What the shell makes of an unquoted wildcard.
      {{"q/DATA0129.PRT", "q/DATA0130.PRT", "hist/"}, "q/DATA0130.PRT", quote},
      {{"DATA0129.PRT", "DATA0130.PRT", "hist/", "-N"}, "DATA0130.PRT", quote},
      {{"DATA0129.PRT", "-x", "DATA0130.PRT"}, "DATA0130.PRT", quote},
  };
  const auto before = DescribeTree(dir.path());
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    auto run = RunBinary(c.args, "", dir.path());
    EXPECT_EQ(run.status, 1) << label;
    std::string text = run.Text();
    EXPECT_TRUE(Has(text, "\nUnknown parameter: " + c.refused + "\n" + c.hint +
                              "Type KORVANE without parameters for instructions.\nAborting to DOS...\n"))
        << label << "\n"
        << text;
    EXPECT_FALSE(Has(text, "Ready to Process")) << label;
    EXPECT_EQ(DescribeTree(dir.path()), before) << label;
  }
}

TEST_F(CommandLine, HistoryFolderThatIsNoFolderEndsBeforeAnyQuote) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"q/DATA*.PRT", "nohist/", "-N"}, "NOHIST/"},
      {{"q/DATA*.PRT", "notes.txt/", "-N"}, "NOTES.TXT/"},
      {{"q/DATA*.PRT", "-N", "C:\\nohist"}, "C:\\NOHIST\\"},
  };
  const auto before = DescribeTree(dir.path());
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    auto run = RunBinary(c.args, "", dir.path());
    EXPECT_EQ(run.status, 3) << label;
    std::string text = run.Text();
    EXPECT_TRUE(
        Has(text, "Ready to Process 2 quote files...\n\nRuntime error 3: path not found: " + c.shown + "\n"))
        << label << "\n"
        << text;
    EXPECT_FALSE(Has(text, "Processing Quote File")) << label;
    EXPECT_EQ(DescribeTree(dir.path()), before) << label;
  }
}

TEST_F(CommandLine, HelpInAnyPlaceShowsTheUsageAndTouchesNothing) {
  const auto before = DescribeTree(dir.path());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"q/DATA*.PRT", "hist/", "--help"},
                                               std::vector<std::string>{"q/DATA*.PRT", "--help", "-x"}}) {
    auto run = RunBinary(args, "", dir.path());
    EXPECT_EQ(run.status, 0) << args[1];
    EXPECT_EQ(run.output, RunBinary({"--help"}, "", dir.path()).output) << args[1];
  }
  EXPECT_EQ(DescribeTree(dir.path()), before);
}

TEST_F(CommandLine, AcceptedOptionWordsAndFoldersKeepTheirMeaning) {
  const std::string o = "Will overwrite duplicate date data with new quotes...\n";
  const std::string n = "Will ask to create if history is not present...\n";
  const std::string bigN = "Will AutoCreate if history is not present...\n";
  const std::string c = "Will clean encountered data files (correct prices, etc)...\n";
  struct Case {
    std::vector<std::string> args;
    std::string announced;  // the option lines, in order
    std::string folder;     // where the quote lands
  } cases[] = {
      {{"q/DATA*.PRT", "hist-old/"}, "", "hist-old"},
      {{"q/DATA*.PRT", "C:data-c\\"}, "", "data-c"},
      {{"q/DATA*.PRT", "hist/", "-o"}, o, "hist"},
      {{"q/DATA*.PRT", "-O", "hist/"}, o, "hist"},
      {{"q/DATA*.PRT", "hist/", "-on"}, o, "hist"},
      {{"q/DATA*.PRT", "hist/", "-o-n"}, o + n, "hist"},
      {{"q/DATA*.PRT", "hist/", "-nN"}, n, "hist"},  // "-N" does not occur in it
      {{"q/DATA*.PRT", "hist/", "-n", "-N"}, n + bigN, "hist"},
      {{"q/DATA*.PRT", "hist/", "-c-920101"}, c + "  Will clear from dates: -920101\n", "hist"},
  };
  for (const Case& k : cases) {
    std::string label = ::testing::PrintToString(k.args);
    TempDir fresh;
    std::filesystem::copy(dir.path(), fresh.path(), std::filesystem::copy_options::recursive);
    auto run = RunBinary(k.args, "", fresh.path());
    EXPECT_EQ(run.status, 0) << label << "\n" << run.Text();
    EXPECT_TRUE(Has(run.Text(), "register.\n\n" + k.announced + "Memory Available: ")) << label << "\n"
                                                                                       << run.Text();
    EXPECT_TRUE(Has(testing_support::ReadFile(fresh.path() / k.folder / "SP-H3.PRN"), "930129,")) << label;
  }
}
