// The floors of the whole-run benchmark: the least file work a run could do
// for the same bytes, with nothing else around it. The benchmark script writes
// a plan, one operation a line, fields split by tabs, paths relative to the
// current directory as korvane is given them:
//
//   q PATH              read a quote file whole
//   l DIR               list a directory
//   r PATH N            rewrite: read PATH whole, write N bytes to a temporary
//                       file created exclusively beside it, fsync, close,
//                       rename over PATH (the folder is fsynced by d)
//   n PATH N            the same rewrite for a file that does not exist yet
//   d DIR               fsync the directory, once for all renames in it
//   A PATH RECORD       append without reading: open, write RECORD at the
//                       end, close
//   F PATH RECORD       read PATH once and append: open, read it whole,
//                       write RECORD at its end, close
//   s DIR               syncfs of the file system DIR is on: every append
//                       durable at once
//
// Each floor does the work korvane does with the durability korvane gives:
// a rewrite's file is fsynced before its rename, the renames of a folder are
// made durable by one fsync of it, appends by one syncfs. RECORD holds its
// line end. The plan is loaded before the clock starts, so
// only the file work is timed; the seconds taken are written to stdout. Any
// failing call ends the helper with status 1: a floor that skipped its work
// would look fast.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

struct Operation {
  char kind = 0;
  std::string path;
  std::string record;
  size_t bytes = 0;
};

[[noreturn]] void Fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "floor: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::exit(1);
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Records travel with their line ends written as \r and \n.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char c = text[++i];
      out += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<Operation> LoadPlan(const char* file) {
  std::ifstream in(file);
  if (!in) Fail("cannot read plan", file);
  std::vector<Operation> plan;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f = SplitTabs(line);
    Operation op;
    op.kind = f[0].size() == 1 ? f[0][0] : '?';
    size_t want = 0;
    switch (op.kind) {
      case 'q':
      case 'l':
        want = 2;
        break;
      case 'r':
      case 'n':
        want = 3;
        break;
      case 'd':
      case 's':
        want = 2;
        break;
      case 'A':
      case 'F':
        want = 3;
        break;
      default:
        break;
    }
    if (want == 0 || f.size() != want) {
      std::fprintf(stderr, "floor: bad plan line: %s\n", line.c_str());
      std::exit(1);
    }
    op.path = f[1];
    if (op.kind == 'A' || op.kind == 'F') op.record = Unescape(f[2]);
    if (op.kind == 'r' || op.kind == 'n') op.bytes = std::strtoull(f[2].c_str(), nullptr, 10);
    plan.push_back(std::move(op));
  }
  return plan;
}

class Floor {
 public:
  void Run(const Operation& op) {
    switch (op.kind) {
      case 'q':
        ReadWhole(op.path);
        break;
      case 'l':
        List(op.path);
        break;
      case 'r':
        ReadWhole(op.path);
        Replace(op.path, op.bytes);
        break;
      case 'n':
        Replace(op.path, op.bytes);
        break;
      case 'A':
        AppendPlain(op.path, op.record);
        break;
      case 'F':
        ReadAndAppend(op.path, op.record);
        break;
      case 'd':
        SyncDirectory(op.path);
        break;
      case 's':
        SyncFileSystem(op.path);
        break;
    }
  }

 private:
  // The bytes last read stand in for whatever a write of n bytes holds: the
  // cost of a write does not depend on its content.
  const char* Bytes(size_t n) {
    if (fill_.size() < n) fill_.resize(n, 'x');
    return fill_.data();
  }

  void ReadWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("open", path);
    size_t got = 0;
    for (;;) {
      if (fill_.size() < got + kChunk) fill_.resize(got + kChunk);
      ssize_t n = ::read(fd, fill_.data() + got, kChunk);
      if (n < 0) Fail("read", path);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  void List(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) Fail("opendir", dir);
    while (::readdir(d) != nullptr) {
    }
    ::closedir(d);
  }

  static void WriteAll(int fd, const char* p, size_t n, const std::string& path) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w <= 0) Fail("write", path);
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

  void AppendPlain(const std::string& path, const std::string& record) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) Fail("open", path);
    WriteAll(fd, record.data(), record.size(), path);
    if (::close(fd) != 0) Fail("close", path);
  }

  // One open descriptor per directory for the whole run: the least a
  // directory fsync costs.
  int DirectoryOf(const std::string& path, std::string* name) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto it = dirs_.find(dir);
    if (it != dirs_.end()) return it->second;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail("open", dir);
    dirs_[dir] = fd;
    return fd;
  }

  void Replace(const std::string& path, size_t n) {
    std::string name;
    int dirFd = DirectoryOf(path, &name);
    std::string temporary = "." + name + ".floor-tmp";
    int fd = ::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) Fail("create", temporary);
    WriteAll(fd, Bytes(n), n, temporary);
    if (::fsync(fd) != 0) Fail("fsync", temporary);
    if (::close(fd) != 0) Fail("close", temporary);
    if (::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) Fail("rename", path);
  }

  void SyncDirectory(const std::string& dir) {
    std::string name;
    int dirFd = DirectoryOf(dir + "/", &name);
    if (::fsync(dirFd) != 0) Fail("fsync", dir);
  }

  static void SyncFileSystem(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail("open", dir);
    if (::syncfs(fd) != 0) Fail("syncfs", dir);
    ::close(fd);
  }

  // One open: the file is read whole through it, then the record written
  // where the reading ended.
  void ReadAndAppend(const std::string& path, const std::string& record) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) Fail("open", path);
    size_t got = 0;
    for (;;) {
      if (fill_.size() < got + kChunk) fill_.resize(got + kChunk);
      ssize_t n = ::read(fd, fill_.data() + got, kChunk);
      if (n < 0) Fail("read", path);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (::pwrite(fd, record.data(), record.size(), static_cast<off_t>(got)) !=
        static_cast<ssize_t>(record.size())) {
      Fail("pwrite", path);
    }
    if (::close(fd) != 0) Fail("close", path);
  }

  static constexpr size_t kChunk = 1 << 16;
  std::string fill_;
  std::map<std::string, int> dirs_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvane_floor PLAN\n");
    return 2;
  }
  std::vector<Operation> plan = LoadPlan(argv[1]);
  Floor floor;
  auto start = std::chrono::steady_clock::now();
  for (const Operation& op : plan) floor.Run(op);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", elapsed.count());
  return 0;
}
