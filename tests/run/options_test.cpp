/*
 * Checks how a run's command-line parameters become option flags, a date range, console messages
 * and two directories. ReadWith runs the two readers one after the other on a fresh record and
 * keeps what they printed, and the table tests compare that record and text with expected values.
 * The FindOption test skips this helper and calls the search directly, to pin down the tail it
 * hands back.
 */
#include "run/options.h"

#include <gtest/gtest.h>

#include <memory>

#include "host/console.h"
#include "host/host.h"
#include "support/test_support.h"

namespace {

// The record is held by pointer, so it keeps its address when an OptionRun is moved or returned.
struct OptionRun {
  // The run hands its host down in the record; a test gives the process\'s.
  std::unique_ptr<RunState> state = [] {
    auto made = std::make_unique<RunState>();
    made->host = &ProcessHost();
    return made;
  }();
  std::string console;
};

// Both readers run inside one capture, so a message from either ends up in console. A case that
// expects "" therefore also checks that neither of them printed.
OptionRun ReadWith(std::vector<std::string> params) {
  OptionRun run;
  run.state->params = std::move(params);
  CaptureConsole(&run.console);
  ReadOptions(*run.state);
  ReadDirectories(*run.state);
  // The capture was given the address of this local's string, so it has to end before run is
  // returned and may be moved.
  ReleaseConsole();
  return run;
}

// These are plain pointers: a case that joins two of them must wrap the first in std::string, as
// adding two pointers does not compile.
constexpr const char* kOverwrite = "Will overwrite duplicate date data with new quotes...\n";
constexpr const char* kAuto = "Will AutoCreate new contracts identified with existing ones...\n";
constexpr const char* kAsk = "Will ask to create if history is not present...\n";
constexpr const char* kCreate = "Will AutoCreate if history is not present...\n";
constexpr const char* kClean = "Will clean encountered data files (correct prices, etc)...\n";

}  // namespace

// Messages come in a fixed order, not that of the parameters: "-A" "-O" still prints the overwrite
// line first. A second "-n" turns asking off, and its case does not matter. For dates, "910101-"
// leaves the high end empty, while a single date or "-920101" fills both ends with the same value.
// When "-c" is given twice the later dates win.
TEST(ReadOptions, SetsFlagsDatesAndMessagesInOrder) {
  struct Case {
    std::vector<std::string> params;
    bool overwrite, autoCreate, createMissing, askBeforeCreate, clean;
    const char* loDate;
    const char* hiDate;
    std::string console;
  } cases[] = {
      {{"DATA*.PRT"}, false, false, false, true, false, "", "", ""},
      {{"DATA*.PRT", "-c"}, false, false, false, true, true, "", "", kClean},
      {{"DATA*.PRT", "-c930104"},
       false,
       false,
       false,
       true,
       true,
       "930104",
       "930104",
       std::string(kClean) + "  Will clear from dates: 930104\n"},
      {{"DATA*.PRT", "-c910101-920101"},
       false,
       false,
       false,
       true,
       true,
       "910101",
       "920101",
       std::string(kClean) + "  Will clear from dates: 910101-920101\n"},
      {{"DATA*.PRT", "-c-920101"},
       false,
       false,
       false,
       true,
       true,
       "920101",
       "920101",
       std::string(kClean) + "  Will clear from dates: -920101\n"},
      {{"DATA*.PRT", "-c910101-"},
       false,
       false,
       false,
       true,
       true,
       "910101",
       "",
       std::string(kClean) + "  Will clear from dates: 910101-\n"},
      {{"DATA*.PRT", "-c930104", "-c920101"},
       false,
       false,
       false,
       true,
       true,
       "920101",
       "920101",
       std::string(kClean) + "  Will clear from dates: 920101\n"},
      {{"DATA*.PRT", "-on"}, true, false, false, true, false, "", "", kOverwrite},
      {{"DATA*.PRT", "-o-n"}, true, false, true, true, false, "", "", std::string(kOverwrite) + kAsk},
      {{"DATA*.PRT", "-o-c930104"},
       true,
       false,
       false,
       true,
       true,
       "c930104",
       "c930104",
       std::string(kOverwrite) + kClean + "  Will clear from dates: -c930104\n"},
      {{"DATA*.PRT", "-n", "-N"}, false, false, true, false, false, "", "", std::string(kAsk) + kCreate},
      {{"DATA*.PRT", "-A", "-O"}, true, true, false, true, false, "", "", std::string(kOverwrite) + kAuto},
      // Paths are never searched for option texts: folder names hold hyphens.
      {{"DATA*.PRT", "c:\\x-Cy\\"}, false, false, false, true, false, "", "", ""},
      {{"DATA*.PRT", "hist-old/", "trade-notes/"}, false, false, false, true, false, "", "", ""},
      {{"DATA*.PRT", "my-clean-data/", "-o"}, true, false, false, true, false, "", "", kOverwrite},
      // The first parameter is never searched.
      {{"-o"}, false, false, false, true, false, "", "", ""},
  };
  for (const Case& c : cases) {
    // Names the parameters in a failure, since all the cases share the same assertions.
    std::string label = ::testing::PrintToString(c.params);
    OptionRun run = ReadWith(c.params);
    const RunState& s = *run.state;
    EXPECT_EQ(s.overwrite, c.overwrite) << label;
    EXPECT_EQ(s.autoCreateKnown, c.autoCreate) << label;
    EXPECT_EQ(s.createMissing, c.createMissing) << label;
    EXPECT_EQ(s.askBeforeCreate, c.askBeforeCreate) << label;
    EXPECT_EQ(s.clean, c.clean) << label;
    EXPECT_EQ(s.loDate, c.loDate) << label;
    EXPECT_EQ(s.hiDate, c.hiDate) << label;
    EXPECT_EQ(run.console, c.console) << label;
  }
}

// The tail is the parameter less as many leading characters as the option has, not the text after
// the match: "-c" sits at offset 2 of "-o-c12", yet dropping two characters from the front gives
// "-c12". This is also why "-o-c930104" yields the date "c930104" in the table above.
TEST(FindOption, TailSkipsOptionLengthWhereverItMatched) {
  auto state = std::make_unique<RunState>();
  state->host = &ProcessHost();
  state->params = {"Q*.PRN", "-o-c12", "x-c9/", "-o"};
  // Starts non-empty so that a tail left unwritten would show.
  Text80 tail("stale");
  EXPECT_TRUE(FindOption(*state, "-c", tail));
  EXPECT_EQ(tail, "-c12");
  EXPECT_FALSE(FindOption(*state, "-z", tail));
  // A failed search empties the tail, so the "-c12" found before does not linger.
  EXPECT_EQ(tail, "");
}

// A parameter counts as the history directory only if it holds a separator, so "HIST" gives none,
// and a path in fifth place is ignored. The result is upper-cased and ends in the kind of
// separator it already uses: "/tmp/Data" becomes "/TMP/DATA/". The quote directory is the first
// parameter up to its last separator or drive colon, as in "A:".
TEST(ReadDirectories, TakesFirstSeparatorParameterOfTwoToFour) {
  struct Case {
    std::vector<std::string> params;
    const char* historyDir;
    const char* quoteDir;
  } cases[] = {
      {{"DATA*.PRT", "c:\\hist"}, "C:\\HIST\\", ""},
      {{"DATA*.PRT", "C:\\HIST\\"}, "C:\\HIST\\", ""},
      {{"DATA*.PRT", "HIST"}, "", ""},
      {{"DATA*.PRT", "hist/"}, "HIST/", ""},
      {{"DATA*.PRT", "-o", "/tmp/Data"}, "/TMP/DATA/", ""},
      {{"DATA*.PRT", "-o", "-n", "-c", "c:\\late\\"}, "", ""},
      {{"DATA*.PRT", "-o", "-n", "c:\\third\\", "d:\\"}, "C:\\THIRD\\", ""},
      {{"c:\\quotes\\data*.prt"}, "", "C:\\QUOTES\\"},
      {{"A:DATA*.PRT"}, "", "A:"},
      {{"q/daily/data*.prt", "h"}, "", "Q/DAILY/"},
  };
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.params);
    OptionRun run = ReadWith(c.params);
    EXPECT_EQ(run.state->historyDir, c.historyDir) << label;
    EXPECT_EQ(run.state->quoteDir, c.quoteDir) << label;
  }
}

// The directories here are 152 and 122 characters long, and both must come back whole, changed
// only to upper case.
TEST(ReadDirectories, NeverCutsALongDirectory) {
  std::string dir = "/" + std::string(150, 'd') + "/";
  OptionRun run = ReadWith({"/" + std::string(120, 'q') + "/DATA*.PRT", dir});
  EXPECT_EQ(run.state->historyDir, UpperString(dir));
  EXPECT_EQ(run.state->quoteDir, "/" + std::string(120, 'Q') + "/");
}
