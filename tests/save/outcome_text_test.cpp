// Tests of the texts both tools print for each way a save can end.
#include "save/outcome_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cfgsnap::save {
namespace {

// Each case checks that outcomeOf passes the kind, the result and the poll count through
// unchanged, and that it picks a console text and a log line from the kind and the result. Saved,
// no-answer and refused lines end right after the stamp; failures and unclear endings follow the
// longer "attempt to save" prefix with their own words.
TEST(OutcomeTextTest, EveryOutcomeHasCfgsnapsTextsAndLogLine) {
  const SaveOrder order{"10.1.1.1", "secret", "10.0.0.5", "sw1.cfg"};
  // The stamp is the date, the time, "Switch" and the agent address, each followed by one space.
  // logLine builds it from the date and time strings it is given.
  const std::string stamp = "2001/04/04 03:20:54 Switch 10.1.1.1 ";
  const std::string attempt = stamp + "attempt to save config to TFTP server 10.0.0.5 as sw1.cfg: ";
  struct Case {
    OutcomeKind kind;
    std::optional<std::int32_t> result;
    std::string console;
    std::string logLine;
    std::string name;
  };
  // Results 3, 13, 20 and 21 each pick their own failure text. Results 0, 22 and -1 all land in
  // kUnknownResult with one shared "Unknown error" text, so values below and above the named codes
  // are treated alike.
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
    // The poll count 4 is a constant, not a field of the case, so every kind must keep it as
    // given.
    const Outcome outcome = outcomeOf(c.kind, c.result, 4);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.polls, 4);
    EXPECT_EQ(outcome.consoleText, c.console);
    // The texts are compared exactly, character for character, including the trailing newline.
    EXPECT_EQ(logLine(order, "2001/04/04", "03:20:54", outcome), c.logLine);
    // kindName gives the short tag that the procedure tables also print in their "done" texts.
    EXPECT_EQ(kindName(c.kind), c.name);
  }
}

TEST(OutcomeTextTest, LogLineCopiesTheTextsAsTheyAre) {
  // Texts that would be directives to a printf format stay plain text.
  const SaveOrder order{"sw%s", "c", "srv%d", "a b%n.cfg"};
  // With an empty date and time, the stamp shrinks to two leading spaces (empty date, space, empty
  // time, space). Result 4 gives the "Too many retries" ending.
  EXPECT_EQ(logLine(order, "", "", outcomeOf(OutcomeKind::kFailed, 4, 1)),
            "  Switch sw%s attempt to save config to TFTP server srv%d as a b%n.cfg: Too many "
            "retries\n");
}

// Copy-table outcomes carry a state and an optional cause instead of one result code. Their
// console texts and log lines still use the same stamp and "attempt to save" shapes as the TFTP
// group's.
TEST(OutcomeTextTest, CopyTableOutcomesKeepTheSentenceShapes) {
  const SaveOrder order{"10.1.1.1", "secret", "10.0.0.5", "sw1.cfg"};
  const std::string stamp = "2001/04/04 03:20:54 Switch 10.1.1.1 ";
  const std::string attempt = stamp + "attempt to save config to TFTP server 10.0.0.5 as sw1.cfg: ";
  struct Case {
    OutcomeKind kind;
    std::optional<std::int32_t> state;
    std::optional<std::int32_t> cause;
    std::string console;
    std::string logLine;
  };
  // State 3 means saved. State 4 is a failure whose words come from the cause: 3 and 7 are named
  // here, and no cause gives "Unknown failure". States 7 and 2 are unclear and print "Unknown
  // error".
  const std::vector<Case> cases = {
      {OutcomeKind::kSaved, 3, std::nullopt, "Configuration saved successfully\n",
       stamp + "Config saved to TFTP server 10.0.0.5 as sw1.cfg\n"},
      {OutcomeKind::kFailed, 4, 3, "TFTP timeout\n", attempt + "TFTP timeout\n"},
      {OutcomeKind::kFailed, 4, 7, "Some configuration failed to apply\n",
       attempt + "Some configuration failed to apply\n"},
      {OutcomeKind::kFailed, 4, std::nullopt, "Unknown failure\n", attempt + "Unknown failure\n"},
      {OutcomeKind::kUnknownResult, 7, std::nullopt, "Unknown error\n",
       attempt + "Unknown error\n"},
      {OutcomeKind::kUnknownResult, 2, std::nullopt, "Unknown error\n",
       attempt + "Unknown error\n"},
      {OutcomeKind::kNoAnswer, std::nullopt, std::nullopt,
       "ERROR: Error communicating with the agent\n",
       stamp + "error communicating with the agent Quoll\n"},
      {OutcomeKind::kRefused, std::nullopt, std::nullopt, "ERROR: Community string or SNMP error\n",
       stamp + "community string error\n"},
      {OutcomeKind::kInProgress, std::nullopt, std::nullopt,
       "Configuration save still in progress\n", attempt + "Still in progress\n"},
      {OutcomeKind::kNotConfirmed, std::nullopt, std::nullopt, "Results of save not confirmed\n",
       attempt + "Not confirmed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    const Outcome outcome = copyTableOutcomeOf(c.kind, c.state, c.cause, 2);
    EXPECT_EQ(outcome.kind, c.kind);
    // The state is stored in the same result field that the TFTP group uses for its result code.
    EXPECT_EQ(outcome.result, c.state);
    // In these cases only failures carry a cause. So failCause must equal the given cause for
    // kFailed and be empty for every other kind.
    EXPECT_EQ(outcome.failCause, c.kind == OutcomeKind::kFailed ? c.cause : std::nullopt);
    EXPECT_EQ(outcome.polls, 2);
    EXPECT_EQ(outcome.consoleText, c.console);
    EXPECT_EQ(logLine(order, "2001/04/04", "03:20:54", outcome), c.logLine);
  }
}

// profileLogLine differs from logLine only for refusals: it names the SNMP error taken from
// snmpError. errorIndex is set to 2 but does not appear in the expected profile line.
TEST(OutcomeTextTest, AProfileLineNamesTheSnmpErrorOfARefusal) {
  const SaveOrder order{"10.1.1.1", "", "10.0.0.5", "sw1.cfg"};
  const std::string stamp = "2001/04/04 03:20:54 Switch 10.1.1.1 ";
  // Each error name is copied into the profile line as it is, after "request refused: ".
  for (const std::string error : {"noSuchName", "noAccess", "notWritable", "unknownUserName"}) {
    SCOPED_TRACE(error);
    // A refusal carries no result and no polls; the error fields are filled in by hand afterwards.
    Outcome refused = outcomeOf(OutcomeKind::kRefused, std::nullopt, 0);
    refused.snmpError = error;
    refused.errorIndex = 2;
    EXPECT_EQ(profileLogLine(order, "2001/04/04", "03:20:54", refused),
              stamp + "request refused: " + error + "\n");
    // A plain line keeps its words.
    EXPECT_EQ(logLine(order, "2001/04/04", "03:20:54", refused), stamp + "community string error\n");
  }
  // Every other outcome has the plain line's words.
  for (const Outcome& outcome :
       {outcomeOf(OutcomeKind::kSaved, 2, 1), outcomeOf(OutcomeKind::kNoAnswer, std::nullopt, 0),
        outcomeOf(OutcomeKind::kFailed, 13, 1),
        copyTableOutcomeOf(OutcomeKind::kFailed, 4, 2, 1),
        outcomeOf(OutcomeKind::kNotConfirmed, std::nullopt, 3)}) {
    // The trace uses the log ending, because several outcomes here share a kind.
    SCOPED_TRACE(outcome.logEnding);
    // For every outcome other than a refusal, including a copy-table failure, the profile line
    // must equal the plain line exactly.
    EXPECT_EQ(profileLogLine(order, "D", "T", outcome), logLine(order, "D", "T", outcome));
  }
}

}  // namespace
}  // namespace cfgsnap::save
