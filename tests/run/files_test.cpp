/*
 * Tests the files layer, which finds, reads and changes files by DOS rules on a host file system
 * that tells upper and lower case apart. Paths are resolved without regard to case first, and the
 * operation then works on the host file found. A failed operation writes a "Runtime error" line
 * and throws RunEnd, which the fixture turns into a number, while the captured console shows the
 * message. Injected faults make chosen host calls fail, so the tests can check that a failed
 * change leaves the old file and no leftovers. The last tests cover the lock between two
 * processes, the memory figures and the year.
 */
#include "run/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/console.h"
#include "run/run_end.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::ListDir;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Captures the console and clears any fault a test left behind.
class FilesTest : public ::testing::Test {
 protected:
  // Console text collects in out until the console is released. It is added to and not replaced,
  // so a test that checks several messages clears it between them.
  void SetUp() override { CaptureConsole(&out); }
  // Faults, the lock and the capture belong to the process and would reach the next test. The
  // console is released while out still exists, as the capture holds a pointer to it.
  void TearDown() override {
    ClearFileFaults();
    ReleaseHistoryLock();
    ReleaseConsole();
  }
  // The status a call ended the run with, or -1 when it returned.
  template <typename F>
  int StatusOf(F f) {
    // The value -1 stands for a normal return and differs from the statuses compared here, which
    // are positive.
    try {
      f();
    } catch (const RunEnd& end) {
      return end.status;
    }
    return -1;
  }
  std::string out;
  TempDir tmp;
};

// Turns the lines into ordinary strings, so that they can be compared with, and printed beside,
// the expected lists.
std::vector<std::string> Strings(const TextLines& t) {
  std::vector<std::string> s;
  for (const Text80& line : t.lines) s.push_back(line.Str());
  return s;
}

// Keeps only the permission bits, because st_mode also holds the file's type and would never equal
// a plain 0640.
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

// The search goes by the host's names, but the results come back in upper case and sorted by byte,
// so $ comes before the dot and the dot before the letters.
TEST_F(FilesTest, FindFilesAppliesAttributeMasksAndUpperCasesInByteOrder) {
  WriteFile(tmp.path() / "sp-h3.prn", "x");
  WriteFile(tmp.path() / "CU.PRN", "x");
  WriteFile(tmp.path() / "$DJ.prn", "x");
  WriteFile(tmp.path() / ".hidden.prn", "x");
  WriteFile(tmp.path() / "notes.txt", "x");
  // From here on come the entries that the two masks treat differently. The archive mask leaves
  // out the hidden name, the folder and the link that leads nowhere, but keeps the link to a real
  // file. The other mask returns them all.
  fs::create_directory(tmp.path() / "dir.prn");
  fs::create_symlink("CU.PRN", tmp.path() / "link.prn");
  fs::create_symlink("missing", tmp.path() / "dangling.prn");

  EXPECT_EQ(FindFiles(tmp.Sub("*.PRN"), kAttrArchive),
            (std::vector<std::string>{"$DJ.PRN", "CU.PRN", "LINK.PRN", "SP-H3.PRN"}));
  EXPECT_EQ(FindFiles(tmp.Sub("*.PRN"), kAttrAny),
            (std::vector<std::string>{"$DJ.PRN", ".HIDDEN.PRN", "CU.PRN", "DANGLING.PRN", "DIR.PRN", "LINK.PRN",
                                      "SP-H3.PRN"}));
  EXPECT_EQ(FindFiles(tmp.Sub("SP-H3.PRN"), kAttrArchive), (std::vector<std::string>{"SP-H3.PRN"}));
  // A folder that does not exist gives an empty list and no runtime error.
  EXPECT_TRUE(FindFiles(tmp.Sub("nowhere/*.PRN"), kAttrAny).empty());
}

TEST_F(FilesTest, FindFilesResolvesTheDirectoryAsDosDoes) {
  WriteFile(tmp.path() / "hist" / "data0129.prt", "x");
  std::string upperDir = tmp.Sub("HIST");
  // A DOS form of the same folder: a drive letter, host slashes from the temporary path and
  // backslashes after it. The drive is ignored, both separators count, and HIST has to find hist.
  std::string dosForm = "C:" + tmp.path().string() + "\\HIST\\DATA????.PRT";
  EXPECT_EQ(FindFiles(upperDir + "/*.PRT", kAttrArchive), (std::vector<std::string>{"DATA0129.PRT"}));
  EXPECT_EQ(FindFiles(dosForm, kAttrArchive), (std::vector<std::string>{"DATA0129.PRT"})) << dosForm;
}

TEST(SplitPath, CutsAtLastSeparatorOrColonAndLastDot) {
  // The three parts put together give the path back, because the folder keeps its separator or
  // colon and the extension keeps its dot. A dot counts only in the last component, so
  // DIR.X/README has no extension.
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
  // The colon ends the folder part in SplitPath, but it is not a separator by this function, so
  // code that needs both must test for it separately.
  EXPECT_FALSE(IsSeparator(':'));
}

TEST_F(FilesTest, ResolvePathFindsComponentsIgnoringCase) {
  WriteFile(tmp.path() / "hist" / "sp-h3.prn", "x");
  // Two names that differ only in case, which needs a file system that keeps them apart. CU.PRN
  // fits both, and Cu.prn wins because C has a lower byte value than c.
  WriteFile(tmp.path() / "hist" / "Cu.prn", "x");
  WriteFile(tmp.path() / "hist" / "cU.prn", "x");
  std::string base = tmp.path().string();
  std::string dosBase = base;
  for (char& c : dosBase) {
    if (c == '/') c = '\\';
  }
  // Components are matched one after another. Where none fits, the rest stays as it was typed, so
  // a new file gets the caller's spelling inside the existing folder, and a missing folder leaves
  // the whole remainder unchanged.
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

TEST_F(FilesTest, ResolvePathSeesFilesMadeBehindItsBackAndItsOwnCreates) {
  std::string dir = tmp.Sub("hist");
  fs::create_directory(dir);
  EXPECT_EQ(ResolvePath(tmp.Sub("HIST/A.PRN")), dir + "/A.PRN");  // listing read, empty
  // Written by the test directly, so the files layer is not told. A folder listing remembered from
  // the lookup above must not hide the new file.
  WriteFile(dir + "/b.prn", "x");
  EXPECT_EQ(ResolvePath(tmp.Sub("HIST/B.PRN")), dir + "/b.prn");
  CreateEmptyFile(dir + "/c.prn");
  EXPECT_EQ(ResolvePath(tmp.Sub("HIST/C.PRN")), dir + "/c.prn");
  // After the rename the old name must be forgotten as well: C.PRN comes back as typed, as a name
  // not found, while D.PRN finds the new file.
  RenameFile(dir + "/c.prn", dir + "/d.prn");
  EXPECT_EQ(ResolvePath(tmp.Sub("HIST/C.PRN")), dir + "/C.PRN");
  EXPECT_EQ(ResolvePath(tmp.Sub("HIST/D.PRN")), dir + "/d.prn");
}

// The answer is false in one case only: the folder is there and the file is not. Any other failure
// to open counts as existing, so a caller must not take true as proof that the file can be read.
TEST_F(FilesTest, FileExistsIsFalseOnlyForAFileMissingFromAnExistingDirectory) {
  WriteFile(tmp.path() / "here.prn", "x");
  fs::create_directory(tmp.path() / "sub");
  EXPECT_TRUE(FileExists(tmp.Sub("HERE.PRN")));
  EXPECT_FALSE(FileExists(tmp.Sub("GONE.PRN")));
  EXPECT_TRUE(FileExists(tmp.Sub("NODIR/GONE.PRN")));    // path not found
  EXPECT_TRUE(FileExists(tmp.Sub("HERE.PRN/GONE.PRN")));  // a file as directory
  EXPECT_TRUE(FileExists(tmp.Sub("sub")));                // a directory opens
  // The file is missing, but the open fails for want of a handle before that can be known, so the
  // answer is true. The same holds for a refused access.
  InjectFileFault(FileOperation::kOpen, 1, EMFILE);
  EXPECT_TRUE(FileExists(tmp.Sub("GONE.PRN")));  // no free handle
  InjectFileFault(FileOperation::kOpen, 1, EACCES);
  EXPECT_TRUE(FileExists(tmp.Sub("GONE.PRN")));
  // Asking about a file must not create it, even though the check works by opening.
  EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"here.prn", "sub"}));
}

TEST_F(FilesTest, ReadTextLinesSplitsCutsAndStopsAtCtrlZ) {
  std::string longLine(100, 'x');
  // CR, LF and CR LF each end one line, but LF CR is two ends, so "a\n\rb" has an empty line in
  // the middle. A Ctrl-Z ends the text: what stands before it on its line is kept, and at the
  // start of a line it adds none. One literal is split after \x1a because the c that follows would
  // be read as another hex digit. In the 65535 case the CR is the last byte of the first block and
  // its LF opens the second.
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
      {"a\r\nb\x1a" "c\r\nd\r\n", {"a", "b"}},
      {"a\r\n\x1a\r\n", {"a"}},
      {std::string("n\0ul\r\n", 6), {std::string("n\0ul", 4)}},
      // Read in blocks of 64 KiB: a CR LF across a block's edge is one line
      // end, and a line longer than a block is still one line.
      {std::string(65535, 'x') + "\r\nb", {std::string(80, 'x'), "b"}},
      {std::string(200000, 'x') + "\nb", {std::string(80, 'x'), "b"}},
  };
  for (const Case& c : cases) {
    WriteFile(tmp.path() / "t.prn", c.bytes);
    TextLines t = ReadTextLines(tmp.Sub("T.PRN"));
    EXPECT_EQ(Strings(t), c.lines) << testing::PrintToString(c.bytes);
    EXPECT_EQ(t.readError, 0) << testing::PrintToString(c.bytes);
  }
}

// A folder can be opened but not read. The error is handed back in the result and no run is ended,
// so callers have to look at readError.
TEST_F(FilesTest, ReadTextLinesReportsReadErrorOnADirectory) {
  fs::create_directory(tmp.path() / "d.prn");
  TextLines t = ReadTextLines(tmp.Sub("D.PRN"));
  EXPECT_EQ(t.readError, kReadError);
  EXPECT_TRUE(t.lines.empty());
}

TEST_F(FilesTest, FailedOpensRaiseTheirRuntimeErrors) {
  // Stays missing throughout the test, so the difference between the errors comes from the path
  // given or from the fault.
  std::string missing = tmp.Sub("GONE.PRN");
  EXPECT_EQ(StatusOf([&] { ReadTextLines(missing); }), kFileNotFound);
  EXPECT_EQ(out, "Runtime error 2: file not found: " + missing + "\n");
  out.clear();
  // The folder in this path does not exist, which makes it error 3 and not 2. The message repeats
  // the path as the caller wrote it, backslashes included.
  EXPECT_EQ(StatusOf([&] { ReadTextLines("HIST\\SP-H3.PRN"); }), kPathNotFound);
  EXPECT_EQ(out, "Runtime error 3: path not found: HIST\\SP-H3.PRN\n");
  out.clear();
  InjectFileFault(FileOperation::kOpen, 1, EMFILE);
  EXPECT_EQ(StatusOf([&] { AppendTextLine(missing, "x"); }), kTooManyOpenFiles);
  EXPECT_EQ(out, "Runtime error 4: too many open files: " + missing + "\n");
}

TEST_F(FilesTest, RaiseRuntimeErrorWritesItsLineOnALineOfItsOwn) {
  // Leaves the console in the middle of a line. The error has to end that line first, so its text
  // starts in the first column.
  Write("partial");
  EXPECT_EQ(StatusOf([] { RaiseRuntimeError(kWriteError, "C:\\DATA\\SYMBOLS.LST"); }), kWriteError);
  EXPECT_EQ(out, "partial\nRuntime error 101: disk write error: C:\\DATA\\SYMBOLS.LST\n");
  struct Case {
    int error;
    const char* meaning;
  } cases[] = {{2, "file not found"}, {3, "path not found"},   {4, "too many open files"},
               {5, "access denied"},  {100, "disk read error"}, {101, "disk write error"}};
  for (const Case& c : cases) EXPECT_EQ(ErrorMeaning(c.error), c.meaning) << c.error;
}

TEST_F(FilesTest, AppendTextLineStartsALineOfItsOwn) {
  std::string tail90(90, 'y');
  // The new text always starts a line and ends in CR LF. An end that is already there is kept,
  // even a bare LF, and a missing one is added. A Ctrl-Z near the end is cut off with everything
  // behind it, so "a" and two marks become "a", a line end and the new line.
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
  for (const Case& c : cases) {
    WriteFile(tmp.path() / "a.prn", c.before);
    AppendTextLine(tmp.Sub("A.PRN"), "new");
    EXPECT_EQ(ReadFile(tmp.path() / "a.prn"), c.after) << testing::PrintToString(c.before);
  }
  // A Ctrl-Z before the last 128 bytes is data, not the end.
  std::string early = "a\x1a" + std::string(200, 'z') + "\r\n";
  WriteFile(tmp.path() / "a.prn", early);
  AppendTextLine(tmp.Sub("A.PRN"), "new");
  // The mark is at offset 1 of 204 bytes, and the last 128 begin at offset 76. Nothing is cut and
  // the line goes at the very end.
  EXPECT_EQ(ReadFile(tmp.path() / "a.prn"), early + "new\r\n");
  // The mark as the first of the last 128 bytes, after a line without its end.
  std::string edge = std::string(71, 'b') + "\x1a" + std::string(127, 'c');
  WriteFile(tmp.path() / "a.prn", edge);
  AppendTextLine(tmp.Sub("A.PRN"), "new");
  EXPECT_EQ(ReadFile(tmp.path() / "a.prn"), std::string(71, 'b') + "\r\nnew\r\n");
}

TEST_F(FilesTest, FailedAppendLeavesTheFileAsItWas) {
  // The second text is the hard one, because a successful append cuts off its mark and the 60
  // bytes behind it. After a failed write those bytes must be there again. The last text needs a
  // line end added before the new line, and that must not stay behind either.
  const std::string cases[] = {"a\r\n", "a\r\n\x1a" + std::string(60, 'q'), "a"};
  for (const std::string& before : cases) {
    WriteFile(tmp.path() / "a.prn", before);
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
  // Called in upper case for a file in lower case. The single name in the listing below shows that
  // the existing file was replaced under its own spelling and that no second file appeared.
  ReplaceTextFile(tmp.Sub("SP-H3.PRN"), {"930129,1", "930130,2"});
  EXPECT_EQ(ReadFile(path), "930129,1\r\n930130,2\r\n");
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"sp-h3.prn"}));

  // No lines at all still make a file, empty and without a line end, and a file that did not exist
  // takes its name as typed.
  ReplaceTextFile(tmp.Sub("NEW.PRN"), {});
  EXPECT_EQ(ReadFile(tmp.path() / "NEW.PRN"), "");
}

// On POSIX systems a rename over a file asks for rights on the folder and not on the file. The
// refusal therefore has to come from the files layer, or a read-only file would be replaced.
TEST_F(FilesTest, ReplaceTextFileRefusesAReadOnlyFile) {
  std::string path = tmp.Sub("sp-h3.prn");
  WriteFile(path, "old\r\n");
  ::chmod(path.c_str(), 0444);
  EXPECT_EQ(StatusOf([&] { ReplaceTextFile(tmp.Sub("SP-H3.PRN"), {"new"}); }), kAccessDenied);
  EXPECT_EQ(out, "Runtime error 5: access denied: " + tmp.Sub("SP-H3.PRN") + "\n");
  EXPECT_EQ(ReadFile(path), "old\r\n");
  EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"sp-h3.prn"}));
}

TEST_F(FilesTest, ReplaceTextFileReplacesTheTargetOfASymlink) {
  fs::create_directory(tmp.path() / "real");
  WriteFile(tmp.path() / "real" / "cu.prn", "old\r\n");
  // A rename onto the link itself would put a plain file in its place and leave the real one old.
  // The link's target has to be found first, and the replacement is made there.
  fs::create_symlink("real/cu.prn", tmp.path() / "cu.prn");
  ReplaceTextFile(tmp.Sub("CU.PRN"), {"new"});
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "cu.prn"));
  EXPECT_EQ(ReadFile(tmp.path() / "real" / "cu.prn"), "new\r\n");
  EXPECT_EQ(ListDir(tmp.path() / "real"), (std::vector<std::string>{"cu.prn"}));
}

TEST_F(FilesTest, ReplaceTextFileRemovesATemporaryFileLeftByAKilledRun) {
  WriteFile(tmp.path() / "cu.prn", "old\r\n");
  // The temporary file's name is built from the target's own name, so a leftover from an earlier
  // run stands exactly where the next replacement needs to write. It must be neither an obstacle
  // nor part of the result.
  WriteFile(tmp.path() / ".cu.prn.korvane-tmp", "half a file");
  ReplaceTextFile(tmp.Sub("CU.PRN"), {"new"});
  EXPECT_EQ(ReadFile(tmp.path() / "cu.prn"), "new\r\n");
  EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"cu.prn"}));
}

TEST_F(FilesTest, FailedReplacementLeavesTheOldFileAndNoTemporaryFile) {
  // Enough lines for several writes, so that a later write can fail too.
  std::vector<std::string> content(20000, "930129,439.7000,439.7000,436.8000,438.2000,45355,162000");
  // These views point into content, which must stay unchanged while they are used. A line is 55
  // bytes and its CR LF 2, so the whole text is 20000 * 57 = 1140000 bytes.
  std::vector<std::string_view> lines(content.begin(), content.end());
  const std::string old = "old\r\n\x1a";
  struct Case {
    FileOperation operation;
    int errnoValue;
    int error;
  } cases[] = {
      {FileOperation::kOpen, EACCES, kAccessDenied},  {FileOperation::kOpen, EMFILE, kTooManyOpenFiles},
      {FileOperation::kOpen, EROFS, kAccessDenied},   {FileOperation::kWrite, ENOSPC, kWriteError},
      {FileOperation::kWrite, EIO, kWriteError},      {FileOperation::kFsync, EIO, kWriteError},
      {FileOperation::kRename, EACCES, kAccessDenied},
  };
  for (const Case& c : cases) {
    // The fault moves one call further in each round until the replacement succeeds, which means
    // that every call of that kind has failed once. The old file is written anew first, so the
    // rounds do not depend on each other.
    for (int nth = 1;; ++nth) {
      WriteFile(tmp.path() / "sp-h3.prn", old);
      out.clear();
      InjectFileFault(c.operation, nth, c.errnoValue);
      int status = StatusOf([&] { ReplaceTextFile(tmp.Sub("SP-H3.PRN"), lines); });
      std::string tag = "operation " + std::to_string(static_cast<int>(c.operation)) + " errno " +
                        std::to_string(c.errnoValue) + " call " + std::to_string(nth);
      // Checked whether the replacement failed or not: in both cases the folder holds the one file
      // and no temporary one.
      EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"sp-h3.prn"})) << tag;
      if (status == -1) {
        // The fault came after the last call of its kind.
        EXPECT_GT(nth, 1) << tag;
        EXPECT_EQ(ReadFile(tmp.path() / "sp-h3.prn").size(), content.size() * (content[0].size() + 2)) << tag;
        break;
      }
      EXPECT_EQ(status, c.error) << tag;
      EXPECT_EQ(ReadFile(tmp.path() / "sp-h3.prn"), old) << tag;
      EXPECT_EQ(out, "Runtime error " + std::to_string(c.error) + ": " + std::string(ErrorMeaning(c.error)) +
                         ": " + tmp.Sub("SP-H3.PRN") + "\n")
          << tag;
      // Ends the test if the calls never run out, since the loop has no limit of its own.
      ASSERT_LT(nth, 100) << tag;
    }
    // The last round's fault was never reached and is still armed, so it is removed before the
    // next kind is tried.
    ClearFileFaults();
  }
}

TEST_F(FilesTest, RemovePendingTemporaryFileIsANoOpWithoutAReplacement) {
  WriteFile(tmp.path() / "cu.prn", "x");
  ReplaceTextFile(tmp.Sub("CU.PRN"), {"y"});
  // The replacement is complete, so its temporary name must have been forgotten by now. Removing
  // it here must not touch the finished file.
  RemovePendingTemporaryFile();
  EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"cu.prn"}));
}

// A plain rename on the host would replace an existing target without a word, and would see
// SP-U3.PRN and sp-u3.prn as two files. The target is therefore looked up without regard to case
// and the rename is refused, with both files unchanged.
TEST_F(FilesTest, RenameFileNeverReplacesAFileOfAnyLetterCase) {
  WriteFile(tmp.path() / "spu.prn", "old form");
  WriteFile(tmp.path() / "sp-u3.prn", "current");
  EXPECT_EQ(StatusOf([&] { RenameFile(tmp.Sub("SPU.PRN"), tmp.Sub("SP-U3.PRN")); }), kAccessDenied);
  EXPECT_EQ(out, "Runtime error 5: access denied: " + tmp.Sub("SP-U3.PRN") + "\n");
  EXPECT_EQ(ReadFile(tmp.path() / "spu.prn"), "old form");
  EXPECT_EQ(ReadFile(tmp.path() / "sp-u3.prn"), "current");

  // With no file of that name in any case, the rename goes ahead and the new name is taken as
  // typed.
  RenameFile(tmp.Sub("SPU.PRN"), tmp.Sub("SP-U4.PRN"));
  EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"SP-U4.PRN", "sp-u3.prn"}));
  EXPECT_EQ(ReadFile(tmp.path() / "SP-U4.PRN"), "old form");

  out.clear();
  // A missing source is reported under the source's name, whereas the refusal above names the
  // target.
  EXPECT_EQ(StatusOf([&] { RenameFile(tmp.Sub("GONE.PRN"), tmp.Sub("X.PRN")); }), kFileNotFound);
  EXPECT_EQ(out, "Runtime error 2: file not found: " + tmp.Sub("GONE.PRN") + "\n");
  InjectFileFault(FileOperation::kRename, 1, EACCES);
  EXPECT_EQ(StatusOf([&] { RenameFile(tmp.Sub("SP-U4.PRN"), tmp.Sub("X.PRN")); }), kAccessDenied);
  EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"SP-U4.PRN", "sp-u3.prn"}));
}

TEST_F(FilesTest, CreateEmptyFileLeavesAnExistingFileAlone) {
  WriteFile(tmp.path() / "cu.prn", "data");
  // The existing file is found under its other spelling, so nothing is emptied and no second file
  // appears beside it.
  CreateEmptyFile(tmp.Sub("CU.PRN"));
  CreateEmptyFile(tmp.Sub("SP-H3.PRN"));
  EXPECT_EQ(ReadFile(tmp.path() / "cu.prn"), "data");
  EXPECT_EQ(ReadFile(tmp.path() / "SP-H3.PRN"), "");
  EXPECT_EQ(StatusOf([&] { CreateEmptyFile(tmp.Sub("NODIR/X.PRN")); }), kPathNotFound);
}

// Needs a real second process, because the lock is meant to keep two runs apart. Two pipes set the
// order: the child reports on ready once it holds the lock, and it keeps the lock until the parent
// writes to release.
TEST_F(FilesTest, LockHistoryDirectoryIsRefusedWhileAnotherProcessHoldsIt) {
  fs::create_directory(tmp.path() / "hist");
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The other run: takes the lock, says so, waits to be let go.
    ReleaseConsole();
    LockHistoryDirectory(tmp.Sub("hist/"));
    char c = 'x';
    // The child leaves through _exit, so it does not run the rest of the tests or the destructor
    // of tmp, whose folder the parent still uses. Status 2 tells the parent that a pipe failed.
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    if (::read(release[0], &c, 1) < 0) ::_exit(2);
    ::_exit(0);
  }
  char c;
  // Waits until the child holds the lock. Without this the parent could get there first and the
  // refusal would not happen.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // The folder is named in another case than the child used, and both must end up at the same
  // lock.
  EXPECT_EQ(StatusOf([&] { LockHistoryDirectory(tmp.Sub("HIST/")); }), 1);
  EXPECT_EQ(out, "History directory " + tmp.Sub("HIST/") + " is in use by another Korvane run.\n");
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

  out.clear();
  // The child has ended and its lock with it, so the same call now succeeds. Nothing needs to be
  // cleaned up after the other run.
  EXPECT_EQ(StatusOf([&] { LockHistoryDirectory(tmp.Sub("HIST/")); }), -1);
  EXPECT_EQ(StatusOf([&] { LockHistoryDirectory(tmp.Sub("NODIR/")); }), -1);  // not locked, not refused
  EXPECT_EQ(out, "");
}

TEST(MemoryFigures, AreCappedAndFollowTheTestSeam) {
  EXPECT_GT(TotalFreeMemory(), 0);
  EXPECT_GT(LargestFreeBlock(), 0);
  // Sets the two figures to fixed values, first the total and then the largest block. Passing -1
  // for both ends that, which matters because the values would otherwise stay for later tests in
  // the process.
  SetMemoryFigures(4711, 80);
  EXPECT_EQ(TotalFreeMemory(), 4711);
  EXPECT_EQ(LargestFreeBlock(), 80);
  SetMemoryFigures(-1, -1);
  EXPECT_NE(LargestFreeBlock(), 80);
}

TEST(CurrentYear, IsTheLocalYear) {
  std::time_t now = std::time(nullptr);
  // The tm_year field counts from 1900, so that number is added before the two are compared.
  EXPECT_EQ(CurrentYear(), std::localtime(&now)->tm_year + 1900);
}
