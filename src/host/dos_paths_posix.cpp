// DOS meaning of names on a POSIX host: program paths turned into host paths
// (drive prefix dropped, "\" as "/", each component found ignoring letter
// case), the per-run folder cache (listings, resolved directories and their
// stamps) that makes this cheap, the
// wildcard rules and search attributes of the directory search, and what
// FileExists means. Opening and writing files is text_files_posix.cpp's.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "host/files.h"
#include "host/files_posix_internal.h"

using namespace files_internal;

namespace {

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using DirId = std::pair<dev_t, ino_t>;

DirId IdOf(const DirStamp& stamp) { return {stamp.dev, stamp.ino}; }

// A directory's names as one reading of it saw them.
struct Listing {
  DirStamp stamp;
  // Read in the same clock tick as the directory's last change: a change
  // right after could leave the stamp as it is, so the next lookup reads again.
  bool racy = false;
  // The folder view in which the stamp was last compared with the folder's.
  uint64_t checkedInView = 0;
  // Each name with whether its entry is a regular file (not a link), as the
  // listing saw it; each map in byte order.
  std::map<std::string, std::map<std::string, bool>> byLowerName;
};

// What the program knows of the folders it works in, so that finding a name
// in any letter case does not read a directory per file operation. The one
// owner of directory listings, of the directories resolved from the
// program's texts, and of the stamps that say whether either is current.
//
// Invariants:
// - A listing holds the names of the directory with its identity (device
//   and inode) exactly as they were when the directory had the listing's
//   stamp (identity, change and modification times, size).
// - A listing is used only while its stamp is the directory's stamp now:
//   outside a folder view that is compared at every use, inside one at the
//   first use in that view. A listing read in the clock tick of the
//   directory's last change is racy and is read again at its next use.
// - The program's own changes are noted with the directory's stamps taken
//   right before and right after the one system call that makes them (the
//   seam's wrappers do it, see DirectoryChange). The listing is brought up
//   to date only when the stamp before equals the listing's stamp; any
//   other difference (another process changed the folder in between, or
//   before) drops the listing, to be read again. A change whose stamp
//   before cannot be taken drops every listing. (What stamps cannot show: an
//   outside change in the same tick of the file system's clock as the
//   program's own, and that leaves the size alone.)
// - A resolved directory maps the program's text of a directory (or the
//   typed one) to the host directory it was found as; it is trusted until
//   a name in it cannot be looked up, and then resolved again.
// - Forget() drops all of it: what one run learnt is not trusted by the next.
class FolderCache {
 public:
  // The directory's listing, read again when it changed behind us; nullptr
  // when dir is no directory that can be read.
  const Listing* ListingOf(const std::string& dir);
  void NoteChange(bool beforeKnown, const DirStamp& before, bool afterKnown, const DirStamp& after,
                  const std::string& added, const std::string& removed, bool addedRegular);
  // The host directory for a directory part in host form ("HIST/" ->
  // "hist/"): that spelling first, then ignoring letter case. trust takes a
  // directory resolved before without looking at it.
  std::string ResolveDirectory(const std::string& dir, bool trust);
  bool IsResolved(const std::string& dir) const { return resolved_.count(dir) != 0; }
  void BeginView() {
    if (viewDepth_++ == 0) ++viewNumber_;
  }
  void EndView() { --viewDepth_; }
  void Forget() {
    listings_.clear();
    keys_.clear();
    resolved_.clear();
  }

 private:
  std::map<DirId, Listing> listings_;
  // Which listing a directory text had when it was last compared, so that
  // inside a folder view it is found without looking at the folder.
  std::map<std::string, DirId> keys_;
  std::map<std::string, std::string> resolved_;
  int viewDepth_ = 0;
  uint64_t viewNumber_ = 0;
};

FolderCache& Cache() {
  static FolderCache cache;
  return cache;
}

const Listing* FolderCache::ListingOf(const std::string& dir) {
  if (viewDepth_ > 0) {
    auto key = keys_.find(dir);
    if (key != keys_.end()) {
      auto it = listings_.find(key->second);
      if (it != listings_.end() && it->second.checkedInView == viewNumber_) return &it->second;
    }
  }
  DirStamp stamp;
  if (!StampOf(dir, &stamp)) return nullptr;
  const DirId key = IdOf(stamp);
  keys_[dir] = key;
  auto it = listings_.find(key);
  if (it != listings_.end() && it->second.stamp == stamp && !it->second.racy) {
    it->second.checkedInView = viewNumber_;
    return &it->second;
  }
  if (it != listings_.end()) listings_.erase(it);
  DIR* d = SysOpenDir(DirForSystem(dir));
  if (d == nullptr) return nullptr;
  Listing listing;
  listing.stamp = stamp;
  listing.checkedInView = viewNumber_;
  struct dirent* e;
  while ((e = SysReadDir(d)) != nullptr) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    listing.byLowerName[LowerAscii(name)][name] = e->d_type == DT_REG;
  }
  const bool complete = errno == 0;
  SysCloseDir(d);
  if (!complete) return nullptr;  // a listing with names missing is no listing
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto recent = [&now](const struct timespec& t) {
    long long ageNs =
        (static_cast<long long>(now.tv_sec) - t.tv_sec) * 1000000000LL + (now.tv_nsec - t.tv_nsec);
    return ageNs < 50000000LL;  // well over one tick of the file system's clock
  };
  listing.racy = recent(stamp.mtime) || recent(stamp.ctime);
  Listing& slot = listings_[key];
  slot = std::move(listing);
  return &slot;
}

void FolderCache::NoteChange(bool beforeKnown, const DirStamp& before, bool afterKnown, const DirStamp& after,
                             const std::string& added, const std::string& removed, bool addedRegular) {
  if (!beforeKnown) {
    // Which directory changed is not known: none is trusted.
    listings_.clear();
    keys_.clear();
    return;
  }
  auto it = listings_.find(IdOf(before));
  if (it == listings_.end()) return;
  if (!(it->second.stamp == before) || !afterKnown || IdOf(after) != IdOf(before)) {
    listings_.erase(it);
    return;
  }
  Listing& listing = it->second;
  if (!removed.empty()) {
    auto names = listing.byLowerName.find(LowerAscii(removed));
    if (names != listing.byLowerName.end()) {
      auto entry = names->second.find(removed);
      // A rename keeps the entry's kind.
      if (entry != names->second.end() && !added.empty()) addedRegular = entry->second;
      names->second.erase(removed);
      if (names->second.empty()) listing.byLowerName.erase(names);
    }
  }
  if (!added.empty()) listing.byLowerName[LowerAscii(added)][added] = addedRegular;
  listing.stamp = after;
  // Our own changes come in the same tick again and again; reading the
  // directory after each would make a run that creates files quadratic.
  listing.racy = false;
}

// The entry of dir that is name ignoring letter case, first in byte order;
// empty when there is none, nothing when dir is no directory.
std::optional<std::string> FindIgnoringCase(const std::string& dir, const std::string& name) {
  const Listing* listing = Cache().ListingOf(dir);
  if (listing == nullptr) return std::nullopt;
  auto it = listing->byLowerName.find(LowerAscii(name));
  if (it == listing->byLowerName.end() || it->second.empty()) return std::string();
  return it->second.begin()->first;
}

}  // namespace

namespace files_internal {

// The directory part of a host path, with its "/", or "" for the current one.
std::string HostDirOf(const std::string& hostPath) {
  size_t slash = hostPath.rfind('/');
  return slash == std::string::npos ? std::string() : hostPath.substr(0, slash + 1);
}

std::string HostNameOf(const std::string& hostPath) {
  size_t slash = hostPath.rfind('/');
  return slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
}

std::string DirForSystem(const std::string& dir) { return dir.empty() ? std::string(".") : dir; }

namespace {

// The stamp of the directory dir names relative to atFd ("" for atFd itself).
bool StampAt(int atFd, const std::string& dir, DirStamp* stamp) {
  struct stat st;
  int r = dir.empty() ? (atFd == AT_FDCWD ? SysStat(".", &st) : SysFstat(atFd, &st))
                      : SysFstatAt(atFd, dir, &st, 0);
  if (r != 0 || !S_ISDIR(st.st_mode)) return false;
  stamp->dev = st.st_dev;
  stamp->ino = st.st_ino;
  stamp->mtime = st.st_mtim;
  stamp->ctime = st.st_ctim;
  stamp->size = st.st_size;
  return true;
}

}  // namespace

bool StampOf(const std::string& dir, DirStamp* stamp) { return StampAt(AT_FDCWD, DirForSystem(dir), stamp); }

namespace {
int unlistedChanges = 0;
}  // namespace

UnlistedFolderChanges::UnlistedFolderChanges() { ++unlistedChanges; }

UnlistedFolderChanges::~UnlistedFolderChanges() {
  if (--unlistedChanges == 0) Cache().NoteChange(false, {}, false, {}, {}, {}, false);
}

DirectoryChanges::DirectoryChanges(const std::string& dir) : change_(dir) { ++unlistedChanges; }

DirectoryChanges::~DirectoryChanges() {
  if (done_) return;
  --unlistedChanges;
  Cache().NoteChange(false, {}, false, {}, {}, {}, false);
}

void DirectoryChanges::Done(const std::string& added, const std::string& removed) {
  if (done_) return;
  done_ = true;
  --unlistedChanges;
  change_.Done(added, removed);
}

DirectoryChange::DirectoryChange(const std::string& d) : active(true), atFd(AT_FDCWD), dir(DirForSystem(d)) {
  if (unlistedChanges > 0) {
    active = false;
    return;
  }
  known = StampAt(atFd, dir, &before);
}

DirectoryChange DirectoryChange::At(int dirFd, const std::string& name) {
  DirectoryChange change;
  if (unlistedChanges > 0) return change;
  change.active = true;
  change.atFd = dirFd;
  change.dir = HostDirOf(name);
  change.known = StampAt(change.atFd, change.dir, &change.before);
  return change;
}

void DirectoryChange::Done(const std::string& added, const std::string& removed, bool addedRegular) {
  if (!active) return;
  active = false;
  DirStamp after;
  const bool afterKnown = known && StampAt(atFd, dir, &after);
  Cache().NoteChange(known, before, afterKnown, after, added, removed, addedRegular);
}

void NoteRename(DirectoryChange& fromDir, DirectoryChange& toDir, const std::string& fromName,
                const std::string& toName) {
  if (fromDir.known && toDir.known && IdOf(fromDir.before) == IdOf(toDir.before)) {
    toDir.active = false;
    fromDir.Done(toName, fromName);
  } else {
    fromDir.Done({}, fromName);
    toDir.Done(toName, {});
  }
}

namespace {

// Whether a failed lookup says that nothing is there (as against an entry
// that could not be looked at).
bool MeansAbsent(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG; }

}  // namespace

bool ExistsOnHost(const std::string& path, struct stat* entry) {
  struct stat st;
  if (SysLstat(path, entry != nullptr ? entry : &st) == 0) return true;
  if (MeansAbsent(errno)) return false;
  RaiseRuntimeError(PathError(errno, path, Direction::kRead), path);
}

bool IsDirectory(const std::string& dir) {
  struct stat st;
  if (SysStat(DirForSystem(dir), &st) == 0) return S_ISDIR(st.st_mode);
  if (MeansAbsent(errno)) return false;
  RaiseRuntimeError(PathError(errno, dir, Direction::kRead), DirForSystem(dir));
}

bool SeemsDirectory(const std::string& dir) {
  struct stat st;
  return SysStat(DirForSystem(dir), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace files_internal

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

PathParts SplitPath(std::string_view path) {
  PathParts parts;
  size_t cut = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (IsSeparator(path[i]) || path[i] == ':') cut = i + 1;
  }
  parts.dir = std::string(path.substr(0, cut));
  std::string_view rest = path.substr(cut);
  size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) {
    parts.name = std::string(rest);
  } else {
    parts.name = std::string(rest.substr(0, dot));
    parts.ext = std::string(rest.substr(dot));
  }
  return parts;
}

namespace {

// Each component of a host path found exactly, else ignoring letter case.
std::string WalkIgnoringCase(const std::string& host) {
  std::string result;
  size_t i = 0;
  if (i < host.size() && host[i] == '/') {
    result.assign(1, '/');
    while (i < host.size() && host[i] == '/') ++i;
  }
  while (i < host.size()) {
    size_t end = host.find('/', i);
    if (end == std::string::npos) end = host.size();
    std::string component = host.substr(i, end - i);
    i = end;
    bool separatorFollows = false;
    while (i < host.size() && host[i] == '/') {
      separatorFollows = true;
      ++i;
    }
    if (component != "." && component != ".." && !ExistsOnHost(result + component)) {
      std::optional<std::string> found = FindIgnoringCase(result, component);
      if (found && !found->empty()) component = *found;
    }
    result += component;
    if (separatorFollows) result += '/';
  }
  return result;
}

}  // namespace

std::string FolderCache::ResolveDirectory(const std::string& dir, bool trust) {
  if (dir.empty() || dir == "/") return dir;
  auto it = resolved_.find(dir);
  if (it != resolved_.end()) {
    if (trust || IsDirectory(it->second)) return it->second;
    resolved_.erase(it);
  }
  if (IsDirectory(dir)) {
    resolved_[dir] = dir;
    return dir;
  }
  std::string found = WalkIgnoringCase(dir);
  if (IsDirectory(found)) resolved_[dir] = found;
  return found;
}

namespace {

// The program's path in host form: a drive prefix dropped, "\" as "/".
std::string HostForm(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  std::string host(path);
  std::replace(host.begin(), host.end(), '\\', '/');
  return host;
}

// The history directory as shown and as typed, both in host form.
struct TypedDirectory {
  bool set = false;
  std::string shown;
  std::string typed;
};

TypedDirectory& Typed() {
  static TypedDirectory typed;
  return typed;
}

}  // namespace

std::string ResolvePath(std::string_view path) {
  struct stat entry;
  bool found;
  return ResolvePathWithEntry(path, &entry, &found);
}

std::string files_internal::ResolvePathWithEntry(std::string_view path, struct stat* entry,
                                                 bool* entryFound) {
  // Every other operation resolves its path first: a file held open for an
  // append is not kept past it, so it cannot outlive a change of the entry.
  DropHeldFile();
  *entryFound = true;
  std::string host = HostForm(path);
  std::string name = HostNameOf(host);
  std::string dirText = HostDirOf(host);
  const TypedDirectory& typed = Typed();
  if (typed.set && dirText == typed.shown) {
    dirText = typed.typed;
    host = dirText + name;
  }
  // Names that match exactly need no directory listing at all; a directory
  // resolved before is trusted instead, as it may have been found under
  // another letter case.
  if (host.empty()) {
    *entryFound = false;  // the current directory
    return host;
  }
  const bool known = Cache().IsResolved(dirText);
  if (!known && ExistsOnHost(host, entry)) return host;
  std::string dir = Cache().ResolveDirectory(dirText, true);
  *entryFound = false;
  if (name.empty() || name == "." || name == "..") return dir + name;
  *entryFound = true;
  if ((known || dir != dirText) && ExistsOnHost(dir + name, entry)) return dir + name;
  std::optional<std::string> found = FindIgnoringCase(dir, name);
  if (!found) {
    // No directory there any more: it may have gone or changed its name.
    dir = Cache().ResolveDirectory(dirText, false);
    if (ExistsOnHost(dir + name, entry)) return dir + name;
    found = FindIgnoringCase(dir, name);
  }
  *entryFound = false;
  return dir + (found && !found->empty() ? *found : name);
}

void ForgetFolderListings() {
  DropHeldFile();
  ForgetRunFiles();
  Cache().Forget();
}

void SetTypedDirectory(std::string_view shown, std::string_view typed) {
  DropHeldFile();
  Typed() = shown.empty() && typed.empty() ? TypedDirectory{}
                                           : TypedDirectory{true, HostForm(shown), HostForm(typed)};
}

EntryKind KindOfEntry(std::string_view path) {
  if (path.empty()) return EntryKind::kNone;
  std::string host = ResolvePath(path);
  struct stat st;
  if (SysStat(host, &st) != 0) {
    // Nothing there, or a link that leads nowhere; what cannot be looked at
    // is not taken for missing.
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return EntryKind::kNone;
    if (errno == ELOOP) return EntryKind::kOther;
    RaiseRuntimeError(PathError(errno, host, Direction::kRead), path);
  }
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  return EntryKind::kOther;
}

void BeginFolderView() { Cache().BeginView(); }

void EndFolderView() { Cache().EndView(); }

FolderView::FolderView() { Cache().BeginView(); }

FolderView::~FolderView() { Cache().EndView(); }

namespace {

// What the listing of a path's directory says of the path, and the host path
// of the entry it names (its own spelling first, then ignoring letter case).
enum class Listed { kUnknown, kMissing, kRegularFile, kOther };

Listed LookUpListed(std::string_view path, std::string* host) {
  std::string hostForm = HostForm(path);
  std::string name = HostNameOf(hostForm);
  std::string dirText = HostDirOf(hostForm);
  const TypedDirectory& typed = Typed();
  if (typed.set && dirText == typed.shown) dirText = typed.typed;
  if (name.empty() || name == "." || name == "..") return Listed::kUnknown;
  std::string dir = Cache().ResolveDirectory(dirText, true);
  const Listing* listing = Cache().ListingOf(dir);
  if (listing == nullptr) return Listed::kUnknown;
  auto names = listing->byLowerName.find(LowerAscii(name));
  if (names == listing->byLowerName.end() || names->second.empty()) {
    *host = dir + name;
    return Listed::kMissing;
  }
  auto entry = names->second.find(name);
  if (entry == names->second.end()) entry = names->second.begin();
  *host = dir + entry->first;
  return entry->second ? Listed::kRegularFile : Listed::kOther;
}

}  // namespace

bool FileExists(std::string_view path) {
  DropHeldFile();
  // The listing, current for this folder view, tells whether the folder is
  // there and holds the name in any letter case. A regular file is opened
  // for the append that usually follows, so that the one open serves both.
  std::string host;
  switch (LookUpListed(path, &host)) {
    case Listed::kMissing: {
      // Still opened, as the answer is the open's: no free handle, or no
      // right to look in the folder, means a file may be there.
      int fd = SysOpen(host, O_PATH);
      if (fd >= 0) {
        SysClose(fd);
        return true;
      }
      return errno != ENOENT;
    }
    case Listed::kRegularFile: {
      int fd = SysOpen(host, O_RDWR | O_NONBLOCK | O_NOCTTY);
      if (fd >= 0) {
        HoldOpenFile(path, host, fd);
        return true;
      }
      // Gone since the listing was compared, or its folder with it: asked
      // again below. Any other failure means a file is there.
      if (errno != ENOENT && errno != ENOTDIR) return true;
      break;
    }
    case Listed::kUnknown:
    case Listed::kOther:
      break;
  }
  host = ResolvePath(path);
  // Only the place is opened, not the file: a test must not change, wait on
  // or act on anything (a device node included).
  int fd = SysOpen(host, O_PATH);
  if (fd >= 0) {
    SysClose(fd);
    return true;
  }
  if (errno != ENOENT) return true;
  return !SeemsDirectory(HostDirOf(host));
}

// ---------------------------------------------------------------------------
// Directory search.

namespace {

bool MatchPart(std::string_view pattern, std::string_view text) {
  size_t t = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    char pc = pattern[p];
    if (pc == '*') return true;
    if (pc == '?') {
      if (t < text.size()) ++t;  // else nothing, at the end of the part
      continue;
    }
    if (t >= text.size()) return false;
    char a = pc, b = text[t];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
    ++t;
  }
  return t == text.size();
}

std::pair<std::string_view, std::string_view> NameAndExtension(std::string_view text) {
  size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return {text, {}};
  return {text.substr(0, dot), text.substr(dot + 1)};
}

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  auto [patternName, patternExt] = NameAndExtension(pattern);
  auto [nameName, nameExt] = NameAndExtension(name);
  return MatchPart(patternName, nameName) && MatchPart(patternExt, nameExt);
}

std::vector<FoundFile> FindFiles(std::string_view pattern, int attributes) {
  PathParts parts = SplitPath(pattern);
  std::string last = parts.name + parts.ext;
  std::string hostDir = ResolvePath(parts.dir);
  std::vector<FoundFile> found;
  DIR* d = SysOpenDir(DirForSystem(hostDir));
  if (d == nullptr) {
    // A missing directory matches nothing; one that cannot be read is no
    // empty one.
    if (errno == ENOENT || errno == ENOTDIR) return found;
    RaiseRuntimeError(PathError(errno, hostDir + ".", Direction::kRead),
                      parts.dir.empty() ? std::string("./") : UpperString(parts.dir));
  }
  int dirFd = ::dirfd(d);
  struct dirent* e;
  while ((e = SysReadDir(d)) != nullptr) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!WildcardMatch(last, name)) continue;
    if (attributes != kAttrAny) {
      if (name[0] == '.') continue;
      bool regular;
      if (e->d_type == DT_REG) {
        regular = true;
      } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        struct stat st;
        if (SysFstatAt(dirFd, e->d_name, &st, 0) == 0) {
          regular = S_ISREG(st.st_mode);
        } else if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
          regular = false;  // a link that leads nowhere, or gone meanwhile
        } else {
          int err = errno;
          SysCloseDir(d);
          RaiseRuntimeError(PathError(err, hostDir + std::string(name), Direction::kRead),
                            UpperString(parts.dir) + UpperString(name));
        }
      } else {
        regular = false;
      }
      if (!regular) continue;
    }
    found.push_back(FoundFile{UpperString(name), hostDir + std::string(name)});
  }
  if (errno != 0) {
    int err = errno;
    SysCloseDir(d);
    RaiseRuntimeError(PathError(err, hostDir + ".", Direction::kRead),
                      parts.dir.empty() ? std::string("./") : UpperString(parts.dir));
  }
  SysCloseDir(d);
  // Every host path has the same directory part: names that upper-case alike
  // go in byte order of their host names.
  std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) {
    return a.name != b.name ? a.name < b.name : a.hostPath < b.hostPath;
  });
  return found;
}
