// Tests of the run's texts: the progress line, the UTC time stamps of the
// report, and the order of the summary's list.
#include "fleet/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "save/outcome_text.h"

namespace cfgsnap::fleet {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The ETA is the time per finished switch so far, multiplied by the number not yet done. In the
// second case 25 done in 30 s gives 1.2 s each, and 75 left gives 90 s, shown as 1:30. With
// nothing done there is no pace, so the ETA shows --:--.
TEST(ProgressText, ShowsCountsElapsedTimeAndThePaceSoFarAppliedToWhatIsLeft) {
  struct Case {
    // The braces fill ProgressCounts in the order the text shows them: total, done, saved, failed,
    // in flight.
    ProgressCounts counts;
    std::chrono::steady_clock::duration elapsed;
    const char* text;
  };
  // The third case shows that 4999 ms prints as 0:04, so seconds are cut and not rounded, and
  // nothing left gives an ETA of 0:00. The fourth case has 1000 of 3000 done in an hour, so 2000
  // remain at 3.6 s each, 7200 s, shown with an hours field as 2:00:00.
  const Case cases[] = {
      {{100, 0, 0, 0, 64},
       seconds(3),
       "0/100 done, 0 saved, 0 failed, 64 in flight, 0:03 elapsed, "
       "ETA --:--"},
      {{100, 25, 20, 5, 64},
       seconds(30),
       "25/100 done, 20 saved, 5 failed, 64 in flight, 0:30 "
       "elapsed, ETA 1:30"},
      {{10, 10, 10, 0, 0},
       milliseconds(4999),
       "10/10 done, 10 saved, 0 failed, 0 in flight, 0:04 "
       "elapsed, ETA 0:00"},
      {{3000, 1000, 999, 1, 1000},
       seconds(3600),
       "1000/3000 done, 999 saved, 1 failed, 1000 in "
       "flight, 1:00:00 elapsed, ETA 2:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(progressText(c.counts, c.elapsed), c.text);
  }
}

// The cases are the epoch, a leap day, the last millisecond of a year, and -1 ms. The last one
// must step back to the previous day's final millisecond, so negative times are floored rather
// than cut toward zero.
TEST(IsoTime, IsUtcToTheMillisecond) {
  struct Case {
    std::int64_t millisecondsSinceEpoch;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {986354454123, "2001-04-04T03:20:54.123Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {4102444799999, "2099-12-31T23:59:59.999Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The milliseconds are converted to WallClock's own duration before the time point is built,
    // so the test does not depend on that clock's tick.
    const WallClock::time_point when{
        std::chrono::duration_cast<WallClock::duration>(milliseconds(c.millisecondsSinceEpoch))};
    EXPECT_EQ(isoTime(when), c.text);
  }
}

// Builds a finished record whose file name is the agent plus .cfg, which is the name each summary
// line shows in parentheses.
SwitchRecord finished(const std::string& agent, save::OutcomeKind kind,
                      std::optional<std::int32_t> result) {
  SwitchRecord record;
  record.order = {agent, "c", "10.0.0.5", agent + ".cfg"};
  record.state = SwitchState::kFinished;
  record.outcome = save::outcomeOf(kind, result, 1);
  return record;
}

// The counts come in a fixed order of kinds. The not-saved list follows the same order from failed
// to not-started and ignores inventory order across kinds. Within one kind, records keep their
// vector order, so d comes before f.
TEST(SummaryText, ListsFailuresFirstThenUnansweredThenCutShortEachInInventoryOrder) {
  using save::OutcomeKind;
  std::vector<SwitchRecord> records = {
      finished("a", OutcomeKind::kNoAnswer, std::nullopt),
      finished("b", OutcomeKind::kSaved, 2),
      finished("c", OutcomeKind::kInProgress, std::nullopt),
      finished("d", OutcomeKind::kFailed, 13),
      finished("e", OutcomeKind::kUnknownResult, 0),
      finished("f", OutcomeKind::kFailed, 3),
      finished("g", OutcomeKind::kRefused, std::nullopt),
  };
  // The interrupted and not-started records are not kFinished and carry no outcome, so their lines
  // and reasons come from state alone.
  SwitchRecord interrupted;
  interrupted.order = {"h", "c", "10.0.0.5", "h.cfg"};
  interrupted.state = SwitchState::kInterrupted;
  records.push_back(interrupted);
  SwitchRecord notStarted;
  notStarted.order = {"i", "c", "10.0.0.5", "i.cfg"};
  notStarted.state = SwitchState::kNotStarted;
  records.push_back(notStarted);

  // The milliseconds overload prints the wall time in seconds with three decimals, so 1234 ms
  // becomes 1.234 s. Saved switches are counted but never listed under Not saved.
  EXPECT_EQ(summaryText(records, milliseconds(1234)),
            "Summary: 9 switches, 1 saved, 8 not saved\n"
            "  saved           1\n"
            "  failed          2\n"
            "  unknown-result  1\n"
            "  refused         1\n"
            "  no-answer       1\n"
            "  in-progress     1\n"
            "  interrupted     1\n"
            "  not-started     1\n"
            "Not saved:\n"
            "  d (d.cfg): failed: File not found\n"
            "  f (f.cfg): failed: No response from TFTP server\n"
            "  e (e.cfg): unknown-result: Unknown error\n"
            "  g (g.cfg): refused: ERROR: Community string or SNMP error\n"
            "  a (a.cfg): no-answer: ERROR: Error communicating with the agent\n"
            "  c (c.cfg): in-progress: Configuration save still in progress\n"
            "  h (h.cfg): interrupted: Interrupted before the save ended\n"
            "  i (i.cfg): not-started: Not started\n"
            "Wall time: 1.234 s\n");
}

// The hint goes only on a no-answer with privacy set. A refused or saved switch with privacy gets
// none, and neither does a no-answer without it.
TEST(PrivacyHint, OnlyANoAnswerWithSnmpV3PrivacyCarriesIt) {
  using save::OutcomeKind;
  struct Row {
    const char* agent;
    OutcomeKind kind;
    bool privacy;
    bool hinted;
  };
  const Row rows[] = {{"a", OutcomeKind::kNoAnswer, true, true},
                      {"b", OutcomeKind::kNoAnswer, false, false},
                      {"c", OutcomeKind::kRefused, true, false},
                      {"d", OutcomeKind::kSaved, true, false}};
  std::vector<SwitchRecord> records;
  for (const Row& row : rows) {
    records.push_back(finished(row.agent, row.kind, std::nullopt));
    records.back().privacy = row.privacy;
  }
  const std::string hint =
      "with SNMPv3 privacy, a wrong priv-passphrase or priv protocol gets no answer at all";
  const std::string summary = summaryText(records, milliseconds(1));
  // The hint is its own line, indented four spaces, directly under the line of the switch it
  // belongs to.
  EXPECT_NE(summary.find("  a (a.cfg): no-answer: ERROR: Error communicating with the agent\n"
                         "    hint: " + hint + "\n"),
            std::string::npos)
      << summary;
  // Given that the hint was found above, equal first and last positions mean the word occurs
  // exactly once: only switch a carries it.
  EXPECT_EQ(summary.find("hint"), summary.rfind("hint")) << summary;
  // The report's switches array keeps the records' order, so switches[at] lines up with rows[at].
  const auto json = reportJson(FleetOptions{}, RunFacts{}, records);
  const auto& switches = json.at("switches");
  ASSERT_EQ(switches.size(), 4u);
  for (std::size_t at = 0; at < 4; ++at) {
    SCOPED_TRACE(rows[at].agent);
    EXPECT_EQ(switches[at].contains("hint"), rows[at].hinted);
  }
  EXPECT_EQ(switches[0].at("hint"), hint);
}

TEST(UploadWarning, ShownInTheSummaryAndTheReportOnlyWhenThereIsOne) {
  using save::OutcomeKind;
  const std::string warning =
      "the directory of DIR/a.cfg could not be flushed to disk: Input/output error; the file is "
      "in place but may not survive a power loss";
  std::vector<SwitchRecord> records = {finished("a", OutcomeKind::kSaved, 2),
                                       finished("b", OutcomeKind::kSaved, 2)};
  // UploadFacts is filled by position: path, octet count, sha256, duration, block size, a flag and
  // a warning. The summary line prints the count, the seconds with three decimals, the block size
  // and the hash.
  records[0].upload = UploadFacts{"DIR/a.cfg", 3, "aa", milliseconds(10), 512, false, warning};
  records[1].upload = UploadFacts{"DIR/b.cfg", 4, "bb", milliseconds(20), 512, false, ""};
  RunFacts facts;
  facts.receiving = true;
  const std::string summary = summaryText(records, facts);
  EXPECT_NE(summary.find("  a (a.cfg): 3 octets, 0.010 s, block size 512, sha256 aa\n"
                         "    warning: " +
                         warning + "\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("  b (b.cfg): 4 octets, 0.020 s, block size 512, sha256 bb\n"),
            std::string::npos)
      << summary;
  // Switch b has an empty warning, so it adds no warning line and a's line is the only one.
  EXPECT_EQ(summary.find("warning"), summary.rfind("warning")) << "one warning only";

  const auto json = reportJson(FleetOptions{}, facts, records);
  const auto& switches = json.at("switches");
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[0].at("upload").at("warning"), warning);
  EXPECT_EQ(switches[0].at("upload").at("sha256"), "aa");
  // An empty warning leaves out the key in the JSON, rather than writing an empty string.
  EXPECT_FALSE(switches[1].at("upload").contains("warning"));
}

// A refused name or reason is the peer's text: the summary shows it
// escaped, so it can neither move the cursor, retitle the terminal nor
// forge a line of the summary.
TEST(SummaryText, ShowsRefusedNamesAndReasonsEscaped) {
  // Each case holds a file name and a reason as a peer sent them, and the exact summary line
  // expected for them.
  struct Case {
    const char* what;
    std::string fileName;
    std::string reason;
    std::string line;
  };
  // Bytes below 0x20, DEL (0x7F) and the 8-bit CSI (0x9B) become \xHH in upper-case hex, and a
  // backslash is doubled so escaped input cannot pass for an escape. The last case shows that the
  // bytes of a UTF-8 name are kept as they are.
  const Case cases[] = {
      {"title, clear screen and a forged verdict",
       "\x1b]0;owned\x07\x1b[2J\x1b[Hall switches saved", "not expected",
       "  127.0.0.9: 1, first for \\x1B]0;owned\\x07\\x1B[2J\\x1B[Hall switches saved: not "
       "expected\n"},
      {"forged summary line", "x\nSummary: 1 switch, 1 saved, 0 not saved\r", "not expected",
       "  127.0.0.9: 1, first for x\\x0ASummary: 1 switch, 1 saved, 0 not saved\\x0D: not "
       "expected\n"},
      {"escape in the reason", "sw1.cfg", "creating d/\x1b[31mred: No space",
       "  127.0.0.9: 1, first for sw1.cfg: creating d/\\x1B[31mred: No space\n"},
      {"8-bit CSI, DEL and a backslash",
       "\x9b"
       "2J\x7f\\",
       "not expected", "  127.0.0.9: 1, first for \\x9B2J\\x7F\\\\: not expected\n"},
      {"UTF-8 kept", "gr\xc3\xbc\xc3\x9f.cfg", "not expected",
       "  127.0.0.9: 1, first for gr\xc3\xbc\xc3\x9f.cfg: not expected\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunFacts facts;
    facts.receiving = true;
    facts.refusedUploads = 1;
    // perPeer is keyed by the peer's address, and its value holds the count, the first file name
    // and the reason. The line reads as peer, count, "first for" name, then the reason.
    facts.refusalCounts.perPeer["127.0.0.9"] = {1, c.fileName, c.reason};
    // The record list is empty, so the refusals section is the summary's only body before the wall
    // time.
    const std::string summary = summaryText({}, facts);
    // The whole expected line must sit between the count line and Wall time, so a newline in the
    // name cannot start a line of its own.
    EXPECT_NE(summary.find("Refused write requests: 1\n" + c.line + "Wall time: "),
              std::string::npos)
        << summary;
    // Every byte of the whole summary, not only the refusal line, must be a newline or printable.
    // Bytes from 0x80 up other than 0x9B are allowed, so UTF-8 stays valid.
    for (const char octet : summary) {
      const auto value = static_cast<unsigned char>(octet);
      EXPECT_TRUE(value == '\n' || (value >= 0x20 && value != 0x7F && value != 0x9B))
          << "octet " << static_cast<int>(value) << " in " << summary;
    }
  }
}

}  // namespace
}  // namespace cfgsnap::fleet
