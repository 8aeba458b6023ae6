/*
 * Checks with a table of records which comma-separated fields DropZeroFields removes, that the
 * remaining ones keep their exact text, and that the call prints nothing.
 */
#include "cleaning/index_cleaning.h"

#include <gtest/gtest.h>

#include <string>

#include "host/console.h"
#include "support/test_support.h"

namespace {}  // namespace

TEST(DropZeroFields, RemovesZeroAndNonNumericFields) {
  struct Case {
    const char* record;
    const char* result;
  };
  // The date gets no exemption: "000000,12" becomes "12". A trailing blank is enough to drop "12
  // ", while " 12" with a leading blank is kept.
  const Case cases[] = {
      {"930129,3556.52,3534.16,3555.4,0", "930129,3556.52,3534.16,3555.4"},
      {"930129,0,0,3310.50,0,0", "930129,3310.50"},
      {"930129,,N/A,12 ,0.00,17", "930129,17"},
      {"", ""},
      {"0,0,0", ""},
      {"000000,12", "12"},
      {"930129, 12,5", "930129, 12,5"},  // leading blanks stay, text and all
      {"930129,12,", "930129,12"},
      {",930129,,,4", "930129,4"},
      {"930129", "930129"},
      {"930129,-0,+0.0,0e5,-1.5,.5", "930129,-1.5,.5"},
  };
  for (const Case& c : cases) {
    testing_support::ConsoleCapture console;
    EXPECT_EQ(DropZeroFields(c.record).Str(), std::string(c.result)) << c.record;
    EXPECT_EQ(console.out, "") << c.record;  // the merge shows its progress
  }
}
