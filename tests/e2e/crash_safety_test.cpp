// A run killed at any moment must leave every history file either as it was
// or as the complete run leaves it, with nothing but a hidden temporary file
// beside them, and a rerun must then complete the work.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/folder_watch.h"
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

// A folder of many contracts with one quote each, and what a complete run
// with -c leaves in it; kills are then judged against both.
class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hundreds of contracts of thousands of records where the binary is
    // optimised; the sanitized and unoptimised binaries are several times
    // slower, and a smaller folder keeps the kills within the same time.
#ifdef NDEBUG
    const bool optimised = true;
#else
    const bool optimised = false;
#endif
    const bool sanitized = SanitizedBuild();
    const int contractCount = sanitized ? 80 : optimised ? 300 : 160;
    const int recordCount = sanitized ? 300 : optimised ? 2000 : 400;
    std::vector<std::string> quotes;
    for (const auto& contract : MakeContracts(contractCount)) {
      before_[contract.fileName] = HistoryContent(contract, recordCount);
      quotes.push_back(SpaceFormQuoteLine(contract, "01/29/93"));
    }
    ASSERT_EQ(static_cast<int>(before_.size()), contractCount);
    quoteFile_ = CrLfLines(quotes);

    const fs::path complete = root_.path() / "complete";
    Prepare(complete);
    FolderWatch watch(complete / "hist");
    auto started = Clock::now();
    ASSERT_EQ(RunQuietly(kArgs, complete), 0);
    runTime_ = Clock::now() - started;
    changes_ = watch.WaitForChanges(std::numeric_limits<int>::max(), std::chrono::milliseconds(0));
    after_ = ReadFolder(complete / "hist");
    ASSERT_TRUE(after_.count("Symbols.Lst"));
    ASSERT_EQ(after_.size(), before_.size() + 1) << Differences(before_, after_);
    // With -c every touched file is rewritten: each one must differ, or a
    // kill could not tell old from new.
    for (const auto& [name, bytes] : before_) ASSERT_NE(after_.at(name), bytes) << name;
  }

  void Prepare(const fs::path& dir) {
    fs::remove_all(dir);
    WriteFolder(dir / "hist", before_);
    WriteFile(dir / "DATA0129.PRT", quoteFile_);
  }

  // Judges the folder a killed run left, then reruns on it.
  // Prepares work, starts the run there and SIGKILLs it at the kth of kills
  // moments spread over its whole time; returns the moment's tag.
  std::string KillRunAt(int k, int kills, const fs::path& work) {
    const auto moment = std::chrono::duration_cast<Clock::duration>(runTime_ * ((k + 0.5) / kills));
    Prepare(work);
    {
      ChildProcess child(kArgs, work, ChildProcess::Output::kDiscard);
      std::this_thread::sleep_until(Clock::now() + moment);
      child.Kill(SIGKILL);
      child.Wait();
    }
    return "kill " + std::to_string(k + 1) + " of " + std::to_string(kills) + " at " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(moment).count()) + " ms:";
  }

  void CheckKilledAndRerun(const fs::path& work, const std::string& tag) {
    const FolderState killed = ReadFolder(work / "hist");
    std::vector<std::string> entries = ListDir(work / "hist");
    std::erase(entries, ".korvane");  // the run's journal
    EXPECT_EQ(entries.size(), killed.size()) << tag << " only files belong in the folder";
    int old = 0;
    int done = 0;
    int temporaries = 0;
    for (const auto& [name, bytes] : killed) {
      if (before_.count(name)) {
        if (bytes == after_.at(name)) {
          ++done;
        } else if (bytes == before_.at(name)) {
          ++old;
        } else {
          ADD_FAILURE() << tag << " " << name << " is neither its old nor its complete content ("
                        << bytes.size() << " bytes)";
        }
      } else if (name == "Symbols.Lst") {
        EXPECT_EQ(bytes, after_.at(name)) << tag << " a partial catalogue";
      } else {
        ++temporaries;
        EXPECT_EQ(name[0], '.') << tag << " a leftover a search would find: " << name;
        EXPECT_FALSE(EndsInPrn(name)) << tag << " a leftover named like a history file: " << name;
      }
    }
    for (const auto& [name, bytes] : before_) EXPECT_TRUE(killed.count(name)) << tag << " lost " << name;
    // Files are replaced one at a time, so one at most can be under way.
    EXPECT_LE(temporaries, 1) << tag;
    if (old > 0 && done > 0) ++mixedStates_;
    temporariesSeen_ += temporaries;

    ASSERT_EQ(RunQuietly(kArgs, work), 0) << tag << " rerun";
    const FolderState rerun = ReadFolder(work / "hist");
    EXPECT_TRUE(rerun == after_) << tag << " after the rerun:" << Differences(after_, rerun);
  }

  const std::vector<std::string> kArgs = {"DATA*.PRT", "hist/", "-c"};
  TempDir root_;
  FolderState before_;
  FolderState after_;
  std::string quoteFile_;
  Clock::duration runTime_{};
  int changes_ = 0;  // entries created, written or renamed by the complete run
  int mixedStates_ = 0;
  int temporariesSeen_ = 0;
};

TEST_F(CrashSafety, RunKilledAtMomentsSpreadOverItLeavesEachFileOldOrCompleteAndRerunFinishes) {
  // As many kills as fit in about 20 s, each costing a partial run and a rerun.
  const double seconds = std::chrono::duration<double>(runTime_).count();
  const int kills = std::clamp(static_cast<int>(20.0 / (1.7 * seconds)), 6, 12);
  const fs::path work = root_.path() / "work";
  for (int k = 0; k < kills; ++k) {
    const std::string tag = KillRunAt(k, kills, work);
    CheckKilledAndRerun(work, tag);
  }
  // Kills that all missed the run's work would have proved nothing.
  EXPECT_GE(mixedStates_, 1) << "no kill landed while history files were being rewritten";
  std::printf("[ note ] %d kills over a %.2f s run: %d mid-run states, %d temporary files seen\n", kills,
              seconds, mixedStates_, temporariesSeen_);
}

TEST_F(CrashSafety, RunKilledRightAfterAFileChangeLeavesEachFileOldOrCompleteAndRerunFinishes) {
  // Kills timed by the clock rarely meet the short moments in which a file is
  // being written; these follow the Nth change the host reports in the folder
  // (a file created, written or renamed), spread over all the run's changes.
  ASSERT_GE(changes_, static_cast<int>(before_.size()));
  const int kills = 10;
  const fs::path work = root_.path() / "work";
  for (int k = 0; k < kills; ++k) {
    const int nth = 1 + static_cast<int>((k + 0.3) * changes_ / kills);
    const std::string tag = "kill " + std::to_string(k + 1) + " after change " + std::to_string(nth) +
                            " of " + std::to_string(changes_) + ":";
    Prepare(work);
    {
      FolderWatch watch(work / "hist");
      ChildProcess child(kArgs, work, ChildProcess::Output::kDiscard);
      watch.WaitForChanges(nth, std::chrono::seconds(30));
      child.Kill(SIGKILL);
      child.Wait();
    }
    CheckKilledAndRerun(work, tag);
  }
  EXPECT_GE(mixedStates_, 1) << "no kill landed while history files were being rewritten";
  std::printf("[ note ] %d kills after changes of %d: %d mid-run states, %d temporary files seen\n", kills,
              changes_, mixedStates_, temporariesSeen_);
}

TEST_F(CrashSafety, RunKilledAtMomentsSpreadOverItIsPutBackByUndo) {
  // The same spread of kills, then --undo in place of a rerun.
  const double seconds = std::chrono::duration<double>(runTime_).count();
  const int kills = std::clamp(static_cast<int>(20.0 / (1.5 * seconds)), 6, 12);
  const fs::path work = root_.path() / "work";
  int undone = 0;
  for (int k = 0; k < kills; ++k) {
    const std::string tag = KillRunAt(k, kills, work);
    // The temporary file of a replacement under way is no change yet.
    auto withoutTemporary = [](FolderState state) {
      for (auto it = state.begin(); it != state.end();) {
        it = it->first.ends_with(".korvane-tmp") ? state.erase(it) : std::next(it);
      }
      return state;
    };
    const bool changed = withoutTemporary(ReadFolder(work / "hist")) != before_;
    const int status = RunQuietly({"--undo", "hist/"}, work);
    FolderState now = ReadFolder(work / "hist");
    if (status == 1) {
      // Killed before its first change: no journal; what the kill left (a
      // replacement's temporary file, a snapshot under way) is cleared.
      EXPECT_FALSE(changed) << tag << " a change was made without a journal";
    } else {
      EXPECT_EQ(status, 0) << tag;
      ++undone;
    }
    EXPECT_TRUE(now == before_) << tag << " after the undo:" << Differences(before_, now);
    if (fs::exists(work / "hist" / ".korvane")) {
      std::string left;
      for (const auto& entry : fs::recursive_directory_iterator(work / "hist" / ".korvane"))
        left += " " + fs::relative(entry.path(), work / "hist").string();
      ADD_FAILURE() << tag << " the journal's folder was left, holding" << left;
    }
  }
  EXPECT_GE(undone, 1) << "no kill came after the run's first change";
  std::printf("[ note ] %d kills over a %.2f s run, %d put back by --undo\n", kills, seconds, undone);
}

TEST_F(CrashSafety, UndoKilledAfterChangesSpreadOverItIsCompletedByTheNext) {
  const fs::path work = root_.path() / "work";
  // How many changes a whole undo makes in the folder.
  Prepare(work);
  ASSERT_EQ(RunQuietly(kArgs, work), 0);
  int undoChanges = 0;
  {
    FolderWatch watch(work / "hist");
    ASSERT_EQ(RunQuietly({"--undo", "hist/"}, work), 0);
    undoChanges = watch.WaitForChanges(std::numeric_limits<int>::max(), std::chrono::milliseconds(0));
  }
  ASSERT_TRUE(ReadFolder(work / "hist") == before_);
  ASSERT_GE(undoChanges, static_cast<int>(before_.size()));

  const int kills = 8;
  int midway = 0;
  for (int k = 0; k < kills; ++k) {
    const int nth = 1 + static_cast<int>((k + 0.3) * undoChanges / kills);
    const std::string tag =
        "undo killed after change " + std::to_string(nth) + " of " + std::to_string(undoChanges) + ":";
    Prepare(work);
    ASSERT_EQ(RunQuietly(kArgs, work), 0) << tag;
    {
      FolderWatch watch(work / "hist");
      ChildProcess child({"--undo", "hist/"}, work, ChildProcess::Output::kDiscard);
      watch.WaitForChanges(nth, std::chrono::seconds(30));
      child.Kill(SIGKILL);
      child.Wait();
    }
    const FolderState killed = ReadFolder(work / "hist");
    if (killed != before_ && killed != after_) ++midway;
    const int status = RunQuietly({"--undo", "hist/"}, work);
    const FolderState now = ReadFolder(work / "hist");
    if (status == 1) {
      // The first undo had finished before the kill.
      EXPECT_TRUE(now == before_) << tag << Differences(before_, now);
    } else {
      EXPECT_EQ(status, 0) << tag;
      EXPECT_TRUE(now == before_) << tag << " after the second undo:" << Differences(before_, now);
    }
    EXPECT_FALSE(fs::exists(work / "hist" / ".korvane")) << tag;
  }
  EXPECT_GE(midway, 1) << "no kill landed while files were being put back";
  std::printf("[ note ] %d undos killed over %d changes: %d left the folder midway\n", kills, undoChanges,
              midway);
}

TEST_F(CrashSafety, KillsOverASecondRunAndItsUndoAreTakenBackRunByRun) {
  // An earlier run appends a day to every file; the run with -c after it is
  // killed at spread moments, or completed and its undo killed. Each undo
  // then takes back one run: the killed one (or the completed one) first,
  // giving the folder as the earlier run left it, then the earlier run.
  std::vector<std::string> earlier;
  for (const auto& contract : MakeContracts(static_cast<int>(before_.size())))
    earlier.push_back(SpaceFormQuoteLine(contract, "01/28/93"));
  const fs::path work = root_.path() / "work";
  auto prepareEarlier = [&]() {
    Prepare(work);
    fs::rename(work / "DATA0129.PRT", work / "later.txt");
    WriteFile(work / "DATA0128.PRT", CrLfLines(earlier));
    EXPECT_EQ(RunQuietly({"DATA0128.PRT", "hist/"}, work), 0);
    fs::remove(work / "DATA0128.PRT");
    fs::rename(work / "later.txt", work / "DATA0129.PRT");
    return ReadFolder(work / "hist");
  };
  const double seconds = std::chrono::duration<double>(runTime_).count();
  const int kills = std::clamp(static_cast<int>(16.0 / (2.0 * seconds)), 4, 8);
  int runsUndone = 0;
  for (int k = 0; k < kills; ++k) {
    const FolderState middle = prepareEarlier();
    ASSERT_NE(middle, before_);
    const auto moment = std::chrono::duration_cast<Clock::duration>(runTime_ * ((k + 0.5) / kills));
    {
      ChildProcess child(kArgs, work, ChildProcess::Output::kDiscard);
      std::this_thread::sleep_until(Clock::now() + moment);
      child.Kill(SIGKILL);
      child.Wait();
    }
    const std::string tag =
        "run killed at " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(moment).count()) + " ms:";
    ASSERT_EQ(RunQuietly({"--undo", "hist/"}, work), 0) << tag;
    FolderState now = ReadFolder(work / "hist");
    if (now == middle) {
      ++runsUndone;
      ASSERT_EQ(RunQuietly({"--undo", "hist/"}, work), 0) << tag << " the earlier run";
      now = ReadFolder(work / "hist");
    }
    // Killed before its first change, the run left no journal: the first
    // undo took back the earlier run.
    EXPECT_TRUE(now == before_) << tag << Differences(before_, now);
    EXPECT_EQ(RunQuietly({"--undo", "hist/"}, work), 1) << tag;
  }
  EXPECT_GE(runsUndone, 1) << "no kill came after the second run's first change";

  // The second run completed, its undo killed after changes spread over it.
  const int undoKills = 4;
  int midway = 0;
  for (int k = 0; k < undoKills; ++k) {
    const FolderState middle = prepareEarlier();
    ASSERT_EQ(RunQuietly(kArgs, work), 0);
    const int nth = 1 + static_cast<int>((k + 0.3) * static_cast<double>(before_.size()) / undoKills);
    {
      FolderWatch watch(work / "hist");
      ChildProcess child({"--undo", "hist/"}, work, ChildProcess::Output::kDiscard);
      watch.WaitForChanges(nth, std::chrono::seconds(30));
      child.Kill(SIGKILL);
      child.Wait();
    }
    const std::string tag = "undo killed after change " + std::to_string(nth) + ":";
    FolderState now = ReadFolder(work / "hist");
    if (now != middle) {
      ++midway;
      ASSERT_EQ(RunQuietly({"--undo", "hist/"}, work), 0) << tag;
      now = ReadFolder(work / "hist");
    }
    EXPECT_TRUE(now == middle) << tag << Differences(middle, now);
    ASSERT_EQ(RunQuietly({"--undo", "hist/"}, work), 0) << tag << " the earlier run";
    now = ReadFolder(work / "hist");
    EXPECT_TRUE(now == before_) << tag << Differences(before_, now);
    EXPECT_FALSE(fs::exists(work / "hist" / ".korvane")) << tag;
  }
  EXPECT_GE(midway, 1) << "no kill landed while the second run was being put back";
  std::printf("[ note ] %d runs killed after an earlier run, %d undone; %d of %d undos killed midway\n",
              kills, runsUndone, midway, undoKills);
}
