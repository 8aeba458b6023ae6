#include "journal/undo.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "host/console.h"
#include "host/files.h"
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

// The entries an undo acts on, by index: all but the snapshots of files the
// run never touched. Those are the files its end state names; a killed run
// noted none, and touched the files that other entries name or that are no
// longer as the snapshot found them.
std::vector<size_t> EntriesToUndo(const LastRun& lastRun) {
  const Journal& journal = lastRun.journal;
  std::set<std::string> touched;
  if (journal.finished) {
    for (const FileStamp& stamp : journal.endState) touched.insert(stamp.name);
  } else {
    for (const JournalEntry& entry : journal.entries) {
      if (entry.kind == ChangeKind::kSnapshot) continue;
      touched.insert(entry.name);
      if (entry.kind == ChangeKind::kRename) touched.insert(entry.newName);
    }
  }
  std::vector<size_t> entries;
  for (size_t i = 0; i < journal.entries.size(); ++i) {
    const JournalEntry& entry = journal.entries[i];
    if (entry.kind == ChangeKind::kSnapshot && touched.count(entry.name) == 0 &&
        (journal.finished || MatchesSnapshot(lastRun, entry))) {
      continue;
    }
    entries.push_back(i);
  }
  return entries;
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

bool Renamed(const Journal& journal, const TrackedFile& file) {
  for (size_t i : file.entries) {
    if (journal.entries[i].kind == ChangeKind::kRename) return true;
  }
  return false;
}

// Every name the entries change.
std::vector<std::string> TouchedNames(const Journal& journal, const std::vector<size_t>& entries) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (size_t i : entries) {
    const JournalEntry& entry = journal.entries[i];
    if (seen.insert(entry.name).second) names.push_back(entry.name);
    if (entry.kind == ChangeKind::kRename && seen.insert(entry.newName).second)
      names.push_back(entry.newName);
  }
  return names;
}

// What stops the entries from being put back in the folder as it is: a
// name not there, a kept old content gone. Followed from the last entry to
// the first, as the undo goes.
std::vector<std::string> ObstaclesToUndo(const LastRun& lastRun, const std::vector<size_t>& entries) {
  std::vector<std::string> obstacles;
  std::map<std::string, bool> present;
  auto there = [&](const std::string& name) {
    auto it = present.find(name);
    if (it == present.end()) it = present.emplace(name, FolderEntryNow(lastRun, name).present).first;
    return it->second;
  };
  const std::string folder = Shown(lastRun.folder);
  for (size_t k = entries.size(); k-- > 0;) {
    const JournalEntry& entry = lastRun.journal.entries[entries[k]];
    switch (entry.kind) {
      case ChangeKind::kRename: {
        bool oldThere = there(entry.name);
        bool newThere = there(entry.newName);
        if (newThere && !oldThere) {
          present[entry.newName] = false;
          present[entry.name] = true;
        } else if (newThere && oldThere) {
          obstacles.push_back(entry.newName + " cannot be renamed back to " + entry.name + ": both are in " +
                              folder);
        } else if (!oldThere) {
          obstacles.push_back("neither " + entry.name + " nor " + entry.newName + " is in " + folder);
        }
        break;
      }
      case ChangeKind::kCreate:
        present[entry.name] = false;
        break;
      case ChangeKind::kSnapshot:
      case ChangeKind::kAppend:
        if (!entry.saved.empty() && !SavedContentPresent(lastRun, entry.saved)) {
          obstacles.push_back("the old content of " + entry.name + " is missing from the journal");
        } else if (entry.saved.empty() && !there(entry.name)) {
          obstacles.push_back(entry.name + " is not in " + folder);
        } else if (entry.saved.empty() && !FolderEntryNow(lastRun, entry.name).regular) {
          obstacles.push_back(entry.name + " in " + folder + " is not a file");
        }
        present[entry.name] = true;
        break;
      case ChangeKind::kReplace:
        if (!SavedContentPresent(lastRun, entry.saved)) {
          obstacles.push_back("the old content of " + entry.name + " is missing from the journal");
        }
        present[entry.name] = true;
        break;
    }
  }
  return obstacles;
}

// The files changed since the run: by the size and modification time the
// run noted at its end; after a killed run, which noted none, by a status
// change later than the run's last work. Files that a stopped undo began
// to put back are its own doing.
std::vector<std::string> ChangedSinceRun(const LastRun& lastRun, const std::vector<size_t>& entries) {
  std::set<std::string> undoing;
  for (size_t i : lastRun.stepsBegun) {
    if (i >= lastRun.journal.entries.size()) continue;
    const JournalEntry& entry = lastRun.journal.entries[i];
    undoing.insert(entry.name);
    if (entry.kind == ChangeKind::kRename) undoing.insert(entry.newName);
  }
  std::vector<std::string> changed;
  if (lastRun.journal.finished) {
    for (const FileStamp& stamp : lastRun.journal.endState) {
      if (undoing.count(stamp.name) != 0) continue;
      EntryNow now = FolderEntryNow(lastRun, stamp.name);
      if (now.followed != stamp.present ||
          (now.followed && (now.size != stamp.size || now.mtimeNs != stamp.mtimeNs))) {
        changed.push_back(stamp.name);
      }
    }
  } else {
    for (const std::string& name : TouchedNames(lastRun.journal, entries)) {
      if (undoing.count(name) != 0) continue;
      EntryNow now = FolderEntryNow(lastRun, name);
      if (now.followed && now.ctimeNs > lastRun.manifestMtimeNs + kKilledRunMarginNs) changed.push_back(name);
    }
  }
  return changed;
}

// The folder's lock, then its journal: false (after saying why) when there is
// none to use.
bool ReadJournalOf(RunState& state, LastRun* lastRun, std::string_view none, std::string_view refused,
                   bool clearLeftovers) {
  LockHistoryDirectory(state.historyDir);
  std::string problem;
  if (!ReadLastRun(state.historyDir, lastRun, &problem)) {
    if (clearLeftovers) DropUnfinishedJournal(*lastRun);
    SetTextColour(kWhite);
    WriteLine(std::string(none) + Shown(state.historyDir));
    return false;
  }
  if (!problem.empty()) {
    SetTextColour(kWhite);
    WriteLine("The journal " + Shown(state.historyDir) + std::string(kJournalFolder) +
              "/ cannot be used: it holds " + problem + ".");
    WriteLine(refused);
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

std::vector<FileChange> ChangesOfLastRun(const LastRun& lastRun) {
  const Journal& journal = lastRun.journal;
  std::vector<FileChange> changes;
  for (const TrackedFile& file : TrackFiles(journal, EntriesToUndo(lastRun))) {
    FileChange change;
    change.name = file.finalName;
    if (Renamed(journal, file)) change.oldName = file.firstName;
    change.records = IsHistoryFileName(file.finalName);
    EntryNow now = FolderEntryNow(lastRun, file.finalName);
    change.existsAfter = now.regular;
    std::string after = change.existsAfter ? ReadFolderFile(lastRun, file.finalName) : std::string();
    // The file before the run: the entries taken back from the last, as an
    // undo takes them, the file's inode followed.
    std::optional<std::string> before;
    EntryNow inode = now;
    if (change.existsAfter) before = after;
    for (size_t k = file.entries.size(); k-- > 0;) {
      const JournalEntry& entry = journal.entries[file.entries[k]];
      switch (entry.kind) {
        case ChangeKind::kSnapshot:
        case ChangeKind::kAppend: {
          if (!entry.saved.empty()) {
            EntryNow saved = SavedEntryNow(lastRun, entry.saved);
            if (!before || !inode.SameFile(saved)) {
              before = ReadSavedContent(lastRun, entry.saved);
              inode = saved;
            }
          }
          std::string kept =
              before ? before->substr(0, std::min<size_t>(before->size(), entry.keptFrom)) : "";
          before = kept + entry.keptBytes;
          break;
        }
        case ChangeKind::kReplace:
          before = ReadSavedContent(lastRun, entry.saved);
          inode = SavedEntryNow(lastRun, entry.saved);
          break;
        case ChangeKind::kCreate:
          before.reset();
          inode = EntryNow{};
          break;
        case ChangeKind::kRename:
          break;
      }
    }
    change.existedBefore = before.has_value();
    std::string oldBytes = before.value_or(std::string());
    change.contentChanged = oldBytes != after;
    if (change.records) change.counts = CompareRecords(oldBytes, after);
    if (!change.existedBefore && !change.existsAfter) continue;  // made and taken away again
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
    if (!change.existsAfter && change.oldName.empty()) parts.push_back("removed");
    if (change.records) {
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

}  // namespace

int ShowLastRun(RunState& state) {
  LastRun lastRun;
  if (!ReadJournalOf(state, &lastRun, "No run that changed files is recorded in ", "Nothing is shown.",
                     false)) {
    return 1;
  }
  std::string heading = "The last run in " + Shown(state.historyDir);
  heading += lastRun.journal.finished ? " changed:" : ", which was stopped before its end, changed:";
  WriteSummary(heading, lastRun);
  if (lastRun.undoBegun) {
    SetTextColour(kWhite);
    WriteLine("An undo of it was stopped before its end; korvane --undo completes it.");
  }
  SetTextColour(kLightGray);
  return 0;
}

void ShowDryRunSummary(std::string_view historyDir, std::string_view hostDir) {
  LastRun lastRun;
  std::string problem;
  WriteLine();
  if (!ReadLastRunAt(historyDir, hostDir, &lastRun, &problem) || !problem.empty()) {
    SetTextColour(kLightRed);
    WriteLine("Dry run: nothing was changed in " + Shown(historyDir) +
              ", and the run would have changed nothing.");
    SetTextColour(kLightGray);
    return;
  }
  WriteSummary("Dry run: nothing was changed in " + Shown(historyDir) + ". The run would have changed:",
               lastRun);
}

int UndoLastRun(RunState& state) {
  LastRun lastRun;
  if (!ReadJournalOf(state, &lastRun, "Nothing to undo in ", "Nothing was put back.", true)) return 1;

  const std::vector<size_t> entries = EntriesToUndo(lastRun);
  std::vector<std::string> obstacles = ObstaclesToUndo(lastRun, entries);
  if (!obstacles.empty()) {
    SetTextColour(kWhite);
    WriteLine("The journal " + Shown(state.historyDir) + std::string(kJournalFolder) +
              "/ does not fit the folder, so nothing was put back:");
    for (const std::string& obstacle : obstacles) WriteLine("  " + obstacle);
    SetTextColour(kLightGray);
    return 1;
  }
  std::vector<std::string> changed = ChangedSinceRun(lastRun, entries);
  if (!changed.empty()) {
    SetTextColour(kWhite);
    WriteLine(
        "Nothing was put back: " + std::string(changed.size() == 1 ? "this file was" : "these files were") +
        " changed after the last run in " + Shown(state.historyDir) + ":");
    for (const std::string& name : changed) WriteLine("  " + state.historyDir + name);
    SetTextColour(kLightGray);
    return 1;
  }

  SetTextColour(kLightRed);
  WriteLine("Putting back what the last run changed in " + Shown(state.historyDir) + "...");
  if (!lastRun.journal.finished)
    WriteLine("The last run was stopped before its end; all it changed is put back.");
  if (lastRun.undoBegun) WriteLine("An undo was stopped before its end; it is completed now.");
  SetTextColour(kYellow);
  std::vector<TrackedFile> files = TrackFiles(lastRun.journal, entries);
  std::map<size_t, size_t> fileOfFirstEntry;
  for (size_t f = 0; f < files.size(); ++f) fileOfFirstEntry[files[f].entries.front()] = f;
  BeginUndo(&lastRun);
  for (size_t k = entries.size(); k-- > 0;) {
    const size_t i = entries[k];
    PutBackEntry(lastRun, i);
    auto it = fileOfFirstEntry.find(i);
    if (it != fileOfFirstEntry.end()) WriteLine(PutBackLine(lastRun, files[it->second]));
  }
  DropJournal(lastRun);
  WriteLine("Undo done!  " + Counted(static_cast<int64_t>(files.size()), "file is", "files are") +
            " as before the last run.");
  SetTextColour(kLightGray);
  return 0;
}
