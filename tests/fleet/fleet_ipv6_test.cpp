// IPv6 agents, for cfgsnap-fleet and for cfgsnap itself. In network and
// mount namespaces of this test's own, simulated switches answer on port
// 161 of ::1 and of unique-local addresses on a dummy interface, beside one
// IPv4 switch; /etc/hosts is replaced (for this process and its children
// alone) by one that names an address IPv6 alone. Without the right to make
// namespaces the test skips, and fails under CI=true.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/file_text.h"
#include "support/fleet_program_run.h"
#include "support/private_network.h"
#include "support/scratch_dir.h"
#include "support/sim_fleet.h"
#include "transport/agent_address.h"

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;

using testing::readFile;
using testing::simSwitch;

class Ipv6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::enterPrivateNetwork(CLONE_NEWNS));
    if (IsSkipped()) return;
    // Mounts made here must not reach the host's namespace.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    // The unique-local addresses go on a dummy interface; a kernel without
    // dummy interfaces (some sandboxes) gets them on lo, still in this
    // namespace alone.
    ASSERT_EQ(std::system("dev=lo"
                          " && if ip link add d0 type dummy 2>/dev/null;"
                          " then ip link set d0 up && dev=d0; fi"
                          " && ip -6 addr add fd00:cf::1/64 dev $dev nodad"
                          " && ip -6 addr add fd00:cf::2/64 dev $dev nodad"
                          " && ip -6 addr add fd00:cf::3/64 dev $dev nodad"),
              0);
    // A name with an IPv6 address alone, and one with both families.
    std::ofstream(dir_ / "hosts") << "127.0.0.1 localhost\n"
                                  << "fd00:cf::2 sw-v6-only\n"
                                  << "127.1.0.1 sw-both\nfd00:cf::1 sw-both\n";
    ASSERT_EQ(::mount((dir_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    hostsMounted_ = true;
  }

  void TearDown() override {
    // The next test's namespaces start as copies of this one's.
    if (hostsMounted_) ::umount2("/etc/hosts", MNT_DETACH);
  }

  const testing::ScratchDir scratch_{"cfgsnap-ipv6-"};
  const fs::path& dir_ = scratch_.path();
  bool hostsMounted_ = false;
};

TEST_F(Ipv6Test, AgentTextResolvesIpv4FirstThenIpv6) {
  struct Case {
    const char* text;
    bool resolves;
    bool ipv6;
  };
  // sw-both has both families: IPv4 is taken, as before IPv6 existed.
  for (const Case& c :
       {Case{"127.1.0.1", true, false}, Case{"127.1", true, false}, Case{"sw-both", true, false},
        Case{"::1", true, true}, Case{"fd00:cf::3", true, true}, Case{"sw-v6-only", true, true},
        Case{"255.255.255.255", false, false}, Case{"", false, false},
        Case{"fd00:cf::1::2", false, false}}) {
    SCOPED_TRACE(c.text);
    const auto address = transport::resolveAgentAddress(c.text);
    ASSERT_EQ(address.has_value(), c.resolves);
    if (address) {
      EXPECT_EQ(std::holds_alternative<transport::Ipv6Address>(*address), c.ipv6);
    }
  }
  const auto v6only = transport::resolveAgentAddress("sw-v6-only");
  ASSERT_TRUE(v6only);
  const auto& octets = std::get<transport::Ipv6Address>(*v6only).octets;
  EXPECT_EQ(octets[0], 0xfd);
  EXPECT_EQ(octets[2], 0x00);
  EXPECT_EQ(octets[3], 0xcf);
  EXPECT_EQ(octets[15], 0x02);
  // A failed lookup leaves the IPv4 lookup's code, as before.
  static_cast<void>(transport::lookUpName("nosuchhost.invalid"));
  const int ipv4Code = transport::lastSocketError();
  EXPECT_FALSE(transport::resolveAgentAddress("nosuchhost.invalid"));
  EXPECT_EQ(transport::lastSocketError(), ipv4Code);
}

TEST_F(Ipv6Test, FleetAndCfgsnapSaveIpv6AgentsAndTheFleetIgnoresAnotherSwitchsAddress) {
  // fd00:cf::3 answers from fd00:cf::1's address: the fleet must not take
  // that for its answer.
  std::vector<testing::SimSwitch> switches = {
      simSwitch("::1", "saves=1"), simSwitch("fd00:cf::1", "fails=3"),
      simSwitch("fd00:cf::2", "saves"), simSwitch("fd00:cf::3", "saves:from=1"),
      simSwitch("127.1.0.1", "saves")};
  testing::SimFleet fleet(switches, 161);
  fleet.start();

  const fs::path inventory = dir_ / "inventory";
  testing::writePrivateFile(inventory,
                            "::1 private\nfd00:cf::1 private\nsw-v6-only private\n"
                            "fd00:cf::3 private\n127.1.0.1 private\n");
  const fs::path jsonPath = dir_ / "report.json";
  EXPECT_EQ(testing::runFleet({"--tftp-server", "10.0.0.5", "--pause-ms", "50", "--timeout-ms",
                               "2000", "--json", jsonPath.string(), inventory.string()})
                .exitCode,
            1);

  const nlohmann::json report = nlohmann::json::parse(readFile(jsonPath));
  const std::vector<std::pair<std::string, std::string>> expected = {{"::1", "saved"},
                                                                     {"fd00:cf::1", "failed"},
                                                                     {"sw-v6-only", "saved"},
                                                                     {"fd00:cf::3", "no-answer"},
                                                                     {"127.1.0.1", "saved"}};
  ASSERT_EQ(report["switches"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    const nlohmann::json& entry = report["switches"][i];
    EXPECT_EQ(entry["agent"], expected[i].first);
    EXPECT_EQ(entry["outcome"], expected[i].second);
    // Every switch was asked, on its own address.
    EXPECT_FALSE(fleet.requests(i).empty());
  }
  EXPECT_EQ(report["switches"][1]["result"], 3);

  // cfgsnap alone, with its real pause, on ::1 and on a name with IPv6
  // alone; IPv6 text and names fit its 29-character limit as IPv4 does.
  const std::vector<std::vector<std::string>> runs = {
      {"::1", "private", "10.0.0.5", "a.cfg", "-l"},
      {"sw-v6-only", "private", "10.0.0.5", "b.cfg", "-l"},
      {"fd00:cf::1", "private", "10.0.0.5", "c.cfg", "-l"}};
  std::vector<pid_t> children;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    children.push_back(
        testing::startWithOutput(CFGSNAP_BINARY, runs[i], dir_ / ("cfgsnap" + std::to_string(i))));
  }
  std::vector<int> codes;
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    codes.push_back(WEXITSTATUS(status));
  }
  const std::string saved0 = readFile(dir_ / "cfgsnap0");
  const std::string saved1 = readFile(dir_ / "cfgsnap1");
  const std::string failed2 = readFile(dir_ / "cfgsnap2");
  EXPECT_EQ(codes[0], 0) << saved0;
  EXPECT_NE(saved0.find(" Switch ::1 Config saved to TFTP server 10.0.0.5 as a.cfg"),
            std::string::npos)
      << saved0;
  EXPECT_EQ(codes[1], 0) << saved1;
  EXPECT_NE(saved1.find(" Switch sw-v6-only Config saved to TFTP server 10.0.0.5 as b.cfg"),
            std::string::npos)
      << saved1;
  EXPECT_NE(codes[2], 0) << failed2;
  EXPECT_NE(failed2.find(" Switch fd00:cf::1 "), std::string::npos) << failed2;
  EXPECT_EQ(failed2.find("Config saved"), std::string::npos) << failed2;
}

}  // namespace
}  // namespace cfgsnap::fleet
