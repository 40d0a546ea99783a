/*
 * Copies an SNMPv3 profile's user, protocols, passphrases and context name into UsmSettings
 * together with the caller's maximum message size. CFGSNAP_CHECK stops the program for a profile
 * of any other version.
 */
#include "fleet/usm_profile.h"

#include <string_view>

#include "snmp/check.h"

namespace cfgsnap::fleet {

session::usm::UsmSettings usmSettings(const Profile& profile, std::int32_t maxMessageSize) {
  CFGSNAP_CHECK(profile.snmp == SnmpVersion::kV3);
  session::usm::UsmSettings settings;
  settings.user = profile.user;
  settings.auth = profile.auth;
  settings.authPassphrase = session::usm::SecretOctets(std::string_view(profile.authPassphrase));
  settings.priv = profile.priv;
  settings.privPassphrase = session::usm::SecretOctets(std::string_view(profile.privPassphrase));
  settings.contextName = profile.context;
  settings.maxMessageSize = maxMessageSize;
  return settings;
}

}  // namespace cfgsnap::fleet
