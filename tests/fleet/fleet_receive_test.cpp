// Tests of cfgsnap-fleet --receive against a simulated fleet whose switches
// upload their configurations by TFTP to the fleet's own receiver on
// loopback: verified saves with size and SHA-256, the switches whose file
// never arrives (no upload, another name, another address), the grace after
// result 2, and, with --git, the history across runs read back with git.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <cstdlib>
#endif

#include "fleet/options.h"
#include "support/file_text.h"
#include "support/fleet_program_run.h"
#include "support/scratch_dir.h"
#include "support/sim_fleet.h"
#include "tftp/sha256.h"

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::readFile;
using testing::runFleet;
using testing::simConfiguration;
using testing::SimFleet;
using testing::simSwitch;
using testing::SimSwitch;

std::string sha256Of(const std::string& text) {
  tftp::Sha256 digest;
  digest.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return digest.hexDigest();
}

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freePort() {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

class FleetReceiveTest : public ::testing::Test {
 protected:
  std::string writeInventory(const std::vector<std::string>& agents) {
    const fs::path path = dir_ / "inventory";
    std::string text;
    for (const std::string& agent : agents) text += agent + " " + community_ + "\n";
    testing::writePrivateFile(path, text);
    return path.string();
  }

  // Runs the fleet against `fleet` with the receiver on 127.0.0.1 and the
  // switches' uploads pointed at it; tries again on another port when the
  // chosen one was taken meanwhile.
  ProgramRun runReceiving(SimFleet& fleet, const std::vector<std::string>& agents,
                          std::vector<std::string> extra) {
    const std::string inventory = writeInventory(agents);
    for (int attempt = 0;; ++attempt) {
      const std::uint16_t port = freePort();
      fleet.uploadTo(port);
      std::vector<std::string> args = {"--receive",    received().string(),
                                       "--listen",     "127.0.0.1:" + std::to_string(port),
                                       "--agent-port", std::to_string(fleet.port()),
                                       "--pause-ms",   "20",
                                       "--timeout-ms", "2000",
                                       "--bound-ms",   "3000",
                                       "--json",       json().string()};
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back(inventory);
      ProgramRun run = runFleet(args);
      if (run.exitCode == 2 && run.err.find("cannot receive") != std::string::npos && attempt < 5) {
        continue;
      }
      return run;
    }
  }

  fs::path received() const { return dir_ / site_; }
  fs::path json() const { return dir_ / "report.json"; }
  nlohmann::json readReport() const { return nlohmann::json::parse(readFile(json())); }

  const testing::ScratchDir scratch_{"cfgsnap-fleet-receive-"};
  const fs::path& dir_ = scratch_.path();
  // The receive directory's name: one per site where a test runs several.
  std::string site_ = "configs";
  std::string community_ = "public";
};

TEST_F(FleetReceiveTest, EverySwitchSavedAndItsFileVerifiedByteForByte) {
  // Sizes: under a block, an exact multiple of 512 (an empty last block),
  // and 196 blocks.
  const std::vector<std::pair<std::string, std::size_t>> switches = {
      {"127.1.30.1", 3000}, {"127.1.30.2", 1024}, {"127.1.30.3", 100'000}};
  SimFleet fleet({simSwitch("127.1.30.1", "saves=1:upload=3000"),
                  simSwitch("127.1.30.2", "saves:upload=1024"),
                  simSwitch("127.1.30.3", "saves:upload=100000:seed=7")});
  fleet.start();
  const ProgramRun run = runReceiving(fleet, {"127.1.30.1", "127.1.30.2", "127.1.30.3"}, {});

  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("Summary: 3 switches, 3 saved, 0 not saved"), std::string::npos)
      << run.out;
  const nlohmann::json report = readReport();
  EXPECT_EQ(report["counts"]["saved"], 3);
  EXPECT_EQ(report["counts"]["no-file"], 0);
  EXPECT_EQ(report["options"]["tftpServer"], "127.0.0.1");
  EXPECT_EQ(report["refusedUploads"]["count"], 0);
  for (std::size_t i = 0; i < switches.size(); ++i) {
    const auto& [agent, size] = switches[i];
    SCOPED_TRACE(agent);
    const std::string expected = simConfiguration(agent, size, i == 2 ? 7 : 0);
    EXPECT_EQ(fleet.upload(i), testing::SimUpload::kCompleted);
    EXPECT_EQ(readFile(received() / (agent + ".cfg")), expected);
    const nlohmann::json& entry = report["switches"][i];
    EXPECT_EQ(entry["outcome"], "saved");
    ASSERT_TRUE(entry["upload"].is_object()) << entry.dump();
    EXPECT_EQ(entry["upload"]["size"], size);
    EXPECT_EQ(entry["upload"]["sha256"], sha256Of(expected));
    EXPECT_EQ(entry["upload"]["blockSize"], 512);
    EXPECT_EQ(entry["upload"]["netascii"], false);
    EXPECT_GE(entry["upload"]["seconds"].get<double>(), 0.0);
    EXPECT_EQ(entry["uploadFailure"], nullptr);
    // The summary names it with its size, block size and digest.
    const std::regex line("  " + agent + R"( \()" + agent + R"(\.cfg\): )" + std::to_string(size) +
                          R"( octets, \d+\.\d{3} s, block size 512, sha256 )" + sha256Of(expected) +
                          "\n");
    EXPECT_TRUE(std::regex_search(run.out, line)) << run.out;
  }
  // Only the final files: no temporary copies left behind (beside the run
  // lock's file and the state across runs, which stay for the next run).
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(received())) {
    if (entry.path().filename() != ".cfgsnap-fleet.lock" && entry.path().filename() != ".cfgsnap")
      ++files;
  }
  EXPECT_EQ(files, switches.size());
  EXPECT_TRUE(fs::is_regular_file(received() / ".cfgsnap-fleet.lock"));
  EXPECT_TRUE(fs::is_regular_file(received() / ".cfgsnap" / "state.json"));
}

TEST_F(FleetReceiveTest, ASwitchThatReportsSavedWithoutItsFileEndsAsNoFile) {
  const auto grace = std::chrono::milliseconds(3000);
  SimFleet fleet({
      // Uploads only after it said 2, well within the grace: saved.
      simSwitch("127.1.31.1", "saves:upload=2000:uploadafter=300"),
      // Never uploads.
      simSwitch("127.1.31.2", "saves"),
      // Uploads under another name: refused.
      simSwitch("127.1.31.3", "saves:upload=2000:uploadas=other.cfg"),
      // Its upload leaves from another switch's address: refused.
      simSwitch("127.1.31.4", "saves:upload=2000:uploadfrom=4"),
      simSwitch("127.1.31.5", "fails=20"),
  });
  fleet.start();
  const auto started = std::chrono::steady_clock::now();
  const ProgramRun run =
      runReceiving(fleet, {"127.1.31.1", "127.1.31.2", "127.1.31.3", "127.1.31.4", "127.1.31.5"},
                   {"--upload-grace-ms", std::to_string(grace.count())});
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(run.exitCode, 1);
  EXPECT_GE(took, grace);
  const std::string noFile =
      " attempt to save config to TFTP server 127.0.0.1 as %s.cfg: Switch reported saved, but no "
      "file arrived\n";
  for (const std::string agent : {"127.1.31.2", "127.1.31.3", "127.1.31.4"}) {
    SCOPED_TRACE(agent);
    char line[256];
    std::snprintf(line, sizeof line, noFile.c_str(), agent.c_str());
    EXPECT_NE(run.out.find("Switch " + agent + line), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  " + agent + " (" + agent +
                           ".cfg): no-file: Switch reported saved, but no file arrived\n"),
              std::string::npos)
        << run.out;
    EXPECT_FALSE(fs::exists(received() / (agent + ".cfg")));
  }
  EXPECT_NE(run.out.find("Switch 127.1.31.1 Config saved to TFTP server 127.0.0.1"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(received() / "other.cfg"));
  // Both refusals are told on stderr.
  EXPECT_NE(run.err.find("refused a TFTP write request from 127.1.31.3 for other.cfg"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("refused a TFTP write request from 127.1.31.5 for 127.1.31.4.cfg"),
            std::string::npos)
      << run.err;

  const nlohmann::json report = readReport();
  EXPECT_EQ(report["counts"]["saved"], 1);
  EXPECT_EQ(report["counts"]["no-file"], 3);
  EXPECT_EQ(report["counts"]["failed"], 1);
  EXPECT_EQ(report["refusedUploads"]["count"], 2);
  const std::vector<std::string> outcomes = {"saved", "no-file", "no-file", "no-file", "failed"};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    const nlohmann::json& entry = report["switches"][i];
    EXPECT_EQ(entry["outcome"], outcomes[i]);
    EXPECT_EQ(entry["upload"].is_object(), i == 0) << entry.dump();
    if (outcomes[i] == "no-file") {
      EXPECT_EQ(entry["result"], 2);
      EXPECT_EQ(entry["text"], "Switch reported saved, but no file arrived");
    }
  }
  EXPECT_EQ(report["switches"][0]["upload"]["size"], 2000);
}

TEST_F(FleetReceiveTest, AnUploadAfterItsSwitchHasFinishedIsRefused) {
  SimFleet fleet({
      // Says 2, and starts its upload only long after the grace has ended
      // it as no-file.
      simSwitch("127.1.34.1", "saves:upload=2000:uploadafter=1000"),
      // Keeps the run, and so the receiver, going past that upload.
      simSwitch("127.1.34.2", "busy"),
  });
  fleet.start();
  const ProgramRun run =
      runReceiving(fleet, {"127.1.34.1", "127.1.34.2"}, {"--upload-grace-ms", "300"});

  EXPECT_EQ(run.exitCode, 1);
  EXPECT_FALSE(fs::exists(received() / "127.1.34.1.cfg"));
  EXPECT_NE(run.err.find("refused a TFTP write request from 127.1.34.1 for 127.1.34.1.cfg: no "
                         "upload of this file is expected from this address"),
            std::string::npos)
      << run.err;
  const nlohmann::json report = readReport();
  EXPECT_EQ(report["switches"][0]["outcome"], "no-file");
  EXPECT_EQ(report["switches"][1]["outcome"], "in-progress");
  EXPECT_EQ(report["refusedUploads"]["count"], 1);
}

TEST_F(FleetReceiveTest, ListenAndTftpServerOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--receive", "d", "x"}, "--tftp-server is required when --listen names no one address"},
      {{"--receive", "d", "--listen", "[::]:69", "x"}, "--tftp-server is required"},
      {{"--receive", "d", "--listen", "localhost:69", "x"}, "--listen"},
      {{"--receive", "d", "--listen", "127.0.0.1:70000", "x"}, "--listen"},
      {{"--listen", "127.0.0.1", "--tftp-server", "a", "x"}, "--receive"},
      {{"x"}, "--tftp-server is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.message);
    const ProgramRun run = runFleet(c.args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // --help tells whether this build keeps a history in git.
  const ProgramRun help = runFleet({"--help"});
  EXPECT_EQ(help.exitCode, 0);
#ifdef CFGSNAP_HAVE_GIT
  EXPECT_NE(help.out.find("--git"), std::string::npos) << help.out;
#else
  EXPECT_NE(help.out.find("This build has no git support: --git is not available."),
            std::string::npos)
      << help.out;
  EXPECT_EQ(runFleet({"--receive", "d", "--listen", "127.0.0.1", "--git", "x"}).exitCode, 2);
#endif

  std::string address;
  std::uint16_t port = 69;
  ASSERT_TRUE(splitListen("[::1]:6969", address, port));
  EXPECT_EQ(address, "::1");
  EXPECT_EQ(port, 6969);
  port = 69;
  ASSERT_TRUE(splitListen("::1", address, port));
  EXPECT_EQ(port, 69);
  ASSERT_TRUE(splitListen("127.0.0.1", address, port));
  EXPECT_EQ(port, 69);
  EXPECT_FALSE(splitListen("127.0.0.1:", address, port));
  EXPECT_FALSE(splitListen("[::1", address, port));
}

#if defined(CFGSNAP_HAVE_GIT) && !defined(_WIN32)
// The output of a git command run in `repository`.
std::string git(const fs::path& repository, const std::string& arguments) {
  const std::string command = "git -C '" + repository.string() + "' " + arguments + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run git");
  std::string text;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, got);
  ::pclose(pipe);
  return text;
}

TEST_F(FleetReceiveTest, GitKeepsOneCommitPerRunOfWhatChanged) {
  ::setenv("CFGSNAP_GIT_EMAIL", "fleet@example.invalid", 1);
  const std::vector<std::string> agents = {"127.1.32.1", "127.1.32.2", "127.1.32.3"};
  const auto runWith = [&](const std::vector<std::string>& scripts) {
    std::vector<SimSwitch> switches;
    for (std::size_t i = 0; i < agents.size(); ++i)
      switches.push_back(simSwitch(agents[i], scripts[i]));
    SimFleet fleet(switches);
    fleet.start();
    return runReceiving(fleet, agents, {"--git", "--upload-grace-ms", "1000"});
  };
  const auto changedOf = [](const nlohmann::json& report) {
    std::vector<bool> changed;
    for (const auto& entry : report["switches"]) changed.push_back(entry["changed"].get<bool>());
    return changed;
  };

  // First run: the repository is made, and every file goes in.
  ProgramRun run = runWith({"saves:upload=700", "saves:upload=1500", "saves:upload=900"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(git(received(), "rev-list --count HEAD"), "1\n");
  EXPECT_EQ(git(received(), "show --name-only --format= HEAD"),
            "127.1.32.1.cfg\n127.1.32.2.cfg\n127.1.32.3.cfg\n");
  EXPECT_EQ(git(received(), "log -1 --format=%an/%ae/%cn"),
            "cfgsnap-fleet/fleet@example.invalid/cfgsnap-fleet\n");
  EXPECT_EQ(git(received(), "show HEAD:127.1.32.2.cfg"), simConfiguration(agents[1], 1500, 0));
  nlohmann::json report = readReport();
  EXPECT_EQ(changedOf(report), std::vector<bool>({true, true, true}));
  const std::string first = git(received(), "rev-parse HEAD");
  EXPECT_EQ(report["history"]["commit"].get<std::string>() + "\n", first);
  EXPECT_NE(run.out.find("Changed since the last run:\n  127.1.32.1 (127.1.32.1.cfg)\n"),
            std::string::npos)
      << run.out;
  // Nothing else is left in the work tree: no stray or temporary files.
  EXPECT_EQ(git(received(), "status --porcelain"), "");

  // Second run, the same configurations: no commit, nothing changed.
  run = runWith({"saves:upload=700", "saves:upload=1500", "saves:upload=900"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(git(received(), "rev-parse HEAD"), first);
  report = readReport();
  EXPECT_EQ(changedOf(report), std::vector<bool>({false, false, false}));
  EXPECT_EQ(report["history"]["commit"], nullptr);
  EXPECT_NE(run.out.find("Changed since the last run: none\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("History: no commit (nothing changed)\n"), std::string::npos);

  // Third run: one configuration changed and one switch failed. The commit
  // holds only the change; the failed switch's last good copy stays.
  run = runWith({"saves:upload=700", "saves:upload=1500:seed=1", "fails=20"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(git(received(), "rev-list --count HEAD"), "2\n");
  EXPECT_EQ(git(received(), "show --name-only --format= HEAD"), "127.1.32.2.cfg\n");
  EXPECT_EQ(git(received(), "show HEAD:127.1.32.2.cfg"), simConfiguration(agents[1], 1500, 1));
  EXPECT_EQ(git(received(), "show HEAD:127.1.32.3.cfg"), simConfiguration(agents[2], 900, 0));
  const std::string message = git(received(), "log -1 --format=%B");
  EXPECT_NE(message.find("1 changed, 2 saved, 1 failed"), std::string::npos) << message;
  EXPECT_NE(message.find("Changed:\n  127.1.32.2 (127.1.32.2.cfg)\n\nSaved:\n  127.1.32.1 "
                         "(127.1.32.1.cfg)\n  127.1.32.2 (127.1.32.2.cfg)\n\nFailed:\n  "
                         "127.1.32.3 (127.1.32.3.cfg): failed\n"),
            std::string::npos)
      << message;
  report = readReport();
  EXPECT_EQ(changedOf(report), std::vector<bool>({false, true, false}));
  EXPECT_EQ(report["history"]["commit"].get<std::string>() + "\n",
            git(received(), "rev-parse HEAD"));
}

// The lines NAME=VALUE of `env` output whose name starts with CFGSNAP_.
std::string cfgsnapVariables(const std::string& env) {
  std::string kept;
  std::size_t at = 0;
  while (at < env.size()) {
    std::size_t end = env.find('\n', at);
    if (end == std::string::npos) end = env.size();
    const std::string line = env.substr(at, end - at);
    if (line.starts_with("CFGSNAP_") && !line.starts_with("CFGSNAP_GIT_EMAIL")) kept += line + "\n";
    at = end + 1;
  }
  return kept;
}

TEST_F(FleetReceiveTest, PushNotifyAndMetricsAfterTheCommit) {
  community_ = "c0mmunity-s3cret";
  const fs::path central = dir_ / "central.git";
  ASSERT_EQ(git(dir_, "init -q --bare '" + central.string() + "'"), "");
  const std::vector<std::string> agents = {"127.1.77.1", "127.1.77.2"};
  const auto runWith = [&](const std::vector<std::string>& scripts, const std::string& remote) {
    std::vector<SimSwitch> switches;
    for (std::size_t i = 0; i < agents.size(); ++i)
      switches.push_back(simSwitch(agents[i], scripts[i]));
    SimFleet fleet(switches);
    fleet.start();
    fs::remove(dir_ / "env");
    return runReceiving(
        fleet, agents,
        {"--git", "--upload-grace-ms", "1000", "--git-push", remote, "--git-branch", "site-a",
         "--metrics", (dir_ / "fleet.prom").string(), "--notify",
         "env | sort > '" + (dir_ / "env").string() + "'; cat \"$CFGSNAP_REPORT\" > '" +
             (dir_ / "notified.json").string() + "'; echo hook-ran"});
  };

  // First run: committed, pushed, told, measured.
  ProgramRun run = runWith({"saves:upload=700", "saves:upload=900"}, central.string());
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string head = git(received(), "rev-parse HEAD");
  EXPECT_EQ(git(central, "rev-list site-a"), git(received(), "rev-list HEAD"));
  EXPECT_NE(run.out.find("History pushed to " + central.string() + " (branch site-a)\n"),
            std::string::npos)
      << run.out;
  nlohmann::json report = readReport();
  EXPECT_EQ(report["history"]["push"],
            nlohmann::json({{"remote", central.string()}, {"branch", "site-a"}, {"pushed", true},
                            {"error", nullptr}}));
  const std::string env = readFile(dir_ / "env");
  EXPECT_EQ(cfgsnapVariables(env), "CFGSNAP_CHANGED=2\nCFGSNAP_COMMIT=" + head +
                                       "CFGSNAP_EXIT=0\nCFGSNAP_FAILED=0\n"
                                       "CFGSNAP_NOT_FINISHED=0\nCFGSNAP_REPORT=" +
                                       json().string() + "\nCFGSNAP_SAVED=2\n");
  EXPECT_EQ(readFile(dir_ / "notified.json"), readFile(json()));
  EXPECT_NE(run.err.find("hook-ran\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("hook-ran"), std::string::npos);
  // No secret reaches the hook, its report or the metrics.
  for (const fs::path& file : {dir_ / "env", dir_ / "notified.json", dir_ / "fleet.prom"}) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(readFile(file).find(community_), std::string::npos);
  }
  const std::string metrics = readFile(dir_ / "fleet.prom");
  EXPECT_NE(metrics.find("\ncfgsnap_fleet_switches{outcome=\"saved\"} 2\n"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("\ncfgsnap_fleet_changed 2\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\ncfgsnap_fleet_received_bytes 1600\n"), std::string::npos) << metrics;

  // Second run: nothing changed and every switch saved: no hook.
  run = runWith({"saves:upload=700", "saves:upload=900"}, central.string());
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_FALSE(fs::exists(dir_ / "env"));

  // Third run: a change, and the central repository away. The commit
  // stays, the run fails, the hook is told so.
  const fs::path away = dir_ / "away.git";
  fs::rename(central, away);
  run = runWith({"saves:upload=700:seed=1", "saves:upload=900"}, central.string());
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const std::string pending = git(received(), "rev-parse HEAD");
  EXPECT_NE(pending, head);
  EXPECT_NE(run.err.find("the commits stay in " + received().string()), std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("History not pushed to " + central.string() + " (branch site-a): "),
            std::string::npos)
      << run.out;
  report = readReport();
  EXPECT_EQ(report["history"]["push"]["pushed"], false);
  EXPECT_TRUE(report["history"]["push"]["error"].is_string());
  EXPECT_NE(cfgsnapVariables(readFile(dir_ / "env")).find("CFGSNAP_EXIT=1\n"), std::string::npos);

  // Fourth run: back, nothing changed; the pending commit goes.
  fs::rename(away, central);
  run = runWith({"saves:upload=700:seed=1", "saves:upload=900"}, central.string());
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(git(received(), "rev-parse HEAD"), pending);
  EXPECT_EQ(git(central, "rev-parse site-a"), pending);
  EXPECT_EQ(git(central, "rev-list site-a"), git(received(), "rev-list HEAD"));
}

// Two sites, each with its own runner, inventory and history, push to one
// central repository: each to its own branch, which holds exactly that
// site's history, and neither disturbs the other's.
TEST_F(FleetReceiveTest, TwoSitesRunnersMeetInOneCentralRepositoryEachOnItsOwnBranch) {
  ::setenv("CFGSNAP_GIT_EMAIL", "fleet@example.invalid", 1);
  const fs::path central = dir_ / "central.git";
  ASSERT_EQ(git(dir_, "init -q --bare '" + central.string() + "'"), "");
  struct Site {
    std::string name;
    std::vector<std::string> agents;
  };
  const std::vector<Site> sites = {{"north", {"127.1.79.1", "127.1.79.2"}},
                                   {"south", {"127.1.79.3"}}};
  const auto runSite = [&](const Site& site, const char* script) {
    site_ = site.name;
    std::vector<SimSwitch> switches;
    for (const std::string& agent : site.agents) switches.push_back(simSwitch(agent, script));
    SimFleet fleet(switches);
    fleet.start();
    return runReceiving(fleet, site.agents,
                        {"--git", "--upload-grace-ms", "1000", "--git-push", central.string(),
                         "--git-branch", site.name});
  };
  // Each site twice, in turns, the second time with changed configurations.
  for (const char* script : {"saves:upload=700", "saves:upload=700:seed=1"}) {
    for (const Site& site : sites) {
      SCOPED_TRACE(site.name + " " + script);
      const ProgramRun run = runSite(site, script);
      ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_NE(run.out.find("History pushed to " + central.string() + " (branch " + site.name +
                             ")\n"),
                std::string::npos)
          << run.out;
    }
  }
  EXPECT_EQ(git(central, "for-each-ref '--format=%(refname)' refs/heads"),
            "refs/heads/north\nrefs/heads/south\n");
  for (const Site& site : sites) {
    SCOPED_TRACE(site.name);
    site_ = site.name;
    EXPECT_EQ(git(central, "rev-list " + site.name), git(received(), "rev-list HEAD"));
    EXPECT_EQ(git(central, "rev-list --count " + site.name), "2\n");
    std::string files;
    for (const std::string& agent : site.agents) files += agent + ".cfg\n";
    EXPECT_EQ(git(central, "ls-tree --name-only " + site.name), files);
    EXPECT_EQ(git(central, "show " + site.name + ":" + site.agents[0] + ".cfg"),
              simConfiguration(site.agents[0], 700, 1));
  }
}

TEST_F(FleetReceiveTest, PushOptionsRefusedBeforeTheRun) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const std::vector<Case> cases = {
      {{"--git-push", "/srv/c.git"}, "--git"},
      {{"--git", "--git-push", "https://central.example/c.git"}, "local path, a file:// URL"},
      {{"--git", "--git-push", "ssh://u:hunter2@central.example/c.git"}, "holds a password"},
      {{"--git", "--git-push", "/srv/c.git", "--git-branch", "a..b"}, "not a valid branch name"},
      {{"--git", "--git-branch", "a"}, "--git-push"},
      {{"--notify-always"}, "--notify"},
      {{"--notify-timeout", "5m"}, "--notify"},
      {{"--notify", "true", "--notify-timeout", "0s"}, "--notify-timeout: not a duration"},
      {{"--notify", "true", "--notify-timeout", "soon"}, "--notify-timeout: not a duration"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--receive", received().string(), "--listen", "127.0.0.1:1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("-");
    SCOPED_TRACE(c.args.back());
    const ProgramRun run = runFleet(args, "127.1.78.1 public\n");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << run.err;
  }
}

TEST_F(FleetReceiveTest, ASuspectFileNeverReplacesTheLastGoodCopyNorGoesIntoTheHistory) {
  ::setenv("CFGSNAP_GIT_EMAIL", "fleet@example.invalid", 1);
  const std::vector<std::string> agents = {"127.1.60.1", "127.1.60.2"};
  const auto runWith = [&](const std::vector<std::string>& scripts,
                           std::vector<std::string> extra = {}) {
    SimFleet fleet({simSwitch(agents[0], scripts[0]), simSwitch(agents[1], scripts[1])});
    fleet.start();
    extra.insert(extra.end(), {"--git", "--upload-grace-ms", "1000"});
    return runReceiving(fleet, agents, extra);
  };
  ProgramRun run = runWith({"saves:upload=2022", "saves:upload=2022"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string good = simConfiguration(agents[0], 2022, 0);
  ASSERT_EQ(readFile(received() / "127.1.60.1.cfg"), good);
  const std::string first = git(received(), "rev-parse HEAD");

  // The first switch's file comes back cut to a quarter, the second's
  // tiny: both are suspect and kept aside; the good copies and the history
  // stay as they were.
  run = runWith({"saves:upload=500:seed=1", "saves:upload=20:seed=1"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(readFile(received() / "127.1.60.1.cfg"), good);
  EXPECT_EQ(readFile(received() / "127.1.60.1.cfg.suspect"), simConfiguration(agents[0], 500, 1));
  EXPECT_EQ(readFile(received() / "127.1.60.2.cfg.suspect"), simConfiguration(agents[1], 20, 1));
  EXPECT_EQ(fs::status(received() / "127.1.60.1.cfg.suspect").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(git(received(), "rev-parse HEAD"), first) << "a suspect file was committed";
  EXPECT_EQ(git(received(), "status --porcelain"), "") << "the suspect files show in git";
  const std::string shrank =
      "Configuration arrived but is suspect: shrank by 75% against the last good copy (2022 to "
      "500 octets); kept as 127.1.60.1.cfg.suspect, the last good copy left in place";
  const std::string tiny =
      "Configuration arrived but is suspect: smaller than 64 octets (20 octets); kept as "
      "127.1.60.2.cfg.suspect, the last good copy left in place";
  nlohmann::json report = readReport();
  EXPECT_EQ(report["counts"]["suspect"], 2);
  EXPECT_EQ(report["counts"]["saved"], 0);
  EXPECT_EQ(report["switches"][0]["outcome"], "suspect");
  EXPECT_EQ(report["switches"][0]["text"], shrank);
  EXPECT_EQ(report["switches"][1]["text"], tiny);
  EXPECT_EQ(report["switches"][0]["changed"], false);
  EXPECT_NE(run.out.find("  127.1.60.1 (127.1.60.1.cfg): suspect: " + shrank + "\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  suspect         2\n"), std::string::npos) << run.out;
  // The log line says it too.
  EXPECT_NE(run.out.find(": " + shrank + "\n"), std::string::npos) << run.out;

  // Taken as good once on request: the cut file becomes the new baseline
  // and is committed; the other switch is still judged.
  run = runWith({"saves:upload=500:seed=1", "saves:upload=20:seed=1"},
                {"--accept-shrink", agents[0]});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(readFile(received() / "127.1.60.1.cfg"), simConfiguration(agents[0], 500, 1));
  EXPECT_EQ(git(received(), "show HEAD:127.1.60.1.cfg"), simConfiguration(agents[0], 500, 1));
  report = readReport();
  EXPECT_EQ(report["switches"][0]["outcome"], "saved");
  EXPECT_EQ(report["switches"][1]["outcome"], "suspect");

  // Against the new baseline the same size is good without the option.
  run = runWith({"saves:upload=500:seed=2", "saves:upload=2022"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;

  // An agent the inventory does not hold is refused before anything is sent.
  run = runWith({"saves:upload=500", "saves:upload=500"}, {"--accept-shrink", "127.1.60.9"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("--accept-shrink: no switch 127.1.60.9 in the inventory"),
            std::string::npos)
      << run.err;
}

TEST_F(FleetReceiveTest, TheStateAcrossRunsNamesTheSwitchesWithNoGoodSaveForTooLong) {
  const std::vector<std::string> agents = {"127.1.61.1", "127.1.61.2", "127.1.61.3"};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The first switch last saved three days ago, the second one day ago; the
  // third is new.
  fs::create_directories(received() / ".cfgsnap");
  testing::writePrivateFile(
      received() / ".cfgsnap" / "state.json",
      "{\"switches\": {\"127.1.61.1\": {\"firstSeenSeconds\": " + std::to_string(now - 900'000) +
          ", \"lastSuccessSeconds\": " + std::to_string(now - 3 * 86'400) +
          ", \"consecutiveFailures\": 4}, \"127.1.61.2\": {\"firstSeenSeconds\": " +
          std::to_string(now - 900'000) + ", \"lastSuccessSeconds\": " +
          std::to_string(now - 86'400) + "}}}");
  SimFleet fleet({simSwitch(agents[0], "fails=20"), simSwitch(agents[1], "fails=20"),
                  simSwitch(agents[2], "saves:upload=700")});
  fleet.start();
  ProgramRun run = runReceiving(fleet, agents, {"--git", "--stale-after", "2d"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("Stale (no good save for over 2d):\n  127.1.61.1\nWall time"),
            std::string::npos)
      << run.out;
  const nlohmann::json report = readReport();
  EXPECT_EQ(report["stale"], nlohmann::json::array({"127.1.61.1"}));
  EXPECT_EQ(report["options"]["staleAfter"], "2d");

  const nlohmann::json state =
      nlohmann::json::parse(readFile(received() / ".cfgsnap" / "state.json"));
  EXPECT_EQ(state["switches"]["127.1.61.1"]["consecutiveFailures"], 5);
  EXPECT_EQ(state["switches"]["127.1.61.1"]["lastSuccessSeconds"], now - 3 * 86'400);
  EXPECT_EQ(state["switches"]["127.1.61.2"]["consecutiveFailures"], 1);
  const nlohmann::json& third = state["switches"]["127.1.61.3"];
  EXPECT_EQ(third["consecutiveFailures"], 0);
  EXPECT_EQ(third["sha256"], sha256Of(simConfiguration(agents[2], 700, 0)));
  EXPECT_GE(third["lastSuccessSeconds"].get<std::int64_t>(), now - 5);
  EXPECT_EQ(fs::status(received() / ".cfgsnap" / "state.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Never a configuration of the history's.
  EXPECT_EQ(git(received(), "show --name-only --format= HEAD"), "127.1.61.3.cfg\n");
  EXPECT_EQ(git(received(), "status --porcelain"), "");

  // With the default of 48 hours the second switch is not stale yet.
  SimFleet again({simSwitch(agents[0], "fails=20"), simSwitch(agents[1], "fails=20"),
                  simSwitch(agents[2], "saves:upload=700")});
  again.start();
  run = runReceiving(again, agents, {});
  EXPECT_EQ(readReport()["stale"], nlohmann::json::array({"127.1.61.1"}));
  EXPECT_NE(run.out.find("Stale (no good save for over 48h):\n  127.1.61.1\n"), std::string::npos)
      << run.out;
}

TEST_F(FleetReceiveTest, WithMaskTheHistoryNeverHoldsTheSecretAndTheRawCopyDoes) {
  ::setenv("CFGSNAP_GIT_EMAIL", "fleet@example.invalid", 1);
  // The simulated configurations' "secret": the seed in each description.
  const fs::path rules = dir_ / "rules.toml";
  testing::writePrivateFile(rules,
                            "[seed]\npattern = '(description )seed-\\d+'\n"
                            "replace = '$1<removed>'\nmust-not-remain = 'seed-\\d'\n");
  const fs::path raw = dir_ / "raw";
  const std::vector<std::string> agents = {"127.1.62.1", "127.1.62.2"};
  SimFleet fleet({simSwitch(agents[0], "saves:upload=3000:seed=41"),
                  simSwitch(agents[1], "saves:upload=700:seed=42")});
  fleet.start();
  ProgramRun run = runReceiving(
      fleet, agents, {"--git", "--raw", raw.string(), "--mask", rules.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(agents[i]);
    const std::string file = agents[i] + ".cfg";
    const std::string original = simConfiguration(agents[i], i == 0 ? 3000 : 700, 41 + static_cast<int>(i));
    EXPECT_EQ(readFile(raw / file), original);
    const std::string kept = readFile(received() / file);
    EXPECT_EQ(kept.find("seed-4"), std::string::npos) << kept;
    EXPECT_NE(kept.find("description <removed>\n"), std::string::npos) << kept;
    EXPECT_EQ(git(received(), "show HEAD:" + file), kept);
  }
  EXPECT_EQ(git(received(), "log -p --all").find("seed-4"), std::string::npos);
  EXPECT_EQ(git(received(), "status --porcelain"), "");
  EXPECT_EQ(fs::status(raw).permissions() & fs::perms::all, fs::perms::owner_all);

  // Strict: a rule that misses a line the must-not-remain still finds. The
  // switch ends suspect, its file is neither kept in DIR nor committed.
  testing::writePrivateFile(rules,
                            "[seed]\npattern = '(port0 description )seed-\\d+'\n"
                            "replace = '$1<removed>'\nmust-not-remain = 'seed-\\d'\n");
  const std::string head = git(received(), "rev-parse HEAD");
  const std::string before = readFile(received() / (agents[0] + ".cfg"));
  SimFleet again({simSwitch(agents[0], "saves:upload=3000:seed=43"),
                  simSwitch(agents[1], "saves:upload=700:seed=42")});
  again.start();
  run = runReceiving(again, agents,
                     {"--git", "--raw", raw.string(), "--mask", rules.string(), "--mask-strict"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const nlohmann::json report = readReport();
  EXPECT_EQ(report["switches"][0]["outcome"], "suspect");
  EXPECT_EQ(report["switches"][0]["text"],
            "Configuration arrived but is suspect: unmasked secret; kept in the raw directory "
            "only, the last good copy left in place");
  EXPECT_EQ(readFile(received() / (agents[0] + ".cfg")), before);
  EXPECT_EQ(readFile(raw / (agents[0] + ".cfg")), simConfiguration(agents[0], 3000, 43));
  EXPECT_EQ(git(received(), "rev-parse HEAD"), head);
  EXPECT_EQ(git(received(), "log -p --all").find("seed-43"), std::string::npos);
  EXPECT_EQ(run.out.find("seed-43"), std::string::npos) << "a secret was printed";
}

TEST_F(FleetReceiveTest, TheRawDirectoryIsRefusedInsideOrAroundTheReceiveDirectory) {
  const std::string inventory = writeInventory({"127.1.62.9"});
  fs::create_directories(received());
  fs::create_directories(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const fs::path rules = dir_ / "rules.toml";
  testing::writePrivateFile(rules, "[a]\npattern = '('\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the same directory", {"--raw", received().string()}, "must lie outside"},
      {"inside it", {"--raw", (received() / "raw").string()}, "must lie outside"},
      {"around it", {"--raw", dir_.string()}, "must lie outside"},
      {"readable by the group", {"--raw", (dir_ / "open").string()}, "chmod 700"},
      {"rules that do not compile",
       {"--raw", (dir_ / "raw").string(), "--mask", rules.string()},
       "rule a, pattern: not a regular expression"},
      {"mask without raw", {"--mask", rules.string()}, "--mask requires --raw"},
      {"strict without mask", {"--raw", (dir_ / "raw").string(), "--mask-strict"},
       "--mask-strict requires --mask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--receive", received().string(), "--listen", "127.0.0.1:1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(inventory);
    const ProgramRun run = runFleet(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(received() / "raw"));
}

TEST_F(FleetReceiveTest, GitRefusesAFileNameInsideTheRepositoryMetadata) {
  SimFleet fleet({simSwitch("127.1.33.1", "saves:upload=100")});
  fleet.start();
  const fs::path path = dir_ / "inventory";
  testing::writePrivateFile(path, "127.1.33.1 public .git/hooks/post-commit\n");
  const ProgramRun run =
      runFleet({"--receive", received().string(), "--listen", "127.0.0.1:1", "--git",
                "--agent-port", std::to_string(fleet.port()), path.string()});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("would be written into the git repository's .git"), std::string::npos)
      << run.err;
  EXPECT_EQ(fleet.totalRequests(), 0u);
}
#endif

}  // namespace
}  // namespace cfgsnap::fleet
