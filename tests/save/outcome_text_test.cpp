// Tests of the texts both tools print for each way a save can end.
#include "save/outcome_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cfgsnap::save {
namespace {

TEST(OutcomeTextTest, EveryOutcomeHasCfgsnapsTextsAndLogLine) {
  const SaveOrder order{"10.1.1.1", "secret", "10.0.0.5", "sw1.cfg"};
  const std::string stamp = "2001/04/04 03:20:54 Switch 10.1.1.1 ";
  const std::string attempt = stamp + "attempt to save config to TFTP server 10.0.0.5 as sw1.cfg: ";
  struct Case {
    OutcomeKind kind;
    std::optional<std::int32_t> result;
    std::string console;
    std::string logLine;
    std::string name;
  };
  const std::vector<Case> cases = {
      {OutcomeKind::kSaved, 2, "Configuration saved successfully\n",
       stamp + "Config saved to TFTP server 10.0.0.5 as sw1.cfg\n", "saved"},
      {OutcomeKind::kNoAnswer, std::nullopt, "ERROR: Error communicating with the agent\n",
       stamp + "error communicating with the agent Quoll\n", "no-answer"},
      {OutcomeKind::kRefused, std::nullopt, "ERROR: Community string or SNMP error\n",
       stamp + "community string error\n", "refused"},
      {OutcomeKind::kFailed, 3, "No response from TFTP server\n",
       attempt + "No response from TFTP server\n", "failed"},
      {OutcomeKind::kFailed, 13, "File not found\n", attempt + "File not found\n", "failed"},
      {OutcomeKind::kFailed, 20, "Insufficient DRAM size\n", attempt + "Insufficient DRAM sizer\n",
       "failed"},
      {OutcomeKind::kFailed, 21, "Incompatible image\n", attempt + "Incompatible image\n",
       "failed"},
      {OutcomeKind::kUnknownResult, 0, "Unknown error\n", attempt + "Unknown error\n",
       "unknown-result"},
      {OutcomeKind::kUnknownResult, 22, "Unknown error\n", attempt + "Unknown error\n",
       "unknown-result"},
      {OutcomeKind::kUnknownResult, -1, "Unknown error\n", attempt + "Unknown error\n",
       "unknown-result"},
      {OutcomeKind::kInProgress, std::nullopt, "Configuration save still in progress\n",
       attempt + "Still in progress\n", "in-progress"},
      {OutcomeKind::kNotConfirmed, std::nullopt, "Results of save not confirmed\n",
       attempt + "Not confirmed\n", "not-confirmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    const Outcome outcome = outcomeOf(c.kind, c.result, 4);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.polls, 4);
    EXPECT_EQ(outcome.consoleText, c.console);
    EXPECT_EQ(logLine(order, "2001/04/04", "03:20:54", outcome), c.logLine);
    EXPECT_EQ(kindName(c.kind), c.name);
  }
}

TEST(OutcomeTextTest, LogLineCopiesTheTextsAsTheyAre) {
  // Texts that would be directives to a printf format stay plain text.
  const SaveOrder order{"sw%s", "c", "srv%d", "a b%n.cfg"};
  EXPECT_EQ(logLine(order, "", "", outcomeOf(OutcomeKind::kFailed, 4, 1)),
            "  Switch sw%s attempt to save config to TFTP server srv%d as a b%n.cfg: Too many "
            "retries\n");
}

}  // namespace
}  // namespace cfgsnap::save
