// Tests of recordRun: the report written into place from the run's facts,
// the hooks at their moments, and a report that cannot be put in place.
#include "fleet/run_record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fleet/fleet_run.h"
#include "fleet/run_prepare.h"
#include "support/file_text.h"
#include "support/scratch_dir.h"

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;

// Fixture with its own scratch directory; each test prepares a fresh run from an inventory file
// and a report path written inside it.
class RunRecordTest : public ::testing::Test {
 protected:
  // A run of two switches, prepared and never started.
  std::unique_ptr<PreparedRun> prepare(const fs::path& json) {
    // The inventory holds two switches, so every report built from this run lists exactly two
    // entries.
    const std::string inventory = (dir_ / "inventory").string();
    testing::writePrivateFile(inventory, "10.1.0.1 public\n10.1.0.2 public\n");
    const std::vector<std::string> args = {"cfgsnap-fleet", "--tftp-server", "10.0.0.5",
                                           "--json", json.string(), inventory};
    // Each pointer comes from an element of args, which outlives argv and the prepareRun call that
    // reads it.
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::FILE* err = std::tmpfile();
    // Error output goes to a temporary stream so a failed preparation can be shown by the caller's
    // assertion instead of printed.
    Preparation preparation =
        prepareRun(static_cast<int>(argv.size()), argv.data(), stdout, err, stdin);
    errors_ = testing::readStream(err);
    std::fclose(err);
    // The run is null when preparation failed, which is why each test asserts it before use and
    // prints errors_.
    return std::move(preparation.run);
  }

  const testing::ScratchDir scratch_{"cfgsnap-fleet-record-"};
  // Bound after scratch_ is built, because members initialise in declaration order; moving this
  // above scratch_ would bind to an unbuilt object.
  const fs::path& dir_ = scratch_.path();
  std::string errors_;
};

TEST_F(RunRecordTest, WritesTheReportIntoPlaceAfterTheHooksInTheirOrder) {
  const fs::path json = dir_ / "report.json";
  const std::unique_ptr<PreparedRun> prepared = prepare(json);
  ASSERT_NE(prepared, nullptr) << errors_;
  FleetRun fleet(*prepared->io, prepared->orders, prepared->settings);
  // Stopping before any switch starts makes the run interrupted with both switches left
  // not-started, which the report checks below rely on.
  fleet.stopStarting();
  // Taken before recording so the test can show afterwards that the temporary report was removed
  // or renamed away.
  const std::string temporary = prepared->report->temporaryPath();

  std::vector<std::string> seen;
  RecordHooks hooks;
  // Both hooks check that the final report is still absent, so it is put in place only after
  // history and report hooks have run.
  hooks.beforeHistory = [&] {
    seen.push_back("history");
    EXPECT_FALSE(fs::exists(json));
  };
  hooks.beforeReport = [&] {
    seen.push_back("report");
    EXPECT_FALSE(fs::exists(json));
  };
  std::FILE* err = std::tmpfile();
  const Record record = recordRun(*prepared, fleet, err, hooks);
  const std::string said = testing::readStream(err);
  std::fclose(err);

  EXPECT_EQ(said, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"history", "report"}));
  EXPECT_TRUE(record.reported);
  EXPECT_TRUE(record.historyKept);
  EXPECT_FALSE(record.facts.history.has_value());
  EXPECT_TRUE(record.facts.interrupted);
  EXPECT_FALSE(fs::exists(temporary));
  const nlohmann::json report = nlohmann::json::parse(testing::readFile(json));
  EXPECT_EQ(report["interrupted"], true);
  ASSERT_EQ(report["switches"].size(), 2u);
  // Index 1 is the second inventory line, which never started because starting was stopped.
  EXPECT_EQ(report["switches"][1]["outcome"], "not-started");
}

TEST_F(RunRecordTest, AReportThatCannotBePutInPlaceIsSaidAndLeavesNoTemporary) {
  const fs::path json = dir_ / "report.json";
  const std::unique_ptr<PreparedRun> prepared = prepare(json);
  ASSERT_NE(prepared, nullptr) << errors_;
  FleetRun fleet(*prepared->io, prepared->orders, prepared->settings);
  fleet.stopStarting();
  const std::string temporary = prepared->report->temporaryPath();
  // A directory in the report's place: the rename cannot replace it.
  fs::create_directory(json);
  fs::create_directory(json / "keep");

  std::FILE* err = std::tmpfile();
  const Record record = recordRun(*prepared, fleet, err);
  const std::string said = testing::readStream(err);
  std::fclose(err);

  EXPECT_FALSE(record.reported);
  EXPECT_NE(said.find("cannot write report " + json.string()), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(temporary));
  // The failed write must leave the directory and its contents untouched.
  EXPECT_TRUE(fs::is_directory(json / "keep"));
}

}  // namespace
}  // namespace cfgsnap::fleet
