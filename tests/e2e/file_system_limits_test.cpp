// Runs against a full disk and a read-only history folder: the run ends with
// its runtime error, and the history folder is left exactly as it was.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/history_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Inside its own mount namespace: a 256 KiB tmpfs holds the history folder;
// "full" fills the rest of it, "readonly" bind-mounts the folder read-only,
// "room" leaves it as it is.
// Status, output and the folder afterwards are copied out beside it.
const char kScript[] = R"(set -u
work=$1 mode=$2 korvane=$3
shift 3
mnt=$work/mnt out=$work/out
mkdir -p "$mnt" "$out/hist" || exit 90
mount -t tmpfs -o size=256k tmpfs "$mnt" || exit 90
mkdir "$mnt/hist" && cp -a "$work/fixture/." "$mnt/hist/" || exit 90
case $mode in
full)
  dd if=/dev/zero of="$mnt/filler" bs=4096 2>/dev/null
  # Not one more page may be left.
  if printf x > "$mnt/probe" 2>/dev/null; then exit 91; fi
  rm -f "$mnt/probe" ;;
readonly)
  mount --bind "$mnt/hist" "$mnt/hist" && mount -o remount,bind,ro "$mnt/hist" || exit 90
  if touch "$mnt/hist/probe" 2>/dev/null; then exit 91; fi ;;
room) ;;
esac
cd "$work" || exit 90
"$korvane" "$@" < /dev/null > "$out/output" 2>&1
echo $? > "$out/status"
cp -a "$mnt/hist/." "$out/hist/"
exit 0
)";

// The unshare command that gives this process a private mount namespace in
// which it may mount, or empty when the host allows none.
std::string MountNamespaceCommand() {
  static const std::string command = [] {
    TempDir probe;
    std::vector<std::string> candidates;
    if (::geteuid() == 0) candidates.push_back("unshare --mount");
    candidates.push_back("unshare --mount --map-root-user");
    for (const auto& candidate : candidates) {
      std::string test =
          candidate + " sh -c 'mount -t tmpfs -o size=64k tmpfs " + probe.Sub() + "' >/dev/null 2>&1";
      if (std::system(test.c_str()) == 0) return candidate;
    }
    return std::string();
  }();
  return command;
}

struct LimitCase {
  const char* name;
  const char* mode;  // "full" or "readonly"
  FolderState history;
  std::vector<std::string> quoteFiles;  // each holds one SPC quote
  int status;
  std::vector<std::string> options = {};
};

const std::string kQuote = "SPC  01/29/93  435.700  437.700  434.800  436.200      45355        162000";

}  // namespace

TEST(FileSystemLimits, RefusedWritesEndWithRuntimeErrorAndLeaveHistoryUntouched) {
  const std::string unshare = MountNamespaceCommand();
  if (unshare.empty())
    GTEST_SKIP() << "no private mount namespace with tmpfs here (needs root or user namespaces)";

  // 64 records of 64 bytes: exactly one page, so an append needs a new one.
  std::vector<std::string> pageRecords;
  for (int i = 0; i < 64; ++i) {
    char date[8];
    std::snprintf(date, sizeof date, "92%02d%02d", i / 28 + 10, i % 28 + 1);
    std::string record = std::string(date) + ",435.500,437.000,434.900,436.200,47000,";
    record += std::string(62 - record.size() - 6, '0') + "158000";
    pageRecords.push_back(record);
  }
  const std::string onePage = CrLfLines(pageRecords);
  ASSERT_EQ(onePage.size(), 4096u);
  // Ten bytes short of the page: an append's first bytes still fit, so the
  // write stops part way and the file must be cut back.
  pageRecords.back().erase(45, 10);
  const std::string nearlyOnePage = CrLfLines(pageRecords);
  ASSERT_EQ(nearlyOnePage.size(), 4086u);
  const std::string unsorted =
      CrLfLines({"921203,435.5,437,434.9,436.2,47000,158000", "921201,435.1,437.2,434.1,436.0,46000,157000",
                 "921202,435.3,437.1,434.5,436.1,46500,157500"});

  const LimitCase cases[] = {
      {"rewrite of an unsorted file on a full disk",
       "full",
       {{"SP-H4.PRN", unsorted}},
       {"DATA0129.PRT"},
       101},
      {"append on an earlier quote file on a full disk",
       "full",
       {{"SP-H4.PRN", onePage}},
       {"DATA0128.PRT", "DATA0129.PRT"},
       101},
      {"append to a clean file on the last quote file on a full disk",
       "full",
       {{"SP-H4.PRN", onePage}},
       {"DATA0129.PRT"},
       101},
      {"append that only partly fits on a full disk",
       "full",
       {{"SP-H4.PRN", nearlyOnePage}},
       {"DATA0128.PRT", "DATA0129.PRT"},
       101},
      // SP-M4.PRN is a related contract: -a creates SP-H4.PRN, whose first
      // write finds the disk full; the new file goes again.
      {"new file of -a on a full disk",
       "full",
       {{"SP-M4.PRN", onePage}},
       {"DATA0128.PRT", "DATA0129.PRT"},
       101,
       {"-a"}},
      {"rewrite in a read-only folder", "readonly", {{"SP-H4.PRN", unsorted}}, {"DATA0129.PRT"}, 5},
      {"append in a read-only folder",
       "readonly",
       {{"SP-H4.PRN", onePage}},
       {"DATA0128.PRT", "DATA0129.PRT"},
       5},
      // The journal's place is taken: no change may be made unrecorded.
      {"rewrite with a file in the journal's place",
       "room",
       {{"SP-H4.PRN", unsorted}, {".korvane", "mine"}},
       {"DATA0129.PRT"},
       5},
      {"append with a file in the journal's place",
       "room",
       {{"SP-H4.PRN", onePage}, {".korvane", "mine"}},
       {"DATA0128.PRT", "DATA0129.PRT"},
       5},
  };
  for (const auto& c : cases) {
    TempDir work;
    WriteFolder(work.path() / "fixture", c.history);
    for (const auto& quoteFile : c.quoteFiles) {
      std::string line = kQuote;
      line.replace(8, 2, quoteFile.substr(6, 2));  // the day of the file's name
      WriteFile(work.path() / quoteFile, CrLfLines({line}));
    }
    WriteFile(work.path() / "limits.sh", kScript);
    std::string command = unshare + " sh " + work.Sub("limits.sh") + " " + work.path().string() + " " +
                          c.mode + " " + BinaryPath() + " 'DATA*.PRT' mnt/hist/";
    for (const auto& option : c.options) command += " " + option;
    command += " > " + work.Sub("script.log") + " 2>&1";
    int scriptStatus = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(scriptStatus) && WEXITSTATUS(scriptStatus) == 0)
        << c.name << ": setting up the limited folder failed (" << WEXITSTATUS(scriptStatus) << ") "
        << ReadFile(work.path() / "script.log");

    const std::string text = RenderConsole(ReadFile(work.path() / "out" / "output"));
    const std::string prefix = "Runtime error " + std::to_string(c.status) + ": ";
    EXPECT_EQ(std::atoi(ReadFile(work.path() / "out" / "status").c_str()), c.status) << c.name << "\n"
                                                                                     << text;
    EXPECT_TRUE(text.find("\n" + prefix) != std::string::npos)
        << c.name << ": no line beginning " << prefix << "\n"
        << text;
    // The error is the change's own, whatever step of it failed; a folder
    // that cannot be written is named itself, before any file is tried.
    const std::string named = std::string(c.mode) == "readonly" ? "MNT/HIST/\n" : "SP-H4.PRN\n";
    EXPECT_NE(text.find(named, text.find("\n" + prefix)), std::string::npos) << c.name << "\n" << text;
    EXPECT_EQ(text.find("Done Processing!"), std::string::npos)
        << c.name << ": closing lines after the error";
    // Byte for byte as before: no record half written, no temporary left,
    // no catalogue.
    EXPECT_TRUE(ReadFolder(work.path() / "out" / "hist") == c.history)
        << c.name << ": folder now holds " << ListDir(work.path() / "out" / "hist").size() << " files";
    for (const auto& name : ListDir(work.path() / "out" / "hist")) {
      EXPECT_TRUE(c.history.count(name)) << c.name << ": left " << name;
    }
  }
}

// A preview needs no write to the folder: on a read-only mount it runs to
// its end and shows what the run would change, changing nothing.
TEST(FileSystemLimits, ADryRunOnAReadOnlyFolderRunsToItsEnd) {
  const std::string unshare = MountNamespaceCommand();
  if (unshare.empty())
    GTEST_SKIP() << "no private mount namespace with tmpfs here (needs root or user namespaces)";
  const FolderState history = {{"SP-H4.PRN", CrLfLines({"930127,435.5,437,434.9,436.2,47000,158000"})},
                               {"SP-M4.PRN", CrLfLines({"930127,436.5,438,435.9,437.2,7000,8000"})}};
  for (const bool twoFiles : {false, true}) {  // a rewrite, then an append
    TempDir work;
    WriteFolder(work.path() / "fixture", history);
    WriteFile(work.path() / "DATA0128.PRT",
              CrLfLines({"SPC  01/28/93  435.700  437.700  434.800  436.200      45355        162000"}));
    if (twoFiles) WriteFile(work.path() / "DATA0129.PRT", CrLfLines({kQuote}));
    WriteFile(work.path() / "limits.sh", kScript);
    std::string command = unshare + " sh " + work.Sub("limits.sh") + " " + work.path().string() +
                          " readonly " + BinaryPath() + " 'DATA*.PRT' mnt/hist/ --dry-run > " +
                          work.Sub("script.log") + " 2>&1";
    int scriptStatus = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(scriptStatus) && WEXITSTATUS(scriptStatus) == 0)
        << "setting up the read-only folder failed: " << ReadFile(work.path() / "script.log");
    const std::string text = RenderConsole(ReadFile(work.path() / "out" / "output"));
    EXPECT_EQ(std::atoi(ReadFile(work.path() / "out" / "status").c_str()), 0) << twoFiles << "\n" << text;
    EXPECT_EQ(text.find("Runtime error"), std::string::npos) << twoFiles << "\n" << text;
    EXPECT_NE(text.find("The run would have changed:\n  SP-H4.PRN: " +
                        std::string(twoFiles ? "2 records added" : "1 record added") + "\n"),
              std::string::npos)
        << twoFiles << "\n"
        << text;
    EXPECT_TRUE(ReadFolder(work.path() / "out" / "hist") == history) << twoFiles;
  }
}
