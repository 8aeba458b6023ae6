#pragma once
// The raw system calls under the files layer's seam, as an object: every
// Sys* call (files_posix_internal.h) counts itself, retries EINTR, fails on
// purpose for a test and tells the folder cache, then makes its one raw
// call through the table installed here. PosixSystemCalls makes the calls
// themselves; a SystemCallWrapper forwards each to the table below it, so
// that a layer above adds one behaviour by overriding the calls it changes.
// Each method is the system call of its name: the result and errno as the
// system gives them, EINTR included.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <ctime>

class SystemCallTable {
 public:
  virtual int openat(int dirFd, const char* name, int flags, mode_t mode) = 0;
  virtual ssize_t read(int fd, void* buffer, size_t size) = 0;
  virtual ssize_t pread(int fd, void* buffer, size_t size, off_t offset) = 0;
  virtual ssize_t write(int fd, const void* buffer, size_t size) = 0;
  virtual ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) = 0;
  virtual ssize_t copy_file_range(int in, off_t* inAt, int out, off_t* outAt, size_t size,
                                  unsigned flags) = 0;
  virtual int fsync(int fd) = 0;
  virtual int fdatasync(int fd) = 0;
  virtual int syncfs(int fd) = 0;
  virtual int renameat(int fromDir, const char* from, int toDir, const char* to) = 0;
  virtual int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) = 0;
  virtual int link(const char* from, const char* to) = 0;
  virtual int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) = 0;
  virtual int symlinkat(const char* target, int dirFd, const char* name) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int unlinkat(int dirFd, const char* name, int flags) = 0;
  virtual int ftruncate(int fd, off_t size) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual int fstatat(int dirFd, const char* name, struct stat* st, int flags) = 0;
  virtual int mkdir(const char* path, mode_t mode) = 0;
  virtual int mkdirat(int dirFd, const char* name, mode_t mode) = 0;
  virtual int mkfifoat(int dirFd, const char* name, mode_t mode) = 0;
  virtual char* mkdtemp(char* pattern) = 0;
  virtual DIR* opendir(const char* path) = 0;
  virtual DIR* fdopendir(int fd) = 0;
  virtual struct dirent* readdir(DIR* d) = 0;
  virtual int closedir(DIR* d) = 0;
  virtual ssize_t getdents64(int fd, void* buffer, size_t size) = 0;
  virtual int flock(int fd, int operation) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fchown(int fd, uid_t owner, gid_t group) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t readlinkat(int dirFd, const char* name, char* buffer, size_t size) = 0;
  virtual int faccessat(int dirFd, const char* name, int mode, int flags) = 0;
  virtual int futimens(int fd, const struct timespec times[2]) = 0;
  virtual int utimensat(int dirFd, const char* name, const struct timespec times[2], int flags) = 0;
  virtual off_t lseek(int fd, off_t offset, int whence) = 0;
  // fcntl with an int argument (F_DUPFD_CLOEXEC, F_SETFL).
  virtual int fcntl(int fd, int command, int argument) = 0;
  virtual int dup3(int fd, int onto, int flags) = 0;
  virtual int fstatfs(int fd, struct statfs* fs) = 0;
  virtual int fstatvfs(int fd, struct statvfs* fs) = 0;
  virtual void* mmap(void* at, size_t size, int protection, int flags, int fd, off_t offset) = 0;
  virtual int munmap(void* map, size_t size) = 0;

 protected:
  // Never destroyed through the table: a table stays usable until the
  // process ends (its exit clean-ups make calls too), so its destructor is
  // trivial.
  ~SystemCallTable() = default;
};

// The table that makes the calls themselves; it holds no state, and a
// signal handler may use it.
SystemCallTable& PosixSystemCalls();

// The table the seam calls through now (PosixSystemCalls unless one was
// installed). Installing one returns the one it replaces, to be installed
// again when it is done; installing is a single pointer store, which a
// signal handler may make.
SystemCallTable& InstalledSystemCalls();
SystemCallTable* InstallSystemCalls(SystemCallTable* calls);

// Forwards every call to the table below it.
class SystemCallWrapper : public SystemCallTable {
 public:
  explicit SystemCallWrapper(SystemCallTable* target = nullptr) : target_(target) {}
  SystemCallTable* target() const { return target_; }
  void set_target(SystemCallTable* target) { target_ = target; }

  int openat(int dirFd, const char* name, int flags, mode_t mode) override {
    return target_->openat(dirFd, name, flags, mode);
  }
  ssize_t read(int fd, void* buffer, size_t size) override { return target_->read(fd, buffer, size); }
  ssize_t pread(int fd, void* buffer, size_t size, off_t offset) override {
    return target_->pread(fd, buffer, size, offset);
  }
  ssize_t write(int fd, const void* buffer, size_t size) override { return target_->write(fd, buffer, size); }
  ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) override {
    return target_->pwrite(fd, buffer, size, offset);
  }
  ssize_t copy_file_range(int in, off_t* inAt, int out, off_t* outAt, size_t size, unsigned flags) override {
    return target_->copy_file_range(in, inAt, out, outAt, size, flags);
  }
  int fsync(int fd) override { return target_->fsync(fd); }
  int fdatasync(int fd) override { return target_->fdatasync(fd); }
  int syncfs(int fd) override { return target_->syncfs(fd); }
  int renameat(int fromDir, const char* from, int toDir, const char* to) override {
    return target_->renameat(fromDir, from, toDir, to);
  }
  int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override {
    return target_->renameat2(fromDir, from, toDir, to, flags);
  }
  int link(const char* from, const char* to) override { return target_->link(from, to); }
  int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) override {
    return target_->linkat(fromDir, from, toDir, to, flags);
  }
  int symlinkat(const char* target, int dirFd, const char* name) override {
    return target_->symlinkat(target, dirFd, name);
  }
  int unlink(const char* path) override { return target_->unlink(path); }
  int unlinkat(int dirFd, const char* name, int flags) override {
    return target_->unlinkat(dirFd, name, flags);
  }
  int ftruncate(int fd, off_t size) override { return target_->ftruncate(fd, size); }
  int fstat(int fd, struct stat* st) override { return target_->fstat(fd, st); }
  int fstatat(int dirFd, const char* name, struct stat* st, int flags) override {
    return target_->fstatat(dirFd, name, st, flags);
  }
  int mkdir(const char* path, mode_t mode) override { return target_->mkdir(path, mode); }
  int mkdirat(int dirFd, const char* name, mode_t mode) override {
    return target_->mkdirat(dirFd, name, mode);
  }
  int mkfifoat(int dirFd, const char* name, mode_t mode) override {
    return target_->mkfifoat(dirFd, name, mode);
  }
  char* mkdtemp(char* pattern) override { return target_->mkdtemp(pattern); }
  DIR* opendir(const char* path) override { return target_->opendir(path); }
  DIR* fdopendir(int fd) override { return target_->fdopendir(fd); }
  struct dirent* readdir(DIR* d) override {
    return target_->readdir(d);
  }
  int closedir(DIR* d) override { return target_->closedir(d); }
  ssize_t getdents64(int fd, void* buffer, size_t size) override {
    return target_->getdents64(fd, buffer, size);
  }
  int flock(int fd, int operation) override { return target_->flock(fd, operation); }
  int fchmod(int fd, mode_t mode) override { return target_->fchmod(fd, mode); }
  int fchown(int fd, uid_t owner, gid_t group) override { return target_->fchown(fd, owner, group); }
  int close(int fd) override { return target_->close(fd); }
  ssize_t readlinkat(int dirFd, const char* name, char* buffer, size_t size) override {
    return target_->readlinkat(dirFd, name, buffer, size);
  }
  int faccessat(int dirFd, const char* name, int mode, int flags) override {
    return target_->faccessat(dirFd, name, mode, flags);
  }
  int futimens(int fd, const struct timespec times[2]) override { return target_->futimens(fd, times); }
  int utimensat(int dirFd, const char* name, const struct timespec times[2], int flags) override {
    return target_->utimensat(dirFd, name, times, flags);
  }
  off_t lseek(int fd, off_t offset, int whence) override { return target_->lseek(fd, offset, whence); }
  int fcntl(int fd, int command, int argument) override { return target_->fcntl(fd, command, argument); }
  int dup3(int fd, int onto, int flags) override { return target_->dup3(fd, onto, flags); }
  int fstatfs(int fd, struct statfs* fs) override { return target_->fstatfs(fd, fs); }
  int fstatvfs(int fd, struct statvfs* fs) override { return target_->fstatvfs(fd, fs); }
  void* mmap(void* at, size_t size, int protection, int flags, int fd, off_t offset) override {
    return target_->mmap(at, size, protection, flags, fd, offset);
  }
  int munmap(void* map, size_t size) override { return target_->munmap(map, size); }

 private:
  SystemCallTable* target_;
};
