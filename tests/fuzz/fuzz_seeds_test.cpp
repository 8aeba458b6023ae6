// Every seed of the fuzz corpora decodes to what its name says, so that the
// fuzzers start from inputs that reach the code they are meant for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../fuzz/fuzz_inputs.h"
#include "history/merge.h"
#include "host/files.h"
#include "intake/quote_file.h"
#include "run/options.h"
#include "text/numbers.h"

namespace fs = std::filesystem;

namespace {

// One corpus file: its name, words joined by dashes that say what the test expects, and its raw
// bytes, the input handed to the decoder.
struct Seed {
  std::string name;
  std::string bytes;
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes.data()); }
  // Compares whole words between dashes, so "tenth" does not count as "ten", nor "unreadable" as
  // "read"; a plain substring search would mix them up.
  bool Has(const std::string& token) const {
    std::stringstream words(name);
    std::string word;
    while (std::getline(words, word, '-')) {
      if (word == token) return true;
    }
    return false;
  }
};

// Reads the corpus folder in the source tree. A missing folder throws from directory_iterator; an
// empty one gives an empty list, which is why each test first asserts that it has seeds, as its
// loop would otherwise pass with nothing checked.
std::vector<Seed> Seeds(const std::string& target) {
  std::vector<Seed> seeds;
  for (const auto& entry :
       fs::directory_iterator(fs::path(KORVANE_SOURCE_DIR) / "fuzz" / "corpus" / target)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    seeds.push_back({entry.path().filename().string(), bytes.str()});
  }
  std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.name < b.name; });
  return seeds;
}

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first six characters, the date key of a record: "930104,1,1" gives "930104". A shorter line
// comes back whole. The view points into the caller's text and must not outlive it.
std::string_view KeyOf(std::string_view line) { return line.substr(0, 6); }

// Splits at line feeds, drops one carriage return at each line's end and leaves out empty lines,
// so a history of blank lines alone counts as empty.
std::vector<std::string> HistoryLines(const std::string& bytes) {
  std::vector<std::string> lines;
  // A byte-order mark before the first line is no part of it.
  std::stringstream in(bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The fifth comma-separated field: "930104,1,2,3,4,5,6" gives 4. With fewer than six fields it
// returns 0, which makes the ratio taken from it 0, infinite or NaN, outside each range tested
// below.
double CloseOf(const std::string& record) {
  std::vector<std::string> fields;
  std::stringstream in(record);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  return fields.size() >= 6 ? ReadNumber(fields[4]) : 0;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Picks the file name pattern by the form word, or null when the name holds none. Callers must
// test for null before matching: the quote line test stops there, the run test leaves out its
// wildcard check.
const char* FilePatternOf(const Seed& seed) {
  if (seed.Has("space")) return "DATA????.PRT";
  if (seed.Has("comma")) return "F??????.PRN";
  if (seed.Has("index")) return "INDX????.PRN";
  return nullptr;
}

}  // namespace

TEST(FuzzSeeds, QuoteLineSeedsHoldTheFormTheirNameSays) {
  const std::vector<Seed> seeds = Seeds("quote_line_fuzz");
  ASSERT_FALSE(seeds.empty());
  std::set<QuoteForm> seen;
  for (const Seed& seed : seeds) {
    QuoteLineInput input = DecodeQuoteLineInput(seed.data(), seed.bytes.size());
    // A name without a form word falls through to kNone, so "none" itself is not looked for here;
    // the pattern lookup below catches a name that holds none of the four words.
    QuoteForm want = seed.Has("space")   ? QuoteForm::kSpace
                     : seed.Has("comma") ? QuoteForm::kComma
                     : seed.Has("index") ? QuoteForm::kIndex
                                         : QuoteForm::kNone;
    seen.insert(want);
    EXPECT_EQ(ClassifyQuoteLine(Text80(input.line)), want) << seed.name;
    // The line comes from a file of its form, whose name carries the date.
    const char* pattern = seed.Has("none") ? "DATA????.PRT" : FilePatternOf(seed);
    ASSERT_NE(pattern, nullptr) << seed.name;
    EXPECT_TRUE(WildcardMatch(pattern, input.fileName)) << seed.name << ": " << input.fileName;
    EXPECT_TRUE(IsDigits(input.year2) && input.year2.size() == 2) << seed.name;
    EXPECT_EQ(input.indexMode, want == QuoteForm::kIndex) << seed.name;
  }
  EXPECT_EQ(seen.size(), 4u) << "every form has a seed";
}

TEST(FuzzSeeds, MergeSeedsSetTheOptionsTheirNameSays) {
  const std::vector<Seed> seeds = Seeds("merge_fuzz");
  ASSERT_FALSE(seeds.empty());
  for (const Seed& seed : seeds) {
    MergeInput input = DecodeMergeInput(seed.data(), seed.bytes.size());
    EXPECT_EQ(input.indexMode, seed.Has("index")) << seed.name;
    EXPECT_EQ(input.finalStage, seed.Has("final")) << seed.name;
    EXPECT_EQ(input.clean, seed.Has("clean")) << seed.name;
    EXPECT_EQ(input.overwrite, seed.Has("overwrite")) << seed.name;
    EXPECT_EQ(input.existed, !seed.Has("new")) << seed.name;
    EXPECT_EQ(!input.loDate.empty() && !input.hiDate.empty(), seed.Has("range")) << seed.name;

    // The quote data becomes a record with a date key.
    Text80 record(input.quoteData);
    // Index data must already begin with the six-digit key; other quote data gets it from
    // DateToKey, so this has to run before the key is read.
    if (!input.indexMode) DateToKey(record);
    EXPECT_TRUE(IsDigits(KeyOf(record.View()))) << seed.name << ": " << record.Str();
    EXPECT_EQ(record.At(7), input.indexMode ? ',' : ' ') << seed.name;

    std::vector<std::string> lines = HistoryLines(input.history);
    EXPECT_EQ(lines.empty(), seed.Has("new")) << seed.name;
    std::vector<std::string> keys;
    for (const std::string& line : lines) {
      // The header's first field, quotes included, is just six characters long, so KeyOf returns
      // it whole; it is skipped, since it is no date and would fail the digit check.
      if (KeyOf(line) == "\"Date\"") continue;
      EXPECT_TRUE(IsDigits(KeyOf(line))) << seed.name << ": " << line;
      keys.emplace_back(KeyOf(line));
    }
    std::set<std::string> distinct(keys.begin(), keys.end());
    std::string key(KeyOf(record.View()));
    EXPECT_EQ(distinct.size() < keys.size(), seed.Has("duplicate")) << seed.name;
    // Equal neighbours still count as sorted, so a duplicate alone does not need "unsorted". Keys
    // compare as text: 000103 after 991231 is out of order here.
    EXPECT_EQ(!std::is_sorted(keys.begin(), keys.end()), seed.Has("unsorted")) << seed.name;
    // Strictly after the last key: a record for the same day is no append. A history without keys
    // passes.
    if (seed.Has("append")) {
      EXPECT_TRUE(keys.empty() || keys.back() < key) << seed.name << ": the record comes after the file";
    }
    if (seed.Has("overwrite") || seed.Has("held")) {
      EXPECT_EQ(distinct.count(key), 1u) << seed.name << ": the date is there";
    }
  }
}

TEST(FuzzSeeds, RecordsSeedsHoldTheScaleTheirNameSays) {
  const std::vector<Seed> seeds = Seeds("records_fuzz");
  ASSERT_FALSE(seeds.empty());
  for (const Seed& seed : seeds) {
    RecordsInput input = DecodeRecordsInput(seed.data(), seed.bytes.size());
    EXPECT_EQ(input.indexMode, seed.Has("index")) << seed.name;
    EXPECT_TRUE(input.yearDigit >= '0' && input.yearDigit <= '9') << seed.name;
    EXPECT_TRUE(IsDigits(input.currentYear2) && input.currentYear2.size() == 2) << seed.name;
    // A "_" in the name stands for a one-letter symbol's blank.
    std::string symbol = seed.name.substr(seed.name.rfind('-') + 1);
    std::replace(symbol.begin(), symbol.end(), '_', ' ');
    EXPECT_EQ(input.currentSymbol, symbol) << seed.name;
    EXPECT_TRUE(IsDigits(KeyOf(input.record))) << seed.name;
    if (input.indexMode) {
      bool zero = input.record.find(",0,") != std::string::npos || input.record.ends_with(",0");
      EXPECT_EQ(zero, seed.Has("zero")) << seed.name;
      continue;
    }
    EXPECT_EQ(std::count(input.record.begin(), input.record.end(), ','), 6) << seed.name;
    EXPECT_EQ(input.reference.empty(), seed.Has("own")) << seed.name;
    if (input.reference.empty()) continue;
    // Record over reference: a close of 441 against 4.41 gives 100, which is "hundredth", the
    // reference being the small one; 4.41 against 441 gives 0.01, "hundredfold".
    double ratio = CloseOf(input.record) / CloseOf(input.reference);
    if (seed.Has("hundredth")) {
      EXPECT_TRUE(ratio > 50 && ratio < 200) << seed.name << ": " << ratio;
    }
    if (seed.Has("hundredfold")) {
      EXPECT_TRUE(ratio > 0.005 && ratio < 0.02) << seed.name << ": " << ratio;
    }
    if (seed.Has("same")) {
      EXPECT_TRUE(ratio > 0.5 && ratio < 2) << seed.name << ": " << ratio;
    }
    // More than tenfold off, yet no hundredfold slip: a factor of 100 would
    // leave it more than the square root of ten off.
    if (seed.Has("ten") && seed.Has("times")) {
      EXPECT_TRUE(ratio > 10 && ratio < 31) << seed.name << ": " << ratio;
    }
    // The mirrored range: a factor of 100 turns 0.033 into 3.3, still above the square root of ten
    // (about 3.16), and 0.1 into 10.
    if (seed.Has("tenth")) {
      EXPECT_TRUE(ratio > 0.033 && ratio < 0.1) << seed.name << ": " << ratio;
    }
  }
}

TEST(FuzzSeeds, RunSeedsBuildTheRunTheirNameSays) {
  const std::vector<Seed> seeds = Seeds("run_fuzz");
  ASSERT_FALSE(seeds.empty());
  for (const Seed& seed : seeds) {
    RunInput input = DecodeRunInput(seed.data(), seed.bytes.size());
    ASSERT_FALSE(input.params.empty()) << seed.name;
    // The first parameter is the quote wildcard and is kept apart; the assertion above is needed,
    // as begin() + 1 on an empty list is undefined.
    std::vector<std::string> later(input.params.begin() + 1, input.params.end());
    std::vector<std::string> paths, words;
    for (const std::string& p : later) (IsPathParameter(p) ? paths : words).push_back(p);
    auto optionHas = [&](char letter) {
      return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
        return IsOptionWord(w) && w.find(letter) != std::string::npos;
      });
    };

    // The wildcard matches a quote file of the form the name gives.
    const char* pattern = FilePatternOf(seed);
    if (pattern != nullptr) {
      // Cuts the folder off: "quotes/DATA*.PRT" gives "DATA*.PRT". With no separator, npos + 1 is
      // 0 and the whole parameter stays.
      std::string wildcard = input.params[0].substr(input.params[0].find_last_of("/\\") + 1);
      bool found = std::any_of(input.quotes.begin(), input.quotes.end(), [&](const RunFile& f) {
        return WildcardMatch(pattern, f.name) && WildcardMatch(wildcard, f.name);
      });
      EXPECT_TRUE(found) << seed.name;
    }

    // The history folder typed is the tree's, unless the name says otherwise.
    if (seed.Has("current")) {
      EXPECT_TRUE(paths.empty()) << seed.name;
    } else if (!seed.Has("refused")) {
      ASSERT_FALSE(paths.empty()) << seed.name;
      std::string typed = paths[0];
      // A drive prefix is no part of the folder: "C:HIST\" becomes "HIST\", then "hist". Only the
      // first path component is compared, without regard to case.
      if (typed.size() >= 2 && typed[1] == ':') typed.erase(0, 2);
      typed = Lower(typed.substr(0, typed.find_first_of("/\\")));
      EXPECT_EQ(typed == Lower(input.historyFolder), !seed.Has("missing")) << seed.name;
    }

    // Finds which causes of refusal the seed holds. Each of the four is compared both ways, so a
    // seed with a cause its name leaves out fails as well.
    if (seed.Has("refused")) {
      bool unknown = std::any_of(words.begin(), words.end(), [](const std::string& w) {
        return w.starts_with("--") && w != "--help" && w != "--dry-run";
      });
      bool word = std::any_of(words.begin(), words.end(),
                              [](const std::string& w) { return !IsOptionWord(w) && !w.starts_with("--"); });
      bool quoteFile = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
        return std::any_of(input.quotes.begin(), input.quotes.end(),
                           [&](const RunFile& f) { return p == "quotes/" + f.name; });
      });
      EXPECT_EQ(unknown, seed.Has("unknown")) << seed.name;
      EXPECT_EQ(word, seed.Has("word")) << seed.name;
      EXPECT_EQ(paths.size() >= 2, seed.Has("second")) << seed.name;
      EXPECT_EQ(quoteFile, seed.Has("quote")) << seed.name;
    }
    EXPECT_EQ(std::count(later.begin(), later.end(), "--help") > 0, seed.Has("help")) << seed.name;
    EXPECT_EQ(std::count(later.begin(), later.end(), "--dry-run") > 0, seed.Has("dry")) << seed.name;
    EXPECT_EQ(optionHas('o'), seed.Has("overwrite")) << seed.name;
    EXPECT_EQ(optionHas('c'), seed.Has("clean") || seed.Has("range")) << seed.name;
    EXPECT_EQ(optionHas('a'), seed.Has("autocreate")) << seed.name;
    EXPECT_EQ(optionHas('n'), seed.Has("ask")) << seed.name;

    static const std::pair<const char*, RunFault> kFaults[] = {
        {"open", RunFault::kOpen},     {"write", RunFault::kWrite}, {"fsync", RunFault::kFsync},
        {"rename", RunFault::kRename}, {"link", RunFault::kLink},   {"read", RunFault::kRead}};
    RunFault fault = RunFault::kNone;
    for (const auto& [token, value] : kFaults) {
      // The last matching token in the table wins if a name holds two; with none the fault stays
      // kNone.
      if (seed.Has(token)) fault = value;
    }
    EXPECT_EQ(input.fault, fault) << seed.name;
    EXPECT_EQ(input.memoryRow != 0, seed.Has("lowmem")) << seed.name;
    EXPECT_EQ(input.eagerLinks, seed.Has("eager")) << seed.name;
    EXPECT_EQ(input.damageJournal, seed.Has("manifest") || seed.Has("kept")) << seed.name;
    // "second" alone also marks a refused seed with a second path, so "run" has to be there too.
    EXPECT_EQ(input.secondRun, seed.Has("second") && seed.Has("run")) << seed.name;
    EXPECT_EQ(input.damageNotes, seed.Has("notes")) << seed.name;
    if (input.secondRun) {
      EXPECT_FALSE(input.secondQuotes.empty()) << seed.name;
    }
    EXPECT_EQ(!input.keys.empty(), seed.Has("keys")) << seed.name;
    // The Escape key followed by Y; Y is no hex digit, so it ends the \x1b escape.
    if (seed.Has("abort")) {
      EXPECT_EQ(input.keys, "\x1bY") << seed.name;
    }
    EXPECT_EQ(!input.twinFolder.empty(), seed.Has("twins")) << seed.name;

    bool oldName = std::any_of(input.history.begin(), input.history.end(), [](const RunFile& f) {
      // At most seven characters with the extension, such as "SP3.PRN"; "SP-H3.PRN" has nine. An
      // empty name passes the size check but fails ends_with, so f.name[0] is read only where
      // there is one.
      return f.name.size() <= 7 && f.name.ends_with(".PRN") && f.name[0] != '$';
    });
    // Most trees hold the sample's old-form name; this one is there for it.
    if (seed.Has("oldname")) {
      EXPECT_TRUE(oldName) << seed.name;
    }
    bool wildcardName = std::any_of(input.history.begin(), input.history.end(), [](const RunFile& f) {
      return f.name.find_first_of("*?") != std::string::npos;
    });
    EXPECT_EQ(wildcardName, seed.Has("wildcard")) << seed.name;
    if (seed.Has("lowercase")) {
      ASSERT_FALSE(input.history.empty()) << seed.name;
      for (const RunFile& f : input.history) EXPECT_EQ(f.name, Lower(f.name)) << seed.name;
    }
  }
}

TEST(FuzzSeeds, CheckSeedsHoldTheFolderTheirNameSays) {
  const std::vector<Seed> seeds = Seeds("check_fuzz");
  ASSERT_FALSE(seeds.empty());
  for (const Seed& seed : seeds) {
    CheckInput input = DecodeCheckInput(seed.data(), seed.bytes.size());
    ASSERT_FALSE(input.entries.empty()) << seed.name;
    // A folder or a link without a target stands where a file is expected, and neither can be read
    // as one.
    const bool unreadable = std::any_of(input.entries.begin(), input.entries.end(), [](const CheckEntry& e) {
      return e.kind == CheckEntryKind::kFolder || e.kind == CheckEntryKind::kDanglingLink;
    });
    EXPECT_EQ(unreadable, seed.Has("unreadable")) << seed.name;
    const bool lower = std::any_of(input.entries.begin(), input.entries.end(), [](const CheckEntry& e) {
      return std::any_of(e.name.begin(), e.name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    });
    EXPECT_EQ(lower, seed.Has("lower")) << seed.name;
    // A year in the name is the clock's.
    for (int year : {2027, 2069, 2099, 2028}) {
      // Checked just for names that give a year; clockRow is the index into the clock table, so
      // "2069" needs a row with that year.
      if (seed.Has(std::to_string(year))) {
        EXPECT_EQ(CheckClockTable[input.clockRow].year, year) << seed.name;
      }
    }
  }
}
