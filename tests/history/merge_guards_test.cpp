// What a merge refuses to do to a history file: cut a line longer than 80
// characters by rewriting it, cut or drop data after an early end mark, or
// replace a file that another program changed while it was read (and what
// it says when it reads such a file again).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/merge.h"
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

const char kQuote0129[] = "01/29/93  439.700  439.700  436.800  438.200      45355        162000";
const char kRepaired0129[] = "930129,439.7000,439.7000,436.8000,438.2000,45355,162000";
const char kRecord0127[] = "930127,440.1,441,438.5,439.9,40000,160000";
const char kRecord0126[] = "930126,437,440.2,436.5,440,41000,159000";

std::string Crlf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// A record of 930126 followed by a trader's note, without a blank, made
// length characters long.
std::string LongRecord(size_t length) {
  std::string line = std::string(kRecord0126) + ",note:rolled-from-Dec-contract,check-OI";
  line.resize(length, '-');
  return line;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class MergeGuards : public ::testing::Test {
 protected:
  MergeGuards() { path = dir.Sub("SP-H3.PRN"); }
  ~MergeGuards() override {
    SetBeforeReplaceCheckHook({});
    ReleaseConsole();
  }

  // A merge of the 01/29/93 quote; the status when it ended the run.
  std::optional<int> Merge(int fileNumber, bool overwrite, bool clean) {
    state = std::make_unique<RunState>();
    state->host = &ProcessHost();
    state->fileNumber = fileNumber;
    state->fileCount = 2;
    state->overwrite = overwrite;
    state->clean = clean;
    state->currentSymbol = "SP";
    state->placedCount = 10;
    out.clear();
    CaptureConsole(&out);
    std::optional<int> status;
    try {
      MergeQuote(*state, path, kQuote0129, true);
    } catch (const RunEnd& end) {
      status = end.status;
    }
    ReleaseConsole();
    return status;
  }

  TempDir dir;
  std::string path;
  std::unique_ptr<RunState> state;
  std::string out;
};

}  // namespace

TEST_F(MergeGuards, ALongLineIsNeverCutByARewriteButAnAppendGoesOn) {
  for (size_t length : {81, 200}) {
    const std::string longLine = LongRecord(length);
    const struct {
      const char* label;
      int fileNumber;
      bool overwrite, clean;
      std::vector<std::string> before;
      int longLineNumber;  // 0: the record is appended
      const char* appended = kRepaired0129;
    } cases[] = {
        {"the final stage would sort it", 2, false, false, {kRecord0127, longLine}, 2},
        {"the final stage would drop a duplicate", 2, false, false, {longLine, kRecord0127, kRecord0127}, 1},
        {"-o would replace a record", 1, true, false, {longLine, kRepaired0129}, 1},
        {"-c rewrites every file it reads", 1, false, true, {"\"Date\",\"Open\"", longLine}, 2},
        // Nothing to rewrite: the record goes after the long line.
        {"a clean file on the final stage", 2, false, false, {longLine, kRecord0127}, 0},
        {"an earlier quote file, not read",
         1,
         false,
         false,
         {kRecord0127, longLine},
         0,
         "930129,439.700,439.700,436.800,438.200,45355,162000"},
    };
    for (const auto& c : cases) {
      const std::string tag = std::string(c.label) + ", a line of " + std::to_string(length);
      const std::string before = Crlf(c.before);
      WriteFile(path, before);
      EXPECT_EQ(Merge(c.fileNumber, c.overwrite, c.clean), std::nullopt) << tag << "\n" << out;
      if (c.longLineNumber == 0) {
        EXPECT_EQ(ReadFile(path), before + c.appended + "\r\n") << tag;
        EXPECT_EQ(state->placedCount, 11) << tag;
        EXPECT_EQ(out.find("longer than 80"), std::string::npos) << tag << "\n" << out;
        continue;
      }
      EXPECT_EQ(ReadFile(path), before) << tag;
      EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"SP-H3.PRN"}) << tag;
      const std::string message = "* " + path + " line " + std::to_string(c.longLineNumber) +
                                  " is longer than 80 characters: file not rewritten, quote skipped\n";
      EXPECT_NE(RenderConsole(out).find(message), std::string::npos) << tag << "\n" << RenderConsole(out);
      // The caller shows "-:": nothing was placed, no duplicate removed.
      EXPECT_EQ(state->placedCount, 10) << tag;
      EXPECT_TRUE(state->lastRecord.Empty()) << tag;
    }
  }
}

TEST_F(MergeGuards, AFileChangedWhileMergedIsReadAgainAndThreeChangesSkipTheQuote) {
  const std::string before = Crlf({kRecord0127, kRecord0126});
  for (int changes : {1, 2, 3}) {
    const std::string tag = std::to_string(changes) + " changes";
    WriteFile(path, before);
    // Another program adds a day each time, between the merge's read and its
    // replacement of the file, as often as the case says.
    int calls = 0;
    SetBeforeReplaceCheckHook([&](std::string_view) {
      ++calls;
      if (calls > changes) return;
      char record[64];
      std::snprintf(record, sizeof record, "9301%02d,437,440.2,436.5,440,41000,159000", 10 + calls);
      WriteFile(path, ReadFile(path) + record + "\r\n");
    });
    EXPECT_EQ(Merge(2, false, false), std::nullopt) << tag << "\n" << out;
    std::vector<std::string> added;
    for (int day = 1; day <= changes; ++day) {
      char record[64];
      std::snprintf(record, sizeof record, "9301%02d,437,440.2,436.5,440,41000,159000", 10 + day);
      added.push_back(record);
    }
    // Each pass given up is said once, the third one by the skip.
    const std::string again = "   (" + path + " changed while it was read: read again)\n";
    EXPECT_EQ(Count(RenderConsole(out), again), std::min(changes, 2)) << tag << "\n" << RenderConsole(out);
    if (changes < 3) {
      // The last read saw every change: the file holds them and the quote.
      EXPECT_EQ(calls, changes + 1) << tag;
      std::vector<std::string> sorted = added;
      sorted.insert(sorted.end(), {kRecord0126, kRecord0127, kRepaired0129});
      EXPECT_EQ(ReadFile(path), Crlf(sorted)) << tag;
      EXPECT_EQ(state->placedCount, 11) << tag;
      EXPECT_EQ(state->lastRecord, kRepaired0129) << tag;
      EXPECT_EQ(out.find("keeps changing"), std::string::npos) << tag;
    } else {
      // Read three times, changed each time: what the other program wrote stays.
      EXPECT_EQ(calls, 3) << tag;
      std::vector<std::string> left = {kRecord0127, kRecord0126};
      left.insert(left.end(), added.begin(), added.end());
      EXPECT_EQ(ReadFile(path), Crlf(left)) << tag;
      EXPECT_NE(
          RenderConsole(out).find("* " + path + " keeps changing under another program: quote skipped\n"),
          std::string::npos)
          << tag << "\n"
          << RenderConsole(out);
      EXPECT_EQ(state->placedCount, 10) << tag;
      EXPECT_TRUE(state->lastRecord.Empty()) << tag;
    }
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"SP-H3.PRN"}) << tag;
  }
}

TEST_F(MergeGuards, DataAfterAnEarlyEndMarkIsNeitherCutNorDroppedAndPaddingIsCut) {
  const std::string records = Crlf({kRecord0126, kRecord0127});
  const struct {
    const char* label;
    std::string bytes;
    int markLine;  // 0: padding only, which the merge cuts as ever
  } files[] = {
      {"records after the mark (two files joined by a copy)",
       records + "\x1a" + Crlf({"930125,435,436,434,435,1,2", "930124,435,436,434,435,1,2"}), 3},
      {"one stray byte in the padding", records + "\x1a" + std::string(40, '\0') + "x  ", 3},
      {"a mark inside the last record",
       Crlf({kRecord0126}) + "930127,440.1,441\x1a,438.5,439.9,40000,160000\r\n", 2},
      {"padding only", records + std::string("\x1a\x1a  \0\0\r\n\x1a", 10), 0},
  };
  const struct {
    const char* label;
    int fileNumber;
    bool overwrite, clean;
    std::string padded;  // what the padded file becomes
  } modes[] = {
      {"the final stage", 2, false, false, records + kRepaired0129 + "\r\n"},
      {"-o", 1, true, false, records + kRepaired0129 + "\r\n"},
      {"-c", 1, false, true,
       Crlf({"930126,437.0000,440.2000,436.5000,440.0000,41000,159000",
             "930127,440.1000,441.0000,438.5000,439.9000,40000,160000", kRepaired0129})},
      {"an earlier quote file, not read", 1, false, false,
       records + "930129,439.700,439.700,436.800,438.200,45355,162000\r\n"},
  };
  for (const auto& f : files) {
    for (const auto& m : modes) {
      const std::string tag = std::string(f.label) + ", " + m.label;
      WriteFile(path, f.bytes);
      EXPECT_EQ(Merge(m.fileNumber, m.overwrite, m.clean), std::nullopt) << tag << "\n" << out;
      if (f.markLine == 0) {
        EXPECT_EQ(ReadFile(path), m.padded) << tag;
        EXPECT_EQ(state->placedCount, 11) << tag;
        EXPECT_EQ(out.find("end-of-file mark"), std::string::npos) << tag << "\n" << out;
        continue;
      }
      EXPECT_EQ(ReadFile(path), f.bytes) << tag;
      EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"SP-H3.PRN"}) << tag;
      // Looked at before the file is read: no duplicate, repair or day line.
      EXPECT_EQ(RenderConsole(out), "* " + path + " holds data after an end-of-file mark (Ctrl-Z) at line " +
                                        std::to_string(f.markLine) + ": file not changed, quote skipped\n")
          << tag;
      EXPECT_EQ(state->placedCount, 10) << tag;
      EXPECT_TRUE(state->lastRecord.Empty()) << tag;
    }
  }
}

TEST_F(MergeGuards, APassReadAgainSaysItsLinesOnceAndCountsOnce) {
  // Two days twice: the first read removes two duplicates. Another program
  // then adds a new day and a third copy of 930126, so the pass that is
  // kept finds three.
  const std::string before = Crlf({kRecord0126, kRecord0127, kRecord0127, kRecord0126});
  WriteFile(path, before);
  int calls = 0;
  SetBeforeReplaceCheckHook([&](std::string_view) {
    if (++calls == 1)
      WriteFile(path, ReadFile(path) + Crlf({"930128,437,440.2,436.5,440,41000,159000", kRecord0126}));
  });
  EXPECT_EQ(Merge(2, false, false), std::nullopt) << out;
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ReadFile(path),
            Crlf({kRecord0126, kRecord0127, "930128,437,440.2,436.5,440,41000,159000", kRepaired0129}));
  const std::string text = RenderConsole(out);
  const std::string removed = "   * Removed Duplicate Data (Final Cleaning Stage)...   " + path + ", ";
  EXPECT_EQ(text, "   (" + path + " changed while it was read: read again)\n" + removed + "930127\n" +
                      removed + "930126\n" + removed + "930126\n")
      << text;
  // Three duplicates and the quote, from the pass that was kept.
  EXPECT_EQ(state->placedCount, 14);
  EXPECT_EQ(state->lastRecord, kRepaired0129);
}

TEST_F(MergeGuards, AFileThatKeepsChangingSaysNoLineOfAPassGivenUp) {
  WriteFile(path, Crlf({kRecord0126, kRecord0127, kRecord0127}));
  int calls = 0;
  SetBeforeReplaceCheckHook([&](std::string_view) {
    ++calls;
    WriteFile(path, ReadFile(path) + Crlf({kRecord0127}));
  });
  // -o -c: the overwrite line and the range line are held as the duplicates are.
  state = nullptr;
  auto merge = [&] {
    state = std::make_unique<RunState>();
    state->host = &ProcessHost();
    state->fileNumber = 2;
    state->fileCount = 2;
    state->overwrite = true;
    state->clean = true;
    state->loDate = "930126";
    state->hiDate = "930126";
    state->currentSymbol = "SP";
    state->placedCount = 10;
    out.clear();
    CaptureConsole(&out);
    MergeQuote(*state, path, "01/27/93  439.700  439.700  436.800  438.200      45355        162000", true);
    ReleaseConsole();
  };
  merge();
  EXPECT_EQ(calls, 3);
  const std::string text = RenderConsole(out);
  const std::string again = "   (" + path + " changed while it was read: read again)\n";
  EXPECT_EQ(text, again + again + "* " + path + " keeps changing under another program: quote skipped\n")
      << text;
  EXPECT_EQ(state->placedCount, 10);
}
