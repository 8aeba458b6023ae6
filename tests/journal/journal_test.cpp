#include "journal/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "host/files.h"
#include "journal/undo.h"
#include "state/run_end.h"
#include "state/run_state.h"
#include "support/history_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

JournalEntry Kept(ChangeKind kind, std::string name, std::string saved, int64_t oldSize, int64_t keptFrom,
                  std::string bytes) {
  JournalEntry e;
  e.kind = kind;
  e.name = std::move(name);
  e.saved = std::move(saved);
  e.oldSize = oldSize;
  e.keptFrom = keptFrom;
  e.keptBytes = std::move(bytes);
  return e;
}

JournalEntry Entry(ChangeKind kind, std::string name, std::string second = {}) {
  JournalEntry e;
  e.kind = kind;
  e.name = std::move(name);
  if (kind == ChangeKind::kReplace) e.saved = std::move(second);
  if (kind == ChangeKind::kRename) e.newName = std::move(second);
  return e;
}

bool SameEntry(const JournalEntry& a, const JournalEntry& b) {
  return a.kind == b.kind && a.name == b.name && a.newName == b.newName && a.saved == b.saved &&
         a.oldSize == b.oldSize && a.keptFrom == b.keptFrom && a.keptBytes == b.keptBytes;
}

}  // namespace

TEST(JournalManifest, EveryKindOfEntryReadsBackAsWritten) {
  const std::string awkward = std::string("93\r\n%20 \x1a", 10) + std::string(1, '\0') + "\xff";
  const struct {
    const char* name;
    JournalEntry entry;
  } rows[] = {
      {"replace", Entry(ChangeKind::kReplace, "SP-H3.PRN", "17p2-1")},
      {"snapshot with kept bytes of every kind",
       Kept(ChangeKind::kSnapshot, "SP-H3.PRN", "17p2-1", 141, 128, awkward + "0")},
      {"snapshot where the link was refused",
       Kept(ChangeKind::kSnapshot, "$DJ.PRN", "", 12, 0, "930129,1,2\r\n")},
      {"append after an early mark",
       Kept(ChangeKind::kAppend, "SP-H3.PRN", "17p2-1", 300, 10, std::string(290, 'x'))},
      {"append to an empty file", Kept(ChangeKind::kAppend, "E.PRN", "", 0, 0, "")},
      {"create", Entry(ChangeKind::kCreate, "SP-M3.PRN")},
      {"rename", Entry(ChangeKind::kRename, "SPH.PRN", "SP-H3.PRN")},
      {"names with blanks and percent signs", Entry(ChangeKind::kRename, "A B%.PRN", "$ %41.PRN")},
      {"a name with control characters", Entry(ChangeKind::kCreate, "A\x01\t\r.PRN")},
  };
  for (const auto& row : rows) {
    std::string text = ManifestHeader("17p2") + EntryLine(row.entry);
    EXPECT_EQ(text.find('\n'), text.rfind('\n', text.size() - 2)) << row.name << ": one line per entry";
    Journal journal;
    ASSERT_EQ(ParseManifest(text, &journal), "") << row.name;
    EXPECT_EQ(journal.runTag, "17p2") << row.name;
    ASSERT_EQ(journal.entries.size(), 1u) << row.name;
    EXPECT_TRUE(SameEntry(journal.entries[0], row.entry)) << row.name << "\n" << text;
    EXPECT_FALSE(journal.finished) << row.name;
  }
}

TEST(JournalManifest, EndStateAndALineCutOffByAKill) {
  FileStamp kept{"SP-H3.PRN", true, 171, 1798027361003561575};
  FileStamp gone{"SPH.PRN", false, 0, 0};
  std::string text = ManifestHeader("t") + EntryLine(Entry(ChangeKind::kCreate, "A.PRN")) + StampLine(kept) +
                     StampLine(gone) + FinishedLine();
  Journal journal;
  ASSERT_EQ(ParseManifest(text, &journal), "");
  EXPECT_TRUE(journal.finished);
  ASSERT_EQ(journal.endState.size(), 2u);
  EXPECT_EQ(journal.endState[0].size, 171);
  EXPECT_EQ(journal.endState[0].mtimeNs, 1798027361003561575);
  EXPECT_FALSE(journal.endState[1].present);

  // A kill while an entry was written leaves it without its line end: its
  // change was never made.
  std::string cut =
      ManifestHeader("t") + EntryLine(Entry(ChangeKind::kCreate, "A.PRN")) + "append B.PRN - 10 0 12";
  ASSERT_EQ(ParseManifest(cut, &journal), "");
  EXPECT_EQ(journal.entries.size(), 1u);
  EXPECT_FALSE(journal.finished);
}

TEST(JournalManifest, RefusesWhatTheJournalNeverWrites) {
  const std::string header = ManifestHeader("t");
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"a parent folder", header + "append ../x - 0 0 \n"},
      {"a snapshot of a parent folder", header + "snapshot .. - 0 0 \n"},
      {"a snapshot kept outside the journal", header + "snapshot A.PRN ../A.PRN 0 0 \n"},
      {"an absolute path", header + "create /etc/passwd\n"},
      {"a path inside the folder", header + "create sub/SP-H3.PRN\n"},
      {"a slash written escaped", header + "create %2Fetc%2Fpasswd\n"},
      {"a backslash", header + "create ..\\x\n"},
      {"the folder itself", header + "create .\n"},
      {"a NUL written escaped", header + "create A%00B\n"},
      {"the parent as a rename target", header + "rename SPH.PRN ..\n"},
      {"a saved content outside the journal", header + "replace SP-H3.PRN ../../SP-H3.PRN\n"},
      {"a stamp of a path", header + "end ../x 1 2\n"},
      {"an escape cut short", header + "create A%4\n"},
      {"kept bytes that do not fit the sizes", header + "append A.PRN - 140 128 abc\n"},
      {"kept bytes beyond the old size", header + "snapshot A.PRN - 2 3 \n"},
      {"an unknown change", header + "delete A.PRN\n"},
      {"no header", "create A.PRN\n"},
      {"another version", "korvane-journal 9 t\n"},
      {"empty", ""},
  };
  for (const auto& row : rows) {
    Journal journal;
    EXPECT_NE(ParseManifest(row.text, &journal), "") << row.name;
  }
}

TEST(JournalManifest, UndoProgressBelongsToOneJournal) {
  std::string progress = UndoProgressHeader("run1") + UndoStepLine(4) + UndoStepLine(3) + "step 2";
  EXPECT_EQ(ParseUndoProgress(progress, "run1"), (std::vector<size_t>{4, 3}));
  EXPECT_TRUE(ParseUndoProgress(progress, "run2").empty());
}

// ---------------------------------------------------------------------------
// The journal kept by the write paths, and put back.

namespace {

const std::string kRecords = "930125,1,2,0.5,1.5,10,20\r\n930126,1,2,0.5,1.5,10,20\r\n";

class JournalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = tmp.Sub("hist/");
    // A file appended to twice then rewritten, one appended to after a
    // Ctrl-Z near its end, one after a Ctrl-Z far from it and then
    // rewritten, one renamed and appended to, an existing catalogue.
    before = {{"A.PRN", kRecords},
              {"Z.PRN", kRecords + std::string(1, '\x1a') + "old tail"},
              {"Y.PRN", kRecords + std::string(1, '\x1a') + std::string(300, 'y')},
              {"C.PRN", kRecords},
              {"Symbols.Lst", "List\r\n"}};
    WriteFolder(tmp.path() / "hist", before);
    ::chmod((tmp.path() / "hist" / "A.PRN").c_str(), 0640);
    InstallChangeRecorder(&JournalRecorder());
  }
  void TearDown() override {
    FinishJournal();
    InstallChangeRecorder(nullptr);
    ClearFileFaults();
    ReleaseHistoryLock();
  }

  // Every kind of change, through the files layer as a run makes them.
  void Changes() {
    AppendTextLine(folder + "A.PRN", "930127,1,2,0.5,1.5,10,20");
    AppendTextLine(folder + "A.PRN", "930128,1,2,0.5,1.5,10,20");
    AppendTextLine(folder + "Z.PRN", "930127,1,2,0.5,1.5,10,20");
    AppendTextLine(folder + "Y.PRN", "930127,1,2,0.5,1.5,10,20");
    ReplaceTextFile(folder + "A.PRN", {"930128,1,2,0.5,1.5,10,20"});
    ReplaceTextFile(folder + "Y.PRN", {"930128,1,2,0.5,1.5,10,20"});
    CreateEmptyFile(folder + "B.PRN");
    AppendTextLine(folder + "B.PRN", "930127,1,2,0.5,1.5,10,20");
    RenameFile(folder + "C.PRN", folder + "D.PRN");
    AppendTextLine(folder + "D.PRN", "930127,1,2,0.5,1.5,10,20");
    ReplaceTextFile(folder + "E.PRN", {"930127,1,2,0.5,1.5,10,20"});
    ReplaceTextFile(folder + "Symbols.Lst", {"List", "A"});
  }

  // Undoes the journal in the folder; the status, the console in out.
  int Undo() {
    ReleaseHistoryLock();
    ConsoleCapture console;
    RunState state;
    state.historyDir = folder;
    int status;
    try {
      status = UndoLastRun(state);
    } catch (const RunEnd& end) {
      status = end.status;
    }
    ReleaseHistoryLock();
    undoOutput = console.Text();
    return status;
  }

  mode_t ModeOf(const std::string& name) {
    struct stat st;
    return ::stat((tmp.path() / "hist" / name).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  TempDir tmp;
  std::string folder;
  FolderState before;
  std::string undoOutput;
};

}  // namespace

TEST_F(JournalFiles, EveryChangeIsPutBackByteForByte) {
  {
    ConsoleCapture console;
    LockHistoryDirectory(folder);
    BeginJournal(folder);
    Changes();
    FinishJournal();
  }
  ASSERT_NE(ReadFolder(tmp.path() / "hist"), before);
  LastRun lastRun;
  std::string problem;
  ASSERT_TRUE(ReadLastRun(folder, &lastRun, &problem));
  ASSERT_EQ(problem, "");
  // The snapshot covers appends and replacements of the files that were
  // there: entries follow only for what it cannot cover.
  std::vector<ChangeKind> kinds;
  for (const JournalEntry& e : lastRun.journal.entries) {
    if (e.kind != ChangeKind::kSnapshot) kinds.push_back(e.kind);
  }
  EXPECT_EQ(lastRun.journal.entries.size(), kinds.size() + before.size());
  EXPECT_EQ(kinds, (std::vector<ChangeKind>{ChangeKind::kAppend, ChangeKind::kCreate, ChangeKind::kRename,
                                            ChangeKind::kCreate}));
  EXPECT_TRUE(lastRun.journal.finished);
  EXPECT_EQ(lastRun.journal.endState.size(), 8u);

  EXPECT_EQ(Undo(), 0) << undoOutput;
  EXPECT_EQ(ReadFolder(tmp.path() / "hist"), before) << undoOutput;
  EXPECT_EQ(ListDir(tmp.path() / "hist"),
            (std::vector<std::string>{"A.PRN", "C.PRN", "Symbols.Lst", "Y.PRN", "Z.PRN"}));
  EXPECT_EQ(ModeOf("A.PRN"), 0640u);
  EXPECT_EQ(Undo(), 1);
  EXPECT_NE(undoOutput.find("Nothing to undo in " + folder), std::string::npos) << undoOutput;
}

TEST_F(JournalFiles, AFailureAtAnyStepLeavesNothingChangedUnrecorded) {
  struct Fault {
    FileOperation operation;
    int errnoValue;
    int status;
  };
  const Fault faults[] = {{FileOperation::kOpen, ENOSPC, kWriteError},
                          {FileOperation::kWrite, ENOSPC, kWriteError},
                          {FileOperation::kFsync, EIO, kWriteError},
                          {FileOperation::kRename, EROFS, kAccessDenied},
                          {FileOperation::kLink, ENOSPC, kWriteError}};
  for (const Fault& fault : faults) {
    int failures = 0;
    for (int nth = 1; nth <= 40; ++nth) {
      const std::string tag =
          "operation " + std::to_string(static_cast<int>(fault.operation)) + " call " + std::to_string(nth);
      fs::remove_all(tmp.path() / "hist");
      WriteFolder(tmp.path() / "hist", before);
      ::chmod((tmp.path() / "hist" / "A.PRN").c_str(), 0640);
      int status = 0;
      {
        ConsoleCapture console;
        LockHistoryDirectory(folder);
        BeginJournal(folder);
        InjectFileFault(fault.operation, nth, fault.errnoValue);
        try {
          Changes();
        } catch (const RunEnd& end) {
          status = end.status;
        }
        ClearFileFaults();
        FinishJournal();
        if (status != 0) {
          EXPECT_NE(console.Text().find("Runtime error " + std::to_string(status)), std::string::npos)
              << tag << console.Text();
        }
      }
      if (status == 0) continue;  // the fault fell after the last call
      ++failures;
      EXPECT_EQ(status, fault.status) << tag;
      if (fs::exists(tmp.path() / "hist" / ".korvane" / "journal")) {
        EXPECT_EQ(Undo(), 0) << tag << "\n" << undoOutput;
      }
      // Whatever was made before the failure is put back; the failed change
      // itself was never made unrecorded.
      EXPECT_EQ(ReadFolder(tmp.path() / "hist"), before) << tag << "\n" << undoOutput;
      EXPECT_EQ(ListDir(tmp.path() / "hist"),
                (std::vector<std::string>{"A.PRN", "C.PRN", "Symbols.Lst", "Y.PRN", "Z.PRN"}))
          << tag;
    }
    EXPECT_GE(failures, 2) << "operation " << static_cast<int>(fault.operation);
  }
}

TEST_F(JournalFiles, AFailedFirstEntryKeepsTheJournalOfTheRunBefore) {
  {
    ConsoleCapture console;
    LockHistoryDirectory(folder);
    BeginJournal(folder);
    AppendTextLine(folder + "A.PRN", "930127,1,2,0.5,1.5,10,20");
    FinishJournal();
  }
  const FolderState afterFirst = ReadFolder(tmp.path() / "hist");
  {
    ConsoleCapture console;
    BeginJournal(folder);
    InjectFileFault(FileOperation::kWrite, 1, ENOSPC);
    try {
      AppendTextLine(folder + "C.PRN", "930127,1,2,0.5,1.5,10,20");
      ADD_FAILURE() << "the append was made without its entry";
    } catch (const RunEnd& end) {
      EXPECT_EQ(end.status, kWriteError);
    }
    FinishJournal();
    EXPECT_NE(console.Text().find("The journal " + folder + ".korvane/ cannot be written, so " + folder +
                                  "C.PRN is left as it was.\nRuntime error 101: disk write error: " + folder +
                                  "C.PRN\n"),
              std::string::npos)
        << console.Text();
  }
  EXPECT_EQ(ReadFolder(tmp.path() / "hist"), afterFirst);
  EXPECT_EQ(Undo(), 0) << undoOutput;
  EXPECT_EQ(ReadFolder(tmp.path() / "hist"), before);
}

TEST_F(JournalFiles, WhereHardLinksAreRefusedTheOldContentIsCopied) {
  fs::remove_all(tmp.path() / "hist");
  before = {{"A.PRN", kRecords}};
  WriteFolder(tmp.path() / "hist", before);
  ::chmod((tmp.path() / "hist" / "A.PRN").c_str(), 0640);
  {
    ConsoleCapture console;
    LockHistoryDirectory(folder);
    BeginJournal(folder);
    // Neither the snapshot's link nor the replacement's.
    InjectFileFault(FileOperation::kLink, 1, EPERM);
    AppendTextLine(folder + "A.PRN", "930127,1,2,0.5,1.5,10,20");
    InjectFileFault(FileOperation::kLink, 1, EPERM);
    ReplaceTextFile(folder + "A.PRN", {"930128,1,2,0.5,1.5,10,20"});
    FinishJournal();
  }
  LastRun lastRun;
  std::string problem;
  ASSERT_TRUE(ReadLastRun(folder, &lastRun, &problem));
  ASSERT_EQ(lastRun.journal.entries.size(), 2u);
  EXPECT_EQ(lastRun.journal.entries[0].saved, "");
  ASSERT_EQ(lastRun.journal.entries[1].kind, ChangeKind::kReplace);
  struct stat st;
  ASSERT_EQ(::stat((tmp.path() / "hist" / ".korvane" / lastRun.journal.entries[1].saved).c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u) << "a copy, not a link";
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Undo(), 0) << undoOutput;
  EXPECT_EQ(ReadFolder(tmp.path() / "hist"), before);
  EXPECT_EQ(ModeOf("A.PRN"), 0640u);
}

TEST_F(JournalFiles, AJournalPlaceTakenByAFileStopsTheChange) {
  WriteFile(tmp.path() / "hist" / ".korvane", "not a folder");
  before[".korvane"] = "not a folder";
  ConsoleCapture console;
  LockHistoryDirectory(folder);
  BeginJournal(folder);
  int status = 0;
  try {
    ReplaceTextFile(folder + "A.PRN", {"930128,1,2,0.5,1.5,10,20"});
  } catch (const RunEnd& end) {
    status = end.status;
  }
  FinishJournal();
  EXPECT_EQ(status, kAccessDenied);
  EXPECT_NE(console.Text().find("Runtime error 5: access denied: " + folder + "A.PRN"), std::string::npos)
      << console.Text();
  EXPECT_EQ(ReadFolder(tmp.path() / "hist"), before);
  EXPECT_EQ(ListDir(tmp.path() / "hist"),
            (std::vector<std::string>{".korvane", "A.PRN", "C.PRN", "Symbols.Lst", "Y.PRN", "Z.PRN"}));
}
