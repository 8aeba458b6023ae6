// What a line reader tells beyond the 80 bytes it gives (a line's whole
// length, data past column 80, a Ctrl-Z inside a line), and the replacement
// that refuses to drop another program's change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/files.h"
#include "state/run_end.h"
#include "support/test_support.h"

using testing_support::ListDir;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// One line as the reader reports it: text holds at most 80 characters, while length and
// pastColumn80 describe the whole line, cut part included.
struct ReadLine {
  std::string text;
  size_t length;
  bool pastColumn80;
  bool operator==(const ReadLine&) const = default;
};

std::vector<ReadLine> ReadAll(const std::string& path, InnerMark innerMark = InnerMark::kEndData) {
  TextLineReader reader(path, {}, innerMark);
  std::vector<ReadLine> lines;
  // lineLength() and dataPastColumn80() tell of the line Next() gave last, so they are taken
  // before the loop calls it again.
  Text80 line;
  while (reader.Next(line)) lines.push_back({line.Str(), reader.lineLength(), reader.dataPastColumn80()});
  return lines;
}

// The same by the rules, byte by byte: a line ends at CR (an LF after it
// skipped), LF or Ctrl-Z, which ends the data.
std::vector<ReadLine> ByTheRules(const std::string& bytes) {
  std::vector<ReadLine> lines;
  std::string line;
  // Tells an unfinished last line from no line: "a\n" gives one line, not a second empty one, and
  // "a" without a line end still gives one.
  bool inLine = false;
  auto end = [&] {
    bool past = false;
    // Blanks past column 80 lengthen the line but are no data, so 80 letters and one blank give
    // length 81 and false.
    for (size_t i = 80; i < line.size(); ++i) past = past || line[i] != ' ';
    lines.push_back({line.substr(0, 80), line.size(), past});
    line.clear();
    inLine = false;
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\x1a') {
      if (inLine) end();
      return lines;
    }
    if (c == '\r' || c == '\n') {
      end();
      // CR LF is one line end, but LF CR is two, with an empty line between them.
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      continue;
    }
    line += c;
    inLine = true;
  }
  if (inLine) end();
  return lines;
}

class TextLineFacts : public ::testing::Test {
 protected:
  void SetUp() override { CaptureConsole(&out); }
  void TearDown() override {
    // The hook outlives the test body and may hold references to its local variables, so it is
    // emptied before the next test can trigger it.
    SetBeforeReplaceCheckHook({});
    ReleaseConsole();
  }
  std::string Write(const std::string& bytes) {
    WriteFile(tmp.path() / "t.prn", bytes);
    return tmp.Sub("t.prn");
  }
  TempDir tmp;
  std::string out;
};

}  // namespace

TEST_F(TextLineFacts, LengthAndDataPastColumn80AreTheWholeLines) {
  const std::string blank81 = std::string(80, 'a') + " ";
  // The quote has 43 characters and the 37 blanks fill it up to 80, so the remark starts exactly
  // in column 81 and the whole line is 92 long.
  const std::string note =
      "930129,439.7,439.7,436.8,438.2,45355,162000" + std::string(37, ' ') + "note: rolled";
  const std::vector<ReadLine> expected = {
      {"930129", 6, false},
      {std::string(80, 'a'), 80, false},
      {std::string(80, 'a'), 81, false},
      {std::string(80, 'b'), 81, true},
      {note.substr(0, 80), note.size(), true},
      {std::string(80, 'c'), 200, true},
      {"", 0, false},
  };
  const std::string path =
      Write("930129\r\n" + std::string(80, 'a') + "\n" + blank81 + "\r\n" + std::string(81, 'b') + "\r" +
            note + "\r\n" + std::string(200, 'c') + "\n\n");
  EXPECT_EQ(ReadAll(path), expected);
}

TEST_F(TextLineFacts, FactsAgreeWithTheRulesAcrossBlockEdges) {
  std::mt19937 random(20261224);
  // The length 8 is needed because the text holds a NUL. Ctrl-Z is left out, since it would end
  // the data early; it gets its own rounds below.
  const std::string alphabet = std::string("\r\n\r\n  \0\xff", 8);
  for (int round = 0; round < 40; ++round) {
    std::string bytes;
    // Ten short inputs, then target sizes from 65236 to 65835, so that line ends and long lines
    // fall on both sides of 65536.
    const size_t size = round < 10 ? random() % 600 : 65536 - 300 + random() % 600;
    while (bytes.size() < size) {
      if (random() % 3 != 0) {
        bytes.append(random() % 150, static_cast<char>(random() % 2 ? ' ' : 'x'));
      } else {
        bytes += alphabet[random() % alphabet.size()];
      }
    }
    // Every fourth round puts one Ctrl-Z within the last 300 bytes.
    if (round % 4 == 3) bytes[bytes.size() - 1 - random() % std::min<size_t>(bytes.size(), 300)] = '\x1a';
    EXPECT_EQ(ReadAll(Write(bytes)), ByTheRules(bytes)) << "round " << round;
  }
}

TEST_F(TextLineFacts, ACtrlZInsideALineKeepsItWholeWhereAsked) {
  const struct {
    const char* label;
    std::string bytes;
    std::vector<std::string> kept;   // kKeepLine
    std::vector<std::string> ended;  // kEndData
  } cases[] = {
      {"inside a price",
       "A 1\r\nB 438.\x1a"
       "2 45355\r\nC 3\r\n",
       {"A 1",
        "B 438.\x1a"
        "2 45355"},
       {"A 1", "B 438."}},
      {"between values", "B 438.2 \x1a 7\n", {"B 438.2 \x1a 7"}, {"B 438.2 "}},
      {"at the end of a line", "B 438.2\x1a\r\nC 3\r\n", {"B 438.2"}, {"B 438.2"}},
      // Padding after the last line: Ctrl-Z, NUL and blanks are no data.
      {"padding", std::string("B 438.2\x1a\x1a\0\0  \x1a", 14), {"B 438.2"}, {"B 438.2"}},
      {"at the start of a line", "A 1\r\n\x1aJUNK\r\n", {"A 1"}, {"A 1"}},
      {"a byte above 127 after it", "B 438.\x1a\xb0\r\n", {"B 438.\x1a\xb0"}, {"B 438."}},
  };
  // Both modes read the same file. Even where the line is kept, its Ctrl-Z ends the data after
  // that line, so "C 3" does not appear; a Ctrl-Z with no data behind it in its line is dropped in
  // both.
  for (const auto& c : cases) {
    const std::string path = Write(c.bytes);
    std::vector<std::string> kept, ended;
    for (const ReadLine& line : ReadAll(path, InnerMark::kKeepLine)) kept.push_back(line.text);
    for (const ReadLine& line : ReadAll(path)) ended.push_back(line.text);
    EXPECT_EQ(kept, c.kept) << c.label;
    EXPECT_EQ(ended, c.ended) << c.label;
  }

  // The Ctrl-Z as the last byte of a read block, its line going on in the
  // next; the line's length counts every byte.
  std::string bytes = std::string(65535 - 10, '\n') +
                      "B 438.2 45\x1a"
                      "355 162000\r\nC 3\r\n";
  // 65525 line feeds and ten characters stand before the Ctrl-Z, which puts it at index 65535. The
  // line's length is 10 + 1 + 10 = 21.
  std::vector<ReadLine> lines = ReadAll(Write(bytes), InnerMark::kKeepLine);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (ReadLine{"B 438.2 45\x1a"
                                    "355 162000",
                                    21, false}));
}

TEST_F(TextLineFacts, AReplacementUnderAStaleStampLeavesTheFileAsItIsNow) {
  const std::string path = Write("930127,1\r\n");
  ContentStamp stamp;
  {
    TextLineReader reader(path);
    stamp = reader.openedStamp();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(stamp.inode, st.st_ino);
    EXPECT_EQ(stamp.size, 10);
  }
  int hookCalls = 0;
  // Another program appends between the read and the replacement.
  SetBeforeReplaceCheckHook([&](std::string_view hooked) {
    ++hookCalls;
    EXPECT_EQ(hooked, path);
    // Only the first call changes the file; the second replacement must find it as its new stamp
    // says.
    if (hookCalls == 1) WriteFile(path, "930127,1\r\n930128,2\r\n");
  });
  // The stamp still tells of 10 bytes while the file now has 20, so the call must return false and
  // leave the other program's line.
  EXPECT_FALSE(ReplaceTextFile(path, {"930127,1", "930129,3"}, &stamp));
  EXPECT_EQ(ReadFile(path), "930127,1\r\n930128,2\r\n");
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"t.prn"});  // no temporary file left

  // Unchanged since the stamp: replaced.
  {
    TextLineReader reader(path);
    stamp = reader.openedStamp();
  }
  EXPECT_TRUE(ReplaceTextFile(path, {"930127,1", "930128,2", "930129,3"}, &stamp));
  EXPECT_EQ(ReadFile(path), "930127,1\r\n930128,2\r\n930129,3\r\n");
  EXPECT_EQ(hookCalls, 2);
  // Without a stamp nothing is compared.
  EXPECT_TRUE(ReplaceTextFile(path, {"930130,4"}));
  EXPECT_EQ(hookCalls, 2);
}

TEST_F(TextLineFacts, AByteOrderMarkThatBeginsTheFileIsNoData) {
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    const char* label;
    std::string bytes;
    std::vector<std::string> lines;
    bool mark;
  } cases[] = {
      {"before the first record", bom + "930127,1\r\n930128,2\r\n", {"930127,1", "930128,2"}, true},
      {"before an 80-character line", bom + std::string(80, 'a') + "\r\n", {std::string(80, 'a')}, true},
      {"alone", bom, {}, true},
      {"before an end mark", bom + "\x1a" + "930127,1\r\n", {}, true},
      // Only the three bytes at the very start are the mark.
      {"two of its bytes",
       "\xEF\xBB" + std::string("930127,1\r\n"),
       {"\xEF\xBB"
        "930127,1"},
       false},
      {"on the second line", "930127,1\r\n" + bom + "930128,2\r\n", {"930127,1", bom + "930128,2"}, false},
      {"twice", bom + bom + "930127,1\r\n", {bom + "930127,1"}, true},
  };
  for (const auto& c : cases) {
    TextLineReader reader(Write(c.bytes));
    std::vector<std::string> lines;
    Text80 line;
    while (reader.Next(line)) {
      lines.push_back(line.Str());
      // The line's length is its own, without the mark.
      EXPECT_EQ(reader.lineLength(), line.Str().size()) << c.label;
    }
    EXPECT_EQ(lines, c.lines) << c.label;
    EXPECT_EQ(reader.metByteOrderMark(), c.mark) << c.label;
    EXPECT_EQ(reader.readError(), 0) << c.label;
  }
}

TEST_F(TextLineFacts, WhatFollowsTheFirstEndMarkIsDataOrPadding) {
  const std::string records = "930127,1\r\n930128,2\r\n";
  const struct {
    const char* label;
    std::string bytes;
    bool found, dataAfter;
    int64_t bytesAfter, line;  // line: only where data follows
  } cases[] = {
      {"no mark", records, false, false, 0, 0},
      {"a mark last", records + "\x1a", true, false, 0, 0},
      {"padding", records + std::string("\x1a\x1a  \0\0\r\n\x1a", 10), true, false, 9, 0},
      {"records after it (two files joined)", records + "\x1a" + records, true, true, 20, 3},
      {"one stray byte in the padding", records + "\x1a" + std::string(100, '\0') + "x   ", true, true, 104,
       3},
      {"a byte above 127", records + "\x1a\xb0", true, true, 1, 3},
      {"inside a line",
       "930127,1\r\n930128,2\x1a"
       ",3\r\n",
       true, true, 4, 2},
      {"at the very start", "\x1a" + records, true, true, 20, 1},
      // Lines end at CR, LF or CR LF, as the reader counts them.
      {"after lone CRs and LFs",
       "a\rb\nc\r\n\n\x1a"
       "d",
       true, true, 1, 5},
      {"after a byte-order mark", "\xEF\xBB\xBF" + records + "\x1a" + "q", true, true, 1, 3},
  };
  for (const auto& c : cases) {
    const EndMark mark = FindEndMark(Write(c.bytes));
    EXPECT_EQ(mark.error, 0) << c.label;
    EXPECT_EQ(mark.found, c.found) << c.label;
    EXPECT_EQ(mark.dataAfter, c.dataAfter) << c.label;
    EXPECT_EQ(mark.bytesAfter, c.bytesAfter) << c.label;
    if (c.dataAfter) {
      EXPECT_EQ(mark.line, c.line) << c.label;
    }
  }

  // Past the first piece a search reads: the mark in the first, data far
  // after it; then a mark beyond the first piece.
  std::string far = records + "\x1a" + std::string(3 << 20, ' ') + "930129,3\r\n";
  EndMark mark = FindEndMark(Write(far));
  EXPECT_TRUE(mark.dataAfter);
  EXPECT_EQ(mark.line, 3);
  std::string late;
  while (late.size() < (3u << 20)) late += records;
  const int64_t lines = static_cast<int64_t>(late.size() / 10);
  mark = FindEndMark(Write(late + "\x1a" + records));
  EXPECT_TRUE(mark.dataAfter);
  EXPECT_EQ(mark.line, lines + 1);

  // A file that cannot be read says so, and raises only when asked to.
  const std::string missing = tmp.Sub("none.prn");
  EXPECT_EQ(FindEndMark(missing, {}, false).error, kFileNotFound);
  EXPECT_THROW(FindEndMark(missing), RunEnd);
}
