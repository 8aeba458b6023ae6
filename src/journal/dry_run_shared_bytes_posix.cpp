// The dry run's copies whose first bytes are still the real file's
// (ShareLeadingBytes), as a wrapper of the host's system-call table: each
// raw read, write, cut, copy, map and open the seam makes is looked at here
// for a descriptor of such a copy, so that every Sys* call built on them
// (SysReadAll's loop, SysCopyFile, SysMapForReading) meets the bytes alike.
#include "journal/dry_run_shared_bytes_posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>
#include <utility>

#include "host/files_posix.h"
#include "host/system_calls.h"

namespace {

struct SharedBytes {
  int fd = -1;        // the file's own, held so that its inode is never freed and used again
  int sourceFd = -1;  // the real file
  off_t size = 0;     // bytes [0, size) are read from the real file
};
using FileKey = std::pair<dev_t, ino_t>;
// Never destroyed: a clean-up at exit may still make calls through the wrapper.
std::map<FileKey, SharedBytes>& sharedFiles = *new std::map<FileKey, SharedBytes>;
// The descriptors open on those files, with the file's key.
std::map<int, FileKey>& sharedFds = *new std::map<int, FileKey>;

SharedBytes* SharedOf(int fd) {
  if (sharedFds.empty()) return nullptr;
  auto it = sharedFds.find(fd);
  if (it == sharedFds.end()) return nullptr;
  auto file = sharedFiles.find(it->second);
  return file == sharedFiles.end() ? nullptr : &file->second;
}

// The file's bytes are all its own from now on; its held descriptors are
// closed through calls (the table below the wrapper).
void DropShared(SystemCallTable& calls, const FileKey key) {
  auto it = sharedFiles.find(key);
  if (it == sharedFiles.end()) return;
  const SharedBytes held = it->second;
  sharedFiles.erase(it);
  std::erase_if(sharedFds, [&](const auto& fd) { return fd.second == key; });
  calls.close(held.fd);
  calls.close(held.sourceFd);
}

bool CopyFailedInKernel(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// The real file's bytes [at, size) into the file at the same place, through
// calls. False with errno set (EIO when the real file is shorter now).
bool CopyIn(SystemCallTable& calls, const SharedBytes& shared, off_t at) {
  off_t from = at;
  off_t to = at;
  for (bool inKernel = true; from < shared.size;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(shared.size - from, off_t{1} << 30));
    ssize_t n;
    if (inKernel) {
      n = calls.copy_file_range(shared.sourceFd, &from, shared.fd, &to, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && CopyFailedInKernel(errno)) {
        inKernel = false;  // this pair of files is copied through a buffer
        continue;
      }
    } else {
      char buffer[65536];
      n = calls.pread(shared.sourceFd, buffer, std::min(sizeof buffer, want), from);
      if (n < 0 && errno == EINTR) continue;
      for (ssize_t put = 0; put < n;) {
        const ssize_t w = calls.pwrite(shared.fd, buffer + put, static_cast<size_t>(n - put), to + put);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        put += w;
      }
      if (n > 0) {
        from += n;
        to += n;
      }
    }
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
  }
  return true;
}

// Reads from the real file what the copy still shares with it; every other
// call of a copy that a change reaches copies in first what follows the
// place it reaches.
class SharedBytesCalls final : public SystemCallWrapper {
 public:
  int openat(int dirFd, const char* name, int flags, mode_t mode) override {
    const int fd = target()->openat(dirFd, name, flags, mode);
    if (fd < 0 || sharedFiles.empty()) return fd;
    sharedFds.erase(fd);  // closed past the seam, if it was one
    // A file made by this open is none of them.
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) return fd;
    // A copy opened again, by any of its names: this descriptor reads the real bytes too.
    struct stat st;
    if (target()->fstat(fd, &st) != 0) {
      const int err = errno;
      target()->close(fd);
      errno = err;
      return -1;
    }
    const FileKey key{st.st_dev, st.st_ino};
    if (sharedFiles.count(key) == 0) return fd;
    if ((flags & O_TRUNC) != 0) {
      DropShared(*target(), key);
    } else {
      sharedFds[fd] = key;
    }
    return fd;
  }
  ssize_t read(int fd, void* buffer, size_t size) override { return ReadAt(fd, buffer, size, -1); }
  ssize_t pread(int fd, void* buffer, size_t size, off_t offset) override {
    return ReadAt(fd, buffer, size, offset);
  }
  ssize_t write(int fd, const void* buffer, size_t size) override {
    if (size > 0 && !OwnFrom(fd, -1)) return -1;
    return target()->write(fd, buffer, size);
  }
  ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) override {
    if (size > 0 && !OwnFrom(fd, offset)) return -1;
    return target()->pwrite(fd, buffer, size, offset);
  }
  ssize_t copy_file_range(int in, off_t* inAt, int out, off_t* outAt, size_t size, unsigned flags) override {
    if (size > 0 && !OwnFrom(out, outAt != nullptr ? *outAt : -1)) return -1;
    const SharedBytes* shared = SharedOf(in);
    if (shared == nullptr) return target()->copy_file_range(in, inAt, out, outAt, size, flags);
    const off_t at = inAt != nullptr ? *inAt : target()->lseek(in, 0, SEEK_CUR);
    if (at < 0) return -1;
    if (at >= shared->size) return target()->copy_file_range(in, inAt, out, outAt, size, flags);
    // The shared part is copied from the real file itself.
    off_t from = at;
    const ssize_t n = target()->copy_file_range(
        shared->sourceFd, &from, out, outAt, std::min(size, static_cast<size_t>(shared->size - at)), flags);
    if (n == 0 && size > 0) {
      errno = EIO;  // the real file is shorter than it was
      return -1;
    }
    if (n > 0 && inAt != nullptr) *inAt = at + n;
    if (n > 0 && inAt == nullptr && target()->lseek(in, at + n, SEEK_SET) < 0) return -1;
    return n;
  }
  int ftruncate(int fd, off_t size) override {
    const int r = target()->ftruncate(fd, size);
    // What a cut takes is no longer the real file's to read.
    if (SharedBytes* shared = r == 0 ? SharedOf(fd) : nullptr; shared != nullptr && size < shared->size) {
      shared->size = size;
      if (size <= 0) DropShared(*target(), sharedFds.at(fd));
    }
    return r;
  }
  int close(int fd) override {
    if (!sharedFds.empty()) sharedFds.erase(fd);
    return target()->close(fd);
  }
  int fcntl(int fd, int command, int argument) override {
    const int r = target()->fcntl(fd, command, argument);
    if ((command == F_DUPFD_CLOEXEC || command == F_DUPFD) && r >= 0 && !sharedFds.empty()) {
      sharedFds.erase(r);
      if (auto it = sharedFds.find(fd); it != sharedFds.end()) sharedFds[r] = it->second;
    }
    return r;
  }
  int dup3(int fd, int onto, int flags) override {
    const int r = target()->dup3(fd, onto, flags);
    if (r >= 0 && !sharedFds.empty()) {
      sharedFds.erase(onto);
      if (auto it = sharedFds.find(fd); it != sharedFds.end()) sharedFds[onto] = it->second;
    }
    return r;
  }
  void* mmap(void* at, size_t size, int protection, int flags, int fd, off_t offset) override {
    const SharedBytes* shared = fd >= 0 ? SharedOf(fd) : nullptr;
    if (shared == nullptr || offset >= shared->size)
      return target()->mmap(at, size, protection, flags, fd, offset);
    if ((flags & MAP_SHARED) != 0) {
      // Written through, it must be the file's own.
      if ((protection & PROT_WRITE) != 0 && !OwnFrom(fd, offset)) return MAP_FAILED;
      return target()->mmap(at, size, protection, flags, fd, offset);
    }
    // Part of it is the real file's: the bytes are read into memory of its own.
    void* copy = target()->mmap(at, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) return copy;
    char* bytes = static_cast<char*>(copy);
    for (size_t got = 0; got < size;) {
      const ssize_t n = ReadAt(fd, bytes + got, size - got, offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        target()->munmap(copy, size);
        errno = err;
        return MAP_FAILED;
      }
      got += static_cast<size_t>(n);
    }
    return copy;
  }

 private:
  // One read at offset (where fd stands when it is negative): from the real
  // file where fd's file still shares its first bytes with it.
  ssize_t ReadAt(int fd, void* buffer, size_t size, off_t offset) {
    const SharedBytes* shared = SharedOf(fd);
    off_t at = offset;
    if (shared != nullptr && at < 0 && (at = target()->lseek(fd, 0, SEEK_CUR)) < 0) return -1;
    if (shared == nullptr || at >= shared->size)
      return offset < 0 ? target()->read(fd, buffer, size) : target()->pread(fd, buffer, size, offset);
    const ssize_t n =
        target()->pread(shared->sourceFd, buffer, std::min(size, static_cast<size_t>(shared->size - at)), at);
    if (n == 0 && size > 0) {
      // The real file is shorter than it was: what the copy holds there is not known.
      errno = EIO;
      return -1;
    }
    if (n > 0 && offset < 0 && target()->lseek(fd, at + n, SEEK_SET) < 0) return -1;
    return n;
  }

  // Before a change of fd's file at `at` (where fd stands when negative):
  // the real file's bytes from there to the end of those the copy shares
  // with it become the copy's own. False with errno set.
  bool OwnFrom(int fd, off_t at) {
    SharedBytes* shared = SharedOf(fd);
    if (shared == nullptr) return true;
    if (at < 0 && (at = target()->lseek(fd, 0, SEEK_CUR)) < 0) return false;
    if (at >= shared->size) return true;
    if (!CopyIn(*target(), *shared, at)) return false;
    shared->size = at;
    if (at == 0) DropShared(*target(), sharedFds.at(fd));
    return true;
  }
};

// Stateless (its tables are the globals above), so never torn down while an
// exit clean-up may still call it.
SharedBytesCalls sharedBytesCalls;
// The table it replaced while it is installed, else nullptr.
SystemCallTable* volatile replaced = nullptr;

}  // namespace

namespace journal_internal {

void BeginSharedBytes() {
  EndSharedBytes();
  sharedBytesCalls.set_target(&InstalledSystemCalls());
  replaced = InstallSystemCalls(&sharedBytesCalls);
}

bool ShareLeadingBytes(int fd, int sourceFd, off_t size) {
  if (replaced == nullptr) {
    errno = EINVAL;  // no wrapper would read the bytes there
    return false;
  }
  struct stat st;
  if (files_internal::SysFstat(fd, &st) != 0) return false;
  const FileKey key{st.st_dev, st.st_ino};
  if (sharedFiles.count(key) != 0) {
    errno = EEXIST;
    return false;
  }
  sharedFiles[key] = SharedBytes{fd, sourceFd, size};
  if (size <= 0) DropShared(*sharedBytesCalls.target(), key);
  return true;
}

off_t SharedLeadingBytes(int fd) {
  const SharedBytes* shared = SharedOf(fd);
  return shared == nullptr ? 0 : shared->size;
}

void StopSharedBytes() {
  if (SystemCallTable* before = replaced) {
    replaced = nullptr;
    InstallSystemCalls(before);
  }
}

void EndSharedBytes() {
  StopSharedBytes();
  if (sharedBytesCalls.target() == nullptr) return;
  while (!sharedFiles.empty()) DropShared(*sharedBytesCalls.target(), sharedFiles.begin()->first);
  sharedFds.clear();
}

}  // namespace journal_internal
