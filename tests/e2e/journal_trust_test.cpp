// What the journal trusts, attacked on the built binary: damaged and hostile
// journals, edits made after a run, and several runs taken back one by one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/history_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const std::string kRecord0125 = "930125,435.1,437.2,434.1,436.0,46000,157000";
const std::string kRecord0126 = "930126,435.3,437.1,434.5,436.1,46500,157500";

std::string Lines(const std::vector<std::string>& lines) { return CrLfLines(lines); }

// The quote of contract SP-H3, AB-H3 or CD-H3 for day 1..28 of February 93.
std::string Quote(const std::string& symbol, int day) {
  char date[16];
  std::snprintf(date, sizeof date, "02/%02d/93", day);
  return symbol + "H  " + date + "  439.700  439.700  436.800  438.200      45355        162000";
}

int64_t MtimeNs(const fs::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

// Every entry of a folder, links and folders by kind, files by bytes, mode and
// modification time: what nothing may change.
std::map<std::string, std::string> Picture(const fs::path& dir, bool times = true) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    struct stat st;
    ::lstat(entry.path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      entries[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      entries[name] = "<folder>";
      for (const auto& [inner, what] : Picture(entry.path(), times)) entries[name + "/" + inner] = what;
    } else {
      entries[name] = ReadFile(entry.path()) + " mode " + std::to_string(st.st_mode & 07777) +
                      (times ? " mtime " + std::to_string(MtimeNs(entry.path())) : "");
    }
  }
  return entries;
}

// A history folder of three contracts beside a sibling folder, and the
// quote files of a run.
struct Desk {
  TempDir dir;
  fs::path hist() const { return dir.path() / "hist"; }
  fs::path sibling() const { return dir.path() / "sibling"; }
  Desk() {
    WriteFolder(hist(), {{"SP-H3.PRN", Lines({kRecord0125, kRecord0126})},
                         {"AB-H3.PRN", Lines({kRecord0125, kRecord0126})},
                         {"CD-H3.PRN", Lines({kRecord0126, kRecord0125})}});
    WriteFolder(sibling(), {{"victim", "the user's own file\r\n"}, {"SP-H3.PRN", "another folder's\r\n"}});
  }
  RunResult lastRun;  // of Run
  // One run placing day's quotes onto all three, with extra options.
  int Run(int day, std::vector<std::string> extra = {}) {
    WriteFile(dir.path() / "DATA.PRT", Lines({Quote("SP", day), Quote("AB", day), Quote("CD", day)}));
    std::vector<std::string> args = {"DATA.PRT", "hist/"};
    args.insert(args.end(), extra.begin(), extra.end());
    lastRun = RunBinary(args, "", dir.path());
    return lastRun.status;
  }
  RunResult Undo() { return RunBinary({"--undo", "hist/"}, "", dir.path()); }
  fs::path Run1() const { return hist() / ".korvane" / "run-00000001"; }
  // The run's manifest as a killed run leaves it: no notes, no end mark.
  void AsKilled() {
    std::string manifest = ReadFile(Run1() / "journal");
    size_t cut = manifest.find("\nnote ");
    if (cut == std::string::npos) cut = manifest.find("\nfinished ");
    ASSERT_NE(cut, std::string::npos);
    WriteFile(Run1() / "journal", manifest.substr(0, cut + 1));
  }
};

// Expects the undo refused with the message (one of its forms), nothing
// changed inside the folder or beside it.
void ExpectRefused(Desk& desk, const std::string& row, const std::vector<std::string>& says) {
  const auto inside = Picture(desk.hist());
  const auto beside = Picture(desk.sibling());
  RunResult undo = desk.Undo();
  EXPECT_EQ(undo.status, 1) << row << "\n" << undo.Text();
  EXPECT_TRUE(
      std::any_of(says.begin(), says.end(),
                  [&](const std::string& text) { return undo.Text().find(text) != std::string::npos; }))
      << row << "\n"
      << undo.Text() << "expected:\n"
      << says.front();
  EXPECT_EQ(Picture(desk.hist()), inside) << row << ": the undo changed the folder\n" << undo.Text();
  EXPECT_EQ(Picture(desk.sibling()), beside) << row << ": the undo changed a folder beside it";
}
void ExpectRefused(Desk& desk, const std::string& row, const std::string& says) {
  ExpectRefused(desk, row, std::vector<std::string>{says});
}

std::string Damaged(const std::string& what) { return "The journal of HIST/ is damaged (" + what; }
const std::string kNothingChanged = "): nothing was changed.\n";

}  // namespace

TEST(JournalTrust, EveryDamagedOrHostileJournalIsRefusedAndNothingChanges) {
  // Bit flips spread over the manifest of a finished run, and over the
  // manifest and the slots of one killed midway.
  for (bool killed : {false, true}) {
    for (const std::string file : {"journal", "left"}) {
      // A finished run's slots are in its manifest; "left" is a killed run's.
      if (!killed && file == "left") continue;
      for (int k = 0; k < 12; ++k) {
        Desk desk;
        ASSERT_EQ(desk.Run(3, {"-c"}), 0);
        if (killed) desk.AsKilled();
        // Each run's own file: its numbers (times, inodes) may take a digit
        // more or less from one run to the next.
        std::string flipped = ReadFile(desk.Run1() / file);
        // The last byte of the manifest is its last line end: see below.
        const size_t at = (flipped.size() - 2) * k / 11;
        if (file == "left" && (flipped[at] == '\0' || flipped[at] == ' ')) continue;  // a hole, or padding
        flipped[at] ^= 0x10;
        WriteFile(desk.Run1() / file, flipped);
        const std::string row = std::string(killed ? "killed " : "finished ") + file + " flipped at " +
                                std::to_string(at) + " of " + std::to_string(flipped.size());
        ExpectRefused(desk, row, "The journal of HIST/ is damaged (");
      }
    }
  }
  // Without its last line end the end mark reads as a line a kill cut off:
  // the journal is then a killed run's, and is undone as one, exactly.
  {
    Desk desk;
    const auto before = Picture(desk.hist());
    ASSERT_EQ(desk.Run(3, {"-c"}), 0);
    std::string manifest = ReadFile(desk.Run1() / "journal");
    manifest.back() ^= 0x10;
    WriteFile(desk.Run1() / "journal", manifest);
    RunResult undo = desk.Undo();
    EXPECT_EQ(undo.status, 0) << undo.Text();
    EXPECT_NE(undo.Text().find("The last run was stopped before its end"), std::string::npos) << undo.Text();
    EXPECT_EQ(Picture(desk.hist()), before);
  }
  // A killed run's manifest cut at every line end.
  {
    Desk probe;
    ASSERT_EQ(probe.Run(3, {"-c"}), 0);
    probe.AsKilled();
    const std::string manifest = ReadFile(probe.Run1() / "journal");
    const auto lineEnds = [](const std::string& text) {
      std::vector<size_t> ends;
      for (size_t end = text.find('\n'); end + 1 < text.size(); end = text.find('\n', end + 1))
        ends.push_back(end);
      return ends;
    };
    // Each desk's own manifest is cut (its numbers may take a digit more or
    // less than the probe's), after the same line.
    const size_t lines = lineEnds(manifest).size();
    for (size_t k = 0; k < lines; ++k) {
      Desk desk;
      ASSERT_EQ(desk.Run(3, {"-c"}), 0);
      desk.AsKilled();
      const std::string own = ReadFile(desk.Run1() / "journal");
      const std::vector<size_t> ends = lineEnds(own);
      ASSERT_EQ(ends.size(), lines);
      WriteFile(desk.Run1() / "journal", own.substr(0, ends[k] + 1));
      ExpectRefused(desk, "cut after line " + std::to_string(k + 1), "The journal of HIST/ is damaged (");
    }
  }
  struct Row {
    const char* name;
    void (*attack)(Desk& desk);
    std::string says;
  };
  const Row rows[] = {
      {"a journal copied in from another folder",
       [](Desk& desk) {
         Desk other;
         ASSERT_EQ(other.Run(3), 0);
         fs::rename(desk.hist() / ".korvane", desk.dir.path() / "mine");
         fs::copy(other.hist() / ".korvane", desk.hist() / ".korvane", fs::copy_options::recursive);
         fs::remove_all(desk.dir.path() / "mine");
       },
       Damaged("it is the journal of another folder") + kNothingChanged},
      {"a history file replaced by a link to a file outside",
       [](Desk& desk) {
         fs::remove(desk.hist() / "SP-H3.PRN");
         fs::create_symlink(desk.sibling() / "victim", desk.hist() / "SP-H3.PRN");
       },
       "  SP-H3.PRN in HIST/ is a link"},
      {"a history file replaced by a folder",
       [](Desk& desk) {
         fs::remove(desk.hist() / "AB-H3.PRN");
         fs::create_directory(desk.hist() / "AB-H3.PRN");
       },
       "  AB-H3.PRN in HIST/ is not a file"},
      {"a .korvane linked to a folder elsewhere",
       [](Desk& desk) {
         fs::rename(desk.hist() / ".korvane", desk.sibling() / "moved");
         fs::create_directory_symlink(desk.sibling() / "moved", desk.hist() / ".korvane");
       },
       Damaged(".korvane is a link") + kNothingChanged},
      {"a .korvane that is a file",
       [](Desk& desk) {
         fs::remove_all(desk.hist() / ".korvane");
         WriteFile(desk.hist() / ".korvane", "mine");
       },
       Damaged(".korvane is not a folder") + kNothingChanged},
      {"a kept old content changed",
       [](Desk& desk) { WriteFile(desk.Run1() / "s2", "930101,1,1,1,1,1,1\r\n"); },
       Damaged("the kept content of CD-H3.PRN does not match its checksum") + kNothingChanged},
      {"a million entries",
       [](Desk& desk) {
         std::string lines;
         for (int i = 0; i < 1000000; ++i) lines += "create X" + std::to_string(i) + ".PRN ~00000000\n";
         WriteFile(desk.Run1() / "journal", ReadFile(desk.Run1() / "journal") + lines);
       },
       Damaged("its journal is longer than the folder's files can need") + kNothingChanged},
      {"a run folder whose journal file was removed", [](Desk& desk) { fs::remove(desk.Run1() / "journal"); },
       Damaged("run-00000001 has lost its journal file") + kNothingChanged},
      {"one line of 200 MB",
       [](Desk& desk) {
         WriteFile(desk.Run1() / "journal", "korvane-journal 2 " + std::string(200u << 20, 'x') + "\n");
       },
       Damaged("its journal is longer than the folder's files can need") + kNothingChanged},
  };
  for (const Row& row : rows) {
    Desk desk;
    ASSERT_EQ(desk.Run(3, {"-c"}), 0) << row.name;
    row.attack(desk);
    const auto started = std::chrono::steady_clock::now();
    ExpectRefused(desk, row.name, row.says);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << row.name;
    EXPECT_EQ(ReadFile(desk.sibling() / "victim"), "the user's own file\r\n") << row.name;
  }
  // --last-run says the same of a run that lost its journal file, and a run
  // after it keeps it for the undo that reaches it.
  {
    Desk desk;
    ASSERT_EQ(desk.Run(3), 0);
    fs::remove(desk.Run1() / "journal");
    RunResult shown = RunBinary({"--last-run", "hist/"}, "", desk.dir.path());
    EXPECT_EQ(shown.status, 1) << shown.Text();
    EXPECT_NE(shown.Text().find(Damaged("run-00000001 has lost its journal file") + kNothingChanged),
              std::string::npos)
        << shown.Text();
    ASSERT_EQ(desk.Run(4), 0);
    ASSERT_EQ(desk.Undo().status, 0);
    ExpectRefused(desk, "the run before, which lost its journal file",
                  Damaged("run-00000001 has lost its journal file") + kNothingChanged);
  }
}

TEST(JournalTrust, FoldersThatAKilledStartOrDropLeftAreRemovedAndNeverTakenForARun) {
  // A run killed while it made its folder, and one killed while it dropped
  // an old run's, leave spare folders out of the run names.
  Desk desk;
  const auto before = Picture(desk.hist());
  ASSERT_EQ(desk.Run(3), 0);
  const fs::path journals = desk.hist() / ".korvane";
  fs::create_directory(journals / "new-1799000000000000000p7");
  WriteFile(journals / "new-1799000000000000000p7" / "left", "");
  fs::create_directory(journals / "gone-run-00000000-17");
  WriteFile(journals / "gone-run-00000000-17" / "s1", "kept\r\n");
  // What an older build's killed start left: a run name, slots that say no
  // change was made, no manifest.
  fs::create_directory(journals / "run-00000002");
  WriteFile(journals / "run-00000002" / "left", std::string(512, '\0'));
  WriteFile(journals / "run-00000002" / "journal.new", "korvane-journal 3 17");
  RunResult shown = RunBinary({"--last-run", "hist/"}, "", desk.dir.path());
  EXPECT_EQ(shown.status, 0) << shown.Text();
  EXPECT_EQ(shown.Text().find("with 1 older run"), std::string::npos) << shown.Text();
  RunResult undo = desk.Undo();
  EXPECT_EQ(undo.status, 0) << undo.Text();
  EXPECT_EQ(Picture(desk.hist()), before) << undo.Text();
  // The next run removes them as well.
  fs::remove_all(journals / "run-00000002");
  ASSERT_EQ(desk.Run(3), 0);
  fs::create_directory(journals / "gone-run-00000001-18");
  ASSERT_EQ(desk.Run(4), 0);
  EXPECT_EQ(ListDir(journals), (std::vector<std::string>{"clean", "run-00000001", "run-00000002"}));
}

namespace {

// Sets a file's modification time back to what it was (touch -r).
void SetMtime(const fs::path& file, int64_t mtimeNs) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {mtimeNs / 1'000'000'000, mtimeNs % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Changes one byte of a file at offset (from its end when negative), keeping
// its size and modification time.
void EditInPlace(const fs::path& file, long offset) {
  const int64_t mtime = MtimeNs(file);
  std::string bytes = ReadFile(file);
  size_t at = offset < 0 ? bytes.size() + offset : static_cast<size_t>(offset);
  bytes[at] = bytes[at] == '9' ? '8' : '9';
  WriteFile(file, bytes);
  SetMtime(file, mtime);
}

}  // namespace

TEST(JournalTrust, AFileEditedAfterAFinishedOrAKilledRunIsNamedAndNothingChanges) {
  struct Row {
    const char* name;
    bool killed;
    std::vector<std::string> options;
    void (*edit)(Desk& desk);
    std::string file;
    bool created = false;  // by the run
  };
  const Row rows[] = {
      {"same size, time put back, in the appended record",
       false,
       {},
       [](Desk& desk) { EditInPlace(desk.hist() / "SP-H3.PRN", -5); },
       "SP-H3.PRN"},
      {"same size, time put back, in a rewritten file",
       false,
       {"-c"},
       [](Desk& desk) { EditInPlace(desk.hist() / "AB-H3.PRN", 3); },
       "AB-H3.PRN"},
      {"another program's append",
       false,
       {},
       [](Desk& desk) {
         WriteFile(desk.hist() / "AB-H3.PRN", ReadFile(desk.hist() / "AB-H3.PRN") + "x\r\n");
       },
       "AB-H3.PRN"},
      {"removed after the run",
       false,
       {},
       [](Desk& desk) { fs::remove(desk.hist() / "CD-H3.PRN"); },
       "CD-H3.PRN"},
      {"an edit right after the kill",
       true,
       {},
       [](Desk& desk) {
         WriteFile(desk.hist() / "SP-H3.PRN", ReadFile(desk.hist() / "SP-H3.PRN") + "x\r\n");
       },
       "SP-H3.PRN"},
      {"an edit after the clock moved back",
       true,
       {"-c"},
       [](Desk& desk) {
         EditInPlace(desk.hist() / "CD-H3.PRN", 3);
         SetMtime(desk.hist() / "CD-H3.PRN", 700'000'000'000'000'000);
       },
       "CD-H3.PRN"},
      {"a touched file deleted after the kill",
       true,
       {},
       [](Desk& desk) { fs::remove(desk.hist() / "AB-H3.PRN"); },
       "AB-H3.PRN"},
      {"a new file in place of one the run created",
       true,
       {"-N"},
       [](Desk& desk) {
         fs::remove(desk.hist() / "EF-H3.PRN");
         WriteFile(desk.hist() / "EF-H3.PRN", "930101,1,1,1,1,1,1\r\n");
       },
       "EF-H3.PRN",
       true},
  };
  for (const Row& row : rows) {
    Desk desk;
    if (row.options == std::vector<std::string>{"-N"}) {
      WriteFile(desk.dir.path() / "DATA.PRT", Lines({Quote("SP", 3), Quote("EF", 3)}));
      desk.lastRun = RunBinary({"DATA.PRT", "hist/", "-N"}, "", desk.dir.path());
      ASSERT_EQ(desk.lastRun.status, 0) << row.name;
    } else {
      ASSERT_EQ(desk.Run(3, row.options), 0) << row.name;
    }
    if (row.killed) desk.AsKilled();
    row.edit(desk);
    std::string command = "korvane DATA.PRT hist/";
    for (const std::string& option : row.options) command += " " + option;
    // The run is named, and the way on fits what undo accepts of the file.
    ExpectRefused(
        desk, row.name,
        WithMinutes("Nothing was put back: this file was changed after the run of {0}, " + command +
                        ":\n  HIST/" + row.file + "\nTo take that run back, " +
                        (row.created ? "move the file out of the folder (that run created it) or put "
                                       "it back as that run left it"
                                     : "put the file back as that run left it (or as it was before it)") +
                        ", then type korvane --undo HIST/ again.\n",
                    {desk.lastRun}));
  }
}

namespace {

int64_t CtimeNs(const fs::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return -1;
  return st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
}

// Changes one byte of a file's first line as an editor that writes a new
// file and renames it over the old one does, keeping its size and time.
void EditAnew(const fs::path& file) {
  const int64_t mtime = MtimeNs(file);
  std::string bytes = ReadFile(file);
  bytes[3] = bytes[3] == '9' ? '8' : '9';
  WriteFile(file.string() + ".new", bytes);
  fs::rename(file.string() + ".new", file);
  SetMtime(file, mtime);
}

}  // namespace

TEST(JournalTrust, AnAppendedFileChangedAfterTheRunWithItsTimePutBackLosesOnlyTheRunsRecordsAndIsNamed) {
  // The undo of an append reads only the bytes the run wrote; the lines
  // before them are held to the file's state at the run's end. A file found
  // with that size and time but another change time or inode was changed by
  // another program too: the run's records go, the rest stays, and the undo
  // says so rather than count the file as before the run.
  const struct {
    const char* name;
    void (*change)(const fs::path& file);
    bool edits;  // the bytes before the run's records
  } rows[] = {
      {"an edit written in place", [](const fs::path& file) { EditInPlace(file, 3); }, true},
      {"an edit written anew and renamed over it", EditAnew, true},
      {"its mode changed",
       [](const fs::path& file) { fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write); },
       false},
  };
  for (const auto& row : rows) {
    Desk desk;
    const std::string before = ReadFile(desk.hist() / "SP-H3.PRN");
    ASSERT_EQ(desk.Run(3), 0) << row.name;
    const std::string appended = ReadFile(desk.hist() / "SP-H3.PRN");
    ASSERT_TRUE(appended.starts_with(before)) << row.name;
    row.change(desk.hist() / "SP-H3.PRN");
    const std::string changed = ReadFile(desk.hist() / "SP-H3.PRN");
    ASSERT_EQ(changed.size(), appended.size()) << row.name;
    ASSERT_EQ(changed != appended, row.edits) << row.name;
    RunResult shown = RunBinary({"--last-run", "hist/"}, "", desk.dir.path());
    EXPECT_NE(shown.Text().find("  SP-H3.PRN: changed since the run\n"), std::string::npos)
        << row.name << "\n"
        << shown.Text();
    RunResult undo = desk.Undo();
    EXPECT_EQ(undo.status, 0) << row.name << "\n" << undo.Text();
    EXPECT_NE(undo.Text().find("HIST/SP-H3.PRN was changed after the run as well (its change time moved, its "
                               "modification time was put back): the run's records were taken off it, the "
                               "rest is as it was found.\n"),
              std::string::npos)
        << row.name << "\n"
        << undo.Text();
    EXPECT_NE(undo.Text().find("Undo done!  3 files are as before the last run.\n"), std::string::npos)
        << row.name << "\n"
        << undo.Text();
    // Exactly the run's record is gone; the change of the other program stays.
    EXPECT_EQ(ReadFile(desk.hist() / "SP-H3.PRN"), changed.substr(0, before.size())) << row.name;
  }
}

namespace {

// A picture of the history files, the journal's folder left out.
std::map<std::string, std::string> HistoryFiles(const fs::path& dir) {
  auto picture = Picture(dir);
  for (auto it = picture.begin(); it != picture.end();)
    it = it->first.starts_with(".korvane") ? picture.erase(it) : std::next(it);
  return picture;
}

}  // namespace

TEST(JournalTrust, TheProgramsOwnLinksAndUndosPassForNoEditOfAnAppendedFile) {
  // Run 1 appends to AB-H3.PRN. A later run that writes SP-H3.PRN whole
  // links every file into its journal first, and its end or its undo drops
  // those links: AB-H3.PRN's change time moves, its time and size do not.
  // The undo of run 1 then goes on, and still sees an edit made after it all.
  const struct {
    const char* name;
    int day;    // of the later run's one quote, onto SP-H3.PRN with -c
    bool undo;  // of the later run, which changed a byte
  } rows[] = {
      {"a later run taken back", 4, true},
      {"a later run that changed no byte", 3, false},
  };
  for (const auto& row : rows) {
    for (bool edit : {false, true}) {
      const std::string name = std::string(row.name) + (edit ? ", then an edit" : "");
      Desk desk;
      // Files in the form -c writes them, so that it can write one as it was.
      ASSERT_EQ(desk.Run(2, {"-c"}), 0) << name;
      const auto before = HistoryFiles(desk.hist());
      const std::string abBefore = ReadFile(desk.hist() / "AB-H3.PRN");
      ASSERT_EQ(desk.Run(3), 0) << name;
      const RunResult first = desk.lastRun;
      auto after = HistoryFiles(desk.hist());
      const int64_t ctime = CtimeNs(desk.hist() / "AB-H3.PRN");
      WriteFile(desk.dir.path() / "DATA.PRT", Lines({Quote("SP", row.day)}));
      RunResult later = RunBinary({"DATA.PRT", "hist/", "-c"}, "", desk.dir.path());
      ASSERT_EQ(later.status, 0) << name << "\n" << later.Text();
      if (row.undo) {
        RunResult undo = desk.Undo();
        ASSERT_EQ(undo.status, 0) << name << "\n" << undo.Text();
      }
      auto now = HistoryFiles(desk.hist());
      // SP-H3.PRN written again whole with its bytes has a time of its own.
      EXPECT_EQ(now["SP-H3.PRN"].substr(0, now["SP-H3.PRN"].rfind(" mtime ")),
                after["SP-H3.PRN"].substr(0, after["SP-H3.PRN"].rfind(" mtime ")))
          << name;
      now.erase("SP-H3.PRN");
      after.erase("SP-H3.PRN");
      ASSERT_EQ(now, after) << name << ": the later run is not taken back or changed something";
      ASSERT_NE(CtimeNs(desk.hist() / "AB-H3.PRN"), ctime) << name << ": the later run linked no file";
      desk.lastRun = first;
      if (edit) {
        // Seen for what it is: the run's record goes, the edit stays, and
        // the undo names the file.
        EditInPlace(desk.hist() / "AB-H3.PRN", 3);
        const std::string edited = ReadFile(desk.hist() / "AB-H3.PRN");
        RunResult undo = desk.Undo();
        EXPECT_EQ(undo.status, 0) << name << "\n" << undo.Text();
        EXPECT_NE(undo.Text().find("HIST/AB-H3.PRN was changed after the run as well"), std::string::npos)
            << name << "\n"
            << undo.Text();
        EXPECT_EQ(ReadFile(desk.hist() / "AB-H3.PRN"), edited.substr(0, abBefore.size())) << name;
      } else {
        RunResult undo = desk.Undo();
        EXPECT_EQ(undo.status, 0) << name << "\n" << undo.Text();
        EXPECT_EQ(HistoryFiles(desk.hist()), before) << name;
      }
    }
  }
}

TEST(JournalTrust, WithoutAWholeEndFileAnAppendedFileIsCheckedByItsAppendedBytes) {
  // An end file that is lost, cut or damaged, or is another run's, is never
  // taken for what the run left: undo checks the appended bytes alone, as
  // for a run that could not note its end, and names nothing for it. A
  // whole one names the edit.
  const struct {
    const char* name;
    void (*spoil)(const fs::path& end, const fs::path& other);
    bool named;
  } rows[] = {
      {"whole", [](const fs::path&, const fs::path&) {}, true},
      {"removed", [](const fs::path& end, const fs::path&) { fs::remove(end); }, false},
      {"cut",
       [](const fs::path& end, const fs::path&) {
         const std::string text = ReadFile(end);
         WriteFile(end, text.substr(0, text.size() - 20));
       },
       false},
      {"a digit changed",
       [](const fs::path& end, const fs::path&) {
         std::string text = ReadFile(end);
         const size_t at = text.find(" 1");
         text[at + 1] = '2';
         WriteFile(end, text);
       },
       false},
      {"another run's",
       [](const fs::path& end, const fs::path& other) {
         fs::copy_file(other, end, fs::copy_options::overwrite_existing);
       },
       false},
  };
  for (const auto& row : rows) {
    Desk desk;
    const std::string before = ReadFile(desk.hist() / "SP-H3.PRN");
    // Another run's end file, from a folder of its own.
    Desk other;
    ASSERT_EQ(other.Run(3), 0) << row.name;
    ASSERT_EQ(desk.Run(3), 0) << row.name;
    row.spoil(desk.Run1() / "end", other.Run1() / "end");
    EditInPlace(desk.hist() / "SP-H3.PRN", 3);
    const std::string edited = ReadFile(desk.hist() / "SP-H3.PRN");
    RunResult undo = desk.Undo();
    EXPECT_EQ(undo.status, 0) << row.name << "\n" << undo.Text();
    EXPECT_EQ(undo.Text().find("HIST/SP-H3.PRN was changed after the run as well") != std::string::npos,
              row.named)
        << row.name << "\n"
        << undo.Text();
    EXPECT_EQ(ReadFile(desk.hist() / "SP-H3.PRN"), edited.substr(0, before.size())) << row.name;
  }
}

namespace {

// The journal's run folders, the notes of clean files beside them left out.
std::vector<std::string> RunFoldersIn(const fs::path& dir) {
  std::vector<std::string> runs;
  for (const std::string& name : ListDir(dir)) {
    if (name.starts_with("run-")) runs.push_back(name);
  }
  return runs;
}

}  // namespace

TEST(JournalTrust, TenRunsAreTakenBackOneByOneWithTheirTimes) {
  Desk desk;
  std::vector<std::map<std::string, std::string>> before;
  for (int run = 0; run < 10; ++run) {
    before.push_back(Picture(desk.hist()));
    ASSERT_EQ(desk.Run(run + 1, run == 4 ? std::vector<std::string>{"-c"} : std::vector<std::string>{}), 0)
        << "run " << run + 1;
    if (run == 6) {
      // Yesterday's file again: nothing changes, and no journal goes.
      // Its note beside the journals leaves every one of them as it was.
      const auto journals = Picture(desk.hist() / ".korvane");
      ASSERT_EQ(desk.Run(run + 1), 0);
      auto now = Picture(desk.hist() / ".korvane");
      EXPECT_EQ(now.erase("unchanged-run"), 1u) << "the run that changed nothing is not noted";
      EXPECT_EQ(now, journals) << "a run that changed nothing took or changed a journal";
    }
  }
  EXPECT_EQ(RunFoldersIn(desk.hist() / ".korvane").size(), 10u);
  // The note of the run that changed nothing tells of a journal that is no
  // longer the newest.
  RunResult shown = RunBinary({"--last-run", "hist/"}, "", desk.dir.path());
  const std::vector<std::string> heading = WithMinutes(
      "\nThe last run, {0}, korvane DATA.PRT hist/, with 9 older runs that can still be taken back after it, "
      "changed:\n",
      {desk.lastRun});
  EXPECT_TRUE(std::any_of(heading.begin(), heading.end(), [&](const std::string& line) {
    return shown.Text().find(line) != std::string::npos;
  })) << shown.Text();
  for (int run = 9; run >= 0; --run) {
    RunResult undo = desk.Undo();
    ASSERT_EQ(undo.status, 0) << "undo of run " << run + 1 << "\n" << undo.Text();
    auto now = Picture(desk.hist());
    auto expected = before[run];
    // The journals of the runs before are still there.
    for (auto it = now.begin(); it != now.end();)
      it = it->first.starts_with(".korvane") ? now.erase(it) : std::next(it);
    for (auto it = expected.begin(); it != expected.end();)
      it = it->first.starts_with(".korvane") ? expected.erase(it) : std::next(it);
    ASSERT_EQ(now, expected) << "after the undo of run " << run + 1 << "\n" << undo.Text();
  }
  EXPECT_FALSE(fs::exists(desk.hist() / ".korvane"));
  EXPECT_EQ(desk.Undo().status, 1);
}

TEST(JournalTrust, AnEleventhRunDropsTheOldest) {
  Desk desk;
  for (int run = 1; run <= 11; ++run) ASSERT_EQ(desk.Run(run), 0) << "run " << run;
  std::vector<std::string> runs = RunFoldersIn(desk.hist() / ".korvane");
  ASSERT_EQ(runs.size(), 10u);
  EXPECT_EQ(runs.front(), "run-00000002");
  EXPECT_EQ(runs.back(), "run-00000011");
  for (int undo = 0; undo < 10; ++undo) ASSERT_EQ(desk.Undo().status, 0) << "undo " << undo + 1;
  // Back to the folder after the first run, which can no longer be undone.
  EXPECT_EQ(
      ReadFile(desk.hist() / "SP-H3.PRN"),
      Lines({kRecord0125, kRecord0126}) + "930201,439.7000,439.7000,436.8000,438.2000,45355,162000\r\n");
  EXPECT_EQ(desk.Undo().status, 1);
}
