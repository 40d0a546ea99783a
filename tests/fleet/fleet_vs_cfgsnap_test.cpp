// cfgsnap-fleet's log lines against cfgsnap's own: in a network namespace of
// this test's own, a simulated fleet answers on port 161 of several
// loopback addresses; cfgsnap -l saves each switch, cfgsnap-fleet saves them
// all, and every line must match cfgsnap's character for character after
// the stamp. Without the right to make a namespace the test skips, and
// fails under CI=true.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/file_text.h"
#include "support/fleet_program_run.h"
#include "support/private_network.h"
#include "support/scratch_dir.h"
#include "support/sim_fleet.h"

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;

using testing::readFile;

// "yyyy/MM/dd HH:mm:ss Switch AGENT ..." split after the stamp.
const std::regex kStamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (Switch (\S+) .*\n))");

TEST(FleetAgainstCfgsnap, PrintsCfgsnapsLogLinesCharacterForCharacter) {
  ASSERT_NO_FATAL_FAILURE(testing::enterPrivateNetwork());
  if (IsSkipped()) return;

  // Behaviours that answer both tools alike, whichever asks first.
  const std::vector<std::string> scripts = {"saves",    "fails=3",   "fails=13", "fails=20",
                                            "fails=21", "fails=0",   "fails=22", "fails=-7",
                                            "refuses",  "refuses=16"};
  std::vector<testing::SimSwitch> switches;
  std::vector<std::string> agents;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    agents.push_back("127.3.0." + std::to_string(i + 1));
    switches.push_back(testing::simSwitch(agents.back(), scripts[i]));
  }
  testing::SimFleet fleet(switches, 161);
  fleet.start();
  // Not an address, and never looked up as a name: no answer at once.
  agents.push_back("255.255.255.255");

  const testing::ScratchDir scratch("cfgsnap-fleet-vs-");
  const fs::path& dir = scratch.path();
  std::string inventory;
  std::vector<pid_t> children;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const std::string file = "dir/sw" + std::to_string(i) + ".cfg";
    inventory += agents[i] + " private " + file + "\n";
    children.push_back(testing::startWithOutput(
        CFGSNAP_BINARY, {agents[i], "private", "10.0.0.5", file, "-l"}, dir / std::to_string(i)));
  }
  std::map<std::string, std::string> expected;
  for (std::size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
    const std::string line = readFile(dir / std::to_string(i));
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kStamped)) << line;
    expected[match[2].str()] = match[1].str();
  }

  const fs::path inventoryPath = dir / "inventory";
  testing::writePrivateFile(inventoryPath, inventory);
  const testing::ProgramRun run =
      testing::runFleet({"--tftp-server", "10.0.0.5", "--pause-ms", "50", inventoryPath.string()});
  EXPECT_EQ(run.exitCode, 1);
  std::map<std::string, std::string> seen;
  std::istringstream lines(run.out);
  std::string printed;
  for (std::size_t i = 0; i < agents.size() && std::getline(lines, printed); ++i) {
    // The line end too, when there was one: kStamped asks for it.
    if (!lines.eof()) printed += '\n';
    std::smatch match;
    ASSERT_TRUE(std::regex_match(printed, match, kStamped)) << printed;
    seen[match[2].str()] = match[1].str();
  }
  EXPECT_EQ(seen.size(), agents.size());
  for (const auto& [agent, line] : expected) {
    SCOPED_TRACE(agent);
    EXPECT_EQ(seen[agent], line);
  }
}

}  // namespace
}  // namespace cfgsnap::fleet
