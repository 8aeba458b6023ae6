/*
 * Puts the calls a run makes on its surroundings behind one abstract class, with a forwarding
 * layer, a recording layer and the POSIX end of the stack. A call enters at the outermost layer,
 * and each layer either hands it down as it came or changes something on the way. For file changes
 * and flushes a ChangeRecorder travels down with the call, and a recording layer passes on a chain
 * of the recorder it was given and its own. Layers, chains and folder views hold bare references
 * or pointers, so whatever they are built on must outlive them.
 */
#pragma once
// The one seam to the operating system: files, console, keys, clock, memory.
// This file: the host as one object. Everything above the host reaches the
// operating system through a Host that the run hands down (RunState::host);
// a HostWrapper forwards every call to the host below it, so that a layer
// adds one behaviour by overriding the calls it changes, and PosixHost is
// the host itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/console.h"
#include "host/files.h"

// A pure virtual call added here also needs a forward in HostWrapper and a body in PosixHost, or
// those classes stay abstract and cannot be created. If the new call takes a ChangeRecorder&,
// RecordingHost needs an override too; leaving that one out still compiles, but the call then goes
// down without the layer's own recorder.
class Host {
 public:
  // Virtual, so that a layer deleted through a Host pointer is destroyed as its own type.
  virtual ~Host() = default;

  // Folders and names (as files.h describes each).
  virtual std::vector<FoundFile> FindFiles(std::string_view pattern, int attributes) = 0;
  virtual std::string ResolvePath(std::string_view path) = 0;
  virtual EntryKind KindOfEntry(std::string_view path) = 0;
  virtual bool FileExists(std::string_view path) = 0;
  virtual void ForgetFolderListings() = 0;
  virtual void BeginFolderView() = 0;
  // Has to follow each BeginFolderView, also when the work in between is left early;
  // HeldFolderView ties the pair to a scope.
  virtual void EndFolderView() = 0;
  virtual void SetTypedDirectory(std::string_view shown, std::string_view typed) = 0;
  virtual bool StateOfFile(std::string_view path, FileState* state) = 0;
  // Returns nothing, so a caller cannot tell from the call that a lock is held: the POSIX function
  // of this name returns quietly, without a lock, when the directory does not exist (ENOENT or
  // ENOTDIR). When another process holds the lock it does not wait but prints a line and ends the
  // run with code 1.
  virtual void LockHistoryDirectory(std::string_view historyDir) = 0;
  virtual void ReleaseHistoryLock() = 0;
  // Passing this check does not prove that the folder exists. The POSIX function of this name
  // returns quietly for a name that is not there or is not a directory, and raises access denied
  // only when permission is what fails. It asks for reading and searching in both modes, and for
  // writing on top when writing is true. An empty shown makes the message name dir, or "./" when
  // dir is empty as well.
  virtual void RequireFolderAccess(std::string_view dir, bool writing, std::string_view shown) = 0;

  // Reading.
  virtual std::unique_ptr<TextLineReader> OpenTextLines(std::string_view path, std::string_view foundPath,
                                                        InnerMark innerMark) = 0;
  // A failed open is not raised: its error number goes to *openError.
  virtual std::unique_ptr<TextLineReader> OpenTextLinesQuietly(std::string_view path,
                                                               std::string_view foundPath,
                                                               int* openError) = 0;
  virtual EndMark FindEndMark(std::string_view path, std::string_view foundPath, bool raise) = 0;
  virtual bool TextFileHolds(std::string_view path, const std::vector<std::string_view>& lines) = 0;
  virtual void KnowMarkFree(const FileState& state, char last) = 0;
  // Whether a reader of a file that may be replaced next should keep the
  // checksum of what it reads (a wrapper that records changes wants it).
  virtual bool ChecksumReadsBeforeReplacing() = 0;
  // Whether the file read last was replaced rather than appended to.
  virtual bool ReplacedAfterRead() = 0;

  // Changes. Each tells recorder of the change just before it is made
  // (ChangeRecorder, files.h); a wrapper that records changes passes one of
  // its own below, told after the one it was given.
  virtual bool ReplaceTextFile(std::string_view path, const std::vector<std::string_view>& lines,
                               const ContentStamp* unchangedSince, const OldContent* readContent,
                               ChangeRecorder& recorder) = 0;
  virtual void AppendTextLine(std::string_view path, std::string_view line, ChangeRecorder& recorder) = 0;
  virtual void CreateEmptyFile(std::string_view path, ChangeRecorder& recorder) = 0;
  virtual void RenameFile(std::string_view from, std::string_view to, std::string_view foundFrom,
                          ChangeRecorder& recorder) = 0;
  virtual const ChangedFileStates& LastFileChange() = 0;
  // Flushes: recorder is told before each, so that what it wrote of the
  // changes reaches the disk first.
  virtual void DeferFolderSyncs(bool defer) = 0;
  virtual void SyncPendingFolders(ChangeRecorder& recorder) = 0;
  // On a runtime error or when memory runs out, the POSIX code first removes the pending temporary
  // file, then calls the function of this name, then FlushAppendedFilesAsFarAsPossible, and only
  // then writes its message.
  virtual void SyncPendingFoldersAsFarAsPossible(ChangeRecorder& recorder) = 0;
  virtual void FlushAppendedFiles(ChangeRecorder& recorder) = 0;
  // Hands a failure back as a value, which the fatal exits drop on purpose: they are already
  // reporting another error.
  virtual FlushFailure FlushAppendedFilesAsFarAsPossible(ChangeRecorder& recorder) = 0;
  virtual void ForgetAppendedFiles() = 0;

  // The program's own small files beside the history files.
  virtual bool ReadSideFile(std::string_view path, std::string* bytes) = 0;
  // Takes no recorder, so a RecordingHost forwards it like any other call and a side file's
  // writing is not recorded as a change.
  virtual bool WriteSideFile(std::string_view path, std::string_view bytes) = 0;
  virtual void RemoveSideFile(std::string_view path) = 0;
  // The caller owns the writer, and its later writes go straight to that object, not through the
  // layers that opened it.
  virtual std::unique_ptr<SideFileWriter> OpenSideFileWriter(std::string_view path) = 0;

  // Clock and memory.
  virtual int32_t TotalFreeMemory() = 0;
  virtual int32_t LargestFreeBlock() = 0;
  virtual int64_t ClockNowNs() = 0;
  virtual HostDate CurrentDate() = 0;
  virtual void WaitFor(std::chrono::nanoseconds duration) = 0;

  // The console and the keys (console.h).
  virtual void SetTextColour(int colour) = 0;
  virtual int CurrentTextColour() = 0;
  virtual void Write(std::string_view text) = 0;
  virtual void WriteGlyph(char glyph) = 0;
  virtual void WriteLine(std::string_view text) = 0;
  virtual void Beep() = 0;
  virtual void FlushConsole() = 0;
  // Columns count from 1: the fatal exits start a new line before their message exactly when the
  // function of this name returns something other than 1.
  virtual int CursorColumn() = 0;
  virtual void WriteProgressDot() = 0;
  virtual void ResetProgressDots() = 0;
  virtual void ReturnOverProgressDots() = 0;
  virtual bool ProgressShown() = 0;
  virtual bool KeyWaiting() = 0;
  virtual std::optional<char> ReadKey() = 0;
  virtual char AskKey(std::string_view accepted, char atEndOfInput) = 0;
  virtual void SetSignalEndLine(std::string_view line) = 0;

  // The same calls with the defaults the program mostly wants.
  std::unique_ptr<TextLineReader> OpenTextLines(std::string_view path, std::string_view foundPath = {}) {
    // Not virtual itself, but it calls the virtual overload, so a layer's override still runs. A
    // derived class that declares any OpenTextLines hides this one from callers using the derived
    // type, which is why the classes below repeat using Host:: for each overloaded name.
    return OpenTextLines(path, foundPath, InnerMark::kEndData);
  }
  // Raises on failure, since raise is passed as true; a caller that wants to handle the failure
  // itself has to use the three-argument call.
  EndMark FindEndMark(std::string_view path) { return FindEndMark(path, {}, true); }
  void RequireFolderAccess(std::string_view dir, bool writing) { RequireFolderAccess(dir, writing, {}); }
  // The defaults stop at four arguments, so a call with two to four lands here and a call with
  // five, the last a recorder, picks the virtual one. Giving the virtual call's recorder a default
  // would make the shorter calls ambiguous.
  bool ReplaceTextFile(std::string_view path, const std::vector<std::string_view>& lines,
                       const ContentStamp* unchangedSince = nullptr, const OldContent* readContent = nullptr);
  void AppendTextLine(std::string_view path, std::string_view line);
  void CreateEmptyFile(std::string_view path);
  void RenameFile(std::string_view from, std::string_view to, std::string_view foundFrom = {});
  void SyncPendingFolders();
  void SyncPendingFoldersAsFarAsPossible();
  void FlushAppendedFiles();
  FlushFailure FlushAppendedFilesAsFarAsPossible();
  // The empty braces become an empty string_view, so this ends the current line without adding
  // text to it.
  void WriteLine() { WriteLine({}); }
  // Asks for the date anew at each call: one call just before midnight on 31 December and one just
  // after give different years. Work that must use a single year should fetch it once.
  int CurrentYear() { return CurrentDate().year; }
};

// A recorder told of nothing: what a change made by the program's own top
// passes down.
ChangeRecorder& NoChangeRecorder();

// Tells first, then second, of each change; the first error stops it there.
class ChainedRecorder final : public ChangeRecorder {
 public:
  // Both recorders are kept by reference and neither is owned, so the chain is usable only while
  // both are alive.
  ChainedRecorder(ChangeRecorder& first, ChangeRecorder& second) : first_(first), second_(second) {}
  int BeforeReplace(std::string_view path, const std::string& hostPath, const std::string& target,
                    bool existed, int64_t size, uint32_t crc, const OldContent* old) override;
  // One recorder that wants checksums is enough for the pair. With first false and second true the
  // answer is true; when first is true, second is not asked.
  bool WantsChecksums() const override { return first_.WantsChecksums() || second_.WantsChecksums(); }
  int BeforeAppend(std::string_view path, const std::string& hostPath, int fd, int64_t oldSize, int64_t at,
                   std::string_view bytes) override;
  int BeforeCreate(std::string_view path, const std::string& hostPath) override;
  // Returns nothing, unlike the Before calls, so it has no error with which to stop the chain: the
  // file has already been created.
  void AfterCreate(std::string_view path, const std::string& hostPath) override;
  int BeforeRename(std::string_view from, const std::string& hostFrom, const std::string& hostTo) override;
  int BeforeFlush() override;
  std::string WayBackForFile(std::string_view path) const override;

 private:
  ChangeRecorder& first_;
  ChangeRecorder& second_;
};

// A wrapper's own recorder told after the one it was given, kept as the
// wrapper's member: the host may tell it of a flush after the call that
// gave it (at a runtime error), so it must outlive that call.
class RecorderChain {
 public:
  explicit RecorderChain(ChangeRecorder& own) : own_(own) {}
  // The result refers to a recorder kept by this object, not to a temporary, so the host below may
  // hold on to it past the call. It does not extend the life of given, which the chain reaches by
  // reference.
  ChangeRecorder& After(ChangeRecorder& given);

 private:
  ChangeRecorder& own_;
  // Null until a recorder has been given; a pointer, unlike own_, because it has no recorder to
  // refer to at construction.
  ChangeRecorder* given_ = nullptr;
  // Optional because a ChainedRecorder needs both recorders at construction and the given one
  // arrives only with a call. Its reference members also rule out assignment, so chaining to
  // another recorder means building the chain afresh in place.
  std::optional<ChainedRecorder> chain_;
};

// While one is alive, the folder listings behind letter-case lookups are
// compared with their folders once, at their first use (FolderView, files.h).
class HeldFolderView {
 public:
  explicit HeldFolderView(Host& host) : host_(host) { host_.BeginFolderView(); }
  // Runs on every way out of the scope, including an early return or an exception that unwinds it,
  // so the view does not stay open by accident.
  ~HeldFolderView() { host_.EndFolderView(); }
  // A copy would call EndFolderView a second time for a single BeginFolderView.
  HeldFolderView(const HeldFolderView&) = delete;
  HeldFolderView& operator=(const HeldFolderView&) = delete;

 private:
  Host& host_;
};

// Forwards every call to the host below it.
class HostWrapper : public Host {
 public:
  // The host below is not owned: it must be created before the wrapper and outlive it.
  explicit HostWrapper(Host& target) : target_(&target) {}
  // Gives a derived layer the way down. An override that means to pass a call on must use
  // target(), since calling the same function on itself would recurse. Calls the lower host makes
  // on itself do not come back up through this layer.
  Host& target() const { return *target_; }

  using Host::AppendTextLine;
  using Host::CreateEmptyFile;
  using Host::FindEndMark;
  using Host::FlushAppendedFiles;
  using Host::FlushAppendedFilesAsFarAsPossible;
  using Host::OpenTextLines;
  using Host::RenameFile;
  using Host::ReplaceTextFile;
  using Host::RequireFolderAccess;
  using Host::SyncPendingFolders;
  using Host::SyncPendingFoldersAsFarAsPossible;
  using Host::WriteLine;

  std::vector<FoundFile> FindFiles(std::string_view pattern, int attributes) override {
    return target_->FindFiles(pattern, attributes);
  }
  std::string ResolvePath(std::string_view path) override { return target_->ResolvePath(path); }
  EntryKind KindOfEntry(std::string_view path) override { return target_->KindOfEntry(path); }
  bool FileExists(std::string_view path) override { return target_->FileExists(path); }
  void ForgetFolderListings() override { target_->ForgetFolderListings(); }
  void BeginFolderView() override { target_->BeginFolderView(); }
  void EndFolderView() override { target_->EndFolderView(); }
  void SetTypedDirectory(std::string_view shown, std::string_view typed) override {
    target_->SetTypedDirectory(shown, typed);
  }
  bool StateOfFile(std::string_view path, FileState* state) override {
    return target_->StateOfFile(path, state);
  }
  void LockHistoryDirectory(std::string_view historyDir) override {
    target_->LockHistoryDirectory(historyDir);
  }
  void ReleaseHistoryLock() override { target_->ReleaseHistoryLock(); }
  void RequireFolderAccess(std::string_view dir, bool writing, std::string_view shown) override {
    target_->RequireFolderAccess(dir, writing, shown);
  }
  std::unique_ptr<TextLineReader> OpenTextLines(std::string_view path, std::string_view foundPath,
                                                InnerMark innerMark) override {
    // Only the opening passes through this layer. The reader comes from the host below, so a layer
    // that must see each line has to wrap the returned reader as well.
    return target_->OpenTextLines(path, foundPath, innerMark);
  }
  std::unique_ptr<TextLineReader> OpenTextLinesQuietly(std::string_view path, std::string_view foundPath,
                                                       int* openError) override {
    return target_->OpenTextLinesQuietly(path, foundPath, openError);
  }
  EndMark FindEndMark(std::string_view path, std::string_view foundPath, bool raise) override {
    return target_->FindEndMark(path, foundPath, raise);
  }
  bool TextFileHolds(std::string_view path, const std::vector<std::string_view>& lines) override {
    return target_->TextFileHolds(path, lines);
  }
  void KnowMarkFree(const FileState& state, char last) override { target_->KnowMarkFree(state, last); }
  // The question travels down to PosixHost, which answers false, so a stack says true only if some
  // layer overrides this. RecordingHost does not, and its recorder's WantsChecksums() has no
  // influence on the answer here.
  bool ChecksumReadsBeforeReplacing() override { return target_->ChecksumReadsBeforeReplacing(); }
  bool ReplacedAfterRead() override { return target_->ReplacedAfterRead(); }
  bool ReplaceTextFile(std::string_view path, const std::vector<std::string_view>& lines,
                       const ContentStamp* unchangedSince, const OldContent* readContent,
                       ChangeRecorder& recorder) override {
    return target_->ReplaceTextFile(path, lines, unchangedSince, readContent, recorder);
  }
  void AppendTextLine(std::string_view path, std::string_view line, ChangeRecorder& recorder) override {
    target_->AppendTextLine(path, line, recorder);
  }
  void CreateEmptyFile(std::string_view path, ChangeRecorder& recorder) override {
    target_->CreateEmptyFile(path, recorder);
  }
  void RenameFile(std::string_view from, std::string_view to, std::string_view foundFrom,
                  ChangeRecorder& recorder) override {
    target_->RenameFile(from, to, foundFrom, recorder);
  }
  const ChangedFileStates& LastFileChange() override { return target_->LastFileChange(); }
  void DeferFolderSyncs(bool defer) override { target_->DeferFolderSyncs(defer); }
  void SyncPendingFolders(ChangeRecorder& recorder) override { target_->SyncPendingFolders(recorder); }
  void SyncPendingFoldersAsFarAsPossible(ChangeRecorder& recorder) override {
    target_->SyncPendingFoldersAsFarAsPossible(recorder);
  }
  void FlushAppendedFiles(ChangeRecorder& recorder) override { target_->FlushAppendedFiles(recorder); }
  FlushFailure FlushAppendedFilesAsFarAsPossible(ChangeRecorder& recorder) override {
    return target_->FlushAppendedFilesAsFarAsPossible(recorder);
  }
  void ForgetAppendedFiles() override { target_->ForgetAppendedFiles(); }
  bool ReadSideFile(std::string_view path, std::string* bytes) override {
    return target_->ReadSideFile(path, bytes);
  }
  bool WriteSideFile(std::string_view path, std::string_view bytes) override {
    return target_->WriteSideFile(path, bytes);
  }
  void RemoveSideFile(std::string_view path) override { target_->RemoveSideFile(path); }
  std::unique_ptr<SideFileWriter> OpenSideFileWriter(std::string_view path) override {
    return target_->OpenSideFileWriter(path);
  }
  int32_t TotalFreeMemory() override { return target_->TotalFreeMemory(); }
  int32_t LargestFreeBlock() override { return target_->LargestFreeBlock(); }
  int64_t ClockNowNs() override { return target_->ClockNowNs(); }
  HostDate CurrentDate() override { return target_->CurrentDate(); }
  void WaitFor(std::chrono::nanoseconds duration) override { target_->WaitFor(duration); }
  void SetTextColour(int colour) override { target_->SetTextColour(colour); }
  int CurrentTextColour() override { return target_->CurrentTextColour(); }
  void Write(std::string_view text) override { target_->Write(text); }
  void WriteGlyph(char glyph) override { target_->WriteGlyph(glyph); }
  void WriteLine(std::string_view text) override { target_->WriteLine(text); }
  void Beep() override { target_->Beep(); }
  void FlushConsole() override { target_->FlushConsole(); }
  int CursorColumn() override { return target_->CursorColumn(); }
  void WriteProgressDot() override { target_->WriteProgressDot(); }
  void ResetProgressDots() override { target_->ResetProgressDots(); }
  void ReturnOverProgressDots() override { target_->ReturnOverProgressDots(); }
  bool ProgressShown() override { return target_->ProgressShown(); }
  bool KeyWaiting() override { return target_->KeyWaiting(); }
  std::optional<char> ReadKey() override { return target_->ReadKey(); }
  char AskKey(std::string_view accepted, char atEndOfInput) override {
    return target_->AskKey(accepted, atEndOfInput);
  }
  void SetSignalEndLine(std::string_view line) override { target_->SetSignalEndLine(line); }

 private:
  Host* target_;
};

// A wrapper that tells its own recorder of each change, after the recorder
// it was given, and of each flush before it is made.
class RecordingHost : public HostWrapper {
 public:
  // Overrides exactly the calls that take a ChangeRecorder&; the rest go through HostWrapper's
  // forwards. The recorder own is held by reference in chain_ and must live as long as this host
  // can be used.
  RecordingHost(Host& target, ChangeRecorder& own) : HostWrapper(target), chain_(own) {}

  using Host::AppendTextLine;
  using Host::CreateEmptyFile;
  using Host::FlushAppendedFiles;
  using Host::FlushAppendedFilesAsFarAsPossible;
  using Host::RenameFile;
  using Host::ReplaceTextFile;
  using Host::SyncPendingFolders;
  using Host::SyncPendingFoldersAsFarAsPossible;

  bool ReplaceTextFile(std::string_view path, const std::vector<std::string_view>& lines,
                       const ContentStamp* unchangedSince, const OldContent* readContent,
                       ChangeRecorder& recorder) override {
    // Layers nest. With recorder r given to an outer layer whose own is a, above an inner one
    // whose own is b, the inner layer receives the chain r, a and passes down r, a, b. They are
    // told in that order, so an error from r keeps a and b from being told.
    return target().ReplaceTextFile(path, lines, unchangedSince, readContent, chain_.After(recorder));
  }
  void AppendTextLine(std::string_view path, std::string_view line, ChangeRecorder& recorder) override {
    target().AppendTextLine(path, line, chain_.After(recorder));
  }
  void CreateEmptyFile(std::string_view path, ChangeRecorder& recorder) override {
    target().CreateEmptyFile(path, chain_.After(recorder));
  }
  void RenameFile(std::string_view from, std::string_view to, std::string_view foundFrom,
                  ChangeRecorder& recorder) override {
    target().RenameFile(from, to, foundFrom, chain_.After(recorder));
  }
  void SyncPendingFolders(ChangeRecorder& recorder) override {
    // A flush needs the chain as much as a change does: if recorder went down alone, this layer's
    // own recorder would not get its BeforeFlush, and the changes could reach the disk ahead of
    // what it wrote about them.
    target().SyncPendingFolders(chain_.After(recorder));
  }
  void SyncPendingFoldersAsFarAsPossible(ChangeRecorder& recorder) override {
    target().SyncPendingFoldersAsFarAsPossible(chain_.After(recorder));
  }
  void FlushAppendedFiles(ChangeRecorder& recorder) override {
    target().FlushAppendedFiles(chain_.After(recorder));
  }
  FlushFailure FlushAppendedFilesAsFarAsPossible(ChangeRecorder& recorder) override {
    return target().FlushAppendedFilesAsFarAsPossible(chain_.After(recorder));
  }

 private:
  // A single chain serves all eight overrides, so a change and the flush that follows it go
  // through the same own recorder. It is a member because a chain local to one override would be
  // gone when a later flush used it.
  RecorderChain chain_;
};

// The host itself: the process's files, console, keys and clock. Holds no
// state of its own yet beyond what the files and console layers keep; any
// number of them share it.
class PosixHost : public Host {
 public:
  using Host::AppendTextLine;
  using Host::CreateEmptyFile;
  using Host::FindEndMark;
  using Host::FlushAppendedFiles;
  using Host::FlushAppendedFilesAsFarAsPossible;
  using Host::OpenTextLines;
  using Host::RenameFile;
  using Host::ReplaceTextFile;
  using Host::RequireFolderAccess;
  using Host::SyncPendingFolders;
  using Host::SyncPendingFoldersAsFarAsPossible;
  using Host::WriteLine;

  // Free functions with the same names as several of these members exist in the files and console
  // layers. Inside a member, an unqualified call finds the member first, so reaching the free
  // function takes a leading ::.
  std::vector<FoundFile> FindFiles(std::string_view pattern, int attributes) override;
  std::string ResolvePath(std::string_view path) override;
  EntryKind KindOfEntry(std::string_view path) override;
  bool FileExists(std::string_view path) override;
  void ForgetFolderListings() override;
  void BeginFolderView() override;
  void EndFolderView() override;
  void SetTypedDirectory(std::string_view shown, std::string_view typed) override;
  bool StateOfFile(std::string_view path, FileState* state) override;
  // The POSIX function of this name keeps one descriptor for the whole process, so there is one
  // lock however many PosixHost objects exist, and locking a second directory gives up the first.
  // It releases before it locks: flock treats a second open of the same directory as another
  // holder, so the run would otherwise find its own lock and report it as another run's.
  void LockHistoryDirectory(std::string_view historyDir) override;
  // Closing the descriptor is what drops the lock. The POSIX function of this name then sets it to
  // -1, so a second release does nothing instead of closing a number that may since belong to
  // another file.
  void ReleaseHistoryLock() override;
  // The POSIX check uses the effective user (AT_EACCESS), in line with what later opens will be
  // allowed, where plain access() would judge by the real user.
  void RequireFolderAccess(std::string_view dir, bool writing, std::string_view shown) override;
  std::unique_ptr<TextLineReader> OpenTextLines(std::string_view path, std::string_view foundPath,
                                                InnerMark innerMark) override;
  std::unique_ptr<TextLineReader> OpenTextLinesQuietly(std::string_view path, std::string_view foundPath,
                                                       int* openError) override;
  EndMark FindEndMark(std::string_view path, std::string_view foundPath, bool raise) override;
  bool TextFileHolds(std::string_view path, const std::vector<std::string_view>& lines) override;
  void KnowMarkFree(const FileState& state, char last) override;
  // The bottom of the stack keeps no record of changes and asks for no checksums; a layer that
  // wants them overrides this above it.
  bool ChecksumReadsBeforeReplacing() override { return false; }
  bool ReplacedAfterRead() override;
  bool ReplaceTextFile(std::string_view path, const std::vector<std::string_view>& lines,
                       const ContentStamp* unchangedSince, const OldContent* readContent,
                       ChangeRecorder& recorder) override;
  void AppendTextLine(std::string_view path, std::string_view line, ChangeRecorder& recorder) override;
  void CreateEmptyFile(std::string_view path, ChangeRecorder& recorder) override;
  void RenameFile(std::string_view from, std::string_view to, std::string_view foundFrom,
                  ChangeRecorder& recorder) override;
  const ChangedFileStates& LastFileChange() override;
  void DeferFolderSyncs(bool defer) override;
  void SyncPendingFolders(ChangeRecorder& recorder) override;
  void SyncPendingFoldersAsFarAsPossible(ChangeRecorder& recorder) override;
  void FlushAppendedFiles(ChangeRecorder& recorder) override;
  FlushFailure FlushAppendedFilesAsFarAsPossible(ChangeRecorder& recorder) override;
  void ForgetAppendedFiles() override;
  bool ReadSideFile(std::string_view path, std::string* bytes) override;
  bool WriteSideFile(std::string_view path, std::string_view bytes) override;
  void RemoveSideFile(std::string_view path) override;
  std::unique_ptr<SideFileWriter> OpenSideFileWriter(std::string_view path) override;
  // The POSIX function of this name caps the figure at INT32_MAX: 8388608 kB available is
  // 8589934592 bytes and comes out as 2147483647, while 1048576 kB comes out in full as
  // 1073741824. Without the cap the conversion to 32 bits would give a wrong, possibly negative,
  // number. The figure is reused for a tenth of a second, so memory just taken or freed may not
  // show yet.
  int32_t TotalFreeMemory() override;
  // Not measured separately: the POSIX function of this name returns the same available-memory
  // figure as TotalFreeMemory unless SetMemoryFigures has set one. There a negative value means no
  // override, while 0 counts as a real figure of no memory at all.
  int32_t LargestFreeBlock() override;
  int64_t ClockNowNs() override;
  HostDate CurrentDate() override;
  void WaitFor(std::chrono::nanoseconds duration) override;
  void SetTextColour(int colour) override;
  int CurrentTextColour() override;
  void Write(std::string_view text) override;
  void WriteGlyph(char glyph) override;
  void WriteLine(std::string_view text) override;
  void Beep() override;
  void FlushConsole() override;
  int CursorColumn() override;
  void WriteProgressDot() override;
  void ResetProgressDots() override;
  void ReturnOverProgressDots() override;
  bool ProgressShown() override;
  bool KeyWaiting() override;
  std::optional<char> ReadKey() override;
  char AskKey(std::string_view accepted, char atEndOfInput) override;
  void SetSignalEndLine(std::string_view line) override;
};

// The process's one host, for the program's entry point and for tests.
PosixHost& ProcessHost();
