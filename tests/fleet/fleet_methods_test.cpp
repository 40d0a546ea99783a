// Tests of the driver on save methods and sessions, against switches
// scripted here on 127.0.0.1: a profile's version and port reach the wire,
// copy-table runs from createAndGo to destroy, auto falls back, a refusal
// reaches the report with its SNMP error, and an abandoned run destroys
// the rows it created.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fleet/fleet_run.h"
#include "fleet/report.h"
#include "save/auto_method.h"
#include "save/copy_table_method.h"
#include "save/save_requests.h"
#include "snmp/plain_pdu.h"
#include "support/file_text.h"
#include "support/fleet_program_run.h"
#include "support/scratch_dir.h"
#include "support/udp_test_socket.h"

namespace cfgsnap::fleet {
namespace {

using save::MethodKind;
using save::OutcomeKind;
using snmp::PlainPdu;
using std::chrono::milliseconds;
using testing::UdpTestSocket;
namespace fs = std::filesystem;

constexpr std::string_view kGroupPrefix = "1.3.6.1.4.1.9.5.1.5.";
const std::vector<std::uint8_t> kServer = {10, 0, 0, 5};

// A switch with the config-copy table and the TFTP group, as far as the
// tests need them, and what it saw.
struct TableSwitch {
  // The table.
  bool hasTable = true;
  std::int32_t refuseCreateWith = 0;  // Non-zero: the createAndGo's error-status...
  std::int32_t refuseCreateAt = 0;    // ... and error-index.
  int runningPolls = 1;               // Polls answered running(2) first.
  std::int32_t finalState = save::kStateSuccessful;
  std::int32_t failCause = 3;
  // The TFTP group.
  bool hasGroup = true;
  std::int32_t groupResult = 2;

  // Seen.
  std::vector<std::int32_t> versions;
  std::vector<std::string> communities;
  std::vector<std::int32_t> created;
  std::vector<std::int32_t> destroyed;
  std::vector<std::uint8_t> serverOctets;
  int statePolls = 0;
  int groupSets = 0;
};

std::optional<std::pair<int, std::int32_t>> tableCell(const std::string& oid) {
  const std::string prefix = std::string(save::kCopyTableOid) + ".";
  if (!oid.starts_with(prefix)) return std::nullopt;
  const std::string rest = oid.substr(prefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string::npos) return std::nullopt;
  return std::pair{std::stoi(rest.substr(0, dot)),
                   static_cast<std::int32_t>(std::stol(rest.substr(dot + 1)))};
}

PlainPdu response(const PlainPdu& request, std::int32_t status = 0, std::int32_t index = 0) {
  PlainPdu reply = request;
  reply.tag = snmp::kResponseTag;
  reply.errorStatus = status;
  reply.errorIndex = index;
  return reply;
}

// The switch's answer to one request; nothing for none.
std::optional<PlainPdu> answer(TableSwitch& sw, const snmp::CommunityMessage& message) {
  const PlainPdu& request = message.pdu;
  sw.versions.push_back(message.version);
  sw.communities.push_back(message.community);
  if (request.bindings.empty()) return std::nullopt;
  const std::string& oid = request.bindings.front().oid;
  const bool v1 = message.version == snmp::kVersion1;
  if (oid.starts_with(kGroupPrefix)) {
    if (!sw.hasGroup) return response(request, v1 ? snmp::kNoSuchName : snmp::kNotWritable, 1);
    if (request.tag == snmp::kSetRequestTag) {
      ++sw.groupSets;
      return response(request);
    }
    PlainPdu reply = response(request);
    reply.bindings.front().value = sw.groupResult;
    return reply;
  }
  const auto cell = tableCell(oid);
  if (!cell) return std::nullopt;
  if (!sw.hasTable) return response(request, v1 ? snmp::kNoSuchName : snmp::kNotWritable, 1);
  const auto [column, row] = *cell;
  if (request.tag == snmp::kSetRequestTag) {
    const auto& status = request.bindings.back();
    if (status.value == snmp::PlainValue(save::kRowDestroy)) {
      sw.destroyed.push_back(row);
      return response(request);
    }
    if (sw.refuseCreateWith != 0) {
      return response(request, sw.refuseCreateWith, sw.refuseCreateAt);
    }
    sw.created.push_back(row);
    for (const snmp::PlainBinding& binding : request.bindings) {
      if (tableCell(binding.oid)->first != save::kColumnServerAddress) continue;
      const auto* octets = std::get_if<std::string>(&binding.value);
      if (octets != nullptr) sw.serverOctets.assign(octets->begin(), octets->end());
    }
    return response(request);
  }
  PlainPdu reply = response(request);
  if (column == save::kColumnState) {
    ++sw.statePolls;
    reply.bindings.front().value =
        sw.statePolls <= sw.runningPolls ? save::kStateRunning : sw.finalState;
  } else if (column == save::kColumnFailCause) {
    reply.bindings.front().value = sw.failCause;
  }
  return reply;
}

// ScriptedAgent: a TableSwitch answering on 127.0.0.1, on a port of its own,
// from a thread of its own; its state is read under lock.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(TableSwitch sw, std::uint32_t address = UdpTestSocket::loopbackAddress(),
                         std::uint16_t port = 0)
      : address_(address), socket_(address, port), switch_(std::move(sw)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedAgent() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return socket_.port(); }
  // From now on, a save the switch accepts uploads a small configuration
  // by TFTP to this port on 127.0.0.1, from the switch's address.
  void uploadTo(std::uint16_t port) { uploadPort_ = port; }

  template <typename F>
  auto inspect(F f) {
    const std::lock_guard lock(mutex_);
    return f(switch_);
  }

  // Waits up to `limit` for `seen` to hold.
  template <typename F>
  bool waitFor(F seen, milliseconds limit = milliseconds(3000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (inspect(seen)) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return inspect(seen);
  }

 private:
  void serve() {
    while (!stop_) {
      if (!socket_.waitReadable(milliseconds(20))) continue;
      const std::optional<testing::PeerDatagram> datagram = socket_.receiveNow();
      if (!datagram) continue;
      const auto message = snmp::decodeCommunityMessage(datagram->octets);
      if (!message) continue;
      std::optional<PlainPdu> reply;
      {
        const std::lock_guard lock(mutex_);
        reply = answer(switch_, *message);
      }
      if (!reply) continue;
      if (uploadPort_ != 0 && reply->errorStatus == 0 && message->pdu.tag == snmp::kSetRequestTag) {
        upload(uploadedName(message->pdu));
      }
      const std::vector<std::uint8_t> octets =
          snmp::encodeCommunityMessage(message->version, message->community, *reply);
      socket_.sendTo(datagram->sourceAddress, datagram->sourcePort, octets);
    }
  }

  // The file name an accepted SetRequest asks for: the TFTP group's file
  // object or the table's column 6; empty for a destroy.
  static std::string uploadedName(const PlainPdu& request) {
    for (const snmp::PlainBinding& binding : request.bindings) {
      const auto cell = tableCell(binding.oid);
      if (binding.oid == save::kTftpFileOid ||
          (cell && cell->first == save::kColumnFileName)) {
        if (const auto* text = std::get_if<std::string>(&binding.value)) return *text;
      }
    }
    return {};
  }

  // One TFTP write (RFC 1350, octet mode) of a file under one block.
  void upload(const std::string& name) {
    if (name.empty()) return;
    const std::uint32_t server = UdpTestSocket::loopbackAddress();
    UdpTestSocket client(address_, 0);
    std::vector<std::uint8_t> request = {0, 2};
    request.insert(request.end(), name.begin(), name.end());
    for (const char c : std::string_view("\0octet\0", 7)) {
      request.push_back(static_cast<std::uint8_t>(c));
    }
    client.sendTo(server, uploadPort_, request);
    if (!client.waitReadable(milliseconds(2000))) return;
    const auto ack = client.receiveNow();
    if (!ack || ack->octets.size() < 4 || ack->octets[1] != 4) return;
    // Over the receiver's 64-octet floor for a good file.
    const std::string content =
        "hostname " + name + "\ninterface vlan 1\n description stand-in for the test\nend\n";
    std::vector<std::uint8_t> data = {0, 3, 0, 1};
    data.insert(data.end(), content.begin(), content.end());
    client.sendTo(server, ack->sourcePort, data);
    if (client.waitReadable(milliseconds(2000))) client.receiveNow();
  }

  std::uint32_t address_;
  std::atomic<std::uint16_t> uploadPort_{0};
  UdpTestSocket socket_;
  std::mutex mutex_;
  TableSwitch switch_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Profile profileOf(std::string name, SnmpVersion snmp, MethodKind method,
                  std::optional<std::uint16_t> port, std::string community = "c0mmunity-x") {
  Profile profile;
  profile.name = std::move(name);
  profile.snmp = snmp;
  profile.community = std::move(community);
  profile.method = method;
  profile.port = port;
  return profile;
}

FleetSettings settingsFor(std::uint16_t agentPort) {
  FleetSettings settings;
  settings.agentPort = agentPort;
  settings.save.receiveTimeout = milliseconds(400);
  settings.save.pause = milliseconds(10);
  settings.save.pollingBound = milliseconds(3000);
  settings.tftpServerAddress = kServer;
  return settings;
}

// Runs one switch at 127.0.0.1 reached as `profile`; `during` may act on
// the running fleet.
std::vector<SwitchRecord> runOne(const Profile& profile, FleetSettings settings,
                                 const std::function<void(FleetRun&)>& during = {}) {
  asio::io_context io;
  FleetRun fleet(io, {{"127.0.0.1", profile.community, "10.0.0.5", "sw.cfg"}}, std::move(settings),
                 {profile});
  fleet.start();
  if (during) during(fleet);
  io.run();
  return fleet.records();
}

nlohmann::ordered_json reportEntry(const std::vector<SwitchRecord>& records) {
  RunFacts facts;
  return reportJson(FleetOptions{}, facts, records)["switches"][0];
}

// A profile's SNMPv2c community goes out as a version 1 message, to the
// profile's port rather than the run's, with the TFTP group as today.
TEST(FleetMethods, AProfilesVersionCommunityAndPortReachTheWire) {
  ScriptedAgent agent(TableSwitch{});
  // The run's own port is one where nothing answers.
  const UdpTestSocket elsewhere(UdpTestSocket::loopbackAddress(), 0);
  const Profile profile =
      profileOf("campus", SnmpVersion::kV2c, MethodKind::kTftpGroup, agent.port(), "v2-s3cret");
  const auto records = runOne(profile, settingsFor(elsewhere.port()));
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].outcome);
  EXPECT_EQ(records[0].outcome->kind, OutcomeKind::kSaved);
  EXPECT_EQ(records[0].outcome->method, "tftp-group");
  agent.inspect([](const TableSwitch& sw) {
    EXPECT_EQ(sw.groupSets, 1);
    EXPECT_GE(sw.versions.size(), 2u);
    for (const std::int32_t version : sw.versions) EXPECT_EQ(version, snmp::kVersion2c);
    for (const std::string& community : sw.communities) EXPECT_EQ(community, "v2-s3cret");
    return 0;
  });
  const auto entry = reportEntry(records);
  EXPECT_EQ(entry["profile"], "campus");
  EXPECT_EQ(entry["method"], "tftp-group");
  EXPECT_FALSE(entry.contains("autoReason"));
  EXPECT_FALSE(entry.contains("snmpError"));
  EXPECT_FALSE(entry.contains("failCause"));
}

// copy-table from end to end: the row is created with the server's
// address, polled until successful, and destroyed; each run draws its own
// row index.
TEST(FleetMethods, CopyTableCreatesPollsAndDestroysItsRow) {
  std::vector<std::int32_t> rows;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    TableSwitch sw;
    sw.runningPolls = 2;
    ScriptedAgent agent(sw);
    const auto records =
        runOne(profileOf("table", SnmpVersion::kV2c, MethodKind::kCopyTable, agent.port()),
               settingsFor(agent.port()));
    ASSERT_TRUE(records[0].outcome);
    EXPECT_EQ(records[0].outcome->kind, OutcomeKind::kSaved);
    EXPECT_EQ(records[0].outcome->polls, 3);
    ASSERT_TRUE(agent.waitFor([](const TableSwitch& seen) { return !seen.destroyed.empty(); }));
    agent.inspect([&](const TableSwitch& seen) {
      EXPECT_EQ(seen.created.size(), 1u);
      EXPECT_EQ(seen.destroyed, seen.created);
      EXPECT_EQ(seen.serverOctets, kServer);
      EXPECT_GE(seen.created.at(0), 1);
      rows.push_back(seen.created.at(0));
      return 0;
    });
    const auto entry = reportEntry(records);
    EXPECT_EQ(entry["outcome"], "saved");
    EXPECT_EQ(entry["method"], "copy-table");
    EXPECT_FALSE(entry.contains("failCause"));
  }
  // Two draws from 2^31 - 1 rows agree only by a fault (or once in two
  // thousand million runs).
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0], rows[1]);
}

TEST(FleetMethods, AFailedCopyNamesItsFailCause) {
  TableSwitch sw;
  sw.finalState = save::kStateFailed;
  sw.failCause = 2;
  ScriptedAgent agent(sw);
  const auto records =
      runOne(profileOf("table", SnmpVersion::kV1, MethodKind::kCopyTable, agent.port()),
             settingsFor(agent.port()));
  ASSERT_TRUE(records[0].outcome);
  EXPECT_EQ(records[0].outcome->kind, OutcomeKind::kFailed);
  const auto entry = reportEntry(records);
  EXPECT_EQ(entry["outcome"], "failed");
  EXPECT_EQ(entry["failCause"], 2);
  EXPECT_EQ(entry["text"], "Bad file name");
  EXPECT_TRUE(agent.waitFor([](const TableSwitch& seen) { return seen.destroyed.size() == 1; }));
}

// auto takes the table where there is one, falls back to the TFTP group
// where the table is missing, and says why in the report.
TEST(FleetMethods, AutoFallsBackToTheTftpGroupOnlyWhereTheTableIsMissing) {
  struct Case {
    const char* name;
    SnmpVersion snmp;
    bool hasTable;
    std::string method;
    std::string_view reason;
    int groupSets;
  };
  const Case cases[] = {
      {"v1, table", SnmpVersion::kV1, true, "copy-table", save::kAutoTableAccepted, 0},
      {"v1, no table", SnmpVersion::kV1, false, "tftp-group", save::kAutoFellBack, 1},
      {"v2c, no table", SnmpVersion::kV2c, false, "tftp-group", save::kAutoFellBack, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableSwitch sw;
    sw.hasTable = c.hasTable;
    ScriptedAgent agent(sw);
    const auto records = runOne(profileOf("auto", c.snmp, MethodKind::kAuto, agent.port()),
                                settingsFor(agent.port()));
    ASSERT_TRUE(records[0].outcome);
    EXPECT_EQ(records[0].outcome->kind, OutcomeKind::kSaved);
    const auto entry = reportEntry(records);
    EXPECT_EQ(entry["method"], c.method);
    EXPECT_EQ(entry["autoReason"], std::string(c.reason));
    agent.inspect([&](const TableSwitch& seen) {
      EXPECT_EQ(seen.groupSets, c.groupSets);
      return 0;
    });
  }
}

// A refusal names the agent's error and its 1-based index in the report,
// for every method and version, plain SNMPv1 lines included.
TEST(FleetMethods, ARefusalNamesTheSnmpErrorAndIndexInTheReport) {
  struct Case {
    const char* name;
    Profile profile;
    bool hasGroup;
    std::int32_t status;
    std::int32_t index;
    std::string snmpError;
    std::int32_t errorIndex;
    std::string method;
  };
  const Case cases[] = {
      {"plain v1 line, tftp-group", profileOf("", SnmpVersion::kV1, MethodKind::kTftpGroup, {}),
       false, 0, 0, "noSuchName", 1, "tftp-group"},
      {"v2c copy-table, read-only community",
       profileOf("ro", SnmpVersion::kV2c, MethodKind::kCopyTable, {}), true, snmp::kNoAccess, 3,
       "noAccess", 3, "copy-table"},
      {"v2c auto, noAccess does not fall back",
       profileOf("ro", SnmpVersion::kV2c, MethodKind::kAuto, {}), true, snmp::kNoAccess, 1,
       "noAccess", 1, "copy-table"},
      {"v1 copy-table, generic error", profileOf("t", SnmpVersion::kV1, MethodKind::kCopyTable, {}),
       true, snmp::kGenErr, 7, "genErr", 7, "copy-table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableSwitch sw;
    sw.hasGroup = c.hasGroup;
    sw.refuseCreateWith = c.status;
    sw.refuseCreateAt = c.index;
    ScriptedAgent agent(sw);
    const auto records = runOne(c.profile, settingsFor(agent.port()));
    ASSERT_TRUE(records[0].outcome);
    EXPECT_EQ(records[0].outcome->kind, OutcomeKind::kRefused);
    const auto entry = reportEntry(records);
    EXPECT_EQ(entry["outcome"], "refused");
    EXPECT_EQ(entry["snmpError"], c.snmpError);
    EXPECT_EQ(entry["errorIndex"], c.errorIndex);
    EXPECT_EQ(entry["text"], c.profile.name.empty() ? "ERROR: Community string or SNMP error"
                                                    : "Request refused: " + c.snmpError);
    // A plain line's entry gains only the refusal's two keys and the
    // attempts list every entry has.
    if (c.profile.name.empty()) {
      EXPECT_FALSE(entry.contains("profile"));
      EXPECT_FALSE(entry.contains("method"));
      EXPECT_EQ(entry.size(), 11u);
    } else {
      EXPECT_EQ(entry["profile"], c.profile.name);
      EXPECT_EQ(entry["method"], c.method);
    }
  }
}

// The second Ctrl-C ends the run at once, and the row copy-table created
// is destroyed before the sockets close.
TEST(FleetMethods, AbandoningARunDestroysTheRowsItCreated) {
  TableSwitch sw;
  sw.runningPolls = 1'000'000;
  ScriptedAgent agent(sw);
  asio::io_context io;
  asio::steady_timer watch(io);
  std::function<void(FleetRun&)> abandonAfterAPoll = [&](FleetRun& fleet) {
    watch.expires_after(milliseconds(5));
    watch.async_wait([&](const std::error_code& error) {
      if (error) return;
      if (agent.inspect([](const TableSwitch& seen) { return seen.statePolls >= 1; })) {
        fleet.abandon();
        return;
      }
      abandonAfterAPoll(fleet);
    });
  };
  const Profile profile = profileOf("table", SnmpVersion::kV2c, MethodKind::kCopyTable, {});
  FleetRun fleet(io, {{"127.0.0.1", profile.community, "10.0.0.5", "sw.cfg"}},
                 settingsFor(agent.port()), {profile});
  fleet.start();
  abandonAfterAPoll(fleet);
  const auto started = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2000));
  EXPECT_EQ(fleet.records()[0].state, SwitchState::kInterrupted);
  ASSERT_TRUE(agent.waitFor([](const TableSwitch& seen) { return !seen.destroyed.empty(); }));
  agent.inspect([](const TableSwitch& seen) {
    EXPECT_EQ(seen.destroyed, seen.created);
    return 0;
  });
}

#ifdef __linux__
std::uint16_t freePort() {
  const UdpTestSocket probe(UdpTestSocket::loopbackAddress(), 0);
  return probe.port();
}

#ifdef CFGSNAP_HAVE_GIT
std::string gitOutput(const fs::path& repository, const std::string& arguments) {
  const std::string command = "git -C '" + repository.string() + "' " + arguments + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string text;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, got);
  ::pclose(pipe);
  return text;
}
#endif

// The whole program, with plain lines and profiles, saved and refused: no
// community, plain or from a profile, shows in anything it writes, and a
// refusal is logged as its line's kind says.
TEST(FleetMethodsProgram, NoCommunityReachesAnyOutput) {
  ::setenv("CFGSNAP_GIT_EMAIL", "fleet@example.invalid", 1);
  const testing::ScratchDir scratch("cfgsnap-fleet-methods-");
  const fs::path& dir = scratch.path();
  const auto address = [](const char* text) { return *UdpTestSocket::parseAddress(text); };
  TableSwitch refusing;
  refusing.refuseCreateWith = snmp::kNoAccess;
  refusing.refuseCreateAt = 2;
  TableSwitch groupless;
  groupless.hasGroup = false;
  ScriptedAgent plain(TableSwitch{}, address("127.0.0.1"));
  ScriptedAgent table(TableSwitch{}, address("127.0.0.2"));
  ScriptedAgent readOnly(refusing, address("127.0.0.3"));
  // Plain lines share the run's port.
  ScriptedAgent plainRefused(groupless, address("127.0.0.4"), plain.port());

  const fs::path profiles = dir / "profiles.toml";
  testing::writePrivateFile(
      profiles, "[table]\nsnmp = \"2c\"\ncommunity = \"Pr0file-S3cret\"\nmethod = \"copy-table\"\n"
                "port = " + std::to_string(table.port()) +
                    "\n[ro]\nsnmp = \"2c\"\ncommunity = \"R0-S3cret\"\nmethod = \"auto\"\nport = " +
                    std::to_string(readOnly.port()) + "\n");
  const fs::path inventory = dir / "inventory";
  const fs::path received = dir / "configs";
  const fs::path log = dir / "fleet.log";
  const fs::path json = dir / "report.json";
  testing::ProgramRun run;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = freePort();
    for (ScriptedAgent* agent : {&plain, &table, &readOnly, &plainRefused}) {
      agent->uploadTo(port);
    }
    testing::writePrivateFile(inventory, "127.0.0.1 Plain-S3cret\n127.0.0.2 @table\n"
                                         "127.0.0.3 @ro\n127.0.0.4 Plain-S3cret-2\n");
    // So that standard error says something: the warning about it.
    fs::permissions(inventory, fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::add);
    std::vector<std::string> args = {
        "--receive",    received.string(), "--listen",     "127.0.0.1:" + std::to_string(port),
        "--profiles",   profiles.string(), "--agent-port", std::to_string(plain.port()),
        "--pause-ms",   "10",              "--timeout-ms", "1000",
        "--bound-ms",   "3000",            "--log",        log.string(),
        "--upload-grace-ms", "1000",       "--json",       json.string()};
#ifdef CFGSNAP_HAVE_GIT
    args.push_back("--git");
#endif
    args.push_back(inventory.string());
    run = testing::runFleet(args);
    if (run.exitCode != 2 || run.err.find("cannot receive") == std::string::npos) break;
  }
  ASSERT_EQ(run.exitCode, 1) << run.out << run.err;
  const std::string logText = testing::readFile(log);
  const std::string report = testing::readFile(json);
#ifdef CFGSNAP_HAVE_GIT
  const std::string history = gitOutput(received, "log -p --all --format=fuller");
  EXPECT_NE(history.find("Saved:"), std::string::npos) << history;
#else
  // No history in this build: the received files stand in for it.
  const std::string history = testing::readFile(received / "127.0.0.2.cfg");
#endif
  EXPECT_NE(run.err.find("can be read by other users"), std::string::npos) << run.err;
  EXPECT_NE(logText.find("Switch 127.0.0.2 Config saved to TFTP server 127.0.0.1 as 127.0.0.2.cfg"),
            std::string::npos) << logText;
  EXPECT_NE(logText.find("Switch 127.0.0.3 request refused: noAccess\n"), std::string::npos)
      << logText;
  EXPECT_NE(logText.find("Switch 127.0.0.4 community string error\n"), std::string::npos)
      << logText;
  const nlohmann::json parsed = nlohmann::json::parse(report);
  EXPECT_EQ(parsed["switches"][0]["outcome"], "saved");
  EXPECT_EQ(parsed["switches"][1]["outcome"], "saved");
  EXPECT_EQ(parsed["switches"][2]["snmpError"], "noAccess");
  EXPECT_EQ(parsed["switches"][2]["errorIndex"], 2);
  EXPECT_EQ(parsed["switches"][3]["snmpError"], "noSuchName");
  const struct {
    const char* name;
    const std::string& text;
  } outputs[] = {{"stdout", run.out}, {"stderr", run.err}, {"log", logText},
                 {"report", report},  {"git history", history}};
  for (const auto& output : outputs) {
    SCOPED_TRACE(output.name);
    EXPECT_FALSE(output.text.empty());
    EXPECT_EQ(output.text.find("S3cret"), std::string::npos) << output.text;
  }
}
#endif

}  // namespace
}  // namespace cfgsnap::fleet
