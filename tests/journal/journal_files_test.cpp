#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "journal/journal_posix_internal.h"
#include "support/test_support.h"
#include "text/checksum.h"

using testing_support::TempDir;
using testing_support::WriteFile;

// A long file is read a window at a time: the checksum from any point on,
// window edges included, is that of the bytes from there, continued from the
// checksum given.
TEST(ChecksumOfFile, EqualsTheChecksumOfTheBytesFromAnyPointOn) {
  constexpr int64_t kWindow = int64_t{4} << 20;
  std::string bytes;
  for (int64_t i = 0; i < 2 * kWindow + 70000; ++i) bytes += static_cast<char>('0' + (i * 7919) % 61);
  TempDir dir;
  WriteFile(dir.path() / "long", bytes);
  const int fd = ::open((dir.path() / "long").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const int64_t size = static_cast<int64_t>(bytes.size());
  for (int64_t from : {int64_t{0}, int64_t{1}, kWindow - 1, kWindow, kWindow + 4097, 2 * kWindow + 1,
                       size - 65536, size - 100, size}) {
    uint32_t crc = 12345;
    int64_t read = 0;
    ASSERT_TRUE(journal_internal::ChecksumOfFile(fd, from, &crc, &read)) << from;
    EXPECT_EQ(crc, Checksum(std::string_view(bytes).substr(static_cast<size_t>(from)), 12345)) << from;
    EXPECT_EQ(read, size) << from;
  }
  ::close(fd);
}
