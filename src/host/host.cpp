// The one seam to the operating system: files, console, keys, clock, memory.
// This file: the host as one object, over the files and console layers.
#include "host/host.h"

namespace {

// Records nothing: a change the program's own top makes.
class NoRecorder final : public ChangeRecorder {
 public:
  // Returning 0 means no error, so the replacement goes ahead; any other number would be taken for
  // an error by ChainedRecorder, which stops there and hands it back. The parameters are left
  // unnamed because nothing is kept of them.
  int BeforeReplace(std::string_view, const std::string&, const std::string&, bool, int64_t, uint32_t,
                    const OldContent*) override {
    return 0;
  }
  int BeforeAppend(std::string_view, const std::string&, int, int64_t, int64_t, std::string_view) override {
    return 0;
  }
  int BeforeCreate(std::string_view, const std::string&) override { return 0; }
  // AfterCreate, BeforeFlush and WayBackForFile, which ChainedRecorder also passes on, are not
  // overridden here, so the base class's own versions answer for them.
  int BeforeRename(std::string_view, const std::string&, const std::string&) override { return 0; }
};

}  // namespace

// One object serves every caller, made at the first call. Sharing it is harmless because it holds
// no state, and the reference stays good after the call, so callers may keep it.
ChangeRecorder& NoChangeRecorder() {
  static NoRecorder none;
  return none;
}

// Asks the two recorders in a fixed order and stops at the first error. If first_ returns 0 and
// second_ returns 5, the result is 5; if first_ returns 5, second_ is not asked at all. When
// second_ is the one that refuses, first_ has already been told of the change and is not told here
// that it was refused.
int ChainedRecorder::BeforeReplace(std::string_view path, const std::string& hostPath,
                                   const std::string& target, bool existed, int64_t size, uint32_t crc,
                                   const OldContent* old) {
  if (int error = first_.BeforeReplace(path, hostPath, target, existed, size, crc, old)) return error;
  return second_.BeforeReplace(path, hostPath, target, existed, size, crc, old);
}

// Both recorders get the same descriptor, so if first_ moves its file position, second_ starts
// from the moved one. A refusal by first_ keeps second_ from hearing of the append.
int ChainedRecorder::BeforeAppend(std::string_view path, const std::string& hostPath, int fd, int64_t oldSize,
                                  int64_t at, std::string_view bytes) {
  if (int error = first_.BeforeAppend(path, hostPath, fd, oldSize, at, bytes)) return error;
  return second_.BeforeAppend(path, hostPath, fd, oldSize, at, bytes);
}

// Either recorder can stop the creation with a nonzero number, unlike AfterCreate, which has no
// result to refuse with.
int ChainedRecorder::BeforeCreate(std::string_view path, const std::string& hostPath) {
  if (int error = first_.BeforeCreate(path, hostPath)) return error;
  return second_.BeforeCreate(path, hostPath);
}

// Nothing can fail here, so both recorders are told, in the same order as before the creation.
void ChainedRecorder::AfterCreate(std::string_view path, const std::string& hostPath) {
  first_.AfterCreate(path, hostPath);
  second_.AfterCreate(path, hostPath);
}

int ChainedRecorder::BeforeRename(std::string_view from, const std::string& hostFrom,
                                  const std::string& hostTo) {
  if (int error = first_.BeforeRename(from, hostFrom, hostTo)) return error;
  return second_.BeforeRename(from, hostFrom, hostTo);
}

// second_ is reached only once first_ has returned 0, so an error of first_ leaves second_ without
// its step before the flush.
int ChainedRecorder::BeforeFlush() {
  if (int error = first_.BeforeFlush()) return error;
  return second_.BeforeFlush();
}

// The first recorder's answer wins; an empty string counts as having none, and only then is
// second_ asked. When both have none, the result is empty.
std::string ChainedRecorder::WayBackForFile(std::string_view path) const {
  std::string way = first_.WayBackForFile(path);
  return way.empty() ? second_.WayBackForFile(path) : way;
}

// Keeps one chain and rebuilds it only when given is another object than last time, told by
// address and not by content. Calling twice with the same recorder returns the same chain. Calling
// with a different one replaces the chain in place, so a reference returned earlier must not be
// used as if it still led to the former recorder.
ChangeRecorder& RecorderChain::After(ChangeRecorder& given) {
  if (!chain_ || given_ != &given) {
    given_ = &given;
    chain_.emplace(given, own_);
  }
  return *chain_;
}

// The forms without a recorder hand on to the forms with one, passing the recorder that returns 0
// to each change. The work is thus written once, in the longer form, and a change to it reaches
// both kinds of caller.
bool Host::ReplaceTextFile(std::string_view path, const std::vector<std::string_view>& lines,
                           const ContentStamp* unchangedSince, const OldContent* readContent) {
  return ReplaceTextFile(path, lines, unchangedSince, readContent, NoChangeRecorder());
}
void Host::AppendTextLine(std::string_view path, std::string_view line) {
  AppendTextLine(path, line, NoChangeRecorder());
}
void Host::CreateEmptyFile(std::string_view path) { CreateEmptyFile(path, NoChangeRecorder()); }
void Host::RenameFile(std::string_view from, std::string_view to, std::string_view foundFrom) {
  RenameFile(from, to, foundFrom, NoChangeRecorder());
}
void Host::SyncPendingFolders() { SyncPendingFolders(NoChangeRecorder()); }
void Host::SyncPendingFoldersAsFarAsPossible() { SyncPendingFoldersAsFarAsPossible(NoChangeRecorder()); }
void Host::FlushAppendedFiles() { FlushAppendedFiles(NoChangeRecorder()); }
// Unlike the other short forms of flushing and syncing, this one has a result to pass back, which
// tells the caller about a failure.
FlushFailure Host::FlushAppendedFilesAsFarAsPossible() {
  return FlushAppendedFilesAsFarAsPossible(NoChangeRecorder());
}

// The leading :: is needed here and in the methods below: without it the name would find this
// member first, and the call would recurse without end instead of reaching the function of the
// layer underneath. These methods use no member of the object, so two PosixHost objects would act
// on the same files and console state.
std::vector<FoundFile> PosixHost::FindFiles(std::string_view pattern, int attributes) {
  return ::FindFiles(pattern, attributes);
}
std::string PosixHost::ResolvePath(std::string_view path) { return ::ResolvePath(path); }
EntryKind PosixHost::KindOfEntry(std::string_view path) { return ::KindOfEntry(path); }
bool PosixHost::FileExists(std::string_view path) { return ::FileExists(path); }
void PosixHost::ForgetFolderListings() { ::ForgetFolderListings(); }
void PosixHost::BeginFolderView() { ::BeginFolderView(); }
void PosixHost::EndFolderView() { ::EndFolderView(); }
void PosixHost::SetTypedDirectory(std::string_view shown, std::string_view typed) {
  ::SetTypedDirectory(shown, typed);
}
bool PosixHost::StateOfFile(std::string_view path, FileState* state) { return ::StateOfFile(path, state); }
void PosixHost::LockHistoryDirectory(std::string_view historyDir) { ::LockHistoryDirectory(historyDir); }
void PosixHost::ReleaseHistoryLock() { ::ReleaseHistoryLock(); }
void PosixHost::RequireFolderAccess(std::string_view dir, bool writing, std::string_view shown) {
  ::RequireFolderAccess(dir, writing, shown);
}
// The caller owns the reader. The pointer is never null, so a null test says nothing about whether
// the file could be opened.
std::unique_ptr<TextLineReader> PosixHost::OpenTextLines(std::string_view path, std::string_view foundPath,
                                                         InnerMark innerMark) {
  return std::make_unique<TextLineReader>(path, foundPath, innerMark);
}
// The int pointer as third argument picks another constructor of the reader than the InnerMark
// does in OpenTextLines.
std::unique_ptr<TextLineReader> PosixHost::OpenTextLinesQuietly(std::string_view path,
                                                                std::string_view foundPath, int* openError) {
  return std::make_unique<TextLineReader>(path, foundPath, openError);
}
EndMark PosixHost::FindEndMark(std::string_view path, std::string_view foundPath, bool raise) {
  return ::FindEndMark(path, foundPath, raise);
}
bool PosixHost::TextFileHolds(std::string_view path, const std::vector<std::string_view>& lines) {
  return ::TextFileHolds(path, lines);
}
void PosixHost::KnowMarkFree(const FileState& state, char last) { ::KnowMarkFree(state, last); }
bool PosixHost::ReplacedAfterRead() { return ::ReplacedAfterRead(); }
bool PosixHost::ReplaceTextFile(std::string_view path, const std::vector<std::string_view>& lines,
                                const ContentStamp* unchangedSince, const OldContent* readContent,
                                ChangeRecorder& recorder) {
  return ::ReplaceTextFile(path, lines, unchangedSince, readContent, recorder);
}
void PosixHost::AppendTextLine(std::string_view path, std::string_view line, ChangeRecorder& recorder) {
  ::AppendTextLine(path, line, recorder);
}
void PosixHost::CreateEmptyFile(std::string_view path, ChangeRecorder& recorder) {
  ::CreateEmptyFile(path, recorder);
}
void PosixHost::RenameFile(std::string_view from, std::string_view to, std::string_view foundFrom,
                           ChangeRecorder& recorder) {
  ::RenameFile(from, to, foundFrom, recorder);
}
// Passes on the files layer's own reference; no copy is made here.
const ChangedFileStates& PosixHost::LastFileChange() { return ::LastFileChange(); }
void PosixHost::DeferFolderSyncs(bool defer) { ::DeferFolderSyncs(defer); }
void PosixHost::SyncPendingFolders(ChangeRecorder& recorder) { ::SyncPendingFolders(recorder); }
void PosixHost::SyncPendingFoldersAsFarAsPossible(ChangeRecorder& recorder) {
  ::SyncPendingFoldersAsFarAsPossible(recorder);
}
void PosixHost::FlushAppendedFiles(ChangeRecorder& recorder) { ::FlushAppendedFiles(recorder); }
FlushFailure PosixHost::FlushAppendedFilesAsFarAsPossible(ChangeRecorder& recorder) {
  return ::FlushAppendedFilesAsFarAsPossible(recorder);
}
void PosixHost::ForgetAppendedFiles() { ::ForgetAppendedFiles(); }
bool PosixHost::ReadSideFile(std::string_view path, std::string* bytes) {
  return ::ReadSideFile(path, bytes);
}
bool PosixHost::WriteSideFile(std::string_view path, std::string_view bytes) {
  return ::WriteSideFile(path, bytes);
}
void PosixHost::RemoveSideFile(std::string_view path) { ::RemoveSideFile(path); }
// Each call makes a new writer owned by the caller, and never returns null.
std::unique_ptr<SideFileWriter> PosixHost::OpenSideFileWriter(std::string_view path) {
  return std::make_unique<SideFileWriter>(path);
}
int32_t PosixHost::TotalFreeMemory() { return ::TotalFreeMemory(); }
int32_t PosixHost::LargestFreeBlock() { return ::LargestFreeBlock(); }
int64_t PosixHost::ClockNowNs() { return ::ClockNowNs(); }
HostDate PosixHost::CurrentDate() { return ::CurrentDate(); }
void PosixHost::WaitFor(std::chrono::nanoseconds duration) { ::WaitFor(duration); }
void PosixHost::SetTextColour(int colour) { ::SetTextColour(colour); }
int PosixHost::CurrentTextColour() { return ::CurrentTextColour(); }
void PosixHost::Write(std::string_view text) { ::Write(text); }
void PosixHost::WriteGlyph(char glyph) { ::WriteGlyph(glyph); }
void PosixHost::WriteLine(std::string_view text) { ::WriteLine(text); }
void PosixHost::Beep() { ::Beep(); }
void PosixHost::FlushConsole() { ::FlushConsole(); }
int PosixHost::CursorColumn() { return ::CursorColumn(); }
void PosixHost::WriteProgressDot() { ::WriteProgressDot(); }
void PosixHost::ResetProgressDots() { ::ResetProgressDots(); }
void PosixHost::ReturnOverProgressDots() { ::ReturnOverProgressDots(); }
bool PosixHost::ProgressShown() { return ::ProgressShown(); }
bool PosixHost::KeyWaiting() { return ::KeyWaiting(); }
// The result may be empty, so it must be tested before the character is used.
std::optional<char> PosixHost::ReadKey() { return ::ReadKey(); }
char PosixHost::AskKey(std::string_view accepted, char atEndOfInput) {
  return ::AskKey(accepted, atEndOfInput);
}
void PosixHost::SetSignalEndLine(std::string_view line) { ::SetSignalEndLine(line); }

// Made once, at the first call, and the same object after that. A plain static object would be
// destroyed at exit, and a clean-up registered before the first call here would run after that
// destruction, on a dead host.
PosixHost& ProcessHost() {
  static PosixHost* host = new PosixHost;  // never destroyed: exit clean-ups may still use it
  return *host;
}
