// What a merge refuses to do to a history file: cut a line longer than 80
// characters by rewriting it, or replace a file that another program
// changed while it was read.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/merge.h"
#include "host/console.h"
#include "host/files.h"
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
