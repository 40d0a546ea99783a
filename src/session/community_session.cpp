#include "session/community_session.h"

#include <optional>
#include <utility>

#include "snmp/check.h"

namespace cfgsnap::session {

CommunitySession::CommunitySession(std::int32_t version, std::string community)
    : version_(version), community_(std::move(community)) {
  // A version the session cannot speak is the caller's mistake, not input.
  CFGSNAP_CHECK(version_ == snmp::kVersion1 || version_ == snmp::kVersion2c);
}

SessionActions CommunitySession::send(const snmp::PlainPdu& request, TimePoint /*now*/) {
  SessionActions actions;
  actions.emplace_back(SendDatagram{snmp::encodeCommunityMessage(version_, community_, request)});
  return actions;
}

SessionActions CommunitySession::datagramArrived(std::span<const std::uint8_t> datagram,
                                                 TimePoint /*now*/) {
  SessionActions actions;
  std::optional<snmp::CommunityMessage> message = snmp::decodeCommunityMessage(datagram);
  // A reply in the other version is no reply to this request (RFC 3584 4.2
  // has an agent answer in the request's version), so it is as unusable as
  // an undecodable one.
  if (message && message->version == version_ && message->pdu.tag == snmp::kResponseTag) {
    actions.emplace_back(Deliver{std::move(message->pdu)});
  } else {
    actions.emplace_back(Unusable{});
  }
  return actions;
}

}  // namespace cfgsnap::session
