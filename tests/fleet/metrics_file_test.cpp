// Tests of the --metrics file: its text for runs built by hand (every
// outcome counted, zeros included, no timestamps), promtool's lint, the
// last success kept across runs in the file itself, and the file put in
// place atomically with mode 0644.
#include "fleet/metrics_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include "fleet/temporary_name.h"
#include "support/captured_output.h"
#include "support/file_text.h"
#include "support/scratch_dir.h"

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;

// A finished switch with the given outcome. An upload is recorded only when `received` is nonzero,
// so the default means nothing arrived.
SwitchRecord finished(save::OutcomeKind kind, std::uint64_t received = 0) {
  SwitchRecord record;
  record.state = SwitchState::kFinished;
  save::Outcome outcome;
  outcome.kind = kind;
  record.outcome = outcome;
  if (received != 0) record.upload = UploadFacts{"f", received, "", {}, 512, false, ""};
  return record;
}

SwitchRecord inState(SwitchState state) {
  SwitchRecord record;
  record.state = state;
  return record;
}

// Turns plain seconds into the run's end time on WallClock and its length on the steady clock. For
// example, 2000.5 becomes an end 2000.5 s after WallClock's epoch.
RunFacts factsAt(double endSeconds, double wallSeconds) {
  RunFacts facts;
  facts.end = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::duration<double>(endSeconds)));
  facts.wallTime = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(wallSeconds));
  return facts;
}

// The value of the sample whose name and labels are `series`; "" if none.
std::string sample(const std::string& text, const std::string& series) {
  // The series must follow a line end and be followed by a space. This keeps "..._seconds" from
  // matching "..._seconds_other", but a sample on the very first line would not be found. For
  // "\ncfgsnap_fleet_changed 1\n" the result is "1".
  const std::string start = series + " ";
  std::size_t at = text.find("\n" + start);
  if (at == std::string::npos) return "";
  at += 1 + start.size();
  return text.substr(at, text.find('\n', at) - at);
}

TEST(MetricsTextTest, CountsEveryOutcomeAndTheRunsFigures) {
  using enum save::OutcomeKind;
  // Seven switches: three saved, one no-answer, one failed, one not started and one interrupted.
  std::vector<SwitchRecord> records = {finished(kSaved, 700),   finished(kSaved, 1500),
                                       finished(kSaved, 300),   finished(kNoAnswer),
                                       finished(kFailed),       inState(SwitchState::kNotStarted),
                                       inState(SwitchState::kInterrupted)};
  // This moves one switch from "saved" to "no-file", giving 2 saved and 1 no-file below.
  records[2].noFile = true;  // Reported saved; its file never came.
  RunFacts facts = factsAt(1'765'000'000.25, 12.5);
  // A commit id with no error; with these flags the expected changed count is 1.
  facts.history = HistoryFacts{{true, false, false, false, false, false, false}, "abc", "", {}};
  // The third argument is the last success carried over. This run had failures, so that value is
  // reported unchanged.
  const std::string text = metricsText(records, facts, 1'764'900'000.5);
  struct Case {
    const char* series;
    const char* value;
  };
  const std::vector<Case> cases = {
      {"cfgsnap_fleet_switches{outcome=\"saved\"}", "2"},
      {"cfgsnap_fleet_switches{outcome=\"no-file\"}", "1"},
      {"cfgsnap_fleet_switches{outcome=\"no-answer\"}", "1"},
      {"cfgsnap_fleet_switches{outcome=\"failed\"}", "1"},
      {"cfgsnap_fleet_switches{outcome=\"not-started\"}", "1"},
      {"cfgsnap_fleet_switches{outcome=\"interrupted\"}", "1"},
      {"cfgsnap_fleet_switches{outcome=\"refused\"}", "0"},
      {"cfgsnap_fleet_switches{outcome=\"unknown-result\"}", "0"},
      {"cfgsnap_fleet_switches{outcome=\"in-progress\"}", "0"},
      {"cfgsnap_fleet_switches{outcome=\"not-confirmed\"}", "0"},
      {"cfgsnap_fleet_changed", "1"},
      {"cfgsnap_fleet_run_duration_seconds", "12.5"},
      {"cfgsnap_fleet_last_run_timestamp_seconds", "1765000000.25"},
      {"cfgsnap_fleet_last_success_timestamp_seconds", "1764900000.5"},
      // Every octet that arrived, the no-file switch's none.
      {"cfgsnap_fleet_received_bytes", "2500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(sample(text, c.series), c.value) << text;
  }
  // Every outcome the report knows has its sample.
  for (const std::string_view outcome : outcomeNames()) {
    EXPECT_NE(sample(text, "cfgsnap_fleet_switches{outcome=\"" + std::string(outcome) + "\"}"), "")
        << outcome;
  }
  // Each metric: HELP, then TYPE gauge, then samples with no timestamp
  // (name, one value, nothing after).
  const std::regex sampleLine(R"(^[a-z_]+(\{outcome="[a-z-]+"\})? [0-9.e+]+$)");
  std::size_t helps = 0;
  std::size_t at = 0;
  // The walk requires a line end after the last line. Each HELP line must be followed straight
  // away by a gauge TYPE line with the same name.
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the text ends with a line end";
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("# HELP ")) {
      ++helps;
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_EQ(text.substr(at, text.find('\n', at) - at), "# TYPE " + name + " gauge");
    } else if (!line.starts_with("# TYPE ")) {
      EXPECT_TRUE(std::regex_match(line, sampleLine)) << line;
    }
  }
  // Six metrics: switches, changed, run duration, last run, last success and received bytes. The
  // per-switch metric is left out because no last successes were given.
  EXPECT_EQ(helps, 6u);
}

TEST(MetricsTextTest, ChangedIsZeroWithoutAHistoryOrWhenItWasNotKept) {
  const std::vector<SwitchRecord> records = {finished(save::OutcomeKind::kSaved)};
  RunFacts facts = factsAt(1000, 1);
  // The facts have no history, so nothing can count as changed.
  EXPECT_EQ(sample(metricsText(records, facts, 0), "cfgsnap_fleet_changed"), "0");
  // A history with an error also gives 0, even with a flag set.
  facts.history = HistoryFacts{{true}, "", "cannot commit", {}};
  EXPECT_EQ(sample(metricsText(records, facts, 0), "cfgsnap_fleet_changed"), "0");
}

TEST(MetricsTextTest, EachSwitchsLastSuccessWhenTheStateKnowsIt) {
  RunFacts facts = factsAt(1000, 1);
  // With no per-switch successes known, that metric is left out entirely, HELP and TYPE included.
  const std::string none = metricsText({}, facts, 0);
  EXPECT_EQ(none.find("cfgsnap_fleet_switch_last_success_timestamp_seconds"), std::string::npos);
  // This agent is sw\"odd. In the label its backslash and its quote each gain a backslash, giving
  // sw\\\"odd.
  facts.lastSuccesses = {{"10.0.0.1", WallClock::from_time_t(1'764'000'000)},
                         {"sw\\\"odd", WallClock::from_time_t(1'763'000'000)}};
  const std::string text = metricsText({}, facts, 0);
  EXPECT_NE(text.find("# TYPE cfgsnap_fleet_switch_last_success_timestamp_seconds gauge\n"
                      "cfgsnap_fleet_switch_last_success_timestamp_seconds{agent=\"10.0.0.1\"} "
                      "1764000000\n"
                      "cfgsnap_fleet_switch_last_success_timestamp_seconds{agent=\"sw\\\\\\\"odd\"} "
                      "1763000000\n"),
            std::string::npos)
      << text;
}

TEST(MetricsTextTest, ReadsBackTheLastSuccessOnlyFromAWellFormedSample) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // Only one finite number of zero or more, alone after the exact metric name, is taken. A missing
  // value, non-numeric text, a second column, a negative number, nan or a longer name all give no
  // value.
  const std::vector<Case> cases = {
      {"cfgsnap_fleet_last_success_timestamp_seconds 1765000000.5\n", 1765000000.5},
      {"# HELP x\ncfgsnap_fleet_changed 3\ncfgsnap_fleet_last_success_timestamp_seconds 7\n", 7},
      {"cfgsnap_fleet_last_success_timestamp_seconds 0\n", 0},
      {"", std::nullopt},
      {"cfgsnap_fleet_last_success_timestamp_seconds\n", std::nullopt},
      {"cfgsnap_fleet_last_success_timestamp_seconds abc\n", std::nullopt},
      {"cfgsnap_fleet_last_success_timestamp_seconds 5 1765000000\n", std::nullopt},
      {"cfgsnap_fleet_last_success_timestamp_seconds -5\n", std::nullopt},
      {"cfgsnap_fleet_last_success_timestamp_seconds nan\n", std::nullopt},
      {"cfgsnap_fleet_last_success_timestamp_seconds_other 5\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(previousLastSuccess(c.text), c.value);
  }
}

#ifndef _WIN32
TEST(MetricsTextTest, PromtoolLintsTheFileClean) {
  // Without promtool the test is skipped, but it fails when CI is "true".
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "CI must have promtool";
    GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
  }
  const testing::ScratchDir scratch("cfgsnap-metrics-");
  const fs::path path = scratch.path() / "fleet.prom";
  using enum save::OutcomeKind;
  RunFacts facts = factsAt(1'765'000'000.25, 3);
  facts.history = HistoryFacts{{true, false}, "abc", "", {}};
  facts.lastSuccesses = {{"10.0.0.1", WallClock::from_time_t(1'764'000'000)},
                         {"sw\\\"odd", WallClock::from_time_t(1'763'000'000)}};
  testing::writePrivateFile(
      path, metricsText({finished(kSaved, 10), finished(kRefused)}, facts, 1'764'000'000));
  const std::string command = "promtool check metrics < '" + path.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char out[4096] = {};
  // One byte of the buffer is left unused, so `out` always ends in a zero.
  const std::size_t got = std::fread(out, 1, sizeof out - 1, pipe);
  const int status = ::pclose(pipe);
  // promtool must exit with 0 and print nothing at all, since a lint warning alone would show up
  // as output.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::string(out, got);
  EXPECT_EQ(std::string(out, got), "");
}
#endif

class MetricsFileTest : public ::testing::Test {
 protected:
  // Each test gets its own scratch directory, so the entries listed below are only this test's
  // files.
  const testing::ScratchDir scratch_{"cfgsnap-metrics-"};
  const fs::path path_ = scratch_.path() / "cfgsnap_fleet.prom";
  // Captures what MetricsFile writes to its error stream.
  testing::CapturedOutput err_;
};

// Returns bare file names, so they compare directly with path_.filename().
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path().filename());
  return found;
}

TEST_F(MetricsFileTest, PutInPlaceAtOnceAndKeepsTheLastSuccessAcrossRuns) {
  using enum save::OutcomeKind;
  const std::vector<SwitchRecord> allSaved = {finished(kSaved), finished(kSaved)};
  const std::vector<SwitchRecord> oneFailed = {finished(kSaved), finished(kNoAnswer)};
  const std::string lastSuccess = "cfgsnap_fleet_last_success_timestamp_seconds";
  struct Step {
    const char* name;
    const std::vector<SwitchRecord>* records;
    double end;
    bool interrupted;
    bool removeFirst;
    const char* lastSuccess;
    const char* lastRun;
  };
  // The last success moves only when every switch saved and the run was not interrupted; otherwise
  // it is read back from the file. Once the file is removed, the value is forgotten and shown as
  // 0.
  const std::vector<Step> steps = {
      {"first run fails: no success yet", &oneFailed, 1000, false, false, "0", "1000"},
      {"every switch saved", &allSaved, 2000.5, false, false, "2000.5", "2000.5"},
      {"a failure keeps the last success", &oneFailed, 3000, false, false, "2000.5", "3000"},
      {"cut short, though all that ended saved", &allSaved, 4000, true, false, "2000.5", "4000"},
      {"saved again", &allSaved, 5000, false, false, "5000", "5000"},
      {"file removed: forgotten", &oneFailed, 6000, false, true, "0", "6000"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.removeFirst) fs::remove(path_);
    // A new MetricsFile for each step, so the only state it can carry across steps is what is in
    // the file.
    MetricsFile metrics;
    ASSERT_TRUE(metrics.open(path_.string(), err_.stream()));
    RunFacts facts = factsAt(step.end, 1);
    facts.interrupted = step.interrupted;
    ASSERT_TRUE(metrics.write(*step.records, facts, err_.stream())) << err_.text();
    const std::string text = testing::readFile(path_);
    EXPECT_EQ(sample(text, lastSuccess), step.lastSuccess) << text;
    EXPECT_EQ(sample(text, "cfgsnap_fleet_last_run_timestamp_seconds"), step.lastRun);
    // Nothing beside it: the temporary was renamed into place.
    EXPECT_EQ(entries(scratch_.path()), std::vector<fs::path>{path_.filename()});
  }
#ifndef _WIN32
  // The final file must have mode 0644 after the rename, not the temporary's own mode.
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
#endif
}

#ifndef _WIN32
// The service runs with umask 077, and node_exporter reads the file as
// another user.
TEST_F(MetricsFileTest, ReadableByAllWhateverTheUmask) {
  // The umask is put back before any assertion, so a failure here cannot leave 077 in place for
  // later tests.
  const mode_t before = ::umask(077);
  MetricsFile metrics;
  const bool opened = metrics.open(path_.string(), err_.stream());
  const bool written =
      opened && metrics.write({finished(save::OutcomeKind::kSaved)}, factsAt(1000, 1), err_.stream());
  ::umask(before);
  ASSERT_TRUE(written) << err_.text();
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
}
#endif

TEST_F(MetricsFileTest, TemporaryBesideTheFileUntilWrittenAndAnOldFileStaysWhole) {
  testing::writePrivateFile(path_, "old\n");
  MetricsFile metrics;
  ASSERT_TRUE(metrics.open(path_.string(), err_.stream()));
  // Opening creates the temporary beside the old file at once, so the directory holds two entries
  // while the old file is still whole.
  const std::vector<fs::path> during = entries(scratch_.path());
  ASSERT_EQ(during.size(), 2u);
  // The collector meanwhile reads the old file, whole.
  EXPECT_EQ(testing::readFile(path_), "old\n");
  for (const fs::path& name : during) {
    if (name != path_.filename()) {
      // The extra entry must have the receiver-style temporary form of the metrics file's name.
      EXPECT_TRUE(isTemporaryNameOf(name.string(), path_.filename().string())) << name;
    }
  }
  ASSERT_TRUE(metrics.write({finished(save::OutcomeKind::kSaved)}, factsAt(10, 1), err_.stream()));
  EXPECT_NE(testing::readFile(path_).find("cfgsnap_fleet_switches"), std::string::npos);
  // After writing, the temporary has replaced the file and nothing else is left.
  EXPECT_EQ(entries(scratch_.path()).size(), 1u);
}

TEST_F(MetricsFileTest, UnwritablePlaceIsFoundAtOpenAndNamedAsTheMetrics) {
  MetricsFile metrics;
  // The directory does not exist, so the failure is reported at open, before any run starts.
  EXPECT_FALSE(metrics.open((scratch_.path() / "missing" / "fleet.prom").string(), err_.stream()));
  EXPECT_NE(err_.text().find("cannot write metrics"), std::string::npos) << err_.text();
}

}  // namespace
}  // namespace cfgsnap::fleet
