// Tests of the event-loop driver against a simulated fleet on loopback,
// with shortened times: every outcome in one run, independence of the
// switches, the limit on switches in flight, stopping and abandoning.
#include "fleet/fleet_run.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fleet/report.h"
#include "save/outcome_text.h"
#include "snmp/wire.h"
#include "support/private_network.h"
#include "support/scratch_dir.h"
#include "support/sim_fleet.h"
#include "tftp/file_sink.h"
#include "tftp/tftp_server.h"
#include "transport/platform.h"

namespace cfgsnap::save {
// Outcome kinds by name in failure messages.
inline void PrintTo(OutcomeKind kind, std::ostream* out) {
  *out << kindName(kind);
}
}  // namespace cfgsnap::save

namespace cfgsnap::fleet {
namespace {

using save::OutcomeKind;
using std::chrono::milliseconds;
using testing::SimFleet;
using testing::simSwitch;
using testing::SimSwitch;

std::string addressOf(int group, std::size_t index) {
  return "127.1." + std::to_string(group) + "." + std::to_string(index + 1);
}

save::SaveOrder orderFor(const std::string& agent) {
  return {agent, "public", "10.0.0.5", agent + ".cfg"};
}

FleetSettings settingsFor(std::uint16_t port, milliseconds timeout, std::size_t parallel) {
  FleetSettings settings;
  settings.agentPort = port;
  settings.parallel = parallel;
  settings.save.receiveTimeout = timeout;
  settings.save.pause = milliseconds(20);
  settings.save.pollingBound = milliseconds(600);
  return settings;
}

// The most switches whose [started, ended] spans overlap at one moment.
std::size_t mostAtOnce(const std::vector<SwitchRecord>& records) {
  std::vector<std::pair<std::chrono::system_clock::time_point, int>> edges;
  for (const SwitchRecord& record : records) {
    edges.emplace_back(record.started, 1);
    edges.emplace_back(record.ended, -1);
  }
  // An end and a start at one instant: the end first, as the driver does.
  std::sort(edges.begin(), edges.end());
  int now = 0;
  int most = 0;
  for (const auto& edge : edges) {
    now += edge.second;
    most = std::max(most, now);
  }
  return static_cast<std::size_t>(most);
}

// The system's own resolver, pointed at a name server that never answers
// (in network and mount namespaces of this test's own, /etc/resolv.conf
// replaced for this process alone): a switch given by a name that no one
// answers for holds up neither the loop nor a switch given by address, and
// abandoning the run ends it while that lookup still waits. Defined first,
// so that it makes its namespaces while the process has one thread.
TEST(FleetRunLookups, ASilentNameServerHoldsUpNoOtherSwitch) {
  ASSERT_NO_FATAL_FAILURE(testing::enterPrivateNetwork(CLONE_NEWNS));
  if (IsSkipped()) return;
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  const testing::ScratchDir scratch("cfgsnap-fleet-silent-dns-");
  // Two seconds per query, one try: the IPv4 and then the IPv6 lookup of
  // one name take four seconds.
  std::ofstream(scratch.path() / "resolv.conf")
      << "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n";
  std::ofstream(scratch.path() / "hosts") << "127.0.0.1 localhost\n";
  for (const char* file : {"resolv.conf", "hosts"}) {
    const std::string target = std::string("/etc/") + file;
    ASSERT_EQ(::mount((scratch.path() / file).c_str(), target.c_str(), nullptr, MS_BIND, nullptr),
              0)
        << target << ": " << std::strerror(errno);
  }
  // Takes the queries and never answers them.
  asio::io_context silentIo;
  asio::ip::udp::socket silent(silentIo,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 53));

  SimFleet fleet({simSwitch(addressOf(9, 0), "saves")});
  fleet.start();
  asio::io_context io;
  FleetRun run(io, {orderFor("switch-nobody-answers-for.test"), orderFor(addressOf(9, 0))},
               settingsFor(fleet.port(), milliseconds(2000), 64));
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration savedAfter{};
  run.onFinished([&](std::size_t index) {
    if (index != 1) return;
    savedAfter = std::chrono::steady_clock::now() - started;
    run.abandon();
  });
  run.start();
  io.run();
  const auto ended = std::chrono::steady_clock::now() - started;
  ::umount2("/etc/resolv.conf", MNT_DETACH);
  ::umount2("/etc/hosts", MNT_DETACH);

  const auto& records = run.records();
  ASSERT_EQ(records[1].state, SwitchState::kFinished);
  EXPECT_EQ(records[1].outcome->kind, OutcomeKind::kSaved);
  EXPECT_LT(savedAfter, milliseconds(1000));
  EXPECT_EQ(records[0].state, SwitchState::kNotStarted);
  EXPECT_LT(ended, milliseconds(1000));
}

TEST(FleetRun, EndsEverySwitchWithItsOwnOutcomeInOneRun) {
  struct Case {
    const char* script;
    OutcomeKind kind;
    std::optional<std::int32_t> result;
    int polls;  // -1: not checked (it depends on the bound).
  };
  const Case cases[] = {
      {"saves", OutcomeKind::kSaved, 2, 1},
      {"saves=2", OutcomeKind::kSaved, 2, 3},
      {"fails=13", OutcomeKind::kFailed, 13, 1},
      {"fails=25", OutcomeKind::kUnknownResult, 25, 1},
      {"fails=0", OutcomeKind::kUnknownResult, 0, 1},
      {"refuses", OutcomeKind::kRefused, std::nullopt, 0},
      {"refuses=5", OutcomeKind::kRefused, std::nullopt, 0},
      {"silent", OutcomeKind::kNoAnswer, std::nullopt, 0},
      {"busy", OutcomeKind::kInProgress, std::nullopt, -1},
      {"accepts", OutcomeKind::kNotConfirmed, std::nullopt, -1},
      // Duplicate answers: the second copy of each is not taken for the
      // next request's answer.
      {"saves=1:twice", OutcomeKind::kSaved, 2, 2},
      {"saves=1:late=60", OutcomeKind::kSaved, 2, 2},
      // An answer after the time-out reaches a socket that is gone.
      {"saves:late=900", OutcomeKind::kNoAnswer, std::nullopt, 0},
      {"saves:slowpolls=900", OutcomeKind::kNotConfirmed, std::nullopt, -1},
      // Its answers come from switch 0's address: they are not its own.
      {"saves:from=0", OutcomeKind::kNoAnswer, std::nullopt, 0},
  };
  std::vector<SimSwitch> switches;
  std::vector<save::SaveOrder> orders;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    switches.push_back(simSwitch(addressOf(1, i), cases[i].script));
    orders.push_back(orderFor(addressOf(1, i)));
  }
  // 255.255.255.255 is not an address and is never looked up as a name.
  orders.push_back(orderFor("255.255.255.255"));
  SimFleet fleet(switches);
  fleet.start();

  asio::io_context io;
  FleetRun run(io, orders, settingsFor(fleet.port(), milliseconds(300), 64));
  std::vector<std::size_t> finishOrder;
  run.onFinished([&](std::size_t index) { finishOrder.push_back(index); });
  bool allDone = false;
  run.onAllDone([&] { allDone = true; });
  run.start();
  io.run();

  EXPECT_TRUE(allDone);
  ASSERT_EQ(finishOrder.size(), orders.size());
  const auto& records = run.records();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].script);
    ASSERT_EQ(records[i].state, SwitchState::kFinished);
    ASSERT_TRUE(records[i].outcome);
    EXPECT_EQ(records[i].outcome->kind, cases[i].kind);
    EXPECT_EQ(records[i].outcome->result, cases[i].result);
    if (cases[i].polls >= 0) {
      EXPECT_EQ(records[i].outcome->polls, cases[i].polls);
    }
    EXPECT_LE(records[i].started, records[i].ended);
    EXPECT_EQ(records[i].stamp.date.size(), 10u);
    EXPECT_EQ(records[i].stamp.time.size(), 8u);
    // Every request leaves from a socket of its own. A closed socket's port
    // may come back for a later request by the system's random choice (a
    // busy switch's 30 polls meet one in about one run of seventy), so the
    // check is that the requests are not all one socket.
    const auto requests = fleet.requests(i);
    std::set<std::uint16_t> ports;
    for (const auto& request : requests) ports.insert(request.sourcePort);
    if (requests.size() > 1) {
      EXPECT_GT(ports.size(), requests.size() / 2) << "requests share a socket";
    }
    if (cases[i].polls >= 0) {
      EXPECT_EQ(requests.size(), static_cast<std::size_t>(1 + cases[i].polls));
    }
  }
  const SwitchRecord& unresolved = records.back();
  ASSERT_TRUE(unresolved.outcome);
  EXPECT_EQ(unresolved.outcome->kind, OutcomeKind::kNoAnswer);
  // It fails at once, without waiting out the time-out a silent switch
  // waits.
  const SwitchRecord& silent = records[7];
  ASSERT_EQ(silent.outcome->kind, OutcomeKind::kNoAnswer);
  EXPECT_LT(unresolved.ended - unresolved.started, (silent.ended - silent.started) / 2);
}

TEST(FleetRun, ASilentSwitchDoesNotHoldUpTheOthers) {
  const milliseconds timeout(1500);
  std::vector<SimSwitch> switches = {simSwitch(addressOf(2, 0), "silent")};
  std::vector<save::SaveOrder> orders = {orderFor(addressOf(2, 0))};
  for (std::size_t i = 1; i < 5; ++i) {
    switches.push_back(simSwitch(addressOf(2, i), "saves=1"));
    orders.push_back(orderFor(addressOf(2, i)));
  }
  SimFleet fleet(switches);
  fleet.start();
  asio::io_context io;
  // Two at a time: the silent switch holds one place, the other four pass
  // through the second one after another.
  FleetRun run(io, orders, settingsFor(fleet.port(), timeout, 2));
  run.start();
  io.run();

  const auto& records = run.records();
  const SwitchRecord& silent = records[0];
  ASSERT_TRUE(silent.outcome);
  EXPECT_EQ(silent.outcome->kind, OutcomeKind::kNoAnswer);
  EXPECT_GE(silent.ended - silent.started, timeout);
  for (std::size_t i = 1; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(records[i].outcome);
    EXPECT_EQ(records[i].outcome->kind, OutcomeKind::kSaved);
    EXPECT_LT(records[i].ended, silent.ended);
  }
}

TEST(FleetRun, ALateAnswerToAnEarlierPollIsNotTakenForTheNextPolls) {
  // Every poll is answered 1.5 time-outs after it left: after its own wait
  // has ended, and halfway through the next poll's wait. Polls share a
  // request-id, so only the socket tells the answers apart; the answer to
  // the first poll must find its socket gone rather than be taken for the
  // second poll's. The margins either way are half a time-out.
  const milliseconds timeout(800);
  SimFleet fleet({simSwitch(addressOf(6, 0), "saves:slowpolls=1200")});
  fleet.start();
  asio::io_context io;
  FleetSettings settings = settingsFor(fleet.port(), timeout, 1);
  settings.save.pollingBound = milliseconds(1500);
  FleetRun run(io, {orderFor(addressOf(6, 0))}, settings);
  run.start();
  io.run();

  const SwitchRecord& record = run.records()[0];
  ASSERT_TRUE(record.outcome);
  EXPECT_EQ(record.outcome->kind, OutcomeKind::kNotConfirmed);
  EXPECT_EQ(record.outcome->result, std::nullopt);
  // The SetRequest and at least two polls: the first poll's answer was due
  // while the second one waited.
  EXPECT_GE(record.outcome->polls, 2);
  EXPECT_EQ(fleet.requests(0).size(), static_cast<std::size_t>(1 + record.outcome->polls));
}

TEST(FleetRun, KeepsAtMostTheParallelNumberInFlight) {
  const milliseconds timeout(200);
  std::vector<SimSwitch> switches;
  std::vector<save::SaveOrder> orders;
  for (std::size_t i = 0; i < 7; ++i) {
    switches.push_back(simSwitch(addressOf(3, i), i % 2 == 0 ? "silent" : "saves"));
    orders.push_back(orderFor(addressOf(3, i)));
  }
  SimFleet fleet(switches);
  fleet.start();
  asio::io_context io;
  FleetRun run(io, orders, settingsFor(fleet.port(), timeout, 3));
  std::size_t mostInFlight = 0;
  run.onFinished([&](std::size_t) { mostInFlight = std::max(mostInFlight, run.inFlight() + 1); });
  run.start();
  io.run();
  EXPECT_EQ(run.finished(), orders.size());
  EXPECT_EQ(mostAtOnce(run.records()), 3u);
  EXPECT_LE(mostInFlight, 3u);
  // Switches start in inventory order.
  for (std::size_t i = 1; i < orders.size(); ++i) {
    EXPECT_LE(run.records()[i - 1].started, run.records()[i].started);
  }
}

TEST(FleetRun, StoppingStartsNoFurtherSwitchButLetsTheOnesInFlightFinish) {
  std::vector<SimSwitch> switches;
  std::vector<save::SaveOrder> orders;
  for (std::size_t i = 0; i < 4; ++i) {
    switches.push_back(simSwitch(addressOf(4, i), "saves=3"));
    orders.push_back(orderFor(addressOf(4, i)));
  }
  SimFleet fleet(switches);
  fleet.start();
  asio::io_context io;
  FleetSettings settings = settingsFor(fleet.port(), milliseconds(2000), 2);
  settings.save.pause = milliseconds(100);
  FleetRun run(io, orders, settings);
  // While the first two are polling.
  asio::steady_timer stop(io, milliseconds(150));
  stop.async_wait([&](const std::error_code&) { run.stopStarting(); });
  run.start();
  io.run();

  const auto& records = run.records();
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(records[i].outcome);
    EXPECT_EQ(records[i].outcome->kind, OutcomeKind::kSaved);
  }
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(records[i].state, SwitchState::kNotStarted);
    EXPECT_FALSE(records[i].outcome);
    EXPECT_TRUE(fleet.requests(i).empty());
  }
  EXPECT_TRUE(run.allDone());
}

tftp::UploadReport refusal(const std::string& peer, std::string fileName,
                           std::string reason = "not expected") {
  tftp::UploadReport report;
  report.status = tftp::UploadReport::Status::refused;
  report.peer = asio::ip::udp::endpoint(asio::ip::make_address(peer), 40000);
  report.fileName = std::move(fileName);
  report.reason = std::move(reason);
  return report;
}

// 1,001 read requests with 65,000-octet names: what the run keeps, and the
// report made of it, stay small.
TEST(FleetRunRefusals, KeepCutNamesAndReasonsNotWholeCopies) {
  asio::io_context io;
  FleetRun run(io, {orderFor("127.1.6.1")}, FleetSettings{});
  const std::string longName = "sw-" + std::string(65000 - 3, 'n');
  const std::string longReason = "reason " + std::string(65000, 'r');
  for (int i = 0; i < 1001; ++i) run.uploadReported(refusal("127.0.0.1", longName, longReason));

  EXPECT_EQ(run.refusedCount(), 1001u);
  ASSERT_EQ(run.refusedUploads().size(), FleetRun::kMaxRefusedKept);
  std::size_t keptOctets = 0;
  for (const RefusedUpload& kept : run.refusedUploads()) {
    EXPECT_EQ(kept.peer, "127.0.0.1");
    EXPECT_EQ(kept.fileName, longName.substr(0, 125) + "...");
    EXPECT_EQ(kept.reason, longReason.substr(0, 253) + "...");
    keptOctets += kept.peer.size() + kept.fileName.size() + kept.reason.size();
  }
  EXPECT_LE(keptOctets, 400'000u);

  RunFacts facts;
  facts.receiving = true;
  facts.refusedUploads = run.refusedCount();
  FleetOptions options;
  options.receiveDir = "configs";
  const std::string json = reportJson(options, facts, run.records(), run.refusedUploads()).dump(2);
  EXPECT_LE(json.size(), 600'000u);
  EXPECT_LE(summaryText(run.records(), facts).size(), 4'000u);
}

// Refusals from more addresses than are counted apart: the first addresses
// keep their own counts, the rest share one total, and nothing is lost.
TEST(FleetRunRefusals, AreCountedPerPeerForABoundedNumberOfPeers) {
  asio::io_context io;
  FleetRun run(io, {orderFor("127.1.6.1")}, FleetSettings{});
  const std::size_t peers = RefusalCounts::kMaxRefusingPeersKept + 5;
  const auto peerAt = [](std::size_t i) {
    // Three-digit last octets, so that the text order of the first peers
    // (the summary's order among equal counts) is their numeric order.
    return "127.2." + std::to_string(i / 100) + "." + std::to_string(100 + i % 100);
  };
  // Peer 0 is refused three times, every other peer once; peer 0's later
  // names are not its first.
  for (std::size_t i = 0; i < peers; ++i) {
    run.uploadReported(refusal(peerAt(i), "name-" + std::to_string(i) + std::string(1000, 'x')));
  }
  run.uploadReported(refusal(peerAt(0), "second"));
  run.uploadReported(refusal(peerAt(peers - 1), "from a peer past those kept"));
  run.uploadReported(refusal(peerAt(0), "third"));

  const RefusalCounts& counts = run.refusalCounts();
  EXPECT_EQ(run.refusedCount(), peers + 3);
  ASSERT_EQ(counts.perPeer.size(), RefusalCounts::kMaxRefusingPeersKept);
  EXPECT_EQ(counts.fromOtherPeers, 6u);
  std::size_t counted = counts.fromOtherPeers;
  for (std::size_t i = 0; i < peers; ++i) {
    SCOPED_TRACE(peerAt(i));
    const auto found = counts.perPeer.find(peerAt(i));
    if (i >= RefusalCounts::kMaxRefusingPeersKept) {
      EXPECT_EQ(found, counts.perPeer.end());
      continue;
    }
    ASSERT_NE(found, counts.perPeer.end());
    EXPECT_EQ(found->second.count, i == 0 ? 3u : 1u);
    const std::string first = "name-" + std::to_string(i) + std::string(1000, 'x');
    EXPECT_EQ(found->second.fileName, first.substr(0, kRefusedNameLimit - 3) + "...");
    EXPECT_EQ(found->second.reason, "not expected");
    counted += found->second.count;
  }
  EXPECT_EQ(counted, run.refusedCount());

  RunFacts facts;
  facts.receiving = true;
  facts.refusedUploads = run.refusedCount();
  facts.refusalCounts = counts;
  const std::string summary = summaryText(run.records(), facts);
  const std::string peer0 = "  " + peerAt(0) + ": 3, first for name-0xxx";
  EXPECT_NE(summary.find("Refused write requests: " + std::to_string(peers + 3) + "\n" + peer0),
            std::string::npos)
      << summary;
  // The 20 with the most shown by name, the rest as one total.
  EXPECT_NE(summary.find("  " + peerAt(19) + ": 1, first for name-19x"), std::string::npos)
      << summary;
  EXPECT_EQ(summary.find("  " + peerAt(20) + ":"), std::string::npos) << summary;
  EXPECT_NE(summary.find("  other peers: " + std::to_string(peers + 3 - 3 - 19) + "\n"),
            std::string::npos)
      << summary;

  FleetOptions options;
  options.receiveDir = "configs";
  const nlohmann::ordered_json report =
      reportJson(options, facts, run.records(), run.refusedUploads());
  const auto& refused = report["refusedUploads"];
  EXPECT_EQ(refused["count"], peers + 3);
  EXPECT_EQ(refused["fromOtherPeers"], 6);
  ASSERT_EQ(refused["perPeer"].size(), RefusalCounts::kMaxRefusingPeersKept);
  std::size_t inJson = refused["fromOtherPeers"].get<std::size_t>();
  for (const auto& peer : refused["perPeer"]) {
    const auto found = counts.perPeer.find(peer["peer"].get<std::string>());
    ASSERT_NE(found, counts.perPeer.end()) << peer.dump();
    EXPECT_EQ(peer["count"], found->second.count);
    EXPECT_EQ(peer["fileName"], found->second.fileName);
    EXPECT_EQ(peer["reason"], "not expected");
    inJson += peer["count"].get<std::size_t>();
  }
  EXPECT_EQ(inJson, run.refusedCount());
}

// A receive directory that refuses to create one file, as a read-only or
// full disk would; every other name goes to the real directory.
class RefusingDirectory final : public tftp::ReceiveDirectory {
 public:
  RefusingDirectory(std::unique_ptr<tftp::ReceiveDirectory> real, std::string refused)
      : real_(std::move(real)), refused_(std::move(refused)) {}
  std::unique_ptr<tftp::PartFile> create(std::string_view name, std::string& error,
                                         tftp::CreateFailure& failure) override {
    if (name != refused_) return real_->create(name, error, failure);
    error = "creating a temporary file for d/" + refused_ + ": Read-only file system";
    failure = tftp::CreateFailure::system;
    return nullptr;
  }
  std::optional<std::size_t> removeTemporaries(std::string& error) override {
    return real_->removeTemporaries(error);
  }

 private:
  std::unique_ptr<tftp::ReceiveDirectory> real_;
  std::string refused_;
};

// With the receiver: a refused write request that a switch in flight is
// expected to make is that switch's upload failure; a refusal of anything
// else (another name, another address) is no switch's.
TEST(FleetRunUploads, ARefusedExpectedUploadIsAttachedToItsSwitch) {
  struct Case {
    const char* script;
    std::string uploadFailure;  // The switch's, at the end.
    bool refused;               // Counted among the refused requests.
  };
  const Case cases[] = {
      {"saves:upload=2000", "creating a temporary file for d/127.1.7.1.cfg: Read-only file system",
       true},
      {"saves:upload=2000", "", false},
      {"saves:upload=2000:uploadas=other.cfg", "", true},
      // Uploads from switch 4's address, which expects another name.
      {"saves:upload=2000:uploadfrom=4", "", true},
      {"busy",
       "the client sent error 0 \"" + std::string(kRefusedReasonLimit - 3 - 25, 'e') + "...",
       false},
  };
  const testing::ScratchDir scratch("cfgsnap-fleet-run-refused-");
  std::vector<SimSwitch> switches;
  std::vector<save::SaveOrder> orders;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    switches.push_back(simSwitch(addressOf(7, i), cases[i].script));
    orders.push_back({addressOf(7, i), "public", "127.0.0.1", addressOf(7, i) + ".cfg"});
  }
  asio::io_context io;
  std::string error;
  auto real = tftp::ReceiveDirectory::open(scratch.path().string(), error);
  ASSERT_NE(real, nullptr) << error;
  FleetRun* running = nullptr;
  std::size_t reportedRefusals = 0;
  auto receiver = tftp::TftpReceiver::open(
      io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
      std::make_unique<RefusingDirectory>(std::move(real), addressOf(7, 0) + ".cfg"),
      tftp::ReceiverSettings{},
      [&](const tftp::UploadReport& report) {
        if (report.status == tftp::UploadReport::Status::refused) ++reportedRefusals;
        if (running != nullptr) running->uploadReported(report);
      },
      error);
  ASSERT_NE(receiver, nullptr) << error;
  SimFleet fleet(switches);
  fleet.uploadTo(receiver->localEndpoint().port());
  fleet.start();

  FleetSettings settings = settingsFor(fleet.port(), milliseconds(2000), 64);
  settings.save.pollingBound = milliseconds(1200);
  settings.receiver = receiver.get();
  settings.uploadGrace = milliseconds(500);
  FleetRun run(io, orders, settings);
  running = &run;
  run.onAllDone([&] { receiver->stop(); });
  run.start();
  // A failed transfer's reason may quote the client's ERROR message: it is
  // kept cut, like a refusal's.
  tftp::UploadReport failed;
  failed.status = tftp::UploadReport::Status::failed;
  failed.peer = asio::ip::udp::endpoint(asio::ip::make_address(addressOf(7, 4)), 40000);
  failed.fileName = addressOf(7, 4) + ".cfg";
  failed.reason = "the client sent error 0 \"" + std::string(65000, 'e') + "\"";
  run.uploadReported(failed);
  io.run();

  EXPECT_EQ(reportedRefusals, 3u);
  EXPECT_EQ(run.refusedCount(), 3u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + cases[i].script);
    const SwitchRecord& record = run.records()[i];
    ASSERT_EQ(record.state, SwitchState::kFinished);
    EXPECT_EQ(record.uploadFailure, cases[i].uploadFailure);
    EXPECT_EQ(record.upload.has_value(), i == 1);
  }
  EXPECT_TRUE(run.records()[0].noFile);
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / (addressOf(7, 0) + ".cfg")));
}

// With the receiver: it stays up through the retry pass, the retry expects
// its file afresh (so the upload the retried save makes is taken), and a
// switch whose file arrived is not retried, confirmed or not.
TEST(FleetRunUploads, TheRetryPassExpectsItsFilesAfreshAndSkipsAFileThatArrived) {
  struct Case {
    const char* script;
    std::size_t attempts;
    OutcomeKind last;
    bool uploaded;
  };
  const Case cases[] = {
      {"saves:deaf=1:upload=2000", 2, OutcomeKind::kSaved, true},
      {"accepts:upload=2000", 1, OutcomeKind::kNotConfirmed, true},
      {"silent", 2, OutcomeKind::kNoAnswer, false},
  };
  const testing::ScratchDir scratch("cfgsnap-fleet-run-retry-");
  std::vector<SimSwitch> switches;
  std::vector<save::SaveOrder> orders;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    switches.push_back(simSwitch(addressOf(93, i), cases[i].script));
    orders.push_back({addressOf(93, i), "public", "127.0.0.1", addressOf(93, i) + ".cfg"});
  }
  asio::io_context io;
  std::string error;
  auto directory = tftp::ReceiveDirectory::open(scratch.path().string(), error);
  ASSERT_NE(directory, nullptr) << error;
  FleetRun* running = nullptr;
  auto receiver = tftp::TftpReceiver::open(
      io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), std::move(directory),
      tftp::ReceiverSettings{},
      [&](const tftp::UploadReport& report) {
        if (running != nullptr) running->uploadReported(report);
      },
      error);
  ASSERT_NE(receiver, nullptr) << error;
  SimFleet fleet(switches);
  fleet.uploadTo(receiver->localEndpoint().port());
  fleet.start();

  FleetSettings settings = settingsFor(fleet.port(), milliseconds(400), 64);
  settings.receiver = receiver.get();
  settings.uploadGrace = milliseconds(1000);
  settings.retries = 1;
  settings.retryPause = milliseconds(100);
  FleetRun run(io, orders, settings);
  running = &run;
  run.onAllDone([&] { receiver->stop(); });
  run.start();
  io.run();

  EXPECT_EQ(run.refusedCount(), 0u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].script);
    const SwitchRecord& record = run.records()[i];
    ASSERT_EQ(record.state, SwitchState::kFinished);
    ASSERT_TRUE(record.outcome);
    EXPECT_EQ(record.outcome->kind, cases[i].last);
    EXPECT_EQ(record.earlierAttempts.size() + 1, cases[i].attempts);
    EXPECT_EQ(record.upload.has_value(), cases[i].uploaded);
    EXPECT_EQ(std::filesystem::exists(scratch.path() / (addressOf(93, i) + ".cfg")),
              cases[i].uploaded);
  }
  EXPECT_TRUE(isSaved(run.records()[0]));
}

// A name whose lookup never ends: the other switches, given by address or
// by a name that resolves, are saved at once beside it, and stopping or
// abandoning the run ends it at once, the stuck switch not started.
TEST(FleetRunLookups, ANameThatNeverResolvesHoldsUpNoOtherSwitch) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  for (const bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoned" : "stopped");
    SimFleet fleet({simSwitch(addressOf(8, 0), "saves"), simSwitch(addressOf(8, 1), "saves")});
    fleet.start();
    auto gate = std::make_shared<Gate>();
    FleetSettings settings = settingsFor(fleet.port(), milliseconds(2000), 64);
    settings.lookUp = [gate](const std::string& name) -> std::optional<transport::AgentAddress> {
      if (name == "sw-b.test") return *transport::dottedAddress("127.1.8.2");
      std::unique_lock lock(gate->mutex);
      gate->opened.wait(lock, [&] { return gate->open; });
      return std::nullopt;
    };
    asio::io_context io;
    FleetRun run(io, {orderFor("dead.test"), orderFor(addressOf(8, 0)), orderFor("sw-b.test")},
                 settings);
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::duration> finishedAfter(3);
    run.onFinished([&](std::size_t index) {
      finishedAfter[index] = std::chrono::steady_clock::now() - started;
      if (run.finished() != 2) return;
      if (abandon) {
        run.abandon();
      } else {
        run.stopStarting();
      }
    });
    run.start();
    io.run();
    const auto ended = std::chrono::steady_clock::now() - started;
    {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
    }
    gate->opened.notify_all();

    const auto& records = run.records();
    EXPECT_EQ(records[0].state, SwitchState::kNotStarted);
    for (std::size_t i = 1; i < 3; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(records[i].state, SwitchState::kFinished);
      EXPECT_EQ(records[i].outcome->kind, OutcomeKind::kSaved);
      EXPECT_LT(finishedAfter[i], milliseconds(1500));
    }
    EXPECT_EQ(fleet.requests(1).size(), 2u);
    EXPECT_TRUE(run.allDone());
    EXPECT_EQ(run.inFlight(), 0u);
    EXPECT_LT(ended, milliseconds(1500));
  }
}

TEST(FleetRun, AbandoningEndsTheSwitchesInFlightAtOnce) {
  const milliseconds timeout(20000);
  std::vector<SimSwitch> switches;
  std::vector<save::SaveOrder> orders;
  for (std::size_t i = 0; i < 3; ++i) {
    switches.push_back(simSwitch(addressOf(5, i), "silent"));
    orders.push_back(orderFor(addressOf(5, i)));
  }
  SimFleet fleet(switches);
  fleet.start();
  asio::io_context io;
  FleetRun run(io, orders, settingsFor(fleet.port(), timeout, 2));
  asio::steady_timer stop(io, milliseconds(100));
  stop.async_wait([&](const std::error_code&) { run.abandon(); });
  const auto started = std::chrono::steady_clock::now();
  run.start();
  io.run();
  // Far below the time-out that would otherwise end the first two.
  EXPECT_LT(std::chrono::steady_clock::now() - started, timeout / 4);
  const auto& records = run.records();
  EXPECT_EQ(records[0].state, SwitchState::kInterrupted);
  EXPECT_EQ(records[1].state, SwitchState::kInterrupted);
  EXPECT_EQ(records[2].state, SwitchState::kNotStarted);
  EXPECT_TRUE(fleet.requests(2).empty());
  EXPECT_TRUE(run.allDone());
}

// Per outcome: retried once (--retries 1) or never; the retry is made
// after the whole pass and the pause, and the switch's record holds its
// attempts, the last one on top.
TEST(FleetRunRetries, RetryOnlyASwitchThatMayNotHaveHeardTheRun) {
  struct Case {
    const char* script;
    std::size_t attempts;
    OutcomeKind last;
  };
  const Case cases[] = {
      {"saves", 1, OutcomeKind::kSaved},
      {"refuses", 1, OutcomeKind::kRefused},
      {"fails=13", 1, OutcomeKind::kFailed},
      {"fails=25", 1, OutcomeKind::kUnknownResult},
      {"busy", 1, OutcomeKind::kInProgress},
      {"silent", 2, OutcomeKind::kNoAnswer},
      {"accepts", 2, OutcomeKind::kNotConfirmed},
      // The first SetRequest is lost; the retry saves.
      {"saves:deaf=1", 2, OutcomeKind::kSaved},
  };
  std::vector<SimSwitch> switches;
  std::vector<save::SaveOrder> orders;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    switches.push_back(simSwitch(addressOf(90, i), cases[i].script));
    orders.push_back(orderFor(addressOf(90, i)));
  }
  SimFleet fleet(switches);
  fleet.start();
  asio::io_context io;
  FleetSettings settings = settingsFor(fleet.port(), milliseconds(300), 64);
  settings.retries = 1;
  settings.retryPause = milliseconds(400);
  FleetRun run(io, orders, settings);
  std::vector<std::size_t> finishes;
  run.onFinished([&](std::size_t index) { finishes.push_back(index); });
  int allDone = 0;
  run.onAllDone([&] { ++allDone; });
  run.start();
  io.run();

  EXPECT_EQ(allDone, 1);
  EXPECT_FALSE(run.retriesCut());
  EXPECT_EQ(run.finished(), orders.size());
  const auto& records = run.records();
  auto firstPassEnd = std::chrono::system_clock::time_point::min();
  for (const SwitchRecord& record : records) {
    const SwitchRecord& first = record.earlierAttempts.empty() ? record : record.earlierAttempts[0];
    firstPassEnd = std::max(firstPassEnd, first.ended);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].script);
    const SwitchRecord& record = records[i];
    ASSERT_EQ(record.state, SwitchState::kFinished);
    ASSERT_TRUE(record.outcome);
    EXPECT_EQ(record.outcome->kind, cases[i].last);
    ASSERT_EQ(record.earlierAttempts.size(), cases[i].attempts - 1);
    EXPECT_EQ(static_cast<std::size_t>(std::count(finishes.begin(), finishes.end(), i)),
              cases[i].attempts);
    // Each attempt sent its own SetRequest.
    const auto requests = fleet.requests(i);
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const testing::SimRequest& request) {
                              return request.pduTag == snmp::wire::kSetRequest;
                            }),
              static_cast<std::ptrdiff_t>(cases[i].attempts));
    if (cases[i].attempts < 2) continue;
    const SwitchRecord& earlier = record.earlierAttempts[0];
    EXPECT_EQ(earlier.state, SwitchState::kFinished);
    ASSERT_TRUE(earlier.outcome);
    EXPECT_TRUE(retryable(earlier));
    EXPECT_TRUE(earlier.earlierAttempts.empty());
    EXPECT_EQ(earlier.order.agent, record.order.agent);
    // Not before the whole first pass ended and the pause passed (the
    // clock's own resolution aside).
    EXPECT_GE(record.started - firstPassEnd, milliseconds(390));
    EXPECT_LT(earlier.ended, record.started);
  }
}

TEST(FleetRunRetries, NoneWithoutRetriesAndAtMostTheRetriesGiven) {
  for (const unsigned retries : {0u, 2u}) {
    SCOPED_TRACE(retries);
    std::vector<SimSwitch> switches = {simSwitch(addressOf(91, 0), "silent"),
                                       simSwitch(addressOf(91, 1), "saves:deaf=1")};
    std::vector<save::SaveOrder> orders = {orderFor(addressOf(91, 0)), orderFor(addressOf(91, 1))};
    SimFleet fleet(switches);
    fleet.start();
    asio::io_context io;
    FleetSettings settings = settingsFor(fleet.port(), milliseconds(200), 64);
    settings.retries = retries;
    settings.retryPause = milliseconds(50);
    FleetRun run(io, orders, settings);
    run.start();
    io.run();

    const auto& records = run.records();
    ASSERT_TRUE(records[0].outcome && records[1].outcome);
    EXPECT_EQ(records[0].outcome->kind, OutcomeKind::kNoAnswer);
    EXPECT_EQ(records[0].earlierAttempts.size(), retries);
    // Saved at its second attempt: no further one.
    EXPECT_EQ(records[1].outcome->kind, retries == 0 ? OutcomeKind::kNoAnswer : OutcomeKind::kSaved);
    EXPECT_EQ(records[1].earlierAttempts.size(), retries == 0 ? 0u : 1u);
  }
}

// A stop during the pause, or during the retry pass, makes no further
// retry; a switch whose retry never started keeps its last attempt.
TEST(FleetRunRetries, AStopEndsTheRetriesAsItEndsThePass) {
  struct Case {
    const char* name;
    milliseconds stopAt;
    bool retried;  // Whether the first switch's retry started.
  };
  // The pass ends near 600 ms, the retry starts near 1000 ms and ends
  // near 1300 ms.
  const Case cases[] = {{"in the pause", milliseconds(800), false},
                        {"in the retry pass", milliseconds(1150), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One at a time: at the stop the first switch's retry is in flight
    // (or not yet started), the second waits its turn.
    std::vector<SimSwitch> switches = {simSwitch(addressOf(92, 0), "silent"),
                                       simSwitch(addressOf(92, 1), "silent")};
    std::vector<save::SaveOrder> orders = {orderFor(addressOf(92, 0)), orderFor(addressOf(92, 1))};
    SimFleet fleet(switches);
    fleet.start();
    asio::io_context io;
    FleetSettings settings = settingsFor(fleet.port(), milliseconds(300), 1);
    settings.retries = 3;
    settings.retryPause = milliseconds(400);
    FleetRun run(io, orders, settings);
    asio::steady_timer stop(io, c.stopAt);
    stop.async_wait([&](const std::error_code&) { run.stopStarting(); });
    int allDone = 0;
    run.onAllDone([&] { ++allDone; });
    const auto started = std::chrono::steady_clock::now();
    run.start();
    io.run();

    EXPECT_EQ(allDone, 1);
    EXPECT_TRUE(run.retriesCut());
    // The pause was not waited out after the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1900));
    const auto& records = run.records();
    EXPECT_EQ(records[0].earlierAttempts.size(), c.retried ? 1u : 0u);
    EXPECT_TRUE(records[1].earlierAttempts.empty());
    for (const SwitchRecord& record : records) {
      EXPECT_EQ(record.state, SwitchState::kFinished);
      ASSERT_TRUE(record.outcome);
      EXPECT_EQ(record.outcome->kind, OutcomeKind::kNoAnswer);
    }
    EXPECT_EQ(run.finished(), records.size());
  }
}

TEST(FleetRunRetries, RetryableOnlyWithoutADefiniteAnswerOrACompletedUpload) {
  struct Case {
    const char* name;
    SwitchState state;
    std::optional<OutcomeKind> kind;
    bool uploaded;
    bool retryable;
  };
  const Case cases[] = {
      {"no answer", SwitchState::kFinished, OutcomeKind::kNoAnswer, false, true},
      {"not confirmed", SwitchState::kFinished, OutcomeKind::kNotConfirmed, false, true},
      {"not confirmed, file arrived", SwitchState::kFinished, OutcomeKind::kNotConfirmed, true,
       false},
      {"saved", SwitchState::kFinished, OutcomeKind::kSaved, false, false},
      {"refused", SwitchState::kFinished, OutcomeKind::kRefused, false, false},
      {"failed", SwitchState::kFinished, OutcomeKind::kFailed, false, false},
      {"unknown result", SwitchState::kFinished, OutcomeKind::kUnknownResult, false, false},
      {"in progress", SwitchState::kFinished, OutcomeKind::kInProgress, false, false},
      {"not started", SwitchState::kNotStarted, std::nullopt, false, false},
      {"interrupted", SwitchState::kInterrupted, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchRecord record;
    record.state = c.state;
    if (c.kind) {
      record.outcome.emplace();
      record.outcome->kind = *c.kind;
    }
    if (c.uploaded) record.upload.emplace();
    EXPECT_EQ(retryable(record), c.retryable);
  }
}

// A stop while a retry still looks up its agent's name: the retry never
// sent anything, so the switch keeps the attempt it had.
TEST(FleetRunRetries, AStopDuringARetrysLookUpKeepsTheAttemptBefore) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto lookUps = std::make_shared<std::atomic<int>>(0);
  FleetSettings settings = settingsFor(9, milliseconds(300), 4);
  settings.retries = 2;
  settings.retryPause = milliseconds(100);
  settings.lookUp = [gate, lookUps](const std::string&) -> std::optional<transport::AgentAddress> {
    // The first lookup fails at once; the retry's waits for the gate.
    if (lookUps->fetch_add(1) == 0) return std::nullopt;
    std::unique_lock lock(gate->mutex);
    gate->opened.wait(lock, [&] { return gate->open; });
    return std::nullopt;
  };
  asio::io_context io;
  FleetRun run(io, {orderFor("once.test")}, settings);
  asio::steady_timer stop(io, milliseconds(500));
  stop.async_wait([&](const std::error_code&) { run.stopStarting(); });
  run.start();
  io.run();
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();

  EXPECT_EQ(lookUps->load(), 2);
  const SwitchRecord& record = run.records()[0];
  ASSERT_EQ(record.state, SwitchState::kFinished);
  ASSERT_TRUE(record.outcome);
  EXPECT_EQ(record.outcome->kind, OutcomeKind::kNoAnswer);
  EXPECT_TRUE(record.earlierAttempts.empty());
  EXPECT_EQ(run.finished(), 1u);
  EXPECT_TRUE(run.retriesCut());
}

}  // namespace
}  // namespace cfgsnap::fleet
