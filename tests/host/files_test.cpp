#include "host/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/console.h"
#include "host/host.h"
#include "state/run_end.h"
#include "support/irregular_entries.h"
#include "support/test_support.h"
#include "text/checksum.h"

namespace fs = std::filesystem;
using testing_support::DescribeTree;
using testing_support::ListDir;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Captures the console and clears any fault a test left behind.
class FilesTest : public ::testing::Test {
 protected:
  // The capture holds the address of the member out, so TearDown has to release the console before
  // the fixture and its string are destroyed.
  void SetUp() override { CaptureConsole(&out); }
  void TearDown() override {
    // A fault armed for a call that never came is still waiting here, and would otherwise hit the
    // file work of the next test.
    ClearFileFaults();
    // The lock test takes the history lock in this process and ends while holding it, so it is let
    // go here.
    ReleaseHistoryLock();
    ReleaseConsole();
  }
  // The status a call ended the run with, or -1 when it returned.
  template <typename F>
  int StatusOf(F f) {
    // Only RunEnd is caught. Any other exception passes through to the test framework and fails
    // the test instead of being taken for a status.
    try {
      f();
    } catch (const RunEnd& end) {
      return end.status;
    }
    // Cannot be confused with a real ending: a refused lock gives 1, and the runtime errors have
    // positive numbers such as 2 or 101.
    return -1;
  }
  // Each operation on an entry in a history file's place that is no regular
  // file, nor a link to one: refused with access denied, at once, and
  // nothing there or where a link leads is changed.
  void ExpectEveryOperationRefuses(const std::vector<testing_support::IrregularEntryCase>& entries) {
    // The lambdas capture nothing, so they convert to plain function pointers and the table can
    // hold them. Anything an operation needs beyond the path is written into its lambda.
    struct Operation {
      const char* name;
      void (*run)(const std::string& path);
      const char* shown = nullptr;  // the text a message names, when not the path
    } operations[] = {
        {"read", [](const std::string& p) { ReadTextLines(p); }},
        // A quote file swapped after the search: the entry found is opened.
        {"read as found", [](const std::string& p) { ReadTextLines("Q/DATA0129.PRT", ResolvePath(p)); },
         "Q/DATA0129.PRT"},
        {"append", [](const std::string& p) { AppendTextLine(p, "new"); }},
        {"replace", [](const std::string& p) { ReplaceTextFile(p, {"new"}); }},
        {"create", [](const std::string& p) { CreateEmptyFile(p); }},
        {"rename", [](const std::string& p) { RenameFile(p, p + ".NEW"); }},
    };
    // A blocked open or read would hang the suite: the alarm ends it instead.
    ::alarm(60);
    // Each pair of entry and operation gets a directory of its own, so harm done by one operation
    // cannot show up under the tag of the next.
    for (const auto& entry : entries) {
      for (const Operation& operation : operations) {
        std::string tag = std::string(entry.name) + ", " + operation.name;
        TempDir work;
        ASSERT_EQ(testing_support::MakeIrregularEntry(entry.kind, work.path() / "hist" / "sp-h3.prn",
                                                      work.path() / "outside"),
                  "")
            << tag;
        // The snapshot covers the whole work directory, including "outside" where links lead, so a
        // write that went through a link is seen as well.
        const std::string before = DescribeTree(work.path());
        const std::string shown = operation.shown ? operation.shown : work.Sub("HIST/SP-H3.PRN");
        // Captured text piles up across calls; without clearing, the exact comparison below would
        // also see the message of the previous operation.
        out.clear();
        // The entry was made in lower case and is asked for in upper case, so the refusal must
        // come after the lookup that ignores case, and the message must show the path as asked
        // for.
        EXPECT_EQ(StatusOf([&] { operation.run(work.Sub("HIST/SP-H3.PRN")); }), kAccessDenied) << tag;
        EXPECT_EQ(out, "Runtime error 5: access denied: " + shown + "\n") << tag;
        EXPECT_EQ(DescribeTree(work.path()), before) << tag;
      }
    }
    ::alarm(0);
  }
  // Everything written to the console since the last clear. Tests that expect a message clear it
  // first when an earlier call may have written one.
  std::string out;
  // A fresh directory for each test, removed when the fixture is destroyed, which is after
  // TearDown has run.
  TempDir tmp;
};

// Turns the fixed-width lines into strings that can be compared in one go. Embedded NUL bytes
// survive: the reader test expects a line of four bytes with a NUL as its second.
std::vector<std::string> Strings(const TextLines& t) {
  std::vector<std::string> s;
  for (const Text80& line : t.lines) s.push_back(line.Str());
  return s;
}

// The names a search shows, and the host names of the entries behind them.
std::vector<std::string> Names(const std::vector<FoundFile>& found) {
  std::vector<std::string> names;
  for (const FoundFile& f : found) names.push_back(f.name);
  return names;
}

// Keeps only the last component of each host path, so expected values need not contain the name of
// the temporary directory, which changes with each run.
std::vector<std::string> HostNames(const std::vector<FoundFile>& found) {
  std::vector<std::string> names;
  for (const FoundFile& f : found) names.push_back(fs::path(f.hostPath).filename().string());
  return names;
}

// The mask 07777 drops the file type bits and keeps the permission bits with setuid, setgid and
// sticky. Since stat follows links, the mode is that of a link's target.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace

TEST(WildcardMatch, FollowsDosRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"DATA????.PRT", "DATA0129.PRT", true},
      {"DATA????.PRT", "data0129.prt", true},
      {"DATA????.PRT", "DATA12.PRT", true},  // ? matches nothing at the end of its part
      {"DATA????.PRT", "DATA01234.PRT", false},
      {"DATA????.PRT", "DATA0129.PRN", false},
      {"DATA?9.PRT", "DATA9.PRT", false},  // ? inside the part needs a character
      {"F??????.PRN", "F930129.PRN", true},
      {"F??????.PRN", "FX.PRN", true},
      {"F??????.PRN", "G930129.PRN", false},
      {"*.PRN", "SP-H3.PRN", true},
      {"*.PRN", "sp-h3.prn", true},
      {"*.PRN", "SP-H3.PRNX", false},
      {"*.PRN", "PRN", false},
      {"SP*.PRN", "SP-H3.PRN", true},
      {"SP*.PRN", "SPU.PRN", true},
      {"SP*.PRN", "S.PRN", false},
      {"sp*.prn", "SP-U3.PRN", true},
      {"*.*", "README", true},
      {"*", "README", true},
      {"*", "SP-H3.PRN", false},  // no extension in the pattern: none in the name
      {"README", "readme", true},
      {"README.", "README", true},
      {"A.B.*", "a.b.c", true},  // split at the last dot
      {"?.PRN", "AB.PRN", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

// The two masks are told apart by entries of every kind side by side: plain files, a dot file, a
// directory, a link to a file and a link to nothing.
TEST_F(FilesTest, FindFilesAppliesAttributeMasksAndUpperCasesInByteOrder) {
  WriteFile(tmp.path() / "sp-h3.prn", "x");
  WriteFile(tmp.path() / "CU.PRN", "x");
  WriteFile(tmp.path() / "$DJ.prn", "x");
  // A name with a leading dot counts as hidden: the archive mask leaves it out, the mask for any
  // attribute brings it back.
  WriteFile(tmp.path() / ".hidden.prn", "x");
  WriteFile(tmp.path() / "notes.txt", "x");
  fs::create_directory(tmp.path() / "dir.prn");
  // A link is judged by what it leads to. This one leads to a regular file and passes the archive
  // mask; the dangling one below has no file behind it and shows only under kAttrAny.
  fs::create_symlink("CU.PRN", tmp.path() / "link.prn");
  fs::create_symlink("missing", tmp.path() / "dangling.prn");

  // Order is by byte value of the upper-cased name, so $ (0x24) comes before the letters, and in
  // the wider list the dot (0x2E) falls between them.
  EXPECT_EQ(Names(FindFiles(tmp.Sub("*.PRN"), kAttrArchive)),
            (std::vector<std::string>{"$DJ.PRN", "CU.PRN", "LINK.PRN", "SP-H3.PRN"}));
  EXPECT_EQ(Names(FindFiles(tmp.Sub("*.PRN"), kAttrAny)),
            (std::vector<std::string>{"$DJ.PRN", ".HIDDEN.PRN", "CU.PRN", "DANGLING.PRN", "DIR.PRN",
                                      "LINK.PRN", "SP-H3.PRN"}));
  // A search without wildcards also goes through the listing: the name comes back in upper case,
  // the host path in the spelling on disk.
  EXPECT_EQ(FindFiles(tmp.Sub("SP-H3.PRN"), kAttrArchive),
            (std::vector<FoundFile>{{"SP-H3.PRN", tmp.Sub("sp-h3.prn")}}));
  // A directory that does not exist gives an empty result, not a runtime error.
  EXPECT_TRUE(FindFiles(tmp.Sub("nowhere/*.PRN"), kAttrAny).empty());
}

// Needs a file system that keeps names differing only in letter case apart, as Linux file systems
// usually do.
TEST_F(FilesTest, FindFilesHandsBackTheEntryBehindEachNameAndLetterCaseTwinsApart) {
  for (const char* name : {"data0128.prt", "DATA0129.PRT", "DATA0128.PRT", "Data0128.prt"}) {
    // Each file holds its own name, so reading it later proves which entry was really opened.
    WriteFile(tmp.path() / "q" / name, std::string(name) + "\r\n");
  }
  std::vector<FoundFile> found = FindFiles(tmp.Sub("Q/DATA*.PRT"), kAttrArchive);
  // Three entries share one shown name. Equal names are ordered by host name in byte order, where
  // upper case sorts before lower: DATA, then Data, then data.
  EXPECT_EQ(Names(found),
            (std::vector<std::string>{"DATA0128.PRT", "DATA0128.PRT", "DATA0128.PRT", "DATA0129.PRT"}));
  EXPECT_EQ(HostNames(found),
            (std::vector<std::string>{"DATA0128.PRT", "Data0128.prt", "data0128.prt", "DATA0129.PRT"}));
  // Each twin reads its own entry; a message names it as the program shows it.
  for (const FoundFile& f : found) {
    EXPECT_EQ(Strings(ReadTextLines(tmp.Sub("Q/") + f.name, f.hostPath)),
              std::vector<std::string>{fs::path(f.hostPath).filename().string()})
        << f.hostPath;
  }
  fs::remove(tmp.path() / "q" / "data0128.prt");
  // found[2] is data0128.prt, just removed. Its two twins would still match the shown name, so
  // this proves that a read given a host path opens that entry or fails, and never falls back to a
  // twin.
  EXPECT_EQ(StatusOf([&] { ReadTextLines(tmp.Sub("Q/DATA0128.PRT"), found[2].hostPath); }), kFileNotFound);
  EXPECT_EQ(out, "Runtime error 2: file not found: " + tmp.Sub("Q/DATA0128.PRT") + "\n");
}

// Both searches must lead to the same lower-case directory and entry: one with a plain upper-case
// path, the other with a drive letter and backslashes after a prefix of forward slashes.
TEST_F(FilesTest, FindFilesResolvesTheDirectoryAsDosDoes) {
  WriteFile(tmp.path() / "hist" / "data0129.prt", "x");
  std::string upperDir = tmp.Sub("HIST");
  std::string dosForm = "C:" + tmp.path().string() + "\\HIST\\DATA????.PRT";
  const std::vector<FoundFile> expected = {{"DATA0129.PRT", tmp.Sub("hist/data0129.prt")}};
  EXPECT_EQ(FindFiles(upperDir + "/*.PRT", kAttrArchive), expected);
  EXPECT_EQ(FindFiles(dosForm, kAttrArchive), expected) << dosForm;
}

// The directory keeps its final separator or colon and the extension keeps its dot, so dir, name
// and ext joined give the path back. A dot inside a directory, as in DIR.X/README, starts no
// extension.
TEST(SplitPath, CutsAtLastSeparatorOrColonAndLastDot) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
    const char* ext;
  } cases[] = {
      {"C:\\DATA\\SP-H3.PRN", "C:\\DATA\\", "SP-H3", ".PRN"},
      {"A:DATA*.PRT", "A:", "DATA*", ".PRT"},
      {"hist/sp.h3.prn", "hist/", "sp.h3", ".prn"},
      {"README", "", "README", ""},
      {"DIR.X/README", "DIR.X/", "README", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    PathParts p = SplitPath(c.path);
    EXPECT_EQ(p.dir, c.dir) << c.path;
    EXPECT_EQ(p.name, c.name) << c.path;
    EXPECT_EQ(p.ext, c.ext) << c.path;
  }
  EXPECT_TRUE(IsSeparator('\\'));
  EXPECT_TRUE(IsSeparator('/'));
  // The colon ends a directory part for SplitPath, as in A:DATA*.PRT, yet it is no separator.
  EXPECT_FALSE(IsSeparator(':'));
}

TEST_F(FilesTest, ResolvePathFindsComponentsIgnoringCase) {
  WriteFile(tmp.path() / "hist" / "sp-h3.prn", "x");
  // Two spellings of one name, neither of them the CU.PRN asked for later. Cu.prn must win that
  // lookup, since C (0x43) comes before c (0x63); asking for cU.prn exactly must give cU.prn.
  WriteFile(tmp.path() / "hist" / "Cu.prn", "x");
  WriteFile(tmp.path() / "hist" / "cU.prn", "x");
  std::string base = tmp.path().string();
  // The same base with backslashes throughout, to show that every separator of a path is
  // understood, not just the last ones.
  std::string dosBase = base;
  for (char& c : dosBase) {
    if (c == '/') c = '\\';
  }
  // A component that is found takes its spelling from the disk; one that is not stays as typed. So
  // HIST/NEW.PRN becomes hist/NEW.PRN, where a new file could be made, and everything under the
  // missing NOPE is left unchanged. A final slash is kept.
  struct Case {
    std::string path;
    std::string host;
  } cases[] = {
      {base + "/HIST/SP-H3.PRN", base + "/hist/sp-h3.prn"},
      {"C:" + dosBase + "\\HIST\\SP-H3.PRN", base + "/hist/sp-h3.prn"},
      {"c:" + base + "/hist/sp-h3.prn", base + "/hist/sp-h3.prn"},
      {base + "/HIST/", base + "/hist/"},
      {base + "/HIST/CU.PRN", base + "/hist/Cu.prn"},  // first in byte order
      {base + "/hist/cU.prn", base + "/hist/cU.prn"},  // the exact name first
      {base + "/HIST/NEW.PRN", base + "/hist/NEW.PRN"},
      {base + "/NOPE/NEW.PRN", base + "/NOPE/NEW.PRN"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolvePath(c.path), c.host) << c.path;
}

TEST_F(FilesTest, TheHistoryDirectoryIsFoundFromWhatWasTyped) {
  for (const char* dir : {"hist", "HIST", "Hist"}) WriteFile(tmp.path() / dir / "SP-H3.PRN", dir);
  // Upper-casing makes the three directories look the same, so the shown path alone cannot tell
  // which was meant. The spelling the user typed has to decide.
  std::string shown = UpperString(tmp.Sub("hist/"));
  struct Case {
    const char* typed;
    const char* used;
  } cases[] = {
      {"hist/", "hist"},
      {"HIST/", "HIST"},
      {"Hist\\", "Hist"},
      {"hIST/", "HIST"},  // no exact spelling: the first ignoring case, in byte order
  };
  for (const Case& c : cases) {
    // Ties the shown upper-case directory to what was typed. Each pass replaces the previous tie,
    // and lookups and searches through the shown path must follow it.
    SetTypedDirectory(shown, tmp.Sub("") + c.typed);
    const std::string used = tmp.Sub(c.used);
    EXPECT_EQ(ResolvePath(shown + "SP-H3.PRN"), used + "/SP-H3.PRN") << c.typed;
    // A file that does not exist yet must land in the typed directory too, or new contracts would
    // end up beside the wrong twin.
    EXPECT_EQ(ResolvePath(shown + "NEW.PRN"), used + "/NEW.PRN") << c.typed;
    EXPECT_EQ(ResolvePath(shown), used + "/") << c.typed;
    EXPECT_EQ(FindFiles(shown + "*.PRN", kAttrArchive),
              (std::vector<FoundFile>{{"SP-H3.PRN", used + "/SP-H3.PRN"}}))
        << c.typed;
  }
  // Empty strings drop the tie, which would otherwise outlast this test. The lookup then falls
  // back to the general rule, and HIST is taken because it matches exactly.
  SetTypedDirectory("", "");
  EXPECT_EQ(ResolvePath(shown + "SP-H3.PRN"), tmp.Sub("HIST/SP-H3.PRN"));
}

TEST_F(FilesTest, ResolvePathSeesFilesMadeBehindItsBackAndItsOwnCreates) {
  std::string dir = tmp.Sub("hist");
  fs::create_directory(dir);
  EXPECT_EQ(ResolvePath(tmp.Sub("HIST/A.PRN")), dir + "/A.PRN");  // listing read, empty
  // Written past the file layer, so nothing tells the resolver about it. A listing kept from the
  // lookup above and not checked again would give B.PRN as typed.
  WriteFile(dir + "/b.prn", "x");
  EXPECT_EQ(ResolvePath(tmp.Sub("HIST/B.PRN")), dir + "/b.prn");
  CreateEmptyFile(dir + "/c.prn");
  EXPECT_EQ(ResolvePath(tmp.Sub("HIST/C.PRN")), dir + "/c.prn");
  // After a rename through the layer the old name must be gone from the lookup as well as the new
  // one present: C.PRN comes back as typed, D.PRN as the d.prn on disk.
  RenameFile(dir + "/c.prn", dir + "/d.prn");
  EXPECT_EQ(ResolvePath(tmp.Sub("HIST/C.PRN")), dir + "/C.PRN");
  EXPECT_EQ(ResolvePath(tmp.Sub("HIST/D.PRN")), dir + "/d.prn");
}

// The answer is really whether opening failed for want of that one file. Any other outcome, be it
// a missing directory, too few handles or no permission, counts as existing.
TEST_F(FilesTest, FileExistsIsFalseOnlyForAFileMissingFromAnExistingDirectory) {
  WriteFile(tmp.path() / "here.prn", "x");
  fs::create_directory(tmp.path() / "sub");
  EXPECT_TRUE(FileExists(tmp.Sub("HERE.PRN")));
  EXPECT_FALSE(FileExists(tmp.Sub("GONE.PRN")));
  EXPECT_TRUE(FileExists(tmp.Sub("NODIR/GONE.PRN")));     // path not found
  EXPECT_TRUE(FileExists(tmp.Sub("HERE.PRN/GONE.PRN")));  // a file as directory
  EXPECT_TRUE(FileExists(tmp.Sub("sub")));                // a directory opens
  // The file is missing, yet the staged error hides that, so the answer turns to true.
  InjectFileFault(FileOperation::kOpen, 1, EMFILE);
  EXPECT_TRUE(FileExists(tmp.Sub("GONE.PRN")));  // no free handle
  InjectFileFault(FileOperation::kOpen, 1, EACCES);
  EXPECT_TRUE(FileExists(tmp.Sub("GONE.PRN")));
  // Asking must leave no trace: the directory still holds just the two entries made at the start.
  EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"here.prn", "sub"}));
}

// Within a view the answers may come from a listing already at hand; these rows make sure that
// they stay the same as those of a real open.
TEST_F(FilesTest, FileExistsGivesTheSameAnswersInsideAFolderView) {
  WriteFile(tmp.path() / "here.prn", "x");
  WriteFile(tmp.path() / "other.prn", "x");
  fs::create_directory(tmp.path() / "sub");
  struct Row {
    const char* name;
    std::string path;
    int fault;  // errno of a failed open, 0 for none
    bool exists;
  } rows[] = {
      {"regular file", tmp.Sub("HERE.PRN"), 0, true},
      {"missing", tmp.Sub("GONE.PRN"), 0, false},
      {"missing, no free handle", tmp.Sub("GONE.PRN"), EMFILE, true},
      {"missing, no right to look", tmp.Sub("GONE.PRN"), EACCES, true},
      {"regular file, no right to open", tmp.Sub("HERE.PRN"), EACCES, true},
      {"directory", tmp.Sub("sub"), 0, true},
      {"no directory", tmp.Sub("NODIR/GONE.PRN"), 0, true},
  };
  for (const Row& row : rows) {
    FolderView view;
    // Asking for another file first gets the listing loaded. It has to happen before the fault is
    // armed, or this open could use the fault up.
    EXPECT_TRUE(FileExists(tmp.Sub("OTHER.PRN"))) << row.name;  // the listing, compared in this view
    if (row.fault != 0) InjectFileFault(FileOperation::kOpen, 1, row.fault);
    EXPECT_EQ(FileExists(row.path), row.exists) << row.name;
    // An answer reached without an open leaves the fault armed, and it would then spoil the next
    // row.
    ClearFileFaults();
  }
  EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"here.prn", "other.prn", "sub"}));
}

TEST_F(FilesTest, EachFolderViewSeesWhatAnotherProcessChangedBeforeIt) {
  {
    // The inner block ends the view. What it saw, here that the file is missing, must not carry
    // over to the next one.
    FolderView view;
    EXPECT_FALSE(FileExists(tmp.Sub("ESA.PRN")));
  }
  WriteFile(tmp.path() / "esa.prn", "a\r\n");  // another letter case: only the listing finds it
  {
    FolderView view;
    EXPECT_TRUE(FileExists(tmp.Sub("ESA.PRN")));
    // The append inside a view must reach the lower-case entry. Had it made an ESA.PRN of its own,
    // the content check on esa.prn below would fail.
    AppendTextLine(tmp.Sub("ESA.PRN"), "b");
  }
  EXPECT_EQ(ReadFile(tmp.path() / "esa.prn"), "a\r\nb\r\n");
  // Removed between two views, the opposite change: the last view must not still believe in the
  // file.
  fs::remove(tmp.path() / "esa.prn");
  {
    FolderView view;
    EXPECT_FALSE(FileExists(tmp.Sub("ESA.PRN")));
  }
}

TEST_F(FilesTest, TheFileAnExistenceTestOpenedNeverOutlivesAChangeOfItsEntry) {
  // Each change between the test and the append replaces the entry: an
  // append through the file the test opened would be lost with it.
  struct Row {
    const char* name;
    void (*change)(const std::string& dir);
    std::string after;
  } rows[] = {
      {"replaced whole", [](const std::string& d) { ReplaceTextFile(d + "/A.PRN", {"x"}); }, "x\r\nnew\r\n"},
      {"renamed away, created anew",
       [](const std::string& d) {
         RenameFile(d + "/A.PRN", d + "/B.PRN");
         CreateEmptyFile(d + "/A.PRN");
       },
       "new\r\n"},
      {"read, then replaced",
       [](const std::string& d) {
         ReadTextLines(d + "/A.PRN");
         ReplaceTextFile(d + "/A.PRN", {"y"});
       },
       "y\r\nnew\r\n"},
  };
  // In the second row the old A.PRN has become B.PRN and the new one is empty, so only the
  // appended line may be there. An "a" in front of it, or no line at all, would mean that the
  // append went to the old file.
  for (const Row& row : rows) {
    TempDir work;
    WriteFile(work.path() / "A.PRN", "a\r\n");
    // This call is the one that may leave the file open for the append to come, so it has to run
    // before the change.
    ASSERT_TRUE(FileExists(work.Sub("A.PRN"))) << row.name;
    row.change(work.path().string());
    AppendTextLine(work.Sub("A.PRN"), "new");
    EXPECT_EQ(ReadFile(work.path() / "A.PRN"), row.after) << row.name;
  }
}

// CR LF, a lone CR and a lone LF each end a line, and text is cut at 80 characters. LF CR is two
// ends: in "a\n\rb" the LF ends "a", the CR ends an empty line, and "b" follows. A line end at the
// very end of the file adds no empty line.
TEST_F(FilesTest, ReadTextLinesSplitsCutsAndStopsAtCtrlZ) {
  std::string longLine(100, 'x');
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\n\r\n", {"a", ""}},
      {"a\nb\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"no end", {"no end"}},
      {longLine + "\r\nnext", {std::string(80, 'x'), "next"}},
      {"a\r\nb\x1a"
       "c\r\nd\r\n",
       {"a", "b"}},
      {"a\r\n\x1a\r\n", {"a"}},
      {std::string("n\0ul\r\n", 6), {std::string("n\0ul", 4)}},
      // Read in blocks of 64 KiB: a CR LF across a block's edge is one line
      // end, and a line longer than a block is still one line.
      {std::string(65535, 'x') + "\r\nb", {std::string(80, 'x'), "b"}},
      {std::string(200000, 'x') + "\nb", {std::string(80, 'x'), "b"}},
      {std::string(80, 'x') + "\r\n" + std::string(81, 'y'), {std::string(80, 'x'), std::string(80, 'y')}},
      // A line begun in one block and ended in the next; CR as a block's last
      // byte; a Ctrl-Z as the next block's first byte.
      {std::string(65530, 'x') + "\r\nabcdefgh\r\nc", {std::string(80, 'x'), "abcdefgh", "c"}},
      {std::string(65534, '\n') + "ab\r\nc",
       [] {
         // The 65534 line feeds fill offsets 0 to 65533 and give as many empty lines. Then "ab"
         // takes the last two bytes of the block, and the CR LF that ends it opens the next block.
         std::vector<std::string> v(65534, "");
         v.push_back("ab");
         v.push_back("c");
         return v;
       }()},
      {std::string(65535, 'x') + "\r" + "\x1a" + "more", {std::string(80, 'x')}},
      {std::string(65533, '\n') + "abc\x1a"
                                  "d",
       [] {
         // Here "abc" fills offsets 65533 to 65535 and the Ctrl-Z is the first byte of the second
         // block. The line carried over must still be delivered, though nothing but the mark
         // follows it.
         std::vector<std::string> v(65533, "");
         v.push_back("abc");
         return v;
       }()},
  };
  for (const Case& c : cases) {
    WriteFile(tmp.path() / "t.prn", c.bytes);
    TextLines t = ReadTextLines(tmp.Sub("T.PRN"));
    EXPECT_EQ(Strings(t), c.lines) << testing::PrintToString(c.bytes);
    EXPECT_EQ(t.readError, 0) << testing::PrintToString(c.bytes);
  }
}

// The line rules applied one byte at a time, for the reader to agree with.
std::vector<std::string> LinesByTheRules(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string line;
  // Set while text has been seen since the last line end, so that data stopping right after a line
  // end adds no empty line, while text without an end still counts as a line.
  bool inLine = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    // Ctrl-Z ends the data, not the line in progress: the push after the loop still delivers the
    // text before it.
    if (c == '\x1a') break;
    if (c == '\r' || c == '\n') {
      // The cut is made when the line is complete, so the rest of a long line is dropped and does
      // not start a second line.
      lines.push_back(line.substr(0, 80));
      line.clear();
      inLine = false;
      // An LF right after a CR belongs to the same line end. The bound is tested first because the
      // CR may be the last byte. LF followed by CR is not joined.
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      continue;
    }
    line += c;
    inLine = true;
  }
  if (inLine) lines.push_back(line.substr(0, 80));
  return lines;
}

TEST_F(FilesTest, ReadTextLinesAgreesWithTheLineRulesAcrossBlockEdges) {
  // Line ends, Ctrl-Z and long lines land at every offset of the reader's
  // steps of several bytes, and near its 64 KiB block edge.
  std::mt19937 random(20240214);
  // The length is given because the text contains a NUL, at which a plain literal would stop. CR
  // and LF stand twice, so four picks in ten are line ends.
  const std::string alphabet = std::string("\r\n\r\n,. \0\xff\t", 10);
  for (int round = 0; round < 60; ++round) {
    std::string bytes;
    // The first 20 rounds are short, below 300 bytes. The others aim at 65336 to 65735 bytes, so
    // the 64 KiB edge at 65536 falls near the end of the data, before or after it.
    const size_t size = round < 20 ? random() % 300 : 65536 - 200 + random() % 400;
    while (bytes.size() < size) {
      if (random() % 2 == 0) {
        // Runs of up to 89 equal digits give lines on both sides of the 80 character cut, and runs
        // that follow each other without a line end make longer ones.
        bytes.append(random() % 90, static_cast<char>('0' + random() % 10));
      } else {
        bytes += alphabet[random() % alphabet.size()];
      }
    }
    // Now and then a Ctrl-Z, late enough to leave lines over a block edge.
    if (round % 4 == 3) bytes[bytes.size() - 1 - random() % std::min<size_t>(bytes.size(), 300)] = '\x1a';
    // The generator has a fixed seed and its sequence is set by the C++ standard, so the round
    // number alone is enough to reproduce a failure.
    const std::string tag = "round " + std::to_string(round);
    WriteFile(tmp.path() / "t.prn", bytes);
    TextLines t = ReadTextLines(tmp.Sub("T.PRN"));
    EXPECT_EQ(Strings(t), LinesByTheRules(bytes)) << tag;
    EXPECT_EQ(t.readError, 0) << tag;
  }
}

TEST_F(FilesTest, ReadTextLinesKeepsTheLinesBeforeAReadError) {
  // More than one read's worth, so that the second read can fail.
  std::string content;
  // 2000 lines of 42 bytes are 84000 bytes, more than one block of 65536, so a second read is
  // needed.
  for (int i = 0; i < 2000; ++i) content += std::string(40, static_cast<char>('a' + i % 26)) + "\r\n";
  WriteFile(tmp.path() / "t.prn", content);
  InjectFileFault(FileOperation::kRead, 2, EIO);
  TextLines t = ReadTextLines(tmp.Sub("T.PRN"));
  // A read error is handed back in the result and not thrown, so the caller gets the lines read so
  // far as well as the error.
  EXPECT_EQ(t.readError, kReadError);
  // The first block holds 1560 whole lines (65536 / 42). The bounds are looser, so the test does
  // not depend on the exact block size.
  EXPECT_GT(t.lines.size(), 0u);
  EXPECT_LT(t.lines.size(), 2000u);
  EXPECT_EQ(t.lines[0].Str(), std::string(40, 'a'));
}

TEST_F(FilesTest, FailedOpensRaiseTheirRuntimeErrors) {
  std::string missing = tmp.Sub("GONE.PRN");
  // The directory exists and only the file is missing: error 2. Below, the HIST directory itself
  // is missing from the working directory, which is error 3.
  EXPECT_EQ(StatusOf([&] { ReadTextLines(missing); }), kFileNotFound);
  EXPECT_EQ(out, "Runtime error 2: file not found: " + missing + "\n");
  out.clear();
  EXPECT_EQ(StatusOf([&] { ReadTextLines("HIST\\SP-H3.PRN"); }), kPathNotFound);
  EXPECT_EQ(out, "Runtime error 3: path not found: HIST\\SP-H3.PRN\n");
  out.clear();
  // Without the fault this append would meet a missing file. The errno of the failed open decides
  // the error, so too many open files must be reported.
  InjectFileFault(FileOperation::kOpen, 1, EMFILE);
  EXPECT_EQ(StatusOf([&] { AppendTextLine(missing, "x"); }), kTooManyOpenFiles);
  EXPECT_EQ(out, "Runtime error 4: too many open files: " + missing + "\n");
}

TEST_F(FilesTest, RaiseRuntimeErrorWritesItsLineOnALineOfItsOwn) {
  // Leaves the cursor in the middle of a line. The message must then begin with a line break,
  // which the expected text shows after "partial".
  Write("partial");
  EXPECT_EQ(StatusOf([] { RaiseRuntimeError(kWriteError, "C:\\DATA\\SYMBOLS.LST"); }), kWriteError);
  EXPECT_EQ(out, "partial\nRuntime error 101: disk write error: C:\\DATA\\SYMBOLS.LST\n");
  struct Case {
    int error;
    const char* meaning;
  } cases[] = {{2, "file not found"}, {3, "path not found"},    {4, "too many open files"},
               {5, "access denied"},  {100, "disk read error"}, {101, "disk write error"}};
  for (const Case& c : cases) EXPECT_EQ(ErrorMeaning(c.error), c.meaning) << c.error;
}

TEST_F(FilesTest, AppendTextLineStartsALineOfItsOwn) {
  // More than 80 bytes after the mark, so the mark is not to be found by looking at the last few
  // bytes only.
  std::string tail90(90, 'y');
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {"", "new\r\n"},
      {"a\r\n", "a\r\nnew\r\n"},
      {"a\n", "a\nnew\r\n"},
      {"a", "a\r\nnew\r\n"},
      {"a\r\n\x1a", "a\r\nnew\r\n"},
      {"a\x1a\x1a", "a\r\nnew\r\n"},
      {"a\r\n\x1a" + tail90, "a\r\nnew\r\n"},  // the rest after the mark goes too
      {"\x1a", "new\r\n"},
  };
  // Text from the first Ctrl-Z on is dropped, then CR LF is added if what is left does not end in
  // a line end, then comes the record. So "a", Ctrl-Z, Ctrl-Z becomes "a", gains CR LF, and "new"
  // follows. A lone LF is accepted as a line end and stays as it is.
  for (const Case& c : cases) {
    WriteFile(tmp.path() / "a.prn", c.before);
    AppendTextLine(tmp.Sub("A.PRN"), "new");
    EXPECT_EQ(ReadFile(tmp.path() / "a.prn"), c.after) << testing::PrintToString(c.before);
  }
}

TEST_F(FilesTest, AppendTextLineStartsAtTheFirstCtrlZWhereverItStands) {
  // Every read stops at the first Ctrl-Z: a record after it would be lost.
  const std::string chunk(65535, 'x');
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"far before the end", "a\r\n\x1a" + std::string(5000, 'z') + "\r\n", "a\r\nnew\r\n"},
      {"after a line without its end", "a\x1a" + std::string(200, 'z'), "a\r\nnew\r\n"},
      {"first byte of the file",
       "\x1a"
       "a\r\n\x1a",
       "new\r\n"},
      {"first byte of a later read, after a line end",
       chunk + "\n\x1a"
               "zz",
       chunk + "\nnew\r\n"},
      {"first byte of a later read, inside a line",
       chunk + "y\x1a"
               "zz",
       chunk + "y\r\nnew\r\n"},
  };
  // With 65535 bytes and one more before it, the mark sits at offset 65536, first in the second
  // block. Whether CR LF is needed then depends on the last byte of the block before: no after the
  // line feed, yes after the "y".
  for (const Case& c : cases) {
    WriteFile(tmp.path() / "a.prn", c.before);
    AppendTextLine(tmp.Sub("A.PRN"), "new");
    EXPECT_EQ(ReadFile(tmp.path() / "a.prn"), c.after) << c.name;
  }
  // Appends in a row, and a mark written behind the program's back between them.
  WriteFile(tmp.path() / "a.prn", "a\r\n");
  // The second append must start where the first one ended, with no blank line and nothing lost
  // between them.
  AppendTextLine(tmp.Sub("A.PRN"), "b");
  AppendTextLine(tmp.Sub("A.PRN"), "c");
  EXPECT_EQ(ReadFile(tmp.path() / "a.prn"), "a\r\nb\r\nc\r\n");
  WriteFile(tmp.path() / "a.prn",
            "a\r\n\x1a"
            "b\r\nc\r\n");
  // The file was rewritten from outside since the last append, now with a mark after "a". An end
  // of data remembered from then would be wrong, so the append has to look again.
  AppendTextLine(tmp.Sub("A.PRN"), "d");
  EXPECT_EQ(ReadFile(tmp.path() / "a.prn"), "a\r\nd\r\n");
}

TEST_F(FilesTest, FailedAppendLeavesTheFileAsItWas) {
  // The empty file was there before the run: it stays.
  const std::string cases[] = {"a\r\n", "a\r\n\x1a" + std::string(60, 'q'), "a",
                               "a\x1a" + std::string(3000, 'q'), ""};
  for (const std::string& before : cases) {
    WriteFile(tmp.path() / "a.prn", before);
    // The first write fails as on a full disk. Where a Ctrl-Z tail has to go for the new record,
    // the tail must still be there afterwards, byte for byte.
    InjectFileFault(FileOperation::kWrite, 1, ENOSPC);
    EXPECT_EQ(StatusOf([&] { AppendTextLine(tmp.Sub("A.PRN"), "new"); }), kWriteError)
        << testing::PrintToString(before);
    EXPECT_EQ(ReadFile(tmp.path() / "a.prn"), before) << testing::PrintToString(before);
  }
}

TEST_F(FilesTest, ReplaceTextFileWritesCrLfAndKeepsPermissionBits) {
  std::string path = tmp.Sub("sp-h3.prn");
  WriteFile(path, "old\r\n");
  ::chmod(path.c_str(), 0640);
  // Asked for in upper case, the replacement must take over the lower-case entry, its spelling and
  // its mode. The listing below would show a second entry or a temporary file left over.
  ReplaceTextFile(tmp.Sub("SP-H3.PRN"), {"930129,1", "930130,2"});
  EXPECT_EQ(ReadFile(path), "930129,1\r\n930130,2\r\n");
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"sp-h3.prn"}));

  // No lines means a file of no bytes, without a stray line end, and a target that does not exist
  // yet is created under the name given.
  ReplaceTextFile(tmp.Sub("NEW.PRN"), {});
  EXPECT_EQ(ReadFile(tmp.path() / "NEW.PRN"), "");
}

TEST_F(FilesTest, TextFileHoldsOnlyTheVeryBytesAReplacementWouldWrite) {
  // Lines long enough that the comparison spans more than one block.
  const std::vector<std::string> longLines(1200, std::string(79, 'x'));
  std::string longBytes;
  for (const std::string& line : longLines) longBytes += line + "\r\n";
  const struct {
    const char* name;
    std::string bytes;  // the file's; none where empty and absent is set
    bool absent;
    std::vector<std::string> lines;
    bool holds;
  } rows[] = {
      {"the same bytes", "A\r\nB\r\n", false, {"A", "B"}, true},
      {"no lines, an empty file", "", false, {}, true},
      {"the same lines ended by LF", "A\nB\n", false, {"A", "B"}, false},
      {"one byte different, the same size", "A\r\nC\r\n", false, {"A", "B"}, false},
      {"a byte more at the end", "A\r\nB\r\n\x1a", false, {"A", "B"}, false},
      {"the last line end missing", "A\r\nB", false, {"A", "B"}, false},
      {"many blocks, the same", longBytes, false, longLines, true},
      {"many blocks, the last byte different", longBytes.substr(0, longBytes.size() - 1) + "!", false,
       longLines, false},
      {"no file", "", true, {"A"}, false},
  };
  for (const auto& row : rows) {
    const std::string path = tmp.Sub("symbols.lst");
    ::unlink(path.c_str());
    if (!row.absent) WriteFile(path, row.bytes);
    // The views point into the strings of the row, which live as long as the loop over the table.
    std::vector<std::string_view> lines(row.lines.begin(), row.lines.end());
    EXPECT_EQ(TextFileHolds(tmp.Sub("Symbols.Lst"), lines), row.holds) << row.name;
  }
  // The last row left no file, and fs::remove treats a missing path as nothing to do, so the name
  // is free for the directory.
  fs::remove(tmp.path() / "symbols.lst");
  fs::create_directory(tmp.path() / "symbols.lst");
  // An empty list of lines would equal an empty file, so the answer here has to come from the kind
  // of entry and not from its content.
  EXPECT_FALSE(TextFileHolds(tmp.Sub("Symbols.Lst"), {})) << "a folder";
  ASSERT_EQ(::mkfifo(tmp.Sub("FIFO.LST").c_str(), 0600), 0);
  EXPECT_FALSE(TextFileHolds(tmp.Sub("FIFO.LST"), {})) << "a FIFO, not waited on";
}

TEST_F(FilesTest, AWriteProtectedFileIsNeitherRewrittenNorAppendedTo) {
  // No write bit for the owner is write-protected, whoever runs (root too),
  // whatever the bits of group and others say.
  const mode_t modes[] = {0444, 0555, 0466, 0044};
  std::string path = tmp.Sub("sp-h3.prn");
  for (mode_t mode : modes) {
    for (bool append : {false, true}) {
      // The tag shows the mode in decimal: 0444 appears as 292.
      std::string tag = "mode " + std::to_string(mode) + (append ? " append" : " rewrite");
      WriteFile(path, "old\r\n");
      ::chmod(path.c_str(), mode);
      out.clear();
      int status = StatusOf([&] {
        if (append) {
          AppendTextLine(tmp.Sub("SP-H3.PRN"), "new");
        } else {
          ReplaceTextFile(tmp.Sub("SP-H3.PRN"), {"new"});
        }
      });
      EXPECT_EQ(status, kAccessDenied) << tag;
      EXPECT_EQ(out, "Runtime error 5: access denied: " + tmp.Sub("SP-H3.PRN") + "\n") << tag;
      ::chmod(path.c_str(), 0644);
      // The mode has been set back to 0644 first, since under 0044 an ordinary owner could not
      // read the file, nor write it again on the next pass.
      EXPECT_EQ(ReadFile(path), "old\r\n") << tag;
      EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"sp-h3.prn"})) << tag;
    }
  }
}

TEST_F(FilesTest, EntriesThatAreNoRegularFileAreRefusedWithoutBlocking) {
  ExpectEveryOperationRefuses(testing_support::IrregularEntriesAnyHostAllows());
}

TEST_F(FilesTest, DeviceNodesAreRefusedWithoutBeingOpened) {
  TempDir probe;
  // The helper gives an empty string on success and otherwise the reason. Making a device node
  // normally takes special rights, so a failure here skips the test instead of failing it.
  std::string why = testing_support::MakeIrregularEntry(testing_support::IrregularEntry::kDevice,
                                                        probe.path() / "dev", probe.path() / "outside");
  if (!why.empty()) GTEST_SKIP() << "this host lets no test make a device node (" << why << ")";
  ExpectEveryOperationRefuses(testing_support::DeviceEntries());
}

TEST_F(FilesTest, ReplaceTextFileKeepsOwnerGroupAndModeOfAnotherUsersFile) {
  // Giving a file to another user takes root's rights, so for anyone else there is nothing to
  // test.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root may give a file to another user; this test runs as uid " << ::geteuid();
  }
  std::string path = tmp.Sub("sp-h3.prn");
  WriteFile(path, "old\r\n");
  // Plain numbers are enough: chown does not need them to belong to an existing user or group.
  const uid_t owner = 4242;
  const gid_t group = 4343;
  if (::chown(path.c_str(), owner, group) != 0) {
    GTEST_SKIP() << "this file system keeps no other owners: " << std::strerror(errno);
  }
  ::chmod(path.c_str(), 0640);
  // The content arrives in a new file that is renamed into place. Made by root, that file would
  // belong to root unless owner, group and mode are carried over from the old one.
  ReplaceTextFile(tmp.Sub("SP-H3.PRN"), {"new"});
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(ReadFile(path), "new\r\n");
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FilesTest, ReplaceTextFileFitsAPathNearTheHostsLimit) {
  // Folders nested until the history file's path is a few bytes short of
  // PATH_MAX: the temporary file's path beside it would be over the limit.
  std::string dir = tmp.path().string();
  const std::string component(200, 'd');
  // Stops when another folder would leave no room for a slash and a name of 12 characters.
  // PATH_MAX counts the closing NUL, so the longest usable path has PATH_MAX - 1 characters.
  while (dir.size() + 1 + component.size() + 1 + 12 < PATH_MAX - 1) {
    dir += "/" + component;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir.size();
  }
  std::string path = dir + "/";
  // Fills the path up to the limit exactly. With a PATH_MAX of 4096 and a dir of 3900 characters,
  // the path so far is 3901, leaving 4095 - 3901 - 4 = 190 letters before ".prn".
  path += std::string(PATH_MAX - 1 - path.size() - 4, 'n') + ".prn";
  ASSERT_EQ(path.size(), static_cast<size_t>(PATH_MAX - 1));
  WriteFile(path, "old\r\n");
  ReplaceTextFile(path, {"new"});
  EXPECT_EQ(ReadFile(path), "new\r\n");
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{fs::path(path).filename().string()});
}

TEST_F(FilesTest, AFileCreatedEmptyGoesAgainWhenItsFirstWriteFails) {
  struct Case {
    const char* name;
    FileOperation operation;
    bool append;
  } cases[] = {
      {"append", FileOperation::kWrite, true},
      {"rewrite, write", FileOperation::kWrite, false},
      {"rewrite, fsync", FileOperation::kFsync, false},
      {"rewrite, rename", FileOperation::kRename, false},
  };
  auto write = [](const std::string& path, bool append) {
    if (append) {
      AppendTextLine(path, "930129,1");
    } else {
      ReplaceTextFile(path, {"930129,1"});
    }
  };
  for (const Case& c : cases) {
    TempDir work;
    const std::string path = work.Sub("NEW.PRN");
    CreateEmptyFile(path);
    // ENOSPC is used for every operation, so even the failed rename is expected as a write error;
    // with EACCES the same step would be reported as access denied.
    InjectFileFault(c.operation, 1, ENOSPC);
    EXPECT_EQ(StatusOf([&] { write(path, c.append); }), kWriteError) << c.name;
    // The file was created by this run and never got a record, so after the failure the empty file
    // has to go as well, along with any temporary file.
    EXPECT_TRUE(ListDir(work.path()).empty()) << c.name;
    // Written once, it is the run's file like any other: a later failure keeps it.
    CreateEmptyFile(path);
    AppendTextLine(path, "930128,1");
    InjectFileFault(c.operation, 1, ENOSPC);
    EXPECT_EQ(StatusOf([&] { write(path, c.append); }), kWriteError) << c.name;
    // The line from the successful append is real data, so this time the same failure must leave
    // the file in place and unchanged.
    EXPECT_EQ(ReadFile(path), "930128,1\r\n") << c.name;
  }
}

TEST_F(FilesTest, ReplaceTextFileReplacesTheTargetOfASymlink) {
  fs::create_directory(tmp.path() / "real");
  WriteFile(tmp.path() / "real" / "cu.prn", "old\r\n");
  fs::create_symlink("real/cu.prn", tmp.path() / "cu.prn");
  ReplaceTextFile(tmp.Sub("CU.PRN"), {"new"});
  // Renaming the new file over the link itself would turn the link into a regular file and leave
  // the target with its old content.
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "cu.prn"));
  EXPECT_EQ(ReadFile(tmp.path() / "real" / "cu.prn"), "new\r\n");
  EXPECT_EQ(ListDir(tmp.path() / "real"), (std::vector<std::string>{"cu.prn"}));
}

TEST_F(FilesTest, ReplaceTextFileRemovesATemporaryFileLeftByAKilledRun) {
  WriteFile(tmp.path() / "cu.prn", "old\r\n");
  // The temporary name is built from the host spelling: a dot, the file's name and a fixed ending.
  // A leftover under that name must neither block the replacement nor survive it.
  WriteFile(tmp.path() / ".cu.prn.korvane-tmp", "half a file");
  ReplaceTextFile(tmp.Sub("CU.PRN"), {"new"});
  EXPECT_EQ(ReadFile(tmp.path() / "cu.prn"), "new\r\n");
  EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"cu.prn"}));
}

TEST_F(FilesTest, FailedReplacementLeavesTheOldFileAndNoTemporaryFile) {
  // Enough lines for several writes, so that a later write can fail too.
  std::vector<std::string> content(20000, "930129,439.7000,439.7000,436.8000,438.2000,45355,162000");
  std::vector<std::string_view> lines(content.begin(), content.end());
  // Ends in a Ctrl-Z, so a file put back by way of its lines, and not left byte for byte, would be
  // noticed.
  const std::string old = "old\r\n\x1a";
  struct Case {
    FileOperation operation;
    int errnoValue;
    int error;
  } cases[] = {
      {FileOperation::kOpen, EACCES, kAccessDenied},   {FileOperation::kOpen, EMFILE, kTooManyOpenFiles},
      {FileOperation::kOpen, EROFS, kAccessDenied},    {FileOperation::kWrite, ENOSPC, kWriteError},
      {FileOperation::kWrite, EIO, kWriteError},       {FileOperation::kFsync, EIO, kWriteError},
      {FileOperation::kRename, EACCES, kAccessDenied},
  };
  for (const Case& c : cases) {
    // Fails the first call of the operation, then the second and so on, until a replacement gets
    // through before its fault comes up. That way each call of the kind fails once, without the
    // test knowing how many there are.
    for (int nth = 1;; ++nth) {
      WriteFile(tmp.path() / "sp-h3.prn", old);
      out.clear();
      InjectFileFault(c.operation, nth, c.errnoValue);
      int status = StatusOf([&] { ReplaceTextFile(tmp.Sub("SP-H3.PRN"), lines); });
      std::string tag = "operation " + std::to_string(static_cast<int>(c.operation)) + " errno " +
                        std::to_string(c.errnoValue) + " call " + std::to_string(nth);
      // Holds for every outcome, success included: the temporary file must be gone.
      EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"sp-h3.prn"})) << tag;
      if (status == -1) {
        // The fault came after the last call of its kind.
        EXPECT_GT(nth, 1) << tag;
        EXPECT_EQ(ReadFile(tmp.path() / "sp-h3.prn").size(), content.size() * (content[0].size() + 2)) << tag;
        break;
      }
      EXPECT_EQ(status, c.error) << tag;
      const std::string line =
          "Runtime error " + std::to_string(c.error) + ": " + std::string(ErrorMeaning(c.error)) + ": ";
      if (c.operation == FileOperation::kFsync && nth == 2) {
        // The folder's fsync, after the rename: the file is replaced, and the line says so.
        EXPECT_EQ(ReadFile(tmp.path() / "sp-h3.prn").size(), content.size() * (content[0].size() + 2)) << tag;
        EXPECT_EQ(out, line + tmp.Sub("") + " (after " + tmp.Sub("SP-H3.PRN") + " was replaced)\n") << tag;
        continue;
      }
      EXPECT_EQ(ReadFile(tmp.path() / "sp-h3.prn"), old) << tag;
      EXPECT_EQ(out, line + tmp.Sub("SP-H3.PRN") + "\n") << tag;
      // Ends the loop if the fault kept firing for ever, since the only other way out is a
      // replacement that succeeds.
      ASSERT_LT(nth, 100) << tag;
    }
    // The last pass succeeded, so its fault never fired and is still armed.
    ClearFileFaults();
  }
}

TEST_F(FilesTest, DeferredRenamesOfAFolderShareOneFsyncMadeBeforeTheRunEnds) {
  // With this on, a replacement still renames at once, but the fsync of its folder waits until
  // SyncPendingFolders or a runtime error.
  DeferFolderSyncs(true);
  auto replaceBoth = [&] {
    ReplaceTextFile(tmp.Sub("CU.PRN"), {"1"});
    ReplaceTextFile(tmp.Sub("SP-H3.PRN"), {"2"});
  };
  // Done before the fault is armed, because each replacement flushes its own file and would use
  // the fault up.
  replaceBoth();
  // One fsync for the folder: a second one would fail.
  InjectFileFault(FileOperation::kFsync, 2, EIO);
  EXPECT_EQ(StatusOf([] { SyncPendingFolders(); }), -1);
  EXPECT_EQ(ReadFile(tmp.path() / "SP-H3.PRN"), "2\r\n");
  ClearFileFaults();
  // Nothing waits once it is made.
  InjectFileFault(FileOperation::kFsync, 1, EIO);
  EXPECT_EQ(StatusOf([] { SyncPendingFolders(); }), -1);
  ClearFileFaults();

  // It is made, and a failure names the folder and the last file replaced
  // there.
  replaceBoth();
  InjectFileFault(FileOperation::kFsync, 1, EIO);
  out.clear();
  EXPECT_EQ(StatusOf([] { SyncPendingFolders(); }), kWriteError);
  // Both replacements wait on the one folder, and the message names the later of the two,
  // SP-H3.PRN.
  EXPECT_EQ(out, "Runtime error 101: disk write error: " + tmp.Sub("") + " (after " + tmp.Sub("SP-H3.PRN") +
                     " was replaced)\n");
  ClearFileFaults();

  // A run's own error makes the renames durable before its line, and is
  // the one reported.
  replaceBoth();
  out.clear();
  EXPECT_EQ(StatusOf([] { RaiseRuntimeError(kReadError, "X"); }), kReadError);
  EXPECT_EQ(out, "Runtime error 100: disk read error: X\n");
  // The runtime error above has already synced the folder. If it were still waiting, this fault
  // would turn the sync into a write error.
  InjectFileFault(FileOperation::kFsync, 1, EIO);
  EXPECT_EQ(StatusOf([] { SyncPendingFolders(); }), -1);
  // The setting would stay on for later tests, which expect the folder's fsync inside the
  // replacement itself. The fault still armed is cleared by TearDown.
  DeferFolderSyncs(false);
}

TEST_F(FilesTest, RemovePendingTemporaryFileIsANoOpWithoutAReplacement) {
  WriteFile(tmp.path() / "cu.prn", "x");
  ReplaceTextFile(tmp.Sub("CU.PRN"), {"y"});
  // The replacement is finished and its temporary name no longer exists. The cleanup must not go
  // on to remove the file that took its place.
  RemovePendingTemporaryFile();
  EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"cu.prn"}));
}

TEST_F(FilesTest, RenameFileNeverReplacesAFileOfAnyLetterCase) {
  WriteFile(tmp.path() / "spu.prn", "old form");
  WriteFile(tmp.path() / "sp-u3.prn", "current");
  // On a host that tells letter case apart, SP-U3.PRN is free and a plain rename would succeed,
  // leaving two files for one DOS name. The check therefore has to ignore case. The message names
  // the taken target, whereas a missing source is named itself further down.
  EXPECT_EQ(StatusOf([&] { RenameFile(tmp.Sub("SPU.PRN"), tmp.Sub("SP-U3.PRN")); }), kAccessDenied);
  EXPECT_EQ(out, "Runtime error 5: access denied: " + tmp.Sub("SP-U3.PRN") + "\n");
  EXPECT_EQ(ReadFile(tmp.path() / "spu.prn"), "old form");
  EXPECT_EQ(ReadFile(tmp.path() / "sp-u3.prn"), "current");

  // A free target gets exactly the spelling it was given, while the source is found whatever its
  // case.
  RenameFile(tmp.Sub("SPU.PRN"), tmp.Sub("SP-U4.PRN"));
  EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"SP-U4.PRN", "sp-u3.prn"}));
  EXPECT_EQ(ReadFile(tmp.path() / "SP-U4.PRN"), "old form");

  out.clear();
  EXPECT_EQ(StatusOf([&] { RenameFile(tmp.Sub("GONE.PRN"), tmp.Sub("X.PRN")); }), kFileNotFound);
  EXPECT_EQ(out, "Runtime error 2: file not found: " + tmp.Sub("GONE.PRN") + "\n");
  InjectFileFault(FileOperation::kRename, 1, EACCES);
  EXPECT_EQ(StatusOf([&] { RenameFile(tmp.Sub("SP-U4.PRN"), tmp.Sub("X.PRN")); }), kAccessDenied);
  EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"SP-U4.PRN", "sp-u3.prn"}));
}

TEST_F(FilesTest, CreateEmptyFileLeavesAnExistingFileAlone) {
  WriteFile(tmp.path() / "cu.prn", "data");
  // Finds cu.prn ignoring case and does nothing: neither is the data emptied nor a CU.PRN made
  // beside it.
  CreateEmptyFile(tmp.Sub("CU.PRN"));
  CreateEmptyFile(tmp.Sub("SP-H3.PRN"));
  EXPECT_EQ(ReadFile(tmp.path() / "cu.prn"), "data");
  EXPECT_EQ(ReadFile(tmp.path() / "SP-H3.PRN"), "");
  EXPECT_EQ(StatusOf([&] { CreateEmptyFile(tmp.Sub("NODIR/X.PRN")); }), kPathNotFound);
}

TEST_F(FilesTest, LockHistoryDirectoryIsRefusedWhileAnotherProcessHoldsIt) {
  fs::create_directory(tmp.path() / "hist");
  // Two one-way signals: the child writes to ready once it has the lock, and the parent writes to
  // release when the child may end.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // A real second process, because the case under test is another run holding the directory.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The other run: takes the lock, says so, waits to be let go.
    ReleaseConsole();
    LockHistoryDirectory(tmp.Sub("hist/"));
    char c = 'x';
    // The child leaves with _exit on every path, so it never runs the fixture's cleanup, which
    // would delete the directory the parent is still using.
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    if (::read(release[0], &c, 1) < 0) ::_exit(2);
    ::_exit(0);
  }
  char c;
  // Blocks until the child has the lock, so the refusal below does not depend on timing.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Status 1 with a plain sentence, not a numbered runtime error. The child locked "hist/" and
  // this asks for "HIST/": both must come to the same directory.
  EXPECT_EQ(StatusOf([&] { LockHistoryDirectory(tmp.Sub("HIST/")); }), 1);
  EXPECT_EQ(out, "History directory " + tmp.Sub("HIST/") + " is in use by another Korvane run.\n");
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child has been waited for at this point, so its lock is gone before the attempt below.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

  out.clear();
  EXPECT_EQ(StatusOf([&] { LockHistoryDirectory(tmp.Sub("HIST/")); }), -1);
  EXPECT_EQ(StatusOf([&] { LockHistoryDirectory(tmp.Sub("NODIR/")); }), -1);  // not locked, not refused
  EXPECT_EQ(out, "");
}

// Notes each change it is told of and what the file was at that moment, and
// refuses the one change a test names.
class LoggingRecorder final : public ChangeRecorder {
 public:
  std::vector<std::string> log;
  std::string refuse;  // the kind to refuse, with access denied
  // Returns 0 to let the change go ahead, or a runtime error number to refuse it, as the other
  // callbacks do.
  int BeforeReplace(std::string_view path, const std::string&, const std::string&, bool existed, int64_t,
                    uint32_t, const OldContent* old) override {
    std::string told;
    // Old content is passed only after a whole read. It is compared here with the bytes on disk at
    // this moment, so a stale size or checksum shows in the log as "told wrong".
    if (old != nullptr) {
      const std::string bytes = ReadFile(std::string(path));
      told = old->size == static_cast<int64_t>(bytes.size()) && old->crc == Checksum(bytes) ? ", told"
                                                                                            : ", told wrong";
    }
    return Note("replace", path, (existed ? "was " + Contents(path) : std::string("was absent")) + told);
  }
  bool WantsChecksums() const override { return true; }
  int BeforeAppend(std::string_view path, const std::string&, int, int64_t oldSize, int64_t at,
                   std::string_view) override {
    // The position is where the new record will start. It is below the old size when a Ctrl-Z tail
    // is going to be dropped.
    return Note("append", path,
                "was " + Contents(path) + " size " + std::to_string(oldSize) + " at " + std::to_string(at));
  }
  int BeforeCreate(std::string_view path, const std::string&) override {
    return Note("create", path, fs::exists(std::string(path)) ? "was there" : "was absent");
  }
  int BeforeRename(std::string_view from, const std::string&, const std::string& hostTo) override {
    return Note("rename", from, std::string(fs::exists(hostTo) ? "to taken" : "to free"));
  }

 private:
  static std::string Contents(std::string_view path) {
    // Read at the time of the call, so the log proves that the change had not been made yet. CR,
    // LF and Ctrl-Z become r, n and z: "930104,1", CR, LF, Ctrl-Z is logged as '930104,1rnz'.
    std::string bytes = ReadFile(std::string(path));
    for (char& c : bytes) c = c == '\r' ? 'r' : c == '\n' ? 'n' : c == '\x1a' ? 'z' : c;
    return "'" + bytes + "'";
  }
  int Note(const std::string& kind, std::string_view path, const std::string& before) {
    // Logged before the decision, so a refused change is in the log too.
    log.push_back(kind + " " + fs::path(std::string(path)).filename().string() + ": " + before);
    return kind == refuse ? kAccessDenied : 0;
  }
};

TEST_F(FilesTest, ARecordingHostsRecorderIsToldOfEveryChangeOnceInOrderBeforeItIsMade) {
  TempDir tmp;
  const std::string dir = tmp.Sub();
  WriteFile(tmp.path() / "SP-H3.PRN", "930104,1\r\n\x1a");
  LoggingRecorder recorder;
  RecordingHost host(ProcessHost(), recorder);
  // The changes of one run: a contract created and filed, another appended
  // to after its Ctrl-Z, an old-form name renamed, the catalogue written.
  host.CreateEmptyFile(dir + "KW-H3.PRN");
  host.AppendTextLine(dir + "KW-H3.PRN", "930105,2");
  host.AppendTextLine(dir + "SP-H3.PRN", "930105,3");
  host.ReplaceTextFile(dir + "KW-H3.PRN", {"930104,4", "930105,2"});
  host.RenameFile(dir + "SP-H3.PRN", dir + "SP-M3.PRN");
  host.ReplaceTextFile(dir + "Symbols.Lst", {"List"});
  EXPECT_EQ(recorder.log, (std::vector<std::string>{
                              "create KW-H3.PRN: was absent",
                              "append KW-H3.PRN: was '' size 0 at 0",
                              "append SP-H3.PRN: was '930104,1rnz' size 11 at 10",
                              "replace KW-H3.PRN: was '930105,2rn'",
                              "rename SP-H3.PRN: to free",
                              "replace Symbols.Lst: was absent",
                          }));
  // A change made below the wrapper is not told.
  AppendTextLine(dir + "SP-M3.PRN", "930106,5");
  EXPECT_EQ(recorder.log.size(), 6u);
}

// A read that kept its checksum tells the recorder what the replaced file
// held, but only for a read that met the file's end, of the file that is
// still there; reads keep it only while the run replaces what it reads.
TEST_F(FilesTest, AReplacementAfterAWholeReadTellsTheRecorderTheOldContent) {
  TempDir tmp;
  const std::string dir = tmp.Sub();
  WriteFile(tmp.path() / "SP-H3.PRN", "930104,1\r\n930105,2\r\n");
  WriteFile(tmp.path() / "SP-M3.PRN",
            "930104,1\r\n\x1a"
            "930105,2\r\n");
  LoggingRecorder recorder;
  RecordingHost host(ProcessHost(), recorder);
  auto readAndReplace = [&](const std::string& name, const std::function<void()>& between = {}) {
    TextLineReader reader(dir + name);
    reader.ChecksumBytes();
    std::string_view line;
    while (reader.NextView(line)) {
    }
    if (between) between();
    return host.ReplaceTextFile(dir + name, {"930106,3"}, &reader.openedStamp(), reader.wholeContent());
  };
  EXPECT_TRUE(readAndReplace("SP-H3.PRN"));
  EXPECT_TRUE(ReplacedAfterRead());
  EXPECT_TRUE(readAndReplace("SP-M3.PRN"));  // the data ended at the Ctrl-Z: not read to the end
  // Changed after the read: not replaced, nothing told.
  EXPECT_FALSE(readAndReplace("SP-H3.PRN", [&] { WriteFile(tmp.path() / "SP-H3.PRN", "930107,4\r\n"); }));
  host.AppendTextLine(dir + "SP-H3.PRN", "930108,5");
  EXPECT_FALSE(ReplacedAfterRead());
  EXPECT_EQ(recorder.log, (std::vector<std::string>{
                              "replace SP-H3.PRN: was '930104,1rn930105,2rn', told",
                              "replace SP-M3.PRN: was '930104,1rnz930105,2rn'",
                              "append SP-H3.PRN: was '930107,4rn' size 10 at 10",
                          }));
}

TEST_F(FilesTest, AChangeTheRecorderRefusesIsNotMade) {
  TempDir tmp;
  const std::string dir = tmp.Sub();
  WriteFile(tmp.path() / "SP-H3.PRN", "930104,1\r\n");
  for (const char* kind : {"replace", "append", "create", "rename"}) {
    LoggingRecorder recorder;
    recorder.refuse = kind;
    RecordingHost host(ProcessHost(), recorder);
    int status = StatusOf([&] {
      if (recorder.refuse == "replace") host.ReplaceTextFile(dir + "SP-H3.PRN", {"930105,2"});
      if (recorder.refuse == "append") host.AppendTextLine(dir + "SP-H3.PRN", "930105,2");
      if (recorder.refuse == "create") host.CreateEmptyFile(dir + "KW-H3.PRN");
      if (recorder.refuse == "rename") host.RenameFile(dir + "SP-H3.PRN", dir + "SP-M3.PRN");
    });
    EXPECT_EQ(status, kAccessDenied) << kind;
    EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"SP-H3.PRN"}) << kind;
    EXPECT_EQ(ReadFile(tmp.path() / "SP-H3.PRN"), "930104,1\r\n") << kind;
  }
}

TEST(MemoryFigures, AreCappedAndFollowTheTestSeam) {
  EXPECT_GT(TotalFreeMemory(), 0);
  EXPECT_GT(LargestFreeBlock(), 0);
  SetMemoryFigures(4711, 80);
  EXPECT_EQ(TotalFreeMemory(), 4711);
  EXPECT_EQ(LargestFreeBlock(), 80);
  // Negative figures end the override, so that the figures set here do not reach later tests.
  SetMemoryFigures(-1, -1);
  EXPECT_NE(LargestFreeBlock(), 80);
}

TEST(CurrentYear, IsTheLocalYear) {
  std::time_t now = std::time(nullptr);
  // tm_year counts from 1900, hence the sum.
  EXPECT_EQ(CurrentYear(), std::localtime(&now)->tm_year + 1900);
}

namespace {
void IgnoreSignal(int) {}
}  // namespace

// A flood of signals cuts every pause short; the wait still ends when its
// time is up, as the monotonic clock measures it.
TEST(WaitFor, EndsOnTimeWhateverSignalsInterruptIt) {
  struct sigaction quiet {};
  quiet.sa_handler = IgnoreSignal;  // no SA_RESTART: each signal ends a pause
  sigemptyset(&quiet.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);
  std::atomic<bool> done{false};
  const pthread_t waiter = ::pthread_self();
  std::thread flood([&] {
    while (!done) {
      ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  WaitFor(std::chrono::milliseconds(30));
  const auto waited = std::chrono::steady_clock::now() - start;
  done = true;
  flood.join();
  ::sigaction(SIGUSR1, &before, nullptr);
  EXPECT_GE(waited, std::chrono::milliseconds(30));
  // Far above any scheduling delay, far below what growing pauses give.
  EXPECT_LT(waited, std::chrono::seconds(2));
}

// Appends wait for one flush before the run reports success; a failed flush
// is a write error. Each file is flushed, or its file system once.
TEST_F(FilesTest, AppendedFilesAreFlushedOnceAndAFailedFlushIsAWriteError) {
  struct Case {
    FlushMethod method;
    const char* shown;  // what the error line names
  } cases[] = {{FlushMethod::kEachFile, "B.PRN"}, {FlushMethod::kFileSystem, ""}};
  for (const Case& c : cases) {
    SetFlushMethod(c.method);
    TempDir work;
    const std::string a = work.Sub("A.PRN");
    const std::string b = work.Sub("B.PRN");
    // Leaves two files waiting for their flush, A.PRN before B.PRN, which is why the second call
    // with kEachFile is the one for B.PRN.
    for (const std::string& path : {a, b}) {
      WriteFile(path, "930128,1\r\n");
      AppendTextLine(path, "930129,1");
    }
    // The second flush call fails: with one flush of the file system there
    // is no second, so its first fails.
    InjectFileFault(FileOperation::kFsync, c.method == FlushMethod::kEachFile ? 2 : 1, EIO);
    out.clear();
    EXPECT_EQ(StatusOf([] { FlushAppendedFiles(); }), kWriteError) << c.shown;
    // With kFileSystem the shown name is empty, so the message names the folder, as no single file
    // can be blamed.
    EXPECT_EQ(out, "Runtime error 101: disk write error: " + work.Sub(c.shown) + "\n");
    // Tried once: nothing waits any more.
    InjectFileFault(FileOperation::kFsync, 1, EIO);
    EXPECT_EQ(StatusOf([] { FlushAppendedFiles(); }), -1) << c.shown;

    // A replacement flushes its own file: the append before it waits no more.
    ClearFileFaults();
    AppendTextLine(a, "930130,1");
    // Replacing writes and flushes the whole file. The fault armed after it would fail any flush
    // of A.PRN still waiting.
    ReplaceTextFile(a, {"930130,1"});
    InjectFileFault(FileOperation::kFsync, 1, EIO);
    EXPECT_EQ(StatusOf([] { FlushAppendedFiles(); }), -1) << c.shown;

    // A runtime error flushes the appends before its line, and only once.
    ClearFileFaults();
    AppendTextLine(b, "930131,1");
    InjectFileFault(FileOperation::kFsync, 1, EIO);
    out.clear();
    // The waiting append is flushed first and that flush fails, yet the status and the one line
    // written stay those of the error being raised.
    EXPECT_EQ(StatusOf([&] { RaiseRuntimeError(kAccessDenied, a); }), kAccessDenied) << c.shown;
    EXPECT_EQ(out, "Runtime error 5: access denied: " + a + "\n") << c.shown;
    EXPECT_EQ(StatusOf([] { FlushAppendedFiles(); }), -1) << c.shown;
    ClearFileFaults();
  }
  // The method holds for the whole process, so tests that follow must not inherit the last one
  // tried here.
  SetFlushMethod(FlushMethod::kFileSystem);
}

// A history file that is a link to one was appended to through the link:
// its flush follows the link too, and a file put in its place since is not
// this run's to flush.
TEST_F(FilesTest, FlushFollowsALinkToTheAppendedFileAndPassesAFileInItsPlace) {
  for (FlushMethod method : {FlushMethod::kEachFile, FlushMethod::kFileSystem}) {
    SetFlushMethod(method);
    TempDir work;
    fs::create_directory(work.path() / "real");
    WriteFile(work.path() / "real" / "sp-h3.prn", "930128,1\r\n");
    fs::create_symlink("real/sp-h3.prn", work.path() / "SP-H3.PRN");
    AppendTextLine(work.Sub("SP-H3.PRN"), "930129,1");
    // Without a fault the flush just has to succeed through the link; the content check shows that
    // the append reached the file behind it.
    EXPECT_EQ(StatusOf([] { FlushAppendedFiles(); }), -1);
    EXPECT_EQ(ReadFile(work.path() / "real" / "sp-h3.prn"), "930128,1\r\n930129,1\r\n");

    // Leaves one append waiting, made to the file that is about to be moved aside.
    AppendTextLine(work.Sub("SP-H3.PRN"), "930130,1");
    // Moved aside, not removed: a removed file's inode could come back.
    fs::rename(work.path() / "real" / "sp-h3.prn", work.path() / "real" / "old");
    WriteFile(work.path() / "real" / "sp-h3.prn", "another file\r\n");
    InjectFileFault(FileOperation::kFsync, 1, EIO);
    // The path now leads to a different file. The armed fault would fail any flush, so a normal
    // return shows that none was made for it.
    EXPECT_EQ(StatusOf([] { FlushAppendedFiles(); }), -1) << static_cast<int>(method);
    ClearFileFaults();
  }
  SetFlushMethod(FlushMethod::kFileSystem);
}
