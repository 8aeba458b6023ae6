// The dry run against the real run on the built binary: the same console
// and status on the same folder, and nothing of the real folder changed
// that a stat, a watcher or a link count could tell; its overlay gone after
// any kill.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/history_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Every entry under root (root itself as "."), links not followed, with
// every field of its lstat but the access time, and its bytes or link text.
using FullStat = std::map<std::string, std::string>;
FullStat StatTree(const fs::path& root) {
  FullStat all;
  auto add = [&](const fs::path& path, const std::string& name) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    std::string s = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
                    std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink) + " " +
                    std::to_string(st.st_uid) + " " + std::to_string(st.st_gid) + " " +
                    std::to_string(st.st_size) + " m" + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + " c" + std::to_string(st.st_ctim.tv_sec) + "." +
                    std::to_string(st.st_ctim.tv_nsec);
    if (S_ISLNK(st.st_mode)) s += " -> " + fs::read_symlink(path).string();
    if (S_ISREG(st.st_mode)) s += " " + ReadFile(path);
    all[name] = s;
  };
  add(root, ".");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    add(it->path(), fs::relative(it->path(), root).string());
  }
  return all;
}

// What the two runs show alike: the dry run without its preview lines (its
// first line and its closing summary), the real run without the way back
// that only a real run can take.
std::string PreviewPart(const std::string& text) {
  std::string out = text;
  const size_t at = out.find("\nDry run: the run is made on a copy, and ");
  if (at != std::string::npos) out.erase(at + 1, out.find('\n', at + 1) - at);
  const size_t summary = out.find("\nDry run: nothing was changed in ");
  if (summary != std::string::npos) out.erase(summary);
  return out;
}
std::string RealPart(const std::string& text) {
  std::string out = text;
  const size_t at = out.find("The run stopped before its end: korvane --undo ");
  if (at != std::string::npos) out.erase(at, out.find('\n', at) + 1 - at);
  return out;
}

// The same folder laid twice: history files, links in and out of it, hard
// linked twins, quote files.
struct Layout {
  std::vector<std::pair<std::string, std::string>> files;     // name, bytes
  std::vector<std::pair<std::string, std::string>> twins;     // new name, file it is another name of
  std::vector<std::pair<std::string, std::string>> inLinks;   // link, file of the folder it names
  std::vector<std::pair<std::string, std::string>> outLinks;  // link, file of elsewhere/
  std::vector<std::pair<std::string, std::string>> outside;   // elsewhere/ files
  std::vector<std::pair<std::string, std::string>> quotes;    // quote files
  std::vector<std::pair<std::string, std::string>> earlier;   // quote files of a real run before
};

void Lay(const fs::path& root, const Layout& layout) {
  fs::create_directories(root / "hist");
  fs::create_directories(root / "elsewhere");
  for (const auto& [name, bytes] : layout.files) WriteFile(root / "hist" / name, bytes);
  for (const auto& [name, bytes] : layout.outside) WriteFile(root / "elsewhere" / name, bytes);
  for (const auto& [name, of] : layout.twins) fs::create_hard_link(root / "hist" / of, root / "hist" / name);
  for (const auto& [name, to] : layout.inLinks) fs::create_symlink(to, root / "hist" / name);
  for (const auto& [name, to] : layout.outLinks)
    fs::create_symlink("../elsewhere/" + to, root / "hist" / name);
  for (const auto& [name, bytes] : layout.earlier) WriteFile(root / name, bytes);
}

void LayQuotes(const fs::path& root, const Layout& layout) {
  for (const auto& [name, bytes] : layout.earlier) fs::remove(root / name);
  for (const auto& [name, bytes] : layout.quotes) WriteFile(root / name, bytes);
}

struct Compared {
  RunResult dry, real;
  FullStat before, after;  // the dry run's folder (hist/ and elsewhere/)
  std::vector<std::string> leftInTmp;
};

// The layout in two folders; a real run before where it has earlier quote
// files (its journal and clean notes then stand in both); then the dry run
// in one and the real run in the other.
Compared Compare(const Layout& layout, const std::vector<std::string>& args, const std::string& keys,
                 void (*prepare)(const fs::path& root) = nullptr) {
  TempDir dry, real, tmp;
  Compared c;
  for (const fs::path* root : {&dry.path(), &real.path()}) {
    Lay(*root, layout);
    if (!layout.earlier.empty()) {
      RunResult first = RunBinary({"DATA*.PRT", "hist/", "-N"}, "", *root);
      EXPECT_EQ(first.status, 0) << first.Text();
    }
    LayQuotes(*root, layout);
    if (prepare != nullptr) prepare(*root);
  }
  std::vector<std::string> dryArgs = args;
  dryArgs.push_back("--dry-run");
  c.before = StatTree(dry.path() / "hist");
  for (const auto& [name, s] : StatTree(dry.path() / "elsewhere")) c.before["elsewhere/" + name] = s;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  c.dry = RunBinary(dryArgs, keys, dry.path());
  ::unsetenv("TMPDIR");
  c.after = StatTree(dry.path() / "hist");
  for (const auto& [name, s] : StatTree(dry.path() / "elsewhere")) c.after["elsewhere/" + name] = s;
  c.leftInTmp = ListDir(tmp.path());
  c.real = RunBinary(args, keys, real.path());
  return c;
}

void ExpectSame(const Compared& c, const std::string& tag) {
  EXPECT_EQ(c.dry.status, c.real.status) << tag << "\n" << c.dry.Text() << "\n" << c.real.Text();
  EXPECT_EQ(PreviewPart(c.dry.Text()), RealPart(c.real.Text())) << tag;
  EXPECT_EQ(c.after, c.before) << tag << ": the dry run changed the real folder";
  EXPECT_TRUE(c.leftInTmp.empty()) << tag << ": the overlay was left";
}

const std::vector<FixtureContract>& Contracts() {
  static const std::vector<FixtureContract> contracts = MakeContracts(8);
  return contracts;
}

std::string Records(const FixtureContract& c, int count, bool unsorted) {
  std::string bytes = HistoryContent(c, count);
  if (unsorted && count >= 2) {
    // The last line first: the final stage rewrites it.
    bytes.pop_back();
    bytes.pop_back();
    const size_t at = bytes.rfind("\r\n");
    bytes = bytes.substr(at + 2) + "\r\n" + bytes.substr(0, at + 2);
  }
  return bytes;
}

// A quote file with a line for each contract given, on one day.
std::string QuoteFile(const std::vector<int>& contracts, const std::string& day) {
  std::vector<std::string> lines;
  for (int i : contracts) lines.push_back(SpaceFormQuoteLine(Contracts()[i], day));
  return CrLfLines(lines);
}

}  // namespace

TEST(DryRunEqualsRealRun, OnRandomFoldersWithLinksTwinsNotesAndOptions) {
  const std::vector<std::vector<std::string>> options = {
      {},           {"-a"},       {"-n"},      {"-N"}, {"-o"}, {"-c"}, {"-c930101-930131"},
      {"-a", "-o"}, {"-N", "-c"}, {"-n", "-o"}};
  const int cases = SanitizedBuild() ? 30 : 60;
  for (int n = 0; n < cases; ++n) {
    std::mt19937 random(static_cast<uint32_t>(n) * 7919u + 17u);
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    Layout layout;
    std::vector<std::string> regular;  // names of the folder's own files
    std::vector<int> quoted;
    const int count = static_cast<int>(Contracts().size());
    for (int i = 0; i < count; ++i) {
      const FixtureContract& c = Contracts()[i];
      const int kind = static_cast<int>(random() % 10);
      if (kind <= 1) {
        // none: a creation, where an option asks for it
      } else if (kind <= 5 || regular.empty()) {
        layout.files.emplace_back(c.fileName, Records(c, 2 + static_cast<int>(random() % 20), chance(30)));
        regular.push_back(c.fileName);
      } else if (kind == 6) {
        layout.twins.emplace_back(c.fileName, regular[random() % regular.size()]);
      } else if (kind == 7) {
        layout.inLinks.emplace_back(c.fileName, regular[random() % regular.size()]);
      } else {
        const std::string target = "t" + std::to_string(i) + ".prn";
        layout.outside.emplace_back(target, Records(c, 2 + static_cast<int>(random() % 10), chance(30)));
        layout.outLinks.emplace_back(c.fileName, target);
      }
      if (chance(60)) quoted.push_back(i);
    }
    if (quoted.empty()) quoted.push_back(0);
    if (chance(30)) layout.files.emplace_back("Symbols.Lst", "an older catalogue\r\n");
    if (chance(50)) layout.earlier.emplace_back("DATA0128.PRT", QuoteFile(quoted, "01/28/93"));
    layout.quotes.emplace_back("DATA0129.PRT", QuoteFile(quoted, "01/29/93"));
    if (chance(40)) layout.quotes.emplace_back("DATA0201.PRT", QuoteFile({quoted.back()}, "02/01/93"));
    std::vector<std::string> args = {"DATA*.PRT", "hist/"};
    for (const std::string& o : options[random() % options.size()]) args.push_back(o);
    std::string keys;
    for (int k = 0; k < 8; ++k) keys += chance(50) ? 'Y' : 'N';

    std::string tag = "case " + std::to_string(n) + ":";
    for (const std::string& a : args) tag += " " + a;
    ExpectSame(Compare(layout, args, keys), tag);
  }
}

// Where the real run's journal cannot be written the dry run stops as it
// does; two names of one file and links within the folder are met as the
// real run meets them.
TEST(DryRunEqualsRealRun, WhereTheRealRunStopsOrSeesOneFileUnderTwoNames) {
  const FixtureContract& a = Contracts()[0];
  const FixtureContract& b = Contracts()[1];
  Layout plain;
  plain.files = {{a.fileName, Records(a, 5, false)}, {b.fileName, Records(b, 5, false)}};
  plain.quotes = {{"DATA0129.PRT", QuoteFile({0, 1}, "01/29/93")}};
  Layout twins = plain;
  twins.files.pop_back();
  twins.twins = {{b.fileName, a.fileName}};
  twins.quotes = {{"DATA0129.PRT", QuoteFile({0, 1}, "01/29/93")},
                  {"DATA0130.PRT", QuoteFile({1, 0}, "01/30/93")}};
  Layout linked = twins;
  linked.twins.clear();
  linked.inLinks = {{b.fileName, a.fileName}};
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    const Layout* layout;
    void (*prepare)(const fs::path& root);
    int status;  // the real run's, and so the dry run's; -1: either
  } rows[] = {
      {"a link in the journal's place", &plain,
       [](const fs::path& r) {
         fs::create_directory(r / "journal-elsewhere");
         fs::create_directory_symlink("../journal-elsewhere", r / "hist" / ".korvane");
       },
       5},
      {"a plain file in the journal's place", &plain,
       [](const fs::path& r) { WriteFile(r / "hist" / ".korvane", "not a folder"); }, 5},
      {"a journal folder of mode 555", &plain,
       [](const fs::path& r) {
         fs::create_directory(r / "hist" / ".korvane");
         ::chmod((r / "hist" / ".korvane").c_str(), 0555);
       },
       root ? 0 : 5},
      {"a journal folder of another user's", &plain,
       [](const fs::path& r) {
         fs::create_directory(r / "hist" / ".korvane");
         if (::geteuid() == 0 && ::chown((r / "hist" / ".korvane").c_str(), 65534, 65534) != 0) std::abort();
         ::chmod((r / "hist" / ".korvane").c_str(), 0755);
       },
       -1},
      {"two hard-linked names of one file", &twins, nullptr, 0},
      {"a link to a file of the folder", &linked, nullptr, 0},
  };
  for (const auto& row : rows) {
    const Compared c = Compare(*row.layout, {"DATA*.PRT", "hist/"}, "", row.prepare);
    ExpectSame(c, row.name);
    if (row.status >= 0) {
      EXPECT_EQ(c.real.status, row.status) << row.name << "\n" << c.real.Text();
    }
    if (row.status == 5) {
      EXPECT_NE(c.dry.Text().find("The journal HIST/.korvane/ cannot be written, so HIST/"),
                std::string::npos)
          << row.name << "\n"
          << c.dry.Text();
      EXPECT_NE(c.dry.Text().find("\nDry run: nothing was changed in HIST/."), std::string::npos)
          << row.name << "\n"
          << c.dry.Text();
    }
  }
}

// The everyday dry run (appends, a creation, a rewrite) onto a folder with
// a journal and clean notes: no watcher sees a write, an attribute change,
// a creation or a removal in the folder or its journal folder.
TEST(DryRun, NoWatcherSeesAChangeOfTheRealFolder) {
  TempDir dir, tmp;
  Layout layout;
  for (int i = 0; i < 4; ++i)
    layout.files.emplace_back(Contracts()[i].fileName, Records(Contracts()[i], 8, i == 3));
  layout.twins = {{Contracts()[4].fileName, Contracts()[0].fileName}};
  layout.earlier = {{"DATA0128.PRT", QuoteFile({0, 1, 2}, "01/28/93")}};
  layout.quotes = {{"DATA0129.PRT", QuoteFile({0, 1, 2, 3, 5}, "01/29/93")}};
  Lay(dir.path(), layout);
  ASSERT_EQ(RunBinary({"DATA*.PRT", "hist/", "-N"}, "", dir.path()).status, 0);
  LayQuotes(dir.path(), layout);
  ASSERT_TRUE(fs::exists(dir.path() / "hist" / ".korvane" / "clean"));
  const FullStat before = StatTree(dir.path() / "hist");

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  const uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                        IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  ASSERT_GE(::inotify_add_watch(watch, (dir.path() / "hist").c_str(), mask), 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir.path() / "hist" / ".korvane").c_str(), mask), 0);
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  RunResult dry = RunBinary({"DATA*.PRT", "hist/", "-a", "-c", "--dry-run"}, "", dir.path());
  ::unsetenv("TMPDIR");
  EXPECT_EQ(dry.status, 0) << dry.Text();
  EXPECT_NE(dry.Text().find("record added"), std::string::npos) << dry.Text();
  int events = 0;
  std::string seen;
  alignas(struct inotify_event) char buffer[8192];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
      ++events;
      seen += std::string(e->len > 0 ? e->name : ".") + " " + std::to_string(e->mask) + "\n";
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(events, 0) << seen;
  EXPECT_EQ(StatTree(dir.path() / "hist"), before);
  EXPECT_TRUE(ListDir(tmp.path()).empty());
}

// A dry run killed at each of its unlinkat calls in turn (through strace:
// most are those of its overlay's removal, at its end), by SIGKILL and by
// SIGTERM, whose handler removes the overlay: the real folder
// never changes, link counts included, and the next dry run or undo leaves
// nothing of the copy behind.
TEST(DryRun, AKillAtEachStepOfTheCopysRemovalIsFinishedByTheNextCommand) {
  if (!testing_support::StraceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
  TempDir dir, tmp;
  Layout layout;
  for (int i = 0; i < 3; ++i)
    layout.files.emplace_back(Contracts()[i].fileName, Records(Contracts()[i], 6, i == 2));
  layout.twins = {{Contracts()[3].fileName, Contracts()[0].fileName}};
  layout.quotes = {{"DATA0128.PRT", QuoteFile({0, 1, 2, 4}, "01/28/93")},
                   {"DATA0129.PRT", QuoteFile({0, 1, 2, 5}, "01/29/93")}};
  Lay(dir.path(), layout);
  LayQuotes(dir.path(), layout);
  const FullStat before = StatTree(dir.path() / "hist");
  int kills = 0;
  for (const char* option : {"-a", "-c"}) {
    for (const char* signal : {"KILL", "TERM"}) {
      for (int when = 1;; ++when) {
        const std::string command =
            "cd '" + dir.path().string() + "' && TMPDIR='" + tmp.path().string() +
            "' ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" strace -f -qq -o /dev/null "
            "-e inject=unlinkat:signal=" +
            signal + ":when=" + std::to_string(when) + " '" + BinaryPath() + "' 'DATA*.PRT' hist/ " + option +
            " --dry-run </dev/null >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        const std::string tag = std::string(option) + " " + signal + " at unlinkat " + std::to_string(when);
        EXPECT_EQ(StatTree(dir.path() / "hist"), before) << tag;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
          EXPECT_TRUE(ListDir(tmp.path()).empty()) << tag << ": a whole run left its copy";
          break;
        }
        ++kills;
        ASSERT_LT(when, 400) << tag << ": the run never ended";
        // The next command, a dry run or an undo in turn, clears what is left.
        std::vector<std::string> next = when % 2 == 0
                                            ? std::vector<std::string>{"--undo", "hist/"}
                                            : std::vector<std::string>{"DATA*.PRT", "hist/", "--dry-run"};
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        RunResult after = RunBinary(next, "", dir.path());
        ::unsetenv("TMPDIR");
        EXPECT_TRUE(ListDir(tmp.path()).empty()) << tag << ": left after " << next[0] << "\n" << after.Text();
        EXPECT_EQ(StatTree(dir.path() / "hist"), before) << tag << ": after " << next[0];
      }
    }
  }
  EXPECT_GT(kills, 8) << "the sweep killed too few runs to mean anything";
}
