#pragma once
// The safety net: the journal of a run's changes, --undo, --last-run, --dry-run.
//
// The journals of the last runs: what it takes to put back every file a run
// changed in its history folder, kept in ".korvane/" there, one folder a run
// ("run-00000001", the highest number the newest). Each entry is written and
// flushed to disk before the change it covers, so a run killed at any moment
// leaves a journal that undoes every change it made.
//
// A run's first change begins its journal with a snapshot of the folder's
// history files and Symbols.Lst, flushed once: each file's size and time, and
// its inode kept as a hard link (its old content once a replacement is
// renamed over it). Appending to such a file or replacing it then needs no
// flushed entry of its own; entries follow only for what the snapshot does
// not cover (a file created, a rename, an append that cuts bytes off, a file
// whose link was refused).
//
// The journal proves itself: every manifest line carries a checksum chained
// over the lines before it, the header names the history folder by its
// device and inode, and a finished run ends with its line count. Beside the
// manifest, the run's slots ("left") say for each file, before each change,
// what the change leaves there (its size and a checksum of the bytes from
// where the run began to write), so that undo puts back only a file that is
// as the run left it. At its end the run notes the identity and times of
// each file it wrote whole, and copies its slots into the manifest.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "text/checksum.h"

// The folder of the journals inside the history folder, and a run's files.
constexpr std::string_view kJournalFolder = ".korvane";
constexpr std::string_view kRunFolderPrefix = "run-";
constexpr std::string_view kManifestName = "journal";
constexpr std::string_view kSlotsName = "left";
constexpr std::string_view kUndoProgressName = "undo";
// A run's folder while its manifest is made, and one being dropped, are
// named out of the run names: a run folder is named only with its manifest
// whole and is taken out of them before it is emptied, so that one without
// its manifest is always damage. A killed run or undo leaves these for the
// next to remove.
constexpr std::string_view kNewRunPrefix = "new-";
constexpr std::string_view kGoneRunPrefix = "gone-";
bool IsSpareRunFolderName(std::string_view name);

// How many runs are kept, and the most their kept contents may take.
constexpr int kKeptRuns = 10;
constexpr int64_t kKeptBytesLimit = int64_t{1} << 30;
// The size of one slot of the "left" file.
constexpr size_t kSlotSize = 256;
// How many manifest lines a file of the folder can need in one run, and the
// longest line the journal writes (a name of 255 bytes escaped, 128 kept
// bytes escaped, numbers).
constexpr size_t kLinesPerFile = 8;
constexpr size_t kLongestLine = 2048;

enum class ChangeKind { kSnapshot, kReplace, kAppend, kCreate, kRename };

// One line of the manifest that covers a change. Names are entries of the
// history folder itself, never paths.
struct JournalEntry {
  ChangeKind kind = ChangeKind::kCreate;
  std::string name;     // the file changed; for a rename its old name
  std::string newName;  // kRename: the name it was given
  // An entry of the run's folder: kSnapshot a link to the file's inode as it
  // was (empty where the file system refused the link); kReplace its old
  // content, of savedSize bytes with checksum savedCrc.
  std::string saved;
  int64_t savedSize = 0;
  uint32_t savedCrc = 0;
  // kSnapshot: the size and modification time before; link: the entry was a
  // symbolic link. kAppend: the size before, and its bytes from keptFrom on,
  // which the append cuts off.
  int64_t oldSize = 0;
  int64_t mtimeNs = 0;
  bool link = false;
  int64_t keptFrom = 0;
  std::string keptBytes;
  // kSnapshot of a link the run follows: its text, and the device and inode
  // of the file it named (empty and 0 in a journal that kept no such line).
  std::string linkText;
  uint64_t targetDevice = 0;
  uint64_t targetInode = 0;
  // kSnapshot: the file's inode and change time before (0 in a journal that
  // kept none), so that undo can tell whether the run found it as the run
  // before it left it.
  uint64_t fileInode = 0;
  int64_t ctimeNs = 0;
  size_t line = 0;  // its line in the manifest, from 1 for the header
};

// What a file is as a change leaves it: absent, or present with size bytes
// whose bytes from `from` on have checksum crc.
struct LeftState {
  enum Kind { kNone, kAbsent, kPresent } kind = kNone;
  int64_t from = 0;
  int64_t size = 0;
  uint32_t crc = 0;
  bool operator==(const LeftState&) const = default;
};

// One file's slot, written before each change of it: what the change
// leaves (now) and what the one before left (before; kNone: the file as it
// was before the run), and the checksum of the old content that the snapshot's
// link became when the run replaced the file.
struct Slot {
  size_t line = 0;           // the file's first line in the manifest
  size_t manifestLines = 0;  // the manifest's lines when the slot was written
  LeftState before;
  LeftState now;
  bool kept = false;
  int64_t keptSize = 0;
  uint32_t keptCrc = 0;
};

// The file as the run noted it after its last change (links not followed).
struct FileNote {
  size_t line = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
};

// A file as the program last left it (links the run wrote through followed),
// kept in the run's "end" file: written at the run's very end for each file
// it appended to and each of its snapshot it did not change, and written
// again by the program's own later moves of the files' change times (the
// undo of a later run). A ctimeNs of 0 is a change time the program moved
// and has not taken again: it is not compared. The host's one file stamp.
using EndState = FileState;
using EndStates = std::map<std::string, EndState>;
constexpr std::string_view kEndStatesName = "end";
// The end file's text for the run of runTag: sealed lines, the last one
// counting the states.
std::string EndStatesText(std::string_view runTag, const EndStates& states);
// False for a text that is no whole end file of runTag's run.
bool ParseEndStates(std::string_view text, std::string_view runTag, EndStates* states);

// What names a run to its user: when it started (local time, as
// "2027-01-04 14:02") and its command line as typed ("korvane 'DATA*.PRT'
// hist/ -o"). Empty in a journal written before runs were named.
struct RunLabel {
  std::string started;
  std::string command;
  bool known() const { return !started.empty() && !command.empty(); }
  bool operator==(const RunLabel&) const = default;
};
// The label of a run that started at `started` with these parameters (the
// program's own name not among them). An argument that a shell would read
// otherwise is quoted as a shell takes it; a command line longer than a
// manifest line holds is cut, and ends in "...".
RunLabel LabelOfRun(const HostDate& started, const std::vector<std::string>& params);
// One argument as a shell reads it back ("hist/", "'DATA*.PRT'").
std::string ShellWord(std::string_view word);
// The longest command line kept, before its escaping.
constexpr size_t kLongestCommand = 512;

struct Journal {
  std::string runTag;  // tells this run's saved files from another's
  RunLabel label;
  uint64_t folderDevice = 0;
  uint64_t folderInode = 0;
  size_t snapshotCount = 0;
  std::vector<JournalEntry> entries;
  std::vector<FileNote> notes;
  // A finished run's slots, copied into its manifest at its end (a killed
  // run's are read from its "left" file).
  std::map<size_t, Slot> slots;
  bool finished = false;
  size_t lines = 0;       // whole lines read, the header included
  int64_t keptBytes = 0;  // a finished run: what its old contents take
};

// Lines of the manifest: each ends with " ~" and the checksum of its text
// chained from the line before (*chain, updated), and "\n".
std::string SealedLine(std::string_view text, uint32_t* chain);
std::string HeaderText(std::string_view runTag, uint64_t device, uint64_t inode, size_t snapshotCount,
                       const RunLabel& label = {});
std::string EntryText(const JournalEntry& entry);
std::string NoteText(const FileNote& note);
std::string FinishedText(size_t lines, int64_t keptBytes);

// Reads a manifest. A last line without its line end was cut off by a kill
// while it was written, before its change was made, and is dropped. Returns
// an empty text, or what is wrong with it, in words for the damage message.
std::string ParseManifest(std::string_view text, Journal* journal);

// One slot as written at offset line * kSlotSize of "left", and as a line of
// a finished run's manifest; and all of them.
std::string SlotText(const Slot& slot);
std::string SlotLineText(const Slot& slot);
// The slots of a "left" file by line; a slot of zero bytes was never written.
std::string ParseSlots(std::string_view text, std::map<size_t, Slot>* slots);

// The record of the newest run that changed nothing, kept beside the run
// folders: its label, and the tag of the journal that was the newest when
// it ran ("" for none), so that it tells of the last run only while that
// journal is still the newest. A sealed line, checked as a manifest's are.
constexpr std::string_view kUnchangedRunName = "unchanged-run";
std::string UnchangedRunText(std::string_view afterTag, const RunLabel& label);
// False for a text that is no such record (damaged, cut, another's).
bool ParseUnchangedRun(std::string_view text, std::string* afterTag, RunLabel* label);
// The tag of a manifest's header line, "" where the text begins with none.
std::string ManifestTag(std::string_view text);

// Whether a name can only mean an entry of the folder itself: not empty, no
// "/" or "\", not "." or "..", no NUL.
bool IsFolderEntryName(std::string_view name);

// The progress of an undo, kept in the run's folder so that an undo that was
// stopped is completed by the next one: the steps begun, by entry index.
std::string UndoProgressHeader(std::string_view runTag);
std::string UndoStepLine(size_t entryIndex);
// The steps begun of the undo of runTag's journal; an undo of another
// journal's, or a text that is none, begun nothing.
std::vector<size_t> ParseUndoProgress(std::string_view text, std::string_view runTag);

// A run folder's name for its number, and the number of a name (0: none).
// The highest run number: a folder of a higher one is not a run's, and no
// run is numbered past it (a billion runs a day for 2,700 years).
constexpr uint64_t kMostRunNumber = 999'999'999'999'999;
std::string RunFolderName(uint64_t number);
uint64_t RunFolderNumber(std::string_view name);

// ---------------------------------------------------------------------------
// Recording, over one run.

// Keeps the journal of the run's changes in historyDir (as the program names
// it; empty: the current directory), named by label. Nothing is written
// before the run's first change, which begins a journal of its own beside
// the journals of the runs before (the oldest dropped beyond kKeptRuns or
// the size limit). A run that ends having changed no byte leaves those
// journals as they were and, where noteUnchanged and .korvane/ is there,
// notes itself as the newest run that changed nothing.
// REQUIRES: the run holds the history directory's lock.
void BeginJournal(std::string_view historyDir, const RunLabel& label = {}, bool noteUnchanged = false);
// What records the run's changes, as the run's host tells it of each;
// outside BeginJournal..FinishJournal it records nothing.
ChangeRecorder& JournalRecorder();
// The run's host with the journal: each change is recorded before it is
// made, and what the journal wrote reaches the disk before any flush of the
// changes themselves. A history file read for a replacement keeps the
// checksum of what it read while the journal records.
class JournalHost final : public RecordingHost {
 public:
  explicit JournalHost(Host& target) : RecordingHost(target, JournalRecorder()) {}
  bool ChecksumReadsBeforeReplacing() override {
    return JournalRecorder().WantsChecksums() && target().ReplacedAfterRead();
  }
};
// Test seam: link every snapshotted file at the run's first change, as where
// the file system may commit metadata out of order (true), or as the file
// system allows (false, the default).
void SetSnapshotLinksForTests(bool always);
// Notes what the run left each file it touched as, and its end, and stops
// recording. A failure to note it is told on the console; the journal then
// reads as a killed run's.
void FinishJournal();

// ---------------------------------------------------------------------------
// Reading and putting back, for --undo and --last-run.

struct JournalPlace;  // the open folders, private to the POSIX side

struct LastRun {
  std::string folder;   // the history directory as the program names it
  std::string hostDir;  // and as the host does, "" for the current one
  std::string runName;  // the run's folder in .korvane/
  int olderRuns = 0;    // runs before it that can still be taken back
  // The newest run that changed nothing, where one is recorded, and the tag
  // of the journal that was the newest when it ran.
  bool unchangedRecorded = false;
  std::string unchangedAfter;
  RunLabel unchanged;
  Journal journal;
  std::map<size_t, Slot> slots;
  // Its files as the program last left them, where its end file is there
  // and whole.
  bool endKnown = false;
  EndStates endStates;
  bool undoBegun = false;          // an undo was begun and stopped
  std::vector<size_t> stepsBegun;  // the steps it began, by entry index
  std::shared_ptr<JournalPlace> place;
};

// Why a journal cannot be used: what is damaged, in words for the message
// (its own bytes, or a .korvane that is a link or no folder).
struct JournalProblem {
  std::string damaged;
  bool any() const { return !damaged.empty(); }
};

// Reads the newest journal in historyDir, and the record of the newest run
// that changed nothing: false when there is no journal. A folder that does
// not exist raises "path not found"; a manifest that cannot be read its
// runtime error. What makes it unusable sets *problem.
bool ReadLastRun(std::string_view historyDir, LastRun* lastRun, JournalProblem* problem);
// The same for a folder whose host path is known (a dry run's copy).
bool ReadLastRunAt(std::string_view historyDir, std::string_view hostDir, LastRun* lastRun,
                   JournalProblem* problem);

// A folder entry now, links not followed; but for a name the run wrote
// through a link that still says what it said, the file the link names
// (followed set, link not).
struct EntryNow {
  bool present = false;
  bool link = false;
  bool followed = false;
  bool regular = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  uint64_t links = 0;  // names the file has
  bool SameFile(const EntryNow& other) const { return device == other.device && inode == other.inode; }
};
EntryNow FolderEntryNow(const LastRun& lastRun, std::string_view name);
// A name the run wrote through a symbolic link (recorded): what the link
// said and the device and inode of the file it named, and what it says now
// ("" for no link). The reads and steps below reach that file through the
// link while it says what it said.
struct FolderLink {
  bool recorded = false;
  std::string was;
  std::string now;
  uint64_t device = 0;
  uint64_t inode = 0;
};
FolderLink FolderLinkNow(const LastRun& lastRun, std::string_view name);
// An entry of the run's folder.
EntryNow SavedEntryNow(const LastRun& lastRun, std::string_view saved);
// Whether a regular folder file has size bytes whose bytes from `from` on
// have checksum crc; and whether its bytes from `from` on are these.
bool FileHasState(const LastRun& lastRun, std::string_view name, const LeftState& state);
bool FileHasBytesAt(const LastRun& lastRun, std::string_view name, int64_t from, std::string_view bytes);
// Whether a kept content of the run's folder has that size and checksum.
bool SavedContentMatches(const LastRun& lastRun, std::string_view saved, int64_t size, uint32_t crc);
// Bytes from offset from on, at most size of them, of a folder file or of a
// kept content (saved), links not followed, into *bytes (fewer where the
// file is shorter); a failed read raises its runtime error.
void ReadFolderFile(const LastRun& lastRun, std::string_view name, int64_t from, int64_t size,
                    std::string* bytes);
void ReadSavedContent(const LastRun& lastRun, std::string_view saved, int64_t from, int64_t size,
                      std::string* bytes);

// Notes on disk that an undo of this journal has begun (once).
void BeginUndo(LastRun* lastRun);
// What one step of an undo does to its file, worked out by undo.cpp.
struct PutBack {
  enum Action { kNothing, kSavedInode, kCutBack, kRemove, kRenameBack } action = kNothing;
  std::string saved;      // kSavedInode: the kept content put in the file's place
  int64_t cutTo = 0;      // kCutBack: the size the file is cut back to,
  std::string keptBytes;  // and the bytes written from cutTo - keptBytes.size()
  int64_t mtimeNs = -1;   // the modification time it gets back, or -1
};
// Does one step on entry entryIndex's file, durably, after noting that the
// step was begun; a step done twice leaves what it left once.
// REQUIRES: BeginUndo was called.
void PutBackEntry(const LastRun& lastRun, size_t entryIndex, const PutBack& step);
// The run kept before lastRun's, which an undo of lastRun leaves the newest:
// its end states, taken again over the undo (see EndStatesCarry). Null where
// there is none, or it has no whole end file.
struct EarlierRun;
std::shared_ptr<EarlierRun> OpenEarlierRun(const LastRun& lastRun);
const EndStates& EarlierEndStates(const EarlierRun& earlier);
// Before the undo's first step: the names whose state held, whose change
// times the undo moves.
void BeginCarry(EarlierRun& earlier, const std::vector<std::string>& held);
// After the undo dropped lastRun's journal: each of them as it is now.
void FinishCarry(EarlierRun& earlier, const LastRun& lastRun);
// Removes the run's journal, its manifest first, the temporary file of a
// replacement that a killed run left in the folder, and .korvane/ when no
// journal is left in it.
void DropJournal(const LastRun& lastRun);
// Removes run folders without a manifest: what a run killed before its first
// change, or an undo killed while it dropped a journal, left.
void DropUnfinishedJournals(std::string_view historyDir);
