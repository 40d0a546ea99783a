// Tests of the --notify command: when it runs, what its environment holds,
// its report copy, its output, what it inherits, and its failures said on
// stderr.
#include "fleet/run_notify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "support/captured_output.h"
#include "support/file_text.h"
#include "support/scratch_dir.h"

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;

// A finished switch whose outcome has `kind` and nothing else set.
SwitchRecord finished(save::OutcomeKind kind) {
  SwitchRecord record;
  record.state = SwitchState::kFinished;
  save::Outcome outcome;
  outcome.kind = kind;
  record.outcome = outcome;
  return record;
}

// A switch in `state` with no outcome, as for one not started or interrupted.
SwitchRecord inState(SwitchState state) {
  SwitchRecord record;
  record.state = state;
  return record;
}

TEST(NotifyTest, RunsOnlyWhenSomethingChangedOrFailedUnlessAlways) {
  using enum save::OutcomeKind;
  const std::vector<SwitchRecord> saved = {finished(kSaved), finished(kSaved)};
  Record unchanged;
  unchanged.facts.history = HistoryFacts{{false, false}, "", "", {}};
  Record changed;
  changed.facts.history = HistoryFacts{{false, true}, "abc", "", {}};
  Record noHistory;
  struct Case {
    const char* name;
    const char* command;
    bool always;
    const Record* record;
    int exitCode;
    bool wanted;
  };
  // An empty command is never run, even with notifyAlways and exit code 1; the other cases use
  // "true". Any nonzero exit code wants the command; with 0, only a changed configuration or
  // notifyAlways does.
  const std::vector<Case> cases = {
      {"no --notify", "", true, &changed, 1, false},
      {"nothing changed, all saved", "true", false, &unchanged, 0, false},
      {"without the history, all saved", "true", false, &noHistory, 0, false},
      {"a configuration changed", "true", false, &changed, 0, true},
      {"the run failed", "true", false, &unchanged, 1, true},
      {"interrupted", "true", false, &unchanged, 130, true},
      {"always", "true", true, &unchanged, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FleetOptions options;
    options.notifyCommand = c.command;
    options.notifyAlways = c.always;
    EXPECT_EQ(notifyWanted(options, saved, *c.record, c.exitCode), c.wanted);
  }
}

TEST(NotifyTest, EnvironmentCountsTheRunAndNamesTheCommitAndExitCode) {
  using enum save::OutcomeKind;
  std::vector<SwitchRecord> records = {
      finished(kSaved),    finished(kSaved),    finished(kSaved),
      finished(kNoAnswer), finished(kRefused),  inState(SwitchState::kNotStarted),
      inState(SwitchState::kInterrupted)};
  // Saved but marked noFile, so it is not counted saved: SAVED is 2 of the three kSaved records.
  records[2].noFile = true;
  struct Case {
    const char* name;
    std::optional<HistoryFacts> history;
    int exitCode;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // Of the seven records, 2 are saved and the other 5 are counted failed, the not-started and
  // interrupted ones included; those two also make NOT_FINISHED 2. CHANGED and COMMIT come only
  // from the history: 0 and empty without it or when it has an error.
  const std::vector<Case> cases = {
      {"with a commit",
       HistoryFacts{{true, true, false, false, false, false, false}, "0123abcd", "", {}},
       1,
       {{"CFGSNAP_REPORT", "/r.json"},
        {"CFGSNAP_SAVED", "2"},
        {"CFGSNAP_CHANGED", "2"},
        {"CFGSNAP_FAILED", "5"},
        {"CFGSNAP_NOT_FINISHED", "2"},
        {"CFGSNAP_COMMIT", "0123abcd"},
        {"CFGSNAP_EXIT", "1"}}},
      {"without the history", std::nullopt, 130,
       {{"CFGSNAP_REPORT", "/r.json"},
        {"CFGSNAP_SAVED", "2"},
        {"CFGSNAP_CHANGED", "0"},
        {"CFGSNAP_FAILED", "5"},
        {"CFGSNAP_NOT_FINISHED", "2"},
        {"CFGSNAP_COMMIT", ""},
        {"CFGSNAP_EXIT", "130"}}},
      {"history not kept", HistoryFacts{{true}, "", "cannot commit", {}}, 1,
       {{"CFGSNAP_REPORT", "/r.json"},
        {"CFGSNAP_SAVED", "2"},
        {"CFGSNAP_CHANGED", "0"},
        {"CFGSNAP_FAILED", "5"},
        {"CFGSNAP_NOT_FINISHED", "2"},
        {"CFGSNAP_COMMIT", ""},
        {"CFGSNAP_EXIT", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    record.facts.history = c.history;
    // Compared as an ordered vector, so the variables must come in exactly this order.
    EXPECT_EQ(notifyEnvironment(records, record, c.exitCode, "/r.json"), c.expected);
  }
}

#ifndef _WIN32
class NotifyRunTest : public ::testing::Test {
 protected:
  // Runs `command` as --notify after a run of one failed switch whose
  // report is `report`, with `json` as --json when not empty.
  void notify(const std::string& command, const std::string& json = "", bool reported = true) {
    FleetOptions options;
    options.notifyCommand = command;
    options.jsonPath = json;
    Record record;
    // reported tells whether the --json file was written; reportText is the report's text held in
    // memory.
    record.reported = reported;
    record.reportText = "{\"the\": \"report\"}\n";
    const std::vector<SwitchRecord> records = {finished(save::OutcomeKind::kNoAnswer)};
    // The run's exit code is 1; what notifyRun says goes to err_.
    notifyRun(options, records, record, 1, err_.stream());
  }

  fs::path at(const std::string& name) const { return scratch_.path() / name; }
  std::string quoted(const std::string& name) const { return "'" + at(name).string() + "'"; }

  const testing::ScratchDir scratch_{"cfgsnap-notify-"};
  testing::CapturedOutput err_;
};

TEST_F(NotifyRunTest, GetsATemporaryReportCopyThatIsGoneAfterwards) {
  ::setenv("TMPDIR", scratch_.path().c_str(), 1);
  // TMPDIR is set around this call only, so the report copy is made in the scratch directory where
  // it can be checked; setenv changes the whole test process.
  notify("cat \"$CFGSNAP_REPORT\" > " + quoted("seen") + "; stat -c %a \"$CFGSNAP_REPORT\" > " +
         quoted("mode") + "; echo \"$CFGSNAP_REPORT\" > " + quoted("path"));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(testing::readFile(at("seen")), "{\"the\": \"report\"}\n");
  // The copy can be read and written by its owner alone.
  EXPECT_EQ(testing::readFile(at("mode")), "600\n");
  const std::string path = testing::readFile(at("path"));
  ASSERT_FALSE(path.empty());
  // The path read back ends with echo's newline, cut before its directory is checked and before
  // checking that it is gone.
  EXPECT_EQ(fs::path(path.substr(0, path.size() - 1)).parent_path(), scratch_.path());
  EXPECT_FALSE(fs::exists(path.substr(0, path.size() - 1)));
  EXPECT_EQ(err_.text(), "");
}

TEST_F(NotifyRunTest, GetsTheJsonReportWhenItWasWrittenAndACopyWhenItWasNot) {
  testing::writePrivateFile(at("report.json"), "{\"on\": \"disk\"}\n");
  // With reported true and a --json path, the command gets the file on disk, not reportText.
  notify("cat \"$CFGSNAP_REPORT\" > " + quoted("seen"), at("report.json").string());
  EXPECT_EQ(testing::readFile(at("seen")), "{\"on\": \"disk\"}\n");
  // With reported false the existing --json file is passed over and the command gets a copy of
  // reportText.
  notify("cat \"$CFGSNAP_REPORT\" > " + quoted("seen"), at("report.json").string(), false);
  EXPECT_EQ(testing::readFile(at("seen")), "{\"the\": \"report\"}\n");
}

TEST_F(NotifyRunTest, OutputGoesToStderrAndFailuresAreSaid) {
  struct Case {
    const char* command;
    const char* said;
  };
  // Both the command's stdout and stderr go to the run's stderr; a failure is said after what the
  // command printed. The signal name after "(" is not checked, and 127 is the shell's status for a
  // command it cannot find.
  const std::vector<Case> cases = {
      {"echo to-stdout; echo to-stderr >&2", "to-stdout\nto-stderr\n"},
      {"echo partial; exit 3",
       "partial\ncfgsnap-fleet: the --notify command failed with exit status 3\n"},
      {"kill -TERM $$", "cfgsnap-fleet: the --notify command was ended by signal 15 ("},
      {"/nonexistent/notify-command", "the --notify command failed with exit status 127\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    testing::CapturedOutput err;
    FleetOptions options;
    options.notifyCommand = c.command;
    options.notifyAlways = true;
    notifyRun(options, {}, Record{}, 0, err.stream());
    EXPECT_NE(err.text().find(c.said), std::string::npos) << err.text();
  }
}

TEST_F(NotifyRunTest, AHookPastItsTimeOrInterruptedIsStoppedAndSaidSo) {
  struct Case {
    const char* name;
    const char* command;
    bool interrupt;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"past its time", "sleep 30", false,
       "cfgsnap-fleet: the --notify command did not end within 1s: stopped\n"},
      {"interrupted", "sleep 30", true,
       "cfgsnap-fleet: the --notify command was stopped, as the run was interrupted\n"},
      {"in time", "echo quick", false, "quick\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedOutput err;
    FleetOptions options;
    options.notifyCommand = c.command;
    options.notifyAlways = true;
    options.notifyTimeoutText = "1s";
    options.notifyTimeout = std::chrono::seconds(1);
    int asked = 0;
    // The interrupt check turns true from its eleventh call on, and only in the interrupted case.
    notifyRun(options, {}, Record{}, 0, err.stream(),
              [&] { return c.interrupt && ++asked > 10; });
    // Said once, and not also as a death by signal.
    EXPECT_EQ(err.text(), c.said);
  }
}

TEST_F(NotifyRunTest, InheritsNoDescriptorAndNoInput) {
  // A descriptor of the run's left open across exec: a lock or a socket.
  const int kept = ::open(scratch_.path().c_str(), O_RDONLY | O_DIRECTORY);
  // At least 3, so the descriptor is none of the standard streams.
  ASSERT_GE(kept, 3);
  // cat copies the command's input to a file that must stay empty; $$ is the shell's own pid, so
  // /proc/$$/fd shows what the command inherited.
  notify("cat > " + quoted("input") + "; if [ -e /proc/$$/fd/" + std::to_string(kept) +
         " ]; then echo inherited; else echo none; fi > " + quoted("fd"));
  ::close(kept);
  EXPECT_EQ(testing::readFile(at("input")), "");
  EXPECT_EQ(testing::readFile(at("fd")), "none\n");
}
#endif

}  // namespace
}  // namespace cfgsnap::fleet
