/*
 * Makes file-system entries that are not plain files, and describes a folder so that a test can
 * compare it before and after a run. MakeIrregularEntry first makes the folders needed, then hands
 * each kind to a small maker that returns an empty string or the reason for failure. Where a link
 * needs a real target, that target is made in outside first, and the link follows only if this
 * succeeded. DescribeTree looks at links themselves, not at what they lead to.
 */
#include "support/irregular_entries.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// This reads errno, so it must be called before another system call can change it.
std::string Failure(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string MakeFifo(const fs::path& path) {
  return ::mkfifo(path.c_str(), 0666) == 0 ? std::string() : Failure("mkfifo " + path.string());
}

// The device number has major 1; the callers pass minor 3 for the null device and 5 for the zero
// device, as Linux numbers them. Creating such nodes usually needs privileges, so a failure is
// returned as text.
std::string MakeDevice(const fs::path& path, unsigned minor) {
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0) return {};
  return Failure("mknod of a character device " + path.string());
}

std::string MakeDirectory(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return "mkdir " + path.string() + ": " + ec.message();
  // The file inside gives DescribeTree something to show if the directory is emptied or replaced.
  WriteFile(path / "inside.txt", "kept\n");
  return {};
}

std::string Link(const fs::path& target, const fs::path& path) {
  return ::symlink(target.c_str(), path.c_str()) == 0 ? std::string() : Failure("symlink " + path.string());
}

}  // namespace

std::vector<IrregularEntryCase> IrregularEntriesAnyHostAllows() {
  return {{"a directory", IrregularEntry::kDirectory},
          {"a FIFO", IrregularEntry::kFifo},
          {"a socket", IrregularEntry::kSocket},
          {"a dangling link", IrregularEntry::kDanglingLink},
          {"a link loop", IrregularEntry::kLinkLoop},
          {"a link to a FIFO", IrregularEntry::kLinkToFifo},
          {"a link to a directory", IrregularEntry::kLinkToDirectory}};
}

std::vector<IrregularEntryCase> DeviceEntries() {
  return {{"a device node", IrregularEntry::kDevice},
          {"a link to a zero device", IrregularEntry::kLinkToDevice}};
}

std::string MakeIrregularEntry(IrregularEntry kind, const fs::path& path, const fs::path& outside) {
  // Errors in making the folders are not reported here; the step that needs the folder then fails
  // and gives its own reason.
  std::error_code ec;
  fs::create_directories(outside, ec);
  fs::create_directories(path.parent_path(), ec);
  switch (kind) {
    case IrregularEntry::kDirectory:
      return MakeDirectory(path);
    case IrregularEntry::kFifo:
      return MakeFifo(path);
    case IrregularEntry::kSocket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The terminating zero must fit too, so a path exactly as long as sun_path is refused before
      // the copy.
      if (path.string().size() >= sizeof address.sun_path) return "socket path too long: " + path.string();
      std::strcpy(address.sun_path, path.c_str());
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0) return Failure("socket");
      // It is bind that creates the entry at path. The entry outlives the closed descriptor, and
      // the failure text is built before close can alter errno.
      int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      std::string failure = bound == 0 ? std::string() : Failure("bind " + path.string());
      ::close(fd);
      return failure;
    }
    case IrregularEntry::kDevice:
      return MakeDevice(path, 3);
    case IrregularEntry::kDanglingLink:
      return Link(outside / "missing.prn", path);
    case IrregularEntry::kLinkLoop:
      // The target is the link's own bare name, resolved in the link's folder: hist/X pointing to
      // X leads back to hist/X.
      return Link(path.filename(), path);
    case IrregularEntry::kLinkToFifo: {
      // mkfifo fails if the name exists, so a second entry of this kind needs a different outside
      // folder.
      std::string failure = MakeFifo(outside / "fifo");
      return failure.empty() ? Link(outside / "fifo", path) : failure;
    }
    case IrregularEntry::kLinkToDirectory: {
      std::string failure = MakeDirectory(outside / "folder");
      return failure.empty() ? Link(outside / "folder", path) : failure;
    }
    case IrregularEntry::kLinkToDevice: {
      std::string failure = MakeDevice(outside / "zero", 5);
      return failure.empty() ? Link(outside / "zero", path) : failure;
    }
  }
  return "unknown kind";
}

std::string DescribeTree(const fs::path& dir) {
  std::vector<std::string> lines;
  std::error_code ec;
  // Directory links are not descended into, so a link loop cannot trap the walk. A folder that
  // cannot be opened yields an empty description.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    const fs::path& p = it->path();
    std::string line = p.lexically_relative(dir).string() + " ";
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      line += "gone";
    } else if (S_ISLNK(st.st_mode)) {
      line += "link to " + fs::read_symlink(p, ec).string();
    } else if (S_ISREG(st.st_mode)) {
      // Only regular files are opened; opening a FIFO for reading would block until a writer came.
      line += "file " + ReadFile(p);
    } else if (S_ISDIR(st.st_mode)) {
      line += "directory";
    } else if (S_ISFIFO(st.st_mode)) {
      line += "fifo";
    } else if (S_ISSOCK(st.st_mode)) {
      line += "socket";
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      line += "device " + std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    } else {
      line += "other";
    }
    lines.push_back(line);
  }
  // Directory order is unspecified, so sorting makes two descriptions of the same tree equal.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace testing_support
