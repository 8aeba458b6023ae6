// Which entries a run reads and writes: the very entry its search found,
// the folder the user typed, and only regular files, whatever else stands
// where a quote or history file should be.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/irregular_entries.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr std::chrono::seconds kRunLimit{60};

// Two records: the first is the reference a new record's prices are checked
// against, which a file of one record would not give.
const std::string kBase =
    "930125,436,439.2,435.5,439,40000,158000\r\n930126,437,440.2,436.5,440,41000,159000\r\n";
const std::string kOldForm = "930601,449.6,451.35,448,448.85,36947,173403\r\n";

// A space-form quote of SP-H3 on mmddyy, as a quote file holds it.
std::string QuoteLine(const std::string& mmddyy) {
  return "SPH  " + mmddyy + "  437.200  439.000  436.500  438.600      41210        161200\r\n";
}

// The record of that quote: as quoted when appended on an earlier quote file,
// with four decimals when the last quote file places it.
std::string EarlierRecord(const std::string& yymmdd) {
  return yymmdd + ",437.200,439.000,436.500,438.600,41210,161200\r\n";
}
std::string LastRecord(const std::string& yymmdd) {
  return yymmdd + ",437.2000,439.0000,436.5000,438.6000,41210,161200\r\n";
}

// Every regular file under dir by its relative path.
using Tree = std::map<std::string, std::string>;

// The run's journal aside: it is tested on its own.
Tree ReadTree(const fs::path& dir) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == ".korvane") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) tree[it->path().lexically_relative(dir).string()] = ReadFile(it->path());
  }
  return tree;
}

// What differs between two trees, by name.
std::string Differences(const Tree& expected, const Tree& seen) {
  std::string out;
  for (const auto& [name, bytes] : expected) {
    auto it = seen.find(name);
    if (it == seen.end()) {
      out += " missing " + name + ";";
    } else if (it->second != bytes) {
      out += " " + name + " holds " + testing::PrintToString(it->second) + ";";
    }
  }
  for (const auto& [name, bytes] : seen) {
    if (!expected.count(name)) out += " extra " + name + ";";
  }
  return out;
}

}  // namespace

TEST(HostEntries, LetterCaseTwinsAreTwoEntriesAndTheOneFoundOrTypedIsUsed) {
  // A catalogue is written where the run writes; its text is tested elsewhere.
  const std::string kAnyCatalogue = "<any catalogue>";
  struct Case {
    const char* name;
    Tree before;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> changes;  // nullopt: gone
    std::string shown = "";                                     // a part of the console text
  } cases[] = {
      // Byte order of the host names: "DATA0128.PRT" before "data0128.prt";
      // both shown upper-cased.
      {"quote files",
       {{"DATA0128.PRT", QuoteLine("01/27/93")},
        {"data0128.prt", QuoteLine("01/28/93")},
        {"hist/SP-H3.PRN", kBase}},
       {"DATA*.PRT", "hist/"},
       {{"hist/SP-H3.PRN", kBase + EarlierRecord("930127") + LastRecord("930128")},
        {"hist/Symbols.Lst", kAnyCatalogue}},
       "Ready to Process 2 quote files...\n\n"
       "Processing Quote File: DATA0128.PRT (File #1 of 2)\n"
       "+: SP-H3.PRN | 930127,437.200,439.000,436.500,438.600,41210,161200\n"
       "Processing Quote File: DATA0128.PRT (File #2 of 2)\n"
       "+: SP-H3.PRN | 930128,437.2000,439.0000,436.5000,438.6000,41210,161200\n"},
      {"quote folders",
       {{"q/DATA0129.PRT", QuoteLine("01/29/93")},
        {"Q/DATA0129.PRT", QuoteLine("01/28/93")},
        {"hist/SP-H3.PRN", kBase}},
       {"q/DATA*.PRT", "hist/"},
       {{"hist/SP-H3.PRN", kBase + LastRecord("930129")}, {"hist/Symbols.Lst", kAnyCatalogue}}},
      {"history folders",
       {{"DATA0129.PRT", QuoteLine("01/29/93")}, {"hist/SP-H3.PRN", kBase}, {"HIST/SP-H3.PRN", kBase}},
       {"DATA*.PRT", "hist/"},
       {{"hist/SP-H3.PRN", kBase + LastRecord("930129")}, {"hist/Symbols.Lst", kAnyCatalogue}}},
      {"history files",
       {{"DATA0129.PRT", QuoteLine("01/29/93")}, {"hist/SP-H3.PRN", kBase}, {"hist/sp-h3.prn", kBase}},
       {"DATA*.PRT", "hist/"},
       {{"hist/SP-H3.PRN", kBase + LastRecord("930129")}, {"hist/Symbols.Lst", kAnyCatalogue}}},
      {"old-form name of the quote's contract",
       {{"DATA0129.PRT", QuoteLine("01/29/93")}, {"hist/SPH.PRN", kBase}, {"HIST/SPH.PRN", kBase}},
       {"DATA*.PRT", "hist/"},
       {{"hist/SPH.PRN", std::nullopt},
        {"hist/SP-H3.PRN", kBase + LastRecord("930129")},
        {"hist/Symbols.Lst", kAnyCatalogue}}},
      {"old-form name renamed by the directory pass",
       {{"DATA0129.PRT", QuoteLine("01/29/93")},
        {"hist/SP-H3.PRN", kBase},
        {"hist/SPU.PRN", kOldForm},
        {"HIST/SPU.PRN", kOldForm}},
       {"DATA*.PRT", "hist/"},
       {{"hist/SP-H3.PRN", kBase + LastRecord("930129")},
        {"hist/SPU.PRN", std::nullopt},
        {"hist/SP-U3.PRN", kOldForm},
        {"hist/Symbols.Lst", kAnyCatalogue}}},
  };
  for (const Case& c : cases) {
    TempDir work;
    for (const auto& [name, bytes] : c.before) WriteFile(work.path() / name, bytes);
    Tree expected = c.before;
    for (const auto& [name, bytes] : c.changes) {
      if (bytes) {
        expected[name] = *bytes;
      } else {
        expected.erase(name);
      }
    }
    RunResult run = RunBinary(c.args, "", work.path(), kRunLimit);
    ASSERT_FALSE(run.timedOut) << c.name;
    EXPECT_EQ(run.status, 0) << c.name << "\n" << run.Text();
    EXPECT_NE(run.Text().find(c.shown), std::string::npos) << c.name << "\n" << run.Text();
    Tree seen = ReadTree(work.path());
    for (auto& [name, bytes] : expected) {
      if (bytes == kAnyCatalogue && seen.count(name)) bytes = seen.at(name);
    }
    EXPECT_TRUE(seen == expected) << c.name << ":" << Differences(expected, seen) << "\n" << run.Text();
  }
}

namespace {

// Each entry in SP-H3.PRN's place, met on an earlier quote file (an append)
// and on the last (a read), with -N so that a missing one would be created;
// and in a quote file's place. None blocks the run, none is changed, and
// nothing is changed where a link leads.
void ExpectIrregularEntriesRefused(const std::vector<IrregularEntryCase>& entries) {
  for (const IrregularEntryCase& entry : entries) {
    for (bool earlier : {true, false}) {
      const std::string tag =
          std::string(entry.name) + (earlier ? " on an earlier quote file" : " on the last quote file");
      TempDir work;
      ASSERT_EQ(MakeIrregularEntry(entry.kind, work.path() / "hist" / "SP-H3.PRN", work.path() / "outside"),
                "")
          << tag;
      if (earlier) WriteFile(work.path() / "DATA0128.PRT", QuoteLine("01/28/93"));
      WriteFile(work.path() / "DATA0129.PRT", QuoteLine("01/29/93"));
      const std::string before = DescribeTree(work.path());
      RunResult run = RunBinary({"DATA*.PRT", "hist/", "-N"}, "", work.path(), kRunLimit);
      ASSERT_FALSE(run.timedOut) << tag << ": still running after " << kRunLimit.count() << " s\n"
                                 << run.Text();
      const std::string text = run.Text();
      EXPECT_EQ(run.status, 5) << tag << "\n" << text;
      EXPECT_NE(text.find("\nRuntime error 5: access denied: HIST/SP-H3.PRN\n"), std::string::npos)
          << tag << "\n"
          << text;
      EXPECT_EQ(text.find("Done Processing!"), std::string::npos) << tag << "\n" << text;
      EXPECT_EQ(DescribeTree(work.path()), before) << tag;
    }
    const std::string tag = std::string(entry.name) + " as a quote file";
    TempDir work;
    ASSERT_EQ(MakeIrregularEntry(entry.kind, work.path() / "q" / "DATA0129.PRT", work.path() / "outside"), "")
        << tag;
    WriteFile(work.path() / "q" / "DATA0128.PRT", QuoteLine("01/28/93"));
    WriteFile(work.path() / "hist" / "SP-H3.PRN", kBase);
    const std::string quotesBefore = DescribeTree(work.path() / "q");
    const std::string outsideBefore = DescribeTree(work.path() / "outside");
    RunResult run = RunBinary({"q/DATA*.PRT", "hist/"}, "", work.path(), kRunLimit);
    ASSERT_FALSE(run.timedOut) << tag << ": still running after " << kRunLimit.count() << " s\n"
                               << run.Text();
    const std::string text = run.Text();
    EXPECT_EQ(run.status, 0) << tag << "\n" << text;
    EXPECT_NE(text.find("Ready to Process 1 quote file...\n"), std::string::npos) << tag << "\n" << text;
    EXPECT_EQ(ReadFile(work.path() / "hist" / "SP-H3.PRN"), kBase + LastRecord("930128")) << tag;
    EXPECT_EQ(DescribeTree(work.path() / "q"), quotesBefore) << tag;
    EXPECT_EQ(DescribeTree(work.path() / "outside"), outsideBefore) << tag;
  }
}

}  // namespace

TEST(HostEntries, EntriesThatAreNoRegularFileEndTheRunWithAccessDeniedAndChangeNothing) {
  ExpectIrregularEntriesRefused(IrregularEntriesAnyHostAllows());
}

TEST(HostEntries, DeviceNodesEndTheRunWithAccessDeniedAndChangeNothing) {
  TempDir probe;
  const std::string why =
      MakeIrregularEntry(IrregularEntry::kDevice, probe.path() / "dev", probe.path() / "outside");
  if (!why.empty()) GTEST_SKIP() << "this host lets no test make a device node (" << why << ")";
  ExpectIrregularEntriesRefused(DeviceEntries());
}
