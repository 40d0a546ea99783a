#include "fleet/session_factory.h"

#include "session/community_session.h"
#include "snmp/plain_pdu.h"

namespace cfgsnap::fleet {

std::unique_ptr<session::Session> SessionFactory::make(const Profile& profile) {
  // RFC 1157 and RFC 1901: the message's version field is 0 for SNMPv1 and
  // 1 for SNMPv2c.
  const std::int32_t version =
      profile.snmp == SnmpVersion::kV2c ? snmp::kVersion2c : snmp::kVersion1;
  return std::make_unique<session::CommunitySession>(version, profile.community);
}

}  // namespace cfgsnap::fleet
