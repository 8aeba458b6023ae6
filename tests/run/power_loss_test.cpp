// A run and its undo, the power lost right before each flush they make:
// the folder is rebuilt as the disk would hold it then, and the undo after
// it gives the folder before the run or the run's whole result, never a mix
// that loses a record.
//
// The disk as the model keeps it (after the fault injection env of a known
// key-value store): at the start, the folder as it is; from then on a file's
// content as of its last fsync or fdatasync (or a syncfs of its file
// system), and a folder's entries (name, inode) as of its last fsync. So a
// write, a cut, a create, a link, an unlink or a rename not made durable is
// forgotten, a rename onto an existing name included (Linux may lose one
// without the folder's fsync): the name is back on the inode it named, with
// that inode's durable content, and a file whose name was durable but whose
// content never was is empty. Nothing is durable but by a flush, so every
// moment between two flushes leaves the same disk: the power is lost right
// before each flush, and once after the run's end.
// Its limits: times and modes are kept as the last flush of the file found
// them (fdatasync is taken to keep the time too); no write is torn or
// reordered within a file; an entry the loss leaves as it was is left in
// place, with its inode and change time, but the rebuilt files are new
// inodes (the undo then knows them by their checksums, as after a real loss
// it may by their times); inodes are told apart by number, so the folder is
// on a memory file system, which does not reuse them within a run.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/host.h"
#include "run/run.h"
#include "support/folder_tree.h"
#include "support/history_fixture.h"
#include "support/in_process_run.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::CrLfLines;
using testing_support::FolderState;

namespace {

class Disk {
 public:
  // Everything under root is on the disk to begin with.
  explicit Disk(const fs::path& root) : root_(fs::absolute(root)) {
    struct stat st;
    if (::stat(root_.c_str(), &st) != 0) throw std::runtime_error("no folder " + root_.string());
    dev_ = st.st_dev;
    rootIno_ = st.st_ino;
    SyncTree(root_);
  }

  // Told of each call before it is made: a flush that the call makes durable.
  void Before(const FileCall& call) {
    if (call.operation != FileOperation::kFsync || call.fd < 0) return;
    struct stat st;
    if (::fstat(call.fd, &st) != 0 || st.st_dev != dev_) return;
    if (call.fileSystem) {
      SyncTree(root_);
    } else {
      Sync(FdPath(call.fd), st);
    }
  }

  // The folder as the disk holds it: root itself is kept (a journal knows
  // its folder by its identity), everything in it made again.
  void LosePower() {
    std::map<ino_t, fs::path> made;
    Restore(rootIno_, root_, &made);
  }

 private:
  struct Entry {
    std::string name;
    ino_t ino;
    char kind;  // 'f', 'd', 'l'
    std::string target;
  };
  struct File {
    std::string bytes;
    struct timespec mtime;
    mode_t mode;
  };

  static fs::path FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

  void Sync(const fs::path& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      std::vector<Entry>& entries = dirs_[st.st_ino];
      entries.clear();
      DIR* d = ::opendir(path.c_str());
      if (d == nullptr) throw std::runtime_error("opendir failed: " + path.string());
      while (const struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat es;
        if (::fstatat(::dirfd(d), name.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
        Entry entry{name, es.st_ino, S_ISDIR(es.st_mode) ? 'd' : S_ISLNK(es.st_mode) ? 'l' : 'f', {}};
        if (entry.kind == 'l') entry.target = fs::read_symlink(path / name).string();
        entries.push_back(entry);
      }
      ::closedir(d);
    } else if (S_ISREG(st.st_mode)) {
      files_[st.st_ino] = File{testing_support::ReadFile(path), st.st_mtim, st.st_mode & 07777};
    }
  }

  void SyncTree(const fs::path& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return;
    Sync(dir, st);
    if (!S_ISDIR(st.st_mode)) return;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_symlink()) SyncTree(entry.path());
    }
  }

  // Makes a kept folder's entries as the disk holds them. An entry that
  // names the inode it named at its folder's last flush, a file with the
  // bytes, time and mode of that inode's last flush, is left as it is, as a
  // power loss leaves it: its inode and change time with it.
  void Restore(ino_t dirIno, const fs::path& dir, std::map<ino_t, fs::path>* made) {
    static const std::vector<Entry> kNone;
    auto entries = dirs_.find(dirIno);
    const std::vector<Entry>& durable = entries == dirs_.end() ? kNone : entries->second;
    std::set<std::string> kept;
    for (const Entry& entry : durable) {
      const fs::path path = dir / entry.name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || st.st_ino != entry.ino) continue;
      bool same = false;
      if (entry.kind == 'd') {
        same = S_ISDIR(st.st_mode);
      } else if (entry.kind == 'l') {
        same = S_ISLNK(st.st_mode) && fs::read_symlink(path).string() == entry.target;
      } else if (auto file = files_.find(entry.ino); file != files_.end() && S_ISREG(st.st_mode)) {
        same = st.st_mtim.tv_sec == file->second.mtime.tv_sec &&
               st.st_mtim.tv_nsec == file->second.mtime.tv_nsec &&
               (st.st_mode & 07777) == file->second.mode &&
               testing_support::ReadFile(path) == file->second.bytes;
        if (same) (*made)[entry.ino] = path;
      }
      if (same) kept.insert(entry.name);
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (kept.count(entry.path().filename().string()) == 0) fs::remove_all(entry.path(), ec);
    }
    for (const Entry& entry : durable) {
      if (entry.kind == 'd' && kept.count(entry.name) != 0) Restore(entry.ino, dir / entry.name, made);
    }
    std::vector<Entry> rest;
    for (const Entry& entry : durable) {
      if (kept.count(entry.name) == 0) rest.push_back(entry);
    }
    MakeEntries(rest, dir, made);
  }

  void Make(ino_t dirIno, const fs::path& dir, std::map<ino_t, fs::path>* made) {
    auto entries = dirs_.find(dirIno);
    if (entries == dirs_.end()) return;  // a folder whose entries never were durable: empty
    MakeEntries(entries->second, dir, made);
  }

  void MakeEntries(const std::vector<Entry>& entries, const fs::path& dir, std::map<ino_t, fs::path>* made) {
    for (const Entry& entry : entries) {
      const fs::path path = dir / entry.name;
      if (entry.kind == 'd') {
        fs::create_directory(path);
        Make(entry.ino, path, made);
      } else if (entry.kind == 'l') {
        fs::create_symlink(entry.target, path);
      } else if (auto it = made->find(entry.ino); it != made->end()) {
        fs::create_hard_link(it->second, path);
      } else {
        auto file = files_.find(entry.ino);
        testing_support::WriteFile(path, file == files_.end() ? std::string() : file->second.bytes);
        if (file != files_.end()) {
          ::chmod(path.c_str(), file->second.mode);
          const struct timespec times[2] = {file->second.mtime, file->second.mtime};
          ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
        (*made)[entry.ino] = path;
      }
    }
  }

  fs::path root_;
  dev_t dev_ = 0;
  ino_t rootIno_ = 0;
  std::map<ino_t, File> files_;
  std::map<ino_t, std::vector<Entry>> dirs_;
};

using testing_support::RunInProcess;
using testing_support::RunOutcome;
using testing_support::SweepFolder;

// The run in a child process whose power is lost right before its flush
// number `flush` (counted from 1), or after its end when it makes fewer:
// false then.
bool RunLosingPowerAt(const std::vector<std::string>& params, int flush) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ClearFileFaults();
    Disk disk("hist");
    int flushes = 0;
    ObserveFileCalls([&](const FileCall& call) {
      if (call.operation == FileOperation::kFsync && ++flushes == flush) {
        disk.LosePower();
        ::raise(SIGKILL);
      }
      disk.Before(call);
    });
    RunKorvane(params, ProcessHost());
    ObserveFileCalls(nullptr);
    disk.LosePower();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return false;
  if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
    throw std::runtime_error("the child ended with status " + std::to_string(status));
  return true;
}

// The folder as the trader sees it: every file but the journal's.
FolderState Visible() {
  FolderState state;
  for (const auto& [name, entry] : testing_support::ReadTree("hist")) {
    if (name == ".korvane" || name.starts_with(".korvane/")) continue;
    state[name] = entry.kind == 'f' ? entry.bytes : "<not a file>";
  }
  return state;
}

// Each file of a folder told against the folder before the run and after it.
std::string Against(const FolderState& now, const FolderState& before, const FolderState& whole) {
  std::set<std::string> names;
  for (const FolderState* state : {&now, &before, &whole}) {
    for (const auto& [name, bytes] : *state) names.insert(name);
  }
  std::string text;
  for (const std::string& name : names) {
    auto is = now.find(name);
    auto was = before.find(name);
    auto will = whole.find(name);
    std::string how;
    if (is == now.end()) {
      how = "missing";
    } else if (was != before.end() && is->second == was->second) {
      how = "as before";
    } else if (will != whole.end() && is->second == will->second) {
      how = "as the run left it";
    } else {
      how = is->second.empty() ? "empty" : std::to_string(is->second.size()) + " bytes of neither";
    }
    text += (text.empty() ? "" : ", ") + name + " " + how;
  }
  return text;
}

// The undo's last line that says something.
std::string LastLine(const std::string& out) {
  std::string line;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string one = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!one.empty()) line = one;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return line;
}

// Findings of a sweep, one line per loss that left something wrong,
// reported as one failure so that one fault does not hide the others.
class Findings {
 public:
  void Add(const std::string& what) {
    ++count_;
    if (count_ <= 12) text_ += what + "\n";
  }
  void Report(const std::string& sweep, int losses) {
    std::cout << sweep << ": " << losses << " power losses\n";
    EXPECT_EQ(count_, 0) << sweep << ": " << count_ << " of " << losses << " power losses went wrong:\n"
                         << text_;
  }

 private:
  std::string text_;
  int count_ = 0;
};

// The fixture of the kill sweep: appends, a creation (-a), the catalogue
// created, and a rewrite by the final stage.
void Lay() {
  std::error_code ec;
  fs::remove_all("hist", ec);
  testing_support::WriteFolder("hist",
                               {{"SP-H3.PRN", CrLfLines({"930127,435.5,437.0,434.9,436.2,47000,158000",
                                                         "930125,435.1,437.2,434.1,436.0,46000,157000"})},
                                {"KW-H3.PRN", CrLfLines({"930127,335.5,337.0,334.9,336.2,7000,8000"})}});
  testing_support::WriteFolder(
      ".", {{"DATA0128.PRT",
             CrLfLines({"SPH  01/28/93  438.700  438.700  435.800  437.200      45355        162000",
                        "KWH  01/28/93  340.700  340.700  337.800  339.200      5355          2000"})},
            {"DATA0129.PRT",
             CrLfLines({"SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000",
                        "SPM  01/29/93  441.700  441.700  438.800  440.200      15355         62000",
                        "KWH  01/29/93  341.700  341.700  338.800  340.200      5355          2000"})}});
}

const std::vector<std::string> kRun = {"DATA*.PRT", "hist/", "-a"};

}  // namespace

// Appends made durable by one flush of the file system, as on Linux, and
// file by file, as elsewhere.
TEST(PowerLoss, ARunLosingPowerAtAnyFlushIsUndoneOrWhole) {
  for (const FlushMethod method : {FlushMethod::kFileSystem, FlushMethod::kEachFile}) {
    SetFlushMethod(method);
    const std::string sweep = method == FlushMethod::kFileSystem ? "run" : "run, each file flushed";
    SweepFolder folder("power");
    Lay();
    const FolderState before = Visible();
    ClearFileFaults();
    ASSERT_EQ(RunInProcess(kRun).status, 0);
    const FolderState whole = Visible();
    ASSERT_NE(whole, before);
    Findings findings;
    int losses = 0;
    for (int flush = 1;; ++flush) {
      Lay();
      const bool midway = RunLosingPowerAt(kRun, flush);
      ++losses;
      const std::string tag =
          midway ? "lost before flush " + std::to_string(flush) : "lost after the run's end";
      const FolderState lost = Visible();
      // A run that ended has all it did on the disk.
      if (!midway && lost != whole) findings.Add(tag + ": the disk holds " + Against(lost, before, whole));
      const RunOutcome undo = RunInProcess({"--undo", "hist/"});
      const FolderState now = Visible();
      if (now != before && now != whole) {
        findings.Add(tag + ": the disk held " + Against(lost, before, whole) + "; after the undo " +
                     Against(now, before, whole) + "; it said: " + LastLine(undo.out));
      }
      if (!midway) break;
    }
    EXPECT_GT(losses, 5);
    findings.Report(sweep, losses);
  }
  SetFlushMethod(FlushMethod::kFileSystem);
}

TEST(PowerLoss, AnUndoLosingPowerAtAnyFlushIsFinishedByTheNext) {
  SweepFolder folder("power");
  Lay();
  const FolderState before = Visible();
  Findings findings;
  int losses = 0;
  for (int flush = 1;; ++flush) {
    Lay();
    ClearFileFaults();
    ASSERT_EQ(RunInProcess(kRun).status, 0);
    const FolderState whole = Visible();
    const bool midway = RunLosingPowerAt({"--undo", "hist/"}, flush);
    ++losses;
    const std::string tag =
        midway ? "lost before flush " + std::to_string(flush) : "lost after the undo's end";
    const FolderState lost = Visible();
    if (!midway && lost != before) findings.Add(tag + ": the disk holds " + Against(lost, before, whole));
    std::string said;
    for (int i = 0; i < 3; ++i) {
      const RunOutcome undo = RunInProcess({"--undo", "hist/"});
      said = LastLine(undo.out);
      if (undo.status != 0) break;
    }
    if (Visible() != before) {
      findings.Add(tag + ": the disk held " + Against(lost, before, whole) + "; after the undos " +
                   Against(Visible(), before, whole) + "; the last said: " + said);
    }
    if (!midway) break;
  }
  EXPECT_GT(losses, 3);
  findings.Report("undo", losses);
}
