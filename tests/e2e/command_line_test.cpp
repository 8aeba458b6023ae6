// The command line as a user on this host types it: slips (a folder without
// its slash, an unquoted wildcard, a long option Korvane does not know) are
// refused before any file is touched, and folder names with hyphens switch
// nothing on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/irregular_entries.h"
#include "support/test_support.h"

using testing_support::DescribeTree;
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

}  // namespace

TEST_F(CommandLine, RefusedLineTouchesNothingAndSaysWhy) {
  const std::string quote =
      "Quote the wildcard, as in 'DATA*.PRT', so that the shell leaves it to Korvane.\n";
  const std::string slash = "A history folder ends with /, as in hist/.\n";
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
      {{"q/DATA*.PRT", "hist/", "-o-c930104"}, o + c + "  Will clear from dates: -c930104\n", "hist"},
      {{"q/DATA*.PRT", "hist/", "-c-920101"}, c + "  Will clear from dates: -920101\n", "hist"},
      {{"q/DATA*.PRT", "hist/", "-c910101-"}, c + "  Will clear from dates: 910101-\n", "hist"},
      {{"q/DATA*.PRT", "hist/", "-c930104", "-c920101"}, c + "  Will clear from dates: 920101\n", "hist"},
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
