// Damaged input on the built binary: quote lines that are no record are
// skipped with their reason and change nothing in the history folder; long
// history lines are never cut, nor data after an early end mark; a
// byte-order mark is no data; a folder the user may not use is named.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::BinaryPath;
using testing_support::ReadFile;
using testing_support::RenderConsole;
using testing_support::RunBinary;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

const char kHeader[] = "Sym  Date      Open     High     Low      Close        Volume       O/I";
// Open, high, low, close, volume and open interest, in that order; With() picks one by index. They
// are text because the tests compare spellings: 439.700 stays so when a quote is merely appended,
// but becomes 439.7000 when the file is rewritten.
const std::vector<std::string> kFields = {"439.700", "439.700", "436.800", "438.200", "45355", "162000"};
// Two good records of 27 and 28 January 1993, so that a quote of the 29th belongs right after
// them. The three decimals matter: they show whether a run left old records as they were or
// rewrote them with four.
const char kRecords[] =
    "930127,437.400,438.200,436.800,437.900,45200,159800\r\n"
    "930128,437.200,439.000,436.500,438.600,41210,161200\r\n";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every entry under dir, folders too, with the bytes of each file; the
// journal's folder apart, which is the journal's to keep.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  // The map is keyed by path relative to dir, so two snapshots are equal only if the same names
  // exist with the same bytes. An added, removed, renamed or altered entry makes them differ.
  std::map<std::string, std::string> entries;
  // The loop holds the iterator itself, not a range-for over it, because leaving out one subfolder
  // needs a call on the iterator.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto& entry = *it;
    const std::string name = fs::relative(entry.path(), dir).string();
    // Without disable_recursion_pending the folder's own entry would be left out but its contents
    // would still be visited. The match is by name at any depth, so a snapshot taken one level
    // above the history folder leaves the journal out too.
    if (entry.path().filename() == ".korvane") {
      it.disable_recursion_pending();
      continue;
    }
    // A folder gets a fixed marker, so that an empty one also counts as an entry.
    entries[name] = entry.is_regular_file() ? ReadFile(entry.path()) : std::string("<folder>");
  }
  return entries;
}

// With kFields this gives a line of 64 characters: 13 for symbol and date, then two blanks plus
// the text for each field. That leaves room for longer test values below the limit of 80.
std::string SpaceLine(const std::string& date, const std::vector<std::string>& fields) {
  std::string line = "SPH  " + date;
  for (const std::string& field : fields) line += "  " + field;
  return line;
}

// This form has no date in the line; the program has to take it from the quote file's name, such
// as F930129.PRN.
std::string CommaLine(const std::vector<std::string>& fields) {
  std::string line = "SP_H93";
  for (const std::string& field : fields) line += "," + field;
  return line;
}

// The vendor's fields with one of them put differently.
std::vector<std::string> With(size_t field, const std::string& text) {
  // kFields is copied, so one row's change cannot leak into the next. The index must be 0 to 5, as
  // nothing checks it.
  std::vector<std::string> fields = kFields;
  fields[field] = text;
  return fields;
}

// Blanks fill the line to exactly 80 characters, so past80 begins at column 81. The line passed in
// must not be longer than 80, or resize would cut it.
std::string Padded(std::string line, const std::string& past80) {
  line.resize(80, ' ');
  return line + past80;
}

// The two-digit year an index file of January 2 is dated in today: this
// year's, or last year's on January 1.
std::string Year2OfJanuary2() {
  // tm_year counts from 1900, so 2026 is 126 and gives 26. On January 1 the 2nd is still to come
  // and the year before is meant: (26 + 99) % 100 is 25, and 00 goes to 99 without turning
  // negative.
  std::time_t now = std::time(nullptr);
  const std::tm* today = std::localtime(&now);
  int year = today->tm_year % 100;
  if (today->tm_mon == 0 && today->tm_mday < 2) year = (year + 99) % 100;
  return {static_cast<char>('0' + year / 10), static_cast<char>('0' + year % 10)};
}

}  // namespace

TEST(DamagedInput, QuoteLinesThatAreNoRecordChangeNothingAndSayWhy) {
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, \x1a would swallow the 200.
  const std::string ctrlZ =
      "438.\x1a"
      "200";
  // The length is given because a string built from a bare literal ends at the first NUL: four
  // characters, the NUL and three more make 8. The split keeps \0 from reading the next two digits
  // as part of an octal escape.
  const std::string nul(
      "438.\0"
      "200",
      8);
  // One damaged quote in both forms, with the reason expected for each. An empty reason means that
  // the line is a good record and must be placed.
  struct Row {
    const char* label;
    std::string date;  // the space form's; the comma form's is its file's name
    std::vector<std::string> fields;
    std::string spaceReason;
    std::string commaReason;
    std::string spaceLine = "";  // when the line is not made of date and fields
    std::string commaLine = "";
    std::string commaFile = "F930129.PRN";
  };
  // Erasing index 2 drops the low, which leaves 5 values; the row below with one more value has 7.
  // Both counts appear in the expected reasons.
  std::vector<std::string> missing = kFields;
  missing.erase(missing.begin() + 2);
  std::vector<std::string> extra = kFields;
  extra.push_back("7");
  // The changed prices lie just past the limit: a high of 4397 against the low of 436.8 is about
  // 10.07 times, and 439.7 against a close of 43.82 about 10.03.
  const std::string tenfold = "prices more than tenfold apart";
  // The two forms may fail differently on the same fault. The volume 45,355 is one bad number
  // between blanks, but between commas it splits in two and makes 7 values. A bad date shows in
  // the line itself in the space form, and in the file's name in the comma form.
  const std::vector<Row> rows = {
      {"a missing field", "01/29/93", missing, "5 values, 6 wanted", "5 values, 6 wanted"},
      {"an extra field", "01/29/93", extra, "7 values, 6 wanted", "7 values, 6 wanted"},
      {"the open tenfold off", "01/29/93", With(0, "4397.000"), tenfold, tenfold},
      {"the high tenfold off", "01/29/93", With(1, "4397.000"), tenfold, tenfold},
      {"the low tenfold off", "01/29/93", With(2, "43.680"), tenfold, tenfold},
      {"the close tenfold off", "01/29/93", With(3, "43.820"), tenfold, tenfold},
      {"inf", "01/29/93", With(3, "inf"), "not a number: inf", "not a number: inf"},
      {"NaN", "01/29/93", With(3, "NaN"), "not a number: NaN", "not a number: NaN"},
      {"1e308", "01/29/93", With(0, "1e308"), "not a number: 1e308", "not a number: 1e308"},
      {"-0 as a volume", "01/29/93", With(4, "-0"), "not a number: -0", "not a number: -0"},
      {"0.00001 beside 439.7", "01/29/93", With(2, "0.00001"), tenfold, tenfold},
      {"a thousands comma", "01/29/93", With(4, "45,355"), "not a number: 45,355", "7 values, 6 wanted"},
      {"a 20-digit volume", "01/29/93", With(4, "12345678901234567890"), "not a number: 12345678901234567890",
       "not a number: 12345678901234567890"},
      // The value is shown as text: no control byte reaches the terminal.
      {"a NUL in a price", "01/29/93", With(3, nul), "not a number: 438.^@200", "not a number: 438.^@200"},
      {"a Ctrl-Z in a price", "01/29/93", With(3, ctrlZ), "not a number: 438.^Z200",
       "not a number: 438.^Z200"},
      {"a byte above 127", "01/29/93", With(3, "438.2\xb0"), "not a number: 438.2\\xb0",
       "not a number: 438.2\\xb0"},
      {"an impossible date", "13/45/93", kFields, "no real date", "no real date", "", "", "F931345.PRN"},
      // The space form is read by columns: a longer date is no layout.
      {"a four-digit year", "01/29/1993", kFields, "no layout", "no real date", "", "", "F19930129.PRN"},
      {"data past column 80",
       "",
       {},
       "line longer than 80 characters",
       "line longer than 80 characters",
       Padded(SpaceLine("01/29/93", kFields), "note: rolled"),
       Padded(CommaLine(kFields), "note: rolled")},
      // Only blanks there: a record.
      {"blanks past column 80",
       "",
       {},
       "",
       "",
       Padded(SpaceLine("01/29/93", kFields), "     "),
       Padded(CommaLine(kFields), "     ")},
  };

  for (const Row& row : rows) {
    // Each row runs twice, each time in a fresh folder, so neither form sees what the other left
    // behind.
    for (bool comma : {false, true}) {
      const std::string tag = std::string(row.label) + (comma ? ", comma form" : ", space form");
      const std::string quoteFile = comma ? row.commaFile : "DATA0129.PRT";
      std::string line = comma ? row.commaLine : row.spaceLine;
      // A ready-made line wins; the rows that have one leave date and fields empty.
      if (line.empty()) line = comma ? CommaLine(row.fields) : SpaceLine(row.date, row.fields);
      const std::string& reason = comma ? row.commaReason : row.spaceReason;
      // A line built from fields must fit in 80 characters, or it could be skipped for its length
      // and not for the fault in the row. The longest, the space form with the 20-digit volume,
      // has 79. Ready-made lines come in pairs, so testing spaceLine covers both forms.
      if (row.spaceLine.empty()) {
        ASSERT_LE(line.size(), 80u) << tag;
      }

      TempDir dir;
      // The history file that both SPH of 01/29/93 and SP_H93 belong to.
      WriteFile(dir.path() / "hist" / "SP-H3.PRN", kRecords);
      // A first run makes the catalogue and the journal that the second must
      // keep (its quote has no history file).
      WriteFile(dir.path() / "DATA0101.PRT",
                std::string(kHeader) + "\r\nSPM  01/01/93  1.0  1.0  1.0  1.0  1  1\r\n");
      ASSERT_EQ(RunBinary({"DATA0101.PRT", "hist/"}, "", dir.path()).status, 0) << tag;
      // Taken after the first run, so that files the program makes on any run are already there
      // and a difference can only come from the damaged line.
      const auto before = Snapshot(dir.path() / "hist");

      WriteFile(dir.path() / quoteFile, std::string(kHeader) + "\r\n" + line + "\r\n");
      auto run = RunBinary({quoteFile, "hist/"}, "", dir.path());
      const std::string text = run.Text();
      EXPECT_EQ(run.status, 0) << tag << "\n" << text;
      // The row with blanks past column 80 is the counterpart to the one with data there: the new
      // record is written with four decimals, and the two old ones keep their three.
      if (reason.empty()) {
        EXPECT_TRUE(Has(text, "+: SP-H3.PRN | 930129,439.7000,439.7000,436.8000,438.2000,45355,162000\n"))
            << tag << "\n"
            << text;
        EXPECT_EQ(ReadFile(dir.path() / "hist" / "SP-H3.PRN"),
                  std::string(kRecords) + "930129,439.7000,439.7000,436.8000,438.2000,45355,162000\r\n")
            << tag;
        continue;
      }
      // The final newline is part of the search, so the reason must match to its end and not just
      // begin the same way.
      EXPECT_TRUE(Has(text, "* Quote line 2 of " + quoteFile + " skipped: " + reason + "\n")) << tag << "\n"
                                                                                              << text;
      // A line that is no record is not listed as an unplaced quote either; the "-: " line is for
      // a good quote that found no place, as in the tests of long history lines.
      EXPECT_FALSE(Has(text, "+: ")) << tag << "\n" << text;
      EXPECT_FALSE(Has(text, "-: ")) << tag << "\n" << text;
      // Comparing inside EXPECT_TRUE makes a failure print the run's text and not two whole maps
      // of file contents.
      EXPECT_TRUE(Snapshot(dir.path() / "hist") == before) << tag << "\n" << text;
    }
  }
}

TEST(DamagedInput, IndexLinesAreIndexLinesAndTheirFileNameGivesTheDate) {
  // An index file's name holds only month and day, so the year in the expected records depends on
  // the day the test runs.
  const std::string year2 = Year2OfJanuary2();
  // In a placed line the N/A, empty and closing zero values are dropped and the rest close up:
  // !SPX,N/A,438.10,440.50,0 becomes the date followed by 438.10,440.50. When nothing is left
  // after that, the reason is "no values".
  const struct {
    const char* label;
    std::string quoteFile;
    std::string line;
    std::string reason;  // empty: placed
    std::string record;
  } rows[] = {
      // A slash and a full stop do not make it a futures line.
      {"N/A in an index line", "INDX0102.PRN", "!SPX,N/A,438.10,440.50,0", "", year2 + "0102,438.10,440.50"},
      {"a file name without a real date", "INDX1345.PRN", "!SPX,438.10,440.50,0", "no real date", ""},
      {"a file name without its date", "INDX.PRN", "!SPX,438.10,440.50,0", "no real date", ""},
      {"data past column 80", "INDX0102.PRN", Padded("!SPX,438.10,440.50,0", "1"),
       "line longer than 80 characters", ""},
      // Each value is a number, N/A or empty: one that is none never moves
      // the values after it into its place.
      {"inf", "INDX0102.PRN", "!SPX,inf,438.10,440.50,0", "not a number: inf", ""},
      {"1e308", "INDX0102.PRN", "!SPX,438.10,1e308,440.50,0", "not a number: 1e308", ""},
      {"a NUL in a value", "INDX0102.PRN",
       std::string("!SPX,438.\0"
                   "10,440.50",
                   18),
       "not a number: 438.^@10", ""},
      {"a Ctrl-Z in a value", "INDX0102.PRN",
       "!SPX,438.10,440.\x1a"
       "50",
       "not a number: 440.^Z50", ""},
      {"a byte above 127", "INDX0102.PRN", "!SPX,438.10,\xe9", "not a number: \\xe9", ""},
      {"20 digits", "INDX0102.PRN", "!SPX,12345678901234567890", "not a number: 12345678901234567890", ""},
      {"every value N/A or zero", "INDX0102.PRN", "!SPX,N/A,N/A,N/A,0", "no values", ""},
      {"nothing after the symbol", "INDX0102.PRN", "!SPX,,", "no values", ""},
      {"an empty value", "INDX0102.PRN", "!SPX,438.10,,440.50", "", year2 + "0102,438.10,440.50"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    // The symbol !SPX belongs to $SPX.PRN. The file must exist for the quote to be placed, but it
    // may be empty.
    WriteFile(dir.path() / "hist" / "$SPX.PRN", "");
    // A first run in index mode makes the index catalogue the second must keep.
    WriteFile(dir.path() / "INDX0101.PRN", "!SPX,359.69,0\r\n");
    ASSERT_EQ(RunBinary({"INDX0101.PRN", "hist/"}, "", dir.path()).status, 0) << row.label;
    const auto before = Snapshot(dir.path() / "hist");

    WriteFile(dir.path() / row.quoteFile, "\r\n" + row.line + "\r\n");
    auto run = RunBinary({row.quoteFile, "hist/"}, "", dir.path());
    const std::string text = run.Text();
    EXPECT_EQ(run.status, 0) << row.label << "\n" << text;
    if (row.reason.empty()) {
      EXPECT_TRUE(Has(text, "+: $SPX.PRN | " + row.record + "\n")) << row.label << "\n" << text;
      // This looks for the record and does not compare the whole file, because the first run
      // worked on the same history file.
      EXPECT_TRUE(Has(ReadFile(dir.path() / "hist" / "$SPX.PRN"), row.record + "\r\n")) << row.label;
      // The symbol's first character must be translated in the file name, not used as it stands
      // for a second history file.
      EXPECT_FALSE(fs::exists(dir.path() / "hist" / "!SPX.PRN")) << row.label;
      continue;
    }
    EXPECT_TRUE(Has(text, "* Quote line 2 of " + row.quoteFile + " skipped: " + row.reason + "\n"))
        << row.label << "\n"
        << text;
    EXPECT_TRUE(Snapshot(dir.path() / "hist") == before) << row.label << "\n" << text;
  }
}

TEST(DamagedInput, AHistoryLineLongerThan80IsNeverCutAndAnAppendGoesOn) {
  const std::string quote = SpaceLine("01/29/93", kFields);
  // 81 is the shortest length over the limit, 200 one far beyond it.
  for (size_t length : {81, 200}) {
    // A trader's note after the open interest, with blanks: the final stage
    // would rewrite the file, cutting it at 80.
    std::string note = "930128,437.200,439.000,436.500,438.600,41210,161200,note: rolled from Dec contract";
    // The text has 82 characters, so for 81 resize drops its last letter and for 200 it adds 118
    // full stops. Either way the data past column 80 is more than blanks.
    note.resize(length, '.');
    const std::string history = "930127,437.400,438.200,436.800,437.900,45200,159800\r\n" + note + "\r\n";
    const struct {
      const char* label;
      std::vector<std::string> quoteFiles;
      std::vector<std::string> options;
      // True where the quote must get into the file although a long line stands there; false where
      // the run must refuse.
      bool appended;
    } cases[] = {
        {"the final stage", {"DATA0129.PRT"}, {}, false},
        {"-o", {"DATA0129.PRT"}, {"-o"}, false},
        {"-c", {"DATA0129.PRT"}, {"-c"}, false},
        // An earlier quote file only appends; the last one is the day before.
        {"an append", {"DATA0129.PRT", "DATA0130.PRT"}, {}, true},
    };
    for (const auto& c : cases) {
      const std::string tag = std::string(c.label) + ", a line of " + std::to_string(length);
      TempDir dir;
      WriteFile(dir.path() / "hist" / "SP-H3.PRN", history);
      WriteFile(dir.path() / "DATA0129.PRT", quote + "\r\n");
      // A second quote file that matches the pattern turns DATA0129.PRT into an earlier one. It
      // holds only the header, so it adds no quote of its own.
      if (c.quoteFiles.size() > 1) WriteFile(dir.path() / "DATA0130.PRT", std::string(kHeader) + "\r\n");
      std::vector<std::string> args = {"DATA01*.PRT", "hist/"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      auto run = RunBinary(args, "", dir.path());
      const std::string text = run.Text();
      EXPECT_EQ(run.status, 0) << tag << "\n" << text;
      if (c.appended) {
        EXPECT_TRUE(Has(text, "+: SP-H3.PRN | 930129,439.700,")) << tag << "\n" << text;
        // The old text, long line included, must come back byte for byte. The new record keeps the
        // quote's three decimals; only its date changes, from 01/29/93 to 930129.
        EXPECT_EQ(ReadFile(dir.path() / "hist" / "SP-H3.PRN"),
                  history + "930129,439.700,439.700,436.800,438.200,45355,162000\r\n")
            << tag;
        continue;
      }
      // Both lines are searched as one piece, so the quote must be reported as not placed directly
      // after the reason. It is shown with its date as the quote file had it.
      EXPECT_TRUE(
          Has(text,
              "* HIST/SP-H3.PRN line 2 is longer than 80 characters: file not rewritten, quote skipped\n"
              "-: SP-H3.PRN | 01/29/93,439.700,439.700,436.800,438.200,45355,162000\n"))
          << tag << "\n"
          << text;
      EXPECT_EQ(ReadFile(dir.path() / "hist" / "SP-H3.PRN"), history) << tag;
    }
  }
}

// What an editor or a DOS copy leaves at a history file's edges: a
// byte-order mark before the first record, an end mark with more records
// after it (copy a+b), with a stray byte after it, or with padding only.
TEST(DamagedInput, AByteOrderMarkIsNoDataAndDataAfterAnEarlyEndMarkIsNeverCut) {
  const std::string bom = "\xEF\xBB\xBF";
  // The mark is a string of its own because \x1a written right before 930125 would read those
  // digits into the escape.
  const std::string joined = std::string("\x1a") + "930125,437.000,438.000,436.000,437.000,45000,159000\r\n" +
                             "930126,437.100,438.100,436.100,437.100,45100,159100\r\n";
  // The stray byte stands behind 100 NULs, so the run has to look through all the padding and not
  // just at the first bytes after the mark.
  const std::string stray = "\x1a" + std::string(100, '\0') + "q";
  // More marks, blanks, NULs and line ends count as padding. The explicit length is needed because
  // of the NULs; 10 takes the nine bytes written here and the literal's closing NUL, which is
  // padding as well.
  const std::string padding = std::string("\x1a\x1a  \0\0\r\n\x1a", 10);
  // What -c makes of kRecords: the same values with four decimals. The final stage and -o leave
  // these old records with three.
  const std::string cleaned =
      "930127,437.4000,438.2000,436.8000,437.9000,45200,159800\r\n"
      "930128,437.2000,439.0000,436.5000,438.6000,41210,161200\r\n";
  // The new record as the three rewriting modes write it; the plain form after it is what an
  // append adds.
  const std::string repaired = "930129,439.7000,439.7000,436.8000,438.2000,45355,162000\r\n";
  const std::string plain = "930129,439.700,439.700,436.800,438.200,45355,162000\r\n";
  const std::string quoteLine = "-: SP-H3.PRN | 01/29/93,439.700,439.700,436.800,438.200,45355,162000\n";
  const struct {
    const char* label;
    std::string history;
    int markLine;  // the data after the mark stands from it; 0: none
    std::string finalStage = {}, overwrite = {}, clean = {}, appended = {};  // the file after each mode
  } files[] = {
      {"a byte-order mark", bom + kRecords, 0, kRecords + repaired, kRecords + repaired, cleaned + repaired,
       bom + kRecords + plain},
      {"records after an early end mark", kRecords + joined, 3},
      {"one stray byte after an early end mark", kRecords + stray, 3},
      {"padding after an early end mark", kRecords + padding, 0, kRecords + repaired, kRecords + repaired,
       cleaned + repaired, kRecords + plain},
  };
  const struct {
    const char* label;
    std::vector<std::string> options;
    bool earlier;  // an earlier quote file, which appends without reading
  } modes[] = {
      {"the final stage", {}, false}, {"-o", {"-o"}, false}, {"-c", {"-c"}, false}, {"an append", {}, true}};
  for (const auto& f : files) {
    // The order must be that of modes below, because m indexes both.
    const std::string results[] = {f.finalStage, f.overwrite, f.clean, f.appended};
    for (size_t m = 0; m < std::size(modes); ++m) {
      const auto& mode = modes[m];
      const std::string tag = std::string(f.label) + ", " + mode.label;
      TempDir dir;
      WriteFile(dir.path() / "hist" / "SP-H3.PRN", f.history);
      WriteFile(dir.path() / "DATA0129.PRT", SpaceLine("01/29/93", kFields) + "\r\n");
      if (mode.earlier) WriteFile(dir.path() / "DATA0130.PRT", std::string(kHeader) + "\r\n");
      std::vector<std::string> args = {"DATA01*.PRT", "hist/"};
      args.insert(args.end(), mode.options.begin(), mode.options.end());
      auto run = RunBinary(args, "", dir.path());
      const std::string text = run.Text();
      EXPECT_EQ(run.status, 0) << tag << "\n" << text;
      // Read before the --last-run call, so that it shows the work of the merge alone.
      const std::string after = ReadFile(dir.path() / "hist" / "SP-H3.PRN");
      const std::string lastRun = RunBinary({"--last-run", "hist/"}, "", dir.path()).Text();
      if (f.markLine == 0) {
        EXPECT_EQ(after, results[m]) << tag;
        EXPECT_TRUE(Has(text, "+: SP-H3.PRN | 930129,439.70")) << tag << "\n" << text;
        // A byte-order mark taken as part of the first date could make that record look wrong or
        // doubled; neither this message nor a removal in the journal may appear.
        EXPECT_FALSE(Has(text, "Removed Duplicate")) << tag << "\n" << text;
        // The mark is no part of the first record, which stays.
        EXPECT_TRUE(Has(lastRun, "  SP-H3.PRN: 1 record added")) << tag << "\n" << lastRun;
        EXPECT_TRUE(Has(lastRun, ", 0 removed, ")) << tag << "\n" << lastRun;
        continue;
      }
      // Here an append must refuse too: a record added at the end would stand behind the mark, and
      // one written over the mark would destroy the data after it.
      EXPECT_EQ(after, f.history) << tag;
      // The merge's only line, then the quote's.
      EXPECT_TRUE(Has(text, std::string(mode.earlier ? "(File #1 of 2)\n" : "(File #1 of 1)\n") +
                                "* HIST/SP-H3.PRN holds data after an end-of-file mark (Ctrl-Z) at line " +
                                std::to_string(f.markLine) + ": file not changed, quote skipped\n" +
                                quoteLine))
          << tag << "\n"
          << text;
      // A file that was refused was not changed, so the report on the last run must not name it.
      EXPECT_FALSE(Has(lastRun, "SP-H3.PRN")) << tag << "\n" << lastRun;
    }

    // --check reads the first record as a record, and counts every byte
    // after the first mark when data stands there.
    TempDir dir;
    // A fresh folder with the untouched history, since the merges above may have rewritten theirs.
    WriteFile(dir.path() / "hist" / "SP-H3.PRN", f.history);
    auto check = RunBinary({"--check", "hist/"}, "", dir.path());
    // The count leaves out the first mark itself: 100 NULs and one letter make 101 bytes, two
    // joined records of 53 bytes each make 106. Padding alone is no finding.
    const std::string findings = f.markLine == 0
                                     ? std::string()
                                     : "SP-H3.PRN\n   data after end mark: " +
                                           std::to_string(f.history.size() - f.history.find('\x1a') - 1) +
                                           " bytes, from line " + std::to_string(f.markLine) + "\n";
    const std::string text = check.Text();
    EXPECT_EQ(check.status, f.markLine == 0 ? 0 : 1) << f.label << "\n" << text;
    // Both sums say 2 records, even where two more stand after the mark: those are reported as
    // bytes, not counted as records. The blank line before the findings shows that nothing else
    // was reported ahead of them.
    EXPECT_TRUE(Has(text, "\n\n" + findings + "Checked 1 history file, 2 records: " +
                              (f.markLine == 0 ? "0 files" : "1 file") + " with findings.\n"))
        << f.label << "\n"
        << text;
  }
}

TEST(DamagedInput, AQuoteFileThatBeginsWithAByteOrderMarkKeepsItsFirstLine) {
  // There is no header here, so the byte-order mark touches a real quote. The second quote shows
  // that the rest of the file is read as usual.
  const struct {
    const char* form;
    const char* name;  // the comma form takes its date from the name
    std::string first, second;
  } cases[] = {
      {"space form", "DATA0129.PRT", SpaceLine("01/29/93", kFields),
       "KWH  01/29/93  339.700  339.700  336.800  338.200      45355        162000"},
      {"comma form", "F930129.PRN", CommaLine(kFields),
       "KW_H93,339.700,339.700,336.800,338.200,45355,162000"},
  };
  for (const auto& c : cases) {
    const std::string first = c.form;
    TempDir dir;
    WriteFile(dir.path() / "hist" / "SP-H3.PRN", kRecords);
    WriteFile(dir.path() / "hist" / "KW-H3.PRN", "930128,337.2,339,336.5,338.6,41210,161200\r\n");
    WriteFile(dir.path() / c.name, "\xEF\xBB\xBF" + c.first + "\r\n" + c.second + "\r\n");
    auto run = RunBinary({c.name, "hist/"}, "", dir.path());
    const std::string text = run.Text();
    EXPECT_EQ(run.status, 0) << first << "\n" << text;
    EXPECT_TRUE(Has(text, "+: SP-H3.PRN | 930129,439.7000,439.7000,436.8000,438.2000,45355,162000\n"))
        << first << "\n"
        << text;
    EXPECT_TRUE(Has(text, "+: KW-H3.PRN | 930129,")) << first << "\n" << text;
    // If the mark spoiled the first line, only the second quote would be placed.
    EXPECT_TRUE(Has(text, "placed 2 quotes")) << first << "\n" << text;
    EXPECT_EQ(ReadFile(dir.path() / "hist" / "SP-H3.PRN"),
              kRecords + std::string("930129,439.7000,439.7000,436.8000,438.2000,45355,162000\r\n"))
        << first;
  }
}

namespace {

// The built binary run in dir as a trader who is not root: as the user
// nobody when this process is root; false when it cannot become nobody.
bool RunAsNonRoot(const fs::path& dir, const std::vector<std::string>& args,
                  testing_support::RunResult* result) {
  // A missing user is reported as false, which the caller turns into a skipped test and not a
  // failure.
  const passwd* user = ::getpwnam("nobody");
  if (user == nullptr) return false;
  // The ids are copied out because getpwnam returns a pointer to storage that a later call may
  // overwrite.
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  int out[2];
  if (::pipe(out) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    // The order matters: groups and group id must change while the process is still root, for
    // after setuid it may no longer do so. A process that is not root stays as it is. Status 125
    // tells the parent that the change failed.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(125);
    }
    // Done after the change of user, so the folder must be reachable for that user as well.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    // execv wants an array of writable char pointers with a null at the end. The copies own the
    // bytes, and must not be changed once their pointers are taken.
    std::vector<std::string> copies = args;
    std::string binary = BinaryPath();
    std::vector<char*> argv = {binary.data()};
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[4096];
  // The pipe is emptied before waitpid: a child with more output than the pipe holds would block
  // on writing while the parent waited for its end. The read returns 0 once the child is gone, as
  // the parent has closed its own write end.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) result->output.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gets -1, which matches no status the tests
  // expect.
  result->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Only 125 means that the run could not be set up. A failed chdir (126) or execv (127) comes
  // back as an ordinary status and fails the caller's check.
  return result->status != 125;
}

}  // namespace

TEST(DamagedInput, AFolderThatCannotBeSearchedReadOrWrittenIsNamed) {
  // Each mode takes one right from the owner. Without execute the entries cannot be reached,
  // without read they cannot be listed, without write none can be created or renamed.
  const fs::perms noSearch = fs::perms::owner_read | fs::perms::owner_write;
  const fs::perms noRead = fs::perms::owner_write | fs::perms::owner_exec;
  const fs::perms noWrite = fs::perms::owner_read | fs::perms::owner_exec;
  const struct {
    const char* label;
    const char* folder;
    fs::perms mode;
  } cases[] = {
      {"history folder, no search", "hist", noSearch}, {"history folder, no read", "hist", noRead},
      {"history folder, no write", "hist", noWrite},   {"quote folder, no search", "q", noSearch},
      {"quote folder, no read", "q", noRead},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir.path() / "q" / "DATA0129.PRT", SpaceLine("01/29/93", kFields) + "\r\n");
    // An old name: its rename was what met the denied folder.
    WriteFile(dir.path() / "hist" / "SPH.PRN", kRecords);
    // Root passes over permission bits, so the binary has to run as another user, and that user
    // must own the files for the owner bits to apply to it.
    if (::geteuid() == 0) {
      const passwd* user = ::getpwnam("nobody");
      if (user == nullptr) GTEST_SKIP() << "no user nobody to run as";
      for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), user->pw_uid, user->pw_gid), 0);
      }
      // The iterator yields what is in the folder but not the folder itself, so that is handed
      // over separately.
      ASSERT_EQ(::chown(dir.path().c_str(), user->pw_uid, user->pw_gid), 0);
    }
    // Taken while every folder can still be read; the rights are removed only after it.
    const auto before = Snapshot(dir.path());
    fs::permissions(dir.path() / c.folder, c.mode);
    testing_support::RunResult run;
    if (!RunAsNonRoot(dir.path(), {"q/DATA*.PRT", "hist/"}, &run)) {
      GTEST_SKIP() << "this process cannot run the binary as a user who is not root";
    }
    // The rights come back before the second snapshot, which has to list and read the folder
    // again.
    fs::permissions(dir.path() / c.folder, fs::perms::owner_all);
    const std::string text = run.Text();
    const std::string shown = c.folder == std::string("q") ? "Q/" : "HIST/";
    EXPECT_EQ(run.status, 5) << c.label << "\n" << text;
    EXPECT_TRUE(Has(text, "\nRuntime error 5: access denied: " + shown + "\n")) << c.label << "\n" << text;
    // This covers the whole tree, so SPH.PRN must still have its old name and no file may be half
    // moved.
    EXPECT_TRUE(Snapshot(dir.path()) == before) << c.label << "\n" << text;
  }
}

// Lines a new user might type: each gets "no layout", and nothing is
// created even with -N.
TEST(DamagedInput, LinesInNoLayoutAreNamedAndCreateNothing) {
  // In turn: a symbol with a blank in its last place, one with a blank in the middle, tabs in
  // place of blanks, and a comma line whose symbol has one letter before the underscore.
  const struct {
    const char* file;
    const char* line;
  } rows[] = {
      {"DATA1228.PRT", "WH   12/28/26  612.50  614.00  611.25  613.75  1000  2000"},
      {"DATA1228.PRT", "W H  12/28/26  612.50  614.00  611.25  613.75  1000  2000"},
      {"DATA1228.PRT", "SPH\t12/28/26\t439.700\t439.700\t436.800\t438.200\t45355\t162000"},
      {"F261228.PRN", "W_H27,612.5,614,611.25,613.75,1000,2000"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    fs::create_directories(dir.path() / "hist");
    // A history file ending on 27 December 2026, the day before the quotes, so there is an
    // existing file that must stay unchanged too.
    WriteFile(dir.path() / "hist" / "W-H7.PRN", "261227,612.50,614.00,611.25,613.75,1000,2000\r\n");
    const auto before = Snapshot(dir.path() / "hist");
    WriteFile(dir.path() / row.file, std::string(row.line) + "\r\n");
    auto run = RunBinary({row.file, "hist/", "-N"}, "", dir.path());
    const std::string text = run.Text();
    EXPECT_EQ(run.status, 0) << row.line << "\n" << text;
    EXPECT_TRUE(Has(text, "* Quote line 1 of " + std::string(row.file) + " skipped: no layout\n"))
        << row.line << "\n"
        << text;
    EXPECT_FALSE(Has(text, "-: ")) << row.line << "\n" << text;
    // No first run made the catalogue here, so this run may create it, and it is taken out before
    // comparing. Any other new file, such as a history file made because of -N, fails the test.
    auto after = Snapshot(dir.path() / "hist");
    after.erase("Symbols.Lst");
    after.erase(".korvane");
    EXPECT_TRUE(after == before) << row.line << "\n" << text;
  }
}
