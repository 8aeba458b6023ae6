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
#include <map>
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

// A dry run's copy folder shares the real folder's files it has not made
// yet: an open of one opens the real file itself, and no call of the seam
// can write through that descriptor, nor through a copy of it.
TEST_F(SystemCalls, ARealFileOpenedForACopysNameIsNeverWrittenThrough) {
  using namespace files_internal;
  TempDir tmp;
  WriteFile(tmp.path() / "real" / "A.PRN", "930125,1,2,0.5,1.5,10,20\r\n");
  fs::create_directory(tmp.path() / "copy");
  struct stat before;
  ASSERT_EQ(::stat((tmp.path() / "real" / "A.PRN").c_str(), &before), 0);
  const int realFd = ::open((tmp.path() / "real").c_str(), O_RDONLY | O_DIRECTORY);
  const int copyFd = ::open((tmp.path() / "copy").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(realFd, 0);
  ASSERT_GE(copyFd, 0);
  static int made = 0;
  made = 0;
  const std::string copy = tmp.Sub("copy") + "/";
  ASSERT_TRUE(BeginSharedEntries(copy, copyFd, realFd, {{"A.PRN", before.st_ino}},
                                 [](const std::string&, ino_t) { return ++made, EROFS; }));
  const int fd = SysOpen(copy + "A.PRN", O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(StandInName(fd), "A.PRN");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "copy" / "A.PRN"))) << "made by an open";
  struct stat looked;
  ASSERT_EQ(SysStat(copy + "A.PRN", &looked), 0);
  EXPECT_EQ(looked.st_ino, before.st_ino);
  EXPECT_LT(SysOpen(copy + "A.PRN", O_RDWR | O_TRUNC), 0) << "an open that cuts";
  const int other = SysDup(fd);
  ASSERT_GE(other, 0);
  const int onto = ::open((tmp.path() / "copy").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(onto, 0);
  ASSERT_GE(SysDupOnto(fd, onto), 0);
  const int source = ::open((tmp.path() / "real" / "A.PRN").c_str(), O_RDONLY);
  ASSERT_GE(source, 0);
  const struct timespec times[2] = {{1, 0}, {1, 0}};
  const struct {
    const char* name;
    std::function<bool(int)> write;
  } rows[] = {
      {"write", [](int d) { return SysWriteAll(d, "x", 0); }},
      {"cut", [](int d) { return SysTruncate(d, 0) == 0; }},
      {"mode", [](int d) { return SysFchmod(d, 0600) == 0; }},
      {"owner", [](int d) { return SysFchown(d, ::geteuid(), ::getegid()) == 0; }},
      {"times", [&times](int d) { return SysFutimens(d, times) == 0; }},
      {"copy into", [source](int d) { return SysCopyFile(source, d); }},
  };
  for (const auto& row : rows) {
    for (int d : {fd, other, onto}) {
      errno = 0;
      EXPECT_FALSE(row.write(d)) << row.name << (d == fd ? "" : ", through a copy of the descriptor");
      EXPECT_EQ(errno, EBADF) << row.name;
    }
  }
  struct stat after;
  ASSERT_EQ(::stat((tmp.path() / "real" / "A.PRN").c_str(), &after), 0);
  EXPECT_EQ(ReadFile(tmp.path() / "real" / "A.PRN"), "930125,1,2,0.5,1.5,10,20\r\n");
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(made, 0) << "the name was made by a call that only opens it";
  // A rename of the name has it made first; one that cannot be made fails the rename.
  EXPECT_NE(SysRenameAt(AT_FDCWD, copy + "A.PRN", copy + "B.PRN"), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(made, 1);
  // A descriptor closed is forgotten: the next one of that number is written as any.
  SysClose(onto);
  SysClose(other);
  SysClose(fd);
  const int again = SysOpen(tmp.Sub("copy/new.prn"), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(again, 0);
  EXPECT_EQ(StandInName(again), "");
  EXPECT_TRUE(SysWriteAll(again, "x", 0));
  SysClose(again);
  EndSharedEntries();
  ::close(source);
  ::close(realFd);
  ::close(copyFd);
}

// A dry run's copy of a file it changes shares the real file's bytes: each
// call of the seam reads them from the real file, through any descriptor or
// name of the copy, and a change copies in only what follows the place it
// reaches; the real file is never written.
TEST_F(SystemCalls, ACopySharingTheRealFilesBytesReadsThemThereAndCopiesOnlyWhatAChangeReaches) {
  using namespace files_internal;
  TempDir tmp;
  std::string real;
  for (int i = 0; real.size() < 200000; ++i)
    real += "9301" + std::to_string(10 + i % 80) + ",1,2,0.5,1.5,10,20\r\n";
  const off_t size = static_cast<off_t>(real.size());
  WriteFile(tmp.path() / "real" / "A.PRN", real);
  fs::create_directories(tmp.path() / "copy" / "kept");
  const std::string realPath = (tmp.path() / "real" / "A.PRN").string();
  const std::string copy = tmp.Sub("copy") + "/";
  struct stat before;
  ASSERT_EQ(::stat(realPath.c_str(), &before), 0);
  const int source = ::open(realPath.c_str(), O_RDONLY);
  const int out = ::open((copy + "A.PRN").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(source, 0);
  ASSERT_GE(out, 0);
  ASSERT_EQ(::ftruncate(out, size), 0);
  ASSERT_TRUE(ShareLeadingBytes(out, source, size));

  // What each way of reading the seam has shows the real file's bytes.
  auto seen = [&](const std::string& path) {
    std::map<std::string, std::string> ways;
    const int fd = SysOpen(path, O_RDONLY);
    if (fd < 0) return ways;
    struct stat st;
    if (SysFstat(fd, &st) != 0) return ways;
    const size_t length = static_cast<size_t>(st.st_size);
    std::string all(length, '\0');
    if (SysReadAll(fd, all.data(), length, 0)) ways["read whole"] = all;
    std::string pieces;
    char buffer[7000];
    for (ssize_t n; (n = SysRead(fd, buffer, sizeof buffer)) > 0;)
      pieces.append(buffer, static_cast<size_t>(n));
    ways["read on"] = pieces;
    std::string at(length > 10 ? 10 : length, '\0');
    if (SysPread(fd, at.data(), at.size(), st.st_size - static_cast<off_t>(at.size())) ==
        static_cast<ssize_t>(at.size()))
      ways["read at the end"] = at;
    if (void* map = length > 0 ? SysMapForReading(fd, 0, length) : MAP_FAILED; map != MAP_FAILED) {
      ways["mapped"] = std::string(static_cast<const char*>(map), length);
      SysUnmap(map, length);
    }
    const int dup = SysDup(fd);
    std::string dupped(length, '\0');
    if (dup >= 0 && SysReadAll(dup, dupped.data(), length, 0))
      ways["through a copy of the descriptor"] = dupped;
    if (dup >= 0) SysClose(dup);
    const int into = ::open((tmp.path() / "copied").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (into >= 0 && SysCopyFile(fd, into)) ways["copied"] = ReadFile(tmp.path() / "copied");
    if (into >= 0) ::close(into);
    SysClose(fd);
    return ways;
  };
  auto expectSeen = [&](const std::string& path, const std::string& bytes, const char* when) {
    const auto ways = seen(path);
    EXPECT_EQ(ways.size(), 6u) << when;
    for (const auto& [way, got] : ways) {
      const std::string want = way == "read at the end" ? bytes.substr(bytes.size() - 10) : bytes;
      EXPECT_TRUE(got == want) << when << ": " << way << " shows other bytes";
    }
  };
  // The copy's own blocks, read past the seam: what has been copied in.
  auto own = [&](off_t from, off_t to) {
    std::string bytes(static_cast<size_t>(to - from), '\0');
    const int fd = ::open((copy + "A.PRN").c_str(), O_RDONLY);
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), from);
    ::close(fd);
    return n == static_cast<ssize_t>(bytes.size()) ? bytes : std::string("(short)");
  };
  const std::string zeros(real.size(), '\0');
  expectSeen(copy + "A.PRN", real, "shared whole");
  ASSERT_EQ(SysLinkAt(AT_FDCWD, copy + "A.PRN", AT_FDCWD, copy + "kept/A.PRN", 0), 0);
  expectSeen(copy + "kept/A.PRN", real, "by another name");

  // An append copies nothing.
  const int fd = SysOpen(copy + "A.PRN", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SysWriteAll(fd, "930201,3,4,1,2,5,6\r\n", size));
  std::string now = real + "930201,3,4,1,2,5,6\r\n";
  EXPECT_EQ(SharedLeadingBytes(fd), size);
  EXPECT_TRUE(own(0, size) == zeros) << "an append copied what it follows";
  expectSeen(copy + "A.PRN", now, "appended to");

  // A write within copies in what follows it, up to the shared end; a cut keeps what is left.
  const off_t mid = size / 2;
  ASSERT_TRUE(SysWriteAll(fd, "XY", mid));
  now.replace(static_cast<size_t>(mid), 2, "XY");
  EXPECT_EQ(SharedLeadingBytes(fd), mid);
  EXPECT_TRUE(own(0, mid) == zeros.substr(0, static_cast<size_t>(mid))) << "copied in before the write";
  EXPECT_TRUE(own(mid, size) == now.substr(static_cast<size_t>(mid), static_cast<size_t>(size - mid)));
  expectSeen(copy + "kept/A.PRN", now, "written within");
  ASSERT_EQ(SysTruncate(fd, mid - 1000), 0);
  now.resize(static_cast<size_t>(mid - 1000));
  EXPECT_EQ(SharedLeadingBytes(fd), mid - 1000);
  expectSeen(copy + "A.PRN", now, "cut");
  ASSERT_TRUE(SysWriteAll(fd, "Z", mid + 10));
  now += std::string(1010, '\0') + "Z";
  expectSeen(copy + "A.PRN", now, "written past a cut");
  SysClose(fd);

  // The real file is never written, and a source cut behind the copy's back is
  // never read as zeros.
  struct stat after;
  ASSERT_EQ(::stat(realPath.c_str(), &after), 0);
  EXPECT_EQ(ReadFile(tmp.path() / "real" / "A.PRN"), real);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  ASSERT_EQ(::truncate(realPath.c_str(), 100), 0);
  std::string part(200, '\0');
  const int again = SysOpen(copy + "A.PRN", O_RDONLY);
  ASSERT_GE(again, 0);
  errno = 0;
  EXPECT_EQ(SysPread(again, part.data(), part.size(), 100), -1) << "read as the file's end";
  EXPECT_EQ(errno, EIO);
  SysClose(again);

  // An open that cuts leaves the file all its own, as does the end of the sharing.
  const int cut = SysOpen(copy + "kept/A.PRN", O_WRONLY | O_TRUNC);
  ASSERT_GE(cut, 0);
  EXPECT_EQ(SharedLeadingBytes(cut), 0);
  SysClose(cut);
  EXPECT_EQ(ReadFile(tmp.path() / "copy" / "A.PRN"), "");
  EXPECT_EQ(::fcntl(out, F_GETFD), -1) << "the held descriptors stay open once the file is its own";
  EXPECT_EQ(::fcntl(source, F_GETFD), -1);
  EndSharedEntries();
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
