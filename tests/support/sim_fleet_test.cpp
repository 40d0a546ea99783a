// The simulated fleet's config-copy table: what its switches answer to the
// table's SetRequests and polls, in SNMPv1 and SNMPv2c, with the table, the
// TFTP group or both, and the real TFTP upload a created row makes. The
// requests are built here with the plain codec, the replies decoded with
// it; the switches sit on 127.1.0.x on a port the system chooses, the TFTP
// server on 127.0.0.1 likewise.
#include "support/sim_fleet.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "snmp/plain_pdu.h"

namespace cfgsnap::testing {
namespace {

using asio::ip::udp;
using snmp::PlainBinding;
using snmp::PlainPdu;

// Rows of the config-copy table are addressed as this prefix, then the column, a dot, and the row.
const std::string kTable = "1.3.6.1.4.1.9.9.96.1.1.1.1.";
// A GetRequest for this name reaches the TFTP group; a switch that serves the group echoes it back
// with an INTEGER.
const std::string kGroupAction = "1.3.6.1.4.1.9.5.1.5.4.0";

// For example, cell(10, 5) gives the prefix followed by "10.5", which is the state of row 5.
std::string cell(int column, std::int32_t row) {
  return kTable + std::to_string(column) + "." + std::to_string(row);
}

// The SetRequest that creates row `row`, in the order a manager sends it:
// columns 2, 3, 4, then 15 and 16 (or 5), 6 and 14 = createAndGo.
PlainPdu createRow(std::int32_t row, const std::string& fileName, bool inet = true) {
  PlainPdu pdu;
  pdu.tag = snmp::kSetRequestTag;
  // The request-id doubles as the row number. Manager::ask matches replies by request-id, and the
  // refusal test polls set.requestId as the row.
  pdu.requestId = row;
  pdu.bindings = {{cell(2, row), 1}, {cell(3, row), 4}, {cell(4, row), 1}};
  if (inet) {
    pdu.bindings.push_back({cell(15, row), 1});
    pdu.bindings.push_back({cell(16, row), std::string("\x7f\x00\x00\x01", 4)});
  } else {
    // Without columns 15 and 16, the server is given in column 5 as an IpAddress, which is how the
    // fleet reads it for "no1516".
    pdu.bindings.push_back({cell(5, row), snmp::IpAddressValue{{127, 0, 0, 1}}});
  }
  pdu.bindings.push_back({cell(6, row), fileName});
  // createAndGo(4) is always the last binding. With "no1516", the first binding the switch lacks
  // is column 15, the fourth, so the refusal reports errorIndex 4.
  pdu.bindings.push_back({cell(14, row), 4});
  return pdu;
}

// This is a plain PDU with every error field left at its default; only the tag, id and bindings
// are set.
PlainPdu request(std::uint8_t tag, std::int32_t id, std::vector<PlainBinding> bindings) {
  PlainPdu pdu;
  pdu.tag = tag;
  pdu.requestId = id;
  pdu.bindings = std::move(bindings);
  return pdu;
}

// A GetRequest for one cell carries a Null value, as a poll of the row's state or fail cause does.
PlainPdu poll(std::int32_t id, int column, std::int32_t row) {
  return request(snmp::kGetRequestTag, id, {{cell(column, row), snmp::NullValue{}}});
}

std::string agentOf(std::size_t i) {
  return "127.1.0." + std::to_string(i + 1);
}

// One switch per case, on 127.1.0.1, 127.1.0.2, ..., with the case's script.
template <typename Case>
std::vector<SimSwitch> switchesFor(const std::vector<Case>& cases) {
  std::vector<SimSwitch> switches;
  for (std::size_t i = 0; i < cases.size(); ++i)
    switches.push_back(simSwitch(agentOf(i), cases[i].script));
  return switches;
}

// A manager's socket on 127.0.0.1 that asks one switch at a time.
class Manager {
 public:
  // The socket binds port 0, so the system picks the manager's port. port_ is the fleet's single
  // SNMP port, shared by every switch.
  explicit Manager(std::uint16_t port) : socket_(io_, udp::endpoint(loopback(), 0)), port_(port) {}

  static asio::ip::address loopback() { return asio::ip::make_address("127.0.0.1"); }

  // The decoded answer of `agent` to `pdu`, or nothing within a second.
  std::optional<snmp::CommunityMessage> ask(const std::string& agent, std::int32_t version,
                                            const PlainPdu& pdu) {
    // The community is always "public", and the group and table echo it.
    const auto octets = snmp::encodeCommunityMessage(version, "public", pdu);
    socket_.send_to(asio::buffer(octets), udp::endpoint(asio::ip::make_address(agent), port_));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Checking available() every 5 ms, instead of blocking in receive_from, lets a switch that
    // never answers end the wait at the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
      if (socket_.available() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      udp::endpoint from;
      const std::size_t size = socket_.receive_from(asio::buffer(buffer_), from);
      auto message = snmp::decodeCommunityMessage(std::span(buffer_.data(), size));
      // Datagrams with another request-id are dropped and the wait goes on. This includes an
      // earlier ask's late or doubled answers.
      if (message && message->pdu.requestId == pdu.requestId) return message;
    }
    return std::nullopt;
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
  std::uint16_t port_;
  std::array<std::uint8_t, 4096> buffer_{};
};

// errorIndex counts bindings from 1, as SNMP does.
struct Refusal {
  const char* script;
  std::int32_t version;
  bool inet;
  std::int32_t errorStatus;
  std::int32_t errorIndex;
};

// Each case gets its own switch, and each switch receives a create and then a poll of the same
// row.
TEST(SimFleetTable, RefusesAsSnmpdDoesWhatASwitchDoesNotServe) {
  const std::vector<Refusal> cases = {
      {"saves:serves=group", 0, true, snmp::kNoSuchName, 1},
      {"saves:serves=group", 1, true, snmp::kNotWritable, 1},
      {"saves:serves=table:no1516", 0, true, snmp::kNoSuchName, 4},
      {"saves:serves=table:no1516", 1, true, snmp::kNotWritable, 4},
      {"refuses=6:serves=both", 1, true, snmp::kNoAccess, 1},
  };
  SimFleet fleet(switchesFor(cases));
  fleet.start();
  Manager manager(fleet.port());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Refusal& refusal = cases[i];
    SCOPED_TRACE(std::string(refusal.script) + " version " + std::to_string(refusal.version));
    const std::string agent = agentOf(i);
    // Rows 70, 71, ... keep request-ids distinct between cases.
    const PlainPdu set = createRow(70 + static_cast<std::int32_t>(i), "x.cfg", refusal.inet);
    const auto reply = manager.ask(agent, refusal.version, set);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->version, refusal.version);
    EXPECT_EQ(reply->pdu.tag, snmp::kResponseTag);
    EXPECT_EQ(reply->pdu.errorStatus, refusal.errorStatus);
    EXPECT_EQ(reply->pdu.errorIndex, refusal.errorIndex);
    // A refusal echoes the SetRequest's bindings unchanged.
    EXPECT_EQ(reply->pdu.bindings, set.bindings);
    // No row was made: its state is not there.
    const auto state = manager.ask(agent, refusal.version, poll(90, 10, set.requestId));
    ASSERT_TRUE(state);
    // In SNMPv1 the missing row is refused as a whole. In SNMPv2c it comes back as an exception
    // value inside the binding.
    if (refusal.version == snmp::kVersion1) {
      EXPECT_EQ(state->pdu.errorStatus, snmp::kNoSuchName);
    } else {
      // noSuchObject without the table, noSuchInstance without the row.
      ASSERT_EQ(state->pdu.bindings.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<snmp::ExceptionValue>(state->pdu.bindings[0].value));
    }
  }
}

TEST(SimFleetTable, RowsRunTheirStatesAndDestroyRemovesThem) {
  struct Case {
    const char* script;
    std::int32_t version;
    bool inet;
    std::vector<std::int32_t> states;
    std::int32_t failCause;
  };
  // For example, "saves=2" reads running(2) twice and then successful(3) on every later poll. A
  // fail cause of 1 is what the table reads when nothing failed.
  const std::vector<Case> cases = {
      {"saves=2:serves=table", 0, true, {2, 2, 3, 3}, 1},
      {"saves=1:serves=both", 1, true, {2, 3}, 1},
      {"saves:serves=table:no1516", 1, false, {3}, 1},
      {"fails=8:serves=table", 1, true, {4, 4}, 8},
      {"busy:serves=both", 0, true, {2, 2, 2}, 1},
  };
  SimFleet fleet(switchesFor(cases));
  fleet.start();
  Manager manager(fleet.port());
  std::int32_t id = 1000;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.script) + " version " + std::to_string(c.version));
    const std::string agent = agentOf(i);
    // Rows near the top of int32 check that large row numbers survive encoding. row + 1, at most
    // 2000000005, still fits.
    const std::int32_t row = 2'000'000'000 + static_cast<std::int32_t>(i);
    const PlainPdu set = createRow(row, "sw.cfg", c.inet);
    const auto created = manager.ask(agent, c.version, set);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->pdu.errorStatus, 0);
    EXPECT_EQ(created->pdu.bindings, set.bindings);
    // Another row's state is not there.
    const auto other = manager.ask(agent, c.version, poll(++id, 10, row + 1));
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->pdu.errorStatus != 0 ||
                other->pdu.bindings.at(0).value ==
                    snmp::PlainValue(snmp::ExceptionValue::kNoSuchInstance));
    std::vector<std::int32_t> states;
    for (std::size_t n = 0; n < c.states.size(); ++n) {
      const auto state = manager.ask(agent, c.version, poll(++id, 10, row));
      ASSERT_TRUE(state);
      ASSERT_EQ(state->pdu.bindings.size(), 1u);
      EXPECT_EQ(state->pdu.bindings[0].oid, cell(10, row));
      const auto* value = std::get_if<std::int32_t>(&state->pdu.bindings[0].value);
      ASSERT_TRUE(value);
      states.push_back(*value);
    }
    EXPECT_EQ(states, c.states);
    // Column 13 is the fail cause. "fails=8" sets it to 8, and the other scripts leave it at 1.
    const auto cause = manager.ask(agent, c.version, poll(++id, 13, row));
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->pdu.bindings.at(0).value, snmp::PlainValue(c.failCause));

    // A destroy is a SetRequest with only the row-status binding set to destroy(6).
    const PlainPdu destroy = request(snmp::kSetRequestTag, ++id, {{cell(14, row), 6}});
    const auto destroyed = manager.ask(agent, c.version, destroy);
    ASSERT_TRUE(destroyed);
    EXPECT_EQ(destroyed->pdu.errorStatus, 0);
    const auto gone = manager.ask(agent, c.version, poll(++id, 10, row));
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->pdu.errorStatus == snmp::kNoSuchName ||
                gone->pdu.bindings.at(0).value ==
                    snmp::PlainValue(snmp::ExceptionValue::kNoSuchInstance));

    const auto seen = fleet.requests(i);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().version, c.version);
    EXPECT_EQ(seen.front().tableColumn, 2);
    EXPECT_EQ(seen.front().tableRow, row);
    EXPECT_FALSE(seen.front().destroy);
    // The switch records the create, the other-row poll, one datagram per state poll, the cause
    // poll, the destroy and the final poll, so the count is states plus 5. The destroy is second
    // to last.
    EXPECT_EQ(seen.size(), c.states.size() + 5);
    EXPECT_TRUE(seen[seen.size() - 2].destroy);
  }
}

TEST(SimFleetTable, TheGroupAnswersInTheRequestsVersion) {
  SimFleet fleet({simSwitch("127.1.0.1", "saves=1:serves=both")});
  fleet.start();
  Manager manager(fleet.port());
  // The ids 8 and 7 differ, so an answer to one version cannot be taken for the other.
  for (const std::int32_t version : {snmp::kVersion2c, snmp::kVersion1}) {
    SCOPED_TRACE(version);
    const auto reply = manager.ask(
        "127.1.0.1", version,
        request(snmp::kGetRequestTag, 7 + version, {{kGroupAction, snmp::NullValue{}}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->version, version);
    EXPECT_EQ(reply->pdu.errorStatus, 0);
  }
}

// A created row uploads its configuration by TFTP (RFC 1350) from the
// switch's address, to the server and name the row gives: here a minimal
// server that acknowledges every block.
TEST(SimFleetTable, ACreatedRowUploadsItsConfiguration) {
  constexpr std::size_t kSize = 1300;
  SimFleet fleet({simSwitch("127.1.0.9", "saves:serves=table:upload=1300:seed=4")});
  asio::io_context io;
  udp::socket server(io, udp::endpoint(Manager::loopback(), 0));
  // uploadTo must come before start(), so the switch sends its write request to this server's port
  // rather than port 69.
  fleet.uploadTo(server.local_endpoint().port());
  fleet.start();
  Manager manager(fleet.port());
  const auto created = manager.ask("127.1.0.9", snmp::kVersion2c, createRow(5, "dir/sw9.cfg"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->pdu.errorStatus, 0);
  // While the upload runs the state says running(2).
  const auto running = manager.ask("127.1.0.9", snmp::kVersion2c, poll(6, 10, 5));
  ASSERT_TRUE(running);
  EXPECT_EQ(running->pdu.bindings.at(0).value, snmp::PlainValue(std::int32_t{2}));

  std::array<std::uint8_t, 1024> buffer{};
  udp::endpoint from;
  // This blocking receive gets the write request: opcode 2, the file name from column 6, a zero,
  // "octet", and a zero, 20 octets in all. It must come from the switch's own address.
  std::size_t size = server.receive_from(asio::buffer(buffer), from);
  const std::string wrq(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
  EXPECT_EQ(wrq, std::string("\0\2dir/sw9.cfg\0octet\0", 20));
  EXPECT_EQ(from.address(), asio::ip::make_address("127.1.0.9"));
  // Acknowledgements leave from a second socket, as a TFTP server answers from a new port. `from`
  // then follows the switch's data port.
  udp::socket transfer(io, udp::endpoint(Manager::loopback(), 0));
  std::string received;
  std::uint16_t block = 0;
  // The loop acknowledges block 0 first, then each data block, and stops after acknowledging a
  // block shorter than 516 octets. For 1300 octets that means blocks 1 and 2 of 512 and block 3 of
  // 276.
  for (;;) {
    const std::array<std::uint8_t, 4> ack{0, 4, static_cast<std::uint8_t>(block >> 8),
                                          static_cast<std::uint8_t>(block & 0xFF)};
    transfer.send_to(asio::buffer(ack), from);
    if (block > 0 && size < 4 + 512) break;
    size = transfer.receive_from(asio::buffer(buffer), from);
    ASSERT_GE(size, 4u);
    ASSERT_EQ(buffer[1], 3);
    // The block number is read big-endian from octets 2 and 3 of the DATA packet.
    block = static_cast<std::uint16_t>(buffer[2] << 8 | buffer[3]);
    received.append(buffer.begin() + 4, buffer.begin() + static_cast<std::ptrdiff_t>(size));
  }
  EXPECT_EQ(received, simConfiguration("127.1.0.9", kSize, 4));
  // The fleet may record the end of the upload only after the last acknowledgement arrives, so the
  // test waits up to 5 seconds for it to leave kRunning.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (fleet.upload(0) == SimUpload::kRunning && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fleet.upload(0), SimUpload::kCompleted);
  const auto saved = manager.ask("127.1.0.9", snmp::kVersion2c, poll(7, 10, 5));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->pdu.bindings.at(0).value, snmp::PlainValue(std::int32_t{3}));
}

// With no serves option a switch serves the group alone, and "no1516" clears inetColumns.
TEST(SimFleetTable, ScriptsNameWhatASwitchServes) {
  struct Case {
    const char* token;
    bool group;
    bool table;
    bool inet;
  };
  for (const Case& c :
       {Case{"saves", true, false, true}, Case{"saves:serves=group", true, false, true},
        Case{"saves:serves=table", false, true, true},
        Case{"busy:serves=both:no1516", true, true, false}}) {
    SCOPED_TRACE(c.token);
    std::string error;
    const auto behaviour = parseSimBehaviour(c.token, error);
    ASSERT_TRUE(behaviour) << error;
    EXPECT_EQ(behaviour->group, c.group);
    EXPECT_EQ(behaviour->table, c.table);
    EXPECT_EQ(behaviour->inetColumns, c.inet);
  }
  // A bad token must fail to parse, and its reason must quote the whole token.
  for (const char* bad : {"saves:serves=none", "saves:serves=", "saves:no1517"}) {
    std::string error;
    EXPECT_FALSE(parseSimBehaviour(bad, error)) << bad;
    EXPECT_NE(error.find(bad), std::string::npos);
  }
}

}  // namespace
}  // namespace cfgsnap::testing
