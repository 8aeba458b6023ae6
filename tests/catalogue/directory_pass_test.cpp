/*
 * Runs the catalogue pass over temporary folders and checks its visible results: the file names
 * left on disk, the text of Symbols.Lst and the console output. The fixture supplies a folder and
 * a run state; a test adds files, changes a state field where its case needs it, calls
 * CatalogueHistoryDirectory and compares whole strings, so spacing and line order count too. In a
 * futures run the pass first renames names of the old form, then lists the other files in sorted
 * order. Two tests call AddCatalogueLine directly to check duplicates and running out of memory.
 */
#include "catalogue/directory_pass.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "history/line_table.h"
#include "host/console.h"
#include "host/files.h"
#include "host/host.h"
#include "state/run_end.h"
#include "support/test_support.h"

using testing_support::ListDir;
using testing_support::ReadFile;
using testing_support::RenderConsole;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

const char kRecord[] = "930129,439.7000,439.7000,436.8000,438.2000,45355,162000\r\n";

// A history folder, a hand-built run state pointing at it, and the console
// captured for the length of one test.
class DirectoryPassTest : public ::testing::Test {
 protected:
  // The year digit completes renamed files: KWZ becomes KW-Z3 with the '3' set here. The capture
  // is given the address of out, which exists by now because members are constructed before the
  // constructor body runs.
  DirectoryPassTest() : state(std::make_unique<RunState>()) {
    state->host = &ProcessHost();
    state->historyDir = dir.Sub();
    state->yearDigit = '3';
    state->quoteMonthCode = 'F';
    state->currentYear2 = Text80("93");
    CaptureConsole(&out);
  }
  // The capture ends while out still exists. The memory figures live outside the fixture, so they
  // are put back for later tests. Lines stored by direct AddCatalogueLine calls are freed here, as
  // no pass has released them.
  ~DirectoryPassTest() override {
    ReleaseConsole();
    SetMemoryFigures(-1, -1);
    FreeLines(TableOf(state->catalogue));
  }

  void AddFiles(const std::vector<std::string>& names) {
    for (const std::string& name : names) WriteFile(dir.path() / name, kRecord);
  }
  std::string Symbols() const { return ReadFile(dir.path() / "Symbols.Lst"); }
  std::string Title(const std::string& kind) const {
    return "List of Existing " + kind + " Symbols in " + dir.Sub() + ":\r\n\r\n";
  }
  // The count comes with its noun, because one file gives "1 processed symbol" and other counts
  // take the plural. Sub() has to end in a separator, since the file name is appended to it
  // directly.
  std::string WritingLine(const std::string& count) const {
    return "Writing Symbols file " + dir.Sub() + "Symbols.Lst with " + count + "...Done!\n";
  }

  TempDir dir;
  std::unique_ptr<RunState> state;
  std::string out;
};

// Stands between title and lines in a futures list, even an empty one; an index list has none.
const char kLegend[] =
    " (F-Jan G-Feb H-Mar J-Apr K-May M-Jun)\r\n"
    " (N-Jul Q-Aug U-Sep V-Oct X-Nov Z-Dec)\r\n";

}  // namespace

TEST_F(DirectoryPassTest, FuturesRunRenamesOldNameAndListsTheOthersByDescription) {
  // KWZ is symbol KW with month letter Z, so it becomes KW-Z3 and gets no line in this run: four
  // files, three symbols.
  AddFiles({"KWZ.PRN", "SP-U3.PRN", "C-Z3.PRN", "SP-H4.PRN"});
  CatalogueHistoryDirectory(*state);

  EXPECT_EQ(RenderConsole(out), "Renaming files.\n" + WritingLine("3 processed symbols"));
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"C-Z3.PRN", "KW-Z3.PRN", "SP-H4.PRN", "SP-U3.PRN", "Symbols.Lst"}));
  EXPECT_EQ(ReadFile(dir.path() / "KW-Z3.PRN"), kRecord);
  // Corn sorts before S&P. The two SP lines tie on their description, so the sort code stored
  // behind it decides, which puts September 1993 before March 1994. The code itself does not reach
  // the list.
  EXPECT_EQ(Symbols(), Title("Futures") + kLegend +
                           " (Dec3)   C-Z3     Corn (CBOT)\r\n"
                           " (Sep3)  SP-U3     S&P 500 Index [IOM] (CME)\r\n"
                           " (Mar4)  SP-H4     S&P 500 Index [IOM] (CME)\r\n");
  EXPECT_EQ(state->symbolCount, 3);
  EXPECT_TRUE(state->renameStarted);
  // The catalogue's lines are released.
  EXPECT_FALSE(HoldsLine(TableOf(state->catalogue), 1));
}

TEST_F(DirectoryPassTest, IndexRunRenamesNothingAndListsTableEntriesFirst) {
  state->indexMode = true;
  // In a futures run SPU would become SP-U3; here it keeps its name. $DJ has a description and
  // comes first, while the names without one are marked (Indx).
  AddFiles({"$DJ.PRN", "$ABC.PRN", "SPU.PRN"});
  CatalogueHistoryDirectory(*state);

  EXPECT_EQ(RenderConsole(out), WritingLine("3 processed symbols"));
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"$ABC.PRN", "$DJ.PRN", "SPU.PRN", "Symbols.Lst"}));
  EXPECT_EQ(Symbols(), Title("Index") +
                           " $DJ     Dow Jones Industrials Average\r\n"
                           " (Indx) $ABC\r\n"
                           " (Indx) SPU\r\n");
}

// The futures key starts at column 10, past the last character of an
// eight-character name: the description decides, not the name.
TEST_F(DirectoryPassTest, FuturesSortKeySkipsTheNameColumns) {
  // The names end in B and A: a key starting one column earlier would compare these letters and
  // put QR first. From column 10 on, <Unknown: QQ> comes before <Unknown: QR>.
  AddFiles({"QQ-U3AAB.PRN", "QR-U3AAA.PRN"});
  CatalogueHistoryDirectory(*state);
  EXPECT_EQ(Symbols(), Title("Futures") + kLegend +
                           " (Sep3)  QQ-U3AAB     <Unknown: QQ>\r\n"
                           " (Sep3)  QR-U3AAA     <Unknown: QR>\r\n");
}

TEST_F(DirectoryPassTest, EmptyFolderStillGetsTitleAndLegend) {
  // The .TXT file is neither counted nor listed, and with nothing to rename the "Renaming files."
  // line is absent.
  WriteFile(dir.path() / "NOTES.TXT", "not a history file\r\n");
  CatalogueHistoryDirectory(*state);
  EXPECT_EQ(RenderConsole(out), WritingLine("0 processed symbols"));
  EXPECT_EQ(Symbols(), Title("Futures") + kLegend);
  EXPECT_FALSE(state->renameStarted);
}

TEST_F(DirectoryPassTest, OneLineIsOneSymbolAndMonthQuestionShowsWithoutSortCode) {
  // A is not among the twelve month letters of the legend, so the month shows as a question, yet
  // SP still finds its description.
  AddFiles({"SP-A4.PRN"});
  CatalogueHistoryDirectory(*state);
  EXPECT_EQ(RenderConsole(out), WritingLine("1 processed symbol"));
  EXPECT_EQ(Symbols(), Title("Futures") + kLegend + " Month?  SP-A4     S&P 500 Index [IOM] (CME)\r\n");
}

TEST_F(DirectoryPassTest, FilesWithTheSameLineGiveOneLine) {
  // Both names come down to SP-U3, so their lines are equal and the second is dropped without
  // being counted.
  AddFiles({"SP-U3.PRN", "SP-U3.OLD.PRN"});
  CatalogueHistoryDirectory(*state);
  EXPECT_EQ(RenderConsole(out), WritingLine("1 processed symbol"));
  EXPECT_EQ(Symbols(), Title("Futures") + kLegend + " (Sep3)  SP-U3     S&P 500 Index [IOM] (CME)\r\n");
}

TEST_F(DirectoryPassTest, NamesHoldingAControlCharacterGetNoLine) {
  // Ctrl-Z would end the list early for its readers, CR and LF split a line.
  const std::vector<std::string> broken = {"SP-H3\x1a.PRN", "SP\r-U3.PRN",   "SP-M3\n.PRN",
                                           "\x01SP-Z3.PRN", "SP-Z3\x1f.PRN", "SP\x7f-Z3.PRN"};
  for (bool index : {false, true}) {
    TempDir folder;
    state->historyDir = folder.Sub();
    state->indexMode = index;
    for (const std::string& name : broken) WriteFile(folder.path() / name, kRecord);
    WriteFile(folder.path() / "SP-U3.PRN", kRecord);
    out.clear();
    CatalogueHistoryDirectory(*state);
    // Title() names the fixture's folder, so the title is spelled out for the folder of this
    // round.
    std::string title = std::string("List of Existing ") + (index ? "Index" : "Futures") + " Symbols in " +
                        folder.Sub() + ":\r\n\r\n";
    EXPECT_EQ(ReadFile(folder.path() / "Symbols.Lst"),
              index ? title + " (Indx) SP-U3\r\n"
                    : title + kLegend + " (Sep3)  SP-U3     S&P 500 Index [IOM] (CME)\r\n")
        << index;
    EXPECT_EQ(state->symbolCount, 1) << index;
    // Skipped names stay on disk unchanged; only the list passes them over.
    for (const std::string& name : broken)
      EXPECT_TRUE(std::filesystem::exists(folder.path() / name)) << index;
    // The same state serves both rounds, so the count goes back to zero before the next folder.
    state->symbolCount = 0;
    FreeLines(TableOf(state->catalogue));
  }
}

TEST_F(DirectoryPassTest, ShortNamesNotOfTheOldFuturesFormKeepTheirNames) {
  // W is no month letter; $ and digits are no symbol letters.
  // A month letter alone has no symbol.
  AddFiles({"$DJ.PRN", "A1.PRN", "SPW.PRN", "U.PRN", "CU.PRN"});
  CatalogueHistoryDirectory(*state);
  // Only CU has the old form, symbol C and month U. It becomes C-U3, which leaves four of the five
  // files to count.
  EXPECT_EQ(RenderConsole(out), "Renaming files.\n" + WritingLine("4 processed symbols"));
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"$DJ.PRN", "A1.PRN", "C-U3.PRN", "SPW.PRN", "Symbols.Lst", "U.PRN"}));
  // Short names shift the description left, so the key from column 10 begins with " <" for $DJ, "
  // S" for SPW, "<U" for A1 and "Un" for U. A blank sorts before '<' and '<' before 'U', which
  // gives this order.
  EXPECT_EQ(Symbols(), Title("Futures") + kLegend +
                           " Month?   $DJ     <Unknown: $D>\r\n"
                           " Month?   SPW     S&P 500 Index [IOM] (CME)\r\n"
                           " Month?   A1     <Unknown: A1>\r\n"
                           " Month?   U     <Unknown: U>\r\n");
}

TEST_F(DirectoryPassTest, UnknownYearDigitRenamesNothing) {
  // A zero character stands for a year digit that is not known. No new name can be built from it,
  // so SPU and CU keep theirs and are counted and listed like other files.
  state->yearDigit = '\0';
  AddFiles({"SPU.PRN", "CU.PRN", "SP-U3.PRN"});
  CatalogueHistoryDirectory(*state);
  EXPECT_EQ(RenderConsole(out), WritingLine("3 processed symbols"));
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"CU.PRN", "SP-U3.PRN", "SPU.PRN", "Symbols.Lst"}));
  EXPECT_EQ(Symbols(), Title("Futures") + kLegend +
                           " (Sep3)  SP-U3     S&P 500 Index [IOM] (CME)\r\n"
                           " Month?   SPU     S&P 500 Index [IOM] (CME)\r\n"
                           " Month?   CU     <Unknown: CU>\r\n");
  EXPECT_FALSE(state->renameStarted);
}

TEST_F(DirectoryPassTest, YearDigitThatIsNoDigitRenamesNothing) {
  // A rename under "*" or "/" would give a name no search finds, or move the
  // file into a folder.
  std::filesystem::create_directory(dir.path() / "SP-U");
  // With the year '/', SPU.PRN would become SP-U/.PRN. The folder made above lets such a move
  // succeed, so the listing below would show the file gone.
  AddFiles({"SPU.PRN", "CU.PRN"});
  for (char year : {'*', '/', 'O'}) {
    state->yearDigit = year;
    CatalogueHistoryDirectory(*state);
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"CU.PRN", "SP-U", "SPU.PRN", "Symbols.Lst"}))
        << year;
    EXPECT_FALSE(state->renameStarted) << year;
    state->symbolCount = 0;
  }
}

TEST_F(DirectoryPassTest, RenameOntoExistingNameEndsTheRunAndKeepsBothFiles) {
  AddFiles({"SP-U3.PRN"});
  // SPU would become SP-U3, which is taken. The contents differ so that the checks below can tell
  // whether one file replaced the other, as a plain POSIX rename would do silently.
  WriteFile(dir.path() / "SPU.PRN", "930128,1,1,1,1,1,1\r\n");
  int status = -1;
  try {
    CatalogueHistoryDirectory(*state);
  } catch (const RunEnd& end) {
    status = end.status;
  }
  EXPECT_EQ(status, kAccessDenied);
  EXPECT_NE(out.find("Runtime error 5"), std::string::npos) << out;
  // There is no Symbols.Lst, because renaming comes before the list is written and the run ends
  // there.
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"SP-U3.PRN", "SPU.PRN"}));
  EXPECT_EQ(ReadFile(dir.path() / "SP-U3.PRN"), kRecord);
  EXPECT_EQ(ReadFile(dir.path() / "SPU.PRN"), "930128,1,1,1,1,1,1\r\n");
}

TEST_F(DirectoryPassTest, EmptyHistoryDirUsesTheCurrentDirectory) {
  AddFiles({"C-Z3.PRN"});
  std::string oldDir = std::filesystem::current_path().string();
  // The working directory belongs to the whole process, so it is put back after the pass, before
  // other tests run and before the temporary folder goes.
  std::filesystem::current_path(dir.path());
  state->historyDir.clear();
  CatalogueHistoryDirectory(*state);
  std::filesystem::current_path(oldDir);
  EXPECT_EQ(RenderConsole(out), "Writing Symbols file Symbols.Lst with 1 processed symbol...Done!\n");
  // Without a folder name the title loses its " in " part.
  EXPECT_EQ(Symbols(), std::string("List of Existing Futures Symbols:\r\n\r\n") + kLegend +
                           " (Dec3)   C-Z3     Corn (CBOT)\r\n");
}

TEST_F(DirectoryPassTest, AddCatalogueLineSkipsALineStoredAlready) {
  AddCatalogueLine(*state, Text80(" SP-U3     S&P 500 Index [IOM] (CME) 19(Sep3)"));
  AddCatalogueLine(*state, Text80("  C-Z3     Corn (CBOT) 23(Dec3)"));
  AddCatalogueLine(*state, Text80(" SP-U3     S&P 500 Index [IOM] (CME) 19(Sep3)"));
  // A leading part of a stored line is a line of its own.
  AddCatalogueLine(*state, Text80(" SP-U3     S&P 500 Index [IOM] (CME)"));
  ASSERT_EQ(state->symbolCount, 3);
  EXPECT_EQ(LineAt(TableOf(state->catalogue), 2).Str(), "  C-Z3     Corn (CBOT) 23(Dec3)");
  EXPECT_EQ(LineAt(TableOf(state->catalogue), 3).Str(), " SP-U3     S&P 500 Index [IOM] (CME)");
}

TEST_F(DirectoryPassTest, AddCatalogueLineOutOfMemoryEndsWithStatusOne) {
  AddCatalogueLine(*state, Text80(" first"));
  // The first line is stored before the figures change, so the failure falls on the second. 4711
  // comes back in the message as the memory left.
  SetMemoryFigures(4711, 80);
  int status = -1;
  try {
    AddCatalogueLine(*state, Text80(" second"));
  } catch (const RunEnd& end) {
    status = end.status;
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(RenderConsole(out),
            "Out of Memory!  Only 4711 left!\nFree some more memory, and then rerun program.\n");
  EXPECT_FALSE(HoldsLine(TableOf(state->catalogue), 2));
}

TEST_F(DirectoryPassTest, WritesInTheCurrentColour) {
  ReleaseConsole();
  out.clear();
  CaptureConsole(&out, "", /*colours=*/true);
  SetTextColour(kYellow);
  AddFiles({"KWZ.PRN"});
  CatalogueHistoryDirectory(*state);
  EXPECT_EQ(out.find("\x1b[0;93m"), 0u) << out;
  // The search starts past the first escape character: one colour sequence at the start serves the
  // whole output, so the pass neither changes nor resets the colour.
  EXPECT_EQ(out.find("\x1b", 1), std::string::npos) << out;
  EXPECT_EQ(RenderConsole(out), "Renaming files.\n" + WritingLine("0 processed symbols"));
}
