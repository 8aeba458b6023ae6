// The host seam's system calls: each kind can be failed or interrupted on
// purpose, an interruption changes nothing, and the write paths answer for
// every call they make.
#include "host/system_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// Runs the program's file operations in temporary folders while chosen system calls are made to
// fail, stop early or trigger a callback, then compares the ending status, the console text and
// the files left behind. A test builds its folder first, forgets cached listings and old faults
// where they could matter, arms its fault, and only then runs the operation through StatusOf,
// which turns a RunEnd into a number. Faults, listings, console capture and the lock live outside
// the fixture, so SetUp and TearDown reset them around each test. The last test swaps the call
// table itself and records which raw calls arrive.
class SystemCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetFolderListings();
    ClearFileFaults();
    // The console writes into this member from here on, so the capture has to end in TearDown,
    // before the fixture and its string are destroyed.
    CaptureConsole(&out);
  }
  void TearDown() override {
    // Faults go before the lock is released, so one that a test left armed cannot strike a call
    // made while cleaning up.
    ClearFileFaults();
    ReleaseHistoryLock();
    ReleaseConsole();
  }
  // The status a call ended the run with, or -1 when it returned.
  int StatusOf(const std::function<void()>& f) {
    // Only RunEnd is caught. Any other exception passes through to the test framework and fails
    // the test instead of being taken for a status.
    try {
      f();
    } catch (const RunEnd& end) {
      return end.status;
    }
    // The tests compare with -1 to say that the operation came back normally, so no run may end
    // with that number as its status.
    return -1;
  }
  std::string out;
};

// Looks the kind up in the same table the faults use. The "?" only ends up in failure messages, so
// a kind missing from the table spoils a label here and is caught by the table's own test.
std::string KindName(FileOperation operation) {
  for (const FileCallKind& kind : FileCallKinds()) {
    if (kind.operation == operation) return std::string(kind.name);
  }
  return "?";
}

// One use of the write paths and the reader, from a folder made afresh.
struct Operation {
  // Also a key: AnInterruptedRenameFsyncOrCutIsRetried picks operations by comparing this text, so
  // the two spellings must stay equal or its row finds nothing to run.
  const char* name;
  // Runs before the fault is armed, so a failure strikes the operation under test and not the
  // building of its folder.
  std::function<void(const TempDir&)> make;
  // Has to make the same calls in the same order on each fresh folder, because the calls counted
  // in one run decide which calls are interrupted in the later ones.
  std::function<void(const TempDir&)> run;
};

// 311 bytes: a 10-byte line, the mark byte 0x1a at offset 10, and 300 more. An append cuts from
// the mark on, 301 bytes, far more than the 10 bytes of the record "930105,2" with its line end,
// so a failed append has something sizeable to put back.
const std::string kEarlyMark = "930104,1\r\n\x1a" + std::string(300, 'q');

// The paths given to the program are in upper case while the files on disk are in lower case, so
// these operations also pass through the lookup that matches names without regard to case. The
// lambdas capture nothing and take their folder as an argument, so one list can be run on many
// folders.
std::vector<Operation> Operations() {
  return {
      {"replace", [](const TempDir& t) { WriteFile(t.path() / "hist" / "sp-h3.prn", "930104,1\r\n"); },
       [](const TempDir& t) {
         ReplaceTextFile(t.Sub("HIST/SP-H3.PRN"), {"930104,1", "930105,2"});
       }},
      {"replace a link's target",
       [](const TempDir& t) {
         WriteFile(t.path() / "hist" / "real.prn", "930104,1\r\n");
         // The link is relative, so it leads to real.prn inside whichever temporary folder it is
         // made in, and no folder's own path gets into the link.
         fs::create_symlink("real.prn", t.path() / "hist" / "sp-h3.prn");
       },
       [](const TempDir& t) { ReplaceTextFile(t.Sub("HIST/SP-H3.PRN"), {"930105,2"}); }},
      {"append after an early mark",
       [](const TempDir& t) { WriteFile(t.path() / "hist" / "sp-h3.prn", kEarlyMark); },
       [](const TempDir& t) { AppendTextLine(t.Sub("HIST/SP-H3.PRN"), "930105,2"); }},
      {"append to a file found to exist",
       [](const TempDir& t) { WriteFile(t.path() / "hist" / "sp-h3.prn", "930104,1"); },
       [](const TempDir& t) {
         // The lookup comes first so that the append starts from a name already found. The file's
         // only line has no line end, unlike the seeds of the replace and rename operations.
         if (FileExists(t.Sub("HIST/SP-H3.PRN"))) AppendTextLine(t.Sub("HIST/SP-H3.PRN"), "930105,2");
       }},
      {"create, then write", [](const TempDir& t) { fs::create_directories(t.path() / "hist"); },
       [](const TempDir& t) {
         // The name is new to the folder, so the append that follows must find the file this call
         // has just made.
         CreateEmptyFile(t.Sub("HIST/KW-H3.PRN"));
         AppendTextLine(t.Sub("HIST/KW-H3.PRN"), "930105,2");
       }},
      {"rename", [](const TempDir& t) { WriteFile(t.path() / "hist" / "spu.prn", "930104,1\r\n"); },
       [](const TempDir& t) { RenameFile(t.Sub("HIST/SPU.PRN"), t.Sub("HIST/SP-U3.PRN")); }},
      {"read, search and lock",
       [](const TempDir& t) {
         // 70012 bytes: a line of 70000 characters, its line end, and a 10-byte line. That is more
         // than 64 KiB, so a reader with a buffer of that size or less needs several reads and an
         // interruption can fall between them.
         WriteFile(t.path() / "hist" / "sp-h3.prn", std::string(70000, 'x') + "\r\n930104,1\r\n");
       },
       [](const TempDir& t) {
         LockHistoryDirectory(t.Sub("HIST/"));
         TextLines read = ReadTextLines(t.Sub("HIST/SP-H3.PRN"));
         std::vector<FoundFile> found = FindFiles(t.Sub("HIST/*.PRN"), kAttrArchive);
         // This operation is judged by its text: line count, last line, read error and number of
         // files found go to the console, where a wrong read shows up as a difference from the
         // uninterrupted run.
         WriteLine(std::to_string(read.lines.size()) + " lines, " + read.lines.back().Str() + ", " +
                   std::to_string(read.readError) + ", " + std::to_string(found.size()) + " found");
         // The next run locks a different folder, so the lock must not be carried over. If the run
         // ends early this line is skipped, and TearDown releases the lock.
         ReleaseHistoryLock();
       }},
  };
}

}  // namespace

TEST_F(SystemCalls, TheTableNamesEveryKindOnce) {
  // The size assumes kSetTimes is the highest enumerator. One added after it must take its place
  // here, or the indexing below would run past the end of the vector.
  std::vector<bool> seen(static_cast<size_t>(FileOperation::kSetTimes) + 1, false);
  for (const FileCallKind& kind : FileCallKinds()) {
    EXPECT_FALSE(seen[static_cast<size_t>(kind.operation)]) << kind.name;
    seen[static_cast<size_t>(kind.operation)] = true;
    // The interruption test reads this list to learn which faults a kind can have, so a kind
    // without errors would drop out of it unnoticed.
    EXPECT_FALSE(kind.errors.empty()) << kind.name;
  }
  // The loop above rejects a kind listed twice and this one a kind left out. Together they give
  // exactly one entry per enumerator value up to kSetTimes.
  for (size_t k = 0; k < seen.size(); ++k) EXPECT_TRUE(seen[k]) << "kind " << k;
}

TEST_F(SystemCalls, AnInterruptedOrShortCallOfAnyKindChangesNothing) {
  // Each call of each kind that an operation makes, interrupted once (or,
  // for reads and writes, cut short): the folder and the console end as in
  // a run without the interruption.
  int injected = 0;
  for (const Operation& operation : Operations()) {
    // The reference run, without faults. Its tree, its console text and its number of calls per
    // kind are what the interrupted runs are measured by, so it has to succeed before anything
    // else is tried.
    TempDir clean;
    operation.make(clean);
    ForgetFolderListings();
    ClearFileFaults();
    out.clear();
    ASSERT_EQ(StatusOf([&] { operation.run(clean); }), -1) << operation.name << "\n" << out;
    const std::string expectedTree = DescribeTree(clean.path());
    // Filled in the order of FileCallKinds(), so index k below means the same kind in both lists.
    std::vector<int> calls;
    for (const FileCallKind& kind : FileCallKinds()) calls.push_back(FileCallCount(kind.operation));
    const std::string expectedOut = out;
    for (size_t k = 0; k < FileCallKinds().size(); ++k) {
      const FileCallKind& kind = FileCallKinds()[k];
      // A kind takes part only in the interruptions its table entry lists. If a kind is called 3
      // times in the reference run and lists both, it gets 6 runs, one for each pairing of call
      // and interruption; a kind with no calls gets none.
      for (int interruption : {EINTR, kShortTransfer}) {
        if (std::find(kind.errors.begin(), kind.errors.end(), interruption) == kind.errors.end()) continue;
        for (int nth = 1; nth <= calls[k]; ++nth) {
          const std::string tag = std::string(operation.name) + ", " + std::string(kind.name) + " call " +
                                  std::to_string(nth) + (interruption == EINTR ? " EINTR" : " short");
          // A new folder for each single interruption, since the run before has already changed
          // its own.
          TempDir work;
          operation.make(work);
          ForgetFolderListings();
          ClearFileFaults();
          InjectFileFault(kind.operation, nth, interruption);
          out.clear();
          ++injected;
          EXPECT_EQ(StatusOf([&] { operation.run(work); }), -1) << tag << "\n" << out;
          std::string shownOut = out;
          // The two runs use different temporary folders, so a path printed by this run is
          // rewritten to the reference folder before comparing. The search restarts from the front
          // after each replacement, so it ends only because the path put in does not contain the
          // one taken out.
          for (size_t at; (at = shownOut.find(work.path().string())) != std::string::npos;) {
            shownOut.replace(at, work.path().string().size(), clean.path().string());
          }
          EXPECT_EQ(shownOut, expectedOut) << tag;
          EXPECT_EQ(DescribeTree(work.path()), expectedTree) << tag;
        }
      }
    }
  }
  // Without this the test would pass while doing nothing, for instance if the call counts came
  // back as zero and the innermost loop had no turns.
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
  // Each row pairs a kind of call with an operation that makes it, since a fault on a kind that
  // the operation never calls would prove nothing.
  for (const Row& row : rows) {
    for (const Operation& operation : Operations()) {
      if (std::string(operation.name) != row.what) continue;
      TempDir work;
      operation.make(work);
      ForgetFolderListings();
      // The last argument is how many calls in a row are struck. Calls 1 to 3 return EINTR and the
      // fourth goes through, so code that retried only once would still fail here.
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
    // Whether the old content is expected back in full. It decides between the two endings checked
    // at the bottom of the loop.
    bool repaired;
  } rows[] = {
      {"record fails, repair written", [] { InjectFileFault(FileOperation::kWrite, 1, ENOSPC); }, true},
      {"record fails, repair written in short pieces",
       [] {
         InjectFileFault(FileOperation::kWrite, 1, ENOSPC);
         // The short transfers are armed only when the second write is reached. The record's own
         // write has failed by then, so it is the repair that gets cut into pieces.
         OnFileCall(FileOperation::kWrite, 2,
                    [] { InjectFileFault(FileOperation::kWrite, 1, kShortTransfer, 50); });
       },
       true},
      {"record and repair fail", [] { InjectFileFault(FileOperation::kWrite, 1, ENOSPC, 2); }, false},
      {"record fails, size not put back",
       [] {
         InjectFileFault(FileOperation::kWrite, 1, EIO);
         // The first truncate is the cut at the mark and must work; only the one that puts the
         // size back fails. The cut bytes were written by then, yet the file is still expected to
         // end where the mark stood.
         InjectFileFault(FileOperation::kTruncate, 2, EIO);
       },
       false},
  };
  // Keeps what each append cuts, as a journal would.
  struct Keeper final : ChangeRecorder {
    // The recorder's Before methods here answer 0 and store nothing, and the append goes on to its
    // write after a 0. The part of this recorder that the test looks at is WayBackForFile.
    int BeforeReplace(std::string_view, const std::string&, const std::string&, bool, int64_t, uint32_t,
                      const OldContent*) override {
      return 0;
    }
    int BeforeAppend(std::string_view, const std::string&, int, int64_t, int64_t, std::string_view) override {
      return 0;
    }
    int BeforeCreate(std::string_view, const std::string&) override { return 0; }
    int BeforeRename(std::string_view, const std::string&, const std::string&) override { return 0; }
    // The "kept: " text may reach the console only when the repair failed. In the repaired rows
    // the output must be the error line alone, so a hint printed needlessly fails the test too.
    std::string WayBackForFile(std::string_view path) const override { return "kept: " + std::string(path); }
  } keeper;
  for (const Row& row : rows) {
    TempDir work;
    WriteFile(work.path() / "hist" / "sp-h3.prn", kEarlyMark);
    const std::string file = work.Sub("HIST/SP-H3.PRN");
    ForgetFolderListings();
    ClearFileFaults();
    row.arm();
    out.clear();
    EXPECT_EQ(StatusOf([&] { AppendTextLine(file, "930105,2", keeper); }), kWriteError) << row.name;
    const std::string now = ReadFile(work.path() / "hist" / "sp-h3.prn");
    // Growing a file with ftruncate fills the new part with zero bytes. Putting the size back from
    // 10 to 311 without the cut bytes would leave 301 of them, and a check of the length alone
    // would not notice.
    EXPECT_EQ(now.find('\0'), std::string::npos) << row.name;
    const std::string line = "Runtime error 101: disk write error: " + file + "\n";
    if (row.repaired) {
      // Even after a full repair the run ends with the write error: the old content is back, but
      // the record was not added.
      EXPECT_EQ(now, kEarlyMark) << row.name;
      EXPECT_EQ(out, line) << row.name;
    } else {
      // What stood before the mark, and no piece of the record.
      EXPECT_EQ(now, "930104,1\r\n") << row.name;
      // The recorder that keeps the rest says how to get it back.
      EXPECT_EQ(out, line + "kept: " + file + "\n") << row.name;
    }
  }
}

TEST_F(SystemCalls, AFolderThatFailsItsFsyncAfterTheRenameIsNamedAsSuch) {
  TempDir work;
  WriteFile(work.path() / "hist" / "sp-h3.prn", "930104,1\r\n");
  ::chdir(work.path().c_str());
  // The file's own fsync first, then the folder's.
  InjectFileFault(FileOperation::kFsync, 2, EIO);
  // The path is relative to the folder entered just above, which keeps the temporary path out of
  // the expected message. StatusOf catches the RunEnd, so the step back to "/" happens on failure
  // too, before the temporary folder is removed.
  int status = StatusOf([&] { ReplaceTextFile("HIST/SP-H3.PRN", {"930105,2"}); });
  ::chdir("/");
  EXPECT_EQ(status, kWriteError);
  EXPECT_EQ(out, "Runtime error 101: disk write error: HIST/ (after HIST/SP-H3.PRN was replaced)\n");
  // The rename had already taken effect when the folder's fsync failed, so the new content stands.
  // That is why the message blames the folder and says the file was replaced.
  EXPECT_EQ(ReadFile(work.path() / "hist" / "sp-h3.prn"), "930105,2\r\n");
  // Nothing but the replaced file may remain; a leftover temporary file would show up in this
  // list.
  EXPECT_EQ(ListDir(work.path() / "hist"), std::vector<std::string>{"sp-h3.prn"});
}

TEST_F(SystemCalls, TheLockIsTakenOrTheRunEnds) {
  struct Row {
    // The fault on kOpen stops the run before there is a descriptor to lock. The one on kLock lets
    // the open succeed and fails the locking itself. Both ways must end the run rather than go on
    // without a lock.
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
  // One folder serves all the rows, because each is expected to end before the lock is held.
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
  // An empty name stands for the current directory, which the message then shows as "./". The
  // expected text also spells out the number 4, so a changed value of kTooManyOpenFiles is noticed
  // here.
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
    // This question has a purpose beyond its answer: it loads the listing of hist/ while sp-m3.prn
    // is still missing. A listing kept without a fresh look would go on saying so after the other
    // process has made the file.
    EXPECT_FALSE(FileExists(work.Sub("HIST/SP-M3.PRN"))) << row.name;
    const std::string other = (work.path() / "hist" / "sp-m3.prn").string();
    OnFileCall(row.moment, 1, [&] {
      // Raw calls are used so that the file appears as another process would make it, without the
      // program's own wrappers noting the change. O_EXCL makes the open fail if the name is
      // already there.
      int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "930104,2\r\n", 10), 10);
      ::close(fd);
    });
    ReplaceTextFile(work.Sub("HIST/SP-H3.PRN"), {"930105,1"});
    // A failed ASSERT inside the callback returns only from the callback, and a callback that was
    // never reached fails nothing. This confirms that the file was really made.
    ASSERT_TRUE(fs::exists(other)) << row.name;
    EXPECT_TRUE(FileExists(work.Sub("HIST/SP-M3.PRN"))) << row.name;
    // With a stale listing this would make a second file, SP-M3.PRN, beside sp-m3.prn. The
    // expected content below also shows that creating an existing file leaves its bytes alone: the
    // other process's line comes first, then the appended one.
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
    // The reader lives in its own block, so it is gone before the replacement starts and only the
    // stamp of the file it opened is kept.
    TextLineReader reader(work.Sub("HIST/SP-H3.PRN"));
    stamp = reader.openedStamp();
  }
  // The file added by the hook changes the folder but not sp-h3.prn, so the stamp still matches
  // and the replacement must go through.
  EXPECT_TRUE(ReplaceTextFile(work.Sub("HIST/SP-H3.PRN"), {"930105,1"}, &stamp));
  // The hook is kept outside the test and refers to the local variable other, so it must be taken
  // off before that goes out of scope.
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
  // Loads the folder's listing, so that the file made next has a cached listing to be entered in.
  ASSERT_TRUE(FileExists(tmp.Sub("A.PRN")));
  int fd = SysOpen(tmp.Sub("c.prn"), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  SysClose(fd);
  ASSERT_TRUE(FileExists(tmp.Sub("C.PRN")));
  // Taken once the listing is loaded. From here an unchanged count of opened folders means the
  // answers came from the cache.
  const int listed = FileCallCount(FileOperation::kOpenDir);
  // A swap leaves the same set of names in the folder, so the cached listing is still right and
  // dropping it would only cost another read.
  ASSERT_EQ(SysRenameAt2(AT_FDCWD, tmp.Sub("a.prn"), AT_FDCWD, tmp.Sub("b.prn"), RENAME_EXCHANGE), 0);
  EXPECT_TRUE(FileExists(tmp.Sub("A.PRN")));
  EXPECT_TRUE(FileExists(tmp.Sub("B.PRN")));
  EXPECT_FALSE(FileExists(tmp.Sub("D.PRN")));
  EXPECT_EQ(FileCallCount(FileOperation::kOpenDir), listed) << "the swap made the folder be read again";
  // The names alone would look the same had nothing happened; the content shows that the swap took
  // place.
  EXPECT_EQ(ReadFile(tmp.path() / "a.prn"), "b");

  {
    // While this object lives, changes to folders are not entered in the cached listing. The link
    // made inside the block can therefore be found afterwards only by reading the folder again,
    // which the last check confirms by the count.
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
  // The text is a run of growing numbers (0, 7919, 15838 and so on), so a piece copied twice, left
  // out or put in the wrong place changes the result. The odd length of 300001 leaves a partial
  // block at the end for any even block size.
  for (int i = 0; bytes.size() < 300001; ++i) bytes += std::to_string(i * 7919) + "\r\n";
  bytes.resize(300001);
  const struct {
    const char* name;
    // The faults are set on kWrite, which covers the copy made within the kernel as well as the
    // writes from a buffer.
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
    // The write leaves the offset of the source at its end, and nothing moves it back. The copy
    // has to start at byte 0 by its own means; going on from the current offset would copy
    // nothing.
    ASSERT_EQ(::write(in, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << row.name;
    // This descriptor hides the fixture's console string of the same name until the end of the
    // loop body.
    int out = ::open(tmp.Sub("out").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(out, 0) << row.name;
    row.arm();
    errno = 0;
    const bool copied = SysCopyFile(in, out);
    // Read straight after the copy, because clearing the faults and closing the descriptors may
    // change errno.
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

namespace {

// Forwards every call and keeps the name of each it saw.
class SeenCalls final : public SystemCallWrapper {
 public:
  // The target must be the table that was in use before this object is installed. Forwarding to
  // itself would never come to an end.
  explicit SeenCalls(SystemCallTable* target) : SystemCallWrapper(target) {}
  std::vector<std::string> seen;

  int openat(int d, const char* n, int f, mode_t m) override {
    // The comma runs Saw first and returns the result of the forwarded call, so a call is recorded
    // even if it fails. Naming Base explicitly avoids virtual dispatch, which would lead straight
    // back into this method. The overrides below follow the same pattern.
    return Saw("openat"), Base::openat(d, n, f, m);
  }
  ssize_t read(int fd, void* b, size_t s) override { return Saw("read"), Base::read(fd, b, s); }
  ssize_t pread(int fd, void* b, size_t s, off_t o) override {
    return Saw("pread"), Base::pread(fd, b, s, o);
  }
  ssize_t write(int fd, const void* b, size_t s) override { return Saw("write"), Base::write(fd, b, s); }
  ssize_t pwrite(int fd, const void* b, size_t s, off_t o) override {
    return Saw("pwrite"), Base::pwrite(fd, b, s, o);
  }
  ssize_t copy_file_range(int in, off_t* ia, int out, off_t* oa, size_t s, unsigned f) override {
    return Saw("copy_file_range"), Base::copy_file_range(in, ia, out, oa, s, f);
  }
  int fsync(int fd) override { return Saw("fsync"), Base::fsync(fd); }
  int fdatasync(int fd) override { return Saw("fdatasync"), Base::fdatasync(fd); }
  int syncfs(int fd) override { return Saw("syncfs"), Base::syncfs(fd); }
  int renameat(int fd, const char* f, int td, const char* t) override {
    return Saw("renameat"), Base::renameat(fd, f, td, t);
  }
  int renameat2(int fd, const char* f, int td, const char* t, unsigned fl) override {
    return Saw("renameat2"), Base::renameat2(fd, f, td, t, fl);
  }
  int link(const char* f, const char* t) override { return Saw("link"), Base::link(f, t); }
  int linkat(int fd, const char* f, int td, const char* t, int fl) override {
    return Saw("linkat"), Base::linkat(fd, f, td, t, fl);
  }
  int symlinkat(const char* t, int d, const char* n) override {
    return Saw("symlinkat"), Base::symlinkat(t, d, n);
  }
  int unlink(const char* p) override { return Saw("unlink"), Base::unlink(p); }
  int unlinkat(int d, const char* n, int f) override { return Saw("unlinkat"), Base::unlinkat(d, n, f); }
  int ftruncate(int fd, off_t s) override { return Saw("ftruncate"), Base::ftruncate(fd, s); }
  int fstat(int fd, struct stat* st) override { return Saw("fstat"), Base::fstat(fd, st); }
  int fstatat(int d, const char* n, struct stat* st, int f) override {
    return Saw("fstatat"), Base::fstatat(d, n, st, f);
  }
  int mkdir(const char* p, mode_t m) override { return Saw("mkdir"), Base::mkdir(p, m); }
  int mkdirat(int d, const char* n, mode_t m) override { return Saw("mkdirat"), Base::mkdirat(d, n, m); }
  int mkfifoat(int d, const char* n, mode_t m) override { return Saw("mkfifoat"), Base::mkfifoat(d, n, m); }
  char* mkdtemp(char* p) override { return Saw("mkdtemp"), Base::mkdtemp(p); }
  DIR* opendir(const char* p) override { return Saw("opendir"), Base::opendir(p); }
  DIR* fdopendir(int fd) override { return Saw("fdopendir"), Base::fdopendir(fd); }
  struct dirent* readdir(DIR* d) override {
    return Saw("readdir"), Base::readdir(d);
  }
  int closedir(DIR* d) override { return Saw("closedir"), Base::closedir(d); }
  ssize_t getdents64(int fd, void* b, size_t s) override {
    return Saw("getdents64"), Base::getdents64(fd, b, s);
  }
  int flock(int fd, int o) override { return Saw("flock"), Base::flock(fd, o); }
  int fchmod(int fd, mode_t m) override { return Saw("fchmod"), Base::fchmod(fd, m); }
  int fchown(int fd, uid_t o, gid_t g) override { return Saw("fchown"), Base::fchown(fd, o, g); }
  int close(int fd) override { return Saw("close"), Base::close(fd); }
  ssize_t readlinkat(int d, const char* n, char* b, size_t s) override {
    return Saw("readlinkat"), Base::readlinkat(d, n, b, s);
  }
  int faccessat(int d, const char* n, int m, int f) override {
    return Saw("faccessat"), Base::faccessat(d, n, m, f);
  }
  int futimens(int fd, const struct timespec t[2]) override { return Saw("futimens"), Base::futimens(fd, t); }
  int utimensat(int d, const char* n, const struct timespec t[2], int f) override {
    return Saw("utimensat"), Base::utimensat(d, n, t, f);
  }
  off_t lseek(int fd, off_t o, int w) override { return Saw("lseek"), Base::lseek(fd, o, w); }
  int fcntl(int fd, int c, int a) override { return Saw("fcntl"), Base::fcntl(fd, c, a); }
  int dup3(int fd, int o, int f) override { return Saw("dup3"), Base::dup3(fd, o, f); }
  int fstatfs(int fd, struct statfs* fs) override { return Saw("fstatfs"), Base::fstatfs(fd, fs); }
  int fstatvfs(int fd, struct statvfs* fs) override { return Saw("fstatvfs"), Base::fstatvfs(fd, fs); }
  void* mmap(void* a, size_t s, int p, int f, int fd, off_t o) override {
    return Saw("mmap"), Base::mmap(a, s, p, f, fd, o);
  }
  int munmap(void* m, size_t s) override { return Saw("munmap"), Base::munmap(m, s); }

 private:
  using Base = SystemCallWrapper;
  // Called before the real call, so whatever the vector's allocation does to errno cannot hide the
  // error that the real call reports.
  void Saw(const char* name) { seen.emplace_back(name); }
};

}  // namespace

// Every call of the seam reaches the installed table, with the raw call of
// its own name, and installing gives back the table replaced; a signal
// handler's forms reach no wrapper.
TEST_F(SystemCalls, EveryCallGoesThroughTheInstalledTable) {
  using namespace files_internal;
  TempDir tmp;
  // Two pages of 4096 bytes, so the one-page mapping in the table below lies wholly inside the
  // file.
  WriteFile(tmp.path() / "a", std::string(8192, 'a'));
  const std::string dir = tmp.Sub("");
  SeenCalls calls(&InstalledSystemCalls());
  SystemCallTable* before = InstallSystemCalls(&calls);
  ASSERT_EQ(before, &PosixSystemCalls());
  int dirFd = -1, fd = -1, out = -1, copy = -1;
  DIR* listing = nullptr;
  void* map = nullptr;
  // mkdtemp writes the name it chose over the X characters, so the pattern has to be a string that
  // can be changed.
  std::string pattern = dir + "tXXXXXX";
  const struct timespec times[2] = {{1, 0}, {1, 0}};
  struct stat st;
  struct statfs fs;
  struct statvfs vfs;
  char buffer[16];
  // The rows depend on each other and must stay in this order. The first ones open dirFd, fd, out
  // and copy, which later rows use and close. The file b is created, renamed to c, back to b and
  // again to c, then linked as d and e, which are unlinked later; m is made and removed, and f
  // stays until the last handler row deletes it.
  const struct {
    const char* call;
    const char* raw;  // nullptr: no wrapper sees it
    std::function<bool()> make;
  } rows[] = {
      {"SysOpen", "openat", [&] { return (dirFd = SysOpen(dir, O_RDONLY | O_DIRECTORY)) >= 0; }},
      {"SysOpenAt", "openat", [&] { return (fd = SysOpenAt(dirFd, "a", O_RDWR)) >= 0; }},
      {"SysRead", "read", [&] { return SysRead(fd, buffer, 4) == 4; }},
      {"SysPread", "pread", [&] { return SysPread(fd, buffer, 4, 2) == 4; }},
      {"SysReadAll", "pread", [&] { return SysReadAll(fd, buffer, 8, 0); }},
      {"SysWriteAll", "write", [&] { return SysWriteAll(fd, "b"); }},
      {"SysWriteAll at", "pwrite", [&] { return SysWriteAll(fd, "b", 0); }},
      {"SysOpenAt O_CREAT", "openat",
       [&] { return (out = SysOpenAt(dirFd, "b", O_RDWR | O_CREAT | O_EXCL, 0600)) >= 0; }},
      {"SysCopyFile", "copy_file_range", [&] { return SysCopyFile(fd, out); }},
      {"SysFsync", "fsync", [&] { return SysFsync(out) == 0; }},
      {"SysFdatasync", "fdatasync", [&] { return SysFdatasync(out) == 0; }},
      {"SysSyncfs", "syncfs", [&] { return SysSyncfs(out) == 0; }},
      {"SysTruncate", "ftruncate", [&] { return SysTruncate(out, 1) == 0; }},
      {"SysFstat", "fstat", [&] { return SysFstat(out, &st) == 0; }},
      {"SysFchmod", "fchmod", [&] { return SysFchmod(out, 0644) == 0; }},
      {"SysFchown", "fchown", [&] { return SysFchown(out, ::geteuid(), ::getegid()) == 0; }},
      {"SysFutimens", "futimens", [&] { return SysFutimens(out, times) == 0; }},
      {"SysLock", "flock", [&] { return SysLock(out, LOCK_EX | LOCK_NB) == 0; }},
      {"SysLseek", "lseek", [&] { return SysLseek(out, 0, SEEK_SET) == 0; }},
      {"SysSetFlags", "fcntl", [&] { return SysSetFlags(out, O_NONBLOCK) == 0; }},
      {"SysDup", "fcntl", [&] { return (copy = SysDup(out)) >= 0; }},
      {"SysDupOnto", "dup3", [&] { return SysDupOnto(fd, copy) >= 0; }},
      {"SysFstatFs", "fstatfs", [&] { return SysFstatFs(fd, &fs) == 0; }},
      {"SysFstatVfs", "fstatvfs", [&] { return SysFstatVfs(fd, &vfs) == 0; }},
      {"SysMapForReading", "mmap", [&] { return (map = SysMapForReading(fd, 0, 4096)) != MAP_FAILED; }},
      {"SysUnmap", "munmap", [&] { return SysUnmap(map, 4096), true; }},
      {"SysClose", "close", [&] { return SysClose(copy) == 0 && SysClose(out) == 0 && SysClose(fd) == 0; }},
      {"SysStat", "fstatat", [&] { return SysStat(dir + "a", &st) == 0; }},
      {"SysLstat", "fstatat", [&] { return SysLstat(dir + "a", &st) == 0; }},
      {"SysFstatAt", "fstatat", [&] { return SysFstatAt(dirFd, "a", &st, 0) == 0; }},
      {"SysAccess", "faccessat", [&] { return SysAccess(dir + "a", R_OK) == 0; }},
      {"SysAccessAt", "faccessat", [&] { return SysAccessAt(dir + "a", R_OK, AT_EACCESS) == 0; }},
      {"SysRenameAt", "renameat", [&] { return SysRenameAt(dirFd, "b", "c") == 0; }},
      {"SysRenameAt2", "renameat2", [&] { return SysRenameAt2(dirFd, "c", dirFd, "b", 0) == 0; }},
      {"SysRenameNoReplace", "renameat2", [&] { return SysRenameNoReplace(dir + "b", dir + "c") == 0; }},
      {"SysLink", "link", [&] { return SysLink(dir + "c", dir + "d") == 0; }},
      {"SysLinkAt", "linkat", [&] { return SysLinkAt(dirFd, "c", dirFd, "e", 0) == 0; }},
      {"SysSymlinkAt", "symlinkat", [&] { return SysSymlinkAt("a", dirFd, "s") == 0; }},
      {"SysReadLink", "readlinkat", [&] { return SysReadLink(dir + "s", buffer, sizeof buffer) == 1; }},
      {"SysUtimensAt", "utimensat", [&] { return SysUtimensAt(dirFd, "c", times, 0) == 0; }},
      {"SysUnlink", "unlinkat", [&] { return SysUnlink(dir + "d") == 0; }},
      {"SysUnlinkAt", "unlinkat", [&] { return SysUnlinkAt(dirFd, "e", 0) == 0; }},
      {"SysMkdir", "mkdir", [&] { return SysMkdir(dir + "m", 0700) == 0; }},
      {"SysMkdirAt", "mkdirat", [&] { return SysMkdirAt(dirFd, "n", 0700) == 0; }},
      {"SysMkfifoAt", "mkfifoat", [&] { return SysMkfifoAt(dirFd, "f", 0600) == 0; }},
      {"SysMkdtemp", "mkdtemp", [&] { return SysMkdtemp(&pattern); }},
      {"SysRmdir", "unlinkat", [&] { return SysRmdir(dir + "m") == 0; }},
      {"SysOpenDir", "opendir", [&] { return (listing = SysOpenDir(dir)) != nullptr; }},
      {"SysReadDir", "readdir", [&] { return SysReadDir(listing) != nullptr; }},
      {"SysCloseDir", "closedir", [&] { return SysCloseDir(listing), true; }},
      {"SysFdOpenDir", "fdopendir", [&] { return (listing = SysFdOpenDir(SysDup(dirFd))) != nullptr; }},
      {"SysGetDents", "getdents64",
       [&] {
         // The kernel fills this with records that begin with 8-byte fields, hence the alignment.
         // The directory stream opened in the row before shares its read position with dirFd, and
         // as nothing has been read from it, there are still entries to return.
         alignas(8) char entries[4096];
         return SysGetDents(dirFd, entries, sizeof entries) > 0;
       }},
      {"SysOpenAtFromHandler", nullptr,
       [&] { return (fd = SysOpenAtFromHandler(dirFd, "a", O_RDONLY)) >= 0; }},
      {"SysCloseFromHandler", nullptr, [&] { return SysCloseFromHandler(fd) == 0; }},
      {"SysUnlinkAtFromHandler", nullptr, [&] { return SysUnlinkAtFromHandler(dirFd, "f", 0) == 0; }},
  };
  for (const auto& row : rows) {
    // Cleared for each row, so that a raw call left over from an earlier row cannot satisfy this
    // one.
    calls.seen.clear();
    EXPECT_TRUE(row.make()) << row.call << ": " << std::strerror(errno);
    if (row.raw == nullptr) {
      // The call to front() is evaluated only when the check has failed, and then the list holds
      // at least one name.
      EXPECT_TRUE(calls.seen.empty()) << row.call << " reached " << calls.seen.front();
    } else {
      // The raw call only has to be among those seen, since one function of the seam may make
      // several calls on its way.
      EXPECT_TRUE(std::find(calls.seen.begin(), calls.seen.end(), row.raw) != calls.seen.end())
          << row.call << " made no " << row.raw << " through the table";
    }
  }
  // This is the stream from the SysFdOpenDir row, the earlier one having been closed in the table.
  // Closing it also closes the duplicate it was opened on, while dirFd is separate and is closed
  // next.
  if (listing != nullptr) SysCloseDir(listing);
  SysClose(dirFd);
  // The recorder is a local object, so the old table must be back in place before it is destroyed.
  // Getting its address in return shows that no other table was installed in the meantime.
  EXPECT_EQ(InstallSystemCalls(before), &calls);
  EXPECT_EQ(&InstalledSystemCalls(), &PosixSystemCalls());
}
