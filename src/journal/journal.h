#pragma once
// The safety net: the journal of a run's changes, --undo, --last-run, --dry-run.
//
// The last run's journal: what it takes to put back every file a run changed
// in its history folder, kept in the folder ".korvane/" there. Each entry is
// written and flushed to disk before the change it covers, so a run killed at
// any moment leaves a journal that undoes every change it made.
//
// The run's first change begins it with a snapshot of the folder's history
// files and Symbols.Lst, flushed once: each file's inode kept as a hard link
// (its old content once a replacement is renamed over it) and its size and
// last 128 bytes (what an append changes). Replacing or appending to such a
// file then needs no entry of its own; entries follow only for what the
// snapshot does not cover (a file created, a rename, an append after an
// early Ctrl-Z, a file whose link was refused).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/files.h"

// The folder of the journal inside the history folder, and its files.
constexpr std::string_view kJournalFolder = ".korvane";
constexpr std::string_view kManifestName = "journal";
constexpr std::string_view kUndoProgressName = "undo";

enum class ChangeKind { kSnapshot, kReplace, kAppend, kCreate, kRename };

// One change as the journal keeps it. Names are entries of the history
// folder itself, never paths.
struct JournalEntry {
  ChangeKind kind = ChangeKind::kCreate;
  std::string name;     // the file changed; for a rename its old name
  std::string newName;  // kRename: the name it was given
  // An entry of .korvane/: for kReplace the old content; for kSnapshot and
  // kAppend a link to the file's inode as it was, or empty where the file
  // system refused the link.
  std::string saved;
  // kSnapshot, kAppend: the size before, and its bytes from keptFrom on.
  int64_t oldSize = 0;
  int64_t keptFrom = 0;
  std::string keptBytes;
};

// What a run left a file as: absent, or its size and modification time.
struct FileStamp {
  std::string name;
  bool present = false;
  int64_t size = 0;
  int64_t mtimeNs = 0;
};

struct Journal {
  std::string runTag;  // tells this run's saved files from an older run's
  std::vector<JournalEntry> entries;
  // Set when the run noted its end state; a killed run noted none.
  bool finished = false;
  std::vector<FileStamp> endState;
};

// Lines of the journal's manifest, each ended by "\n".
std::string ManifestHeader(std::string_view runTag);
std::string EntryLine(const JournalEntry& entry);
std::string StampLine(const FileStamp& stamp);
std::string FinishedLine();

// Reads a manifest. A last line without its line end was cut off by a kill
// while it was written, before its change was made, and is dropped. Returns
// an empty text, or what is wrong (a name that is not an entry of the
// folder, a line that is not the journal's).
std::string ParseManifest(std::string_view text, Journal* journal);

// Whether a name can only mean an entry of the folder itself: not empty, no
// "/" or "\", not "." or "..", no NUL.
bool IsFolderEntryName(std::string_view name);

// The progress of an undo, kept beside the manifest so that an undo that was
// stopped is completed by the next one: the steps begun, by entry index.
std::string UndoProgressHeader(std::string_view runTag);
std::string UndoStepLine(size_t entryIndex);
// The steps begun of the undo of runTag's journal; an undo of another
// journal's, or a text that is none, begun nothing.
std::vector<size_t> ParseUndoProgress(std::string_view text, std::string_view runTag);

// ---------------------------------------------------------------------------
// Recording, over one run.

// Keeps the journal of the run's changes in historyDir (as the program names
// it; empty: the current directory). Nothing is written before the run's
// first change, which drops the journal of the run before.
// REQUIRES: the run holds the history directory's lock.
void BeginJournal(std::string_view historyDir);
// What records the run's changes once installed in the host seam
// (InstallChangeRecorder); outside BeginJournal..FinishJournal it records
// nothing.
ChangeRecorder& JournalRecorder();
// Notes what the run left each file it touched as, so that an undo can tell
// whether a file was changed since, and stops recording. A failure to note it
// is told on the console; the journal then reads as a killed run's.
void FinishJournal();

// A killed run noted no end state, but it keeps its journal's modification
// time within a second of its work: a file it changed has a status-change
// time no later than that time and this margin.
constexpr int64_t kKilledRunMarginNs = 2'000'000'000;

// ---------------------------------------------------------------------------
// Reading and putting back, for --undo and --last-run.

struct LastRun {
  std::string folder;   // the history directory as the program names it
  std::string hostDir;  // and as the host does, "" for the current one
  Journal journal;
  int64_t manifestMtimeNs = 0;
  bool undoBegun = false;          // an undo was begun and stopped
  std::vector<size_t> stepsBegun;  // the steps it began, by entry index
};

// Reads the journal in historyDir: false when there is none. A folder that
// does not exist raises "path not found"; a manifest that cannot be read its
// runtime error. A manifest the journal did not write sets *problem.
bool ReadLastRun(std::string_view historyDir, LastRun* lastRun, std::string* problem);
// The same for a folder whose host path is known (a dry run's copy).
bool ReadLastRunAt(std::string_view historyDir, std::string_view hostDir, LastRun* lastRun,
                   std::string* problem);

// A folder entry now: whether it is there (links not followed), and the
// identity, size and times of the file it stands for (links followed, as a
// run follows them).
struct EntryNow {
  bool present = false;
  bool followed = false;  // it stands for a file or folder
  bool regular = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool SameFile(const EntryNow& other) const { return device == other.device && inode == other.inode; }
};
EntryNow FolderEntryNow(const LastRun& lastRun, std::string_view name);
// An entry of the journal's own folder.
EntryNow SavedEntryNow(const LastRun& lastRun, std::string_view saved);
bool SavedContentPresent(const LastRun& lastRun, std::string_view saved);
// Whether a snapshotted file is still as the snapshot found it.
bool MatchesSnapshot(const LastRun& lastRun, const JournalEntry& snapshot);
// Whole contents; a failed read raises its runtime error.
std::string ReadFolderFile(const LastRun& lastRun, std::string_view name);
std::string ReadSavedContent(const LastRun& lastRun, std::string_view saved);

// Notes on disk that an undo of this journal has begun (once).
void BeginUndo(LastRun* lastRun);
// Puts back what one entry changed, durably, after noting that the step was
// begun; a step done twice leaves what it left once.
// REQUIRES: BeginUndo was called.
void PutBackEntry(const LastRun& lastRun, size_t entryIndex);
// Removes the journal, its manifest first, and the temporary file of a
// replacement that a killed run left in the folder.
void DropJournal(const LastRun& lastRun);
// Where ReadLastRun found no manifest: removes what a run killed before its
// first change, or an undo killed while it dropped the journal, left.
void DropUnfinishedJournal(const LastRun& lastRun);
