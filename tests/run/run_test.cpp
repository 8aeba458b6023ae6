#include "run/run.h"

#include <gtest/gtest.h>

#include "host/console.h"
#include "host/files.h"
#include "support/test_support.h"

namespace {

std::string CaptureRun(const std::vector<std::string>& params, int* status) {
  std::string out;
  CaptureConsole(&out, "", /*colours=*/true);
  *status = RunKorvane(params);
  ReleaseConsole();
  return out;
}

}  // namespace

TEST(RunKorvane, UsageTextIsWrittenInItsColours) {
  int status = -1;
  std::string out = CaptureRun({}, &status);
  EXPECT_EQ(status, 1);
  const std::string magenta = "\x1b[0;95m", white = "\x1b[0;97m", red = "\x1b[0;91m", gray = "\x1b[0m";
  EXPECT_EQ(out.rfind(magenta + "Korvane 1.10", 0), 0u) << out;
  EXPECT_NE(out.find("\n\n" + white + "Program will split"), std::string::npos) << out;
  EXPECT_NE(out.find("form:\n" + red + "Sym  Date"), std::string::npos) << out;
  EXPECT_NE(out.find("filename!)\n" + white + "  It will then"), std::string::npos) << out;
  // Every exit leaves the terminal in its default colour.
  EXPECT_EQ(out.substr(out.size() - gray.size()), gray) << out;
}

TEST(RunKorvane, CurrentYearIsTwoDigits) {
  auto state = std::make_unique<RunState>();
  std::string out;
  CaptureConsole(&out);
  RunKorvane(*state);
  ReleaseConsole();
  ASSERT_EQ(state->currentYear2.Length(), 2);
  int year = CurrentYear() % 100;
  EXPECT_EQ(state->currentYear2.At(1), '0' + year / 10);
  EXPECT_EQ(state->currentYear2.At(2), '0' + year % 10);
}
