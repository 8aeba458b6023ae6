// The dry run's copy folder as a wrapper of the seam's system-call table:
// the names it has not made yet stand for the real folder's files, which
// nothing written through the seam reaches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "host/files.h"
#include "host/files_posix_internal.h"
#include "host/system_calls.h"
#include "journal/dry_run_overlay_posix.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace files_internal;
using namespace journal_internal;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

class DryRunOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetFolderListings();
    ClearFileFaults();
  }
  void TearDown() override {
    EndSharedEntries();
    ClearFileFaults();
  }
};

// A dry run's copy folder shares the real folder's files it has not made
// yet: an open of one opens the real file itself, and no call of the seam
// can write through that descriptor, nor through a copy of it.
TEST_F(DryRunOverlay, ARealFileOpenedForACopysNameIsNeverWrittenThrough) {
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

// The overlay is met only while it lives, over whatever table was there,
// which its end puts back.
TEST_F(DryRunOverlay, StandsOverTheInstalledTableUntilItsEnd) {
  TempDir tmp;
  WriteFile(tmp.path() / "real" / "A.PRN", "930125,1,2,0.5,1.5,10,20\r\n");
  fs::create_directory(tmp.path() / "copy");
  const int realFd = ::open((tmp.path() / "real").c_str(), O_RDONLY | O_DIRECTORY);
  const int copyFd = ::open((tmp.path() / "copy").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(realFd, 0);
  ASSERT_GE(copyFd, 0);
  SystemCallWrapper below(&InstalledSystemCalls());
  SystemCallTable* outer = InstallSystemCalls(&below);
  const std::string copy = tmp.Sub("copy") + "/";
  struct stat st;
  ASSERT_TRUE(BeginSharedEntries(copy, copyFd, realFd, {{"A.PRN", 1}},
                                 [](const std::string&, ino_t) { return EROFS; }));
  EXPECT_NE(&InstalledSystemCalls(), &below);
  EXPECT_EQ(SysStat(copy + "A.PRN", &st), 0) << "the name not made is not met";
  EndSharedEntries();
  EXPECT_EQ(&InstalledSystemCalls(), &below);
  EXPECT_NE(SysStat(copy + "A.PRN", &st), 0) << "met after its end";
  EndSharedEntries();
  EXPECT_EQ(&InstalledSystemCalls(), &below) << "a second end put back another table";
  InstallSystemCalls(outer);
  ::close(realFd);
  ::close(copyFd);
}

}  // namespace
