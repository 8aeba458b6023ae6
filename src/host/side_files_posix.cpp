// The program's own small files beside the history files, the state of a
// file, and the clock's time as file times see it. A side file is a help to
// later runs, never needed by one: every failure here is answered with false,
// and the run goes on as if the file were not there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "host/files.h"
#include "host/files_posix_internal.h"

using namespace files_internal;

namespace {

// A side file larger than this is no file of ours.
constexpr size_t kSideFileLimit = size_t{64} << 20;

int64_t Ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

bool StateOfFile(std::string_view path, FileState* state) {
  struct stat st;
  // The file an existence test just opened for the append that follows
  // answers without a lookup, and stays open for it.
  if (int fd = PeekHeldFile(path); fd >= 0) {
    if (SysFstat(fd, &st) != 0) return false;
  } else {
    bool found = false;
    std::string host = ResolvePathWithEntry(path, &st, &found);
    if ((!found || S_ISLNK(st.st_mode)) && SysStat(DirForSystem(host), &st) != 0) return false;
  }
  *state = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
            static_cast<int64_t>(st.st_size), Ns(st.st_mtim), Ns(st.st_ctim)};
  return true;
}

int64_t ClockNowNs() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Ns(now);
}

int64_t FileTimeStepNs() {
  // File times are taken from the coarse clock, which lags the fine one by
  // up to its resolution (a timer tick).
  struct timespec step;
  if (::clock_getres(CLOCK_REALTIME_COARSE, &step) != 0) return 1'000'000'000;
  return Ns(step);
}

bool ReadSideFile(std::string_view path, std::string* bytes) {
  bytes->clear();
  int fd = SysOpen(std::string(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool ok =
      SysFstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kSideFileLimit;
  if (ok) {
    bytes->resize(static_cast<size_t>(st.st_size));
    ok = SysReadAll(fd, bytes->data(), bytes->size(), 0);
  }
  SysClose(fd);
  if (!ok) bytes->clear();
  return ok;
}

// The temporary file is named as a replacement's is, so that the signal
// handler removes it and an undo clears one a killed run left.
SideFileWriter::SideFileWriter(std::string_view path) : host_(path) {
  const std::string dir = HostDirOf(host_);
  struct stat st;
  if (SysLstat(DirForSystem(dir), &st) != 0) {
    if (errno != ENOENT || SysMkdir(DirForSystem(dir), 0777) != 0) return;
  } else if (!S_ISDIR(st.st_mode)) {
    return;
  }
  temporary_ = dir + "." + HostNameOf(host_) + std::string(kTemporaryEnd);
  if (SysUnlink(temporary_) != 0 && errno != ENOENT) return;
  fd_ = SysOpen(temporary_, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
}

SideFileWriter::~SideFileWriter() { Discard(); }

void SideFileWriter::Discard() {
  if (fd_ < 0) return;
  SysClose(fd_);
  fd_ = -1;
  if (SysUnlink(temporary_) != 0) RemovePendingTemporaryFile();
  ClearPendingTemporary();
}

bool SideFileWriter::Write(std::string_view bytes) {
  if (fd_ >= 0 && !SysWriteAll(fd_, bytes)) Discard();
  return fd_ >= 0;
}

bool SideFileWriter::Commit() {
  if (fd_ < 0) return false;
  const int fd = fd_;
  fd_ = -1;
  if (SysClose(fd) != 0 || SysRenameAt(AT_FDCWD, temporary_, host_) != 0) {
    if (SysUnlink(temporary_) != 0) RemovePendingTemporaryFile();
    ClearPendingTemporary();
    return false;
  }
  return true;
}

bool WriteSideFile(std::string_view path, std::string_view bytes) {
  SideFileWriter writer(path);
  return writer.Write(bytes) && writer.Commit();
}

void RemoveSideFile(std::string_view path) { (void)SysUnlink(std::string(path)); }
