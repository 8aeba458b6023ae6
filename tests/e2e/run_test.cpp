// Runs of the built binary: what a user sees, and the exit status.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

using testing_support::ReadFile;
using testing_support::RunBinary;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Runs the program with given arguments and checks its exit status, its console text and, where
// files matter, what is left on disk. The constants hold fixed blocks of console text that the
// tests join into the expected output, so a change of wording in the program has to be made here
// too. Refusals and help are compared as whole output, while longer runs are searched for pieces,
// since a figure such as the free memory varies. Tests that lay files do so in their own temporary
// folder and start the program there, so relative wildcards and history paths resolve inside it.
const std::string kBanner =
    "Korvane 1.10, Release 08/16/93               [for Data from FinComm]\n"
    "  Korvane (c) 1993 Korvane Software, shareware: try it, then register.\n"
    "\n";

// Compared byte for byte, so even the blank before the line end after "-N is" has to stay.
const std::string kUsage =
    "Program will split daily Fincomm futures/index ascii quote files in the form:\n"
    "Sym  Date      Open     High     Low      Close        Volume       O/I\n"
    "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000\n"
    "SP_U93,449.6,451.35,448,448.85,36947,173403 (***date from filename)\n"
    "!DJ,3556.52,3534.16,3555.4,0 (***index, date from filename!)\n"
    "  It will then place each quote into its own respective history file,\n"
    "  ie. W-H3.PRN, and will sort the data within these files.  Wildcards\n"
    "  of quote files are accepted.  If the quote is a duplicate (already\n"
    "  exists in the history file) then it will be skipped unless the -o\n"
    "  parameter is used to force replacement of the old data line by the\n"
    "  new one.  You only need to take out the quotes you want.  If a history\n"
    "  file does not exist, the quote will be skipped.  Or use -n, it will\n"
    "  ask you to create a new history file when one does not exist.  -N is \n"
    "  the same except it will create new histories without asking.  -a is\n"
    "  similar to -N except it will only create a new history if it can be\n"
    "  identified with other existing contracts.  The <HistoryDir> is optional,\n"
    "  it's form is C:\\DATA\\.  -c will clean/fix your data files, -c930104 or\n"
    "  or -c910101-920101 will remove all data entries for date or date range.\n"
    "     Works with DATA????.PRT, F??????.PRN, and INDX????.PRN files!\n"
    "  Form: KORVANE DATA102?.PRT <HistoryDir> -o -{n}{N}{a}{c{LoDate}{-HiDate}}\n"
    "  KORVANE --undo <HistoryDir> takes the last run back, --last-run <HistoryDir>\n"
    "  shows what it changed; add --dry-run to see a run made on a copy first.\n"
    "  KORVANE --check <HistoryDir> reads every history file and reports its faults.\n";

const std::string kThanks =
    "Thanks for using Korvane!  Please consider a donation which\n"
    "will reflect the program's value to you!  BBS: (555) 010-0199\n";

// The caller passes the wildcard as the program shows it, already upper-cased. The result is the
// whole expected output, so a line printed after "Aborting to DOS..." fails the comparison.
std::string NoMatch(const std::string& wildcard) {
  return kBanner + "No quotefiles exist under this wildcard: " + wildcard +
         "\nType KORVANE without parameters for instructions.\nAborting to DOS...\n";
}

}  // namespace

TEST(Run, WithoutParametersShowsUsageAndFails) {
  TempDir dir;
  auto result = RunBinary({}, "", dir.path());
  // The same text as --help gives, but with status 1: a start without parameters counts as a
  // failure, a request for help does not.
  EXPECT_EQ(result.status, 1);
  // Raw bytes: no terminal, so no colour sequences, and LF line ends.
  EXPECT_EQ(result.output, kBanner + kUsage);
  EXPECT_TRUE(testing_support::ListDir(dir.path()).empty());
}

TEST(Run, HelpAndVersionSucceed) {
  auto help = RunBinary({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output, kBanner + kUsage);
  auto version = RunBinary({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "Korvane 1.10, Release 08/16/93               [for Data from FinComm]\n");
}

TEST(Run, WildcardMatchingNothingIsRefusedUpperCased) {
  TempDir dir;
  // A history file that is already there, so the checks after the loop can show that a refused run
  // leaves it alone even with -N.
  WriteFile(dir.path() / "hist" / "SP-H3.PRN", "930128,1,2,3,4,5,6\r\n");
  // Arguments as typed, and the wildcard as the refusal shows it. The last row is 2 + 120 + 5 =
  // 127 characters long and has to come back whole, folder part included.
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"data*.prt", "hist/", "-N"}, "DATA*.PRT"},
      {{"nodir/DATA*.PRT", "hist/"}, "NODIR/DATA*.PRT"},
      {{"q/" + std::string(120, 'x') + "*.prt"}, "Q/" + std::string(120, 'X') + "*.PRT"},
  };
  for (const Case& c : cases) {
    auto result = RunBinary(c.args, "", dir.path());
    EXPECT_EQ(result.status, 1) << c.shown;
    EXPECT_EQ(result.output, NoMatch(c.shown)) << c.shown;
  }
  // Checked once for the three runs, which share the folder. The last row names no history folder,
  // so the starting folder is checked as well as hist.
  EXPECT_EQ(testing_support::ListDir(dir.path()), std::vector<std::string>{"hist"});
  EXPECT_EQ(testing_support::ListDir(dir.path() / "hist"), std::vector<std::string>{"SP-H3.PRN"});
  EXPECT_EQ(ReadFile(dir.path() / "hist" / "SP-H3.PRN"), "930128,1,2,3,4,5,6\r\n");
}

TEST(Run, AnnouncesOptionsAndCountsFilesSingularAndPlural) {
  TempDir dir;
  // An empty quote file still matches the wildcard, so it counts as 1 file processed with 0 quotes
  // placed. The lower-case wildcard below finds this upper-case name.
  WriteFile(dir.path() / "q" / "DATA0129.PRT", "");
  auto one = RunBinary({"q/data*.prt", "-c930104", "-N"}, "", dir.path());
  EXPECT_EQ(one.status, 0) << one.output;
  std::string text = one.Text();
  // One unbroken piece, so the order counts too: the -N line comes before the -c lines although -c
  // was typed first. It stops before the memory figure, and the next check resumes after it.
  EXPECT_NE(text.find("Will AutoCreate if history is not present...\n"
                      "Will clean encountered data files (correct prices, etc)...\n"
                      "  Will clear from dates: 930104\n"
                      "Memory Available: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" Bytes Free\nReady to Process 1 quote file...\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Processing Quote File: DATA0129.PRT (File #1 of 1)\n"), std::string::npos) << text;
  // No quote line: no catalogue pass either.
  EXPECT_NE(text.find("the layouts are shown by korvane --help\n\n"
                      "Done Processing!  Completed 1 quote file, placed 0 quotes!\n\n" +
                      kThanks),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Writing Symbols file"), std::string::npos) << text;

  // Joins the first file in the same folder, so the wildcard now matches two and the wording turns
  // plural.
  WriteFile(dir.path() / "q" / "DATA0130.PRT", "");
  auto two = RunBinary({"q/DATA*.PRT"}, "", dir.path());
  EXPECT_EQ(two.status, 0);
  text = two.Text();
  EXPECT_NE(text.find("Ready to Process 2 quote files...\n\n"), std::string::npos) << text;
  // Oldest first: the search yields names in byte order.
  EXPECT_LT(text.find("DATA0129.PRT (File #1 of 2)"), text.find("DATA0130.PRT (File #2 of 2)")) << text;
  EXPECT_NE(text.find("Completed 2 quote files, placed 0 quotes!"), std::string::npos) << text;
}

TEST(Run, MissingHistoryDirectoryEndsWithPathNotFound) {
  TempDir dir;
  WriteFile(dir.path() / "DATA0129.PRT",
            "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000\r\n");
  auto result = RunBinary({"DATA*.PRT", "nohist/", "-N"}, "", dir.path());
  // The exit status is the number of the runtime error in the message, here 3.
  EXPECT_EQ(result.status, 3) << result.output;
  EXPECT_NE(result.Text().find("Runtime error 3: path not found: NOHIST/"), std::string::npos)
      << result.Text();
  EXPECT_EQ(result.Text().find("Done Processing!"), std::string::npos);
  // With -N the program may create history files, but not the history folder itself: nohist is
  // still absent.
  EXPECT_EQ(testing_support::ListDir(dir.path()), std::vector<std::string>{"DATA0129.PRT"});
}
