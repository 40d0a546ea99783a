// cfgsnap-fleet's log lines against cfgsnap's own: in a network namespace of
// this test's own, a simulated fleet answers on port 161 of several
// loopback addresses; cfgsnap -l saves each switch, cfgsnap-fleet saves them
// all, and every line must match cfgsnap's character for character after
// the stamp. Without the right to make a namespace the test skips, and
// fails under CI=true.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/fleet_program.h"
#include "support/sim_fleet.h"

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;

bool underCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs cfgsnap with the arguments, its standard output into `out`; gives
// the child's pid.
pid_t startCfgsnap(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<std::string> words = {CFGSNAP_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return child;
}

// "yyyy/MM/dd HH:mm:ss Switch AGENT ..." split after the stamp.
const std::regex kStamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (Switch (\S+) .*\n))");

TEST(FleetAgainstCfgsnap, PrintsCfgsnapsLogLinesCharacterForCharacter) {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (underCi()) FAIL() << "cannot make a network namespace: " << std::strerror(errno);
    GTEST_SKIP() << "cannot make a network namespace (" << std::strerror(errno)
                 << "); this test needs root or CAP_SYS_ADMIN";
  }
  // A new namespace has only lo, and it is down.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &request), 0);
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &request), 0);
  ::close(fd);

  // Behaviours that answer both tools alike, whichever asks first.
  const std::vector<std::string> scripts = {"saves",    "fails=3",   "fails=13", "fails=20",
                                            "fails=21", "fails=0",   "fails=22", "fails=-7",
                                            "refuses",  "refuses=16"};
  std::vector<testing::SimSwitch> switches;
  std::vector<std::string> agents;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    std::string error;
    const auto behaviour = testing::parseSimBehaviour(scripts[i], error);
    ASSERT_TRUE(behaviour) << error;
    agents.push_back("127.3.0." + std::to_string(i + 1));
    switches.push_back({agents.back(), *behaviour});
  }
  testing::SimFleet fleet(switches, 161);
  fleet.start();
  // Not an address, and never looked up as a name: no answer at once.
  agents.push_back("255.255.255.255");

  const fs::path dir =
      fs::temp_directory_path() / ("cfgsnap-fleet-vs-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string inventory;
  std::vector<pid_t> children;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const std::string file = "dir/sw" + std::to_string(i) + ".cfg";
    inventory += agents[i] + " private " + file + "\n";
    children.push_back(
        startCfgsnap({agents[i], "private", "10.0.0.5", file, "-l"}, dir / std::to_string(i)));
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
  std::ofstream(inventoryPath) << inventory;
  fs::permissions(inventoryPath, fs::perms::owner_read | fs::perms::owner_write);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  const std::string path = inventoryPath.string();
  const char* argv[] = {"cfgsnap-fleet", "--tftp-server", "10.0.0.5", "--pause-ms", "50",
                        path.c_str()};
  const int code = runFleetProgram(6, argv, out, err, stdin);
  EXPECT_EQ(code, 1);
  std::rewind(out);
  std::map<std::string, std::string> seen;
  char buffer[512];
  for (std::size_t i = 0; i < agents.size() && std::fgets(buffer, sizeof buffer, out); ++i) {
    const std::string line = buffer;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kStamped)) << line;
    seen[match[2].str()] = match[1].str();
  }
  std::fclose(out);
  std::fclose(err);
  fs::remove_all(dir);
  EXPECT_EQ(seen.size(), agents.size());
  for (const auto& [agent, line] : expected) {
    SCOPED_TRACE(agent);
    EXPECT_EQ(seen[agent], line);
  }
}

}  // namespace
}  // namespace cfgsnap::fleet
