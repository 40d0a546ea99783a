// community_session.h: CommunitySession, the session of SNMPv1 (RFC 1157)
// and SNMPv2c (RFC 1901): every request goes out as one community message,
// and a reply is usable when it is a community message of the same version
// holding a Response PDU.
//
// send() gives one SendDatagram; datagramArrived() gives Deliver with the
// reply's PDU, or Unusable for anything else (undecodable, another version,
// another PDU kind), which ends the wait as the SNMPv1 procedure has always
// ended it on a bad reply; the method then judges request-id and
// error-status. The community of a reply is not compared: agents answer
// with the request's, and the procedure never checked it. It never answers
// with Refuse or with nothing.
//
// The session owns its community and keeps no other state. The community
// leaves it only inside the datagrams it builds: no text it produces holds
// it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "session/session.h"
#include "snmp/plain_pdu.h"

namespace cfgsnap::session {

class CommunitySession : public Session {
 public:
  // version is snmp::kVersion1 or snmp::kVersion2c; any other value stops
  // the program (the caller chose it from a profile it has checked).
  CommunitySession(std::int32_t version, std::string community);

  SessionActions send(const snmp::PlainPdu& request, TimePoint now) override;
  SessionActions datagramArrived(std::span<const std::uint8_t> datagram, TimePoint now) override;

 private:
  std::int32_t version_;
  std::string community_;
};

}  // namespace cfgsnap::session
