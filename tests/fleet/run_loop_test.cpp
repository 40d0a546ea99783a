// Tests of RunLoop against a simulated fleet on loopback: every switch
// saved on the prepared loop, each log line on stdout and in the log file,
// and --quiet.
#include "fleet/run_loop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fleet/run_prepare.h"
#include "support/file_text.h"
#include "support/scratch_dir.h"
#include "support/sim_fleet.h"

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;
using testing::SimFleet;
using testing::simSwitch;

class RunLoopTest : public ::testing::Test {
 protected:
  std::unique_ptr<PreparedRun> prepare(std::uint16_t port, const std::vector<std::string>& extra) {
    const std::string inventory = (dir_ / "inventory").string();
    testing::writePrivateFile(inventory, "127.1.40.1 public\n127.1.40.2 public\n");
    std::vector<std::string> args = {"cfgsnap-fleet", "--tftp-server", "10.0.0.5",
                                     "--agent-port",  std::to_string(port),
                                     "--pause-ms",    "20",
                                     "--timeout-ms",  "2000",
                                     "--log",         log().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(inventory);
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::FILE* err = std::tmpfile();
    Preparation preparation =
        prepareRun(static_cast<int>(argv.size()), argv.data(), stdout, err, stdin);
    errors_ = testing::readStream(err);
    std::fclose(err);
    return std::move(preparation.run);
  }

  fs::path log() const { return dir_ / "fleet.log"; }

  const testing::ScratchDir scratch_{"cfgsnap-fleet-loop-"};
  const fs::path& dir_ = scratch_.path();
  std::string errors_;
};

TEST_F(RunLoopTest, SavesEverySwitchAndWritesEachLogLineToStdoutAndTheLog) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "--quiet" : "not quiet");
    SimFleet fleet({simSwitch("127.1.40.1", "saves=1"), simSwitch("127.1.40.2", "fails=20")});
    fleet.start();
    fs::remove(log());
    std::unique_ptr<PreparedRun> prepared =
        prepare(fleet.port(), quiet ? std::vector<std::string>{"--quiet"} : std::vector<std::string>{});
    ASSERT_NE(prepared, nullptr) << errors_;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    {
      RunLoop loop(*prepared, out, err);
      loop.run();
      EXPECT_FALSE(loop.abandoned());
      ASSERT_EQ(loop.fleet().records().size(), 2u);
      EXPECT_TRUE(loop.fleet().allDone());
      EXPECT_TRUE(isSaved(loop.fleet().records()[0]));
      EXPECT_FALSE(isSaved(loop.fleet().records()[1]));
    }
    prepared->log.reset();
    const std::string shown = testing::readStream(out);
    const std::string said = testing::readStream(err);
    std::fclose(out);
    std::fclose(err);
    const std::string logged = testing::readFile(log());
    EXPECT_EQ(said, "");
    EXPECT_NE(logged.find("Switch 127.1.40.1 Config saved"), std::string::npos) << logged;
    EXPECT_NE(logged.find("127.1.40.2"), std::string::npos) << logged;
    EXPECT_EQ(shown, quiet ? "" : logged);
  }
}

}  // namespace
}  // namespace cfgsnap::fleet
