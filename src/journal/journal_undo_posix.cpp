// Putting a recorded run back on a POSIX host, for --undo and --last-run:
// reading the newest journal and proving it, telling what each file is now,
// and the steps that undo one change each (an old content back through a
// replacement, an append cut back to its old size and bytes, a creation
// removed, a rename reversed), each durable before the undo's progress moves
// on. Every file is opened relative to the open history folder and its
// journal, never through a symbolic link.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/files_posix.h"
#include "journal/journal.h"
#include "journal/journal_posix_internal.h"

using namespace files_internal;
using namespace journal_internal;

struct JournalPlace {
  int historyFd = -1;
  int journalFd = -1;
  int runFd = -1;
  // The names the run wrote through a symbolic link, and the entry of the
  // snapshot that kept the link (a renamed link under both its names).
  std::map<std::string, size_t, std::less<>> links;
  ~JournalPlace() {
    for (int fd : {historyFd, journalFd, runFd}) {
      if (fd >= 0) SysClose(fd);
    }
  }
};

namespace {

// The program's text of a folder file, for messages.
std::string Named(const LastRun& lastRun, std::string_view name) { return lastRun.folder + Str(name); }

std::string RunShown(const LastRun& lastRun) {
  return lastRun.folder + std::string(kJournalFolder) + "/" + lastRun.runName + "/";
}

int OpenIn(int dirFd, std::string_view name, int flags) {
  return SysOpenAt(dirFd, Str(name), flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
}

// Reads a whole file of a folder, bounded; false when it is not there, and
// *problem set when it is no regular file or too long.
bool ReadBounded(int dirFd, std::string_view name, int64_t limit, std::string* bytes, std::string* problem,
                 std::string_view shown) {
  int fd = OpenIn(dirFd, name, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP) {
      *problem = "its " + Str(name) + " is a link";
      return true;
    }
    RaiseRuntimeError(PathError(errno, Str(shown), Direction::kRead), shown);
  }
  struct stat st;
  if (SysFstat(fd, &st) != 0) {
    const int err = errno;
    SysClose(fd);
    RaiseRuntimeError(PathError(err, Str(shown), Direction::kRead), shown);
  }
  if (!S_ISREG(st.st_mode)) {
    *problem = "its " + Str(name) + " is not a file";
  } else if (st.st_size > limit) {
    *problem = "its " + Str(name) + " is longer than the folder's files can need";
  } else if (!ReadAllOf(fd, bytes)) {
    SysClose(fd);
    RaiseRuntimeError(kReadError, shown);
  }
  SysClose(fd);
  return true;
}

// A small file of the journal's own that nothing depends on: false when it
// is not there, not a file, longer than a note or unreadable.
bool ReadNote(int dirFd, std::string_view name, std::string* bytes) {
  int fd = OpenIn(dirFd, name, O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  const bool read = SysFstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    st.st_size <= static_cast<off_t>(kLongestLine) && ReadAllOf(fd, bytes);
  SysClose(fd);
  return read;
}

// What is at name in the open folder dirFd now; an entry that cannot be
// looked at (no access, an I/O error) is never taken for missing: that
// raises its runtime error, naming shown.
EntryNow EntryAt(int dirFd, std::string_view name, std::string_view shown) {
  EntryNow now;
  struct stat st;
  if (dirFd < 0) return now;
  if (SysFstatAt(dirFd, Str(name), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) return now;
    RaiseRuntimeError(PathError(err, Str(shown), Direction::kRead), shown);
  }
  now.present = true;
  now.link = S_ISLNK(st.st_mode);
  now.regular = S_ISREG(st.st_mode);
  now.device = st.st_dev;
  now.inode = st.st_ino;
  now.links = st.st_nlink;
  now.size = st.st_size;
  now.mtimeNs = Nanoseconds(st.st_mtim);
  now.ctimeNs = Nanoseconds(st.st_ctim);
  return now;
}

// Where a folder file is reached: in the folder itself, or, for a name the
// run wrote through a link that still says what it said and names a regular
// file, that file in its own folder.
struct Reach {
  int dirFd = -1;
  std::string name;
  bool followed = false;
  Reach() = default;
  Reach(const Reach&) = delete;
  Reach& operator=(const Reach&) = delete;
  ~Reach() {
    if (followed && dirFd >= 0) SysClose(dirFd);
  }
};

// The text of the link at host, "" where it is none or cannot be read.
std::string LinkTextAt(const std::string& host) {
  std::string text(4096, '\0');
  const ssize_t n = SysReadLink(host, text.data(), text.size());
  text.resize(n > 0 && static_cast<size_t>(n) < text.size() ? static_cast<size_t>(n) : 0);
  return text;
}

const JournalEntry* RecordedLink(const LastRun& lastRun, std::string_view name) {
  const auto it = lastRun.place->links.find(name);
  return it == lastRun.place->links.end() ? nullptr : &lastRun.journal.entries.at(it->second);
}

void ReachOf(const LastRun& lastRun, std::string_view name, Reach* reach) {
  reach->dirFd = lastRun.place->historyFd;
  reach->name = Str(name);
  const JournalEntry* link = RecordedLink(lastRun, name);
  if (link == nullptr) return;
  const std::string host = lastRun.hostDir + Str(name);
  struct stat st;
  if (SysLstat(host, &st) != 0 || !S_ISLNK(st.st_mode) || LinkTextAt(host) != link->linkText) return;
  const std::string target = FollowLinks(host);
  struct stat followed;
  if (SysStat(host, &followed) != 0 || !S_ISREG(followed.st_mode)) return;
  const int dirFd = SysOpen(DirForSystem(HostDirOf(target)), O_RDONLY | O_DIRECTORY);
  if (dirFd < 0) return;
  // The file the link's last step names must be the one the link reaches.
  if (SysFstatAt(dirFd, HostNameOf(target), &st, AT_SYMLINK_NOFOLLOW) != 0 || !SameEntry(st, followed)) {
    SysClose(dirFd);
    return;
  }
  reach->dirFd = dirFd;
  reach->name = HostNameOf(target);
  reach->followed = true;
}

// Appends text to the undo's progress file, flushed; the file's first
// creation is flushed into the run's folder too, so that a power loss never
// forgets an undo under way.
void WriteProgress(const LastRun& lastRun, const std::string& text) {
  const std::string shown = RunShown(lastRun) + std::string(kUndoProgressName);
  const int runFd = lastRun.place->runFd;
  struct stat st;
  const bool fresh = SysFstatAt(runFd, std::string(kUndoProgressName), &st, AT_SYMLINK_NOFOLLOW) != 0;
  int fd = SysOpenAt(runFd, std::string(kUndoProgressName),
                     O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY | O_NOFOLLOW, 0666);
  if (fd < 0) RaiseRuntimeError(JournalError(errno), shown);
  if (!SysWriteAll(fd, text) || SysFsync(fd) != 0) {
    int err = errno;
    SysClose(fd);
    RaiseRuntimeError(WriteError(err), shown);
  }
  if (SysClose(fd) != 0) RaiseRuntimeError(WriteError(errno), shown);
  if (fresh && !SyncDirectoryFd(runFd)) RaiseRuntimeError(kWriteError, shown);
}

void SyncHistory(const LastRun& lastRun, std::string_view name, int dirFd = -1) {
  if (!SyncDirectoryFd(dirFd >= 0 ? dirFd : lastRun.place->historyFd))
    RaiseRuntimeError(kWriteError, Named(lastRun, name));
}

// The temporary file a put-back is made in, beside the file, known to the
// signal handler before it exists so that an interrupted undo leaves none.
std::string BeginTemporary(const Reach& reach) {
  std::string temporary = "." + reach.name + std::string(kTemporaryEnd);
  (void)SysUnlinkAt(reach.dirFd, temporary, 0);
  NoteTemporaryFile(reach.dirFd, temporary);
  return temporary;
}

// Renames the temporary file over the file, durably.
void RenameTemporaryIn(const LastRun& lastRun, const Reach& reach, const std::string& temporary,
                       const std::string& name) {
  if (SysRenameAt(reach.dirFd, temporary, reach.name) != 0) {
    int err = errno;
    (void)SysUnlinkAt(reach.dirFd, temporary, 0);
    RaiseRuntimeError(PathError(err, lastRun.hostDir + name, Direction::kWrite), Named(lastRun, name));
  }
  SyncHistory(lastRun, name, reach.dirFd);
}

// Puts the saved inode (or a copy of it) in the file's place, unless the
// file is that inode already.
void PutBackSaved(const LastRun& lastRun, const std::string& name, const std::string& saved) {
  const JournalPlace& place = *lastRun.place;
  const std::string shown = Named(lastRun, name);
  Reach reach;
  ReachOf(lastRun, name, &reach);
  EntryNow now = EntryAt(reach.dirFd, reach.name, shown);
  EntryNow kept = EntryAt(place.runFd, saved, RunShown(lastRun) + saved);
  if (now.present && now.SameFile(kept)) return;
  const std::string temporary = BeginTemporary(reach);
  if (SysLinkAt(place.runFd, saved, reach.dirFd, temporary, 0) != 0) {
    int err = errno;
    if (!LinksRefused(err))
      RaiseRuntimeError(PathError(err, lastRun.hostDir + temporary, Direction::kWrite), shown);
    if (!CopyFileAt(place.runFd, saved, reach.dirFd, temporary)) RaiseRuntimeError(WriteError(errno), shown);
  }
  RenameTemporaryIn(lastRun, reach, temporary, name);
}

// Cuts the open file back to `to` bytes, the last of them keptBytes, unless
// it is so already, and closes it.
void CutOpenFile(int fd, const std::string& shown, int64_t to, const std::string& keptBytes);

// Cuts the file back to `to` bytes, the last of them keptBytes, unless it is
// so already.
void PutBackSavedCut(const LastRun& lastRun, const std::string& name, const std::string& saved, int64_t to,
                     const std::string& keptBytes);

void CutBack(const LastRun& lastRun, const std::string& name, int64_t to, const std::string& keptBytes) {
  const std::string shown = Named(lastRun, name);
  Reach reach;
  ReachOf(lastRun, name, &reach);
  // A file that is a kept content put back is cut on a copy, not through it.
  // Only a file of more than one name can be one.
  const EntryNow now = EntryAt(reach.dirFd, reach.name, shown);
  for (const JournalEntry& entry : lastRun.journal.entries) {
    if (!now.present || now.links < 2) break;
    if (entry.saved.empty()) continue;
    if (now.SameFile(EntryAt(lastRun.place->runFd, entry.saved, RunShown(lastRun) + entry.saved))) {
      PutBackSavedCut(lastRun, name, entry.saved, to, keptBytes);
      return;
    }
  }
  int fd = OpenIn(reach.dirFd, reach.name, O_RDWR);
  if (fd < 0) RaiseRuntimeError(PathError(errno, lastRun.hostDir + name, Direction::kWrite), shown);
  CutOpenFile(fd, shown, to, keptBytes);
}

// Puts the kept content back cut to `to` bytes, on a copy of it: a cut
// through the kept inode would cut the journal's own copy too, and an undo
// killed after it could then never be finished.
void PutBackSavedCut(const LastRun& lastRun, const std::string& name, const std::string& saved, int64_t to,
                     const std::string& keptBytes) {
  const JournalPlace& place = *lastRun.place;
  const std::string shown = Named(lastRun, name);
  Reach reach;
  ReachOf(lastRun, name, &reach);
  const std::string temporary = BeginTemporary(reach);
  if (!CopyFileAt(place.runFd, saved, reach.dirFd, temporary))
    RaiseRuntimeError(PathError(errno, lastRun.hostDir + temporary, Direction::kWrite), shown);
  int fd = OpenIn(reach.dirFd, temporary, O_RDWR);
  if (fd < 0) {
    const int err = errno;
    (void)SysUnlinkAt(reach.dirFd, temporary, 0);
    RaiseRuntimeError(PathError(err, lastRun.hostDir + temporary, Direction::kWrite), shown);
  }
  try {
    CutOpenFile(fd, shown, to, keptBytes);
  } catch (...) {
    (void)SysUnlinkAt(reach.dirFd, temporary, 0);
    throw;
  }
  RenameTemporaryIn(lastRun, reach, temporary, name);
}

void CutOpenFile(int fd, const std::string& shown, int64_t to, const std::string& keptBytes) {
  struct stat st;
  if (SysFstat(fd, &st) != 0) {
    const int err = errno;
    SysClose(fd);
    RaiseRuntimeError(PathError(err, shown, Direction::kRead), shown);
  }
  if (!S_ISREG(st.st_mode)) {
    SysClose(fd);
    RaiseRuntimeError(kAccessDenied, shown);
  }
  const off_t keptFrom = static_cast<off_t>(to - static_cast<int64_t>(keptBytes.size()));
  // Never cut forward: a file shorter than that is not the run's.
  if (st.st_size < keptFrom) {
    SysClose(fd);
    RaiseRuntimeError(kAccessDenied, shown);
  }
  std::string now(keptBytes.size(), '\0');
  const bool already = st.st_size == to && PreadAll(fd, now.data(), now.size(), keptFrom) && now == keptBytes;
  if (!already) {
    if (SysTruncate(fd, keptFrom) != 0 || !SysWriteAll(fd, keptBytes, keptFrom) || SysFsync(fd) != 0) {
      int err = errno;
      SysClose(fd);
      RaiseRuntimeError(WriteError(err), shown);
    }
  }
  if (SysClose(fd) != 0) RaiseRuntimeError(WriteError(errno), shown);
}

void SetModificationTime(const LastRun& lastRun, const std::string& name, int64_t mtimeNs) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = mtimeNs / 1'000'000'000;
  times[1].tv_nsec = mtimeNs % 1'000'000'000;
  Reach reach;
  ReachOf(lastRun, name, &reach);
  if (SysUtimensAt(reach.dirFd, reach.name, times, AT_SYMLINK_NOFOLLOW) != 0)
    RaiseRuntimeError(WriteError(errno), Named(lastRun, name));
}

void RemoveCreated(const LastRun& lastRun, const std::string& name) {
  if (!EntryAt(lastRun.place->historyFd, name, Named(lastRun, name)).present) return;
  if (SysUnlinkAt(lastRun.place->historyFd, name, 0) != 0 && errno != ENOENT) {
    RaiseRuntimeError(PathError(errno, lastRun.hostDir + name, Direction::kWrite), Named(lastRun, name));
  }
  SyncHistory(lastRun, name);
}

void RenameBack(const LastRun& lastRun, const JournalEntry& entry) {
  const int dir = lastRun.place->historyFd;
  // Already back, or never renamed: the old name is there.
  if (EntryAt(dir, entry.name, Named(lastRun, entry.name)).present ||
      !EntryAt(dir, entry.newName, Named(lastRun, entry.newName)).present)
    return;
  if (SysRenameAt2(dir, entry.newName, dir, entry.name, RENAME_NOREPLACE) != 0) {
    RaiseRuntimeError(PathError(errno, lastRun.hostDir + entry.name, Direction::kWrite),
                      Named(lastRun, entry.name));
  }
  SyncHistory(lastRun, entry.name);
}

// The entries of the folder (its size bounds what a journal of it can hold).
size_t EntryCount(int dirFd) {
  size_t count = 0;
  if (DIR* d = OpenListing(dirFd)) {
    while (SysReadDir(d) != nullptr) ++count;
    SysCloseDir(d);
  }
  return count;
}

// Removes the spare run folders and temporary files that killed runs and
// undos left, and .korvane/ when nothing else is left in it. A run folder
// without its manifest is a damaged journal, which is kept for undo to name,
// unless no change was made under it.
void DropGarbageAt(int historyFd) {
  int journalFd = OpenIn(historyFd, kJournalFolder, O_RDONLY | O_DIRECTORY);
  // First, so that what is left can be told.
  if (journalFd >= 0) RemoveSpareRunFolders(journalFd);
  bool other = false;
  bool unchangedNote = false;
  std::vector<std::string> temporaries;
  if (DIR* d = journalFd < 0 ? nullptr : OpenListing(journalFd)) {
    while (struct dirent* e = SysReadDir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (IsTemporaryName(name)) {
        // A side file's (the clean notes') that a killed run left half written.
        temporaries.push_back(std::move(name));
      } else if (name == kUnchangedRunName) {
        unchangedNote = true;  // tells only of the journals, and goes with the last
      } else if (IsSpareRunFolderName(name)) {
        // One made meanwhile: removed by the next.
      } else {
        other = true;
      }
    }
    SysCloseDir(d);
  }
  for (const std::string& name : temporaries) (void)SysUnlinkAt(journalFd, name, 0);
  // The temporary file of a replacement that a killed run left behind.
  if (DIR* d = OpenListing(historyFd)) {
    std::vector<std::string> leftovers;
    while (struct dirent* e = SysReadDir(d)) {
      std::string_view name = e->d_name;
      if (IsTemporaryName(name)) {
        leftovers.emplace_back(name);
      }
    }
    SysCloseDir(d);
    for (const std::string& name : leftovers) SysUnlinkAt(historyFd, name, 0);
  }
  if (journalFd < 0) return;
  if (!other && unchangedNote) (void)SysUnlinkAt(journalFd, std::string(kUnchangedRunName), 0);
  (void)SyncDirectoryFd(journalFd);
  SysClose(journalFd);
  // No journal left: the folder goes too.
  if (!other && SysUnlinkAt(historyFd, std::string(kJournalFolder), AT_REMOVEDIR) == 0)
    (void)SyncDirectoryFd(historyFd);
}

struct RunFolderSeen {
  uint64_t number;
  std::string name;
};

}  // namespace

bool ReadLastRun(std::string_view historyDir, LastRun* lastRun, JournalProblem* problem) {
  return ReadLastRunAt(historyDir, ResolvePath(historyDir), lastRun, problem);
}

bool ReadLastRunAt(std::string_view historyDir, std::string_view hostDir, LastRun* lastRun,
                   JournalProblem* problem) {
  *lastRun = LastRun{};
  *problem = JournalProblem{};
  lastRun->folder = Str(historyDir);
  lastRun->hostDir = Str(hostDir);
  lastRun->place = std::make_shared<JournalPlace>();
  JournalPlace& place = *lastRun->place;
  place.historyFd = SysOpen(DirForSystem(lastRun->hostDir), O_RDONLY | O_DIRECTORY);
  if (place.historyFd < 0) {
    const int err = errno;
    RaiseRuntimeError(err == ENOENT || err == ENOTDIR
                          ? kPathNotFound
                          : PathError(err, DirForSystem(lastRun->hostDir), Direction::kRead),
                      Shown(historyDir));
  }
  const std::string journalShown = lastRun->folder + std::string(kJournalFolder) + "/";
  const EntryNow folderEntry = EntryAt(place.historyFd, kJournalFolder, journalShown);
  if (!folderEntry.present) return false;
  place.journalFd = folderEntry.link ? -1 : OpenIn(place.historyFd, kJournalFolder, O_RDONLY | O_DIRECTORY);
  if (place.journalFd < 0) {
    if (folderEntry.link || errno == ELOOP) {
      problem->damaged = std::string(kJournalFolder) + " is a link";
    } else if (errno == ENOTDIR) {
      problem->damaged = std::string(kJournalFolder) + " is not a folder";
    } else {
      // A folder that cannot be opened now is not a damaged journal.
      RaiseRuntimeError(PathError(errno, lastRun->hostDir + std::string(kJournalFolder), Direction::kRead),
                        journalShown);
    }
    return true;
  }
  // The note of the newest run that changed nothing; one that is damaged,
  // unreadable or no file tells of no run; it never stops an undo.
  if (std::string unchanged; ReadNote(place.journalFd, kUnchangedRunName, &unchanged))
    lastRun->unchangedRecorded = ParseUnchangedRun(unchanged, &lastRun->unchangedAfter, &lastRun->unchanged);
  // The newest run folder with a manifest; the others with one are older runs.
  std::vector<RunFolderSeen> runs;
  if (DIR* d = OpenListing(place.journalFd)) {
    while (struct dirent* e = SysReadDir(d)) {
      if (uint64_t number = RunFolderNumber(e->d_name)) runs.push_back({number, e->d_name});
    }
    const int err = errno;
    SysCloseDir(d);
    // A listing cut short could pass over the last run.
    if (err != 0) RaiseRuntimeError(kReadError, journalShown);
  } else {
    RaiseRuntimeError(PathError(errno, lastRun->hostDir + std::string(kJournalFolder), Direction::kRead),
                      journalShown);
  }
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.number > b.number; });
  bool found = false;
  for (const RunFolderSeen& run : runs) {
    const std::string runShown = journalShown + run.name + "/";
    EntryNow entry = EntryAt(place.journalFd, run.name, runShown);
    if (entry.link) {
      problem->damaged = run.name + " is a link";
      return true;
    }
    int fd = OpenIn(place.journalFd, run.name, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
      // Only a folder removed meanwhile is let be: an older run is never
      // taken for the last one.
      if (errno == ENOENT) continue;
      RaiseRuntimeError(
          PathError(errno, lastRun->hostDir + std::string(kJournalFolder) + "/" + run.name, Direction::kRead),
          runShown);
    }
    bool manifest = EntryAt(fd, kManifestName, runShown + std::string(kManifestName)).present;
    if (!manifest) {
      const bool leftover = RecordedNoChange(fd);
      SysClose(fd);
      // A run folder is named only with its manifest, and renamed away
      // before it is emptied: one without it lost it. An older one is no
      // run that can still be taken back; nor is one under which no change
      // was made.
      if (found || leftover) continue;
      problem->damaged = run.name + " has lost its journal file";
      lastRun->runName = run.name;
      return true;
    }
    if (!found) {
      found = true;
      place.runFd = fd;
      lastRun->runName = run.name;
    } else {
      ++lastRun->olderRuns;
      SysClose(fd);
    }
  }
  if (!found) return false;

  const std::string shown = RunShown(*lastRun) + std::string(kManifestName);
  const size_t maxLines = 64 + kLinesPerFile * EntryCount(place.historyFd);
  std::string text;
  std::string& damaged = problem->damaged;
  ReadBounded(place.runFd, kManifestName, static_cast<int64_t>(maxLines * kLongestLine), &text, &damaged,
              shown);
  if (!damaged.empty()) return true;
  damaged = ParseManifest(text, &lastRun->journal);
  if (!damaged.empty()) return true;
  const Journal& journal = lastRun->journal;
  for (size_t i = 0; i < journal.entries.size(); ++i) {
    const JournalEntry& entry = journal.entries[i];
    if (entry.kind == ChangeKind::kSnapshot && !entry.linkText.empty()) place.links[entry.name] = i;
    // A renamed link is the same link under its new name.
    if (entry.kind == ChangeKind::kRename) {
      if (auto it = place.links.find(entry.name); it != place.links.end()) {
        place.links[entry.newName] = it->second;
      } else {
        place.links.erase(entry.newName);
      }
    }
    if (entry.kind == ChangeKind::kCreate) place.links.erase(entry.name);
  }
  if (journal.lines > maxLines) {
    damaged = "it is longer than the folder's files can need";
    return true;
  }
  struct stat folder;
  if (SysFstat(place.historyFd, &folder) != 0)
    RaiseRuntimeError(PathError(errno, lastRun->hostDir, Direction::kRead), Shown(historyDir));
  if (folder.st_dev != journal.folderDevice || folder.st_ino != journal.folderInode) {
    damaged = "it is the journal of another folder";
    return true;
  }
  if (journal.finished) {
    lastRun->slots = journal.slots;
  } else {
    std::string slots;
    if (!ReadBounded(place.runFd, kSlotsName, static_cast<int64_t>((journal.lines + 1) * kSlotSize), &slots,
                     &damaged, shown)) {
      damaged = "its slots are missing";
    }
    if (!damaged.empty()) return true;
    damaged = ParseSlots(slots, &lastRun->slots);
    if (!damaged.empty()) return true;
  }
  for (const auto& [line, slot] : lastRun->slots) {
    if (slot.manifestLines > journal.lines) {
      damaged = "it was cut: a slot counts " + std::to_string(slot.manifestLines) + " lines, it holds " +
                std::to_string(journal.lines);
      return true;
    }
  }
  // What the run left its files as at its end; a file that is not whole is none.
  std::string endTag;
  lastRun->endKnown = ReadEndStatesAt(place.runFd, &endTag, &lastRun->endStates) && endTag == journal.runTag;
  if (!lastRun->endKnown) lastRun->endStates.clear();
  std::string progress;
  std::string ignored;
  if (ReadBounded(place.runFd, kUndoProgressName, static_cast<int64_t>((journal.lines + 2) * 32), &progress,
                  &ignored, shown) &&
      ignored.empty()) {
    lastRun->undoBegun = progress.starts_with(UndoProgressHeader(journal.runTag));
    lastRun->stepsBegun = ParseUndoProgress(progress, journal.runTag);
  }
  return true;
}

EntryNow FolderEntryNow(const LastRun& lastRun, std::string_view name) {
  Reach reach;
  ReachOf(lastRun, name, &reach);
  EntryNow now = EntryAt(reach.dirFd, reach.name, Named(lastRun, name));
  now.followed = reach.followed;
  return now;
}

FolderLink FolderLinkNow(const LastRun& lastRun, std::string_view name) {
  FolderLink link;
  const JournalEntry* recorded = RecordedLink(lastRun, name);
  if (recorded == nullptr) return link;
  link.recorded = true;
  link.was = recorded->linkText;
  link.now = LinkTextAt(lastRun.hostDir + Str(name));
  link.device = recorded->targetDevice;
  link.inode = recorded->targetInode;
  return link;
}

EntryNow SavedEntryNow(const LastRun& lastRun, std::string_view saved) {
  return EntryAt(lastRun.place->runFd, saved, RunShown(lastRun) + Str(saved));
}

// A file opened to be compared; one that cannot be read (no access, an I/O
// error, no free handle) is never taken for changed: that raises its error.
// -1 when it is not there or is a link.
int OpenToCompare(int dirFd, std::string_view name, const std::string& shown) {
  int fd = OpenIn(dirFd, name, O_RDONLY);
  if (fd < 0 && errno != ENOENT && errno != ELOOP)
    RaiseRuntimeError(PathError(errno, shown, Direction::kRead), shown);
  return fd;
}

[[noreturn]] void CompareFailed(int fd, const std::string& shown) {
  const int err = errno;
  SysClose(fd);
  RaiseRuntimeError(PathError(err, shown, Direction::kRead), shown);
}

bool FileHasState(const LastRun& lastRun, std::string_view name, const LeftState& state) {
  EntryNow now = FolderEntryNow(lastRun, name);
  if (state.kind == LeftState::kAbsent) return !now.present;
  if (state.kind != LeftState::kPresent || !now.regular || now.size != state.size) return false;
  Reach reach;
  ReachOf(lastRun, name, &reach);
  int fd = OpenToCompare(reach.dirFd, reach.name, Named(lastRun, name));
  if (fd < 0) return false;
  uint32_t crc = 0;
  int64_t size = 0;
  if (!ChecksumOfFile(fd, state.from, &crc, &size)) CompareFailed(fd, Named(lastRun, name));
  bool same = size == state.size && crc == state.crc;
  SysClose(fd);
  return same;
}

bool FileHasBytesAt(const LastRun& lastRun, std::string_view name, int64_t from, std::string_view bytes) {
  Reach reach;
  ReachOf(lastRun, name, &reach);
  int fd = OpenToCompare(reach.dirFd, reach.name, Named(lastRun, name));
  if (fd < 0) return false;
  std::string now(bytes.size(), '\0');
  // A file that ends first is not as the run left it; a failed read is no answer.
  bool read = PreadAll(fd, now.data(), now.size(), static_cast<off_t>(from));
  if (!read && errno != 0) CompareFailed(fd, Named(lastRun, name));
  bool same = read && now == bytes;
  SysClose(fd);
  return same;
}

bool SavedContentMatches(const LastRun& lastRun, std::string_view saved, int64_t size, uint32_t crc) {
  const std::string shown = RunShown(lastRun) + Str(saved);
  int fd = OpenToCompare(lastRun.place->runFd, saved, shown);
  if (fd < 0) return false;
  struct stat st;
  uint32_t now = 0;
  int64_t read = 0;
  if (SysFstat(fd, &st) != 0) CompareFailed(fd, shown);
  bool same = S_ISREG(st.st_mode) && st.st_size == size;
  if (same && !ChecksumOfFile(fd, 0, &now, &read)) CompareFailed(fd, shown);
  same = same && read == size && now == crc;
  SysClose(fd);
  return same;
}

namespace {

// host is the path that an open's error names; a kept content that is not
// there is a read error of the journal's.
void ReadPartAt(int dirFd, std::string_view name, const std::string& host, const std::string& shown,
                bool kept, int64_t from, int64_t size, std::string* bytes) {
  bytes->clear();
  int fd = OpenIn(dirFd, name, O_RDONLY);
  if (fd < 0)
    RaiseRuntimeError(kept && errno == ENOENT ? kReadError : PathError(errno, host, Direction::kRead), shown);
  bytes->resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < bytes->size()) {
    ssize_t n = SysPread(fd, bytes->data() + got, bytes->size() - got,
                         static_cast<off_t>(from + static_cast<int64_t>(got)));
    if (n < 0) {
      SysClose(fd);
      RaiseRuntimeError(kReadError, shown);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes->resize(got);
  SysClose(fd);
}

}  // namespace

void ReadFolderFile(const LastRun& lastRun, std::string_view name, int64_t from, int64_t size,
                    std::string* bytes) {
  Reach reach;
  ReachOf(lastRun, name, &reach);
  ReadPartAt(reach.dirFd, reach.name, lastRun.hostDir + Str(name), Named(lastRun, name), false, from, size,
             bytes);
}

void ReadSavedContent(const LastRun& lastRun, std::string_view saved, int64_t from, int64_t size,
                      std::string* bytes) {
  const std::string shown = RunShown(lastRun) + Str(saved);
  ReadPartAt(lastRun.place->runFd, saved, shown, shown, true, from, size, bytes);
}

void BeginUndo(LastRun* lastRun) {
  if (lastRun->undoBegun) return;
  WriteProgress(*lastRun, UndoProgressHeader(lastRun->journal.runTag));
  lastRun->undoBegun = true;
}

void PutBackEntry(const LastRun& lastRun, size_t entryIndex, const PutBack& step) {
  WriteProgress(lastRun, UndoStepLine(entryIndex));
  const JournalEntry& entry = lastRun.journal.entries.at(entryIndex);
  switch (step.action) {
    case PutBack::kNothing:
      break;
    case PutBack::kSavedInode:
      PutBackSaved(lastRun, entry.name, step.saved);
      break;
    case PutBack::kCutBack:
      if (step.saved.empty()) {
        CutBack(lastRun, entry.name, step.cutTo, step.keptBytes);
      } else {
        PutBackSavedCut(lastRun, entry.name, step.saved, step.cutTo, step.keptBytes);
      }
      break;
    case PutBack::kRemove:
      RemoveCreated(lastRun, entry.name);
      break;
    case PutBack::kRenameBack:
      RenameBack(lastRun, entry);
      break;
  }
  if (step.mtimeNs >= 0 && FolderEntryNow(lastRun, entry.name).regular)
    SetModificationTime(lastRun, entry.name, step.mtimeNs);
}

struct EarlierRun {
  EndStatesCarry carry;
};

std::shared_ptr<EarlierRun> OpenEarlierRun(const LastRun& lastRun) {
  auto earlier = std::make_shared<EarlierRun>();
  if (!earlier->carry.Open(lastRun.place->journalFd, RunFolderNumber(lastRun.runName))) return nullptr;
  return earlier;
}

const EndStates& EarlierEndStates(const EarlierRun& earlier) { return earlier.carry.states(); }

void BeginCarry(EarlierRun& earlier, const std::vector<std::string>& held) { earlier.carry.Begin(held); }

void FinishCarry(EarlierRun& earlier, const LastRun& lastRun) {
  earlier.carry.Finish([&](const std::string& name, EndState* state) {
    const EntryNow now = FolderEntryNow(lastRun, name);
    *state = EndState{now.device, now.inode, now.size, now.mtimeNs, now.ctimeNs};
    return now.regular;
  });
}

void DropJournal(const LastRun& lastRun) {
  const JournalPlace& place = *lastRun.place;
  const std::string shown = RunShown(lastRun);
  // Out of the run names, the rest is nothing to undo, whatever stops here.
  if (!DropRunFolderAt(place.journalFd, lastRun.runName)) {
    RaiseRuntimeError(
        PathError(errno, lastRun.hostDir + std::string(kJournalFolder) + "/", Direction::kWrite), shown);
  }
  DropGarbageAt(place.historyFd);
}

void DropUnfinishedJournals(std::string_view historyDir) {
  const std::string host = ResolvePath(historyDir);
  int historyFd = SysOpen(DirForSystem(host), O_RDONLY | O_DIRECTORY);
  if (historyFd < 0) return;
  DropGarbageAt(historyFd);
  SysClose(historyFd);
}
