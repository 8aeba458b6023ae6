// A run's status 0 says its records are on the disk: every history file it
// appended to is flushed before its closing lines. Seen in the system calls
// of the built binary, through strace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::BinaryPath;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(DurableRun, EveryAppendedFileIsFlushedBeforeTheClosingLines) {
  if (!testing_support::StraceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
  TempDir dir;
  fs::create_directory(dir.path() / "hist");
  const std::set<std::string> files = {"SP-H3.PRN", "SP-M3.PRN", "CD-H3.PRN"};
  for (const std::string& name : files) {
    WriteFile(dir.path() / "hist" / name, "930128,439.7000,439.7000,436.8000,438.2000,45355,162000\r\n");
  }
  WriteFile(dir.path() / "DATA0129.PRT",
            "SPH  01/29/93  439.700  439.700  436.800  438.200      45355        162000\r\n"
            "SPM  01/29/93  440.700  440.700  437.800  439.200      45355        162000\r\n"
            "CDH  01/29/93  0.7900  0.7910  0.7880  0.7890      4535        16200\r\n");
  const std::string log = dir.Sub("strace.log");
  // A leak check cannot run under a tracer: a sanitized build skips it here.
  const std::string command = "cd '" + dir.path().string() +
                              "' && ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" strace -f -qq -o '" +
                              log + "' -e trace=openat,pwrite64,write,fdatasync,syncfs,close '" +
                              BinaryPath() + "' 'DATA*.PRT' hist/ </dev/null >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);

  // Which history file each descriptor stands for, while it is open.
  const std::regex openat(R"re(openat\([^,]+, "([^"]*)".*\) = (\d+))re");
  const std::regex call(R"re((pwrite64|fdatasync|syncfs|close)\((\d+)[,)].*= 0?)re");
  std::map<std::string, std::string> open;  // descriptor -> entry name
  std::map<std::string, int> appendedAt;    // file -> line of its append
  std::map<std::string, int> flushedAt;     // file -> line of its flush
  int closingLine = -1;
  std::ifstream in(log);
  std::string line;
  for (int n = 0; std::getline(in, line); ++n) {
    std::smatch m;
    if (line.find("write(1, \"Done Processing!") != std::string::npos) {
      closingLine = n;
    } else if (std::regex_search(line, m, openat)) {
      open[m[2]] = fs::path(m[1].str()).filename().string();
      if (open[m[2]].empty()) open[m[2]] = fs::path(m[1].str()).parent_path().filename().string();
    } else if (std::regex_search(line, m, call)) {
      const std::string what = m[1];
      const std::string name = open[m[2]];
      if (what == "close") {
        open.erase(m[2]);
      } else if (what == "pwrite64" && files.count(name) != 0) {
        appendedAt[name] = n;
      } else if (what == "fdatasync" && files.count(name) != 0 && line.ends_with("= 0")) {
        flushedAt[name] = n;
      } else if (what == "syncfs" && (name == "hist" || files.count(name) != 0) && line.ends_with("= 0")) {
        // The whole file system of the folder or file: every file appended so far.
        for (const auto& [file, at] : appendedAt) flushedAt[file] = n;
      }
    }
  }
  ASSERT_NE(closingLine, -1) << "no closing line in " << log;
  for (const std::string& name : files) {
    ASSERT_EQ(appendedAt.count(name), 1u) << name << " was not appended to";
    ASSERT_EQ(flushedAt.count(name), 1u) << name << " was not flushed";
    EXPECT_LT(appendedAt[name], flushedAt[name]) << name;
    EXPECT_LT(flushedAt[name], closingLine) << name;
  }
}
