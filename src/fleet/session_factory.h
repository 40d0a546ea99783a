// session_factory.h: SessionFactory, the one place where cfgsnap-fleet
// makes a switch's session from how its inventory line reaches it (a
// Profile): a community session of SNMPv1 or SNMPv2c, or an SNMPv3 session
// with the User-based Security Model.
//
// One factory serves a whole run, so that what sessions may share across
// switches lives here: the run's USM key cache, so that each passphrase is
// hashed once a run and localised once per engine. The cache, and with it
// every key and passphrase it holds, is cleared when the factory goes.
// make() fails only for memory; the profile was checked when it was read.
// The session owns a copy of the secret it needs; the factory prints
// nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <random>

#include "fleet/profiles.h"
#include "session/session.h"
#if CFGSNAP_USM
#include "session/usm/key_cache.h"
#endif

namespace cfgsnap::fleet {

class SessionFactory {
 public:
  std::unique_ptr<session::Session> make(const Profile& profile);

 private:
#if CFGSNAP_USM
  std::shared_ptr<session::usm::KeyCache> keys_ = std::make_shared<session::usm::KeyCache>();
  // Each session's msgIDs and privacy salts start somewhere unguessable.
  std::mt19937_64 seeds_{std::random_device{}()};
#endif
};

}  // namespace cfgsnap::fleet
