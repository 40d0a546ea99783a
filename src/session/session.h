// session.h: Session, how one switch's requests are wrapped for the wire
// and its replies unwrapped: a community message (SNMPv1, SNMPv2c) or an
// SNMPv3 message with the User-based Security Model. Sans-I/O, like the
// methods: the driver passes datagrams and the time in, and carries out the
// actions that come back.
//
// One request is outstanding at a time. send() gives the datagrams to send
// for a new request (SNMPv3 may first send a discovery request); every
// datagram that then arrives from the switch's address goes to
// datagramArrived(), which answers with one of:
//   - nothing: the datagram is dropped like a stray one (an SNMPv3 reply
//     that fails a check); the driver keeps listening;
//   - SendDatagram: send this as well, and keep listening (discovery done,
//     or one retry after notInTimeWindow);
//   - Deliver: the reply to the outstanding request;
//   - Unusable: the datagram ends the wait with no usable reply, as the
//     SNMPv1 procedure has always treated an undecodable reply;
//   - Refuse: the request failed for a reason the session itself knows
//     (an unauthenticated USM failure Report), with its snmpError name.
// A session never answers a protocol error with a datagram of its own
// other than the retry above. It owns its keys and state; it never logs or
// prints, and no secret it holds leaves it except inside a datagram.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "snmp/plain_pdu.h"

namespace cfgsnap::session {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

struct SendDatagram {
  std::vector<std::uint8_t> octets;
};
struct Deliver {
  snmp::PlainPdu pdu;
};
struct Unusable {};
struct Refuse {
  std::string snmpError;
};
using SessionAction = std::variant<SendDatagram, Deliver, Unusable, Refuse>;
using SessionActions = std::vector<SessionAction>;

class Session {
 public:
  virtual ~Session() = default;
  virtual SessionActions send(const snmp::PlainPdu& request, TimePoint now) = 0;
  virtual SessionActions datagramArrived(std::span<const std::uint8_t> datagram, TimePoint now) = 0;
};

}  // namespace cfgsnap::session
