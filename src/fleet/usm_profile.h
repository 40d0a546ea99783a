// usm_profile.h: usmSettings, the UsmSession settings an SNMPv3 profile
// gives, for the fleet's session factory. The settings own copies of the
// profile's passphrases (which clear themselves); the profile keeps its own.
// The profile must be an SNMPv3 one that parseProfiles accepted; any other
// stops the program.
#pragma once

#include <cstdint>

#include "fleet/profiles.h"
#include "session/usm/usm_session.h"

namespace cfgsnap::fleet {

session::usm::UsmSettings usmSettings(const Profile& profile, std::int32_t maxMessageSize);

}  // namespace cfgsnap::fleet
