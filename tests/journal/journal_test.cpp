/*
 * Checks the journal's text formats one by one, then the journal as a whole, by making real
 * changes in a temporary history folder and taking them back. The first tests build sealed texts
 * and feed them to the parsers, whole and damaged. The JournalFiles tests follow one path: lock
 * the folder, begin a journal, change files through a recording host, finish the journal, undo,
 * and compare the folder with its contents from before. The lock, the open journal, the file
 * faults and the link mode outlive a test object, so the fixture resets them after each test.
 * Record counting is checked last.
 */
#include "journal/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/host.h"
#include "journal/undo.h"
#include "state/run_end.h"
#include "state/run_state.h"
#include "support/history_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// A manifest of these texts, each line sealed as the journal seals it.
std::string Sealed(const std::vector<std::string>& texts) {
  // The chain starts at 0 and is carried from line to line, so a line's seal depends on the lines
  // before it. Texts sealed by two calls and then joined do not make one manifest, which the row
  // "lines sealed apart" relies on.
  uint32_t chain = 0;
  std::string out;
  for (const std::string& text : texts) out += SealedLine(text, &chain);
  return out;
}

// The second name goes where the kind needs it: the saved content of a replacement or the new name
// of a rename. For the other kinds it is dropped, and a test sets further fields itself.
JournalEntry Entry(ChangeKind kind, std::string name, std::string second = {}) {
  JournalEntry e;
  e.kind = kind;
  e.name = std::move(name);
  if (kind == ChangeKind::kReplace) {
    e.saved = std::move(second);
    // Size and checksum have to describe the same content: "old content!" is 12 bytes long.
    e.savedSize = 12;
    e.savedCrc = Checksum("old content!");
  }
  if (kind == ChangeKind::kRename) e.newName = std::move(second);
  return e;
}

}  // namespace

// Writes one manifest of eight lines and reads it back, with awkward bytes in the names so that
// the escaping is tested along with the fields.
TEST(JournalManifest, EveryKindOfLineReadsBackAsWritten) {
  // A blank separates the fields of a line and % begins an escape, so a name holding both comes
  // back whole only if it is escaped when written and unescaped when read.
  JournalEntry snapshot = Entry(ChangeKind::kSnapshot, "A B%~.PRN");
  snapshot.saved = "s1";
  snapshot.oldSize = 300;
  snapshot.mtimeNs = 1234567890123456789;
  snapshot.link = true;
  snapshot.linkText = "../out side/A~%.PRN";
  snapshot.targetDevice = 2050;
  snapshot.targetInode = 4242;
  snapshot.fileInode = 4242;
  snapshot.ctimeNs = 1234567890987654321;
  JournalEntry cut = Entry(ChangeKind::kAppend, "Z.PRN");
  cut.oldSize = 12;
  // The kept bytes are the tail an append cut off: from 8 to the old size of 12 makes the 4 bytes
  // below. They hold a line end and a blank, which would break the line if written as they are.
  // The length is given so that it does not depend on how the literal ends.
  cut.keptFrom = 8;
  cut.keptBytes = std::string("\x1a\r\n ", 4);
  FileNote note{2, 2049, 77, 345, 11, 12};
  // The header's last number promises one snapshot line. The end mark counts the lines above it:
  // the header, five entries and one note make 7.
  std::string text = Sealed(
      {HeaderText("17p2", 2049, 99, 1), EntryText(snapshot), EntryText(cut),
       EntryText(Entry(ChangeKind::kReplace, "R.PRN", "s2")), EntryText(Entry(ChangeKind::kCreate, "N.PRN")),
       EntryText(Entry(ChangeKind::kRename, "O.PRN", "P.PRN")), NoteText(note), FinishedText(7, 12)});
  Journal journal;
  // ParseManifest answers with an empty text when the manifest is good and with the damage in
  // words when it is not, so a failure here prints the reason.
  ASSERT_EQ(ParseManifest(text, &journal), "");
  EXPECT_EQ(journal.runTag, "17p2");
  EXPECT_EQ(journal.folderDevice, 2049u);
  EXPECT_EQ(journal.folderInode, 99u);
  ASSERT_EQ(journal.entries.size(), 5u);
  const JournalEntry& s = journal.entries[0];
  EXPECT_EQ(s.name, "A B%~.PRN");
  EXPECT_EQ(s.saved, "s1");
  EXPECT_EQ(s.oldSize, 300);
  EXPECT_EQ(s.mtimeNs, 1234567890123456789);
  EXPECT_TRUE(s.link);
  EXPECT_EQ(s.linkText, "../out side/A~%.PRN");
  EXPECT_EQ(s.targetDevice, 2050u);
  EXPECT_EQ(s.targetInode, 4242u);
  EXPECT_EQ(s.fileInode, 4242u);
  EXPECT_EQ(s.ctimeNs, 1234567890987654321);
  EXPECT_EQ(s.line, 2u);
  EXPECT_EQ(journal.entries[1].keptBytes, cut.keptBytes);
  EXPECT_EQ(journal.entries[2].savedCrc, Checksum("old content!"));
  EXPECT_EQ(journal.entries[4].newName, "P.PRN");
  ASSERT_EQ(journal.notes.size(), 1u);
  EXPECT_EQ(journal.notes[0].ctimeNs, 12);
  EXPECT_TRUE(journal.finished);
  // This is the second number of the end mark, not a sum over the entries: their kept bytes are
  // only 4 long.
  EXPECT_EQ(journal.keptBytes, 12);
}

// Sets the one forgivable damage, a last line without its line end, against damage that has to be
// refused. An undo that trusted a manifest of the second sort could put back the wrong content.
TEST(JournalManifest, ALineCutByAKillIsDroppedAndEveryOtherDamageIsNamed) {
  const std::string header = HeaderText("t", 1, 2, 1);
  const std::string snap = EntryText(Entry(ChangeKind::kSnapshot, "A.PRN"));
  const std::string whole = Sealed({header, snap, EntryText(Entry(ChangeKind::kCreate, "B.PRN"))});
  Journal journal;
  // A line being written when the run was killed: its change was never made.
  ASSERT_EQ(ParseManifest(whole + "create C.P", &journal), "");
  // The two are the snapshot and the creation of B.PRN. The started line counts for nothing
  // because it has no line end; the row "a line without its seal" adds one that has its line end,
  // and that is damage.
  EXPECT_EQ(journal.entries.size(), 2u);
  EXPECT_FALSE(journal.finished);

  std::string flipped = whole;
  // The flipped byte lies inside the last line and its line end stays, so the line cannot pass for
  // one cut short and must fail its checksum.
  flipped[whole.size() - 15] ^= 0x04;
  const struct {
    const char* name;
    std::string text;
    std::string says;
  } rows[] = {
      {"empty", "", "no journal header"},
      {"a bit flipped in the last line", flipped, "line 3 does not match its checksum"},
      {"a line without its seal", whole + "create D.PRN\n", "line 4 has no checksum"},
      {"lines sealed apart", Sealed({header, snap}) + Sealed({"create B.PRN"}), "line 3 does not match"},
      {"another version", Sealed({"korvane-journal 1 t 1 2 0"}), "a journal of another version"},
      {"cut within the snapshot", Sealed({HeaderText("t", 1, 2, 3), snap}), "cut within its snapshot"},
      {"an end mark that miscounts", Sealed({header, snap, FinishedText(5, 0)}), "its end mark counts 5"},
      {"lines after the end mark", Sealed({header, snap, FinishedText(2, 0), "create B.PRN"}),
       "lines after its end mark"},
      {"a path for a name", Sealed({header, snap, "create ../x"}), "line 3 is not the journal's"},
      {"a snapshot after the snapshot", Sealed({header, snap, snap}),
       "line 3 is not where the snapshot says"},
      // Counts past any disk's, or below zero, are damage, not sizes.
      {"kept bytes past any disk", Sealed({header, snap, "finished 2 9000000000000000000"}),
       "line 3 is not the journal's"},
      {"kept bytes below zero", Sealed({header, snap, "finished 2 -5"}), "line 3 is not the journal's"},
      {"kept bytes past 64 bits", Sealed({header, snap, "finished 2 99999999999999999999"}),
       "line 3 is not the journal's"},
      // A link's text and file belong to a link's snapshot only, and whole.
      {"a link's text on a file", Sealed({header, "snapshot A.PRN - 1 2 0 x 3 4"}),
       "line 2 is not the journal's"},
      {"a link without its file", Sealed({header, "snapshot A.PRN - 1 2 1 x 3"}),
       "line 2 is not the journal's"},
      {"an empty link text", Sealed({header, "snapshot A.PRN - 1 2 1  3 4"}), "line 2 is not the journal's"},
      // The file's inode and change time come as a pair, the inode never 0.
      {"an inode without its change time", Sealed({header, "snapshot A.PRN - 1 2 0 7"}),
       "line 2 is not the journal's"},
      {"an inode of 0", Sealed({header, "snapshot A.PRN - 1 2 0 0 5"}), "line 2 is not the journal's"},
  };
  for (const auto& row : rows) {
    // The same journal object is used for all rows, so only the returned text is looked at, and
    // only for the part the row names.
    std::string problem = ParseManifest(row.text, &journal);
    EXPECT_NE(problem.find(row.says), std::string::npos) << row.name << ": " << problem;
  }
}

// The shorter snapshot lines have to stay readable, or a journal already in a folder could no
// longer be undone. The fields after the name are the saved name, the old size, the change time of
// the content and whether it is a link; a link adds its text and the device and inode of its file.
TEST(JournalManifest, ASnapshotWrittenBeforeInodesAndChangeTimesWereKeptStillReads) {
  for (const std::string& line :
       {std::string("snapshot A.PRN s1 10 20 0"), std::string("snapshot A.PRN s1 10 20 1 x 3 4")}) {
    Journal journal;
    ASSERT_EQ(ParseManifest(Sealed({HeaderText("t", 1, 2, 1), line}), &journal), "") << line;
    ASSERT_EQ(journal.entries.size(), 1u) << line;
    // An inode of 0 stands for one that was not kept. It cannot be mistaken for a real one, since
    // a line that gives 0 as the inode is refused as damage.
    EXPECT_EQ(journal.entries[0].fileInode, 0u) << line;
    EXPECT_EQ(journal.entries[0].oldSize, 10) << line;
  }
}

// End states are taken whole or not at all: unlike a manifest, a text whose last line was cut is
// refused, and the reader gets only yes or no with no reason.
TEST(JournalEndStates, ReadBackAsWrittenOnlyWholeAndOnlyForTheirOwnRun) {
  const EndStates states = {{"A B%~.PRN", {2049, 77, 345, 11, 12}}, {"Z.PRN", {2049, 78, 9, 10, 0}}};
  const std::string text = EndStatesText("17p2", states);
  EndStates read;
  ASSERT_TRUE(ParseEndStates(text, "17p2", &read));
  EXPECT_EQ(read, states);
  // An empty list is valid and differs from damage. The map still holds the two states read just
  // before, so this also shows that reading replaces what was there.
  ASSERT_TRUE(ParseEndStates(EndStatesText("17p2", {}), "17p2", &read));
  EXPECT_TRUE(read.empty());

  std::string flipped = text;
  // Turns 345 into 445, which is still a good number in the right place, so only the checksum can
  // tell.
  flipped[text.find(" 345 ") + 1] = '4';
  // The rows built with Sealed carry good seals, so they fail for what they say. In "a name twice"
  // the count of 2 is right for its two lines, which leaves the repeated name as the only thing
  // wrong.
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"empty", ""},
      {"another run's", EndStatesText("18p2", states)},
      {"cut before its count", text.substr(0, text.rfind("count"))},
      {"cut within its count", text.substr(0, text.size() - 3)},
      {"a digit changed", flipped},
      {"a line after its count", text + Sealed({"Q.PRN 1 2 3 4 5"})},
      {"a count that is not the lines'", Sealed({"korvane-end 17p2", "A.PRN 1 2 3 4 5", "count 2"})},
      {"a name twice", Sealed({"korvane-end 17p2", "A.PRN 1 2 3 4 5", "A.PRN 1 2 3 4 6", "count 2"})},
      {"a path for a name", Sealed({"korvane-end 17p2", "../A.PRN 1 2 3 4 5", "count 1"})},
      {"a field missing", Sealed({"korvane-end 17p2", "A.PRN 1 2 3 4", "count 1"})},
  };
  for (const auto& row : rows) {
    // The map is filled again before each row, so finding it empty afterwards proves that a failed
    // read clears it and leaves no stale states for a caller to use.
    read = states;
    EXPECT_FALSE(ParseEndStates(row.text, "17p2", &read)) << row.name;
    EXPECT_TRUE(read.empty()) << row.name;
  }
}

// The label is shown to the user as a command that could be typed again, so the quoting has to
// give a shell the same arguments back.
TEST(RunLabel, KeepsTheStartAndTheCommandLineAsAShellReadsItBack) {
  const HostDate started{2027, 1, 4, 14, 2};
  // Plain words stay bare, and a word with a character special to a shell goes in single quotes. A
  // single quote cannot stand inside those, so it's.PRT closes them, adds an escaped quote and
  // opens them again. A control byte needs the $'...' form, where a line end becomes \n and byte 1
  // becomes \x01. Bytes beyond ASCII need no quotes.
  const struct {
    const char* name;
    std::vector<std::string> params;
    std::string command;
  } rows[] = {
      {"plain words",
       {"DATA0104.PRT", "hist/", "-c930104-930131"},
       "korvane DATA0104.PRT hist/ -c930104-930131"},
      {"a wildcard", {"DATA*.PRT", "hist/", "-o"}, "korvane 'DATA*.PRT' hist/ -o"},
      {"a question mark and a blank", {"DATA?.PRT", "my hist/"}, "korvane 'DATA?.PRT' 'my hist/'"},
      {"a single quote", {"it's.PRT"}, "korvane 'it'\\''s.PRT'"},
      {"an empty argument", {"", "-o"}, "korvane '' -o"},
      {"a tilde and a dollar", {"~/hist", "$HOME"}, "korvane '~/hist' '$HOME'"},
      {"a control byte, which no line could show", {"a\nb\x01'"}, "korvane $'a\\nb\\x01\\''"},
      {"letters beyond ASCII",
       {"donn\xc3\xa9"
        "es/"},
       "korvane donn\xc3\xa9"
       "es/"},
      {"no argument", {}, "korvane"},
  };
  for (const auto& row : rows) {
    RunLabel label = LabelOfRun(started, row.params);
    EXPECT_EQ(label.started, "2027-01-04 14:02") << row.name;
    EXPECT_EQ(label.command, row.command) << row.name;
  }
  // A command line too long for a manifest line is cut and says so.
  RunLabel longOne = LabelOfRun(started, std::vector<std::string>(400, "DATA.PRT"));
  // The uncut command would be 7 + 400 * 9 = 3607 characters: the program's name, then a blank and
  // 8 characters for each argument. The three dots count toward the limit, so the result is
  // exactly as long as the limit allows.
  EXPECT_EQ(longOne.command.size(), kLongestCommand);
  EXPECT_TRUE(longOne.command.ends_with("...")) << longOne.command;
  // From the clock seam, as a run takes it.
  ClockDate today(2027, 1, 3, 9, 15);
  // CurrentDate reads the time set by the ClockDate above, so the label can be compared with a
  // fixed text.
  EXPECT_EQ(LabelOfRun(CurrentDate(), {"x"}).started, "2027-01-03 09:15");
}

// The label adds two fields to the header, the start and the command, and the version number at
// its head tells whether they must be there.
TEST(JournalManifest, TheRunsNameIsSealedInItsHeaderAndAnUnnamedJournalStillReads) {
  const RunLabel label{"2027-01-04 14:02", "korvane 'DATA*.PRT' hist/ -o"};
  const std::string snap = EntryText(Entry(ChangeKind::kSnapshot, "A.PRN"));
  Journal journal;
  ASSERT_EQ(ParseManifest(Sealed({HeaderText("t", 1, 2, 1, label), snap}), &journal), "");
  EXPECT_EQ(journal.label, label);
  // A journal written before runs were named: its header of version 2.
  ASSERT_EQ(ParseManifest(Sealed({"korvane-journal 2 t 1 2 1", snap}), &journal), "");
  // A header without a name still gives the tag and the entries, so such a run can be undone; only
  // its label is unknown.
  EXPECT_FALSE(journal.label.known());
  EXPECT_EQ(journal.runTag, "t");
  ASSERT_EQ(journal.entries.size(), 1u);

  const std::string header = HeaderText("t", 1, 2, 1, label);
  std::string flipped = Sealed({header, snap});
  // Turns 14:02 into 04:02, which is a valid time as well, so nothing but the header's seal can
  // show the change.
  flipped[header.find("14:02")] ^= 0x01;
  // From the second row on the lines are sealed correctly and fail for their content: a start not
  // in the form of a time, a command that does not begin with korvane, or fields that do not fit
  // the version. A blank inside a field is written as %20, so it does not split the field.
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"a bit flipped in the start", flipped},
      {"a start that is no time", Sealed({"korvane-journal 3 t 1 2 1 2027-01-04%2014h02 korvane", snap})},
      {"a command of another program",
       Sealed({"korvane-journal 3 t 1 2 1 2027-01-04%2014:02 rm%20-rf", snap})},
      {"version 3 without the name", Sealed({"korvane-journal 3 t 1 2 1", snap})},
      {"version 2 with a name", Sealed({"korvane-journal 2 t 1 2 1 2027-01-04%2014:02 korvane", snap})},
  };
  for (const auto& row : rows) EXPECT_NE(ParseManifest(row.text, &journal), "") << row.name;
}

// A run that changed nothing leaves no manifest of its own, only this note with its label and the
// tag of the run it came after.
TEST(UnchangedRunNote, ReadsBackAndADamagedOneTellsOfNoRun) {
  const RunLabel label{"2027-01-04 14:05", "korvane DATA0104.PRT hist/"};
  std::string after;
  RunLabel read;
  // The empty tag is for a run with no run before it to name. It has to read back as empty and not
  // as a missing field.
  for (const std::string tag : {"", "1799p42"}) {
    ASSERT_TRUE(ParseUnchangedRun(UnchangedRunText(tag, label), &after, &read)) << tag;
    EXPECT_EQ(after, tag);
    EXPECT_EQ(read, label) << tag;
  }
  const std::string text = UnchangedRunText("1799p42", label);
  std::string flipped = text;
  // Turns DATA into FATA, still a believable command.
  flipped[text.find("DATA")] ^= 0x02;
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"empty", ""},
      {"a bit flipped", flipped},
      {"cut", text.substr(0, text.size() - 3)},
      {"two of them", text + text},
      {"no name of the run", UnchangedRunText("1799p42", RunLabel{})},
      {"a manifest's header", Sealed({HeaderText("t", 1, 2, 0, label)})},
  };
  for (const auto& row : rows) EXPECT_FALSE(ParseUnchangedRun(row.text, &after, &read)) << row.name;
  // ManifestTag takes the tag from the header alone, which lets a note be matched with the journal
  // it follows. Without a header on the first line the tag is empty.
  EXPECT_EQ(ManifestTag(Sealed({HeaderText("17p2", 1, 2, 0, label), "create A.PRN"})), "17p2");
  EXPECT_EQ(ManifestTag(Sealed({"create A.PRN"})), "");
}

// Slots live in a file of fixed-size places, and a slot's place is the number of the manifest line
// it belongs to.
TEST(JournalManifest, SlotsReadBackAndAFlippedSlotIsNamed) {
  Slot a;
  a.line = 2;
  a.manifestLines = 3;
  a.now = LeftState{LeftState::kPresent, 100, 150, Checksum("new bytes")};
  Slot b;
  b.line = 4;
  b.manifestLines = 5;
  b.before = LeftState{LeftState::kPresent, 0, 0, Checksum("")};
  // The file was there but empty before and is gone now. An empty file has a size of 0 and the
  // checksum of no bytes, so it must stay distinct from an absent one.
  b.now = LeftState{LeftState::kAbsent};
  b.kept = true;
  b.keptSize = 9;
  b.keptCrc = 0xDEADBEEF;
  // The text starts as zero bytes, as places never written would be. Six places hold slots 0 to 5,
  // and only 2 and 4 are filled in.
  std::string text(6 * kSlotSize, '\0');
  text.replace(2 * kSlotSize, kSlotSize, SlotText(a));
  text.replace(4 * kSlotSize, kSlotSize, SlotText(b));
  std::map<size_t, Slot> slots;
  ASSERT_EQ(ParseSlots(text, &slots), "");
  // The four places still zero are passed over and are not reported as damage.
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[2].now, a.now);
  // Slot a never set its state before, and that has to come back as not recorded, which is
  // different from absent.
  EXPECT_EQ(slots[2].before.kind, LeftState::kNone);
  EXPECT_EQ(slots[4].before, b.before);
  EXPECT_EQ(slots[4].now.kind, LeftState::kAbsent);
  EXPECT_EQ(slots[4].keptCrc, 0xDEADBEEFu);
  std::string flipped = text;
  flipped[2 * kSlotSize + 9] ^= 1;
  EXPECT_EQ(ParseSlots(flipped, &slots), "slot 2 does not match its checksum");
  // The text ends 100 bytes into place 4. Slot 2 is whole in it, yet the read fails, because a
  // slot that was cut may have held a change.
  EXPECT_EQ(ParseSlots(text.substr(0, 4 * kSlotSize + 100), &slots), "slot 4 was cut");
}

// The progress lets an undo that was stopped go on where it left off, so steps noted for another
// journal must not count for this one.
TEST(JournalManifest, UndoProgressBelongsToOneJournal) {
  std::string progress = UndoProgressHeader("run1") + UndoStepLine(4) + UndoStepLine(3) + "step 2";
  // The steps come back in the order written. The last one has no seal and no line end, as if the
  // undo was killed while writing it, so it counts as not done.
  EXPECT_EQ(ParseUndoProgress(progress, "run1"), (std::vector<size_t>{4, 3}));
  EXPECT_TRUE(ParseUndoProgress(progress, "run2").empty());
}

// Run folders are numbered from 1; a number past the highest is no run's,
// so the numbers never wrap round to sort before the others.
TEST(RunFolderNumber, ReadsOnlyTheRunsOwnNames) {
  // A number of 0 means the name is no run's. Names are filled up to eight digits with zeros and
  // grow only when the number needs more, so each number has one name: seven digits are too few,
  // and nine with a leading zero are a second spelling of 1. The longest row is 2 to the power of
  // 64, which would wrap to 0 in a 64-bit number.
  const struct {
    const char* name;
    uint64_t number;
  } cases[] = {
      {"run-00000001", 1},
      {"run-12345678", 12345678},
      {"run-999999999999999", kMostRunNumber},
      {"run-1000000000000000", 0},
      {"run-18446744073709551615", 0},
      {"run-18446744073709551616", 0},
      {"run-0000001", 0},
      {"run-000000001", 0},
      {"run-0000000x", 0},
      {"dry-run-00000001", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(RunFolderNumber(c.name), c.number) << c.name;
  EXPECT_EQ(RunFolderName(kMostRunNumber), "run-999999999999999");
}

TEST(JournalManifest, ChecksumIsCrc32c) {
  // The check value of CRC-32C, in one piece and continued.
  EXPECT_EQ(Checksum("123456789"), 0xE3069283u);
  // The checksum of the first part is the start value for the second, so content read in pieces
  // gives the same result as content read at once.
  EXPECT_EQ(Checksum("56789", Checksum("1234")), 0xE3069283u);
  EXPECT_EQ(Checksum(std::string(1000, 'x')),
            Checksum(std::string(500, 'x'), Checksum(std::string(500, 'x'))));
}

// ---------------------------------------------------------------------------
// The journal kept by the write paths, and put back.

namespace {

const std::string kRecords = "930125,1,2,0.5,1.5,10,20\r\n930126,1,2,0.5,1.5,10,20\r\n";

// Gives each test a history folder of its own, a host that records its changes in the journal, and
// an undo to run against them.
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
  }
  // A test can stop early at an ASSERT with the journal open, the lock held or a fault still set,
  // and the next test would inherit it. Tests that have finished their journal finish it again
  // here.
  void TearDown() override {
    SetSnapshotLinksForTests(false);
    FinishJournal();
    ClearFileFaults();
    ReleaseHistoryLock();
  }

  // Every kind of change, through the files layer as a run makes them.
  void Changes() {
    journalHost.AppendTextLine(folder + "A.PRN", "930127,1,2,0.5,1.5,10,20");
    journalHost.AppendTextLine(folder + "A.PRN", "930128,1,2,0.5,1.5,10,20");
    // The append goes in at the Ctrl-Z, so the mark and the old tail after it are lost from the
    // file and must be kept in the journal.
    journalHost.AppendTextLine(folder + "Z.PRN", "930127,1,2,0.5,1.5,10,20");
    journalHost.AppendTextLine(folder + "Y.PRN", "930127,1,2,0.5,1.5,10,20");
    // A.PRN was appended to twice already, so the content to keep is the one from before the run,
    // without the two new lines.
    journalHost.ReplaceTextFile(folder + "A.PRN", {"930128,1,2,0.5,1.5,10,20"});
    journalHost.ReplaceTextFile(folder + "Y.PRN", {"930128,1,2,0.5,1.5,10,20"});
    journalHost.CreateEmptyFile(folder + "B.PRN");
    journalHost.AppendTextLine(folder + "B.PRN", "930127,1,2,0.5,1.5,10,20");
    // The undo has to take the append back and then give the file its old name; D.PRN must not
    // remain.
    journalHost.RenameFile(folder + "C.PRN", folder + "D.PRN");
    journalHost.AppendTextLine(folder + "D.PRN", "930127,1,2,0.5,1.5,10,20");
    // E.PRN does not exist, so this replacement is really a creation, and the undo removes the
    // file.
    journalHost.ReplaceTextFile(folder + "E.PRN", {"930127,1,2,0.5,1.5,10,20"});
    journalHost.ReplaceTextFile(folder + "Symbols.Lst", {"List", "A"});
  }

  // Undoes the journal in the folder; the status, the console in out.
  int Undo() {
    // Tests call this with the run's lock still held, so it is given up first. It is released
    // again at the end so that a test can go on with another run or undo.
    ReleaseHistoryLock();
    ConsoleCapture console;
    RunState state;
    state.host = &ProcessHost();
    state.historyDir = folder;
    int status;
    try {
      status = UndoLastRun(state);
    } catch (const RunEnd& end) {
      // The undo may end by returning a status or by throwing a RunEnd, and the tests see both as
      // one status.
      status = end.status;
    }
    ReleaseHistoryLock();
    // Each call overwrites the text, so an expectation sees only the output of the latest undo.
    undoOutput = console.Text();
    return status;
  }

  // Gives the permission bits without the file type, or 0 for a missing file, which then fails a
  // comparison with 0640.
  mode_t ModeOf(const std::string& name) {
    struct stat st;
    return ::stat((tmp.path() / "hist" / name).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  TempDir tmp;
  std::string folder;
  JournalHost journalHost{ProcessHost()};
  // The contents an undo has to bring back. A test that sets up its folder differently changes
  // this too.
  FolderState before;
  std::string undoOutput;
};

}  // namespace

TEST_F(JournalFiles, EveryChangeIsPutBackByteForByte) {
  // Links made when a file is replaced, and links made for the whole snapshot.
  for (bool snapshotLinks : {false, true}) {
    SCOPED_TRACE(snapshotLinks ? "links at the snapshot" : "links at the replacement");
    // This removes .korvane/ as well, so the second round starts with no journal from the first.
    fs::remove_all(tmp.path() / "hist");
    WriteFolder(tmp.path() / "hist", before);
    ::chmod((tmp.path() / "hist" / "A.PRN").c_str(), 0640);
    SetSnapshotLinksForTests(snapshotLinks);
    {
      ConsoleCapture console;
      LockHistoryDirectory(folder);
      BeginJournal(folder);
      Changes();
      FinishJournal();
    }
    // Without a real change, the comparison after the undo would pass while proving nothing.
    ASSERT_NE(ReadFolder(tmp.path() / "hist"), before);
    LastRun lastRun;
    JournalProblem problem;
    ASSERT_TRUE(ReadLastRun(folder, &lastRun, &problem));
    ASSERT_EQ(problem.damaged, "");
    // The snapshot covers appends and replacements of the files that were
    // there: entries follow only for what it cannot cover.
    std::vector<ChangeKind> kinds;
    for (const JournalEntry& e : lastRun.journal.entries) {
      if (e.kind != ChangeKind::kSnapshot) kinds.push_back(e.kind);
    }
    // Each of the five files there at the start has one snapshot entry, and five further entries
    // follow, 10 in all. The appends to A.PRN and D.PRN and the replacements of files that were
    // there add none.
    EXPECT_EQ(lastRun.journal.entries.size(), kinds.size() + before.size());
    // Z.PRN and Y.PRN: appends that cut bytes off at an early Ctrl-Z.
    EXPECT_EQ(kinds, (std::vector<ChangeKind>{ChangeKind::kAppend, ChangeKind::kAppend, ChangeKind::kCreate,
                                              ChangeKind::kRename, ChangeKind::kCreate}));
    EXPECT_TRUE(lastRun.journal.finished);
    // Every file the run wrote whole, noted: A, Y, B, D, E and the catalogue
    // (Z.PRN was only appended to, C.PRN renamed away).
    EXPECT_EQ(lastRun.journal.notes.size(), 6u);

    EXPECT_EQ(Undo(), 0) << undoOutput;
    EXPECT_EQ(ReadFolder(tmp.path() / "hist"), before) << undoOutput;
    // ReadFolder compares files and their contents, while ListDir also names .korvane/ where it
    // exists, so this shows that the undo removed the journal too.
    EXPECT_EQ(ListDir(tmp.path() / "hist"),
              (std::vector<std::string>{"A.PRN", "C.PRN", "Symbols.Lst", "Y.PRN", "Z.PRN"}));
    EXPECT_EQ(ModeOf("A.PRN"), 0640u);
    // A second undo must find nothing. If the journal were still there, it would be applied to
    // files already put back.
    EXPECT_EQ(Undo(), 1);
    EXPECT_NE(undoOutput.find("Nothing to undo in " + folder), std::string::npos) << undoOutput;
  }
  SetSnapshotLinksForTests(false);
}

TEST_F(JournalFiles, AFailureAtAnyStepLeavesNothingChangedUnrecorded) {
  struct Fault {
    FileOperation operation;
    int errnoValue;
    int status;
  };
  // The error number decides how the run ends: a full disk or a failed flush is a write error, a
  // read-only file system is access denied.
  const Fault faults[] = {{FileOperation::kOpen, ENOSPC, kWriteError},
                          {FileOperation::kWrite, ENOSPC, kWriteError},
                          {FileOperation::kFsync, EIO, kWriteError},
                          {FileOperation::kRename, EROFS, kAccessDenied},
                          {FileOperation::kLink, ENOSPC, kWriteError}};
  for (bool snapshotLinks : {false, true}) {
    SetSnapshotLinksForTests(snapshotLinks);
    for (const Fault& fault : faults) {
      int failures = 0;
      // Makes each call of an operation fail in turn, so that every step of the changes is hit, up
      // to the 40th call. Once the number is past the last call, the run succeeds and the round
      // checks nothing more.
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
          // Set after the lock and the journal's begin, so call 1 is the first one that the
          // changes themselves cause.
          InjectFileFault(fault.operation, nth, fault.errnoValue);
          try {
            Changes();
          } catch (const RunEnd& end) {
            status = end.status;
          }
          // The fault is cleared before the journal is finished, so a failure can only come from
          // the changes.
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
        // The manifest is there only if the failure came after it got its name. Before that there
        // is nothing to undo, and the folder has to be as it was without any undo.
        if (fs::exists(tmp.path() / "hist" / ".korvane" / "run-00000001" / "journal")) {
          // A journal begun by a change that then failed before its slot holds
          // nothing to put back.
          const int undo = Undo();
          EXPECT_TRUE(undo == 0 || undoOutput.find("Nothing to undo in " + folder) != std::string::npos)
              << tag << "\n"
              << undoOutput;
        }
        // Whatever was made before the failure is put back; the failed change
        // itself was never made unrecorded.
        EXPECT_EQ(ReadFolder(tmp.path() / "hist"), before) << tag << "\n" << undoOutput;
        // Holds for early failures too, where no undo ran: the half-made journal folder and any
        // temporary file must already be gone.
        EXPECT_EQ(ListDir(tmp.path() / "hist"),
                  (std::vector<std::string>{"A.PRN", "C.PRN", "Symbols.Lst", "Y.PRN", "Z.PRN"}))
            << tag;
      }
      // Guards the loop itself. If the faults stopped reaching the changes, each round would end
      // with status 0 and the test would pass without checking anything.
      EXPECT_GE(failures, 2) << "operation " << static_cast<int>(fault.operation) << " links at the snapshot "
                             << snapshotLinks;
    }
  }
  SetSnapshotLinksForTests(false);
}

// The second run fails before its first change is recorded, so the folder still holds what the
// first run left, and the first run's journal is the one an undo needs.
TEST_F(JournalFiles, AFailedFirstEntryKeepsTheJournalOfTheRunBefore) {
  {
    ConsoleCapture console;
    LockHistoryDirectory(folder);
    BeginJournal(folder);
    journalHost.AppendTextLine(folder + "A.PRN", "930127,1,2,0.5,1.5,10,20");
    FinishJournal();
  }
  const FolderState afterFirst = ReadFolder(tmp.path() / "hist");
  {
    ConsoleCapture console;
    // The lock taken for the first run is still held, so only the journal is begun anew.
    BeginJournal(folder);
    InjectFileFault(FileOperation::kWrite, 1, ENOSPC);
    try {
      journalHost.AppendTextLine(folder + "C.PRN", "930127,1,2,0.5,1.5,10,20");
      // Reached only if the append went through although its entry could not be written.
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
  // Takes back the first run, which works only if the failed second run neither replaced nor
  // removed its journal.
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
    journalHost.AppendTextLine(folder + "A.PRN", "930127,1,2,0.5,1.5,10,20");
    // Sets the fault again for the replacement. With links made at the snapshot, the first fault
    // has been used up by the append; with links made at the replacement, the append makes none.
    InjectFileFault(FileOperation::kLink, 1, EPERM);
    journalHost.ReplaceTextFile(folder + "A.PRN", {"930128,1,2,0.5,1.5,10,20"});
    FinishJournal();
  }
  LastRun lastRun;
  JournalProblem problem;
  ASSERT_TRUE(ReadLastRun(folder, &lastRun, &problem));
  ASSERT_EQ(problem.damaged, "");
  // The old content is kept under the snapshot's name where the link is made
  // when the file is replaced, else under a replacement's entry of its own.
  ASSERT_GE(lastRun.journal.entries.size(), 1u);
  // The last entry is either the replacement's own or, when it is the only one, the snapshot's,
  // and in both cases it names the saved content.
  const JournalEntry& last = lastRun.journal.entries.back();
  ASSERT_TRUE(last.kind == ChangeKind::kReplace || lastRun.journal.entries.size() == 1u);
  struct stat st;
  ASSERT_EQ(::stat((tmp.path() / "hist" / ".korvane" / lastRun.runName / last.saved).c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u) << "a copy, not a link";
  // A link would share the file's permissions, but a copy has to be given them, and the undo needs
  // them to bring A.PRN back with mode 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Undo(), 0) << undoOutput;
  EXPECT_EQ(ReadFolder(tmp.path() / "hist"), before);
  EXPECT_EQ(ModeOf("A.PRN"), 0640u);
}

TEST_F(JournalFiles, TheLastRunIsNamedByTheClockAndARunThatChangedNothingBeforeTheOneItFollows) {
  // One whole run at a given minute. Locking and releasing inside it lets the display and the next
  // run take the folder in turn.
  auto run = [&](int minute, const std::vector<std::string>& params, bool changes, bool noteUnchanged) {
    ClockDate now(2027, 1, 4, 14, minute);
    ConsoleCapture console;
    LockHistoryDirectory(folder);
    BeginJournal(folder, LabelOfRun(CurrentDate(), params), noteUnchanged);
    if (changes) Changes();
    FinishJournal();
    ReleaseHistoryLock();
  };
  auto shown = [&] {
    ConsoleCapture console;
    RunState state;
    state.host = &ProcessHost();
    state.historyDir = folder;
    EXPECT_EQ(ShowLastRun(state), 0);
    ReleaseHistoryLock();
    const std::string text = console.Text();
    // Keeps only the heading, up to and including the first colon that ends a line; the colon in a
    // time does not end one. If there is none, npos + 2 wraps round to 1 and a single character is
    // left, so the comparison fails.
    return text.substr(0, text.find(":\n") + 2);
  };
  run(2, {"DATA*.PRT", "hist/", "-o"}, true, true);
  EXPECT_EQ(shown(), "The last run, 2027-01-04 14:02, korvane 'DATA*.PRT' hist/ -o, changed:\n");
  run(5, {"DATA0104.PRT", "hist/"}, false, true);
  // The first line ends with a full stop, so the cut in shown falls after the second line and both
  // are compared.
  const std::string afterIt =
      "The last run, 2027-01-04 14:05, korvane DATA0104.PRT hist/, changed nothing.\n"
      "The run before it, 2027-01-04 14:02, korvane 'DATA*.PRT' hist/ -o, changed:\n";
  EXPECT_EQ(shown(), afterIt);
  // A dry run's end notes nothing in the real folder.
  run(7, {"DATA0104.PRT", "hist/", "--dry-run"}, false, false);
  EXPECT_EQ(shown(), afterIt);
  // Once the run it follows is taken back, the note tells of nothing, and
  // the last journal goes with it.
  EXPECT_EQ(Undo(), 0) << undoOutput;
  EXPECT_EQ(ReadFolder(tmp.path() / "hist"), before);
  // The note has to go along with the journal, or the folder .korvane/ would remain.
  EXPECT_FALSE(fs::exists(tmp.path() / "hist" / ".korvane"));
}

TEST_F(JournalFiles, AJournalPlaceTakenByAFileStopsTheChange) {
  WriteFile(tmp.path() / "hist" / ".korvane", "not a folder");
  // The file in the journal's place belongs to the user, so it is part of the contents that must
  // survive.
  before[".korvane"] = "not a folder";
  ConsoleCapture console;
  LockHistoryDirectory(folder);
  BeginJournal(folder);
  int status = 0;
  try {
    journalHost.ReplaceTextFile(folder + "A.PRN", {"930128,1,2,0.5,1.5,10,20"});
  } catch (const RunEnd& end) {
    status = end.status;
  }
  FinishJournal();
  EXPECT_EQ(status, kAccessDenied);
  // The message names the file the run wanted to change, not the journal's place that caused the
  // refusal.
  EXPECT_NE(console.Text().find("Runtime error 5: access denied: " + folder + "A.PRN"), std::string::npos)
      << console.Text();
  EXPECT_EQ(ReadFolder(tmp.path() / "hist"), before);
  EXPECT_EQ(ListDir(tmp.path() / "hist"),
            (std::vector<std::string>{".korvane", "A.PRN", "C.PRN", "Symbols.Lst", "Y.PRN", "Z.PRN"}));
}

namespace {

// The journal's recorder, with another program making the file the run is
// about to create between the journal's entry and the exclusive create.
class RacingRecorder final : public ChangeRecorder {
 public:
  explicit RacingRecorder(fs::path made) : made_(std::move(made)) {}
  // Each call is passed on to the journal's own recorder, so the journal is written as in a real
  // run. A call not passed on would be a change the journal knows nothing of.
  int BeforeReplace(std::string_view path, const std::string& hostPath, const std::string& target,
                    bool existed, int64_t size, uint32_t crc, const OldContent* old) override {
    return JournalRecorder().BeforeReplace(path, hostPath, target, existed, size, crc, old);
  }
  bool WantsChecksums() const override { return JournalRecorder().WantsChecksums(); }
  int BeforeAppend(std::string_view path, const std::string& hostPath, int fd, int64_t oldSize, int64_t at,
                   std::string_view bytes) override {
    return JournalRecorder().BeforeAppend(path, hostPath, fd, oldSize, at, bytes);
  }
  int BeforeCreate(std::string_view path, const std::string& hostPath) override {
    int error = JournalRecorder().BeforeCreate(path, hostPath);
    // The file appears only once the entry is recorded, and the 0 returned lets the creation go
    // ahead and meet it. Made earlier, it would be there before the journal looked.
    if (error == 0) WriteFile(made_, "");
    return error;
  }
  void AfterCreate(std::string_view path, const std::string& hostPath) override {
    JournalRecorder().AfterCreate(path, hostPath);
  }
  int BeforeRename(std::string_view from, const std::string& hostFrom, const std::string& hostTo) override {
    return JournalRecorder().BeforeRename(from, hostFrom, hostTo);
  }

 private:
  fs::path made_;
};

}  // namespace

// The journal holds an entry for creating B.PRN, yet the run did not make the file, so an undo
// that went by the entry alone would delete another program's file.
TEST_F(JournalFiles, ACreationThatMetAFileAlreadyThereNeverRemovesIt) {
  RacingRecorder racing(tmp.path() / "hist" / "B.PRN");
  {
    ConsoleCapture console;
    LockHistoryDirectory(folder);
    BeginJournal(folder);
    // Used in place of the fixture's host, so that the changes are reported to the racing
    // recorder.
    RecordingHost racingHost(ProcessHost(), racing);
    // Gives the undo something real to take back, so its status of 0 shows that it did work and
    // did not just find nothing.
    racingHost.AppendTextLine(folder + "A.PRN", "930127,1,2,0.5,1.5,10,20");
    racingHost.CreateEmptyFile(folder + "B.PRN");  // meets the other program's file
    FinishJournal();
  }
  ASSERT_TRUE(fs::exists(tmp.path() / "hist" / "B.PRN"));
  EXPECT_EQ(Undo(), 0) << undoOutput;
  // The run's append is taken back; the file it did not make stays.
  EXPECT_EQ(ReadFile(tmp.path() / "hist" / "A.PRN"), before.at("A.PRN"));
  EXPECT_TRUE(fs::exists(tmp.path() / "hist" / "B.PRN")) << undoOutput;
}

TEST_F(JournalFiles, AFileWrittenThroughALinkIsPutBackWhileTheLinkNamesItAndRefusedOtherwise) {
  // A link to a file outside the folder, a catalogue that is a link, and a
  // history file's name linked to another file of the folder.
  const fs::path hist = tmp.path() / "hist";
  // It lies beside the history folder, which is why the links to it begin with ../ as seen from
  // there.
  const fs::path outside = tmp.path() / "outside";
  const FolderState away = {{"A.PRN", kRecords}, {"Symbols.Lst", "List\r\n"}};
  struct Row {
    const char* name;
    // What happens to the links or their files between the run and the undo.
    void (*after)(const fs::path& hist, const fs::path& outside);
    std::string says;  // "": put back
  } rows[] = {
      {"the links as the run left them", [](const fs::path&, const fs::path&) {}, ""},
      {"a link that names another file now",
       [](const fs::path& hist, const fs::path& outside) {
         // The other file has the same bytes, so comparing contents would find nothing wrong; the
         // refusal has to come from where the link points.
         fs::copy_file(outside / "A.PRN", outside / "B.PRN");
         fs::remove(hist / "A.PRN");
         fs::create_symlink("../outside/B.PRN", hist / "A.PRN");
       },
       "A.PRN in {} links to ../outside/B.PRN, not to ../outside/A.PRN as the run left it"},
      {"the file the link names put in its place",
       [](const fs::path&, const fs::path& outside) {
         // Name and contents stay the same but the file is a new one, which only its identity on
         // the disk can show.
         fs::copy_file(outside / "A.PRN", outside / "A.new");
         fs::rename(outside / "A.new", outside / "A.PRN");
       },
       "A.PRN in {} links to ../outside/A.PRN, which no longer names the file the run wrote"},
      {"the file the link names gone",
       [](const fs::path&, const fs::path& outside) { fs::remove(outside / "Symbols.Lst"); },
       "Symbols.Lst in {} links to ../outside/Symbols.Lst, which names no file now"},
  };
  for (bool snapshotLinks : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (snapshotLinks ? ", links at the snapshot" : ""));
      fs::remove_all(hist);
      fs::remove_all(outside);
      WriteFolder(hist, {{"C.PRN", kRecords}});
      WriteFolder(outside, away);
      fs::create_symlink("../outside/A.PRN", hist / "A.PRN");
      fs::create_symlink("../outside/Symbols.Lst", hist / "Symbols.Lst");
      // This link stays inside the folder, so C.PRN is changed under the name L.PRN and has to be
      // put back under its own.
      fs::create_symlink("C.PRN", hist / "L.PRN");
      SetSnapshotLinksForTests(snapshotLinks);
      {
        ConsoleCapture console;
        LockHistoryDirectory(folder);
        BeginJournal(folder);
        journalHost.AppendTextLine(folder + "A.PRN", "930127,1,2,0.5,1.5,10,20");
        journalHost.AppendTextLine(folder + "L.PRN", "930127,1,2,0.5,1.5,10,20");
        journalHost.ReplaceTextFile(folder + "Symbols.Lst", {"List", "A"});
        // In the row about a file put in its place, A.PRN is only appended to, so the run wrote
        // the very file that the link named at the start. In the other rows it is replaced as
        // well.
        if (row.says.find("no longer") == std::string::npos)
          journalHost.ReplaceTextFile(folder + "A.PRN", {"930128,1,2,0.5,1.5,10,20"});
        FinishJournal();
      }
      // Shows that the run wrote through the links to the files outside; otherwise there would be
      // nothing there to put back.
      ASSERT_NE(ReadFolder(outside), away);
      row.after(hist, outside);
      // Taken after the row's own meddling, since a refused undo has to leave the folders as it
      // found them and not as the run left them.
      const FolderState inside = ReadFolder(hist);
      const FolderState beside = ReadFolder(outside);
      const int status = Undo();
      if (row.says.empty()) {
        EXPECT_EQ(status, 0) << undoOutput;
        EXPECT_EQ(ReadFolder(outside), away) << undoOutput;
        EXPECT_EQ(ReadFile(hist / "C.PRN"), kRecords) << undoOutput;
        // The names have to be links still: an undo that renamed the old content over the name
        // would leave a plain file there.
        EXPECT_EQ(fs::read_symlink(hist / "A.PRN"), "../outside/A.PRN");
        EXPECT_EQ(fs::read_symlink(hist / "L.PRN"), "C.PRN");
        EXPECT_EQ(fs::read_symlink(hist / "Symbols.Lst"), "../outside/Symbols.Lst");
      } else {
        // One bad link refuses the whole undo, including the files whose links are in order, so
        // the folder is never left half put back.
        EXPECT_EQ(status, 1) << undoOutput;
        std::string says = row.says;
        // Puts the folder's name, known only at run time, in place of the braces in the row's
        // text.
        says.replace(says.find("{}"), 2, folder);
        EXPECT_NE(undoOutput.find("nothing was put back:\n  " + says + "\n"), std::string::npos)
            << undoOutput;
        EXPECT_NE(undoOutput.find("make each link name the file the run wrote through it"), std::string::npos)
            << undoOutput;
        EXPECT_EQ(ReadFolder(hist), inside);
        EXPECT_EQ(ReadFolder(outside), beside);
      }
    }
  }
}

TEST(CompareRecords, CountsTheSameWhereverTheTwoFilesBeginAlike) {
  const std::string a = "930125,1\r\n", b = "930126,2\r\n", c = "930127,3\r\n";
  // The counts are added, removed and replaced. A record with the same date but other text is one
  // replaced, as 930126,2 against 930126,9, and not one removed and one added. Bytes after a
  // Ctrl-Z are not records, and neither line ends nor empty lines count. Duplicates do count: a,
  // a, b against a, b is one removed.
  const struct {
    const char* name;
    std::string before, after;
    RecordCounts counts;
  } rows[] = {
      {"an append", a + b, a + b + c, {1, 0, 0}},
      {"an append after a line without its end", a + "930126,2", a + b + c, {1, 0, 0}},
      {"an append at a Ctrl-Z, the tail cut", a + b + "\x1a" + "zzz" + c, a + b + c, {1, 0, 0}},
      {"a Ctrl-Z both keep, then other bytes", a + "\x1a" + b, a + "\x1a" + c, {0, 0, 0}},
      {"the last record's text changed", a + b, a + "930126,9\r\n", {0, 0, 1}},
      {"a line end changed from CR LF to LF", a + b, "930125,1\n" + b, {0, 0, 0}},
      {"a duplicate dropped", a + a + b, a + b, {0, 1, 0}},
      {"a duplicate added after the same lines", a + b, a + b + a, {1, 0, 0}},
      {"empty lines between", a + "\r\n\r\n" + b, a + b + c, {1, 0, 0}},
      {"the same", a + b, a + b, {0, 0, 0}},
  };
  for (const auto& row : rows) {
    RecordCounts got = CompareRecords(row.before, row.after);
    EXPECT_EQ(got.added, row.counts.added) << row.name;
    EXPECT_EQ(got.removed, row.counts.removed) << row.name;
    EXPECT_EQ(got.replaced, row.counts.replaced) << row.name;
  }
  // Against a comparison that cannot pass over any line: a first line that
  // differs in both files, one more record replaced.
  std::mt19937 random(20);
  // Made to reach the awkward cases: two records of one date, empty lines, a Ctrl-Z that ends the
  // records early, and a piece without a line end that runs into whatever follows it.
  const std::string pieces[] = {a, b, c, "930128,4\r\n", "930128,5\r\n", "\r\n", "\n", "\x1a", "9301"};
  for (int round = 0; round < 500; ++round) {
    std::string before, after;
    for (int i = random() % 12; i > 0; --i) before += pieces[random() % 9];
    // The second text begins with a random part of the first, from nothing to all of it, and may
    // be cut in the middle of a line or between CR and LF. Up to three more pieces then follow.
    after = before.substr(0, random() % (before.size() + 1));
    for (int i = random() % 4; i > 0; --i) after += pieces[random() % 9];
    RecordCounts fast = CompareRecords(before, after);
    // The first lines share a date but differ in text, so the two texts have no common beginning
    // to skip. For a, b against a, b, c the plain call gives 1 added, and this one gives 1 added
    // and 1 replaced.
    RecordCounts whole = CompareRecords("900101,x\r\n" + before, "900101,y\r\n" + after);
    const std::string tag = "round " + std::to_string(round);
    EXPECT_EQ(fast.added, whole.added) << tag;
    EXPECT_EQ(fast.removed, whole.removed) << tag;
    EXPECT_EQ(fast.replaced + 1, whole.replaced) << tag;
  }
}
