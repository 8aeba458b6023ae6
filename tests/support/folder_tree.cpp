/*
 * Turns a folder into a map from relative path to kind, bytes, times and identity, cuts a subtree
 * out of such a map, and puts the differences between two maps into words. The comparison never
 * goes back to the disk, so a snapshot taken before a run can be held against one taken after it.
 */
#include "support/folder_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// The seconds are widened before the multiplication to keep the product in 64 bits: 2 s and 5 ns
// give 2000000005.
int64_t Ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// Recursion carries the path in prefix: folder "a" is read with "a/", so its file "b" is stored as
// "a/b". A folder that cannot be opened adds no entries.
void ReadInto(const fs::path& dir, const std::string& prefix, TreeState* tree) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = prefix + entry.path().filename().string();
    struct stat st;
    // lstat describes a link itself, so a link back to a parent folder cannot make the recursion
    // endless.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;  // gone meanwhile
    TreeEntry& e = (*tree)[name];
    e.mtimeNs = Ns(st.st_mtim);
    e.ctimeNs = Ns(st.st_ctim);
    e.inode = st.st_ino;
    e.links = st.st_nlink;
    if (S_ISREG(st.st_mode)) {
      e.kind = 'f';
      e.bytes = ReadFile(entry.path());
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = 'd';
      e.mtimeNs = e.ctimeNs = 0;  // a folder's times move with every entry made in it
      ReadInto(entry.path(), name + "/", tree);
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = 'l';
      e.bytes = fs::read_symlink(entry.path(), ec).string();
    } else {
      e.kind = '?';
    }
  }
}

// Up to 200 bytes are quoted in full; 201 bytes appear as "201 bytes".
std::string Shown(const std::string& bytes) {
  return bytes.size() <= 200 ? "\"" + bytes + "\"" : std::to_string(bytes.size()) + " bytes";
}

}  // namespace

TreeState ReadTree(const fs::path& dir) {
  TreeState tree;
  ReadInto(dir, "", &tree);
  return tree;
}

TreeState SubTree(const TreeState& tree, const std::string& prefix) {
  TreeState sub;
  for (const auto& [name, entry] : tree) {
    // The "/" keeps "ab/c" out of prefix "a", and the length test keeps an empty name out of the
    // result.
    if (name.size() > prefix.size() + 1 && name.starts_with(prefix + "/"))
      sub[name.substr(prefix.size() + 1)] = entry;
  }
  return sub;
}

// Goes through want for missing or changed entries, then through got for those want lacks.
std::string TreeDifference(const TreeState& want, const TreeState& got, TreeFields fields,
                           const std::string& skip) {
  std::string text;
  int shown = 0;
  // Counts every difference but keeps the text of six: eight differences give six lines and "and 2
  // more".
  auto note = [&](const std::string& line) {
    if (++shown <= 6) text += line + "\n";
  };
  // skip ends in "/", so "x/" leaves out the folder "x" itself and all below it, but not "x2".
  auto skipped = [&](const std::string& name) {
    return !skip.empty() && (name + "/" == skip || name.starts_with(skip));
  };
  for (const auto& [name, w] : want) {
    if (skipped(name)) continue;
    auto it = got.find(name);
    if (it == got.end()) {
      note(name + " is missing");
      continue;
    }
    const TreeEntry& g = it->second;
    if (g.kind != w.kind) {
      note(name + " is of kind " + g.kind + ", was " + w.kind);
      continue;
    }
    if (fields == TreeFields::kNames) continue;
    if (g.bytes != w.bytes) note(name + " holds " + Shown(g.bytes) + ", was " + Shown(w.bytes));
    if (w.kind == 'f' && g.mtimeNs != w.mtimeNs)
      note(name + " has mtime " + std::to_string(g.mtimeNs) + ", was " + std::to_string(w.mtimeNs));
    // Folders stop here because their link count and times can change with what is made inside
    // them.
    if (fields != TreeFields::kUntouched || w.kind != 'f') continue;
    if (g.inode != w.inode)
      note(name + " is inode " + std::to_string(g.inode) + ", was " + std::to_string(w.inode));
    if (g.links != w.links)
      note(name + " has " + std::to_string(g.links) + " links, had " + std::to_string(w.links));
    if (g.ctimeNs != w.ctimeNs)
      note(name + " has ctime " + std::to_string(g.ctimeNs) + ", was " + std::to_string(w.ctimeNs));
  }
  for (const auto& [name, g] : got) {
    if (!skipped(name) && want.count(name) == 0) note(name + " is left (" + Shown(g.bytes) + ")");
  }
  if (shown > 6) text += "and " + std::to_string(shown - 6) + " more\n";
  return text;
}

// Sets the times of a link itself, not of its target, and throws if the path does not exist.
void SetFileTime(const fs::path& path, int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed on " + path.string());
}

}  // namespace testing_support
