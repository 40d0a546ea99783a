// Tests of reading the switch's result value from its text.
#include "save/save_result.h"

#include <gtest/gtest.h>

#include <optional>

#include <string>
#include <vector>

namespace cfgsnap::save {
namespace {

TEST(SaveResultTest, ReadsTheValueLikeAtoi) {
  struct Case {
    std::string text;
    std::int32_t value;
  };
  // readResultValue follows atoi. It skips leading whitespace, takes one optional sign, then reads
  // digits up to the first non-digit, and gives 0 when no digit follows at once. So "2abc" gives
  // 2, "12 13" stops at the space with 12, and "- 2" gives 0 because a space follows the sign.
  const std::vector<Case> cases = {
      {"2", 2},
      {"13", 13},
      {"-1", -1},
      {"+7", 7},
      {" \t\n 21", 21},
      {"2abc", 2},
      {"12 13", 12},
      {"", 0},
      {"NULL", 0},
      {"abc", 0},
      {"-", 0},
      {"- 2", 0},
      {"  +", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"99999999999999999999", 2147483647},
      {"-99999999999999999999", -2147483647 - 1},
      {std::string("1\0"
                   "2",
                   3),
       1},
  };
  for (const Case& c : cases) {
    // Bracketing the text makes leading whitespace and empty text visible in a failure. The table
    // also shows that digits past the int32 range clamp to its limits rather than wrapping, and
    // that a zero octet ends the text, so "1\0" "2" reads 1.
    SCOPED_TRACE("[" + c.text + "]");
    EXPECT_EQ(readResultValue(c.text), c.value);
  }
}

TEST(SaveResultTest, NamesOnlyTheKnownResults) {
  struct Case {
    std::int32_t value;
    std::string console;
    std::string logEnding;
  };
  // Only 2, 3, 16, 20 and 21 have their own texts. Every other value, including the neighbours 1
  // and 22, 0 and both int32 extremes, falls to Unknown error. The console text ends in a newline;
  // the log ending does not.
  const std::vector<Case> cases = {
      {2, "Configuration saved successfully\n", "Config saved"},
      {3, "No response from TFTP server\n", "No response from TFTP server"},
      {16, "Access Violation\n", "Access Violation"},
      {20, "Insufficient DRAM size\n", "Insufficient DRAM sizer"},
      {21, "Incompatible image\n", "Incompatible image"},
      {1, "Unknown error\n", "Unknown error"},
      {0, "Unknown error\n", "Unknown error"},
      {22, "Unknown error\n", "Unknown error"},
      {-1, "Unknown error\n", "Unknown error"},
      {-2147483647 - 1, "Unknown error\n", "Unknown error"},
      {2147483647, "Unknown error\n", "Unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const ResultTexts texts = resultTexts(c.value);
    EXPECT_EQ(texts.console, c.console);
    EXPECT_EQ(texts.logEnding, c.logEnding);
  }
}

TEST(SaveResultTest, FailCausesHaveTheirOwnTextsAndEveryOtherIsUnknown) {
  struct Case {
    std::optional<std::int32_t> cause;
    std::string text;
  };
  // Causes 2 through 9 are named. 0, 1, 10, both extremes and an absent cause all give Unknown
  // failure.
  const std::vector<Case> cases = {
      {2, "Bad file name"},
      {3, "TFTP timeout"},
      {4, "Out of memory"},
      {5, "No configuration"},
      {6, "Unsupported protocol"},
      {7, "Some configuration failed to apply"},
      {8, "System not ready"},
      {9, "Request aborted"},
      {1, "Unknown failure"},
      {0, "Unknown failure"},
      {10, "Unknown failure"},
      {-1, "Unknown failure"},
      {-2147483647 - 1, "Unknown failure"},
      {2147483647, "Unknown failure"},
      {std::nullopt, "Unknown failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ResultTexts texts = failCauseTexts(c.cause);
    // Each console text is its log ending plus a newline.
    EXPECT_EQ(texts.console, c.text + "\n");
    EXPECT_EQ(texts.logEnding, c.text);
  }
  // Listed once each, and none of them is a text of the TFTP group's.
  const std::vector<ResultTexts> all = allFailCauseTexts();
  // allFailCauseTexts gives nine entries. None of their console texts equals any of
  // allOutcomeTexts, so a console line alone tells a fail cause from a TFTP group outcome.
  EXPECT_EQ(all.size(), 9u);
  for (const ResultTexts& added : all) {
    SCOPED_TRACE(added.logEnding);
    for (const ResultTexts& old : allOutcomeTexts()) {
      EXPECT_NE(std::string_view(added.console), std::string_view(old.console));
    }
  }
}

}  // namespace
}  // namespace cfgsnap::save
