#include "host/console.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "host/console_host.h"
#include "support/test_support.h"

namespace {

// Puts fd on standard input for the test's lifetime.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~StdinFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A pseudo-terminal whose slave is standard input.
class TerminalInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    stdinFrom = std::make_unique<StdinFrom>(slave);
  }
  void TearDown() override {
    stdinFrom.reset();
    ::close(master);
    ::close(slave);
  }
  // Types bytes and waits until the terminal hands them to its reader.
  void Type(const std::string& bytes) {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    struct pollfd fd = {slave, POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 2000), 1);
  }
  int master = -1, slave = -1;
  std::unique_ptr<StdinFrom> stdinFrom;
};

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

}  // namespace

TEST_F(TerminalInput, SessionSetsSingleKeyModeAndRestoresIt) {
  termios before, during, after;
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    ConsoleSession session;
    ASSERT_EQ(::tcgetattr(slave, &during), 0);
    EXPECT_FALSE(during.c_lflag & ICANON);
    EXPECT_FALSE(during.c_lflag & ECHO);
    EXPECT_TRUE(during.c_lflag & ISIG);  // Ctrl-C still stops the run
    EXPECT_EQ(during.c_cc[VMIN], 1);
  }
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(SameMode(before, after));
}

TEST_F(TerminalInput, EscapeSequenceIsOneKeyThatIsNotEsc) {
  ConsoleSession session;
  struct Case {
    std::string typed;
    std::string keys;  // what ReadKey gives, one byte per key
  } cases[] = {
      {"\x1b[A"
       "y",
       std::string("\0y", 2)},  // arrow up
      {"\x1b[15~"
       "n",
       std::string("\0n", 2)},  // F5
      {"\x1bOP"
       "n",
       std::string("\0n", 2)},  // F1
      {"a\x1b[1;5C"
       "b",
       std::string("a\0b", 3)},  // ctrl-right between keys
  };
  for (const Case& c : cases) {
    Type(c.typed);
    std::string got;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      // Never block: a key too many swallowed would wait for ever.
      ASSERT_TRUE(KeyWaiting()) << testing::PrintToString(c.typed);
      std::optional<char> key = ReadKey();
      ASSERT_TRUE(key.has_value()) << testing::PrintToString(c.typed);
      got += *key;
    }
    EXPECT_EQ(got, c.keys) << testing::PrintToString(c.typed);
    EXPECT_FALSE(KeyWaiting()) << testing::PrintToString(c.typed);
  }
  // A lone Esc, with nothing after it, is Esc.
  Type("\x1b");
  EXPECT_TRUE(KeyWaiting());
  EXPECT_EQ(ReadKey(), std::optional<char>(kEsc));
  Type("y");
  ASSERT_TRUE(KeyWaiting());
  EXPECT_EQ(ReadKey(), std::optional<char>('y'));
}

TEST(PipedInput, KeysWaitForQuestionsInOrderThenEndOfInputWaitsForNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    StdinFrom stdinFrom(fds[0]);
    ConsoleSession session;
    ASSERT_EQ(::write(fds[1], "y\x1bn", 3), 3);
    ::close(fds[1]);
    // A script's keys are answers: the poll between lines never takes one.
    EXPECT_FALSE(KeyWaiting());
    EXPECT_EQ(ReadKey(), std::optional<char>('y'));
    EXPECT_FALSE(KeyWaiting());
    // Not a terminal: an Esc followed by a key is two keys, as scripted.
    EXPECT_EQ(ReadKey(), std::optional<char>(kEsc));
    EXPECT_EQ(AskKey("YN", 'N'), 'N');
    EXPECT_FALSE(KeyWaiting());
    EXPECT_EQ(ReadKey(), std::nullopt);
    EXPECT_EQ(AskKey("YNS", 'S'), 'S');
  }
  ::close(fds[0]);
}

TEST(ConsoleSession, NoColoursWhenStandardOutputIsNoTerminal) {
  // Under the test runner standard output is a pipe or a file.
  if (::isatty(STDOUT_FILENO)) GTEST_SKIP() << "standard output is a terminal";
  EXPECT_FALSE(host::ColoursWanted());
}

TEST(CapturedConsole, QuestionWaitingAtAContinueIsWrittenAgainWithoutItsBell) {
  const struct {
    const char* name;
    std::function<void()> write;  // what is written before the key is read
    std::string before;           // as it reaches the terminal
    std::string again;            // what the continue adds
  } cases[] = {
      {"bell left out",
       [] {
         Beep();
         Write("[Esc] Pressed!  Abort Processing (Y/N)? ");
       },
       "\a[Esc] Pressed!  Abort Processing (Y/N)? ", "\n[Esc] Pressed!  Abort Processing (Y/N)? "},
      {"only the cursor's line",
       [] {
         WriteLine("* Error 100 while reading file X!");
         Write("(S)kip? ");
       },
       "* Error 100 while reading file X!\n(S)kip? ", "\n(S)kip? "},
      {"after progress dots",
       [] {
         for (int i = 0; i < 3; ++i) WriteProgressDot();
         ReturnOverProgressDots();
         Write("Create (Y/N)? ");
       },
       "...\rCreate (Y/N)? ", "\nCreate (Y/N)? "},
      {"nothing asked", [] { WriteLine("done"); }, "done\n", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    {
      testing_support::ConsoleCapture console("xy", true);
      ScriptContinueBeforeKey(1);
      SetTextColour(kWhite);
      c.write();
      EXPECT_EQ(AskKey("Y", 'N'), 'Y') << c.name;
      // The tracked column follows what was written again.
      int width = static_cast<int>(c.again.size()) - 1;
      if (!c.again.empty()) {
        EXPECT_EQ(CursorColumn(), 1 + width) << c.name;
      }
      out = console.out;
    }
    // The stop gave the terminal its own colour: the question gets white again.
    EXPECT_EQ(out, "\x1b[0;97m" + c.before + "\x1b[0;97m" + c.again) << c.name;
  }
}

TEST(ColoursWantedFor, OnlyATerminalWithoutANoColourValueOrDumbTermGetsColours) {
  struct Case {
    bool terminal;
    const char* noColour;
    const char* term;
    bool wanted;
  } cases[] = {
      {true, nullptr, "xterm", true}, {true, "", "xterm", true},  // an empty NO_COLOR asks for nothing
      {true, "1", "xterm", false},    {true, nullptr, "dumb", false},
      {true, nullptr, nullptr, true}, {false, nullptr, "xterm", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ColoursWantedFor(c.terminal, c.noColour, c.term), c.wanted)
        << c.terminal << " NO_COLOR=" << (c.noColour ? c.noColour : "(unset)")
        << " TERM=" << (c.term ? c.term : "(unset)");
  }
}

// Text reaches the terminal as text; the program's own control bytes come
// only from their own calls.
TEST(CapturedConsole, ControlBytesAndBytesAbove127AreShownAsText) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {std::string("a\0b", 3), "a^@b"},
      {"\x1b[2J", "^[[2J"},
      {"\x1b]0;t\a", "^[]0;t^G"},
      {"x\ny\r", "x^Jy^M"},
      {"\b\t\x1a", "^H^I^Z"},
      {"\x7f", "^?"},
      {"\xe9t\xc3\xa9", "\\xe9t\\xc3\\xa9"},
      {"plain ~ text", "plain ~ text"},
  };
  for (const auto& c : cases) {
    testing_support::ConsoleCapture console;
    Write(c.text);
    EXPECT_EQ(console.out, c.shown) << c.shown;
    EXPECT_EQ(CursorColumn(), 1 + static_cast<int>(c.shown.size())) << c.shown;
  }
  testing_support::ConsoleCapture console;
  WriteGlyph('\x19');
  WriteLine(" Duplicate");
  EXPECT_EQ(console.out, "\x19 Duplicate\n");
}
