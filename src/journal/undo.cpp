#include "journal/undo.h"

#include <algorithm>
#include <map>
#include <set>

#include "history/clean_notes.h"
#include "host/console.h"
#include "host/files.h"
#include "text/checksum.h"
#include "text/text80.h"

namespace {

constexpr char kCtrlZ = 26;
constexpr size_t kDateKeyLength = 6;

std::string Shown(std::string_view folder) {
  return folder.empty() ? std::string("./") : std::string(folder);
}

std::string Counted(int64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

bool IsHistoryFileName(std::string_view name) {
  return name.size() > 4 && UpperString(name.substr(name.size() - 4)) == ".PRN";
}

// The lines of a text file as records: CR, LF or CR LF end a line, a Ctrl-Z
// ends the data, empty lines hold no record.
std::vector<std::string_view> Records(std::string_view bytes) {
  std::vector<std::string_view> records;
  size_t end = bytes.find(kCtrlZ);
  if (end != std::string_view::npos) bytes = bytes.substr(0, end);
  size_t start = 0;
  while (start < bytes.size()) {
    size_t stop = bytes.find_first_of("\r\n", start);
    if (stop == std::string_view::npos) stop = bytes.size();
    if (stop > start) records.push_back(bytes.substr(start, stop - start));
    start = stop + 1;
  }
  return records;
}

// One file through the run: the entries that changed it, by index.
struct TrackedFile {
  std::string firstName;
  std::string finalName;
  std::vector<size_t> entries;
};

// One name of the folder as the journal knows it.
struct NameTrack {
  size_t line = 0;  // its first line
  const JournalEntry* first = nullptr;
  const JournalEntry* snapshot = nullptr;
  const JournalEntry* firstCut = nullptr;  // the first append that cut bytes off
  const Slot* slot = nullptr;
  const FileNote* note = nullptr;
  bool undo = false;  // changed by the run and not back as it was
};

// What an undo of the journal does, and what stops it.
struct UndoPlan {
  std::vector<size_t> entries;  // to undo, in the journal's order
  std::map<size_t, PutBack> steps;
  std::vector<std::string> changed;    // names changed since the run
  std::set<std::string> created;       // those of them that the run created
  std::vector<std::string> obstacles;  // what the folder holds in their place
  bool linkMoved = false;              // among them a link the run wrote through
  std::set<std::string> changedSince;  // the names of both lists, which --last-run marks
  // Files the run appended to whose change time or inode moved after it,
  // their size and modification time as it left them (touch -r after an
  // edit, a chmod, a copy with its times): the run's own bytes are taken
  // off them, and whatever else changed stays, which undo then says.
  std::set<std::string> movedSince;
  std::string damaged;
};

bool AsBefore(const LastRun& lastRun, const std::string& name, const NameTrack& t,
              const std::map<std::string, NameTrack>& names) {
  EntryNow now = FolderEntryNow(lastRun, name);
  const JournalEntry& first = *t.first;
  switch (first.kind) {
    case ChangeKind::kSnapshot: {
      if (!now.regular || now.size != first.oldSize) return false;
      // The snapshot's link, where it was made (only for a file the run
      // replaced, on a file system that keeps its metadata in order).
      const EntryNow saved = first.saved.empty() ? EntryNow{} : SavedEntryNow(lastRun, first.saved);
      if (saved.present && !now.SameFile(saved)) return false;
      const JournalEntry* cut = t.firstCut;
      if (cut != nullptr && cut->keptFrom < first.oldSize &&
          !FileHasBytesAt(lastRun, name, cut->keptFrom,
                          std::string_view(cut->keptBytes).substr(0, first.oldSize - cut->keptFrom)))
        return false;
      return true;
    }
    case ChangeKind::kCreate:
      return !now.present;
    case ChangeKind::kAppend:
      return now.regular && now.size == first.oldSize &&
             FileHasBytesAt(lastRun, name, first.keptFrom, first.keptBytes);
    case ChangeKind::kReplace:
      return now.present && now.SameFile(SavedEntryNow(lastRun, first.saved));
    case ChangeKind::kRename: {
      const bool old = name == first.name;
      const std::string& other = old ? first.newName : first.name;
      (void)names;
      EntryNow otherNow = FolderEntryNow(lastRun, other);
      return old ? now.present && !otherNow.present : !now.present && otherNow.present;
    }
  }
  return false;
}

bool AsLeft(const LastRun& lastRun, const std::string& name, const NameTrack& t, bool* moved) {
  EntryNow now = FolderEntryNow(lastRun, name);
  if (t.note != nullptr && now.present && now.device == t.note->device && now.inode == t.note->inode &&
      now.size == t.note->size && now.mtimeNs == t.note->mtimeNs && now.ctimeNs == t.note->ctimeNs)
    return true;
  // A file the run appended to, whose old bytes undo does not read: found
  // with the size and modification time the run left it but another change
  // time or inode, another program changed it after the run and put its
  // time back (an edit then touch -r, a chmod, a copy with its times). Its
  // bytes decide as below, and the change of its own is named. The
  // program's own later moves of its change time are taken into its end
  // state.
  const LeftState& appended = t.slot->now;
  if (appended.kind == LeftState::kPresent && appended.from > 0 && now.regular) {
    auto it = lastRun.endStates.find(name);
    if (it != lastRun.endStates.end() && it->second.ctimeNs != 0) {
      const EndState& end = it->second;
      if (now.size == end.size && now.mtimeNs == end.mtimeNs &&
          (now.device != end.device || now.inode != end.inode || now.ctimeNs != end.ctimeNs))
        *moved = true;
    }
  }
  // Times differ (a copy, a touch, an undo of a later run): the content decides.
  if (FileHasState(lastRun, name, t.slot->now)) return true;
  if (t.slot->before.kind != LeftState::kNone && FileHasState(lastRun, name, t.slot->before)) return true;
  // An append that cut bytes at a Ctrl-Z and whose repair then failed
  // leaves the file cut there: nothing of the run's is in it, and the kept
  // bytes put it back.
  const LeftState& left = t.slot->now;
  if (left.kind == LeftState::kPresent && left.from > 0 && left.from < left.size) {
    LeftState cut = left;
    cut.size = left.from;
    cut.crc = Checksum({});
    return FileHasState(lastRun, name, cut);
  }
  return false;
}

// The files of the run before that this run found as that run left them and
// that are so still as far as this undo can tell: those this run changed,
// which the undo puts back as it found them, and those it left alone that
// are as they were at its end (where it noted its end).
std::vector<std::string> HeldSinceEarlierRun(const LastRun& lastRun, const EndStates& earlier) {
  const Journal& journal = lastRun.journal;
  std::map<std::string, const JournalEntry*> snapshot;
  std::map<size_t, const JournalEntry*> byLine;
  std::set<std::string> changed;
  for (const JournalEntry& entry : journal.entries) {
    byLine.emplace(entry.line, &entry);
    if (entry.kind == ChangeKind::kSnapshot) {
      snapshot[entry.name] = &entry;
      continue;
    }
    changed.insert(entry.name);
    if (entry.kind == ChangeKind::kRename) changed.insert(entry.newName);
  }
  for (const auto& [line, slot] : lastRun.slots) {
    auto it = byLine.find(line);
    if (it != byLine.end()) changed.insert(it->second->name);
  }
  std::vector<std::string> held;
  for (const auto& [name, noted] : earlier) {
    auto it = snapshot.find(name);
    if (it == snapshot.end() || it->second->fileInode == 0) continue;
    const JournalEntry& found = *it->second;
    if (found.fileInode != noted.inode || found.oldSize != noted.size || found.mtimeNs != noted.mtimeNs ||
        (noted.ctimeNs != 0 && found.ctimeNs != noted.ctimeNs))
      continue;
    if (changed.count(name) == 0 && lastRun.endKnown) {
      auto end = lastRun.endStates.find(name);
      if (end == lastRun.endStates.end()) continue;
      const EntryNow now = FolderEntryNow(lastRun, name);
      const EndState& left = end->second;
      if (!now.regular || now.device != left.device || now.inode != left.inode || now.size != left.size ||
          now.mtimeNs != left.mtimeNs || (left.ctimeNs != 0 && now.ctimeNs != left.ctimeNs))
        continue;
    }
    held.push_back(name);
  }
  return held;
}

// A killed run's creation that its journal holds, whose file is there and
// still empty: the run made it just before it was stopped.
bool MadeAnEmptyFile(const LastRun& lastRun) {
  if (lastRun.journal.finished) return false;
  for (const JournalEntry& entry : lastRun.journal.entries) {
    if (entry.kind != ChangeKind::kCreate) continue;
    const EntryNow now = FolderEntryNow(lastRun, entry.name);
    if (now.regular && !now.link && now.size == 0) return true;
  }
  return false;
}

UndoPlan PlanUndo(const LastRun& lastRun) {
  UndoPlan plan;
  const Journal& journal = lastRun.journal;
  std::map<std::string, NameTrack> names;
  std::map<size_t, std::string> byLine;
  for (const JournalEntry& entry : journal.entries) {
    for (const std::string* name :
         {&entry.name, entry.kind == ChangeKind::kRename ? &entry.newName : nullptr}) {
      if (name == nullptr) continue;
      auto [it, fresh] = names.try_emplace(*name);
      if (fresh) {
        it->second.line = entry.line;
        it->second.first = &entry;
        byLine.emplace(entry.line, *name);
      }
    }
    NameTrack& t = names[entry.name];
    if (entry.kind == ChangeKind::kSnapshot) t.snapshot = &entry;
    if (entry.kind == ChangeKind::kAppend && t.firstCut == nullptr) t.firstCut = &entry;
  }
  for (const auto& [line, slot] : lastRun.slots) {
    auto it = byLine.find(line);
    if (it == byLine.end()) {
      plan.damaged = "slot " + std::to_string(line) + " names no file of it";
      return plan;
    }
    names[it->second].slot = &slot;
  }
  for (const FileNote& note : journal.notes) {
    auto it = byLine.find(note.line);
    if (it != byLine.end()) names[it->second].note = &note;
  }
  // Files a stopped undo began to put back are its own doing.
  std::set<std::string> undoing;
  for (size_t i : lastRun.stepsBegun) {
    if (i >= journal.entries.size()) continue;
    undoing.insert(journal.entries[i].name);
    if (journal.entries[i].kind == ChangeKind::kRename) undoing.insert(journal.entries[i].newName);
  }
  const std::string folder = Shown(lastRun.folder);
  for (auto& [name, t] : names) {
    if (t.slot == nullptr) {
      // Never changed by the run: every change writes its slot first. A
      // killed run's slots may not all have reached the disk (a power loss),
      // so a file of it that is not as before is not taken as untouched. A
      // file made empty just before the kill, its creation in the journal
      // but not yet its slot, is removed: left, later runs would file quotes
      // into it unasked, and removing an empty file loses nothing.
      if (journal.finished || undoing.count(name) != 0 || AsBefore(lastRun, name, t, names)) continue;
      EntryNow now = FolderEntryNow(lastRun, name);
      if (t.first->kind == ChangeKind::kCreate && now.regular && !now.link && now.size == 0) {
        t.undo = true;
        continue;
      }
      plan.changed.push_back(name);
      if (t.first->kind == ChangeKind::kCreate) plan.created.insert(name);
      plan.changedSince.insert(name);
      continue;
    }
    EntryNow now = FolderEntryNow(lastRun, name);
    const FolderLink link = FolderLinkNow(lastRun, name);
    // A link the run wrote through is followed only while it names the file
    // the run left there: what it says, and that file's identity where the
    // journal knows it (noted, or a file only appended to, which keeps it).
    const bool undoBegun = undoing.count(name) != 0;
    std::string moved;
    if (link.recorded && now.link) {
      moved =
          link.now == link.was ? ", which names no file now" : ", not to " + link.was + " as the run left it";
    } else if (now.followed && !undoBegun) {
      uint64_t device = 0;
      uint64_t inode = 0;
      if (t.note != nullptr) {
        device = t.note->device;
        inode = t.note->inode;
      } else if (t.first->kind == ChangeKind::kSnapshot && t.slot->now.kind == LeftState::kPresent &&
                 t.slot->now.from > 0) {
        device = link.device;
        inode = link.inode;
      }
      if (inode != 0 && (now.device != device || now.inode != inode) && !AsBefore(lastRun, name, t, names))
        moved = ", which no longer names the file the run wrote";
    }
    if (!moved.empty()) {
      plan.obstacles.push_back(name);
      plan.obstacles.back().append(" in ").append(folder).append(" links to ");
      plan.obstacles.back().append(link.now.empty() ? link.was : link.now).append(moved);
      plan.linkMoved = true;
      plan.changedSince.insert(name);
      continue;
    }
    if (now.link) {
      plan.obstacles.push_back(name);
      plan.obstacles.back().append(" in ").append(folder).append(" is a link");
      plan.changedSince.insert(name);
      continue;
    }
    if (now.present && !now.regular) {
      plan.obstacles.push_back(name);
      plan.obstacles.back().append(" in ").append(folder).append(" is not a file");
      plan.changedSince.insert(name);
      continue;
    }
    // A file an undo under way began to put back is taken as the run left it.
    if (!undoBegun && AsBefore(lastRun, name, t, names)) {
      t.undo = false;
    } else if (bool moved = false; undoBegun || AsLeft(lastRun, name, t, &moved)) {
      t.undo = true;
      if (moved) {
        plan.movedSince.insert(name);
        plan.changedSince.insert(name);
      }
    } else {
      plan.changed.push_back(name);
      if (t.first->kind == ChangeKind::kCreate) plan.created.insert(name);
      plan.changedSince.insert(name);
    }
  }
  // A snapshotted file followed through the run's renames: the snapshot each
  // name's file came from as each entry is met, and the name it ended under,
  // whose slot says whether the run replaced it (its link then the old content).
  std::map<std::string, const JournalEntry*> origin;
  std::map<size_t, const JournalEntry*> originAt;  // by entry index
  for (size_t i = 0; i < journal.entries.size(); ++i) {
    const JournalEntry& entry = journal.entries[i];
    if (entry.kind == ChangeKind::kSnapshot) origin[entry.name] = &entry;
    if (entry.kind == ChangeKind::kCreate) origin.erase(entry.name);
    auto it = origin.find(entry.name);
    if (it != origin.end()) originAt[i] = it->second;
    if (entry.kind == ChangeKind::kRename) {
      if (it != origin.end()) {
        origin[entry.newName] = it->second;
        origin.erase(entry.name);
      } else {
        origin.erase(entry.newName);
      }
    }
  }
  std::map<const JournalEntry*, const Slot*> endSlot;
  for (const auto& [name, snapshot] : origin) endSlot[snapshot] = names[name].slot;
  auto keptSlot = [&](const JournalEntry* snapshot) -> const Slot* {
    if (snapshot == nullptr || snapshot->saved.empty()) return nullptr;
    auto it = endSlot.find(snapshot);
    return it != endSlot.end() && it->second != nullptr && it->second->kept ? it->second : nullptr;
  };
  auto undone = [&](const std::string& name) { return names[name].undo; };
  for (size_t i = 0; i < journal.entries.size(); ++i) {
    const JournalEntry& entry = journal.entries[i];
    if (!undone(entry.name) && !(entry.kind == ChangeKind::kRename && undone(entry.newName))) continue;
    auto from = originAt.find(i);
    const Slot* kept = keptSlot(from == originAt.end() ? nullptr : from->second);
    PutBack step;
    switch (entry.kind) {
      case ChangeKind::kSnapshot:
        step.action = PutBack::kCutBack;
        if (kept != nullptr) {
          step.saved = entry.saved;
          if (!SavedContentMatches(lastRun, entry.saved, kept->keptSize, kept->keptCrc))
            plan.damaged = "the kept content of " + entry.name + " does not match its checksum";
        }
        step.cutTo = entry.oldSize;
        step.mtimeNs = entry.mtimeNs;
        break;
      case ChangeKind::kAppend:
        step.action = PutBack::kCutBack;
        if (kept != nullptr) step.saved = from->second->saved;
        step.cutTo = entry.oldSize;
        step.keptBytes = entry.keptBytes;
        break;
      case ChangeKind::kReplace:
        step.action = PutBack::kSavedInode;
        step.saved = entry.saved;
        if (!SavedContentMatches(lastRun, entry.saved, entry.savedSize, entry.savedCrc))
          plan.damaged = "the kept content of " + entry.name + " does not match its checksum";
        break;
      case ChangeKind::kCreate:
        step.action = PutBack::kRemove;
        break;
      case ChangeKind::kRename:
        step.action = PutBack::kRenameBack;
        break;
    }
    plan.entries.push_back(i);
    plan.steps[i] = step;
  }
  return plan;
}

std::vector<TrackedFile> TrackFiles(const Journal& journal, const std::vector<size_t>& entries) {
  std::vector<TrackedFile> files;
  std::map<std::string, size_t> byName;
  for (size_t i : entries) {
    const JournalEntry& entry = journal.entries[i];
    auto it = byName.find(entry.name);
    size_t f;
    if (it == byName.end()) {
      f = files.size();
      files.push_back({entry.name, entry.name, {}});
      byName[entry.name] = f;
    } else {
      f = it->second;
    }
    files[f].entries.push_back(i);
    if (entry.kind == ChangeKind::kRename) {
      byName.erase(entry.name);
      byName[entry.newName] = f;
      files[f].finalName = entry.newName;
    }
  }
  return files;
}

std::vector<size_t> AllEntries(const Journal& journal) {
  std::vector<size_t> entries(journal.entries.size());
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = i;
  return entries;
}

bool Renamed(const Journal& journal, const TrackedFile& file) {
  for (size_t i : file.entries) {
    if (journal.entries[i].kind == ChangeKind::kRename) return true;
  }
  return false;
}

void WriteDamaged(const LastRun& lastRun, const std::string& what) {
  SetTextColour(kWhite);
  WriteLine("The journal of " + Shown(lastRun.folder) + " is damaged (" + what + "): nothing was changed.");
  SetTextColour(kLightGray);
}

// The folder's lock, then its journal: false (after saying why) when there is
// none to use.
bool ReadJournalOf(RunState& state, LastRun* lastRun, std::string_view none, bool clearLeftovers,
                   bool lock = true) {
  if (lock) LockHistoryDirectory(state.historyDir);
  JournalProblem problem;
  if (!ReadLastRun(state.historyDir, lastRun, &problem)) {
    if (clearLeftovers) DropUnfinishedJournals(state.historyDir);
    SetTextColour(kWhite);
    WriteLine(std::string(none) + Shown(state.historyDir));
    return false;
  }
  if (!problem.damaged.empty()) {
    WriteDamaged(*lastRun, problem.damaged);
    return false;
  }
  return true;
}

std::string PutBackLine(const LastRun& lastRun, const TrackedFile& file) {
  const Journal& journal = lastRun.journal;
  std::string named = lastRun.folder + file.finalName;
  if (journal.entries[file.entries.front()].kind == ChangeKind::kCreate) {
    return "Removed " + named + ", which the last run created";
  }
  if (Renamed(journal, file)) return "Renamed " + named + " back to " + file.firstName;
  return "Put back " + named;
}

}  // namespace

RecordCounts CompareRecords(std::string_view oldBytes, std::string_view newBytes) {
  // Lines that both begin with alike pair off whatever follows, so only the
  // rest is compared: an append then costs what it added, not the file.
  // Cut after a line end, where a record cannot run on, and before any
  // Ctrl-Z, which would end the data sooner on one side.
  constexpr size_t kStep = 4096;
  const size_t most = std::min(oldBytes.size(), newBytes.size());
  size_t same = 0;
  while (same + kStep <= most && oldBytes.compare(same, kStep, newBytes, same, kStep) == 0) same += kStep;
  while (same < most && oldBytes[same] == newBytes[same]) ++same;
  same = std::min(same, oldBytes.substr(0, same).find(kCtrlZ));
  while (same > 0 && oldBytes[same - 1] != '\r' && oldBytes[same - 1] != '\n') --same;
  oldBytes.remove_prefix(same);
  newBytes.remove_prefix(same);
  std::map<std::string_view, int32_t> oldLines;
  for (std::string_view record : Records(oldBytes)) ++oldLines[record];
  std::map<std::string_view, int32_t> newByKey;
  for (std::string_view record : Records(newBytes)) {
    auto it = oldLines.find(record);
    if (it != oldLines.end() && it->second > 0) {
      --it->second;
    } else {
      ++newByKey[record.substr(0, kDateKeyLength)];
    }
  }
  std::map<std::string_view, int32_t> oldByKey;
  for (const auto& [record, count] : oldLines) {
    if (count > 0) oldByKey[record.substr(0, kDateKeyLength)] += count;
  }
  RecordCounts counts;
  for (const auto& [key, count] : newByKey) {
    auto it = oldByKey.find(key);
    int32_t paired = it == oldByKey.end() ? 0 : std::min(count, it->second);
    counts.replaced += paired;
    counts.added += count - paired;
    if (paired > 0) it->second -= paired;
  }
  for (const auto& [key, count] : oldByKey) counts.removed += count;
  return counts;
}

namespace {

// A file's content as an undo would leave it, worked out without reading it
// whole: the first `length` bytes of a file (the folder's own, or a kept
// content), then bytes of its own. An append costs what it added, not the
// file.
struct Content {
  bool present = false;
  EntryNow inode;     // the file whose bytes come first
  bool kept = false;  // that file is the run's kept content `name`
  std::string name;
  int64_t length = 0;
  std::string tail;

  int64_t Size() const { return present ? length + static_cast<int64_t>(tail.size()) : 0; }
  bool SharesStartWith(const Content& other) const {
    return present && other.present && kept == other.kept && name == other.name &&
           inode.SameFile(other.inode);
  }
};

void ReadPart(const LastRun& lastRun, const Content& c, int64_t from, int64_t size, std::string* bytes) {
  if (c.kept) {
    ReadSavedContent(lastRun, c.name, from, size, bytes);
  } else {
    ReadFolderFile(lastRun, c.name, from, size, bytes);
  }
}

// The content's bytes from offset from on.
std::string BytesFrom(const LastRun& lastRun, const Content& c, int64_t from) {
  std::string bytes;
  if (!c.present) return bytes;
  if (from < c.length) ReadPart(lastRun, c, from, c.length - from, &bytes);
  const int64_t tailFrom = std::max<int64_t>(0, from - c.length);
  if (tailFrom < static_cast<int64_t>(c.tail.size())) bytes.append(c.tail, static_cast<size_t>(tailFrom));
  return bytes;
}

// Where the lines that two contents begin with alike end, within the first
// `alike` bytes of c: after the last line end there. Two contents share
// their start only where the run appended to a file, and an append goes at
// the file's first Ctrl-Z or its end, so no Ctrl-Z lies before: the search
// goes back from `alike`, a block at a time into *buffer, and reads no more
// of a long file than its last line.
int64_t AlikeLinesEnd(const LastRun& lastRun, const Content& c, int64_t alike, std::string* buffer) {
  constexpr int64_t kBlock = 1 << 16;
  for (int64_t end = alike; end > 0;) {
    const int64_t at = std::max<int64_t>(0, end - kBlock);
    ReadPart(lastRun, c, at, end - at, buffer);
    if (buffer->empty()) break;
    const size_t lineEnd = std::string_view(*buffer).find_last_of("\r\n");
    if (lineEnd != std::string_view::npos) return at + static_cast<int64_t>(lineEnd) + 1;
    end = at;
  }
  return 0;
}

}  // namespace

std::vector<FileChange> ChangesOfLastRun(const LastRun& lastRun) {
  const Journal& journal = lastRun.journal;
  UndoPlan plan = PlanUndo(lastRun);
  // Each name's content as an undo would leave it, worked out in memory: the
  // plan's steps from the last, the file's inode followed.
  std::map<std::string, Content> content;
  auto at = [&](const std::string& name) -> Content& {
    auto it = content.find(name);
    if (it == content.end()) {
      Content c;
      c.inode = FolderEntryNow(lastRun, name);
      c.present = c.inode.regular;
      c.name = name;
      c.length = c.present ? c.inode.size : 0;
      it = content.emplace(name, std::move(c)).first;
    }
    return it->second;
  };
  std::vector<TrackedFile> files = TrackFiles(journal, plan.entries);
  std::map<std::string, Content> after;
  for (const TrackedFile& file : files) after[file.finalName] = at(file.finalName);
  std::string scratch;
  for (size_t k = plan.entries.size(); k-- > 0;) {
    const size_t i = plan.entries[k];
    const JournalEntry& entry = journal.entries[i];
    const PutBack& step = plan.steps.at(i);
    Content& c = at(entry.name);
    auto savedBack = [&](const std::string& saved) {
      EntryNow kept = SavedEntryNow(lastRun, saved);
      if (!c.present || !c.inode.SameFile(kept)) {
        ReadSavedContent(lastRun, saved, 0, 0, &scratch);  // one that cannot be read says so now
        c = Content{};
        c.present = true;
        c.inode = kept;
        c.kept = true;
        c.name = saved;
        c.length = kept.size;
      }
    };
    switch (step.action) {
      case PutBack::kNothing:
        break;
      case PutBack::kSavedInode:
        savedBack(step.saved);
        break;
      case PutBack::kCutBack: {
        if (!step.saved.empty()) savedBack(step.saved);
        if (!c.present) {
          c.length = 0;
          c.tail.clear();
          c.present = true;
        }
        const int64_t keptFrom =
            std::max<int64_t>(0, step.cutTo - static_cast<int64_t>(step.keptBytes.size()));
        if (keptFrom <= c.length) {
          c.length = keptFrom;
          c.tail = step.keptBytes;
        } else {
          c.tail.resize(std::min(c.tail.size(), static_cast<size_t>(keptFrom - c.length)));
          c.tail += step.keptBytes;
        }
        break;
      }
      case PutBack::kRemove:
        c = Content{};
        break;
      case PutBack::kRenameBack: {
        Content& moved = at(entry.newName);
        if (moved.present && !c.present) {
          c = moved;
          moved = Content{};
        }
        break;
      }
    }
  }
  std::vector<FileChange> changes;
  auto since = [&](const TrackedFile& file) {
    return plan.changedSince.count(file.firstName) != 0 || plan.changedSince.count(file.finalName) != 0;
  };
  std::set<std::string> shown;
  for (const TrackedFile& file : files) {
    FileChange change;
    change.name = file.finalName;
    if (Renamed(journal, file)) change.oldName = file.firstName;
    change.records = IsHistoryFileName(file.finalName);
    const Content& before = at(file.firstName);
    const Content& now = after[file.finalName];
    change.existsAfter = now.present;
    change.existedBefore = before.present;
    // Only what follows the lines both begin with alike is read and compared.
    int64_t from = 0;
    if (before.SharesStartWith(now)) {
      from = AlikeLinesEnd(lastRun, now, std::min(before.length, now.length), &scratch);
    }
    const std::string oldBytes = BytesFrom(lastRun, before, from);
    const std::string newBytes = BytesFrom(lastRun, now, from);
    change.contentChanged = before.Size() != now.Size() || oldBytes != newBytes;
    if (change.records) {
      // A byte-order mark that begins a file is no part of its first record,
      // which a rewrite without the mark keeps.
      auto records = [from](std::string_view bytes) {
        return from == 0 && bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
      };
      change.counts = CompareRecords(records(oldBytes), records(newBytes));
    }
    change.changedSince = since(file);
    // Made and taken away again, unless something stands in its place now.
    if (!change.existedBefore && !change.existsAfter && !change.changedSince) continue;
    shown.insert(change.name);
    changes.push_back(std::move(change));
  }
  // A file changed since the run is listed too, with what the journal says
  // of it: what the run made of its content is no longer there to count.
  for (const TrackedFile& file : TrackFiles(journal, AllEntries(journal))) {
    if (!since(file) || shown.count(file.finalName) != 0) continue;
    FileChange change;
    change.name = file.finalName;
    if (Renamed(journal, file)) change.oldName = file.firstName;
    change.records = IsHistoryFileName(file.finalName);
    change.existedBefore = journal.entries[file.entries.front()].kind != ChangeKind::kCreate;
    change.existsAfter = FolderEntryNow(lastRun, file.finalName).present;
    change.changedSince = true;
    shown.insert(change.name);
    changes.push_back(std::move(change));
  }
  std::sort(changes.begin(), changes.end(),
            [](const FileChange& a, const FileChange& b) { return a.name < b.name; });
  return changes;
}

std::vector<std::string> SummaryLines(const std::vector<FileChange>& changes) {
  std::vector<std::string> lines;
  RecordCounts totals;
  for (const FileChange& change : changes) {
    std::vector<std::string> parts;
    if (!change.oldName.empty()) parts.push_back("renamed from " + change.oldName);
    if (!change.existedBefore) parts.push_back("created");
    if (change.changedSince) {
      parts.push_back("changed since the run");
    } else if (!change.existsAfter && change.oldName.empty()) {
      parts.push_back("removed");
    }
    if (change.changedSince) {
      // Its records now are not what the run left: none of them is counted.
    } else if (change.records) {
      const RecordCounts& c = change.counts;
      bool named = false;
      auto add = [&](int32_t count, std::string_view what) {
        if (count == 0) return;
        parts.push_back(named ? std::to_string(count) + " " + std::string(what)
                              : Counted(count, "record ", "records ") + std::string(what));
        named = true;
      };
      add(c.added, "added");
      add(c.removed, "removed");
      add(c.replaced, "replaced");
      totals.added += c.added;
      totals.removed += c.removed;
      totals.replaced += c.replaced;
      if (parts.empty())
        parts.push_back(change.contentChanged ? "rewritten, no record changed" : "no record changed");
    } else if (change.existedBefore && change.existsAfter) {
      parts.push_back(change.contentChanged ? "replaced" : "rewritten, unchanged");
    }
    std::string line = "  " + change.name + ": ";
    for (size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? "" : ", ") + parts[i];
    lines.push_back(line);
  }
  lines.push_back("Totals: " + Counted(static_cast<int64_t>(changes.size()), "file", "files") + ", " +
                  Counted(totals.added, "record", "records") + " added, " + std::to_string(totals.removed) +
                  " removed, " + std::to_string(totals.replaced) + " replaced.");
  return lines;
}

namespace {

void WriteSummary(const std::string& heading, const LastRun& lastRun) {
  SetTextColour(kLightRed);
  WriteLine(heading);
  SetTextColour(kYellow);
  for (const std::string& line : SummaryLines(ChangesOfLastRun(lastRun))) WriteLine(line);
  SetTextColour(kLightGray);
}

// A run as its user knows it: "2027-01-04 14:02, korvane 'DATA*.PRT' hist/".
std::string RunNamed(const RunLabel& label) { return label.started + ", " + label.command; }

// The first line of what a kept run changed. A journal kept before runs were
// named names its folder instead.
std::string RunHeading(std::string_view who, const LastRun& lastRun) {
  const RunLabel& label = lastRun.journal.label;
  std::string heading(who);
  heading += label.known() ? ", " + RunNamed(label) : " in " + Shown(lastRun.folder);
  if (!lastRun.journal.finished) heading += ", which was stopped before its end";
  if (lastRun.olderRuns > 0)
    heading += ", with " + Counted(lastRun.olderRuns, "older run", "older runs") +
               " that can still be taken back after it";
  return heading + ", changed:";
}

}  // namespace

int ShowLastRun(RunState& state) {
  LockHistoryDirectory(state.historyDir);
  LastRun lastRun;
  JournalProblem problem;
  const bool found = ReadLastRun(state.historyDir, &lastRun, &problem);
  if (found && problem.any()) {
    WriteDamaged(lastRun, problem.damaged);
    return 1;
  }
  // A run that changed nothing after the newest journal was the last run.
  const bool unchangedLast =
      lastRun.unchangedRecorded && lastRun.unchangedAfter == (found ? lastRun.journal.runTag : std::string());
  if (unchangedLast) {
    SetTextColour(kLightRed);
    WriteLine("The last run, " + RunNamed(lastRun.unchanged) + ", changed nothing.");
  }
  if (!found) {
    SetTextColour(kWhite);
    WriteLine(std::string(unchangedLast ? "No run before it that changed files is recorded in "
                                        : "No run that changed files is recorded in ") +
              Shown(state.historyDir));
    SetTextColour(kLightGray);
    return 1;
  }
  WriteSummary(RunHeading(unchangedLast ? "The run before it" : "The last run", lastRun), lastRun);
  if (lastRun.undoBegun) {
    SetTextColour(kWhite);
    WriteLine("An undo of it was stopped before its end; korvane --undo completes it.");
  }
  SetTextColour(kLightGray);
  return 0;
}

void ShowDryRunSummary(std::string_view historyDir, std::string_view hostDir, bool stoppedAtError) {
  LastRun lastRun;
  JournalProblem problem;
  WriteLine();
  if (!ReadLastRunAt(historyDir, hostDir, &lastRun, &problem) || problem.any()) {
    SetTextColour(kLightRed);
    // A preview cut short by an error cannot tell what the whole run would do.
    WriteLine("Dry run: nothing was changed in " + Shown(historyDir) +
              (stoppedAtError ? "." : ", and the run would have changed nothing."));
  } else {
    WriteSummary("Dry run: nothing was changed in " + Shown(historyDir) + ". The run would have changed:",
                 lastRun);
  }
  if (stoppedAtError) {
    SetTextColour(kLightRed);
    WriteLine("Dry run: the preview stopped at the error above, where the run would stop too.");
  }
  SetTextColour(kLightGray);
}

namespace {

// What to do with files changed since the run so that --undo takes it back:
// it puts back a file that is as the run left it, and leaves one that is as
// it was before the run (for a file the run created, one that is not there).
std::string WayOnLine(const UndoPlan& plan, const std::string& folder) {
  const bool one = plan.changed.size() == 1;
  std::string line = "To take that run back, ";
  if (one && !plan.created.empty()) {
    line += "move the file out of the folder (that run created it) or put it back as that run left it";
  } else {
    line += one ? "put the file back" : "put each file back";
    line += " as that run left it (or as it was before it";
    if (!plan.created.empty()) line += "; a file that run created can be moved out of the folder";
    line += ")";
  }
  return line + ", then type korvane --undo " + ShellWord(folder.empty() ? "." : folder) + " again.";
}

}  // namespace

int UndoLastRun(RunState& state) {
  LastRun lastRun;
  if (!ReadJournalOf(state, &lastRun, "Nothing to undo in ", true)) return 1;
  // A run killed before its first change began wrote no slot: its journal
  // holds nothing to put back, and the run before it is the one to undo;
  // unless it was killed right after it made its first file, still empty.
  while (lastRun.slots.empty() && !lastRun.undoBegun && !MadeAnEmptyFile(lastRun)) {
    DropJournal(lastRun);
    if (!ReadJournalOf(state, &lastRun, "Nothing to undo in ", true, false)) return 1;
  }

  const UndoPlan plan = PlanUndo(lastRun);
  if (!plan.damaged.empty()) {
    WriteDamaged(lastRun, plan.damaged);
    return 1;
  }
  if (!plan.obstacles.empty()) {
    SetTextColour(kWhite);
    WriteLine("The journal " + Shown(state.historyDir) + std::string(kJournalFolder) +
              "/ does not fit the folder, so nothing was put back:");
    for (const std::string& obstacle : plan.obstacles) WriteLine("  " + obstacle);
    if (plan.linkMoved)
      WriteLine(
          "To take that run back, make each link name the file the run wrote through it, then type "
          "korvane --undo " +
          ShellWord(state.historyDir.empty() ? "." : state.historyDir) + " again.");
    SetTextColour(kLightGray);
    return 1;
  }
  if (!plan.changed.empty()) {
    SetTextColour(kWhite);
    // The run undo would take back, which after an undo is not the last run.
    const RunLabel& label = lastRun.journal.label;
    WriteLine("Nothing was put back: " +
              std::string(plan.changed.size() == 1 ? "this file was" : "these files were") +
              " changed after the run " +
              (label.known() ? "of " + RunNamed(label)
                             : "in " + Shown(state.historyDir) + " that --undo takes back next") +
              ":");
    for (const std::string& name : plan.changed) WriteLine("  " + state.historyDir + name);
    WriteLine(WayOnLine(plan, state.historyDir));
    SetTextColour(kLightGray);
    return 1;
  }

  SetTextColour(kLightRed);
  WriteLine("Putting back what the last run changed in " + Shown(state.historyDir) + "...");
  if (!lastRun.journal.finished)
    WriteLine("The last run was stopped before its end; all it changed is put back.");
  if (lastRun.undoBegun) WriteLine("An undo was stopped before its end; it is completed now.");
  SetTextColour(kYellow);
  std::vector<TrackedFile> files = TrackFiles(lastRun.journal, plan.entries);
  std::map<size_t, size_t> fileOfFirstEntry;
  for (size_t f = 0; f < files.size(); ++f) fileOfFirstEntry[files[f].entries.front()] = f;
  // The files put back are no longer as any note of them says.
  DropCleanNotes(*state.host, state.historyDir);
  // The run before becomes the newest: what this undo leaves of the files
  // that run left is taken for its end states.
  const std::shared_ptr<EarlierRun> earlier = OpenEarlierRun(lastRun);
  if (earlier != nullptr) BeginCarry(*earlier, HeldSinceEarlierRun(lastRun, EarlierEndStates(*earlier)));
  BeginUndo(&lastRun);
  // A file put back from its kept content is cut on a copy of its own, made
  // at its first such step: its later steps cut that copy, never the kept
  // content, which an undo killed on the way needs whole to start again.
  std::set<std::string> onACopy;
  for (size_t k = plan.entries.size(); k-- > 0;) {
    const size_t i = plan.entries[k];
    PutBack step = plan.steps.at(i);
    const std::string& name = lastRun.journal.entries[i].name;
    if (step.action == PutBack::kCutBack && !step.saved.empty()) {
      if (!onACopy.insert(name).second) step.saved.clear();
    } else if (step.action == PutBack::kSavedInode) {
      onACopy.erase(name);
    }
    PutBackEntry(lastRun, i, step);
    auto it = fileOfFirstEntry.find(i);
    if (it != fileOfFirstEntry.end()) WriteLine(PutBackLine(lastRun, files[it->second]));
  }
  DropJournal(lastRun);
  if (earlier != nullptr) FinishCarry(*earlier, lastRun);
  // A file changed after the run as well keeps that change: it is not as
  // before the run, and undo says so rather than count it.
  int64_t asBefore = static_cast<int64_t>(files.size());
  for (const TrackedFile& file : files) {
    if (plan.movedSince.count(file.finalName) == 0) continue;
    --asBefore;
    WriteLine(lastRun.folder + file.finalName +
              " was changed after the run as well (its change time moved, its modification time was put "
              "back): the run's records were taken off it, the rest is as it was found.");
  }
  WriteLine("Undo done!  " + Counted(asBefore, "file is", "files are") + " as before the last run.");
  if (lastRun.olderRuns > 0)
    WriteLine(Counted(lastRun.olderRuns, "older run", "older runs") + " can still be taken back.");
  SetTextColour(kLightGray);
  return 0;
}
