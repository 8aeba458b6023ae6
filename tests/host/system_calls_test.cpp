// The host seam's system calls: each kind can be failed or interrupted on
// purpose, an interruption changes nothing, and the write paths answer for
// every call they make.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/files.h"
#include "host/files_posix_internal.h"
#include "state/run_end.h"
#include "support/irregular_entries.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::DescribeTree;
using testing_support::ListDir;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

class SystemCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetFolderListings();
    ClearFileFaults();
    CaptureConsole(&out);
  }
  void TearDown() override {
    ClearFileFaults();
    ReleaseHistoryLock();
    ReleaseConsole();
  }
  // The status a call ended the run with, or -1 when it returned.
  int StatusOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const RunEnd& end) {
      return end.status;
    }
    return -1;
  }
  std::string out;
};

std::string KindName(FileOperation operation) {
  for (const FileCallKind& kind : FileCallKinds()) {
    if (kind.operation == operation) return std::string(kind.name);
  }
  return "?";
}

// One use of the write paths and the reader, from a folder made afresh.
struct Operation {
  const char* name;
  std::function<void(const TempDir&)> make;
  std::function<void(const TempDir&)> run;
};

const std::string kEarlyMark = "930104,1\r\n\x1a" + std::string(300, 'q');

std::vector<Operation> Operations() {
  return {
      {"replace", [](const TempDir& t) { WriteFile(t.path() / "hist" / "sp-h3.prn", "930104,1\r\n"); },
       [](const TempDir& t) {
         ReplaceTextFile(t.Sub("HIST/SP-H3.PRN"), {"930104,1", "930105,2"});
       }},
      {"replace a link's target",
       [](const TempDir& t) {
         WriteFile(t.path() / "hist" / "real.prn", "930104,1\r\n");
         fs::create_symlink("real.prn", t.path() / "hist" / "sp-h3.prn");
       },
       [](const TempDir& t) { ReplaceTextFile(t.Sub("HIST/SP-H3.PRN"), {"930105,2"}); }},
      {"append after an early mark",
       [](const TempDir& t) { WriteFile(t.path() / "hist" / "sp-h3.prn", kEarlyMark); },
       [](const TempDir& t) { AppendTextLine(t.Sub("HIST/SP-H3.PRN"), "930105,2"); }},
      {"append to a file found to exist",
       [](const TempDir& t) { WriteFile(t.path() / "hist" / "sp-h3.prn", "930104,1"); },
       [](const TempDir& t) {
         if (FileExists(t.Sub("HIST/SP-H3.PRN"))) AppendTextLine(t.Sub("HIST/SP-H3.PRN"), "930105,2");
       }},
      {"create, then write", [](const TempDir& t) { fs::create_directories(t.path() / "hist"); },
       [](const TempDir& t) {
         CreateEmptyFile(t.Sub("HIST/KW-H3.PRN"));
         AppendTextLine(t.Sub("HIST/KW-H3.PRN"), "930105,2");
       }},
      {"rename", [](const TempDir& t) { WriteFile(t.path() / "hist" / "spu.prn", "930104,1\r\n"); },
       [](const TempDir& t) { RenameFile(t.Sub("HIST/SPU.PRN"), t.Sub("HIST/SP-U3.PRN")); }},
      {"read, search and lock",
       [](const TempDir& t) {
         WriteFile(t.path() / "hist" / "sp-h3.prn", std::string(70000, 'x') + "\r\n930104,1\r\n");
       },
       [](const TempDir& t) {
         LockHistoryDirectory(t.Sub("HIST/"));
         TextLines read = ReadTextLines(t.Sub("HIST/SP-H3.PRN"));
         std::vector<FoundFile> found = FindFiles(t.Sub("HIST/*.PRN"), kAttrArchive);
         WriteLine(std::to_string(read.lines.size()) + " lines, " + read.lines.back().Str() + ", " +
                   std::to_string(read.readError) + ", " + std::to_string(found.size()) + " found");
         ReleaseHistoryLock();
       }},
  };
}

}  // namespace

TEST_F(SystemCalls, TheTableNamesEveryKindOnce) {
  std::vector<bool> seen(static_cast<size_t>(FileOperation::kSetTimes) + 1, false);
  for (const FileCallKind& kind : FileCallKinds()) {
    EXPECT_FALSE(seen[static_cast<size_t>(kind.operation)]) << kind.name;
    seen[static_cast<size_t>(kind.operation)] = true;
    EXPECT_FALSE(kind.errors.empty()) << kind.name;
  }
  for (size_t k = 0; k < seen.size(); ++k) EXPECT_TRUE(seen[k]) << "kind " << k;
}

TEST_F(SystemCalls, AnInterruptedOrShortCallOfAnyKindChangesNothing) {
  // Each call of each kind that an operation makes, interrupted once (or,
  // for reads and writes, cut short): the folder and the console end as in
  // a run without the interruption.
  int injected = 0;
  for (const Operation& operation : Operations()) {
    TempDir clean;
    operation.make(clean);
    ForgetFolderListings();
    ClearFileFaults();
    out.clear();
    ASSERT_EQ(StatusOf([&] { operation.run(clean); }), -1) << operation.name << "\n" << out;
    const std::string expectedTree = DescribeTree(clean.path());
    std::vector<int> calls;
    for (const FileCallKind& kind : FileCallKinds()) calls.push_back(FileCallCount(kind.operation));
    const std::string expectedOut = out;
    for (size_t k = 0; k < FileCallKinds().size(); ++k) {
      const FileCallKind& kind = FileCallKinds()[k];
      for (int interruption : {EINTR, kShortTransfer}) {
        if (std::find(kind.errors.begin(), kind.errors.end(), interruption) == kind.errors.end()) continue;
        for (int nth = 1; nth <= calls[k]; ++nth) {
          const std::string tag = std::string(operation.name) + ", " + std::string(kind.name) + " call " +
                                  std::to_string(nth) + (interruption == EINTR ? " EINTR" : " short");
          TempDir work;
          operation.make(work);
          ForgetFolderListings();
          ClearFileFaults();
          InjectFileFault(kind.operation, nth, interruption);
          out.clear();
          ++injected;
          EXPECT_EQ(StatusOf([&] { operation.run(work); }), -1) << tag << "\n" << out;
          std::string shownOut = out;
          for (size_t at; (at = shownOut.find(work.path().string())) != std::string::npos;) {
            shownOut.replace(at, work.path().string().size(), clean.path().string());
          }
          EXPECT_EQ(shownOut, expectedOut) << tag;
          EXPECT_EQ(DescribeTree(work.path()), expectedTree) << tag;
        }
      }
    }
  }
  EXPECT_GT(injected, 100);
  std::cout << injected << " calls interrupted\n";
}

TEST_F(SystemCalls, AnInterruptedRenameFsyncOrCutIsRetried) {
  // Each of these gave up at the first EINTR, as a disk write error.
  struct Row {
    FileOperation operation;
    const char* what;
  } rows[] = {{FileOperation::kRename, "replace"},
              {FileOperation::kFsync, "replace"},
              {FileOperation::kTruncate, "append after an early mark"}};
  for (const Row& row : rows) {
    for (const Operation& operation : Operations()) {
      if (std::string(operation.name) != row.what) continue;
      TempDir work;
      operation.make(work);
      ForgetFolderListings();
      InjectFileFault(row.operation, 1, EINTR, 3);
      out.clear();
      EXPECT_EQ(StatusOf([&] { operation.run(work); }), -1) << KindName(row.operation) << "\n" << out;
      EXPECT_EQ(out, "") << KindName(row.operation);
    }
  }
}

TEST_F(SystemCalls, AFailedAppendsRepairIsCheckedAndNeverLeavesZeros) {
  // An early mark and a record shorter than what it cuts: the file is cut at
  // the mark before the record is written (truncate 1, write 1), and the
  // repair writes the cut bytes back (write 2 on) and puts the size back
  // (truncate 2).
  struct Row {
    const char* name;
    std::function<void()> arm;
    bool repaired;
  } rows[] = {
      {"record fails, repair written", [] { InjectFileFault(FileOperation::kWrite, 1, ENOSPC); }, true},
      {"record fails, repair written in short pieces",
       [] {
         InjectFileFault(FileOperation::kWrite, 1, ENOSPC);
         OnFileCall(FileOperation::kWrite, 2,
                    [] { InjectFileFault(FileOperation::kWrite, 1, kShortTransfer, 50); });
       },
       true},
      {"record and repair fail", [] { InjectFileFault(FileOperation::kWrite, 1, ENOSPC, 2); }, false},
      {"record fails, size not put back",
       [] {
         InjectFileFault(FileOperation::kWrite, 1, EIO);
         InjectFileFault(FileOperation::kTruncate, 2, EIO);
       },
       false},
  };
  for (const Row& row : rows) {
    TempDir work;
    WriteFile(work.path() / "hist" / "sp-h3.prn", kEarlyMark);
    const std::string file = work.Sub("HIST/SP-H3.PRN");
    ForgetFolderListings();
    ClearFileFaults();
    row.arm();
    out.clear();
    EXPECT_EQ(StatusOf([&] { AppendTextLine(file, "930105,2"); }), kWriteError) << row.name;
    const std::string now = ReadFile(work.path() / "hist" / "sp-h3.prn");
    EXPECT_EQ(now.find('\0'), std::string::npos) << row.name;
    const std::string line = "Runtime error 101: disk write error: " + file + "\n";
    if (row.repaired) {
      EXPECT_EQ(now, kEarlyMark) << row.name;
      EXPECT_EQ(out, line) << row.name;
    } else {
      // What stood before the mark, and no piece of the record.
      EXPECT_EQ(now, "930104,1\r\n") << row.name;
      EXPECT_EQ(out, line + "The journal keeps what was there: korvane --undo puts " + file + " back.\n")
          << row.name;
    }
  }
}

TEST_F(SystemCalls, AFolderThatFailsItsFsyncAfterTheRenameIsNamedAsSuch) {
  TempDir work;
  WriteFile(work.path() / "hist" / "sp-h3.prn", "930104,1\r\n");
  ::chdir(work.path().c_str());
  // The file's own fsync first, then the folder's.
  InjectFileFault(FileOperation::kFsync, 2, EIO);
  int status = StatusOf([&] { ReplaceTextFile("HIST/SP-H3.PRN", {"930105,2"}); });
  ::chdir("/");
  EXPECT_EQ(status, kWriteError);
  EXPECT_EQ(out, "Runtime error 101: disk write error: HIST/ (after HIST/SP-H3.PRN was replaced)\n");
  EXPECT_EQ(ReadFile(work.path() / "hist" / "sp-h3.prn"), "930105,2\r\n");
  EXPECT_EQ(ListDir(work.path() / "hist"), std::vector<std::string>{"sp-h3.prn"});
}

TEST_F(SystemCalls, TheLockIsTakenOrTheRunEnds) {
  struct Row {
    FileOperation operation;
    int errnoValue;
    int status;
    const char* meaning;
  } rows[] = {
      {FileOperation::kOpen, EMFILE, kTooManyOpenFiles, "too many open files"},
      {FileOperation::kOpen, EACCES, kAccessDenied, "access denied"},
      {FileOperation::kLock, ENOLCK, kTooManyOpenFiles, "too many open files"},
      {FileOperation::kLock, EINVAL, kAccessDenied, "access denied"},
  };
  TempDir work;
  fs::create_directories(work.path() / "hist");
  for (const Row& row : rows) {
    const std::string tag = KindName(row.operation) + " " + std::to_string(row.errnoValue);
    ForgetFolderListings();
    ClearFileFaults();
    InjectFileFault(row.operation, 1, row.errnoValue);
    out.clear();
    EXPECT_EQ(StatusOf([&] { LockHistoryDirectory(work.Sub("HIST/")); }), row.status) << tag;
    EXPECT_EQ(out, "Runtime error " + std::to_string(row.status) + ": " + row.meaning + ": " +
                       work.Sub("HIST/") + "\n")
        << tag;
  }
  // The current directory is named as the in-use message names it.
  ::chdir(work.path().c_str());
  InjectFileFault(FileOperation::kLock, 1, ENOLCK);
  out.clear();
  EXPECT_EQ(StatusOf([&] { LockHistoryDirectory(""); }), kTooManyOpenFiles);
  ::chdir("/");
  EXPECT_EQ(out, "Runtime error 4: too many open files: ./\n");
}

TEST_F(SystemCalls, AnotherProcesssFileMadeDuringAReplacementIsSeen) {
  // The listing of hist/ is read (and old enough to be trusted) before the
  // replacement; another process makes sp-m3.prn while the temporary file is
  // written. The name must be found afterwards, never made a second time in
  // another letter case.
  struct Row {
    const char* name;
    FileOperation moment;
  } rows[] = {{"while the temporary file is flushed", FileOperation::kFsync},
              {"while the temporary file is closed", FileOperation::kClose},
              {"just before the rename", FileOperation::kRename}};
  for (const Row& row : rows) {
    TempDir work;
    WriteFile(work.path() / "hist" / "sp-h3.prn", "930104,1\r\n");
    ::usleep(100000);
    ForgetFolderListings();
    ClearFileFaults();
    EXPECT_FALSE(FileExists(work.Sub("HIST/SP-M3.PRN"))) << row.name;
    const std::string other = (work.path() / "hist" / "sp-m3.prn").string();
    OnFileCall(row.moment, 1, [&] {
      int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "930104,2\r\n", 10), 10);
      ::close(fd);
    });
    ReplaceTextFile(work.Sub("HIST/SP-H3.PRN"), {"930105,1"});
    ASSERT_TRUE(fs::exists(other)) << row.name;
    EXPECT_TRUE(FileExists(work.Sub("HIST/SP-M3.PRN"))) << row.name;
    CreateEmptyFile(work.Sub("HIST/SP-M3.PRN"));
    AppendTextLine(work.Sub("HIST/SP-M3.PRN"), "930105,2");
    EXPECT_EQ(ListDir(work.path() / "hist"), (std::vector<std::string>{"sp-h3.prn", "sp-m3.prn"}))
        << row.name;
    EXPECT_EQ(ReadFile(other), "930104,2\r\n930105,2\r\n") << row.name;
  }
}

TEST_F(SystemCalls, AnotherProcesssFileMadeRightBeforeTheRenameIsSeen) {
  // The same at the replacement's own check of the file it read, after the
  // temporary file is written and closed.
  TempDir work;
  WriteFile(work.path() / "hist" / "sp-h3.prn", "930104,1\r\n");
  ::usleep(100000);
  ForgetFolderListings();
  EXPECT_FALSE(FileExists(work.Sub("HIST/SP-M3.PRN")));
  const std::string other = (work.path() / "hist" / "sp-m3.prn").string();
  SetBeforeReplaceCheckHook([&](std::string_view) {
    int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  });
  ContentStamp stamp;
  {
    TextLineReader reader(work.Sub("HIST/SP-H3.PRN"));
    stamp = reader.openedStamp();
  }
  EXPECT_TRUE(ReplaceTextFile(work.Sub("HIST/SP-H3.PRN"), {"930105,1"}, &stamp));
  SetBeforeReplaceCheckHook({});
  EXPECT_TRUE(FileExists(work.Sub("HIST/SP-M3.PRN")));
}

// The program's own changes of a folder keep the listing the folder cache
// holds: a swap of two names within one folder, and a folder filled while its
// changes go unnoted, which is then listed afresh.
TEST_F(SystemCalls, OwnChangesOfAFolderKeepItsListingTrue) {
  using namespace files_internal;
  TempDir tmp;
  WriteFile(tmp.path() / "a.prn", "a");
  WriteFile(tmp.path() / "b.prn", "b");
  ASSERT_TRUE(FileExists(tmp.Sub("A.PRN")));
  int fd = SysOpen(tmp.Sub("c.prn"), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  SysClose(fd);
  ASSERT_TRUE(FileExists(tmp.Sub("C.PRN")));
  const int listed = FileCallCount(FileOperation::kOpenDir);
  ASSERT_EQ(SysRenameAt2(AT_FDCWD, tmp.Sub("a.prn"), AT_FDCWD, tmp.Sub("b.prn"), RENAME_EXCHANGE), 0);
  EXPECT_TRUE(FileExists(tmp.Sub("A.PRN")));
  EXPECT_TRUE(FileExists(tmp.Sub("B.PRN")));
  EXPECT_FALSE(FileExists(tmp.Sub("D.PRN")));
  EXPECT_EQ(FileCallCount(FileOperation::kOpenDir), listed) << "the swap made the folder be read again";
  EXPECT_EQ(ReadFile(tmp.path() / "a.prn"), "b");

  {
    UnlistedFolderChanges unlisted;
    ASSERT_EQ(SysLinkAt(AT_FDCWD, tmp.Sub("a.prn"), AT_FDCWD, tmp.Sub("d.prn"), 0), 0);
  }
  EXPECT_TRUE(FileExists(tmp.Sub("D.PRN")));
  EXPECT_GT(FileCallCount(FileOperation::kOpenDir), listed);
}

// A file copied within the kernel comes out whole, however the copy is cut
// up or interrupted, and from a file on another kind of file system too
// (copied through a buffer there); a failed write says why.
TEST_F(SystemCalls, AFileCopyIsWholeOrSaysWhy) {
  using namespace files_internal;
  std::string bytes;
  for (int i = 0; bytes.size() < 300001; ++i) bytes += std::to_string(i * 7919) + "\r\n";
  bytes.resize(300001);
  const struct {
    const char* name;
    std::function<void()> arm;
    bool inMemory;
    int error;  // 0: copied
  } rows[] = {
      {"as it comes", [] {}, false, 0},
      {"interrupted", [] { InjectFileFault(FileOperation::kWrite, 1, EINTR, 3); }, false, 0},
      {"in short pieces", [] { InjectFileFault(FileOperation::kWrite, 1, kShortTransfer, 50); }, false, 0},
      {"from memory", [] {}, true, 0},
      {"from memory, in short pieces", [] { InjectFileFault(FileOperation::kWrite, 2, kShortTransfer, 50); },
       true, 0},
      {"disk full at once", [] { InjectFileFault(FileOperation::kWrite, 1, ENOSPC); }, false, ENOSPC},
      {"disk full part way, from memory", [] { InjectFileFault(FileOperation::kWrite, 3, ENOSPC); }, true,
       ENOSPC},
  };
  for (const auto& row : rows) {
    TempDir tmp;
    ClearFileFaults();
    int in =
        row.inMemory ? ::memfd_create("source", 0) : ::open(tmp.Sub("in").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(in, 0) << row.name;
    ASSERT_EQ(::write(in, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << row.name;
    int out = ::open(tmp.Sub("out").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(out, 0) << row.name;
    row.arm();
    errno = 0;
    const bool copied = SysCopyFile(in, out);
    const int error = errno;
    ClearFileFaults();
    ::close(in);
    ::close(out);
    EXPECT_EQ(copied, row.error == 0) << row.name;
    if (row.error != 0) {
      EXPECT_EQ(error, row.error) << row.name;
    } else {
      EXPECT_EQ(ReadFile(tmp.path() / "out"), bytes) << row.name;
    }
  }
}
