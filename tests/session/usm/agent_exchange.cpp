/*
 * Drives one request of a Session over a loopback UDP socket. The actions from send() are carried
 * out first; then each datagram that arrives before the deadline goes to datagramArrived, until an
 * action delivers or refuses. One lambda carries out every action list, sending datagrams to the
 * agent's port and recording the reply or refusal in the AgentResult. On timeout the result holds
 * neither.
 */
#include "session/usm/agent_exchange.h"

#include <gtest/gtest.h>

namespace cfgsnap::session::test {

AgentResult exchangeWithAgent(Session& session, const snmp::PlainPdu& request,
                              cfgsnap::testing::UdpTestSocket& socket, std::uint16_t port,
                              std::chrono::milliseconds wait) {
  using cfgsnap::testing::UdpTestSocket;
  AgentResult result;
  // Returns true once the exchange is over. Deliver, Refuse or Unusable stops at that action, so
  // later actions in the same list are not carried out. followUp marks sends made in answer to an
  // arriving datagram, and only those are counted.
  const auto carryOut = [&](const SessionActions& actions, bool followUp) {
    for (const SessionAction& action : actions) {
      if (const auto* send = std::get_if<SendDatagram>(&action)) {
        EXPECT_TRUE(socket.sendTo(UdpTestSocket::loopbackAddress(), port, send->octets));
        if (followUp) ++result.followUps;
      } else if (const auto* deliver = std::get_if<Deliver>(&action)) {
        result.reply = deliver->pdu;
        return true;
      } else if (const auto* refuse = std::get_if<Refuse>(&action)) {
        result.refused = refuse->snmpError;
        return true;
      } else {
        ADD_FAILURE() << "a USM session answered Unusable";
        return true;
      }
    }
    return false;
  };
  // The first send is not a follow-up; if its actions already end the exchange, there is nothing
  // to wait for.
  if (carryOut(session.send(request, Clock::now()), false)) return result;
  const TimePoint deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // duration_cast truncates, so the extra millisecond keeps the wait above zero just before the
    // deadline. A wait that times out ends the loop.
    if (!socket.waitReadable(left + std::chrono::milliseconds(1))) break;
    const std::optional<cfgsnap::testing::PeerDatagram> datagram = socket.receiveNow();
    // A readable socket can still yield no datagram; the loop then waits again.
    if (!datagram) continue;
    if (carryOut(session.datagramArrived(datagram->octets, Clock::now()), true)) break;
  }
  return result;
}

}  // namespace cfgsnap::session::test
