// A run killed at any moment must leave every history file either as it was
// or as the complete run leaves it, with nothing but a hidden temporary file
// beside them, and a rerun must then complete the work.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/history_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

bool EndsInPrn(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::toupper(c); });
  return tail == ".PRN";
}

// Names that differ between two folder states, with sizes, not contents:
// the files are far too big to print.
std::string Differences(const FolderState& expected, const FolderState& seen) {
  std::string out;
  for (const auto& [name, bytes] : expected) {
    auto it = seen.find(name);
    if (it == seen.end()) {
      out += " missing " + name + ";";
    } else if (it->second != bytes) {
      out += " " + name + " differs (" + std::to_string(it->second.size()) + " bytes, expected " +
             std::to_string(bytes.size()) + ");";
    }
  }
  for (const auto& [name, bytes] : seen) {
    if (!expected.count(name)) out += " extra " + name + ";";
  }
  return out;
}

}  // namespace

TEST(CrashSafety, KilledRunLeavesEachHistoryFileOldOrCompleteAndRerunFinishes) {
  // The sanitized binary is several times slower: a smaller folder keeps the
  // same number of kills within the same time.
  const bool sanitized = SanitizedBuild();
  const int contractCount = sanitized ? 40 : 160;
  const int recordCount = sanitized ? 250 : 400;

  FolderState before;
  std::vector<std::string> quotes;
  for (const auto& contract : MakeContracts(contractCount)) {
    before[contract.fileName] = HistoryContent(contract, recordCount);
    quotes.push_back(SpaceFormQuoteLine(contract, "01/29/93"));
  }
  ASSERT_EQ(static_cast<int>(before.size()), contractCount);
  const std::string quoteFile = CrLfLines(quotes);
  const std::vector<std::string> args = {"DATA*.PRT", "hist/", "-c"};

  TempDir root;
  auto prepare = [&](const fs::path& dir) {
    fs::remove_all(dir);
    WriteFolder(dir / "hist", before);
    WriteFile(dir / "DATA0129.PRT", quoteFile);
  };

  const fs::path complete = root.path() / "complete";
  prepare(complete);
  auto started = Clock::now();
  ASSERT_EQ(RunQuietly(args, complete), 0);
  const auto runTime = Clock::now() - started;
  const FolderState after = ReadFolder(complete / "hist");
  ASSERT_TRUE(after.count("Symbols.Lst"));
  ASSERT_EQ(after.size(), before.size() + 1) << Differences(before, after);
  // With -c every touched file is rewritten: each one must differ, or a kill
  // could not tell old from new.
  for (const auto& [name, bytes] : before) ASSERT_NE(after.at(name), bytes) << name;

  // As many kills as fit in about 40 s, each costing a partial run and a rerun.
  const double seconds = std::chrono::duration<double>(runTime).count();
  const int kills = std::clamp(static_cast<int>(36.0 / (1.7 * seconds)), 8, 20);
  int mixedStates = 0;
  int temporariesSeen = 0;
  const fs::path work = root.path() / "work";
  for (int k = 0; k < kills; ++k) {
    const auto moment = std::chrono::duration_cast<Clock::duration>(runTime * ((k + 0.5) / kills));
    const std::string tag = "kill " + std::to_string(k + 1) + " of " + std::to_string(kills) + " at " +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(moment).count()) +
                            " ms:";
    prepare(work);
    {
      ChildProcess child(args, work, ChildProcess::Output::kDiscard);
      std::this_thread::sleep_until(Clock::now() + moment);
      child.Kill(SIGKILL);
      child.Wait();
    }

    const FolderState killed = ReadFolder(work / "hist");
    EXPECT_EQ(ListDir(work / "hist").size(), killed.size()) << tag << " only files belong in the folder";
    int old = 0;
    int done = 0;
    int temporaries = 0;
    for (const auto& [name, bytes] : killed) {
      if (before.count(name)) {
        if (bytes == after.at(name)) {
          ++done;
        } else if (bytes == before.at(name)) {
          ++old;
        } else {
          ADD_FAILURE() << tag << " " << name << " is neither its old nor its complete content (" << bytes.size()
                        << " bytes)";
        }
      } else if (name == "Symbols.Lst") {
        EXPECT_EQ(bytes, after.at(name)) << tag << " a partial catalogue";
      } else {
        ++temporaries;
        EXPECT_EQ(name[0], '.') << tag << " a leftover a search would find: " << name;
        EXPECT_FALSE(EndsInPrn(name)) << tag << " a leftover named like a history file: " << name;
      }
    }
    for (const auto& [name, bytes] : before) EXPECT_TRUE(killed.count(name)) << tag << " lost " << name;
    // Files are replaced one at a time, so one at most can be under way.
    EXPECT_LE(temporaries, 1) << tag;
    if (old > 0 && done > 0) ++mixedStates;
    temporariesSeen += temporaries;

    ASSERT_EQ(RunQuietly(args, work), 0) << tag << " rerun";
    const FolderState rerun = ReadFolder(work / "hist");
    EXPECT_TRUE(rerun == after) << tag << " after the rerun:" << Differences(after, rerun);
  }
  // Kills that all missed the run's work would have proved nothing.
  EXPECT_GE(mixedStates, 1) << "no kill landed while history files were being rewritten";
  RecordProperty("kills", kills);
  RecordProperty("mixed_states", mixedStates);
  RecordProperty("temporaries_seen", temporariesSeen);
  std::printf("[ note ] %d kills over a %.2f s run: %d mid-run states, %d temporary files seen\n", kills, seconds,
              mixedStates, temporariesSeen);
}
