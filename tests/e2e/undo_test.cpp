// Taking a run back on the built binary: every kind of change through
// --undo, the refusals, --last-run, and --dry-run against a real run.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "support/child_process.h"
#include "support/history_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// A dry run's console without its first line, which says that it is one and
// stands right after the option lines: then it reads as the real run's.
std::string WithoutDryRunLine(const std::string& text) {
  const size_t at = text.find("\nDry run: the run is made on a copy, and ");
  const size_t end = at == std::string::npos ? at : text.find(" is not changed.\nMemory Available:", at);
  if (end == std::string::npos) {
    ADD_FAILURE() << "no dry run line before the first quote file\n" << text;
    return text;
  }
  return text.substr(0, at + 1) + text.substr(end + 17);
}

// Every journal the folder keeps, run folder by run folder, with its bytes:
// "" when there is none.
std::string Journals(const fs::path& history) {
  // Two results are compared as plain strings to show that a run left the undo record alone. Each
  // run folder's name goes in with its bytes, so a journal moved to another run folder would show
  // as well.
  std::string all;
  const fs::path folder = history / ".korvane";
  // A plain file named .korvane also ends here and gives the empty string, the same as no entry at
  // all.
  if (!fs::is_directory(folder)) return all;
  std::vector<std::string> runs;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // Folders without a file called journal are passed over, such as a run folder that got no
    // further than journal.new.
    if (fs::exists(entry.path() / "journal")) runs.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so without the sort two snapshots of an
  // unchanged folder could differ.
  std::sort(runs.begin(), runs.end());
  for (const std::string& run : runs) all += run + ":\n" + ReadFile(folder / run / "journal");
  return all;
}

// The date stands in the quote line itself, so a row may put this line in a quote file of any
// name, as some put the 29 January quotes in DATA0128.PRT.
const std::string kSpQuote0129 = "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000";
const std::string kSpQuote0128 = "SPH  01/28/93  437.200  439.000  436.500  438.600      41210        161200";
const std::string kSpmQuote0129 =
    "SPM  01/29/93  441.700  441.700  438.800  440.200      15355         62000";
// The three records from here run in date order and come before the days of the SPH quotes. A row
// gets a sorted file by listing them in order and an unsorted one by shuffling them.
const std::string kRecord0125 = "930125,435.1,437.2,434.1,436.0,46000,157000";
const std::string kRecord0126 = "930126,435.3,437.1,434.5,436.1,46500,157500";
const std::string kRecord0127 = "930127,435.5,437.0,434.9,436.2,47000,158000";
// The same day as kSpQuote0129 with other prices, an open of 431.0 against 439.700, so that -o has
// a line to replace and the replacement can be seen.
const std::string kRecord0129 = "930129,431.0,432.0,430.0,431.5,40000,150000";

std::string Lines(const std::vector<std::string>& lines) { return CrLfLines(lines); }

// Every entry of a folder with its bytes, dot files and the kind of other
// entries too: what an undo must give back.
std::map<std::string, std::string> Entries(const fs::path& dir) {
  // Keyed by name, so two snapshots compare equal whatever order the directory was read in.
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // Links have to be asked about first, because is_directory follows a link and would report a
    // link to a folder as a folder.
    if (entry.is_symlink()) {
      entries[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      // The contents are not descended into. A snapshot of the start folder therefore says nothing
      // about hist, and tests that care about both take one of each.
      entries[name] = "<folder>";
    } else {
      struct stat st;
      ::stat(entry.path().c_str(), &st);
      // The mask keeps the permission bits and drops the file type. The number is printed in
      // decimal, so a file of mode 0640 ends in "mode 416". Including it makes an undo that
      // restores the bytes but loses the mode fail.
      entries[name] = ReadFile(entry.path()) + " mode " + std::to_string(st.st_mode & 07777);
    }
  }
  return entries;
}

// The starting state of one test row. A row that keeps its history files in the current folder
// leaves history empty and puts them in quotes beside the quote files.
struct Folder {
  FolderState history;
  FolderState quotes;  // in the folder the run starts in
};

// The quote files go in root itself because the runs start there and name them without a folder,
// while hist/ is given as an argument.
void Lay(const fs::path& root, const Folder& folder) {
  WriteFolder(root / "hist", folder.history);
  WriteFolder(root, folder.quotes);
}

// The dry-run copies under way or left in a folder (the journal's folder of
// a history folder, or TMPDIR).
std::vector<std::string> DryRunCopies(const fs::path& folder) {
  // The same call serves a history folder and TMPDIR: if the folder holds a real .korvane folder
  // the copies are looked for inside it, otherwise in the folder itself. The status is read
  // without following links, so a link named .korvane is not entered.
  std::vector<std::string> copies;
  const fs::path inside = folder / ".korvane";
  const fs::path where = fs::is_directory(fs::symlink_status(inside)) ? inside : folder;
  for (const std::string& name : ListDir(where)) {
    // Copies are named dry-run- inside the journal's folder and korvane-dry-run- in TMPDIR, where
    // other programs keep files too. The test is by name alone, so a user's folder with such a
    // name is returned as well.
    if (name.starts_with("dry-run-") || name.starts_with("korvane-dry-run-")) copies.push_back(name);
  }
  return copies;
}

// Each entry of a folder as a run could see it changed: its kind and bytes,
// and its inode, size, permission bits, owner, modification time and, unless
// links is false, link count. (A hard link to a file changes its
// status-change time, which is left out.) With from, the entries given are
// stamped again without their link counts instead of the folder's.
using Stamped = std::map<std::string, std::string>;
// An empty from means that the folder is read. With entries in from, nothing is read from disk and
// dir and links are ignored. Those entries must have been taken with links on, or the modification
// time would be cut out in place of the link count.
Stamped Stamps(const fs::path& dir, bool links = true, const Stamped& from = {}) {
  if (!from.empty()) {
    Stamped again;
    for (const auto& [name, stamp] : from) {
      // A folder's stamp is a bare mark without fields, so there is nothing to cut and it is
      // carried over as it is.
      if (stamp == "<folder>") {
        again[name] = stamp;
        continue;
      }
      // The link count is the fifth field.
      size_t at = 0;
      // Each pass moves just past the next space, so after four passes at stands on the fifth
      // field. The stamp "12 34 33188 1000 2 99.5" becomes "12 34 33188 1000 99.5", the same shape
      // that links = false produces.
      for (int i = 0; i < 4; ++i) at = stamp.find(' ', at) + 1;
      again[name] = stamp.substr(0, at) + stamp.substr(stamp.find(' ', at) + 1);
    }
    return again;
  }
  Stamped stamps;
  for (const std::string& name : ListDir(dir)) {
    const fs::path path = dir / name;
    struct stat st;
    // The entry itself is examined and not what it points to, so a history file that is a link is
    // stamped as a link. An entry that vanished after the listing is left out.
    if (::lstat(path.c_str(), &st) != 0) continue;
    // The inode shows a file that was replaced by another with the same bytes, and the
    // modification time shows one that was rewritten in place with the same bytes.
    std::string stamp = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                        (links ? std::to_string(st.st_nlink) + " " : std::string()) +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) stamp += " -> " + fs::read_symlink(path).string();
    // The bytes go last because they may hold spaces and line ends. The fields before them can
    // then still be found by counting spaces from the front.
    if (S_ISREG(st.st_mode)) stamp += " " + ReadFile(path);
    // A journal's folder holds the copy meanwhile: only its being there counts.
    if (S_ISDIR(st.st_mode)) stamp = "<folder>";
    stamps[name] = stamp;
  }
  return stamps;
}

}  // namespace

TEST(Undo, EveryKindOfChangeIsPutBackByteForByte) {
  const std::string clean = Lines({kRecord0125, kRecord0126, kRecord0127});
  const struct {
    const char* name;
    Folder folder;
    std::vector<std::string> args;
    std::string keys = "";
  } rows[] = {
      {"appends on an earlier and on the last quote file",
       {{{"SP-H3.PRN", clean}},
        {{"DATA0128.PRT", Lines({kSpQuote0128})}, {"DATA0129.PRT", Lines({kSpQuote0129})}}},
       {"DATA*.PRT", "hist/"}},
      {"final-stage rewrite of an unsorted file",
       {{{"SP-H3.PRN", Lines({kRecord0127, kRecord0125, kRecord0126})}},
        {{"DATA0129.PRT", Lines({kSpQuote0129})}}},
       {"DATA*.PRT", "hist/"}},
      {"-o over a day already there",
       {{{"SP-H3.PRN", Lines({kRecord0125, kRecord0129})}}, {{"DATA0129.PRT", Lines({kSpQuote0129})}}},
       {"DATA*.PRT", "hist/", "-o"}},
      {"-c with a date range",
       {{{"SP-H3.PRN", clean}}, {{"DATA0129.PRT", Lines({kSpQuote0129})}}},
       {"DATA*.PRT", "hist/", "-c930126-930127"}},
      {"-N creating a history file",
       {{{"SP-H3.PRN", clean}}, {{"DATA0129.PRT", Lines({kSpQuote0129, kSpmQuote0129})}}},
       {"DATA*.PRT", "hist/", "-N"}},
      {"-n answered Y on an earlier quote file, then appended to",
       {{{"SP-H3.PRN", clean}},
        {{"DATA0128.PRT", Lines({kSpmQuote0129})}, {"DATA0129.PRT", Lines({kSpmQuote0129})}}},
       {"DATA*.PRT", "hist/", "-n"},
       "Y"},
      {"-a creating an empty file beside its contract",
       {{{"SP-H3.PRN", clean}},
        {{"DATA0128.PRT", Lines({kSpmQuote0129})}, {"DATA0129.PRT", Lines({kSpQuote0129})}}},
       {"DATA*.PRT", "hist/", "-a"}},
      {"an old-form name renamed for its quote",
       {{{"SPH.PRN", clean}}, {{"DATA0129.PRT", Lines({kSpQuote0129})}}},
       {"DATA*.PRT", "hist/"}},
      {"an old-form name renamed for its quote, then rewritten by -c",
       {{{"SPH.PRN", Lines({kRecord0127, kRecord0125})}}, {{"DATA0129.PRT", Lines({kSpQuote0129})}}},
       {"DATA*.PRT", "hist/", "-c"}},
      {"an old-form name renamed by the directory pass",
       {{{"SP-H3.PRN", clean}, {"CLU.PRN", clean}}, {{"DATA0129.PRT", Lines({kSpQuote0129})}}},
       {"DATA*.PRT", "hist/"}},
      {"an old Symbols.Lst replaced",
       {{{"SP-H3.PRN", clean}, {"Symbols.Lst", "an older catalogue\r\n"}},
        {{"DATA0129.PRT", Lines({kSpQuote0129})}}},
       {"DATA*.PRT", "hist/"}},
      {"an append after an early Ctrl-Z, far from the end",
       {{{"SP-H3.PRN", clean + "\x1a" + std::string(400, ' ')}},
        {{"DATA0128.PRT", Lines({kSpQuote0128})}, {"DATA0129.PRT", Lines({kSpQuote0129})}}},
       {"DATA*.PRT", "hist/"}},
      {"an index file",
       {{{"$DJ.PRN", "930125,3500.1,3490.2,3495.3\r\n"}},
        {{"INDX0129.PRN", Lines({"!DJ,3556.52,3534.16,3555.4,0"})}}},
       {"INDX*.PRN", "hist/"}},
      {"history files in the current folder",
       {{}, {{"SP-H3.PRN", Lines({kRecord0127, kRecord0125})}, {"DATA0129.PRT", Lines({kSpQuote0129})}}},
       {"DATA*.PRT", "-N"}},
  };
  for (const auto& row : rows) {
    TempDir dir;
    Lay(dir.path(), row.folder);
    ::chmod((dir.path() / "hist").c_str(), 0755);
    if (fs::exists(dir.path() / "hist" / "SP-H3.PRN"))
      ::chmod((dir.path() / "hist" / "SP-H3.PRN").c_str(), 0640);
    const bool here = row.args.size() < 2 || row.args[1] != "hist/";
    const fs::path history = here ? dir.path() : dir.path() / "hist";
    const auto before = Entries(history);

    RunResult run = RunBinary(row.args, row.keys, dir.path());
    ASSERT_EQ(run.status, 0) << row.name << "\n" << run.Text();
    auto after = Entries(history);
    after.erase(".korvane");
    ASSERT_NE(after, before) << row.name << ": the run changed nothing\n" << run.Text();

    RunResult undo =
        RunBinary(here ? std::vector<std::string>{"--undo"} : std::vector<std::string>{"--undo", "hist/"}, "",
                  dir.path());
    EXPECT_EQ(undo.status, 0) << row.name << "\n" << undo.Text();
    EXPECT_EQ(Entries(history), before) << row.name << "\n" << run.Text() << undo.Text();
    EXPECT_NE(undo.Text().find("Undo done!"), std::string::npos) << row.name << "\n" << undo.Text();
  }
}

TEST(Undo, ARunThroughLinksIsListedAndPutBackWhileEachLinkNamesItsFile) {
  // History files and the catalogue as links: to files outside the folder,
  // and to another file of it. Appends on the first quote file, the final
  // stage's rewrite of the unsorted file on the last.
  TempDir dir;
  const fs::path hist = dir.path() / "hist";
  const fs::path away = dir.path() / "away";
  WriteFolder(away,
              {{"SP-H3.PRN", Lines({kRecord0126, kRecord0125})}, {"Symbols.Lst", "an older catalogue\r\n"}});
  WriteFolder(hist, {{"SPM.DAT", Lines({kRecord0125})}});
  WriteFolder(dir.path(),
              {{"DATA0128.PRT", Lines({kSpQuote0128})}, {"DATA0129.PRT", Lines({kSpmQuote0129})}});
  fs::create_symlink("../away/SP-H3.PRN", hist / "SP-H3.PRN");
  fs::create_symlink("../away/Symbols.Lst", hist / "Symbols.Lst");
  fs::create_symlink("SPM.DAT", hist / "SP-M3.PRN");
  const struct timespec old[2] = {{0, UTIME_OMIT}, {700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (away / "SP-H3.PRN").c_str(), old, 0), 0);
  const auto inside = Entries(hist);
  const auto beside = Entries(away);
  auto mtime = [&] {
    struct stat st;
    ::stat((away / "SP-H3.PRN").c_str(), &st);
    return st.st_mtim.tv_sec;
  };
  const auto oldTime = mtime();

  ASSERT_EQ(RunBinary({"DATA*.PRT", "hist/"}, "", dir.path()).status, 0);
  ASSERT_NE(Entries(away), beside);
  RunResult shown = RunBinary({"--last-run", "hist/"}, "", dir.path());
  EXPECT_EQ(shown.status, 0) << shown.Text();
  for (const std::string line : {"  SP-H3.PRN: 1 record added\n", "  SP-M3.PRN: 1 record added\n",
                                 "  Symbols.Lst: replaced\n", "Totals: 3 files, 2 records added"})
    EXPECT_NE(shown.Text().find(line), std::string::npos) << line << "\n" << shown.Text();
  RunResult undo = RunBinary({"--undo", "hist/"}, "", dir.path());
  EXPECT_EQ(undo.status, 0) << undo.Text();
  EXPECT_EQ(Entries(hist), inside) << undo.Text();
  EXPECT_EQ(Entries(away), beside) << undo.Text();
  EXPECT_EQ(mtime(), oldTime);

  // A link that names another file than the one the run wrote: refused,
  // named, and nothing changes until it is put back.
  ASSERT_EQ(RunBinary({"DATA*.PRT", "hist/"}, "", dir.path()).status, 0);
  fs::copy_file(away / "SP-H3.PRN", away / "OTHER.PRN");
  fs::remove(hist / "SP-H3.PRN");
  fs::create_symlink("../away/OTHER.PRN", hist / "SP-H3.PRN");
  const auto changedInside = Entries(hist);
  const auto changedBeside = Entries(away);
  undo = RunBinary({"--undo", "hist/"}, "", dir.path());
  EXPECT_EQ(undo.status, 1);
  EXPECT_NE(
      undo.Text().find("so nothing was put back:\n"
                       "  SP-H3.PRN in HIST/ links to ../away/OTHER.PRN, not to ../away/SP-H3.PRN as the "
                       "run left it\n"
                       "To take that run back, make each link name the file the run wrote through it, "
                       "then type korvane --undo HIST/ again.\n"),
      std::string::npos)
      << undo.Text();
  EXPECT_EQ(Entries(hist), changedInside);
  EXPECT_EQ(Entries(away), changedBeside);
  fs::remove(hist / "SP-H3.PRN");
  fs::create_symlink("../away/SP-H3.PRN", hist / "SP-H3.PRN");
  undo = RunBinary({"--undo", "hist/"}, "", dir.path());
  EXPECT_EQ(undo.status, 0) << undo.Text();
  EXPECT_EQ(Entries(hist), inside) << undo.Text();
  auto expected = beside;
  expected["OTHER.PRN"] = changedBeside.at("OTHER.PRN");
  EXPECT_EQ(Entries(away), expected) << undo.Text();
}

// A file the run only appended to, while the final stage rewrote another,
// is cut back in place: a second name of it elsewhere (a hard link) sees
// the undo too and stays the same file.
TEST(Undo, AnAppendedFileIsCutBackInPlaceAndKeepsItsOtherNames) {
  TempDir dir;
  const std::string clean = Lines({kRecord0125, kRecord0126, kRecord0127});
  Lay(dir.path(),
      {{{"SP-H3.PRN", clean}, {"AP-H3.PRN", Lines({kRecord0127, kRecord0125})}},
       {{"DATA0128.PRT", Lines({kSpQuote0128})},
        {"DATA0129.PRT",
         Lines({"APH  01/29/93  435.700  436.700  434.800  436.200      41210        161200"})}}});
  fs::create_directory(dir.path() / "other");
  fs::create_hard_link(dir.path() / "hist" / "SP-H3.PRN", dir.path() / "other" / "SP.PRN");
  const auto run = RunBinary({"DATA*.PRT", "hist/"}, "", dir.path());
  ASSERT_EQ(run.status, 0) << run.Text();
  ASSERT_NE(ReadFile(dir.path() / "other" / "SP.PRN"), clean) << "the run appended through both names";
  const auto undo = RunBinary({"--undo", "hist/"}, "", dir.path());
  ASSERT_EQ(undo.status, 0) << undo.Text();
  EXPECT_TRUE(fs::equivalent(dir.path() / "hist" / "SP-H3.PRN", dir.path() / "other" / "SP.PRN"));
  EXPECT_EQ(fs::hard_link_count(dir.path() / "hist" / "SP-H3.PRN"), 2u);
  EXPECT_EQ(ReadFile(dir.path() / "hist" / "SP-H3.PRN"), clean);
  EXPECT_EQ(ReadFile(dir.path() / "other" / "SP.PRN"), clean);
}

// One run makes four changes: a quote added to SP-H3.PRN, SP-M3.PRN created by -N, SPU.PRN renamed
// to SP-U3.PRN, and Symbols.Lst created. The whole output is compared, so the order of the lines
// is fixed too, with the catalogue first.
TEST(Undo, LinesSayWhatWasPutBack) {
  TempDir dir;
  Lay(dir.path(), {{{"SP-H3.PRN", Lines({kRecord0125})}, {"SPU.PRN", Lines({kRecord0125})}},
                   {{"DATA0129.PRT", Lines({kSpQuote0129, kSpmQuote0129})}}});
  ASSERT_EQ(RunBinary({"DATA*.PRT", "hist/", "-N"}, "", dir.path()).status, 0);
  RunResult undo = RunBinary({"--undo", "hist/"}, "", dir.path());
  EXPECT_EQ(undo.status, 0);
  EXPECT_EQ(undo.Text(),
            "Korvane 1.10, Release 08/16/93               [for Data from FinComm]\n"
            "  Korvane (c) 1993 Korvane Software, shareware: try it, then register.\n"
            "\n"
            "Putting back what the last run changed in HIST/...\n"
            "Removed HIST/Symbols.Lst, which the last run created\n"
            "Removed HIST/SP-M3.PRN, which the last run created\n"
            "Renamed HIST/SP-U3.PRN back to SPU.PRN\n"
            "Put back HIST/SP-H3.PRN\n"
            "Undo done!  4 files are as before the last run.\n");
}

TEST(Undo, ARunThatChangesNothingKeepsTheUndoOfTheRunBefore) {
  const struct {
    const char* name;
    std::string quoteFile;
  } rows[] = {
      {"yesterday's file imported again, every quote already there", "DATA0129.PRT"},
      {"a quote file in the wrong layout", "DATA0130.PRT"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    Lay(dir.path(), {{{"SP-H3.PRN", Lines({kRecord0125, kRecord0126})}},
                     {{"DATA0129.PRT", Lines({kSpQuote0129})},
                      {"DATA0130.PRT", "Sym,Date,Open,High,Low,Close\r\nSP,930130,1,2,3,4\r\n"}}});
    const fs::path history = dir.path() / "hist";
    const FolderState before = ReadFolder(history);
    ASSERT_EQ(RunBinary({"DATA0129.PRT", "hist/"}, "", dir.path()).status, 0) << row.name;
    const FolderState afterRun = ReadFolder(history);
    ASSERT_NE(afterRun, before) << row.name;
    struct stat catalogue;
    ASSERT_EQ(::stat((history / "Symbols.Lst").c_str(), &catalogue), 0) << row.name;
    const std::string journal = Journals(history);
    ASSERT_NE(journal, "") << row.name;

    RunResult again = RunBinary({row.quoteFile, "hist/"}, "", dir.path());
    EXPECT_EQ(again.status, 0) << row.name << "\n" << again.Text();
    // The catalogue's line is shown where a quote line was read; the file
    // itself stays. A run that read none has no catalogue pass.
    const bool anyLine = row.name != std::string("a quote file in the wrong layout");
    EXPECT_EQ(again.Text().find("Writing Symbols file HIST/Symbols.Lst with 1 processed symbol...Done!") !=
                  std::string::npos,
              anyLine)
        << row.name << "\n"
        << again.Text();
    struct stat now;
    ASSERT_EQ(::stat((history / "Symbols.Lst").c_str(), &now), 0) << row.name;
    EXPECT_EQ(now.st_ino, catalogue.st_ino) << row.name << ": Symbols.Lst was replaced";
    EXPECT_EQ(ReadFolder(history), afterRun) << row.name;
    EXPECT_EQ(Journals(history), journal) << row.name;

    RunResult undo = RunBinary({"--undo", "hist/"}, "", dir.path());
    EXPECT_EQ(undo.status, 0) << row.name << "\n" << undo.Text();
    EXPECT_EQ(ReadFolder(history), before) << row.name << "\n" << undo.Text();
  }
}

TEST(Undo, RefusesWhenThereIsNothingToUndoOrTheFolderIsMissingOrInUse) {
  TempDir dir;
  Lay(dir.path(), {{{"SP-H3.PRN", Lines({kRecord0125})}}, {{"DATA0129.PRT", Lines({kSpQuote0129})}}});
  const std::string banner =
      "Korvane 1.10, Release 08/16/93               [for Data from FinComm]\n"
      "  Korvane (c) 1993 Korvane Software, shareware: try it, then register.\n\n";

  RunResult none = RunBinary({"--undo", "hist/"}, "", dir.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.Text(), banner + "Nothing to undo in HIST/\n");
  RunResult noneHere = RunBinary({"--undo"}, "", dir.path());
  EXPECT_EQ(noneHere.status, 1);
  EXPECT_EQ(noneHere.Text(), banner + "Nothing to undo in ./\n");

  // What a run killed before its first change leaves is cleared; a file
  // named like the journal is not the journal's.
  const FolderState history = ReadFolder(dir.path() / "hist");
  WriteFolder(dir.path() / "hist" / ".korvane" / "new-1799000000000000000p7",
              {{"journal.new", "korvane-journal 2 t\n"}, {"s1", "old"}});
  WriteFile(dir.path() / "hist" / ".SP-H3.PRN.korvane-tmp", "half");
  WriteFile(dir.path() / "hist" / ".korvane" / ".clean.korvane-tmp", "half the notes");
  EXPECT_EQ(RunBinary({"--undo", "hist/"}, "", dir.path()).Text(), banner + "Nothing to undo in HIST/\n");
  EXPECT_EQ(ListDir(dir.path() / "hist"), std::vector<std::string>{"SP-H3.PRN"});
  WriteFile(dir.path() / "hist" / ".korvane", "mine");
  EXPECT_EQ(RunBinary({"--undo", "hist/"}, "", dir.path()).status, 1);
  EXPECT_EQ(ReadFile(dir.path() / "hist" / ".korvane"), "mine");
  fs::remove(dir.path() / "hist" / ".korvane");
  EXPECT_EQ(ReadFolder(dir.path() / "hist"), history);

  RunResult missing = RunBinary({"--undo", "nothere/"}, "", dir.path());
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.Text(), banner + "Runtime error 3: path not found: NOTHERE/\n");

  ASSERT_EQ(RunBinary({"DATA*.PRT", "hist/"}, "", dir.path()).status, 0);
  const FolderState afterRun = ReadFolder(dir.path() / "hist");
  {
    // Another run holds the folder.
    int fd = ::open((dir.path() / "hist").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    RunResult busy = RunBinary({"--undo", "hist/"}, "", dir.path());
    ::close(fd);
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.Text(), banner + "History directory HIST/ is in use by another Korvane run.\n");
    EXPECT_EQ(ReadFolder(dir.path() / "hist"), afterRun);
  }
  EXPECT_EQ(RunBinary({"--undo", "hist/"}, "", dir.path()).status, 0);
  // Twice in a row: the first took the journal with it.
  RunResult again = RunBinary({"--undo", "hist/"}, "", dir.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.Text(), banner + "Nothing to undo in HIST/\n");
}

TEST(LastRun, ShowsEachKindOfChangeAndTheRunsBehindIt) {
  TempDir dir;
  Lay(dir.path(),
      {{{"AP-H3.PRN", Lines({kRecord0125})},
        {"SP-H3.PRN", Lines({kRecord0127, kRecord0125, kRecord0126})},
        {"SPU.PRN", Lines({kRecord0125})},
        {"Symbols.Lst", "old catalogue\r\n"}},
       {{"DATA0128.PRT", Lines({"APH  01/28/93  1.0  1.0  1.0  1.0  1  1"})},
        {"DATA0129.PRT", Lines({kSpQuote0129, kSpmQuote0129, "APH  01/29/93  1.0  1.0  1.0  1.0  1  1"})}}});
  ASSERT_EQ(RunBinary({"DATA0128.PRT", "hist/"}, "", dir.path()).status, 0);
  RunResult second = RunBinary({"DATA0129.PRT", "hist/", "-N"}, "", dir.path());
  ASSERT_EQ(second.status, 0);
  RunResult shown = RunBinary({"--last-run", "hist/"}, "", dir.path());
  EXPECT_EQ(shown.status, 0);
  EXPECT_THAT(WithMinutes("Korvane 1.10, Release 08/16/93               [for Data from FinComm]\n"
                          "  Korvane (c) 1993 Korvane Software, shareware: try it, then register.\n"
                          "\n"
                          "The last run, {0}, korvane DATA0129.PRT hist/ -N, with 1 older run that can "
                          "still be taken back after it, changed:\n"
                          "  AP-H3.PRN: 1 record added\n"
                          "  SP-H3.PRN: 1 record added\n"
                          "  SP-M3.PRN: created, 1 record added\n"
                          "  Symbols.Lst: replaced\n"
                          "Totals: 4 files, 3 records added, 0 removed, 0 replaced.\n",
                          {second}),
              testing::Contains(shown.Text()));

  TempDir empty;
  RunResult none = RunBinary({"--last-run"}, "", empty.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.Text().find("No run that changed files is recorded in ./\n"), std::string::npos)
      << none.Text();
}

// Each file's counts come from what the run did to it, however much of the
// file it left alike: two appends, an append at an early Ctrl-Z, an append
// and then a rewrite of the same file.
TEST(LastRun, CountsWhatEachFileGainedHoweverMuchItLeftAlike) {
  TempDir dir;
  Lay(dir.path(),
      {{{"AP-H3.PRN", Lines({kRecord0125})},
        {"SP-H3.PRN", Lines({kRecord0125, kRecord0126}) + "\x1a" + "  \r\n"},
        {"SP-M3.PRN", Lines({kRecord0126, kRecord0127})}},
       {{"DATA0128.PRT",
         Lines({"APH  01/28/93  1.0  1.0  1.0  1.0  1  1",
                "SPM  01/25/93  441.700  441.700  438.800  440.200      15355         62000"})},
        {"DATA0129.PRT",
         Lines({"APH  01/29/93  1.0  1.0  1.0  1.0  1  1", kSpQuote0129,
                "SPM  01/27/93  441.700  441.700  438.800  440.200      15355         62000"})}}});
  ASSERT_EQ(RunBinary({"DATA*.PRT", "hist/", "-o"}, "", dir.path()).status, 0);
  RunResult shown = RunBinary({"--last-run", "hist/"}, "", dir.path());
  EXPECT_EQ(shown.status, 0);
  const std::string text = shown.Text();
  EXPECT_EQ(text.substr(text.find(" changed:\n") + 10),
            "  AP-H3.PRN: 2 records added\n"
            "  SP-H3.PRN: 1 record added\n"
            "  SP-M3.PRN: 1 record added, 1 replaced\n"
            "  Symbols.Lst: created\n"
            "Totals: 4 files, 4 records added, 0 removed, 1 replaced.\n")
      << text;
}

namespace {

const std::string kBanner =
    "Korvane 1.10, Release 08/16/93               [for Data from FinComm]\n"
    "  Korvane (c) 1993 Korvane Software, shareware: try it, then register.\n\n";
const std::string kApQuote0128 = "APH  01/28/93  435.700  436.700  434.800  436.200      41210        161200";
const std::string kApRecord0201 = "930201,2.0,2.0,2.0,2.0,2,2";

// Two contracts and a quote file for each, a day apart.
void LayTwoContracts(const fs::path& root) {
  Lay(root, {{{"AP-H3.PRN", Lines({kRecord0125})}, {"SP-H3.PRN", Lines({kRecord0125, kRecord0126})}},
             {{"DATA0128.PRT", Lines({kApQuote0128})}, {"DATA0129.PRT", Lines({kSpQuote0129})}}});
}

void AppendByHand(const fs::path& file, const std::string& record) {
  WriteFile(file, ReadFile(file) + Lines({record}));
}

// A volume typed over in the record of 28 January, which a run appended:
// the size stays. (An edit of bytes a run appended after is the user's
// own, and an undo keeps it.)
void EditByHand(const fs::path& file) {
  std::string bytes = ReadFile(file);
  const size_t at = bytes.find(",41210,");
  ASSERT_NE(at, std::string::npos) << bytes;
  bytes.replace(at, 7, ",41211,");
  WriteFile(file, bytes);
}

}  // namespace

// Three runs: one that changed a file edited after it, one that changed
// another, and one that changed nothing. --last-run names each by its start
// and command, lists the edited file, and an undo refused on the older run
// names that run, not the last one.
TEST(LastRun, NamesEachRunAndListsEveryFileItChangedAcrossThreeRuns) {
  TempDir dir;
  LayTwoContracts(dir.path());
  const fs::path history = dir.path() / "hist";
  RunResult first = RunBinary({"DATA0128.PRT", "hist/"}, "", dir.path());
  ASSERT_EQ(first.status, 0) << first.Text();
  RunResult second = RunBinary({"DATA0129.PRT", "hist/"}, "", dir.path());
  ASSERT_EQ(second.status, 0) << second.Text();
  // An edit of a file only the first run changed.
  EditByHand(history / "AP-H3.PRN");
  const FolderState edited = ReadFolder(history);
  // The second run's quotes again, through a wildcard the command line quotes.
  RunResult third = RunBinary({"DATA?129.PRT", "hist/"}, "", dir.path());
  ASSERT_EQ(third.status, 0) << third.Text();
  ASSERT_EQ(ReadFolder(history), edited) << "the third run changed a file\n" << third.Text();
  // A dry run that changes nothing is no run of the folder's.
  ASSERT_EQ(RunBinary({"DATA0129.PRT", "hist/", "--dry-run"}, "", dir.path()).status, 0);

  RunResult shown = RunBinary({"--last-run", "hist/"}, "", dir.path());
  EXPECT_EQ(shown.status, 0);
  EXPECT_THAT(
      WithMinutes(kBanner + "The last run, {0}, korvane 'DATA?129.PRT' hist/, changed nothing.\n"
                            "The run before it, {1}, korvane DATA0129.PRT hist/, with 1 older run that can "
                            "still be taken back after it, changed:\n"
                            "  SP-H3.PRN: 1 record added\n"
                            "Totals: 1 file, 1 record added, 0 removed, 0 replaced.\n",
                  {third, second}),
      testing::Contains(shown.Text()));

  RunResult undoSecond = RunBinary({"--undo", "hist/"}, "", dir.path());
  ASSERT_EQ(undoSecond.status, 0) << undoSecond.Text();
  // The run that changed nothing came after the run now taken back: the
  // first run is the last one left, and its edited file is listed.
  shown = RunBinary({"--last-run", "hist/"}, "", dir.path());
  EXPECT_EQ(shown.status, 0);
  EXPECT_THAT(WithMinutes(kBanner + "The last run, {0}, korvane DATA0128.PRT hist/, changed:\n"
                                    "  AP-H3.PRN: changed since the run\n"
                                    "  Symbols.Lst: created\n"
                                    "Totals: 2 files, 0 records added, 0 removed, 0 replaced.\n",
                          {first}),
              testing::Contains(shown.Text()));

  const FolderState beforeUndo = ReadFolder(history);
  RunResult refused = RunBinary({"--undo", "hist/"}, "", dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(
      WithMinutes(kBanner + "Nothing was put back: this file was changed after the run of {0}, korvane "
                            "DATA0128.PRT hist/:\n"
                            "  HIST/AP-H3.PRN\n"
                            "To take that run back, put the file back as that run left it (or as it was "
                            "before it), then type korvane --undo HIST/ again.\n",
                  {first}),
      testing::Contains(refused.Text()));
  EXPECT_EQ(ReadFolder(history), beforeUndo);
}

// What the refusal tells the user to do takes the run back.
TEST(Undo, TheWayOnThatARefusalGivesTakesTheRunBack) {
  // How the user follows the line, file by file.
  enum Fix { kAsTheRunLeftIt, kAsBeforeTheRun, kMovedOut };
  const std::string asLeft = "put the file back as that run left it (or as it was before it)";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string command;
    std::vector<std::pair<std::string, Fix>> files;
    std::string wayOn;
  } rows[] = {
      {"an edited file made as the run left it",
       {"DATA0128.PRT", "hist/"},
       "korvane DATA0128.PRT hist/",
       {{"AP-H3.PRN", kAsTheRunLeftIt}},
       asLeft},
      {"an edited file made as it was before the run",
       {"DATA0128.PRT", "hist/"},
       "korvane DATA0128.PRT hist/",
       {{"AP-H3.PRN", kAsBeforeTheRun}},
       asLeft},
      {"an edited file that the run created, moved out of the folder",
       {"DATA0129.PRT", "hist/", "-N"},
       "korvane DATA0129.PRT hist/ -N",
       {{"SP-M3.PRN", kMovedOut}},
       "move the file out of the folder (that run created it) or put it back as that run left it"},
      {"two files, one of them created by the run",
       {"DATA*.PRT", "hist/", "-N"},
       "korvane 'DATA*.PRT' hist/ -N",
       {{"AP-H3.PRN", kAsTheRunLeftIt}, {"SP-M3.PRN", kMovedOut}},
       "put each file back as that run left it (or as it was before it; a file that run created can be "
       "moved out of the folder)"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    LayTwoContracts(dir.path());
    WriteFile(dir.path() / "DATA0129.PRT", Lines({kSpQuote0129, kSpmQuote0129}));
    const fs::path history = dir.path() / "hist";
    const FolderState before = ReadFolder(history);
    RunResult run = RunBinary(row.args, "", dir.path());
    ASSERT_EQ(run.status, 0) << row.name << "\n" << run.Text();
    FolderState left = ReadFolder(history);
    std::string named;
    for (const auto& [file, fix] : row.files) {
      AppendByHand(history / file, kApRecord0201);
      named += "  HIST/" + file + "\n";
    }
    RunResult refused = RunBinary({"--undo", "hist/"}, "", dir.path());
    EXPECT_EQ(refused.status, 1) << row.name;
    EXPECT_THAT(
        WithMinutes(kBanner + "Nothing was put back: " +
                        (row.files.size() == 1 ? "this file was" : "these files were") +
                        " changed after the run of {0}, " + row.command + ":\n" + named +
                        "To take that run back, " + row.wayOn + ", then type korvane --undo HIST/ again.\n",
                    {run}),
        testing::Contains(refused.Text()))
        << row.name;
    for (const auto& [file, fix] : row.files) {
      if (fix == kAsTheRunLeftIt) WriteFile(history / file, left.at(file));
      if (fix == kAsBeforeTheRun) WriteFile(history / file, before.at(file));
      if (fix == kMovedOut) fs::rename(history / file, dir.path() / file);
    }
    RunResult undo = RunBinary({"--undo", "hist/"}, "", dir.path());
    EXPECT_EQ(undo.status, 0) << row.name << "\n" << undo.Text();
    EXPECT_EQ(ReadFolder(history), before) << row.name << "\n" << undo.Text();
  }
}

// A run stopped before its end says so once, whatever follows in the line.
TEST(LastRun, AStoppedRunIsNamedWithoutADoubledComma) {
  const struct {
    int olderRuns;
    std::string after;
  } rows[] = {
      {0, ", which was stopped before its end, changed:\n"},
      {1,
       ", which was stopped before its end, with 1 older run that can still be taken back after it, "
       "changed:\n"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    LayTwoContracts(dir.path());
    if (row.olderRuns == 1) {
      ASSERT_EQ(RunBinary({"DATA0128.PRT", "hist/"}, "", dir.path()).status, 0);
    }
    RunResult run = RunBinary({"DATA0129.PRT", "hist/"}, "", dir.path());
    ASSERT_EQ(run.status, 0);
    // The manifest as a run killed before its end leaves it: no notes, no end mark.
    const fs::path manifest =
        dir.path() / "hist" / ".korvane" / (row.olderRuns == 1 ? "run-00000002" : "run-00000001") / "journal";
    std::string text = ReadFile(manifest);
    size_t cut = text.find("\nnote ");
    if (cut == std::string::npos) cut = text.find("\nfinished ");
    ASSERT_NE(cut, std::string::npos) << text;
    WriteFile(manifest, text.substr(0, cut + 1));
    RunResult shown = RunBinary({"--last-run", "hist/"}, "", dir.path());
    EXPECT_EQ(shown.status, 0) << row.olderRuns;
    const std::string heading =
        shown.Text().substr(kBanner.size(), shown.Text().find(":\n") + 2 - kBanner.size());
    EXPECT_THAT(WithMinutes("The last run, {0}, korvane DATA0129.PRT hist/" + row.after, {run}),
                testing::Contains(heading))
        << row.olderRuns << "\n"
        << shown.Text();
    EXPECT_EQ(shown.Text().find(",,"), std::string::npos) << row.olderRuns << "\n" << shown.Text();
  }
}

// A journal kept before runs were named is shown with its folder, and undone.
TEST(LastRun, AJournalKeptBeforeRunsWereNamedIsShownAndUndone) {
  TempDir dir;
  LayTwoContracts(dir.path());
  const fs::path history = dir.path() / "hist";
  const FolderState before = ReadFolder(history);
  ASSERT_EQ(RunBinary({"DATA0129.PRT", "hist/"}, "", dir.path()).status, 0);
  // Its header as the older version wrote it, without the run's name, and
  // every line sealed again, as that version sealed them.
  const fs::path manifest = history / ".korvane" / "run-00000001" / "journal";
  std::string old;
  uint32_t chain = 0;
  std::istringstream lines(ReadFile(manifest));
  for (std::string line; std::getline(lines, line);) {
    std::string body = line.substr(0, line.rfind(" ~"));
    if (old.empty()) {
      ASSERT_TRUE(body.starts_with("korvane-journal 3 ")) << body;
      body.replace(16, 1, "2");
      for (int field = 0; field < 2; ++field) body.resize(body.rfind(' '));
    }
    old += SealedLine(body, &chain);
  }
  WriteFile(manifest, old);
  RunResult shown = RunBinary({"--last-run", "hist/"}, "", dir.path());
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.Text(), kBanner +
                              "The last run in HIST/, changed:\n"
                              "  SP-H3.PRN: 1 record added\n"
                              "  Symbols.Lst: created\n"
                              "Totals: 2 files, 1 record added, 0 removed, 0 replaced.\n");
  AppendByHand(history / "SP-H3.PRN", kApRecord0201);
  RunResult refused = RunBinary({"--undo", "hist/"}, "", dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(
      refused.Text().find("changed after the run in HIST/ that --undo takes back next:\n  HIST/SP-H3.PRN\n"),
      std::string::npos)
      << refused.Text();
  WriteFile(history / "SP-H3.PRN", before.at("SP-H3.PRN"));
  RunResult undo = RunBinary({"--undo", "hist/"}, "", dir.path());
  EXPECT_EQ(undo.status, 0) << undo.Text();
  EXPECT_EQ(ReadFolder(history), before);
}

TEST(DryRun, ConsoleIsTheRealRunsAndTheFolderStaysAsItWas) {
  const std::string clean = Lines({kRecord0125, kRecord0126, kRecord0127});
  const struct {
    const char* name;
    Folder folder;
    std::vector<std::string> args;
    std::string keys = "";
  } rows[] = {
      {"a history folder, a question, an old name, an old catalogue",
       {{{"SP-H3.PRN", clean}, {"CLU.PRN", clean}, {"Symbols.Lst", "old\r\n"}, {"notes.txt", "not copied"}},
        {{"DATA0128.PRT", Lines({kSpmQuote0129, kSpQuote0128})}, {"DATA0129.PRT", Lines({kSpQuote0129})}}},
       {"DATA*.PRT", "hist/", "-n", "-c930126"},
       "y"},
      {"an append at an early Ctrl-Z, and -o over a day already there",
       {{{"SP-H3.PRN", clean + "\x1a" + std::string(300, ' ')},
         {"SP-M3.PRN", Lines({kRecord0125, "930129,1.0,2.0,0.5,1.5,10,20"})}},
        {{"DATA0129.PRT", Lines({"SPU  01/29/93  447.200  449.000  446.500  448.600      1210         1200",
                                 kSpQuote0129, kSpmQuote0129})}}},
       {"DATA*.PRT", "hist/", "-o", "-n"},
       "y"},
      {"a folder the run mostly only looks at: files no quote reaches, one unsorted, one in lower case",
       {{{"SP-H3.PRN", clean},
         {"AP-H3.PRN", clean},
         {"AP-M3.PRN", Lines({kRecord0127, kRecord0125, kRecord0126})},
         {"cl-z3.prn", clean},
         {"GC-G3.PRN", clean},
         {"GC-J3.PRN", clean},
         {"HG-H3.PRN", clean},
         {"Symbols.Lst", "old\r\n"}},
        {{"DATA0129.PRT", Lines({kSpQuote0129})}}},
       {"DATA*.PRT", "hist/", "-N", "-c930126"}},
      {"the current folder, with its quote files",
       {{},
        {{"SP-H3.PRN", Lines({kRecord0127, kRecord0125})},
         {"DATA0129.PRT", Lines({kSpQuote0129, kSpmQuote0129})}}},
       {"DATA*.PRT", "-N"}},
  };
  for (const auto& row : rows) {
    TempDir dir;
    TempDir copy;
    TempDir tmp;
    Lay(dir.path(), row.folder);
    Lay(copy.path(), row.folder);
    const bool here = row.args.size() < 2 || row.args[1] != "hist/";
    const fs::path history = here ? dir.path() : dir.path() / "hist";
    const auto before = Entries(dir.path());
    const auto historyBefore = Entries(history);

    std::vector<std::string> dryArgs = row.args;
    dryArgs.push_back("--dry-run");
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    RunResult dry = RunBinary(dryArgs, row.keys, dir.path());
    ::unsetenv("TMPDIR");
    RunResult real = RunBinary(row.args, row.keys, copy.path());
    EXPECT_EQ(dry.status, real.status) << row.name;
    EXPECT_EQ(Entries(dir.path()), before) << row.name;
    EXPECT_EQ(Entries(history), historyBefore) << row.name;
    EXPECT_TRUE(ListDir(tmp.path()).empty()) << row.name << ": the private copy was left";

    const std::string dryText = WithoutDryRunLine(dry.Text());
    const size_t summary = dryText.find("\nDry run: nothing was changed in ");
    ASSERT_NE(summary, std::string::npos) << row.name << "\n" << dryText;
    EXPECT_EQ(dryText.substr(0, summary), real.Text()) << row.name;
    if (!row.keys.empty()) {
      EXPECT_NE(dryText.find("Create (Y/N)? Y\n"), std::string::npos) << row.name << ": no question answered";
    }

    // What it would have changed is what the real run did.
    RunResult last = RunBinary(
        here ? std::vector<std::string>{"--last-run"} : std::vector<std::string>{"--last-run", "hist/"}, "",
        copy.path());
    ASSERT_EQ(last.status, 0) << row.name << "\n" << last.Text();
    std::string wouldHave = dryText.substr(dryText.find('\n', summary + 1) + 1);
    std::string changed = last.Text().substr(last.Text().find(" changed:\n") + 10);
    EXPECT_EQ(wouldHave, changed) << row.name;
    EXPECT_NE(changed.find("Totals: "), std::string::npos) << row.name << "\n" << changed;
  }
}

TEST(DryRun, ThePrivateCopyGoesAtARuntimeErrorAndAtASignal) {
  TempDir dir;
  TempDir tmp;
  Lay(dir.path(), {{{"SP-H3.PRN", Lines({kRecord0127, kRecord0125})}},
                   {{"DATA0129.PRT", Lines({kSpmQuote0129, kSpQuote0129})}}});
  ::chmod((dir.path() / "hist" / "SP-H3.PRN").c_str(), 0444);
  const auto before = Entries(dir.path() / "hist");
  ::setenv("TMPDIR", tmp.path().c_str(), 1);

  // The write-protected file ends the run; what it changed up to there is
  // still shown.
  RunResult failed = RunBinary({"DATA*.PRT", "hist/", "-N", "--dry-run"}, "", dir.path());
  EXPECT_EQ(failed.status, 5) << failed.Text();
  EXPECT_NE(
      failed.Text().find("Runtime error 5: access denied: HIST/SP-H3.PRN\n\nDry run: nothing was changed in "
                         "HIST/. The run would have changed:\n  SP-M3.PRN: created, 1 record added\n"),
      std::string::npos)
      << failed.Text();
  EXPECT_TRUE(ListDir(tmp.path()).empty());

  // Killed while a question waits.
  {
    ChildProcess child({"DATA*.PRT", "hist/", "-n", "--dry-run"}, dir.path(), ChildProcess::Output::kPipe);
    ASSERT_TRUE(child.WaitForOutput("Create (Y/N)? ", std::chrono::seconds(20))) << child.output();
    EXPECT_EQ(DryRunCopies(tmp.path()).size(), 1u) << "no copy under way";
    EXPECT_FALSE(fs::exists(dir.path() / "hist" / ".korvane")) << "a copy in the history folder";
    child.Kill(SIGTERM);
    EXPECT_EQ(child.Wait(), 128 + SIGTERM);
  }
  ::unsetenv("TMPDIR");
  EXPECT_TRUE(ListDir(tmp.path()).empty());
  EXPECT_EQ(Entries(dir.path() / "hist"), before);
}

TEST(DryRun, TheRealFolderStaysAsItWasWhileTheCopyChangesAndAfter) {
  const std::string clean = Lines({kRecord0125, kRecord0126, kRecord0127});
  // Appended at its Ctrl-Z: the padding after the mark is cut in place.
  const std::string marked = clean + "\x1a" + std::string(300, ' ');
  const std::string quotes =
      Lines({kSpQuote0128, "SPU  01/28/93  447.200  449.000  446.500  448.600      1210         1200",
             "GCG  01/27/93  435.500  437.000  434.900  436.200      47000        158000", kSpmQuote0129});
  const struct {
    const char* name;
    const char* journal;  // what stands at hist/.korvane before the run
  } rows[] = {
      {"no journal yet: none is made for the copy", ""},
      {"the journal of a real run: the copy is not put beside it", "a journal"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    TempDir tmp;
    Lay(dir.path(),
        {{{"SP-H3.PRN", marked}, {"CL-Z3.PRN", clean}, {"GC-G3.PRN", clean}, {"Symbols.Lst", "old\r\n"}},
         {{"DATA0128.PRT", quotes}}});
    const fs::path history = dir.path() / "hist";
    // A history file that is a link to a file outside the folder.
    WriteFolder(dir.path() / "elsewhere", {{"target.prn", clean}});
    fs::create_symlink("../elsewhere/target.prn", history / "SP-U3.PRN");
    if (std::string(row.journal) == "a journal") {
      WriteFile(dir.path() / "DATA0127.PRT",
                Lines({"SPZ  01/27/93  451.700  451.700  448.800  450.200      1355         2000"}));
      ASSERT_EQ(RunBinary({"DATA0127.PRT", "hist/", "-N"}, "", dir.path()).status, 0) << row.name;
      ASSERT_NE(Journals(history), "") << row.name;
      fs::remove(dir.path() / "DATA0127.PRT");
    }
    const auto before = Stamps(history);
    const auto outside = Stamps(dir.path() / "elsewhere");
    const std::string journal = row.journal[0] != '\0' ? Journals(history) : "";

    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ChildProcess child({"DATA*.PRT", "hist/", "-n", "--dry-run"}, dir.path(), ChildProcess::Output::kPipe);
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(child.WaitForOutput("Create (Y/N)? ", std::chrono::seconds(20)))
        << row.name << child.output();
    // Both appends are made, in the copy in TMPDIR only: the folder and the
    // link's target are as they were, their link counts included.
    const fs::path copies = tmp.path();
    const std::vector<std::string> made = DryRunCopies(tmp.path());
    ASSERT_EQ(made.size(), 1u) << row.name;
    // The copy holds the record where the append put it, and no copy of
    // what the append follows: those bytes are still read from the folder's file.
    const std::string appended = ReadFile(copies / made[0] / "SP-H3.PRN");
    const std::string record = "930128,437.2000,439.0000,436.5000,438.6000,41210,161200\r\n";
    ASSERT_EQ(appended.size(), clean.size() + record.size()) << row.name;
    EXPECT_EQ(appended.substr(clean.size()), record) << row.name;
    EXPECT_EQ(appended.substr(0, clean.size()), std::string(clean.size(), '\0'))
        << row.name << ": the bytes before the append were copied";
    EXPECT_NE(ReadFile(copies / made[0] / "SP-U3.PRN").find("930128,447.2"), std::string::npos) << row.name;
    // A file no quote reaches is not in the copy before the run uses it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(copies / made[0] / "CL-Z3.PRN"))) << row.name;
    // Nor is one the run opened and left alone (its quote's day is there):
    // the copy's disk follows what changes.
    EXPECT_FALSE(fs::exists(fs::symlink_status(copies / made[0] / "GC-G3.PRN")))
        << row.name << ": a file the run did not change is in the copy";
    EXPECT_EQ(Stamps(history), before) << row.name << ": while it runs";
    EXPECT_EQ(Stamps(dir.path() / "elsewhere"), outside) << row.name << ": while it runs";
    if (!journal.empty()) {
      EXPECT_EQ(Journals(history), journal) << row.name << ": while it runs";
    }
    EXPECT_EQ(ReadFile(dir.path() / "elsewhere" / "target.prn"), clean) << row.name;

    child.WriteInput("Y");
    EXPECT_EQ(child.Wait(), 0) << row.name << child.output();
    EXPECT_NE(child.output().find("SP-H3.PRN: 1 record added"), std::string::npos)
        << row.name << child.output();
    EXPECT_EQ(Stamps(history), before) << row.name;
    EXPECT_EQ(Stamps(dir.path() / "elsewhere"), outside) << row.name;
    EXPECT_TRUE(ListDir(tmp.path()).empty()) << row.name;
    if (!journal.empty()) {
      EXPECT_EQ(Journals(history), journal) << row.name;
    }
  }
}

TEST(DryRun, AFileTakenFromTheFolderWhileItRunsIsGoneFromItAsFromARealRun) {
  const std::string clean = Lines({kRecord0125, kRecord0126, kRecord0127});
  const struct {
    const char* name;
    const char* file;  // taken from the folder while the run waits at its question
    bool folder;       // and a folder put in its place
  } rows[] = {
      {"a file of an old name, which the run would rename at its end", "CLU.PRN", false},
      {"a file the catalogue would name", "GC-G3.PRN", false},
      {"a file replaced by a folder", "GC-G3.PRN", true},
  };
  for (const auto& row : rows) {
    // The same folder twice, a dry run in one and a real run in the other,
    // each meeting the same change at the same point of its run.
    TempDir dirs[2];
    std::string texts[2];
    for (int real = 0; real < 2; ++real) {
      const fs::path& dir = dirs[real].path();
      Lay(dir, {{{"SP-H3.PRN", clean}, {"CLU.PRN", clean}, {"GC-G3.PRN", clean}},
                {{"DATA0128.PRT", Lines({kSpQuote0128, kSpmQuote0129})}}});
      std::vector<std::string> args = {"DATA*.PRT", "hist/", "-n"};
      if (real == 0) args.push_back("--dry-run");
      ChildProcess child(args, dir, ChildProcess::Output::kPipe);
      ASSERT_TRUE(child.WaitForOutput("Create (Y/N)? ", std::chrono::seconds(20)))
          << row.name << child.output();
      fs::remove(dir / "hist" / row.file);
      if (row.folder) fs::create_directory(dir / "hist" / row.file);
      child.WriteInput("Y");
      EXPECT_EQ(child.Wait(), 0) << row.name << "\n" << child.output();
      texts[real] =
          real == 0 ? WithoutDryRunLine(RenderConsole(child.output())) : RenderConsole(child.output());
    }
    const size_t summary = texts[0].find("\nDry run: nothing was changed in ");
    ASSERT_NE(summary, std::string::npos) << row.name << "\n" << texts[0];
    EXPECT_EQ(texts[0].substr(0, summary), texts[1]) << row.name;
    RunResult last = RunBinary({"--last-run", "hist/"}, "", dirs[1].path());
    ASSERT_EQ(last.status, 0) << row.name << "\n" << last.Text();
    EXPECT_EQ(texts[0].substr(texts[0].find('\n', summary + 1) + 1),
              last.Text().substr(last.Text().find(" changed:\n") + 10))
        << row.name;
  }
}

TEST(DryRun, ACopyThatAKilledDryRunLeftIsRemovedByTheNextRunUndoOrDryRun) {
  const std::vector<std::vector<std::string>> nextRuns = {
      {"DATA*.PRT", "hist/"}, {"--undo", "hist/"}, {"DATA*.PRT", "hist/", "--dry-run"}};
  for (const auto& next : nextRuns) {
    const std::string tag = next[0] + (next.size() > 2 ? " " + next[2] : "");
    TempDir dir;
    TempDir tmp;
    Lay(dir.path(), {{{"SP-H3.PRN", Lines({kRecord0125, kRecord0126})}},
                     {{"DATA0129.PRT", Lines({kSpQuote0129, kSpmQuote0129})}}});
    const fs::path history = dir.path() / "hist";
    // One under way in another process, whose lock this test holds.
    fs::create_directories(tmp.path() / "korvane-dry-run-live");
    fs::create_directories(tmp.path() / "other");
    // Folders of the user's that only look like copies by their names: never
    // emptied, wherever they stand. One holds just what a copy of an older
    // build held, which bore no mark: it cannot be told from the user's own.
    WriteFolder(tmp.path() / "korvane-dry-run-Ab12Cd", {{"SP-H3.PRN", "the user's"}});
    WriteFolder(tmp.path() / "korvane-dry-run-bench" / "data", {{"SP-H3.PRN", "the user's"}});
    WriteFolder(tmp.path() / "korvane-dry-run-0123456789", {{"SP-H3.PRN", "the user's"}});
    WriteFolder(tmp.path() / "korvane-dry-run-Xy12Zw", {{"SP-H3.PRN", "the user's"}, {"notes.txt", "x"}});
    // A folder of a history file's name that holds files is no empty one,
    // though it has no folder within it.
    WriteFolder(tmp.path() / "korvane-dry-run-Pq34Rs" / "OLD.PRN", {{"notes.txt", "the user's"}});
    // In the journal's folder too, where the real run keeps it anyway.
    const bool keepsJournal = next[0] == "DATA*.PRT" && next.size() == 2;
    if (keepsJournal) WriteFolder(history / ".korvane" / "dry-run-abcdefghij", {{"SP-H3.PRN", "the user's"}});
    const Stamped lookAlikes = Stamps(tmp.path() / "korvane-dry-run-0123456789");
    int live = ::open((tmp.path() / "korvane-dry-run-live").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);

    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    {
      ChildProcess child({"DATA*.PRT", "hist/", "-n", "--dry-run"}, dir.path(), ChildProcess::Output::kPipe);
      ASSERT_TRUE(child.WaitForOutput("Create (Y/N)? ", std::chrono::seconds(20))) << tag << child.output();
      child.Kill(SIGKILL);
      EXPECT_EQ(child.Wait(), 128 + SIGKILL) << tag;
    }
    // Seven folders of the test's and the copy, none in the history folder.
    ASSERT_EQ(ListDir(tmp.path()).size(), 8u) << tag << ": the killed run left no copy to clear";
    ASSERT_EQ(DryRunCopies(history).size(), keepsJournal ? 1u : 0u) << tag;
    RunResult after = RunBinary(next, "", dir.path());
    ::unsetenv("TMPDIR");
    if (keepsJournal) {
      EXPECT_EQ(DryRunCopies(history), std::vector<std::string>{"dry-run-abcdefghij"}) << tag;
      EXPECT_EQ(ReadFile(history / ".korvane" / "dry-run-abcdefghij" / "SP-H3.PRN"), "the user's") << tag;
    } else {
      EXPECT_TRUE(DryRunCopies(history).empty()) << tag << "\n" << after.Text();
      // No journal folder was made for the copy.
      EXPECT_EQ(ListDir(history), std::vector<std::string>{"SP-H3.PRN"}) << tag;
    }
    EXPECT_EQ(ListDir(tmp.path()),
              (std::vector<std::string>{"korvane-dry-run-0123456789", "korvane-dry-run-Ab12Cd",
                                        "korvane-dry-run-Pq34Rs", "korvane-dry-run-Xy12Zw",
                                        "korvane-dry-run-bench", "korvane-dry-run-live", "other"}))
        << tag;
    EXPECT_EQ(ReadFile(tmp.path() / "korvane-dry-run-Pq34Rs" / "OLD.PRN" / "notes.txt"), "the user's") << tag;
    EXPECT_EQ(ReadFile(tmp.path() / "korvane-dry-run-Ab12Cd" / "SP-H3.PRN"), "the user's") << tag;
    EXPECT_EQ(ReadFile(tmp.path() / "korvane-dry-run-bench" / "data" / "SP-H3.PRN"), "the user's") << tag;
    EXPECT_EQ(Stamps(tmp.path() / "korvane-dry-run-0123456789"), lookAlikes) << tag;
    EXPECT_EQ(ListDir(tmp.path() / "korvane-dry-run-Xy12Zw"),
              (std::vector<std::string>{"SP-H3.PRN", "notes.txt"}))
        << tag;
    ::close(live);
  }
}
