// agent_exchange.h: exchangeWithAgent, one request of a Session carried out
// over a UdpTestSocket against a real agent on the loopback, for the tests
// that put UsmSession in front of independent SNMPv3 engines.
//
// The session's datagrams go to 127.0.0.1:port; every datagram that comes
// back goes to the session until it delivers or refuses, or `wait` passes
// with neither. Unusable, which no USM session gives, fails the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "session/session.h"
#include "snmp/plain_pdu.h"
#include "support/udp_test_socket.h"

namespace cfgsnap::session::test {

struct AgentResult {
  std::optional<snmp::PlainPdu> reply;
  std::string refused;
  // Datagrams the session sent on its own while waiting (after discovery,
  // after a notInTimeWindow Report).
  int followUps = 0;
};

AgentResult exchangeWithAgent(Session& session, const snmp::PlainPdu& request,
                              cfgsnap::testing::UdpTestSocket& socket, std::uint16_t port,
                              std::chrono::milliseconds wait);

}  // namespace cfgsnap::session::test
