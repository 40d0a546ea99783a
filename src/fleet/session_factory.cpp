#include "fleet/session_factory.h"

#include "session/community_session.h"
#include "snmp/plain_pdu.h"
#if CFGSNAP_USM
#include "fleet/usm_profile.h"
#include "session/usm/usm_session.h"
#endif

namespace cfgsnap::fleet {

namespace {

// msgMaxSize: the largest datagram the fleet's driver receives.
constexpr std::int32_t kReceiveCapacity = 4096;

}  // namespace

std::unique_ptr<session::Session> SessionFactory::make(const Profile& profile) {
#if CFGSNAP_USM
  if (profile.snmp == SnmpVersion::kV3) {
    return std::make_unique<session::usm::UsmSession>(usmSettings(profile, kReceiveCapacity),
                                                      keys_, seeds_());
  }
#endif
  // RFC 1157 and RFC 1901: the message's version field is 0 for SNMPv1 and
  // 1 for SNMPv2c.
  const std::int32_t version =
      profile.snmp == SnmpVersion::kV2c ? snmp::kVersion2c : snmp::kVersion1;
  return std::make_unique<session::CommunitySession>(version, profile.community);
}

}  // namespace cfgsnap::fleet
