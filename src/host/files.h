#pragma once
// The one seam to the operating system: files, console, keys, clock, memory.
// This file: files, folders, the lock, memory and the clock; the fault seam.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text80.h"

// Told of each change before it is made (below); the one that records nothing.
class ChangeRecorder;
ChangeRecorder& NoChangeRecorder();

// Error numbers of the runtime-error line; each is also the exit status.
constexpr int kFileNotFound = 2;
constexpr int kPathNotFound = 3;
constexpr int kTooManyOpenFiles = 4;
constexpr int kAccessDenied = 5;
constexpr int kReadError = 100;
constexpr int kWriteError = 101;
constexpr int kOutOfMemory = 203;

// Writes "Runtime error N: WHAT: PATH" on its own line and ends the run with
// status N.
[[noreturn]] void RaiseRuntimeError(int error, std::string_view path);
// Writes "Runtime error 203: out of memory" on its own line (no path: no file
// is at fault) after removing a temporary file under way; returns 203, the
// status to end with.
int EndOutOfMemory();
// The plain-words meaning of an error number ("path not found").
std::string_view ErrorMeaning(int error);

// Directory search attributes: 32 finds regular files whose names do not
// begin with "."; 63 finds every entry but "." and "..".
constexpr int kAttrArchive = 32;
constexpr int kAttrAny = 63;

// An entry a directory search found: its name as the program shows and
// compares it (upper-cased, as DOS shows names), and the host path of the
// entry itself, which is the one to open or rename: two entries whose names
// differ only in letter case are two files.
struct FoundFile {
  std::string name;
  std::string hostPath;
  bool operator==(const FoundFile&) const = default;
};
// The entries matching pattern's last component by DOS wildcard rules, in
// the pattern's directory, in byte order of their names and, where those are
// equal, of their host names. Taken once, so creates and renames afterwards
// do not change it. A missing directory matches nothing.
std::vector<FoundFile> FindFiles(std::string_view pattern, int attributes);
// DOS wildcard match of one name (case-insensitive, name and extension apart).
bool WildcardMatch(std::string_view pattern, std::string_view name);

struct PathParts {
  std::string dir;   // up to and including the last separator or colon
  std::string name;  // up to the last "." of the rest
  std::string ext;   // the "." and what follows, or empty
};
// Splits at the last "\", "/" or ":" and at the last "." after it.
PathParts SplitPath(std::string_view path);
bool IsSeparator(char c);

// The host path for a program path: drive prefix dropped, "\" turned into
// "/", and each component found case-insensitively as DOS names are.
std::string ResolvePath(std::string_view path);

// The history directory is shown upper-cased but is the folder the user
// typed: a path whose directory part is shown resolves from typed instead,
// that spelling first, then ignoring letter case. One pair at a time; a new
// call replaces it, two empty texts drop it. (A layer above may point the
// current directory, shown as "", at a folder of its own.)
void SetTypedDirectory(std::string_view shown, std::string_view typed);

// What a program path names on the host (resolved as ResolvePath does; a
// symbolic link is followed). An entry that cannot be looked at (no access,
// an I/O error) raises its runtime error.
enum class EntryKind { kNone, kFile, kDirectory, kOther };
EntryKind KindOfEntry(std::string_view path);

// Drops every folder listing and folder found so far: what one run learnt of
// the folders is not trusted by the next run in the same process.
void ForgetFolderListings();

// False only when the file is not found in a directory that exists.
bool FileExists(std::string_view path);

// While one is alive, the folder listings behind letter-case lookups and
// FileExists are compared with their folders once, at their first use, not
// at every lookup: the lookups made for one decision (the old and the new
// name of one quote's file) see the folder as it was then. The program's own
// creates and renames are noted as ever. Not to be held across a wait for
// the user: the folders may change meanwhile.
class FolderView {
 public:
  FolderView();
  ~FolderView();
  FolderView(const FolderView&) = delete;
  FolderView& operator=(const FolderView&) = delete;
};
// The same as calls, one end for each begin.
void BeginFolderView();
void EndFolderView();

// History and quote files are regular files or links to one. RenameFile,
// ReadTextLines, ReplaceTextFile, AppendTextLine and CreateEmptyFile refuse
// any other entry in their place (a directory, FIFO, device, socket, or a
// dangling or looping link) with access denied, before they read or write
// anything there and without blocking. ReplaceTextFile and AppendTextLine
// refuse a file without its owner's write bit, for root too.

// Renames within the file system, never replacing an existing file (in any
// letter case): that fails with access denied. Failures raise runtime errors.
// foundFrom, when given, is the host path of the entry a search found for
// from, renamed as it is; from then only names it in messages.
void RenameFile(std::string_view from, std::string_view to, std::string_view foundFrom = {},
                ChangeRecorder& recorder = NoChangeRecorder());

// A file's identity and the state its last change left: a file in the same
// state has not been changed since, for its change time moves with every
// change (and with a link or a rename of it), whatever else is put back.
struct FileState {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileState&) const = default;
};
// The state of what path names (resolved, links followed); false when there
// is nothing to stat.
bool StateOfFile(std::string_view path, FileState* state);

// The lines of a text file: each cut to 80 bytes, ended by CR, CR LF or LF,
// the data ended by a Ctrl-Z; a byte-order mark (EF BB BF) that begins the
// file is no data and is passed over. A failed open raises its runtime error; a read
// failure stops the lines there and is reported in readError. foundPath, when
// given, is the host path of the entry a search found, opened as it is; path
// then only names it in messages.
struct TextLines {
  std::vector<Text80> lines;
  int readError = 0;
};
TextLines ReadTextLines(std::string_view path, std::string_view foundPath = {});

// What follows the first Ctrl-Z of a file. A DOS copy that joins two files
// leaves the second one's records after the first one's end mark: bytes
// there other than Ctrl-Z, NUL, blank, CR and LF are data, which an append
// over the mark would cut and a rewrite would drop.
struct EndMark {
  bool found = false;      // the file holds a Ctrl-Z
  bool dataAfter = false;  // and data follows the first one
  int64_t bytesAfter = 0;  // every byte after the first one
  int64_t line = 0;        // the line it stands on, counted from 1 as a reader counts
  int error = 0;           // the file did not open or read: nothing else is known
};
// The end mark of the file path names (foundPath as for ReadTextLines). A
// file this run knows to hold no Ctrl-Z in its present state (its own
// appends, a clean note, a whole read) is not read again, and one found
// free of it is known so from then on. A failed open raises its runtime
// error, unless raise is false: error then holds it, as it holds a failed
// read either way.
EndMark FindEndMark(std::string_view path, std::string_view foundPath = {}, bool raise = true);

// What tells a file's content apart without reading it: its identity, size
// and times. Equal stamps taken at two moments mean that nobody changed the
// file between them.
struct ContentStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;
  int64_t changedSeconds = 0;
  int64_t changedNanoseconds = 0;
  bool operator==(const ContentStamp&) const = default;
};

// The size and checksum (text/checksum.h) of a whole file as a reader found
// it.
struct OldContent {
  int64_t size = 0;
  uint32_t crc = 0;
};

// How a reader meets a Ctrl-Z inside a line (bytes of the line before it and
// a visible byte after it on the same line). kEndData ends the data there, as
// a DOS text file does. kKeepLine gives that line whole, the Ctrl-Z among its
// bytes, and ends the data after it: a vendor line damaged that way is then
// seen for what it is, not taken as a shorter line that looks whole. A Ctrl-Z
// that begins a line, or that only Ctrl-Z, NUL and blanks follow on its line,
// ends the data in both.
enum class InnerMark { kEndData, kKeepLine };

// The same lines, one at a time, so a file of any size is read in a fixed
// amount of memory (one read block, held in the reader). The file is open
// for the reader's lifetime; a failed open raises its runtime error.
class TextLineReader {
 public:
  explicit TextLineReader(std::string_view path, std::string_view foundPath = {},
                          InnerMark innerMark = InnerMark::kEndData);
  // Opens as the constructor above does, but a failure is not raised: its
  // error number goes to *openError (0 when the file opened) and nothing is
  // written; a reader that did not open yields no line.
  TextLineReader(std::string_view path, std::string_view foundPath, int* openError);
  ~TextLineReader();
  TextLineReader(const TextLineReader&) = delete;
  TextLineReader& operator=(const TextLineReader&) = delete;

  // The next line into line; false at the end of the data or at a read
  // failure, which readError() then reports (the line it cut is not given).
  bool Next(Text80& line);
  // The same, the line (its first 80 bytes) seen where it lies in the
  // reader: valid until the next call, so a line is copied only where it is
  // kept.
  bool NextView(std::string_view& line);
  int readError() const { return readError_; }
  // The file as it was opened; whether the data ended at a Ctrl-Z; the last
  // byte read ('\n' before any), at the end of the data the file's last.
  const FileState& openedState() const { return opened_; }
  bool metMark() const { return metMark_; }
  char lastByte() const { return last_; }
  // Whether the file began with a byte-order mark, which no line holds.
  bool metByteOrderMark() const { return metByteOrderMark_; }

  // Of the line given last: its whole length in bytes, before its end (CR,
  // LF, Ctrl-Z or the end of the file), of which only 80 are given; and
  // whether a byte past the 80th is no blank, so that the cut lost data.
  size_t lineLength() const { return lineLength_; }
  bool dataPastColumn80() const { return dataPastColumn80_; }
  // The file as it was opened.
  const ContentStamp& openedStamp() const { return openedStamp_; }
  // Keeps, from the first read on, the checksum (text/checksum.h) of the
  // bytes read; wholeContent() gives it once the reader met the file's end,
  // so that a replacement after the read needs not read the old file again.
  void ChecksumBytes() { checksumming_ = true; }
  const OldContent* wholeContent() const { return checksumming_ && atEnd_ ? &content_ : nullptr; }

 private:
  static constexpr size_t kBlock = 65536;
  // One read into buffer_ from at to its end, checksummed when asked.
  ssize_t ReadBlock(size_t at = 0);
  // Counts bytes of the line under way; notes data past column 80.
  void NoteLineBytes(const char* bytes, size_t count);
  // The rest of a line that a Ctrl-Z stands in, kept (kKeepLine).
  bool FinishAtInnerMark(std::string_view& line);
  // The first block, past a byte-order mark that begins it; the return of
  // ReadBlock, or 0 when the file holds the mark alone.
  ssize_t ReadFirstBlock();

  InnerMark innerMark_ = InnerMark::kEndData;
  ContentStamp openedStamp_;
  size_t lineLength_ = 0;
  bool dataPastColumn80_ = false;
  int fd_ = -1;
  char buffer_[kBlock];  // in place: a fresh allocation per file costs more than the reading
  Text80 carry_;         // a line that runs past the end of a block
  size_t pos_ = 0;       // next byte of buffer_ to look at
  size_t end_ = 0;       // bytes of buffer_ read
  bool skipLf_ = false;
  bool finished_ = false;
  int readError_ = 0;
  FileState opened_;
  bool metMark_ = false;
  bool metByteOrderMark_ = false;
  bool firstBlock_ = true;
  char last_ = '\n';
  bool checksumming_ = false;
  bool atEnd_ = false;
  OldContent content_;
};

// Replaces the whole file (or creates it) with lines ended by CR LF, through a
// temporary file in the same directory that is fsynced and renamed over the
// old one: a failure at any step leaves the old file as it was and raises the
// runtime error. The new file keeps the old one's permission bits, and its
// owner and group where the process may set them. A link to a regular file
// has its target replaced; a new file is never created through a link.
// unchangedSince, when given, is the stamp of the file as it was read for
// these lines: a file that another program changed since (identity, size or
// times differ right before the replacement) is left as it is now, and the
// result is false. True when the file was replaced.
// readContent, with unchangedSince, is what the read found the whole file to
// hold, told to the change recorder for the old content.
bool ReplaceTextFile(std::string_view path, const std::vector<std::string_view>& lines,
                     const ContentStamp* unchangedSince = nullptr, const OldContent* readContent = nullptr,
                     ChangeRecorder& recorder = NoChangeRecorder());
// Whether the history file read before was replaced rather than appended
// to: a reader of the next, which may be replaced too, then keeps the
// checksum of what it reads where a recorder wants old contents' checksums,
// so that a run that only appends never pays for it.
bool ReplacedAfterRead();

// While deferred, a replacement's rename is made durable by SyncPendingFolders
// rather than by a fsync of its folder at once, so that a run replacing many
// files in one folder fsyncs it once. Until then a crash leaves either name's
// content whole: the new file is fsynced before its rename, and the old one
// is kept by the recorder told of the replacement. Off by default.
void DeferFolderSyncs(bool defer);
// One fsync of each folder holding a deferred rename; a failure raises the
// write error naming the folder and the file replaced last there.
void SyncPendingFolders(ChangeRecorder& recorder = NoChangeRecorder());
// The same for a run that ends with an error of its own: every folder is
// tried, and a failure is not reported over that error.
void SyncPendingFoldersAsFarAsPossible(ChangeRecorder& recorder = NoChangeRecorder());
// Whether path is a regular file (or a link to one) that holds exactly the
// bytes ReplaceTextFile would write for lines: then replacing it would change
// nothing. Any failure to tell (no file, a read error) is false.
bool TextFileHolds(std::string_view path, const std::vector<std::string_view>& lines);

// Appends one line with CR LF: at the file's first Ctrl-Z, wherever it
// stands (what follows it is cut off), else at the end, after a CR LF when
// the data does not end with a line end. A failed append leaves the file
// exactly as it was and raises the error.
void AppendTextLine(std::string_view path, std::string_view line,
                    ChangeRecorder& recorder = NoChangeRecorder());

// Tells this run's appends that a file in exactly this state holds no Ctrl-Z
// and that its data ends with last: an append to it then reads nothing of it.
// A file in any other state is searched as ever.
void KnowMarkFree(const FileState& state, char last);

// The file that the last successful append or replacement changed: as it was
// just before (an append's file, a replacement's old one) and as the change
// left it, taken right after the change.
struct ChangedFileStates {
  FileState before;
  FileState after;
};
const ChangedFileStates& LastFileChange();

// Makes every append of this run durable: each appended file that a
// replacement has not flushed since is flushed to the disk. A failed flush
// raises the write error (101) with the file's path. Called before a run
// reports success; a runtime error does it before its line.
void FlushAppendedFiles(ChangeRecorder& recorder = NoChangeRecorder());
// The same, every file tried whatever fails; the first failure's error
// number and path (0 and empty when none failed).
struct FlushFailure {
  int error = 0;
  std::string path;
};
FlushFailure FlushAppendedFilesAsFarAsPossible(ChangeRecorder& recorder = NoChangeRecorder());
// Forgets the appends waiting for their flush (a new run in the same
// process, or a folder of a layer above that is thrown away).
void ForgetAppendedFiles();

// Creates an empty file when none exists; an existing file is left alone.
// Should the first append or replacement of the file then fail, the file is
// removed again, so a failed run leaves the folder as it was.
void CreateEmptyFile(std::string_view path, ChangeRecorder& recorder = NoChangeRecorder());

// Takes the exclusive lock of one run on the history directory (an empty
// text means the current directory). Another run holding it ends this run
// with its message and status 1. A missing directory is not locked. Held
// until ReleaseHistoryLock or the end of the process.
void LockHistoryDirectory(std::string_view historyDir);
void ReleaseHistoryLock();

// The history folder as a run needs it: one that cannot be searched or read,
// or written when writing is true, ends the run with access denied naming
// the folder, before any file in it is touched; each file would otherwise
// fail under its own name, or seem not to be there. A folder that is not
// there is left to the caller. An empty text is the current directory,
// named "./"; shown, when given, is the folder's name in the message.
void RequireFolderAccess(std::string_view dir, bool writing, std::string_view shown = {});

// Host memory figures: free bytes in all and the largest free block, capped
// at 2147483647.
int32_t TotalFreeMemory();
int32_t LargestFreeBlock();

// The host clock's time in nanoseconds since 1970, and the step by which the
// kernel's file times may lag behind it (the coarse clock's resolution).
int64_t ClockNowNs();
int64_t FileTimeStepNs();

// Small files of the program's own beside the history files (in .korvane/),
// which no other run depends on, named by host paths (as ResolvePath gives
// them, so that no lookup can raise): read whole, false when missing or
// unreadable; replaced through a temporary file and a rename, not flushed,
// its folder made when missing, false on any failure (nothing is left
// half-written under its name); removed. None raises a runtime error.
bool ReadSideFile(std::string_view path, std::string* bytes);
bool WriteSideFile(std::string_view path, std::string_view bytes);
void RemoveSideFile(std::string_view path);
// The same written piece by piece, so that a large one is never held whole:
// nothing shows under its name until Commit, and a writer destroyed without
// it leaves nothing.
class SideFileWriter {
 public:
  explicit SideFileWriter(std::string_view path);
  ~SideFileWriter();
  SideFileWriter(const SideFileWriter&) = delete;
  SideFileWriter& operator=(const SideFileWriter&) = delete;
  bool Write(std::string_view bytes);
  bool Commit();

 private:
  void Discard();
  int fd_ = -1;
  std::string host_;
  std::string temporary_;
};

// The host clock's local date and time of day, or the ones a test set.
struct HostDate {
  int year = 1970;
  int month = 1;   // 1 to 12
  int day = 1;     // 1 to 31
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
};
HostDate CurrentDate();
int CurrentYear();
// Waits for the duration as the monotonic clock measures it: signals that
// cut each pause short never make the wait longer, nor a moved wall clock.
void WaitFor(std::chrono::nanoseconds duration);

// Removes a temporary file that a replacement has under way; safe to call
// from a signal handler.
void RemovePendingTemporaryFile();

// Paths removed at a fatal exit (a fatal signal, std::terminate): a fixed
// table that the handler reads as it was prepared, with no lock, map or
// allocation. A path is a host path, at most 4095 bytes: a file, or a folder
// removed with what it holds (three levels deep). Each is written whole
// before it is published, so a signal at any moment sees it whole or not at
// all. NoteExitRemoval returns its slot, or -1 when the table is full or the
// path too long; the caller removes the path itself at an ordinary end and
// then forgets it.
constexpr int kExitRemovalSlots = 8;
int NoteExitRemoval(std::string_view hostPath, bool folder = false);
void ForgetExitRemoval(int slot);
// Removes every path noted, and the pending temporary file; async-signal-
// safe (unlinkat, openat, getdents64, close only), and what the fatal
// signals' handlers call.
void RemoveAtFatalExit();

// Told of a change by the write path that makes it, in one place, just
// before the change (each write path takes one): a layer above records what
// undoes it. Each call returns 0, or the error number
// that the change then fails with, unmade: nothing is changed unrecorded.
// path is the program's text of the file, for messages; hostPath the
// resolved path, not followed through links.
class ChangeRecorder {
 public:
  virtual ~ChangeRecorder() = default;
  // REQUIRES: the new content is written and flushed, the rename not yet
  // made. target is hostPath followed through links: the file replaced.
  // size and crc (text/checksum.h) are the new content's.
  // old, when known, is what the old file holds (its read, whose file is
  // still there unchanged).
  virtual int BeforeReplace(std::string_view path, const std::string& hostPath, const std::string& target,
                            bool existed, int64_t size, uint32_t crc, const OldContent* old) = 0;
  // Whether it uses the checksums of a replacement's contents, new and old:
  // a recorder that does not is told a crc of 0.
  virtual bool WantsChecksums() const { return false; }
  // REQUIRES: fd is open for reading on the file, which is oldSize long and
  // will hold bytes from offset at on, and nothing after them.
  virtual int BeforeAppend(std::string_view path, const std::string& hostPath, int fd, int64_t oldSize,
                           int64_t at, std::string_view bytes) = 0;
  virtual int BeforeCreate(std::string_view path, const std::string& hostPath) = 0;
  // The exclusive create of an empty file announced by BeforeCreate made it
  // (it is not told when the create met a file already there).
  virtual void AfterCreate(std::string_view path, const std::string& hostPath) {
    (void)path;
    (void)hostPath;
  }
  // REQUIRES: hostTo was found not to exist.
  virtual int BeforeRename(std::string_view from, const std::string& hostFrom, const std::string& hostTo) = 0;
  // Told before a flush makes changes durable (appended files, a folder's
  // deferred renames, a file about to be replaced): what the recorder wrote
  // of the changes is made durable first, so that no crash leaves a change
  // on disk without it. 0, or the error number that the flush then fails
  // with.
  virtual int BeforeFlush() { return 0; }
  // The way back for a file that a failed append could not put back as it
  // was (it is left ending where the append began), told with the error;
  // empty when the recorder keeps none.
  virtual std::string WayBackForFile(std::string_view path) const {
    (void)path;
    return {};
  }
};

// A clean-up of a layer above (a folder of its own) that every exit runs, the
// fatal signals' handlers included; it must be safe in a signal handler.
// nullptr for none.
void SetExitCleanup(void (*cleanup)());
void RunExitCleanup();

// Words that a layer above adds after the path of a runtime error's line
// (that the file named is in a folder of its own, not the user's); note
// returns "" to add none. nullptr for none.
void SetRuntimeErrorNote(std::string (*note)(int error, std::string_view path));

// Test seams. Every system call the program makes on a history folder,
// .korvane/, a quote file or the lock is of one of these kinds, and goes
// through one wrapper of the host seam, which counts it. A fault makes the
// nth call of a kind (counted from 1 after the fault is set), and the count
// calls after it, fail with errnoValue as the host would; an EINTR is then
// retried like any other. kShortTransfer makes a read or write move only part
// of its bytes instead.
enum class FileOperation {
  kOpen,      // open, openat, dup, dup3, fcntl
  kWrite,     // write, pwrite, copy_file_range
  kFsync,     // fsync, fdatasync, syncfs
  kRename,    // renameat, renameat2
  kRead,      // read, pread, mmap
  kLink,      // link, linkat, symlinkat
  kUnlink,    // unlink, unlinkat, rmdir
  kTruncate,  // ftruncate
  kStat,      // stat, lstat, fstat, fstatat, fstatfs, fstatvfs
  kMkdir,     // mkdir, mkdirat, mkdtemp, mkfifoat
  kOpenDir,   // opendir, fdopendir
  kReadDir,   // readdir, getdents64, lseek (a listing rewound)
  kLock,      // flock
  kChmod,     // fchmod, fchown
  kClose,     // close, closedir
  kReadLink,  // readlink
  kAccess,    // access
  kSetTimes,  // futimens, utimensat
};
constexpr int kShortTransfer = -1;
// One row of the seam's table: a kind, the calls it covers, and the errors
// those calls can give on a Linux host (EINTR among them where the call can
// be interrupted), which a fault sweep injects in turn.
struct FileCallKind {
  FileOperation operation;
  std::string_view name;
  std::vector<int> errors;
};
const std::vector<FileCallKind>& FileCallKinds();
void InjectFileFault(FileOperation operation, int nth, int errnoValue, int count = 1);
// Runs action just before the nth call of operation (counted as above), so a
// test can act at that moment, as another process might.
void OnFileCall(FileOperation operation, int nth, std::function<void()> action);
// The calls of operation made since the last ClearFileFaults.
int FileCallCount(FileOperation operation);
// One call as the seam is about to make it: its kind, and for an fsync,
// fdatasync or syncfs the descriptor it is made on (-1 for every other call)
// and whether it flushes fd's whole file system (a syncfs).
struct FileCall {
  FileOperation operation;
  int fd = -1;
  bool fileSystem = false;
};
// Tells observer of every call of every kind, in the order they are made,
// right before each (before a fault or action set for it), so a test can
// count calls across kinds or follow what each flush makes durable; an empty
// function removes it.
void ObserveFileCalls(std::function<void(const FileCall&)> observer);
// Drops every fault, action and observer, and sets the counts to 0.
void ClearFileFaults();
// Memory figures that tests ask for; negative values return to the host's.
void SetMemoryFigures(int32_t totalFree, int32_t largestBlock);
// How appends are made durable: fdatasync of each file, or one syncfs of
// each file system that holds one (Linux). The product's choice stands
// until a test or benchmark sets another.
enum class FlushMethod { kEachFile, kFileSystem };
void SetFlushMethod(FlushMethod method);
// A date (and time of day) that the clock reports from now on; a year of 0
// returns to the host's. Returns the one set before (a year of 0: none), so
// a test can put it back.
HostDate SetClockDate(int year, int month, int day, int hour = 0, int minute = 0);
// Called by ReplaceTextFile with the path, right before it compares the file
// with the stamp it was read under, so that a test can change the file there
// as another program would; an empty function removes it.
void SetBeforeReplaceCheckHook(std::function<void(std::string_view path)> hook);
