// The system-call table that makes the calls themselves, and the one
// installed for the seam.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host/system_calls.h"

namespace {

// Passes each call straight to the system function of the same name, leaving the return value and
// errno as the system set them, with no retry on EINTR and no loop after a short transfer. Callers
// reach a table through the installed pointer, which starts at the one shared PosixCalls object
// and can be swapped for another table at run time. The object holds no data of its own, so the
// pointer is the only state that changes here.
class PosixCalls final : public SystemCallTable {
 public:
  // Has to stay constexpr, or the constinit object below would no longer compile.
  constexpr PosixCalls() = default;

  int openat(int dirFd, const char* name, int flags, mode_t mode) override {
    return ::openat(dirFd, name, flags, mode);
  }
  ssize_t read(int fd, void* buffer, size_t size) override { return ::read(fd, buffer, size); }
  ssize_t pread(int fd, void* buffer, size_t size, off_t offset) override {
    return ::pread(fd, buffer, size, offset);
  }
  ssize_t write(int fd, const void* buffer, size_t size) override { return ::write(fd, buffer, size); }
  ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) override {
    return ::pwrite(fd, buffer, size, offset);
  }
  ssize_t copy_file_range(int in, off_t* inAt, int out, off_t* outAt, size_t size, unsigned flags) override {
    return ::copy_file_range(in, inAt, out, outAt, size, flags);
  }
  int fsync(int fd) override { return ::fsync(fd); }
  int fdatasync(int fd) override { return ::fdatasync(fd); }
  // Off Linux the descriptor is not looked at, so even a closed one gives 0; on Linux it picks the
  // file system and errors come back.
  int syncfs(int fd) override {
#if defined(__linux__)
    return ::syncfs(fd);
#else
    (void)fd;
    ::sync();  // no error to report, and no file system of its own
    return 0;
#endif
  }
  int renameat(int fromDir, const char* from, int toDir, const char* to) override {
    return ::renameat(fromDir, from, toDir, to);
  }
  int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override {
    return ::renameat2(fromDir, from, toDir, to, flags);
  }
  int link(const char* from, const char* to) override { return ::link(from, to); }
  int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) override {
    return ::linkat(fromDir, from, toDir, to, flags);
  }
  int symlinkat(const char* target, int dirFd, const char* name) override {
    return ::symlinkat(target, dirFd, name);
  }
  int unlink(const char* path) override { return ::unlink(path); }
  int unlinkat(int dirFd, const char* name, int flags) override { return ::unlinkat(dirFd, name, flags); }
  int ftruncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int fstatat(int dirFd, const char* name, struct stat* st, int flags) override {
    return ::fstatat(dirFd, name, st, flags);
  }
  int mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
  int mkdirat(int dirFd, const char* name, mode_t mode) override { return ::mkdirat(dirFd, name, mode); }
  int mkfifoat(int dirFd, const char* name, mode_t mode) override { return ::mkfifoat(dirFd, name, mode); }
  char* mkdtemp(char* pattern) override { return ::mkdtemp(pattern); }
  DIR* opendir(const char* path) override { return ::opendir(path); }
  // On success the stream owns fd, and closedir closes it; a separate close would hit a descriptor
  // that may already be reused.
  DIR* fdopendir(int fd) override { return ::fdopendir(fd); }
  // Null means both the end and an error, so a caller that must tell them apart sets errno to 0
  // first.
  struct dirent* readdir(DIR* d) override {
    return ::readdir(d);
  }
  int closedir(DIR* d) override { return ::closedir(d); }
  ssize_t getdents64(int fd, void* buffer, size_t size) override { return ::getdents64(fd, buffer, size); }
  int flock(int fd, int operation) override { return ::flock(fd, operation); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int fchown(int fd, uid_t owner, gid_t group) override { return ::fchown(fd, owner, group); }
  int close(int fd) override { return ::close(fd); }
  ssize_t readlinkat(int dirFd, const char* name, char* buffer, size_t size) override {
    return ::readlinkat(dirFd, name, buffer, size);
  }
  int faccessat(int dirFd, const char* name, int mode, int flags) override {
    return ::faccessat(dirFd, name, mode, flags);
  }
  int futimens(int fd, const struct timespec times[2]) override { return ::futimens(fd, times); }
  int utimensat(int dirFd, const char* name, const struct timespec times[2], int flags) override {
    return ::utimensat(dirFd, name, times, flags);
  }
  off_t lseek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
  // The argument is an int, so commands that take a pointer, such as F_SETLK, cannot go through
  // this entry.
  int fcntl(int fd, int command, int argument) override { return ::fcntl(fd, command, argument); }
  int dup3(int fd, int onto, int flags) override { return ::dup3(fd, onto, flags); }
  int fstatfs(int fd, struct statfs* fs) override { return ::fstatfs(fd, fs); }
  int fstatvfs(int fd, struct statvfs* fs) override { return ::fstatvfs(fd, fs); }
  // Failure is MAP_FAILED, not null.
  void* mmap(void* at, size_t size, int protection, int flags, int fd, off_t offset) override {
    return ::mmap(at, size, protection, flags, fd, offset);
  }
  int munmap(void* map, size_t size) override { return ::munmap(map, size); }
};

// Constant-initialized: usable before main and from a signal handler.
constinit PosixCalls posixCalls;
// Never null: it starts at posixCalls, and the install function puts posixCalls in place of a
// null.
std::atomic<SystemCallTable*> installed{&posixCalls};
// A signal handler may load the pointer while the thread it interrupted is using it; an atomic
// built on a lock could deadlock there.
static_assert(std::atomic<SystemCallTable*>::is_always_lock_free);

}  // namespace

SystemCallTable& PosixSystemCalls() { return posixCalls; }

// Relaxed order yields a whole pointer but orders no other memory, so a table's own contents must
// reach other threads by other means.
SystemCallTable& InstalledSystemCalls() { return *installed.load(std::memory_order_relaxed); }

// Keeps only the pointer, so the table must outlive its time installed. The previous table is
// returned for putting back: installing A gives posixCalls, then B gives A, and they are undone in
// reverse.
SystemCallTable* InstallSystemCalls(SystemCallTable* calls) {
  return installed.exchange(calls != nullptr ? calls : &posixCalls);
}
