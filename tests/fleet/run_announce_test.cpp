// Tests of announceRun: the summary on stdout and the exit code from what
// became of the switches, the history and the report.
#include "fleet/run_announce.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/file_text.h"

namespace cfgsnap::fleet {
namespace {

// Only a saved outcome gets result 2; every other kind keeps the default result of save::Outcome.
SwitchRecord finished(const std::string& agent, save::OutcomeKind kind) {
  SwitchRecord record;
  record.order = {agent, "public", "10.0.0.5", agent + ".cfg"};
  record.state = SwitchState::kFinished;
  save::Outcome outcome;
  outcome.kind = kind;
  if (kind == save::OutcomeKind::kSaved) outcome.result = 2;
  record.outcome = outcome;
  return record;
}

// The run ends 0 only when every switch saved, the report was written and the history was kept.
// Any one of these failing gives 1, and an abandoned run (second Ctrl-C) gives 130 even when a
// switch failed.
TEST(RunAnnounceTest, ExitCodeFollowsTheSwitchesTheHistoryTheReportAndTheSecondCtrlC) {
  const std::vector<SwitchRecord> allSaved = {finished("10.1.0.1", save::OutcomeKind::kSaved),
                                              finished("10.1.0.2", save::OutcomeKind::kSaved)};
  std::vector<SwitchRecord> oneFailed = allSaved;
  oneFailed[1] = finished("10.1.0.2", save::OutcomeKind::kNoAnswer);
  std::vector<SwitchRecord> noFile = allSaved;
  // A switch whose outcome is saved but whose file never arrived is counted as not saved, so the
  // summary shows 1 saved.
  noFile[0].noFile = true;
  struct Case {
    const char* name;
    const std::vector<SwitchRecord>* records;
    bool reported;
    bool historyKept;
    bool abandoned;
    int exitCode;
    const char* summary;
  };
  const Case cases[] = {
      {"all saved", &allSaved, true, true, false, 0, "Summary: 2 switches, 2 saved, 0 not saved"},
      {"one failed", &oneFailed, true, true, false, 1, "Summary: 2 switches, 1 saved, 1 not saved"},
      {"file never arrived", &noFile, true, true, false, 1,
       "Summary: 2 switches, 1 saved, 1 not saved"},
      {"report not written", &allSaved, false, true, false, 1,
       "Summary: 2 switches, 2 saved, 0 not saved"},
      {"history not kept", &allSaved, true, false, false, 1,
       "Summary: 2 switches, 2 saved, 0 not saved"},
      {"second Ctrl-C", &oneFailed, true, true, true, 130,
       "Summary: 2 switches, 1 saved, 1 not saved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    record.reported = c.reported;
    record.historyKept = c.historyKept;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    // OutputCheck pairs the stream with the name used in its error message.
    OutputCheck output(out, "standard output");
    // {} passes no log checks. err must stay empty because every write succeeds here.
    EXPECT_EQ(announceRun(*c.records, record, c.abandoned, output, {}, err), c.exitCode);
    const std::string shown = testing::readStream(out);
    EXPECT_EQ(testing::readStream(err), "");
    std::fclose(out);
    std::fclose(err);
    // rfind with a start position of 0 is a prefix test: the standard output begins with the
    // summary line.
    EXPECT_EQ(shown.rfind(c.summary, 0), 0u) << shown;
  }
}

#ifndef _WIN32
// Writes to /dev/full fail with no space left, which lets a test make the summary or the log fail
// on demand.
TEST(RunAnnounceTest, AnOutputThatCouldNotBeWrittenIsSaidOnceAndEndsWithOne) {
  const std::vector<SwitchRecord> allSaved = {finished("10.1.0.1", save::OutcomeKind::kSaved)};
  struct Case {
    const char* name;
    bool outFull;
    bool logFull;
    bool abandoned;
    int exitCode;
    std::string said;
  };
  const std::string noSpace = ": No space left on device\n";
  const Case cases[] = {
      {"all written", false, false, false, 0, ""},
      {"summary not written", true, false, false, 1,
       "cfgsnap-fleet: cannot write to standard output" + noSpace},
      {"log not written", false, true, false, 1, "cfgsnap-fleet: cannot write to log file L" + noSpace},
      {"second Ctrl-C keeps its code", true, true, true, 130,
       "cfgsnap-fleet: cannot write to standard output" + noSpace +
           "cfgsnap-fleet: cannot write to log file L" + noSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the stream chosen to fail is opened on /dev/full; the others are temporary files that
    // accept every write.
    std::FILE* out = c.outFull ? std::fopen("/dev/full", "w") : std::tmpfile();
    std::FILE* logFile = c.logFull ? std::fopen("/dev/full", "w") : std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out != nullptr && logFile != nullptr && err != nullptr);
    OutputCheck output(out, "standard output");
    OutputCheck log(logFile, "log file L");
    // A log line failed during the run; a second failure is said only once.
    log.write("a log line\n");
    // The log write above already failed when the log is full. This second failure adds nothing
    // new, so the expected stderr names the log only once.
    log.write("another\n");
    EXPECT_EQ(announceRun(allSaved, Record{}, c.abandoned, output, {&log}, err), c.exitCode);
    // Messages reach err in a fixed order: standard output first, then each log. A second Ctrl-C
    // keeps 130 even when both writes failed.
    EXPECT_EQ(testing::readStream(err), c.said);
    std::fclose(out);
    std::fclose(logFile);
    std::fclose(err);
  }
}
#endif

}  // namespace
}  // namespace cfgsnap::fleet
