// The journal's order of durable steps: each rename or link that a later
// change relies on is followed by an fsync of its folder before that change,
// whatever the file system, and a folder fsync that fails ends the run with
// the write error and loses nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/host.h"
#include "journal/journal.h"
#include "journal/undo.h"
#include "state/run_end.h"
#include "state/run_state.h"
#include "support/history_fixture.h"
#include "support/irregular_entries.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const std::string kRecords = "930125,1,2,0.5,1.5,10,20\r\n930126,1,2,0.5,1.5,10,20\r\n";

// What the folders hold right before one call of the seam.
struct Event {
  FileOperation operation;
  bool journalFolder;  // .korvane/ is there
  bool runFolder;      // its first run folder is there
  bool manifestNamed;  // the run's manifest has its name
  int savedLinks;      // old contents kept in the run folder
  int changedHistory;  // history files no longer as before the run
};

// The steps of one run whose durability later steps rely on: the call that
// makes each, and the call that relies on it.
struct Steps {
  size_t journalFolderMade, runFolderMade, manifestNamed, firstChange, lastLink, firstRename, lastRename,
      endMark;
};

class JournalDurability : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = tmp.Sub("hist/");
    before = {{"A.PRN", kRecords}, {"B.PRN", kRecords}, {"C.PRN", kRecords}, {"D.PRN", kRecords}};
    WriteFolder(tmp.path() / "hist", before);
  }
  void TearDown() override {
    ClearFileFaults();
    DeferFolderSyncs(false);
    FinishJournal();
    ReleaseHistoryLock();
  }

  Event Look(FileOperation operation) const {
    const fs::path hist = tmp.path() / "hist";
    // The run's folder takes its run name with its manifest; it is made
    // under a name of its own first.
    fs::path run = hist / ".korvane" / "run-00000001";
    std::error_code ec;
    if (!fs::exists(run)) {
      for (const auto& entry : fs::directory_iterator(hist / ".korvane", ec)) {
        if (entry.path().filename().string().starts_with("new-")) run = entry.path();
      }
    }
    Event e{operation, fs::exists(hist / ".korvane"), fs::exists(run), fs::exists(run / "journal"), 0, 0};
    for (const auto& entry : fs::directory_iterator(run, ec)) {
      if (entry.path().filename().string()[0] == 's' && entry.path().filename() != "slots") ++e.savedLinks;
    }
    for (const auto& [name, bytes] : before) {
      if (ReadFile(hist / name) != bytes) ++e.changedHistory;
    }
    return e;
  }

  // Every call of the kinds that make entries, write or flush, in order.
  void Observe() {
    const FileOperation kinds[] = {FileOperation::kMkdir, FileOperation::kLink, FileOperation::kRename,
                                   FileOperation::kFsync, FileOperation::kWrite};
    for (size_t k = 0; k < 5; ++k) {
      observers[k] = [this, k, operation = kinds[k]] {
        events.push_back(Look(operation));
        OnFileCall(operation, 1, observers[k]);
      };
      OnFileCall(kinds[k], 1, observers[k]);
    }
  }

  // A run's day as the run makes it: an append, then a final stage that
  // rewrites three files, the renames' folder fsyncs held for its end.
  // The status the run ended with (0 when it went to its end).
  int Run() {
    ConsoleCapture console;
    int status = 0;
    LockHistoryDirectory(folder);
    BeginJournal(folder);
    DeferFolderSyncs(true);
    try {
      journalHost.AppendTextLine(folder + "A.PRN", "930127,1,2,0.5,1.5,10,20");
      for (const char* name : {"B.PRN", "C.PRN", "D.PRN"})
        journalHost.ReplaceTextFile(folder + name, {"930126,1,2,0.5,1.5,10,20", "930127,1,2,0.5,1.5,10,20"});
      journalHost.SyncPendingFolders();
      journalHost.FlushAppendedFiles();
    } catch (const RunEnd& end) {
      status = end.status;
    }
    DeferFolderSyncs(false);
    FinishJournal();
    ClearFileFaults();
    ReleaseHistoryLock();
    output = console.Text();
    return status;
  }

  int Undo() {
    ConsoleCapture console;
    RunState state;
    state.host = &ProcessHost();
    state.historyDir = folder;
    int status;
    try {
      status = UndoLastRun(state);
    } catch (const RunEnd& end) {
      status = end.status;
    }
    ReleaseHistoryLock();
    output += console.Text();
    return status;
  }

  // The call that made what is seen true: the one before the first event
  // (or the end) that sees it.
  size_t MadeBy(const std::function<bool(const Event&)>& seen) const {
    for (size_t i = 0; i < events.size(); ++i) {
      if (seen(events[i])) return i - 1;
    }
    return events.size() - 1;
  }
  // The fsyncs made after call from and before call to.
  std::vector<size_t> FsyncsBetween(size_t from, size_t to) const {
    std::vector<size_t> fsyncs;
    for (size_t i = from + 1; i < to && i < events.size(); ++i) {
      if (events[i].operation == FileOperation::kFsync) fsyncs.push_back(i);
    }
    return fsyncs;
  }
  // Which fsync of the run call i is, counted as the seam counts.
  int FsyncOrdinal(size_t i) const {
    int n = 0;
    for (size_t k = 0; k <= i; ++k) n += events[k].operation == FileOperation::kFsync;
    return n;
  }

  // The steps of the run observed, with a look after its last call.
  Steps Find() {
    events.push_back(Look(FileOperation::kOpen));
    Steps s{};
    s.journalFolderMade = MadeBy([](const Event& e) { return e.journalFolder; });
    s.runFolderMade = MadeBy([](const Event& e) { return e.runFolder; });
    s.manifestNamed = MadeBy([](const Event& e) { return e.manifestNamed; });
    s.firstChange = MadeBy([](const Event& e) { return e.changedHistory >= 1; });
    s.firstRename = MadeBy([](const Event& e) { return e.changedHistory >= 2; });
    s.lastRename = MadeBy([](const Event& e) { return e.changedHistory >= 4; });
    s.lastLink = 0;
    for (size_t i = 0; i < s.firstRename; ++i) {
      if (events[i].operation == FileOperation::kLink) s.lastLink = i;
    }
    s.endMark = events.size() - 1;
    while (s.endMark > 0 && events[s.endMark].operation != FileOperation::kWrite) --s.endMark;
    return s;
  }

  TempDir tmp;
  std::string folder;
  JournalHost journalHost{ProcessHost()};
  FolderState before;
  std::vector<Event> events;
  std::function<void()> observers[5];
  std::string output;
};

}  // namespace

TEST_F(JournalDurability, EachRenameOrLinkIsFlushedBeforeTheStepThatReliesOnIt) {
  Observe();
  ASSERT_EQ(Run(), 0) << output;
  const Steps s = Find();
  ASSERT_LT(s.journalFolderMade, s.runFolderMade);
  ASSERT_LT(s.manifestNamed, s.firstChange);
  ASSERT_EQ(events[s.firstChange].operation, FileOperation::kWrite);
  ASSERT_EQ(events[s.firstRename].operation, FileOperation::kRename);
  ASSERT_GT(s.lastLink, s.firstChange) << "the links wait for the first replacement";

  // .korvane/ is on disk in the history folder before a run folder in it counts.
  EXPECT_EQ(FsyncsBetween(s.journalFolderMade, s.runFolderMade).size(), 1u);
  // The manifest's name (its run folder) and the run folder (.korvane/)
  // before the first change.
  EXPECT_GE(FsyncsBetween(s.manifestNamed, s.firstChange).size(), 2u);
  // Every old content the final stage relies on is linked before its first
  // rename, and the links are flushed with one fsync of the run folder: the
  // three renames share it (each replacement's own fsync is its file's).
  // The file only appended to is not linked: its old content is the start
  // of its bytes, which an undo cuts back to in place.
  EXPECT_EQ(events[s.firstRename].savedLinks, 3);
  EXPECT_EQ(FsyncsBetween(s.lastLink, s.firstRename).size(), 1u);
  EXPECT_EQ(FsyncsBetween(s.firstChange, s.lastRename).size(), 1u + 3u);
  // The renames themselves share the history folder's fsync, before the
  // run's end is written in its journal.
  EXPECT_GE(FsyncsBetween(s.lastRename, s.endMark).size(), 1u);

  // Links made at the snapshot: one fsync before the first change covers them.
  SetSnapshotLinksForTests(true);
  fs::remove_all(tmp.path() / "hist");
  WriteFolder(tmp.path() / "hist", before);
  events.clear();
  Observe();
  ASSERT_EQ(Run(), 0) << output;
  SetSnapshotLinksForTests(false);
  const Steps e = Find();
  EXPECT_LT(e.lastLink, e.manifestNamed);
  EXPECT_EQ(events[e.manifestNamed + 1].savedLinks, 4);
  EXPECT_GE(FsyncsBetween(e.manifestNamed, e.firstChange).size(), 2u);
  EXPECT_EQ(FsyncsBetween(e.firstChange, e.lastRename).size(), 3u) << "no link waits for a replacement";
}

TEST_F(JournalDurability, AFailedFolderFsyncIsTheWriteErrorAndLosesNothing) {
  Observe();
  ASSERT_EQ(Run(), 0) << output;
  const Steps s = Find();
  ASSERT_EQ(FsyncsBetween(s.journalFolderMade, s.runFolderMade).size(), 1u);
  ASSERT_GE(FsyncsBetween(s.manifestNamed, s.firstChange).size(), 2u);
  ASSERT_EQ(FsyncsBetween(s.lastLink, s.firstRename).size(), 1u);
  ASSERT_GE(FsyncsBetween(s.lastRename, s.endMark).size(), 1u);
  struct Row {
    const char* what;
    size_t call;
    int changedAfter;  // history files the run changed before it stopped
  };
  const std::vector<Row> rows = {
      {"the history folder's, after .korvane/ is made",
       FsyncsBetween(s.journalFolderMade, s.runFolderMade)[0], 0},
      {"the run folder's, after the manifest is named", FsyncsBetween(s.manifestNamed, s.firstChange)[0], 0},
      {".korvane/'s, after the run folder is made", FsyncsBetween(s.manifestNamed, s.firstChange)[1], 0},
      {"the run folder's, after the links", FsyncsBetween(s.lastLink, s.firstRename)[0], 1},
      {"the history folder's, after the renames", FsyncsBetween(s.lastRename, s.endMark)[0], 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(tmp.path() / "hist");
    WriteFolder(tmp.path() / "hist", before);
    events.clear();
    InjectFileFault(FileOperation::kFsync, FsyncOrdinal(row.call), EIO);
    EXPECT_EQ(Run(), kWriteError) << output;
    EXPECT_NE(output.find("Runtime error 101: disk write error: "), std::string::npos) << output;
    // Each file old or new, whole, and no temporary file left.
    const FolderState now = ReadFolder(tmp.path() / "hist");
    EXPECT_EQ(now.size(), before.size()) << DescribeTree(tmp.path() / "hist");
    int changed = 0;
    for (const auto& [name, bytes] : before) changed += now.at(name) != bytes;
    EXPECT_EQ(changed, row.changedAfter);
    if (row.changedAfter == 0) {
      // Stopped before its first change: no journal of it is left.
      EXPECT_FALSE(fs::exists(tmp.path() / "hist" / ".korvane")) << DescribeTree(tmp.path() / "hist");
      continue;
    }
    EXPECT_EQ(Undo(), 0) << output;
    EXPECT_EQ(ReadFolder(tmp.path() / "hist"), before) << output;
  }
}

TEST_F(JournalDurability, WhereLinksAreRefusedEachOldContentIsCopiedAndFlushedBeforeItsRename) {
  Observe();
  InjectFileFault(FileOperation::kLink, 1, EXDEV, 1000);
  ASSERT_EQ(Run(), 0) << output;
  const Steps s = Find();
  // Each of the three: its file's fsync, its copy's, and the run folder's.
  EXPECT_EQ(FsyncsBetween(s.firstChange, s.lastRename).size(), 3u * 3u);
  EXPECT_EQ(events[s.lastRename].savedLinks, 3) << "copies of the files replaced only";
  EXPECT_EQ(Undo(), 0) << output;
  EXPECT_EQ(ReadFolder(tmp.path() / "hist"), before) << output;
}
