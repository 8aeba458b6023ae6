#pragma once

// A folder tree as one comparable value, for the crash sweeps: what a
// trader's folder must hold again after a killed run and its undo.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace testing_support {

// One entry: a file's bytes and modification time (and its identity and
// change time, for tests that ask that nothing at all moved), a folder, or
// a symbolic link's text.
struct TreeEntry {
  char kind = 'f';  // 'f' file, 'd' folder, 'l' link, '?' anything else
  std::string bytes;
  int64_t mtimeNs = 0;
  uint64_t inode = 0;
  uint64_t links = 0;
  int64_t ctimeNs = 0;
};
// Entries by their path relative to the folder ("" is never one), links
// not followed.
using TreeState = std::map<std::string, TreeEntry>;
TreeState ReadTree(const std::filesystem::path& dir);

// What the comparisons look at.
enum class TreeFields {
  kNames,     // which entries are there, and their kind
  kContent,   // and each file's bytes and modification time
  kUntouched  // and each file's inode, link count and change time
};
// The first few differences between want and got in those fields, one a
// line ("" when there is none); entries under skip (a path relative to the
// folder, with its "/") are left out of both.
std::string TreeDifference(const TreeState& want, const TreeState& got, TreeFields fields,
                           const std::string& skip = {});
// The entries under prefix only (prefix and its "/" taken off).
TreeState SubTree(const TreeState& tree, const std::string& prefix);

// Sets a file's modification time (and access time) to the given second.
void SetFileTime(const std::filesystem::path& path, int64_t seconds);

}  // namespace testing_support
