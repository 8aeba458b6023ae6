// Text files on a POSIX host: reading with DOS line rules (whole, or one
// line at a time), and the four ways the program changes a file, each
// through one function here (whole-file replacement that cannot lose a file,
// append in place that is cut back on failure, creation of an empty file,
// and rename that never replaces). Each opens only regular files (or links to one) and never
// blocks on anything else. The temporary file of a replacement under way is
// known to the seam, so a signal handler can remove it. Each change is told to the
// installed change recorder in one place, just before it is made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/files.h"
#include "host/files_posix_internal.h"
#include "text/checksum.h"

using namespace files_internal;

namespace {

// Whether the last history file read for a replacement was replaced (rather
// than appended to): the next read then keeps its checksum.
bool replacedAfterRead = false;

// The recorder told of the changes not yet flushed, to be told of their
// flush when a runtime error makes them durable; none once all are.
ChangeRecorder* recorderOfUnflushed = nullptr;

void NoteRecorder(ChangeRecorder& recorder) { recorderOfUnflushed = &recorder; }

void (*volatile exitCleanup)() = nullptr;

using FileId = std::pair<dev_t, ino_t>;

FileId IdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

int64_t Ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileState StateOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size), Ns(st.st_mtim), Ns(st.st_ctim)};
}

ChangedFileStates lastChange;

}  // namespace

// Follows symbolic links, so the file they point at is the one replaced.
// Where a link cannot be read the link itself is given back, errno set.
std::string files_internal::FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (SysLstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = SysReadLink(path, target.data(), target.size());
    if (n < 0) return path;
    target.resize(static_cast<size_t>(n));
    if (target.empty() || target[0] != '/') target.insert(0, HostDirOf(path));
    path = std::move(target);
  }
  return path;
}

namespace {

// ---------------------------------------------------------------------------
// Only regular files.

// The runtime error of a failed open or look-up of host. Denied by a folder
// that may not be searched: the folder is what failed, and is named.
[[noreturn]] void RaiseLookUpError(int err, const std::string& host, std::string_view path,
                                   Direction direction) {
  const std::string dir = SplitPath(path).dir;
  if (err == EACCES && SysAccessAt(DirForSystem(HostDirOf(host)), X_OK, AT_EACCESS) != 0) {
    RaiseRuntimeError(kAccessDenied, dir.empty() ? std::string_view("./") : std::string_view(dir));
  }
  RaiseRuntimeError(PathError(err, host, direction), path);
}

// True when a regular file (or a link to one) is at host, false when nothing
// is. Any other entry there (a directory, FIFO, device, socket, or a link
// that leads nowhere) ends the run with access denied; nothing is opened.
// entry, when given, is the lstat of host, taken by its resolution.
bool RegularFileAt(const std::string& host, std::string_view path, const struct stat* entry = nullptr) {
  if (entry != nullptr && !S_ISLNK(entry->st_mode)) {
    if (S_ISREG(entry->st_mode)) return true;
    RaiseRuntimeError(kAccessDenied, path);
  }
  struct stat st;
  if (SysStat(host, &st) == 0) {
    if (S_ISREG(st.st_mode)) return true;
    RaiseRuntimeError(kAccessDenied, path);
  }
  int err = errno;
  // Not there, or a link that leads nowhere; anything else (an I/O error,
  // no access to the folder) is no answer and is said as it is.
  if (err != ENOENT && err != ENOTDIR && err != ELOOP) RaiseLookUpError(err, host, path, Direction::kRead);
  if (SysLstat(host, &st) == 0) RaiseRuntimeError(kAccessDenied, path);
  int lerr = errno;
  if (lerr != ENOENT && lerr != ENOTDIR) RaiseLookUpError(lerr, host, path, Direction::kRead);
  errno = err;
  return false;
}

// Takes fd, opened with O_NONBLOCK, only if it is a regular file; clears the
// flag again (F_SETFL ignores the access mode in flags).
void KeepRegularFile(int fd, std::string_view path, int flags, struct stat* st) {
  if (SysFstat(fd, st) != 0) {
    int err = errno;
    SysClose(fd);
    RaiseRuntimeError(err == EACCES || err == EPERM ? kAccessDenied : kReadError, path);
  }
  if (!S_ISREG(st->st_mode)) {
    SysClose(fd);
    RaiseRuntimeError(kAccessDenied, path);
  }
  (void)SysSetFlags(fd, flags);
}

// Opens an existing regular file. O_NONBLOCK keeps a FIFO swapped in after
// the check from blocking the open; fstat then refuses it.
int OpenRegularFile(const std::string& host, std::string_view path, int flags, Direction direction,
                    struct stat* st, const struct stat* entry = nullptr) {
  RegularFileAt(host, path, entry);
  int fd = SysOpen(host, flags | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) RaiseLookUpError(errno, host, path, direction);
  KeepRegularFile(fd, path, flags, st);
  return fd;
}

// A file without its owner's write bit is write-protected, as a read-only
// file is on DOS; root is refused too.
bool WriteProtected(const struct stat& st) { return (st.st_mode & S_IWUSR) == 0; }

// ---------------------------------------------------------------------------
// Folders whose renames wait for one fsync: each held open, with the program's
// text of the last file replaced there for the error line.

bool deferFolderSyncs = false;

struct PendingFolder {
  std::string dir;
  int fd = -1;
  std::string lastReplaced;
};

// A run replaces files in one folder or two.
std::vector<PendingFolder>& PendingFolders() {
  static std::vector<PendingFolder> folders;
  return folders;
}

// The error line's text for a folder whose fsync after path's rename failed.
std::string FolderSyncFailure(std::string_view path) {
  std::string folder = SplitPath(path).dir;
  if (folder.empty()) folder = "./";
  return folder + " (after " + std::string(path) + " was replaced)";
}

void DeferFolderSync(const std::string& dir, int dirFd, std::string_view path) {
  std::vector<PendingFolder>& folders = PendingFolders();
  auto it =
      std::find_if(folders.begin(), folders.end(), [&](const PendingFolder& f) { return f.dir == dir; });
  if (it == folders.end()) {
    int fd = SysDup(dirFd);
    if (fd < 0) {
      // No descriptor to keep: the folder is fsynced at once.
      if (SysFsync(dirFd) != 0 && errno != EINVAL && errno != EROFS) {
        RaiseRuntimeError(WriteError(errno), FolderSyncFailure(path));
      }
      return;
    }
    it = folders.insert(folders.end(), PendingFolder{dir, fd, {}});
  }
  it->lastReplaced.assign(path);
}

// Taken out before the first fsync, so an error raised meanwhile finds none.
// The first failure's error number and the file replaced last in its folder.
struct FolderSyncResult {
  int error = 0;
  std::string lastReplaced;
};

// Forgets the recorder of unflushed changes once nothing waits for a flush,
// so that none outlives the wrapper that passed it.
void ForgetRecorderWhenFlushed();

FolderSyncResult SyncFolders(ChangeRecorder& recorder) {
  std::vector<PendingFolder> folders;
  folders.swap(PendingFolders());
  FolderSyncResult result;
  if (!folders.empty()) {
    if (int error = recorder.BeforeFlush()) result = {error, folders.back().lastReplaced};
  }
  for (PendingFolder& folder : folders) {
    if (SysFsync(folder.fd) != 0 && errno != EINVAL && errno != EROFS && result.error == 0) {
      result = {WriteError(errno), folder.lastReplaced};
    }
    SysClose(folder.fd);
  }
  ForgetRecorderWhenFlushed();
  return result;
}

// ---------------------------------------------------------------------------
// Files this run created empty and has not yet written: one whose first
// write fails is removed again, so the folder is left as it was.

std::map<FileId, std::string>& FreshFiles() {
  static std::map<FileId, std::string> fresh;
  return fresh;
}

void NoteWritten(const FileId& id) { FreshFiles().erase(id); }

void RemoveIfFresh(const FileId& id) {
  auto& fresh = FreshFiles();
  auto it = fresh.find(id);
  if (it == fresh.end()) return;
  std::string host = it->second;
  fresh.erase(it);
  struct stat st;
  // Only the very file: its name may have been taken by another since.
  if (SysLstat(host, &st) != 0 || IdOf(st) != id) return;
  (void)SysUnlink(host);
}

// ---------------------------------------------------------------------------
// Where an append goes.

// Files this run appended to, as each was left, all known to hold no
// Ctrl-Z: a backfill appends to each file once per quote file, and
// searching each whole file every time would cost more than the appends.
// The last byte is known too, so such a file is not read at all.
struct MarkFreeStamp {
  off_t size = 0;
  struct timespec mtime = {};
  struct timespec ctime = {};
  char last = '\n';
  bool Matches(const struct stat& st) const {
    return size == st.st_size && mtime.tv_sec == st.st_mtim.tv_sec && mtime.tv_nsec == st.st_mtim.tv_nsec &&
           ctime.tv_sec == st.st_ctim.tv_sec && ctime.tv_nsec == st.st_ctim.tv_nsec;
  }
};

std::map<FileId, MarkFreeStamp>& MarkFreeFiles() {
  static std::map<FileId, MarkFreeStamp> files;
  return files;
}

// Files this run appended to and has not flushed since: a status of 0 says
// they are on the disk. A replacement flushes its file itself, so it takes
// the file off; a rename moves it.
struct AppendedFile {
  std::string host;  // where it is now
  std::string path;  // the program's text of it, for messages
};

std::map<FileId, AppendedFile>& AppendedFiles() {
  static std::map<FileId, AppendedFile> files;
  return files;
}

void ForgetRecorderWhenFlushed() {
  if (PendingFolders().empty() && AppendedFiles().empty()) recorderOfUnflushed = nullptr;
}

// The place of an append: the file's first Ctrl-Z, else its end, and the
// byte before that place ('\n' at the start of the file, which needs no
// line end first).
struct AppendPlace {
  off_t at = 0;
  char before = '\n';
};

bool PreadAll(int fd, char* data, size_t size, off_t offset) { return SysReadAll(fd, data, size, offset); }

// A history file is at most a few hundred kilobytes: it is searched with one
// read. Larger files are read in pieces of this size, so memory stays bounded.
constexpr off_t kSearchPiece = off_t{1} << 20;

// False on a read error.
bool FindAppendPlace(int fd, const struct stat& st, AppendPlace* place) {
  const off_t size = st.st_size;
  place->at = size;
  place->before = '\n';
  if (size == 0) return true;
  auto known = MarkFreeFiles().find(IdOf(st));
  if (known != MarkFreeFiles().end() && known->second.Matches(st)) {
    place->before = known->second.last;
    return true;
  }
  std::string buffer(static_cast<size_t>(std::min(size, kSearchPiece)), '\0');
  char previous = '\n';
  for (off_t pos = 0; pos < size;) {
    size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buffer.size()), size - pos));
    if (!PreadAll(fd, buffer.data(), want, pos)) return false;
    if (const void* mark = std::memchr(buffer.data(), kCtrlZ, want)) {
      size_t k = static_cast<size_t>(static_cast<const char*>(mark) - buffer.data());
      place->at = pos + static_cast<off_t>(k);
      place->before = k > 0 ? buffer[k - 1] : previous;
      return true;
    }
    previous = buffer[want - 1];
    pos += static_cast<off_t>(want);
  }
  place->before = previous;
  return true;
}

// ---------------------------------------------------------------------------
// The file FileExists opened for the append that follows it.

struct HeldFile {
  int fd = -1;
  std::string path;  // the program's text it was opened for
  std::string host;
};

HeldFile held;

}  // namespace

void files_internal::ForgetRunFiles() {
  FreshFiles().clear();
  MarkFreeFiles().clear();
}

void files_internal::HoldOpenFile(std::string_view path, const std::string& hostPath, int fd) {
  DropHeldFile();
  held.fd = fd;
  held.path.assign(path);
  held.host = hostPath;
}

int files_internal::TakeHeldFile(std::string_view path, std::string* hostPath) {
  int fd = -1;
  if (held.fd >= 0 && held.path == path) {
    fd = held.fd;
    *hostPath = std::move(held.host);
    held = HeldFile{};
  }
  DropHeldFile();
  return fd;
}

int files_internal::PeekHeldFile(std::string_view path) {
  return held.fd >= 0 && held.path == path ? held.fd : -1;
}

void files_internal::DropHeldFile() {
  if (held.fd < 0) return;
  SysClose(held.fd);
  held = HeldFile{};
}

void RenameFile(std::string_view from, std::string_view to, std::string_view foundFrom,
                ChangeRecorder& recorder) {
  NoteRecorder(recorder);
  std::string hostFrom = foundFrom.empty() ? ResolvePath(from) : std::string(foundFrom);
  std::string hostTo = ResolvePath(to);
  // A missing source is refused before the recorder is told of a rename that
  // cannot happen (an undo would then find neither name).
  if (!ExistsOnHost(hostFrom)) RaiseRuntimeError(PathError(ENOENT, hostFrom, Direction::kWrite), from);
  RegularFileAt(hostFrom, from);
  // The target resolves to an entry of any letter case; DOS refuses those.
  if (ExistsOnHost(hostTo)) RaiseRuntimeError(kAccessDenied, to);
  if (int error = recorder.BeforeRename(from, hostFrom, hostTo)) RaiseRuntimeError(error, from);
  if (SysRenameNoReplace(hostFrom, hostTo) != 0) {
    int err = errno;
    int error = PathError(err, hostFrom, Direction::kWrite);
    if (err == ENOENT && !ExistsOnHost(hostFrom)) {
      RaiseRuntimeError(error, from);
    }
    if (err == ENOENT) error = PathError(err, hostTo, Direction::kWrite);
    RaiseRuntimeError(error, to);
  }
  struct stat moved;
  if (SysLstat(hostTo, &moved) == 0) {
    auto appended = AppendedFiles().find(IdOf(moved));
    if (appended != AppendedFiles().end()) appended->second = AppendedFile{hostTo, std::string(to)};
  }
}

namespace {

ContentStamp StampOfStat(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev),
          static_cast<uint64_t>(st.st_ino),
          st.st_size,
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

std::function<void(std::string_view)>& BeforeReplaceCheckHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

}  // namespace

void SetBeforeReplaceCheckHook(std::function<void(std::string_view path)> hook) {
  BeforeReplaceCheckHook() = std::move(hook);
}

TextLineReader::TextLineReader(std::string_view path, std::string_view foundPath, InnerMark innerMark)
    : innerMark_(innerMark) {
  struct stat entry;
  bool known = false;
  std::string host = foundPath.empty() ? ResolvePathWithEntry(path, &entry, &known) : std::string(foundPath);
  struct stat st;
  fd_ = OpenRegularFile(host, path, O_RDONLY, Direction::kRead, &st, known ? &entry : nullptr);
  openedStamp_ = StampOfStat(st);
  opened_ = StateOf(st);
}

namespace {

// The error number of opening host for reading as a regular file, without
// raising it and without blocking; 0 with *fd set when it opened.
int TryOpenRegularForReading(const std::string& host, int* fd) {
  struct stat st;
  if (SysStat(host, &st) != 0) {
    const int err = errno;
    // A link that leads nowhere is an entry that is no regular file.
    if (SysLstat(host, &st) == 0) return kAccessDenied;
    return PathError(err, host, Direction::kRead);
  }
  if (!S_ISREG(st.st_mode)) return kAccessDenied;
  const int opened = SysOpen(host, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (opened < 0) return PathError(errno, host, Direction::kRead);
  if (SysFstat(opened, &st) != 0) {
    const int err = errno;
    SysClose(opened);
    return PathError(err, host, Direction::kRead);
  }
  if (!S_ISREG(st.st_mode)) {
    SysClose(opened);
    return kAccessDenied;
  }
  (void)SysSetFlags(opened, O_RDONLY);
  *fd = opened;
  return 0;
}

}  // namespace

namespace {

// Whether a byte after an end mark is data: DOS pads a file after its mark
// with more marks, zeros or blanks, and a copy may leave a line end there.
bool IsPadding(char c) { return c == kCtrlZ || c == '\0' || c == ' ' || c == '\r' || c == '\n'; }

// The line a byte at offset `at` stands on, counted from 1 as TextLineReader
// counts lines: CR, LF and CR LF each end one. False on a read error.
bool LineOfOffset(int fd, off_t at, int64_t* line) {
  std::string buffer(static_cast<size_t>(std::min(at, kSearchPiece)), '\0');
  int64_t ends = 0;
  char previous = '\0';
  for (off_t pos = 0; pos < at;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buffer.size()), at - pos));
    if (!PreadAll(fd, buffer.data(), want, pos)) return false;
    for (size_t i = 0; i < want; ++i) {
      const char c = buffer[i];
      if ((c == '\r' || c == '\n') && !(c == '\n' && previous == '\r')) ++ends;
      previous = c;
    }
    pos += static_cast<off_t>(want);
  }
  *line = ends + 1;
  return true;
}

}  // namespace

EndMark FindEndMark(std::string_view path, std::string_view foundPath, bool raise) {
  EndMark mark;
  // The existence test just before may hold the file open for the append.
  int fd = PeekHeldFile(path);
  const bool own = fd < 0;
  if (own && raise) {
    struct stat entry;
    struct stat opened;
    bool known = false;
    const std::string host =
        foundPath.empty() ? ResolvePathWithEntry(path, &entry, &known) : std::string(foundPath);
    fd = OpenRegularFile(host, path, O_RDONLY, Direction::kRead, &opened, known ? &entry : nullptr);
  } else if (own) {
    const std::string host = foundPath.empty() ? ResolvePath(path) : std::string(foundPath);
    mark.error = TryOpenRegularForReading(host, &fd);
    if (mark.error != 0) return mark;
  }
  struct Closer {
    int fd;
    bool own;
    ~Closer() {
      if (own) SysClose(fd);
    }
  } closer{fd, own};
  struct stat st;
  AppendPlace place;
  if (SysFstat(fd, &st) != 0 || !FindAppendPlace(fd, st, &place)) {
    mark.error = kReadError;
    return mark;
  }
  if (place.at == st.st_size) {
    // The append that may follow need not search the file again.
    MarkFreeFiles()[IdOf(st)] = MarkFreeStamp{st.st_size, st.st_mtim, st.st_ctim, place.before};
    return mark;
  }
  mark.found = true;
  mark.bytesAfter = static_cast<int64_t>(st.st_size - place.at - 1);
  std::string buffer(static_cast<size_t>(std::min<off_t>(mark.bytesAfter, kSearchPiece)), '\0');
  for (off_t pos = place.at + 1; pos < st.st_size && !mark.dataAfter;) {
    const size_t want =
        static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buffer.size()), st.st_size - pos));
    if (!PreadAll(fd, buffer.data(), want, pos)) {
      mark.error = kReadError;
      return mark;
    }
    mark.dataAfter =
        !std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(want), IsPadding);
    pos += static_cast<off_t>(want);
  }
  if (mark.dataAfter && !LineOfOffset(fd, place.at, &mark.line)) mark.error = kReadError;
  return mark;
}

TextLineReader::TextLineReader(std::string_view path, std::string_view foundPath, int* openError) {
  const std::string host = foundPath.empty() ? ResolvePath(path) : std::string(foundPath);
  *openError = TryOpenRegularForReading(host, &fd_);
  if (*openError != 0) finished_ = true;
}

TextLineReader::~TextLineReader() {
  if (fd_ >= 0) SysClose(fd_);
}

ssize_t TextLineReader::ReadBlock(size_t at) {
  ssize_t n = SysRead(fd_, buffer_ + at, kBlock - at);
  if (n == 0) atEnd_ = true;
  if (n > 0 && checksumming_) {
    content_.crc = Checksum(std::string_view(buffer_ + at, static_cast<size_t>(n)), content_.crc);
    content_.size += n;
  }
  return n;
}

namespace {

// What an editor that writes UTF-8 may put before the first line.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

ssize_t TextLineReader::ReadFirstBlock() {
  ssize_t n = ReadBlock();
  if (n <= 0) return n;
  // A short read may stop inside the mark: it is judged on all three bytes.
  size_t got = static_cast<size_t>(n);
  while (got < kByteOrderMark.size() && kByteOrderMark.starts_with(std::string_view(buffer_, got))) {
    const ssize_t more = ReadBlock(got);
    if (more < 0 && errno == EINTR) continue;
    if (more < 0) return more;
    if (more == 0) break;
    got += static_cast<size_t>(more);
  }
  firstBlock_ = false;
  metByteOrderMark_ = std::string_view(buffer_, got).starts_with(kByteOrderMark);
  return static_cast<ssize_t>(got);
}

namespace {

bool EndsLine(char c) { return c == '\r' || c == '\n' || c == kCtrlZ; }

#if defined(__SSE2__)
// The offset of the first CR, LF or Ctrl-Z in data[0..size), else size;
// sixteen bytes a step, as most of a history file's bytes are records.
size_t FindLineEnd(const char* data, size_t size) {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i mark = _mm_set1_epi8(kCtrlZ);
  size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf)),
                                      _mm_cmpeq_epi8(bytes, mark));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
  }
  for (; i < size; ++i) {
    if (EndsLine(data[i])) return i;
  }
  return size;
}
#else
// Whether some byte of w is below 0x20: CR, LF and Ctrl-Z all are, and the
// bytes of a record are not, so most words of a line are passed over whole.
bool HasControlByte(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  return ((w - 0x20 * kOnes) & ~w & 0x80 * kOnes) != 0;
}

// The offset of the first CR, LF or Ctrl-Z in data[0..size), else size.
size_t FindLineEnd(const char* data, size_t size) {
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    if (!HasControlByte(w)) continue;
    for (size_t k = i; k < i + 8; ++k) {
      if (EndsLine(data[k])) return k;
    }
  }
  for (; i < size; ++i) {
    if (EndsLine(data[i])) return i;
  }
  return size;
}
#endif

}  // namespace

bool TextLineReader::Next(Text80& line) {
  std::string_view view;
  bool got = NextView(view);
  line.Assign(view);
  return got;
}

void TextLineReader::NoteLineBytes(const char* bytes, size_t count) {
  const size_t before = lineLength_;
  lineLength_ += count;
  if (dataPastColumn80_ || lineLength_ <= Text80::kCapacity) return;
  // Only the bytes past column 80 are looked at, and only on a long line.
  for (size_t i = before < Text80::kCapacity ? Text80::kCapacity - before : 0; i < count; ++i) {
    if (bytes[i] != ' ') {
      dataPastColumn80_ = true;
      return;
    }
  }
}

bool TextLineReader::FinishAtInnerMark(std::string_view& line) {
  // The data ends with this line either way, so the buffer after the mark is
  // needed for nothing else. Ctrl-Z, NUL and blanks after the mark belong to
  // the line only when a visible byte follows them on it.
  finished_ = true;
  const Text80 kept = carry_;
  const size_t keptLength = lineLength_;
  const bool keptPast80 = dataPastColumn80_;
  bool inner = false;
  for (;;) {
    if (pos_ == end_) {
      ssize_t n = ReadBlock();
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readError_ = kReadError;
        return false;
      }
      if (n == 0) break;
      pos_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const char c = buffer_[pos_++];
    if (c == '\r' || c == '\n') break;
    const unsigned char u = static_cast<unsigned char>(c);
    if (u > ' ' && u != 127) inner = true;
    carry_.Append(c);
    NoteLineBytes(&c, 1);
  }
  if (!inner) {
    carry_ = kept;
    lineLength_ = keptLength;
    dataPastColumn80_ = keptPast80;
  }
  line = carry_.View();
  return true;
}

bool TextLineReader::NextView(std::string_view& line) {
  line = {};
  lineLength_ = 0;
  dataPastColumn80_ = false;
  if (finished_) return false;
  bool carrying = false;  // the line began in an earlier block, and is kept in carry_
  for (;;) {
    if (pos_ == end_) {
      const bool first = firstBlock_;
      ssize_t n = first ? ReadFirstBlock() : ReadBlock();
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readError_ = kReadError;
        finished_ = true;
        return false;
      }
      if (n == 0) {
        finished_ = true;
        if (carrying) line = carry_.View();
        return carrying;
      }
      // The mark is no data: the first line begins after it.
      pos_ = first && metByteOrderMark_ ? kByteOrderMark.size() : 0;
      end_ = static_cast<size_t>(n);
      last_ = buffer_[end_ - 1];
      if (pos_ == end_) continue;
    }
    if (skipLf_) {
      skipLf_ = false;
      if (buffer_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    const char* from = buffer_ + pos_;
    const size_t size = end_ - pos_;
    const size_t length = FindLineEnd(from, size);
    NoteLineBytes(from, length);
    if (length == size) {
      // The line runs on into the next block: its first 80 bytes are kept.
      if (!carrying) carry_.Clear();
      carry_.Append(std::string_view(from, length));
      carrying = true;
      pos_ = end_;
      continue;
    }
    const char end = from[length];
    if (carrying) {
      carry_.Append(std::string_view(from, length));
      line = carry_.View();
    } else {
      line = std::string_view(from, std::min<size_t>(length, Text80::kCapacity));
    }
    if (end == kCtrlZ) {
      metMark_ = true;
      pos_ += length;
      if (innerMark_ == InnerMark::kKeepLine && lineLength_ > 0) {
        if (!carrying) carry_.Assign(line);
        return FinishAtInnerMark(line);
      }
      finished_ = true;
      return carrying || length > 0;
    }
    skipLf_ = end == '\r';
    pos_ += length + 1;
    return true;
  }
}

TextLines ReadTextLines(std::string_view path, std::string_view foundPath) {
  TextLineReader reader(path, foundPath);
  TextLines result;
  std::string_view line;
  while (reader.NextView(line)) result.lines.emplace_back(line);
  result.readError = reader.readError();
  return result;
}

bool ReplacedAfterRead() { return replacedAfterRead; }

bool ReplaceTextFile(std::string_view path, const std::vector<std::string_view>& lines,
                     const ContentStamp* unchangedSince, const OldContent* readContent,
                     ChangeRecorder& recorder) {
  NoteRecorder(recorder);
  lastChange = {};
  struct stat entry;
  bool known = false;
  std::string host = ResolvePathWithEntry(path, &entry, &known);
  // A new file is made in the link's place, never through it, so nothing
  // appears outside the folder.
  const bool existed = RegularFileAt(host, path, known ? &entry : nullptr);
  errno = 0;
  std::string target = existed ? FollowLinks(host) : host;
  const int linkError = errno;
  struct stat old {};
  if (existed) {
    if (SysLstat(target, &old) != 0) RaiseRuntimeError(PathError(errno, target, Direction::kWrite), path);
    // A link that could not be read (or one of too many): its target is
    // not known, and the link itself is not the file to replace.
    if (S_ISLNK(old.st_mode)) {
      RaiseRuntimeError(linkError != 0 ? PathError(linkError, target, Direction::kRead) : kAccessDenied,
                        path);
    }
  }
  // A rename would replace a write-protected file without a word; DOS
  // refuses to rewrite a read-only file, and so does this.
  if (existed && WriteProtected(old)) RaiseRuntimeError(kAccessDenied, path);
  if (existed && SysAccess(target, W_OK) != 0) {
    RaiseRuntimeError(errno == EACCES || errno == EROFS || errno == EPERM || errno == ETXTBSY
                          ? kAccessDenied
                          : PathError(errno, target, Direction::kWrite),
                      path);
  }
  const mode_t mode = existed ? (old.st_mode & 07777) : 0666;
  const std::string dir = HostDirOf(target);
  const std::string name = HostNameOf(target);
  // Begins with "." and does not end in .PRN: no search of the program finds
  // it. Named within the open directory, so that a target path near the
  // host's limit does not fail for the temporary file's longer one.
  const std::string temporary = "." + name + std::string(kTemporaryEnd);

  struct DirectoryFd {
    int fd = -1;
    ~DirectoryFd() {
      // Still pending only when an exception (out of memory) unwinds the
      // replacement: the temporary file goes with it.
      RemovePendingTemporaryFile();
      ClearPendingTemporary();
      if (fd >= 0) SysClose(fd);
    }
  } dirFd;
  dirFd.fd = SysOpen(DirForSystem(dir), O_RDONLY | O_DIRECTORY);
  if (dirFd.fd < 0) RaiseRuntimeError(PathError(errno, target, Direction::kWrite), path);

  // Before the rename the old file is untouched: dropping the temporary file
  // is all a failure needs, but for a file this run created empty. (Should
  // the temporary file not go, the runtime error removes it once more.)
  auto discard = [&](int error) {
    NoteTemporaryFile(dirFd.fd, temporary);
    if (SysUnlinkAt(dirFd.fd, temporary, 0) == 0) ClearPendingTemporary();
    if (existed) RemoveIfFresh(IdOf(old));
    RaiseRuntimeError(error, path);
  };
  // A run that was killed may have left one; it is ours to remove.
  if (SysUnlinkAt(dirFd.fd, temporary, 0) != 0 && errno != ENOENT) {
    RaiseRuntimeError(PathError(errno, target, Direction::kWrite), path);
  }
  int fd =
      SysOpenAt(dirFd.fd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, existed ? (mode & 0777) : mode);
  if (fd < 0) {
    int err = errno;
    ClearPendingTemporary();
    if (existed) RemoveIfFresh(IdOf(old));
    RaiseRuntimeError(PathError(err, target, Direction::kWrite), path);
  }
  auto fail = [&](int error) {
    SysClose(fd);
    discard(error);
  };
  if (existed) {
    // The owner's files stay the owner's when root rewrites them. Failing
    // that (a process that may not give files away), the new file is ours.
    // The owner first: a change of owner may clear set-id bits.
    if (SysFchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM && errno != EINVAL) {
      fail(WriteError(errno));
    }
    if (SysFchmod(fd, mode) != 0) fail(WriteError(errno));
  }

  std::string chunk;
  chunk.reserve(1 << 16);
  // What the new content is, for the change recorder.
  int64_t size = 0;
  uint32_t crc = 0;
  const bool checksummed = recorder.WantsChecksums();
  for (size_t i = 0; i < lines.size(); ++i) {
    chunk += lines[i];
    chunk += "\r\n";
    if (chunk.size() >= (1 << 16) - 128 || i + 1 == lines.size()) {
      if (!SysWriteAll(fd, chunk)) fail(WriteError(errno));
      if (checksummed) crc = Checksum(chunk, crc);
      size += static_cast<int64_t>(chunk.size());
      chunk.clear();
    }
  }
  if (SysFsync(fd) != 0) fail(WriteError(errno));
  if (SysClose(fd) != 0) discard(WriteError(errno));
  if (unchangedSince != nullptr) {
    // As late as can be: what was read must still be what is there, or the
    // new content would drop another program's change.
    if (BeforeReplaceCheckHook()) BeforeReplaceCheckHook()(path);
    struct stat now;
    if (SysStat(target, &now) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) discard(PathError(errno, target, Direction::kRead));
      now = {};
    }
    if (now.st_ino == 0 || StampOfStat(now) != *unchangedSince) {
      NoteTemporaryFile(dirFd.fd, temporary);
      if (SysUnlinkAt(dirFd.fd, temporary, 0) == 0) ClearPendingTemporary();
      RemovePendingTemporaryFile();
      ClearPendingTemporary();
      return false;
    }
  }
  // What the read found is what is there: the stamp has just been compared.
  const OldContent* held = unchangedSince != nullptr && readContent != nullptr && existed &&
                                   readContent->size == unchangedSince->size
                               ? readContent
                               : nullptr;
  if (int error = recorder.BeforeReplace(path, host, target, existed, size, crc, held)) discard(error);
  // This run's appends to the old file are flushed before the name leaves
  // it: the recorder may keep that file, and a crash must not find the
  // rename on disk and the kept file short of them.
  if (existed && AppendedFiles().count(IdOf(old)) != 0) {
    if (int error = recorder.BeforeFlush()) discard(error);
    const int oldFd = SysOpenAt(dirFd.fd, name, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    const bool flushed = oldFd >= 0 && SysFdatasync(oldFd) == 0;
    const int err = errno;
    if (oldFd >= 0) SysClose(oldFd);
    if (!flushed) discard(oldFd >= 0 ? WriteError(err) : PathError(err, target, Direction::kRead));
  }
  if (SysRenameAt(dirFd.fd, temporary, name) != 0) discard(PathError(errno, target, Direction::kWrite));
  ClearPendingTemporary();
  if (unchangedSince != nullptr) replacedAfterRead = true;
  struct stat now;
  lastChange = {};
  if (existed) lastChange.before = StateOf(old);
  if (SysFstatAt(dirFd.fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0) lastChange.after = StateOf(now);
  if (existed) {
    NoteWritten(IdOf(old));
    MarkFreeFiles().erase(IdOf(old));
    AppendedFiles().erase(IdOf(old));
  }

  // The rename itself must survive a crash as well: at once, or with the
  // run's other renames in this folder before its closing lines. Failing
  // that, the file is replaced all the same: the line says so, and names the
  // folder.
  if (deferFolderSyncs) {
    DeferFolderSync(dir, dirFd.fd, path);
    return true;
  }
  if (SysFsync(dirFd.fd) != 0 && errno != EINVAL && errno != EROFS) {
    RaiseRuntimeError(WriteError(errno), FolderSyncFailure(path));
  }
  return true;
}

void DeferFolderSyncs(bool defer) { deferFolderSyncs = defer; }

void SyncPendingFolders(ChangeRecorder& recorder) {
  const FolderSyncResult result = SyncFolders(recorder);
  if (result.error != 0) RaiseRuntimeError(result.error, FolderSyncFailure(result.lastReplaced));
}

void SyncPendingFoldersAsFarAsPossible(ChangeRecorder& recorder) { (void)SyncFolders(recorder); }

bool TextFileHolds(std::string_view path, const std::vector<std::string_view>& lines) {
  size_t size = 0;
  for (std::string_view line : lines) size += line.size() + 2;
  int fd = SysOpen(ResolvePath(path), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool same = SysFstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == size;
  // Compared a block at a time, so a large file costs no more memory than
  // the lines already take.
  std::string expected;
  std::string got;
  off_t at = 0;
  for (size_t i = 0; same && i < lines.size(); ++i) {
    expected += lines[i];
    expected += "\r\n";
    if (expected.size() < (1 << 16) && i + 1 < lines.size()) continue;
    got.resize(expected.size());
    same = PreadAll(fd, got.data(), got.size(), at) && got == expected;
    at += static_cast<off_t>(expected.size());
    expected.clear();
  }
  // Nothing beyond: the file may have grown since the fstat.
  char extra;
  same = same && SysPread(fd, &extra, 1, at) == 0;
  SysClose(fd);
  return same;
}

void AppendTextLine(std::string_view path, std::string_view line, ChangeRecorder& recorder) {
  NoteRecorder(recorder);
  std::string host;
  struct stat st;
  lastChange = {};
  replacedAfterRead = false;
  // The existence test just before opened it: that open serves.
  int fd = TakeHeldFile(path, &host);
  if (fd >= 0) {
    KeepRegularFile(fd, path, O_RDWR, &st);
  } else {
    struct stat entry;
    bool known = false;
    host = ResolvePathWithEntry(path, &entry, &known);
    fd = OpenRegularFile(host, path, O_RDWR, Direction::kWrite, &st, known ? &entry : nullptr);
  }
  if (WriteProtected(st)) {
    SysClose(fd);
    RaiseRuntimeError(kAccessDenied, path);
  }
  const FileId id = IdOf(st);
  const off_t oldSize = st.st_size;
  // Appends over the first Ctrl-Z, so no end-of-file mark hides the record.
  AppendPlace place;
  if (!FindAppendPlace(fd, st, &place)) {
    SysClose(fd);
    RaiseRuntimeError(kReadError, path);
  }
  // What the append cuts off, kept so that a failure can put it back.
  std::string cut(static_cast<size_t>(oldSize - place.at), '\0');
  if (!PreadAll(fd, cut.data(), cut.size(), place.at)) {
    SysClose(fd);
    RaiseRuntimeError(kReadError, path);
  }
  std::string record;
  if (place.before != '\r' && place.before != '\n') record = "\r\n";
  record += line;
  record += "\r\n";
  const off_t newSize = place.at + static_cast<off_t>(record.size());
  if (int error = recorder.BeforeAppend(path, host, fd, oldSize, place.at, record)) {
    SysClose(fd);
    RaiseRuntimeError(error, path);
  }
  // Cut first when the record would not cover all that goes: the bytes after
  // an early mark must never become readable, even for a moment.
  bool written = newSize >= oldSize || SysTruncate(fd, place.at) == 0;
  written = written && SysWriteAll(fd, record, place.at);
  if (!written) {
    int err = errno;
    // Left exactly as it was: the bytes after the mark written back over
    // what the record left (the file never shorter than the mark, so no
    // write leaves a hole), then the old size. A file is never made longer
    // by a cut, which would fill it with zeros.
    bool repaired = (cut.empty() || SysWriteAll(fd, cut, place.at)) && SysTruncate(fd, oldSize) == 0;
    if (!repaired) {
      // At least no piece of the record stays readable: the file ends at
      // the mark, and the recorder holds the rest.
      (void)SysTruncate(fd, place.at);
      SysClose(fd);
      RaiseRuntimeErrorWithNote(WriteError(err), path, recorder.WayBackForFile(path));
    }
    SysClose(fd);
    RemoveIfFresh(id);
    RaiseRuntimeError(WriteError(err), path);
  }
  NoteWritten(id);
  AppendedFiles()[id] = AppendedFile{host, std::string(path)};
  struct stat after;
  bool markFree = line.find(kCtrlZ) == std::string_view::npos && SysFstat(fd, &after) == 0;
  if (SysClose(fd) != 0) {
    MarkFreeFiles().erase(id);
    RaiseRuntimeError(WriteError(errno), path);
  }
  if (markFree) {
    MarkFreeFiles()[id] = MarkFreeStamp{after.st_size, after.st_mtim, after.st_ctim, '\n'};
    lastChange = {StateOf(st), StateOf(after)};
  } else {
    MarkFreeFiles().erase(id);
    lastChange = {};
  }
}

void KnowMarkFree(const FileState& state, char last) {
  auto time = [](int64_t ns) {
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  };
  MarkFreeFiles()[{static_cast<dev_t>(state.device), static_cast<ino_t>(state.inode)}] =
      MarkFreeStamp{static_cast<off_t>(state.size), time(state.mtimeNs), time(state.ctimeNs), last};
}

const ChangedFileStates& LastFileChange() { return lastChange; }

void CreateEmptyFile(std::string_view path, ChangeRecorder& recorder) {
  NoteRecorder(recorder);
  std::string host = ResolvePath(path);
  // A link in the file's place is never followed: a dangling one is refused.
  if (RegularFileAt(host, path)) return;
  if (int error = recorder.BeforeCreate(path, host)) RaiseRuntimeError(error, path);
  int fd = SysOpen(host, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST && RegularFileAt(host, path)) return;
    RaiseRuntimeError(PathError(err, host, Direction::kWrite), path);
  }
  recorder.AfterCreate(path, host);
  struct stat st;
  if (SysFstat(fd, &st) != 0) {
    // Not known as this run's, it could not be removed after a failure.
    int err = errno;
    SysClose(fd);
    (void)SysUnlink(host);
    RaiseRuntimeError(err == EACCES || err == EPERM ? kAccessDenied : kWriteError, path);
  }
  FreshFiles()[IdOf(st)] = host;
  if (SysClose(fd) != 0) RaiseRuntimeError(WriteError(errno), path);
}

void SetExitCleanup(void (*cleanup)()) { exitCleanup = cleanup; }

void RunExitCleanup() {
  if (void (*cleanup)() = exitCleanup) cleanup();
}

namespace {

// fdatasync of each appended file, or one syncfs of each file system that
// holds some: on the everyday run (one record onto each of 500 files) the
// benchmark found one syncfs the cheaper (bench/README.md). Without syncfs
// each file is flushed.
#if defined(__linux__)
FlushMethod flushMethod = FlushMethod::kFileSystem;
#else
FlushMethod flushMethod = FlushMethod::kEachFile;
#endif

// Opens the file the program appended to, without blocking; -1 when it is no
// longer there or another file took its place (nothing of this run's left to
// flush there), or when it cannot be opened (failure says why).
int OpenAppended(FileId id, const AppendedFile& file, FlushFailure& failure) {
  // A link in a history file's place was followed by the append: it is
  // followed here too, and the identity tells whether it is the same file.
  int fd = SysOpen(file.host, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT && failure.error == 0)
      failure = {PathError(errno, file.host, Direction::kWrite), file.path};
    return -1;
  }
  struct stat st;
  if (SysFstat(fd, &st) != 0) {
    if (failure.error == 0) failure = {PathError(errno, file.host, Direction::kWrite), file.path};
    SysClose(fd);
    return -1;
  }
  if (IdOf(st) != id) {
    SysClose(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ChangeRecorder& files_internal::RecorderOfUnflushedChanges() {
  return recorderOfUnflushed != nullptr ? *recorderOfUnflushed : NoChangeRecorder();
}

FlushFailure FlushAppendedFilesAsFarAsPossible(ChangeRecorder& recorder) {
  FlushFailure failure;
  // Taken off first: a runtime error raised while they are flushed must not
  // flush them again.
  std::vector<std::pair<FileId, AppendedFile>> files(AppendedFiles().begin(), AppendedFiles().end());
  AppendedFiles().clear();
  // In the order of their names, so that a failure names the same file on
  // every run.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.second.path < b.second.path; });
  // A file flushed alone is on disk before what the recorder wrote of its
  // appends, unless that goes first; a file system's flush takes both.
  if (!files.empty() && flushMethod == FlushMethod::kEachFile) {
    if (int error = recorder.BeforeFlush()) failure = {error, files.front().second.path};
  }
  std::set<dev_t> synced;
  for (const auto& [id, file] : files) {
    if (flushMethod == FlushMethod::kFileSystem && synced.count(id.first) != 0) continue;
    const int fd = OpenAppended(id, file, failure);
    if (fd < 0) continue;
    if (flushMethod == FlushMethod::kEachFile) {
      if (SysFdatasync(fd) != 0 && failure.error == 0) failure = {WriteError(errno), file.path};
    } else {
      // The whole file system of the file: every append there at once.
      synced.insert(id.first);
      if (SysSyncfs(fd) != 0 && failure.error == 0) {
        const std::string folder = SplitPath(file.path).dir;
        failure = {WriteError(errno), folder.empty() ? std::string("./") : folder};
      }
    }
    SysClose(fd);
  }
  ForgetRecorderWhenFlushed();
  return failure;
}

void FlushAppendedFiles(ChangeRecorder& recorder) {
  FlushFailure failure = FlushAppendedFilesAsFarAsPossible(recorder);
  if (failure.error != 0) RaiseRuntimeError(failure.error, failure.path);
}

void ForgetAppendedFiles() {
  AppendedFiles().clear();
  ForgetRecorderWhenFlushed();
}

void SetFlushMethod(FlushMethod method) {
#if defined(__linux__)
  flushMethod = method;
#else
  (void)method;
#endif
}
