// The dry run's copy folder as a wrapper of the seam's system-call table:
// the names it has not made yet stand for the real folder's files, which
// nothing written through the seam reaches, and a file it has made reads
// the real file's bytes until a change reaches them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "host/files.h"
#include "host/files_posix_internal.h"
#include "host/system_calls.h"
#include "journal/dry_run_overlay_posix.h"
#include "journal/dry_run_shared_bytes_posix.h"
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
    EndSharedBytes();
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

// A dry run's copy of a file it changes shares the real file's bytes: each
// call of the seam reads them from the real file, through any descriptor or
// name of the copy, and a change copies in only what follows the place it
// reaches; the real file is never written.
TEST_F(DryRunOverlay, ACopySharingTheRealFilesBytesReadsThemThereAndCopiesOnlyWhatAChangeReaches) {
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
  BeginSharedBytes();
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
  EndSharedBytes();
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
