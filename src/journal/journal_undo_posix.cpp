// Putting a recorded run back on a POSIX host, for --undo and --last-run:
// reading the manifest, telling what each file is now, and the steps that
// undo one change each (an old content back through the safe replacement, an
// append cut back to its old size and bytes, a creation removed, a rename
// reversed), each durable before the undo's progress moves on.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/files_posix_internal.h"
#include "journal/journal.h"
#include "journal/journal_posix_internal.h"

using namespace files_internal;
using namespace journal_internal;

namespace {

std::string FolderPath(const LastRun& lastRun, std::string_view name) { return lastRun.hostDir + Str(name); }

std::string SavedPath(const LastRun& lastRun, std::string_view saved) {
  return lastRun.hostDir + std::string(kJournalFolder) + "/" + Str(saved);
}

// The program's text of a folder file, for messages.
std::string Named(const LastRun& lastRun, std::string_view name) { return lastRun.folder + Str(name); }

// Reads a whole file; false with errno set when it cannot be opened.
bool ReadWhole(const std::string& hostPath, std::string* bytes, std::string_view shown) {
  int fd = SysOpen(hostPath, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  bytes->clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      RaiseRuntimeError(kReadError, shown);
    }
    if (n == 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string ProgressShown(const LastRun& lastRun) {
  return lastRun.folder + std::string(kJournalFolder) + "/" + std::string(kUndoProgressName);
}

// Appends text to the undo's progress file (made afresh when fresh), flushed.
void WriteProgress(const LastRun& lastRun, const std::string& text, bool fresh) {
  std::string progress = SavedPath(lastRun, kUndoProgressName);
  int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_NOFOLLOW | (fresh ? O_TRUNC : O_APPEND);
  int fd = SysOpen(progress, flags, 0666);
  if (fd < 0) RaiseRuntimeError(JournalError(errno), ProgressShown(lastRun));
  if (!SysWriteAll(fd, text) || SysFsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    RaiseRuntimeError(WriteError(err), ProgressShown(lastRun));
  }
  if (::close(fd) != 0) RaiseRuntimeError(WriteError(errno), ProgressShown(lastRun));
}

// Puts the saved inode (or a copy of it) back in the file's place through the
// safe replacement, unless the file is that inode already.
void PutBackSaved(const LastRun& lastRun, const std::string& name, const std::string& savedName) {
  std::string shown = Named(lastRun, name);
  std::string target = FollowLinks(FolderPath(lastRun, name));
  std::string temporary = HostDirOf(target) + "." + HostNameOf(target) + ".korvane-tmp";
  std::string saved = SavedPath(lastRun, savedName);
  // A replacement stopped before its rename left the old file in place.
  struct stat savedStat, targetStat;
  if (::stat(saved.c_str(), &savedStat) == 0 && ::stat(target.c_str(), &targetStat) == 0 &&
      SameEntry(savedStat, targetStat)) {
    return;
  }
  ::unlink(temporary.c_str());
  if (SysLink(saved, temporary) != 0) {
    int err = errno;
    if (!LinksRefused(err)) RaiseRuntimeError(PathError(err, temporary, Direction::kWrite), shown);
    if (!CopyFile(saved, temporary)) RaiseRuntimeError(WriteError(errno), shown);
  }
  DirectoryChange change(HostDirOf(target));
  bool existed = ExistsOnHost(target);
  if (SysRenameAt(AT_FDCWD, temporary, target) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    RaiseRuntimeError(PathError(err, target, Direction::kWrite), shown);
  }
  change.Done(existed ? std::string() : HostNameOf(target), {});
  if (!SyncDirectory(HostDirOf(target))) RaiseRuntimeError(kWriteError, shown);
}

// The file's inode put back where it was kept, then its old size and bytes
// from keptFrom, unless they are there already.
void PutBackTail(const LastRun& lastRun, const JournalEntry& entry) {
  if (!entry.saved.empty()) PutBackSaved(lastRun, entry.name, entry.saved);
  std::string shown = Named(lastRun, entry.name);
  std::string host = FolderPath(lastRun, entry.name);
  int fd = SysOpen(host, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) RaiseRuntimeError(PathError(errno, host, Direction::kWrite), shown);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    RaiseRuntimeError(kAccessDenied, shown);
  }
  std::string now(entry.keptBytes.size(), '\0');
  if (st.st_size == entry.oldSize &&
      ::pread(fd, now.data(), now.size(), entry.keptFrom) == static_cast<ssize_t>(now.size()) &&
      now == entry.keptBytes) {
    ::close(fd);
    return;
  }
  // Cut back to where the kept bytes begin, then those bytes: the old file.
  if (::ftruncate(fd, entry.keptFrom) != 0 || !SysWriteAll(fd, entry.keptBytes, entry.keptFrom) ||
      SysFsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    RaiseRuntimeError(WriteError(err), shown);
  }
  if (::close(fd) != 0) RaiseRuntimeError(WriteError(errno), shown);
}

void RemoveCreated(const LastRun& lastRun, const JournalEntry& entry) {
  std::string host = FolderPath(lastRun, entry.name);
  if (!ExistsOnHost(host)) return;
  DirectoryChange change(lastRun.hostDir);
  if (::unlink(host.c_str()) != 0 && errno != ENOENT) {
    RaiseRuntimeError(PathError(errno, host, Direction::kWrite), Named(lastRun, entry.name));
  }
  change.Done({}, entry.name);
  if (!SyncDirectory(lastRun.hostDir)) RaiseRuntimeError(kWriteError, Named(lastRun, entry.name));
}

void RenameBack(const LastRun& lastRun, const JournalEntry& entry) {
  std::string oldHost = FolderPath(lastRun, entry.name);
  std::string newHost = FolderPath(lastRun, entry.newName);
  // Already back, or never renamed: the old name is there.
  if (ExistsOnHost(oldHost) || !ExistsOnHost(newHost)) return;
  DirectoryChange change(lastRun.hostDir);
  if (SysRenameNoReplace(newHost, oldHost) != 0) {
    RaiseRuntimeError(PathError(errno, oldHost, Direction::kWrite), Named(lastRun, entry.name));
  }
  change.Done(entry.name, entry.newName);
  if (!SyncDirectory(lastRun.hostDir)) RaiseRuntimeError(kWriteError, Named(lastRun, entry.name));
}

}  // namespace

bool ReadLastRun(std::string_view historyDir, LastRun* lastRun, std::string* problem) {
  return ReadLastRunAt(historyDir, ResolvePath(historyDir), lastRun, problem);
}

bool ReadLastRunAt(std::string_view historyDir, std::string_view hostDir, LastRun* lastRun,
                   std::string* problem) {
  *lastRun = LastRun{};
  problem->clear();
  lastRun->folder = Str(historyDir);
  lastRun->hostDir = Str(hostDir);
  if (!IsDirectory(lastRun->hostDir)) RaiseRuntimeError(kPathNotFound, Shown(historyDir));
  std::string manifest = SavedPath(*lastRun, kManifestName);
  std::string shown = lastRun->folder + std::string(kJournalFolder) + "/" + std::string(kManifestName);
  struct stat st;
  if (::lstat(manifest.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    RaiseRuntimeError(PathError(errno, manifest, Direction::kRead), shown);
  }
  if (!S_ISREG(st.st_mode)) {
    *problem = "its manifest is not a file";
    return true;
  }
  lastRun->manifestMtimeNs = Nanoseconds(st.st_mtim);
  std::string text;
  if (!ReadWhole(manifest, &text, shown))
    RaiseRuntimeError(PathError(errno, manifest, Direction::kRead), shown);
  *problem = ParseManifest(text, &lastRun->journal);
  if (!problem->empty()) return true;
  std::string progress;
  if (ReadWhole(SavedPath(*lastRun, kUndoProgressName), &progress, shown)) {
    lastRun->undoBegun = progress.starts_with(UndoProgressHeader(lastRun->journal.runTag));
    lastRun->stepsBegun = ParseUndoProgress(progress, lastRun->journal.runTag);
  }
  return true;
}

namespace {

EntryNow EntryAt(const std::string& host) {
  EntryNow now;
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) return now;
  now.present = true;
  if (::stat(host.c_str(), &st) != 0) return now;
  now.followed = true;
  now.regular = S_ISREG(st.st_mode);
  now.device = st.st_dev;
  now.inode = st.st_ino;
  now.size = st.st_size;
  now.mtimeNs = Nanoseconds(st.st_mtim);
  now.ctimeNs = Nanoseconds(st.st_ctim);
  return now;
}

}  // namespace

EntryNow FolderEntryNow(const LastRun& lastRun, std::string_view name) {
  return EntryAt(FolderPath(lastRun, name));
}

EntryNow SavedEntryNow(const LastRun& lastRun, std::string_view saved) {
  return EntryAt(SavedPath(lastRun, saved));
}

bool MatchesSnapshot(const LastRun& lastRun, const JournalEntry& snapshot) {
  EntryNow now = FolderEntryNow(lastRun, snapshot.name);
  if (!now.regular || now.size != snapshot.oldSize) return false;
  if (!snapshot.saved.empty() && !now.SameFile(SavedEntryNow(lastRun, snapshot.saved))) return false;
  int fd = SysOpen(FolderPath(lastRun, snapshot.name), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  off_t keptFrom = 0;
  std::string tail;
  bool same =
      ReadTail(fd, now.size, &keptFrom, &tail) && keptFrom == snapshot.keptFrom && tail == snapshot.keptBytes;
  ::close(fd);
  return same;
}

bool SavedContentPresent(const LastRun& lastRun, std::string_view saved) {
  struct stat st;
  return ::lstat(SavedPath(lastRun, saved).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ReadFolderFile(const LastRun& lastRun, std::string_view name) {
  std::string bytes;
  std::string host = FolderPath(lastRun, name);
  if (!ReadWhole(host, &bytes, Named(lastRun, name))) {
    RaiseRuntimeError(PathError(errno, host, Direction::kRead), Named(lastRun, name));
  }
  return bytes;
}

std::string ReadSavedContent(const LastRun& lastRun, std::string_view saved) {
  std::string bytes;
  std::string host = SavedPath(lastRun, saved);
  std::string shown = lastRun.folder + std::string(kJournalFolder) + "/" + Str(saved);
  if (!ReadWhole(host, &bytes, shown)) RaiseRuntimeError(PathError(errno, host, Direction::kRead), shown);
  return bytes;
}

void BeginUndo(LastRun* lastRun) {
  if (lastRun->undoBegun) return;
  WriteProgress(*lastRun, UndoProgressHeader(lastRun->journal.runTag), true);
  lastRun->undoBegun = true;
}

void PutBackEntry(const LastRun& lastRun, size_t entryIndex) {
  WriteProgress(lastRun, UndoStepLine(entryIndex), false);
  const JournalEntry& entry = lastRun.journal.entries.at(entryIndex);
  switch (entry.kind) {
    case ChangeKind::kReplace:
      PutBackSaved(lastRun, entry.name, entry.saved);
      break;
    case ChangeKind::kSnapshot:
    case ChangeKind::kAppend:
      PutBackTail(lastRun, entry);
      break;
    case ChangeKind::kCreate:
      RemoveCreated(lastRun, entry);
      break;
    case ChangeKind::kRename:
      RenameBack(lastRun, entry);
      break;
  }
}

void DropJournal(const LastRun& lastRun) {
  std::string dir = lastRun.hostDir + std::string(kJournalFolder);
  std::string shown = lastRun.folder + std::string(kJournalFolder) + "/" + std::string(kManifestName);
  // Without its manifest the rest is nothing to undo, whatever stops here.
  if (::unlink((dir + "/" + std::string(kManifestName)).c_str()) != 0 && errno != ENOENT) {
    RaiseRuntimeError(PathError(errno, dir + "/", Direction::kWrite), shown);
  }
  if (!SyncDirectory(dir + "/")) RaiseRuntimeError(kWriteError, shown);
  // The temporary file of a replacement that a killed run left behind.
  if (DIR* d = ::opendir(DirForSystem(lastRun.hostDir).c_str())) {
    constexpr std::string_view kTemporaryEnd = ".korvane-tmp";
    std::vector<std::string> leftovers;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.size() > kTemporaryEnd.size() + 1 && name[0] == '.' && name.ends_with(kTemporaryEnd)) {
        leftovers.emplace_back(name);
      }
    }
    ::closedir(d);
    for (const std::string& name : leftovers) ::unlink(FolderPath(lastRun, name).c_str());
  }
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
      std::string path = dir;
      path.append("/").append(name);
      ::unlink(path.c_str());
    }
  }
  DirectoryChange change(lastRun.hostDir);
  if (::rmdir(dir.c_str()) == 0) change.Done({}, std::string(kJournalFolder));
  (void)SyncDirectory(lastRun.hostDir);
}

void DropUnfinishedJournal(const LastRun& lastRun) {
  struct stat st;
  // A file of that name is not the journal's: it is left alone.
  std::string dir = lastRun.hostDir + std::string(kJournalFolder);
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return;
  DropJournal(lastRun);
}
