// Tests of the state across runs: durations, how a run's records change
// each switch's state, which switches are stale, and the state file read
// back, written in place atomically and for its owner alone.
#include "fleet/run_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/file_text.h"
#include "support/scratch_dir.h"

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using std::chrono::hours;
using std::chrono::seconds;

TEST(RunState, DurationsInSecondsMinutesHoursAndDays) {
  // Accepted forms are a positive integer followed by one lowercase unit of s, m, h or d, up to
  // 36600 days; 36600 days is 3,162,240,000 seconds, beyond 32 bits, hence the long long product.
  // Zero, signs, spaces, fractions, other units, capitals and values too large for the count are
  // all refused.
  const std::vector<std::pair<std::string, std::optional<seconds>>> cases = {
      {"48h", seconds(48 * 3600)}, {"90m", seconds(5400)}, {"3600s", seconds(3600)},
      {"2d", seconds(172'800)},    {"1s", seconds(1)},     {"36600d", seconds(36600ll * 86'400)},
      {"36601d", std::nullopt},    {"0h", std::nullopt},   {"48", std::nullopt},
      {"h", std::nullopt},         {"", std::nullopt},     {"-1h", std::nullopt},
      {"+1h", std::nullopt},       {"1.5h", std::nullopt}, {"2w", std::nullopt},
      {"48H", std::nullopt},       {" 48h", std::nullopt}, {"48h ", std::nullopt},
      {"99999999999999999999s", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseDuration(text), expected);
  }
}

// Builds a record for one switch; an outcome exists only for finished switches, and an upload only
// when a hash is given, so an empty hash means nothing arrived.
SwitchRecord record(const std::string& agent, SwitchState state, save::OutcomeKind kind,
                    Clock::time_point ended, const std::string& sha256 = "") {
  SwitchRecord r;
  r.order.agent = agent;
  r.state = state;
  if (state == SwitchState::kFinished) {
    save::Outcome outcome;
    outcome.kind = kind;
    r.outcome = outcome;
  }
  r.ended = ended;
  if (!sha256.empty()) {
    r.upload.emplace();
    r.upload->sha256 = sha256;
  }
  return r;
}

TEST(RunState, ARunSetsSuccessesCountsFailuresAndLeavesSwitchesItDidNotEnd) {
  // An arbitrary day far from the epoch; day2 is exactly 24 hours later, which the stale checks
  // below depend on.
  const Clock::time_point day1 = Clock::time_point(hours(24 * 20000));
  const Clock::time_point day2 = day1 + hours(24);
  RunState state;
  using Kind = save::OutcomeKind;
  // First run: a saves with hash aa, b gives no answer, c never starts; c still gains an entry
  // recording when it was first seen, without a failure.
  updateRunState(state,
                 {record("a", SwitchState::kFinished, Kind::kSaved, day1, "aa"),
                  record("b", SwitchState::kFinished, Kind::kNoAnswer, day1),
                  record("c", SwitchState::kNotStarted, Kind::kSaved, day1)},
                 day1);
  ASSERT_EQ(state.size(), 3u);
  EXPECT_EQ(state["a"].lastSuccess, day1);
  EXPECT_EQ(state["a"].sha256, "aa");
  EXPECT_EQ(state["b"].lastSuccess, std::nullopt);
  EXPECT_EQ(state["b"].consecutiveFailures, 1u);
  EXPECT_EQ(state["c"].consecutiveFailures, 0u);
  EXPECT_EQ(state["c"].firstSeen, day1);

  // Second run: a fails, b fails again, c is interrupted, and d saves a file that is marked
  // suspect.
  std::vector<SwitchRecord> second = {
      record("a", SwitchState::kFinished, Kind::kFailed, day2),
      record("b", SwitchState::kFinished, Kind::kNoAnswer, day2),
      record("c", SwitchState::kInterrupted, Kind::kSaved, day2)};
  // A file that arrived but was kept aside is no good save.
  second.push_back(record("d", SwitchState::kFinished, Kind::kSaved, day2, "dd"));
  second.back().suspect = "empty file";
  updateRunState(state, second, day2);
  // A failure adds to the count but keeps the last success time and the hash from the earlier
  // save.
  EXPECT_EQ(state["a"].lastSuccess, day1) << "a failure moved the last success";
  EXPECT_EQ(state["a"].sha256, "aa");
  EXPECT_EQ(state["a"].consecutiveFailures, 1u);
  EXPECT_EQ(state["b"].consecutiveFailures, 2u);
  EXPECT_EQ(state["c"].firstSeen, day1) << "first seen moved";
  // The suspect file counts as a failure, so d gets no success and no hash credit.
  EXPECT_EQ(state["d"].lastSuccess, std::nullopt);
  EXPECT_EQ(state["d"].consecutiveFailures, 1u);

  // Stale: past the age since the last success, or since first seen.
  EXPECT_EQ(staleAgents(state, second, day2, hours(23)),
            (std::vector<std::string>{"a", "b", "c"}));
  // An age of exactly 24 hours is not stale, so only ages strictly past the limit count.
  EXPECT_EQ(staleAgents(state, second, day2, hours(24)), std::vector<std::string>{});
  // Only the switches of this run are named.
  EXPECT_EQ(staleAgents(state, {second[1]}, day2, hours(1)), std::vector<std::string>{"b"});
}

TEST(RunState, TheFileIsWrittenInPlaceForItsOwnerAloneAndReadBack) {
  const testing::ScratchDir scratch("cfgsnap-run-state-");
  const std::string dir = scratch.path().string();
  std::string error;
  // A directory with no state file yet reads as an empty state, not an error.
  const auto empty = readRunState(dir, error);
  ASSERT_TRUE(empty) << error;
  EXPECT_TRUE(empty->empty());

  RunState state;
  state["10.0.0.1"].firstSeen = Clock::time_point(seconds(1'700'000'000));
  state["10.0.0.1"].lastSuccess = Clock::time_point(seconds(1'700'000'100));
  state["10.0.0.1"].sha256 = std::string(64, 'a');
  // An agent name with a quote and a newline checks that keys are escaped and read back unchanged.
  state["sw \"2\"\n"].consecutiveFailures = 7;
  ASSERT_TRUE(writeRunState(dir, state, error)) << error;
  // The second write must replace the existing file in place.
  ASSERT_TRUE(writeRunState(dir, state, error)) << error << " (over the first)";
  const fs::path file = scratch.path() / ".cfgsnap" / "state.json";
  std::vector<std::string> names;
  // Lists the state folder so any leftover temporary from either write would show up.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"state.json"}) << "a temporary was left";
#ifndef _WIN32
  // The file is read-write for its owner only and its folder is owner-only, checked where POSIX
  // permissions apply.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  const auto back = readRunState(dir, error);
  ASSERT_TRUE(back) << error;
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(back->at("10.0.0.1").firstSeen, state["10.0.0.1"].firstSeen);
  EXPECT_EQ(back->at("10.0.0.1").lastSuccess, state["10.0.0.1"].lastSuccess);
  EXPECT_EQ(back->at("10.0.0.1").sha256, state["10.0.0.1"].sha256);
  EXPECT_EQ(back->at("sw \"2\"\n").consecutiveFailures, 7u);
  // A switch with no recorded success reads back with no last success.
  EXPECT_EQ(back->at("sw \"2\"\n").lastSuccess, std::nullopt);
}

TEST(RunState, AFileThatIsNotTheStateIsRefusedWithItsReason) {
  const testing::ScratchDir scratch("cfgsnap-run-state-bad-");
  const fs::path folder = scratch.path() / ".cfgsnap";
  fs::create_directory(folder);
  // Each text is a state file of the wrong shape: truncated JSON, a top level that is not an
  // object, a missing switches key, or switches that are not an object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "{\"switches\": "},
      {"an array", "[]"},
      {"no switches", "{}"},
      {"switches of the wrong type", "{\"switches\": []}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    testing::writePrivateFile(folder / "state.json", text);
    std::string error;
    EXPECT_FALSE(readRunState(scratch.path().string(), error));
    EXPECT_NE(error.find("is not a state file"), std::string::npos) << error;
  }
  // Fields of the wrong type take their defaults.
  testing::writePrivateFile(folder / "state.json",
                            "{\"switches\": {\"a\": {\"lastSuccessSeconds\": \"x\", "
                            "\"consecutiveFailures\": -3, \"sha256\": 5}, \"b\": 1}}");
  std::string error;
  const auto state = readRunState(scratch.path().string(), error);
  ASSERT_TRUE(state) << error;
  ASSERT_EQ(state->size(), 1u);
  EXPECT_EQ(state->at("a").lastSuccess, std::nullopt);
  EXPECT_EQ(state->at("a").consecutiveFailures, 0u);
  EXPECT_EQ(state->at("a").sha256, "");
#ifndef _WIN32
  fs::remove(folder / "state.json");
  // A state file that is a link, here to a target that does not exist, is refused when read.
  fs::create_symlink(scratch.path() / "elsewhere", folder / "state.json");
  EXPECT_FALSE(readRunState(scratch.path().string(), error));
  // Writing replaces the link and never follows it.
  ASSERT_TRUE(writeRunState(scratch.path().string(), *state, error)) << error;
  // The link's target was never created, so the write did not go through the link.
  EXPECT_FALSE(fs::exists(scratch.path() / "elsewhere"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "state.json")));
#endif
}

}  // namespace
}  // namespace cfgsnap::fleet
