// Tests of prepareRun: the refusals before anything is sent, each with its
// exit code and reason, and what a prepared run holds.
#include "fleet/run_prepare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fleet/run_lock.h"
#include "fleet/system.h"
#include "support/file_text.h"
#include "support/fleet_program_run.h"
#include "support/scratch_dir.h"
#include "tftp/file_sink.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif
#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;

using Prepared = testing::PreparedFleet;

// `input` becomes the program's standard input, which an inventory named "-" is read from.
Prepared prepare(const std::vector<std::string>& args, const std::string& input = "") {
  return testing::prepareFleet(args, input);
}

class RunPrepareTest : public ::testing::Test {
 protected:
  const testing::ScratchDir scratch_{"cfgsnap-fleet-prepare-"};
  const fs::path& dir_ = scratch_.path();
};

TEST_F(RunPrepareTest, RefusesWithTheExitCodeAndReasonAndOpensNothing) {
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "10.1.0.1 public\n");
  // Nothing may make this path's parent: each refusal that names it must stop before creating
  // anything.
  const std::string missing = (dir_ / "no-such-dir" / "file").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::string onOut;
    std::string onErr;
  };
  // Help goes to stdout with exit 0; every other case exits 2 with its reason on stderr and
  // nothing on stdout.
  const std::vector<Case> cases = {
      {"help", {"--help"}, "", 0, "--parallel", ""},
      {"unknown option", {"--bogus", inventory}, "", 2, "", "--bogus"},
      {"no inventory file", {"--tftp-server", "10.0.0.5", (dir_ / "none").string()}, "", 2, "",
       "cannot read inventory"},
      {"bad inventory line", {"--tftp-server", "10.0.0.5", "-"}, "10.1.0.1\n", 2, "", "-:1"},
      {"log file cannot be opened", {"--tftp-server", "10.0.0.5", "--log", missing, inventory},
       "", 2, "", "cannot open log file " + missing},
      {"report cannot be made", {"--tftp-server", "10.0.0.5", "--json", missing, inventory}, "",
       2, "", "cannot write report"},
      {"a stale age without a unit", {"--receive", missing, "--listen", "127.0.0.1:0",
        "--stale-after", "48", inventory}, "", 2, "", "--stale-after: not a duration"},
      {"a stale age in weeks", {"--receive", missing, "--listen", "127.0.0.1:0",
        "--stale-after", "2w", inventory}, "", 2, "", "--stale-after: not a duration"},
      {"a stale age of zero", {"--receive", missing, "--listen", "127.0.0.1:0",
        "--stale-after", "0h", inventory}, "", 2, "", "--stale-after: not a duration"},
      {"a stale age without the receiver", {"--tftp-server", "10.0.0.5",
        "--stale-after", "2d", inventory}, "", 2, "", "--stale-after requires --receive"},
      {"a shrink over a hundred percent", {"--receive", missing, "--listen", "127.0.0.1:0",
        "--max-shrink", "101", inventory}, "", 2, "", "--max-shrink"},
      {"an accepted shrink of a switch not in the inventory",
       {"--receive", missing, "--listen", "127.0.0.1:0", "--accept-shrink", "10.1.0.2",
        inventory}, "", 2, "", "--accept-shrink: no switch 10.1.0.2 in the inventory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Prepared prepared = prepare(c.args, c.input);
    // A refusal never yields a run.
    EXPECT_EQ(prepared.preparation.run, nullptr);
    EXPECT_EQ(prepared.preparation.exitCode, c.exitCode);
    if (c.onOut.empty()) {
      EXPECT_EQ(prepared.out, "");
    } else {
      EXPECT_NE(prepared.out.find(c.onOut), std::string::npos) << prepared.out;
    }
    if (c.onErr.empty()) {
      EXPECT_EQ(prepared.err, "");
    } else {
      EXPECT_NE(prepared.err.find(c.onErr), std::string::npos) << prepared.err;
    }
  }
  // No case made the missing directory, whether the path was the log, the report or the receive
  // directory.
  EXPECT_FALSE(fs::exists(dir_ / "no-such-dir"));
}

// The profiles are checked before the inventory, and the inventory's
// @NAME against them: each refusal stops the run with exit 2 before a
// file is made, and none quotes a community.
TEST_F(RunPrepareTest, ProfilesAndTheirNamesRefuseTheRunBeforeAnythingIsMade) {
  const std::string profiles = (dir_ / "profiles.toml").string();
  const std::string inventory = (dir_ / "inventory").string();
  const std::string json = (dir_ / "report.json").string();
  struct Case {
    const char* name;
    std::string profilesText;
    std::string inventoryText;
    std::vector<std::string> extra;
    std::string onErr;
  };
  // The method on the profiles' third line is unknown, so the error points at :3; profile names in
  // the inventory are matched only once the profiles parse.
  const std::vector<Case> cases = {
      {"malformed profiles", "[campus]\ncommunity = \"TOPSECRET\"\nmethod = \"fast\"\n",
       "10.1.0.1 @campus\n", {"--profiles", profiles}, profiles + ":3: unknown method"},
      {"unknown profile", "[campus]\ncommunity = \"TOPSECRET\"\n", "10.1.0.1 @core\n",
       {"--profiles", profiles}, inventory + ":1: unknown profile core"},
      {"@NAME without --profiles", "", "10.1.0.1 public\n10.1.0.2 @campus\n", {},
       inventory + ":2: profile campus named, but no --profiles file was given"},
      {"copy-table needs the server's address",
       "[campus]\ncommunity = \"TOPSECRET\"\nmethod = \"auto\"\n", "10.1.0.1 @campus\n",
       {"--profiles", profiles, "--tftp-server", "no-such-host.invalid"},
       "TFTP server no-such-host.invalid does not resolve to an address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writePrivateFile(profiles, c.profilesText);
    testing::writePrivateFile(inventory, c.inventoryText);
    std::vector<std::string> args = {"--json", json};
    // A case that names its own server is not given the default one as well.
    if (std::find(c.extra.begin(), c.extra.end(), "--tftp-server") == c.extra.end()) {
      args.insert(args.end(), {"--tftp-server", "10.0.0.5"});
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(inventory);
    const Prepared prepared = prepare(args);
    EXPECT_EQ(prepared.preparation.run, nullptr);
    EXPECT_EQ(prepared.preparation.exitCode, 2);
    EXPECT_NE(prepared.err.find(c.onErr), std::string::npos) << prepared.err;
    // The community TOPSECRET never appears in what is said.
    EXPECT_EQ(prepared.err.find("SECRET"), std::string::npos) << prepared.err;
    // Stdout stays empty, and the count below finds only the two files written here, so neither
    // the report nor its temporary was made.
    EXPECT_EQ(prepared.out, "");
    // The profiles and the inventory, and nothing the run made.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  }
}

#ifndef _WIN32
TEST_F(RunPrepareTest, AProfilesFileOthersMayReadRefusesTheRun) {
  const std::string profiles = (dir_ / "profiles.toml").string();
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(profiles, "[campus]\ncommunity = \"TOPSECRET\"\n");
  testing::writePrivateFile(inventory, "10.1.0.1 @campus\n");
  // Readable by group and others; the refusal says how to make the file private.
  ASSERT_EQ(::chmod(profiles.c_str(), 0644), 0);
  const Prepared prepared =
      prepare({"--tftp-server", "10.0.0.5", "--profiles", profiles, inventory});
  EXPECT_EQ(prepared.preparation.run, nullptr);
  EXPECT_EQ(prepared.preparation.exitCode, 2);
  EXPECT_NE(prepared.err.find("chmod 600 " + profiles), std::string::npos) << prepared.err;
}
#endif

// Each switch is reached as its line says; the server's address is looked
// up once, only when a switch needs it for copy-table.
TEST_F(RunPrepareTest, APreparedRunHoldsEachSwitchsProfileAndTheServersAddress) {
  const std::string profiles = (dir_ / "profiles.toml").string();
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(
      profiles, "[campus]\nsnmp = \"2c\"\ncommunity = \"s3cret\"\nmethod = \"copy-table\"\n"
                "port = 1161\n");
  testing::writePrivateFile(inventory, "10.1.0.1 public\n10.1.0.2 @campus\n");
  struct Case {
    const char* name;
    std::string server;
    std::vector<std::uint8_t> octets;
  };
  // IPv6 as its 16 octets: fd, 00, then thirteen zero octets, then 05.
  const std::vector<Case> cases = {
      {"IPv4", "10.0.0.5", {10, 0, 0, 5}},
      {"IPv6", "fd00::5", {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Prepared prepared =
        prepare({"--tftp-server", c.server, "--profiles", profiles, inventory});
    ASSERT_NE(prepared.preparation.run, nullptr) << prepared.err;
    const PreparedRun& run = *prepared.preparation.run;
    ASSERT_EQ(run.reach.size(), 2u);
    // A plain "address community" line gets no profile name, SNMP v1 and method kTftpGroup.
    EXPECT_EQ(run.reach[0].name, "");
    EXPECT_EQ(run.reach[0].snmp, SnmpVersion::kV1);
    EXPECT_EQ(run.reach[0].community, "public");
    EXPECT_EQ(run.reach[0].method, save::MethodKind::kTftpGroup);
    EXPECT_EQ(run.reach[1].name, "campus");
    EXPECT_EQ(run.reach[1].snmp, SnmpVersion::kV2c);
    EXPECT_EQ(run.reach[1].method, save::MethodKind::kCopyTable);
    EXPECT_EQ(run.reach[1].port, std::optional<std::uint16_t>(1161));
    // The server's address is resolved into raw octets, 4 for IPv4 and 16 for IPv6, while each
    // order keeps the name as given.
    EXPECT_EQ(run.settings.tftpServerAddress, c.octets);
    EXPECT_EQ(run.orders[1].tftpServer, c.server);
  }
  // Plain lines alone never look the server up: its name may be one only
  // the switches resolve, as always.
  testing::writePrivateFile(inventory, "10.1.0.1 public\n");
  // A .invalid name never resolves; a run of plain lines is still prepared, with no address looked
  // up.
  const Prepared plain = prepare({"--tftp-server", "no-such-host.invalid", inventory});
  ASSERT_NE(plain.preparation.run, nullptr) << plain.err;
  EXPECT_TRUE(plain.preparation.run->settings.tftpServerAddress.empty());
}

// With the receiver, names it would refuse or that would clash in DIR stop
// the run at the inventory, with their line, before DIR is even made; sent
// to another TFTP server, the same names are that server's business.
TEST_F(RunPrepareTest, WithTheReceiverNamesItWouldRefuseRefuseTheInventory) {
  struct Case {
    const char* name;
    std::string inventory;
    std::string onErr;
  };
  const std::vector<Case> cases = {
      {"climbs out of DIR", "10.1.0.1 public ../up.cfg\n", ":1: "},
      {"absolute", "10.1.0.1 public /etc/sw.cfg\n", ":1: "},
      {"empty component", "10.1.0.1 public a//b.cfg\n", ":1: "},
      {"file and directory", "10.1.0.1 public a\n10.1.0.2 public a/b\n", ":2: "},
      {"only the case differs", "10.1.0.1 public SW1.cfg\n10.1.0.2 public sw1.cfg\n", ":2: "},
      {"the run lock", "10.1.0.1 public .cfgsnap-fleet.lock\n", ":1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path inventory = dir_ / "inv";
    testing::writePrivateFile(inventory, c.inventory);
    const fs::path received = dir_ / "received";
    // Removed each round so that the check below shows the refusal made no directory.
    fs::remove_all(received);
    const Prepared prepared =
        prepare({"--receive", received.string(), "--listen", "127.0.0.1:0", inventory.string()});
    EXPECT_EQ(prepared.preparation.run, nullptr);
    EXPECT_EQ(prepared.preparation.exitCode, 2);
    EXPECT_NE(prepared.err.find(inventory.string() + c.onErr), std::string::npos)
        << prepared.err;
    EXPECT_FALSE(fs::exists(received));

    // The same inventory is accepted when the configs are sent to another server.
    const Prepared elsewhere = prepare({"--tftp-server", "10.0.0.5", inventory.string()});
    EXPECT_NE(elsewhere.preparation.run, nullptr) << elsewhere.err;
  }
}

TEST_F(RunPrepareTest, APreparedRunHoldsTheOrdersTheFilesAndTheReceiver) {
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "10.1.0.1 public\n10.1.0.2 private sw2.cfg\n");
  const fs::path received = dir_ / "received";
  const fs::path log = dir_ / "fleet.log";
  const fs::path json = dir_ / "report.json";
  const Prepared prepared =
      prepare({"--receive", received.string(), "--listen", "127.0.0.1:0", "--parallel", "7",
               "--log", log.string(), "--json", json.string(), inventory});
  ASSERT_NE(prepared.preparation.run, nullptr) << prepared.err;
  EXPECT_EQ(prepared.err, "");
  const PreparedRun& run = *prepared.preparation.run;
  ASSERT_EQ(run.orders.size(), 2u);
  EXPECT_EQ(run.orders[0].agent, "10.1.0.1");
  // With the receiver, each switch is told to send to the --listen address.
  EXPECT_EQ(run.orders[0].tftpServer, "127.0.0.1");
  EXPECT_EQ(run.orders[1].community, "private");
  EXPECT_EQ(run.orders[1].fileName, "sw2.cfg");
  // No more in flight than there are switches.
  EXPECT_EQ(run.settings.parallel, 2u);
  EXPECT_NE(run.log, nullptr);
  EXPECT_TRUE(fs::is_directory(received));
  ASSERT_NE(run.receiver, nullptr);
  // settings.receiver points at the receiver the run owns.
  EXPECT_EQ(run.settings.receiver, run.receiver.get());
  ASSERT_TRUE(run.report.has_value());
  // The report is first written to a temporary; the --json path itself does not exist yet.
  EXPECT_TRUE(fs::exists(run.report->temporaryPath()));
  EXPECT_FALSE(fs::exists(json));
}

TEST_F(RunPrepareTest, ARunThatGoesWithoutItsReportLeavesNoTemporary) {
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "10.1.0.1 public\n");
  std::string temporary;
  {
    // Prepared in an inner scope so that the run is destroyed at its end.
    const Prepared prepared = prepare(
        {"--tftp-server", "10.0.0.5", "--json", (dir_ / "report.json").string(), inventory});
    ASSERT_NE(prepared.preparation.run, nullptr) << prepared.err;
    temporary = prepared.preparation.run->report->temporaryPath();
    EXPECT_TRUE(fs::exists(temporary));
  }
  // Destroying an unfinished run removes the report's temporary and never makes the report.
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_FALSE(fs::exists(dir_ / "report.json"));
}

#ifndef _WIN32
TEST_F(RunPrepareTest, TheLogFileIsNeverReachedThroughALinkAndOthersCannotReadIt) {
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "10.1.0.1 public\n");
  const fs::path victim = dir_ / "victim";
  testing::writePrivateFile(victim, "untouched\n");
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    const fs::path log = dir_ / (dangling ? "dangling.log" : "linked.log");
    // A link to a file and a dangling link are both refused: the victim is not written and the
    // link's target is not created.
    fs::create_symlink(dangling ? dir_ / "nowhere" : victim, log);
    const Prepared prepared = prepare({"--tftp-server", "10.0.0.5", "--log", log.string(), inventory});
    EXPECT_EQ(prepared.preparation.run, nullptr);
    EXPECT_EQ(prepared.preparation.exitCode, 2);
    EXPECT_NE(prepared.err.find("cannot open log file " + log.string() + ": "), std::string::npos)
        << prepared.err;
    EXPECT_EQ(testing::readFile(victim), "untouched\n");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  }

  const fs::path log = dir_ / "fleet.log";
  // umask 0 so that the mode seen is the one the program asks for, not one narrowed by the test's
  // umask; restored at once.
  const mode_t previous = ::umask(0);
  const Prepared prepared = prepare({"--tftp-server", "10.0.0.5", "--log", log.string(), inventory});
  ::umask(previous);
  ASSERT_NE(prepared.preparation.run, nullptr) << prepared.err;
  struct stat status {};
  ASSERT_EQ(::stat(log.c_str(), &status), 0);
  // 0640: the owner reads and writes, the group reads, others get nothing.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}
#endif

TEST_F(RunPrepareTest, ASecondRunOnTheSameDirectoryIsRefusedAtOnceNamingTheHolder) {
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "10.1.0.1 public\n");
  const fs::path received = dir_ / "received";
  const fs::path json = dir_ / "report.json";
  fs::create_directory(received);
  std::string error;
  // This process holds the lock, so the refusal names its own process id.
  const std::unique_ptr<RunLock> held = RunLock::acquire(received.string(), error);
  ASSERT_NE(held, nullptr) << error;
  const std::vector<std::string> args = {"--receive", received.string(), "--listen",
                                         "127.0.0.1:0", "--json", json.string(), inventory};
  const auto started = std::chrono::steady_clock::now();
  const Prepared refused = prepare(args);
  // Refused within a second, without waiting for the lock.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(refused.preparation.run, nullptr);
  EXPECT_EQ(refused.preparation.exitCode, 2);
  const std::string holder = "cfgsnap-fleet: " + received.string() +
                             " is in use by another cfgsnap-fleet run (process " +
                             std::to_string(processId()) + ", started ";
  EXPECT_EQ(refused.err.rfind(holder, 0), 0u) << refused.err;
  EXPECT_FALSE(fs::exists(json));
  // No ".tmp." name in dir_: the report's temporary was not made either.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos);
  }

  // A prepared run holds the lock until it goes.
  const fs::path other = dir_ / "other";
  const std::vector<std::string> otherArgs = {"--receive", other.string(), "--listen",
                                              "127.0.0.1:0", inventory};
  {
    // first holds the lock on "other" as long as it lives; a second prepare from the same process
    // is refused.
    const Prepared first = prepare(otherArgs);
    ASSERT_NE(first.preparation.run, nullptr) << first.err;
    const Prepared second = prepare(otherArgs);
    EXPECT_EQ(second.preparation.exitCode, 2);
    EXPECT_NE(second.err.find("is in use by another cfgsnap-fleet run (process " +
                              std::to_string(processId())),
              std::string::npos)
        << second.err;
  }
  // Once first is gone at the end of the scope, the lock is free again.
  const Prepared after = prepare(otherArgs);
  EXPECT_NE(after.preparation.run, nullptr) << after.err;
}

// Runs on two DIRs may share one --raw directory, where each removes the
// temporaries it finds at its start: the raw directory is locked as well,
// so that neither removes the other's uploads in flight.
TEST_F(RunPrepareTest, ARunWhoseRawDirectoryIsInUseIsRefusedAndTouchesNothingThere) {
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "10.1.0.1 public\n");
  const fs::path raw = dir_ / "raw";
  // Two sites with different receive directories sharing one raw directory.
  const auto argsFor = [&](const char* site) {
    return std::vector<std::string>{"--receive", (dir_ / site).string(), "--raw", raw.string(),
                                    "--listen",  "127.0.0.1:0",          inventory};
  };
  const Prepared first = prepare(argsFor("north"));
  ASSERT_NE(first.preparation.run, nullptr) << first.err;
  // An upload of the first run's, on its way.
  const fs::path inFlight = raw / tftp::temporaryFileName("sw1.cfg");
  testing::writePrivateFile(inFlight, "arriving\n");
  // south's receive directory is free, but first holds the lock on raw.
  const Prepared second = prepare(argsFor("south"));
  EXPECT_EQ(second.preparation.run, nullptr);
  EXPECT_EQ(second.preparation.exitCode, 2);
  EXPECT_NE(second.err.find("cfgsnap-fleet: " + raw.string() +
                            " is in use by another cfgsnap-fleet run (process " +
                            std::to_string(processId())),
            std::string::npos)
      << second.err;
  // The refused run left first's upload in raw untouched.
  EXPECT_TRUE(fs::exists(inFlight));
}

TEST_F(RunPrepareTest, TheTemporariesAnEarlierRunLeftAreRemovedAndSaid) {
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "10.1.0.1 public\n");
  const fs::path received = dir_ / "received";
  fs::create_directories(received / "site");
  fs::create_directories(received / ".git");
  // Receiver temporary names at the top and in a subdirectory; both are removed.
  const std::vector<fs::path> leftovers = {received / tftp::temporaryFileName("sw1.cfg"),
                                           received / "site" / tftp::temporaryFileName("sw2.cfg")};
  // A finished config, a name that only looks like a part file, and a temporary-named file under
  // .git: all three are left alone.
  const std::vector<fs::path> kept = {received / "sw1.cfg", received / ".sw3.cfg.part-x",
                                      received / ".git" / tftp::temporaryFileName("HEAD")};
  for (const fs::path& path : leftovers) testing::writePrivateFile(path, "half a config");
  // The probe file of a run killed just after it made it.
  const fs::path probe = received / ".cfgsnap-fleet-probe.tmp.0123456789abcdef";
  testing::writePrivateFile(probe, "");
  // A probe name with a short suffix, and the full probe name one level down, both kept; only the
  // top-level probe with its 16-character suffix goes.
  const std::vector<fs::path> alsoKept = {received / ".cfgsnap-fleet-probe.tmp.01234",
                                          received / "site" / probe.filename()};
  for (const fs::path& path : alsoKept) testing::writePrivateFile(path, "keep");
  for (const fs::path& path : kept) testing::writePrivateFile(path, "keep");
  const Prepared prepared =
      prepare({"--receive", received.string(), "--listen", "127.0.0.1:0", inventory});
  ASSERT_NE(prepared.preparation.run, nullptr) << prepared.err;
  // The count is 2, the two leftovers; the probe is removed without being counted.
  EXPECT_EQ(prepared.err, "cfgsnap-fleet: removed 2 temporary files an earlier run left in " +
                              received.string() + "\n");
  for (const fs::path& path : leftovers) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(fs::exists(path));
  }
  for (const fs::path& path : kept) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(testing::readFile(path), "keep");
  }
  EXPECT_FALSE(fs::exists(probe));
  for (const fs::path& path : alsoKept) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(testing::readFile(path), "keep");
  }
}

#ifndef _WIN32
TEST_F(RunPrepareTest, AMissingReceiveDirectoryIsMadeForItsOwnerAlone) {
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "10.1.0.1 public\n");
  // Two levels are missing: a and received.
  const fs::path received = dir_ / "a" / "received";
  // umask 0 again, so the mode seen below is what the program chose.
  const mode_t previous = ::umask(0);
  const Prepared prepared =
      prepare({"--receive", received.string(), "--listen", "127.0.0.1:0", inventory});
  ::umask(previous);
  ASSERT_NE(prepared.preparation.run, nullptr) << prepared.err;
  struct stat status {};
  ASSERT_EQ(::stat(received.c_str(), &status), 0);
  // 0700: only the owner may enter or list the directory.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  // Nothing of the probe is left.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(received)) {
    left.push_back(entry.path().filename().string());
  }
  // The lock file is the only name left in it.
  EXPECT_EQ(left, std::vector<std::string>{".cfgsnap-fleet.lock"});
}
#endif

#ifdef __linux__
// Runs prepareRun in a child whose mount namespace has `readOnly` mounted
// read-only over itself; gives its exit code (the run's, or 100 + where the
// mount failed) and its stderr in `err`.
int prepareOnReadOnly(const fs::path& readOnly, const std::vector<std::string>& args,
                      const fs::path& err) {
  const pid_t child = ::fork();
  if (child == 0) {
    // A new mount namespace, so the mounts below are seen by this child alone.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(101);
    // Making / private recursively keeps the later remount from propagating back into the parent's
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(102);
    // A bind of the directory onto itself gives a mount that can then be remounted read-only on
    // its own.
    if (::mount(readOnly.c_str(), readOnly.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(103);
    if (::mount(nullptr, readOnly.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
        0) {
      ::_exit(104);
    }
    // Only prepareRun runs, so nothing is sent to a switch; `err` must lie outside readOnly, or it
    // cannot be opened and the child exits 105.
    std::vector<const char*> argv = {"cfgsnap-fleet"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::FILE* errFile = std::fopen(err.c_str(), "w");
    if (errFile == nullptr) ::_exit(105);
    // The child exits 0 when a run was prepared, else with the preparation's exit code.
    const Preparation preparation =
        prepareRun(static_cast<int>(argv.size()), argv.data(), stdout, errFile, stdin);
    std::fclose(errFile);
    ::_exit(preparation.run ? 0 : preparation.exitCode);
  }
  int status = 0;
  // -1 when the wait fails or the child did not exit normally.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(RunPrepareTest, AReceiveDirectoryThatCannotBeWrittenIsRefusedBeforeAnythingIsSent) {
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "10.1.0.1 public\n");
  const fs::path received = dir_ / "received";
  fs::create_directory(received);
  // The lock file exists already, as after an earlier run: only the probe
  // can tell that nothing can be written.
  testing::writePrivateFile(received / ".cfgsnap-fleet.lock", "");
  // Exit codes 101 to 104 mean the namespace or a mount could not be made here, and the test is
  // skipped.
  const int code = prepareOnReadOnly(
      received, {"--receive", received.string(), "--listen", "127.0.0.1:0", inventory},
      dir_ / "err");
  if (code >= 101 && code <= 104) GTEST_SKIP() << "no private mount namespace (" << code << ")";
  EXPECT_EQ(code, 2);
  // The lock file, opened for writing, already tells.
  const std::string said = testing::readFile(dir_ / "err");
  EXPECT_EQ(said.rfind("cfgsnap-fleet: ", 0), 0u) << said;
  EXPECT_NE(said.find(received.string()), std::string::npos) << said;
  // The reason is the system's text for a write on a read-only file system.
  EXPECT_NE(said.find("Read-only file system"), std::string::npos) << said;
}

// Sets the immutable attribute on a directory for as long as it lives: no
// name can be made in it, root included, while the files already there can
// still be written.
class Immutable {
 public:
  // Opened with O_CLOEXEC, so no child started meanwhile inherits the descriptor.
  explicit Immutable(const fs::path& directory)
      : descriptor_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // The current flags are saved first so that the destructor can put them back.
    if (descriptor_ >= 0 && ::ioctl(descriptor_, FS_IOC_GETFLAGS, &flags_) == 0) {
      int set = flags_ | FS_IMMUTABLE_FL;
      // held_ stays false when the attribute cannot be set, and the test then skips.
      held_ = ::ioctl(descriptor_, FS_IOC_SETFLAGS, &set) == 0;
    }
  }
  ~Immutable() {
    // The old flags are restored only if this object set the attribute, before the descriptor is
    // closed.
    if (held_) ::ioctl(descriptor_, FS_IOC_SETFLAGS, &flags_);
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  // Not copyable, so the flags are restored and the descriptor closed only once.
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool held() const { return held_; }

 private:
  int descriptor_;
  int flags_ = 0;
  bool held_ = false;
};

TEST_F(RunPrepareTest, AReceiveDirectoryWhereNoFileCanBeMadeIsRefusedByTheProbe) {
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "10.1.0.1 public\n");
  const fs::path received = dir_ / "received";
  fs::create_directory(received);
  // The lock file already exists and stays writable under the attribute, so only a new file, the
  // probe, can fail.
  testing::writePrivateFile(received / ".cfgsnap-fleet.lock", "");
  const fs::path json = dir_ / "report.json";
  Prepared prepared;
  {
    // The attribute is held only in this scope, so it is cleared before the checks and before the
    // scratch directory is removed.
    const Immutable immutable(received);
    if (!immutable.held()) GTEST_SKIP() << "this file system has no immutable attribute";
    prepared = prepare({"--receive", received.string(), "--listen", "127.0.0.1:0", "--json",
                        json.string(), inventory});
  }
  EXPECT_EQ(prepared.preparation.run, nullptr);
  EXPECT_EQ(prepared.preparation.exitCode, 2);
  // EPERM, from trying to make a name in an immutable directory.
  EXPECT_EQ(prepared.err, "cfgsnap-fleet: cannot write into " + received.string() +
                              ": Operation not permitted\n");
  // The report is not made either.
  EXPECT_FALSE(fs::exists(json));
}
#endif

}  // namespace
}  // namespace cfgsnap::fleet
