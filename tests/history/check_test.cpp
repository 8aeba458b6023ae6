/*
 * Runs the history check over two small files with one injected error per case, and compares the
 * status and the whole console text, to show that an unreadable first file does not keep the
 * second from being checked.
 */
#include "history/check.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "host/console.h"
#include "host/files.h"
#include "host/host.h"
#include "state/run_end.h"
#include "support/test_support.h"

using testing_support::TempDir;
using testing_support::WriteFile;

// A file the check cannot open or read is named with its error's words, and
// the next file is checked.
TEST(CheckHistoryFolder, AFileThatCannotBeReadIsReportedAndTheNextChecked) {
  struct Case {
    FileOperation operation;
    int errnoValue;
    const char* words;
  } cases[] = {{FileOperation::kOpen, EACCES, "access denied"},
               {FileOperation::kOpen, EMFILE, "too many open files"},
               {FileOperation::kRead, EIO, "disk read error"}};
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir.path() / "SP-H3.PRN", "930104,1,1,1,1,1,1\r\n");
    WriteFile(dir.path() / "SP-M3.PRN", "930105,1,1,1,1,1,1\r\n930104,1,1,1,1,1,1\r\n");
    auto state = std::make_unique<RunState>();
    state->host = &ProcessHost();
    state->historyDir = dir.Sub();
    testing_support::ConsoleCapture console;
    // The first file's open (after the lock's), or its first read.
    InjectFileFault(c.operation, c.operation == FileOperation::kOpen ? 2 : 1, c.errnoValue);
    int status = -1;
    try {
      status = CheckHistoryFolder(*state);
    } catch (const RunEnd& end) {
      // An early end of the run is shifted by 100, so that its status 1 would not pass for the
      // check's own.
      status = 100 + end.status;
    }
    // Done before the expectations, so that neither fault nor lock reaches the next case.
    ClearFileFaults();
    ReleaseHistoryLock();
    EXPECT_EQ(status, 1) << c.words;
    // The unreadable file counts among the files but adds no records.
    EXPECT_EQ(console.out, std::string("SP-H3.PRN\n   unreadable: ") + c.words +
                               "\nSP-M3.PRN\n   out of order: 1 record, first 930104\n"
                               "Checked 2 history files, 2 records: 2 files with findings.\n")
        << c.words;
  }
}
