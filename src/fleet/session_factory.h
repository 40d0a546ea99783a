// session_factory.h: SessionFactory, the one place where cfgsnap-fleet
// makes a switch's session from how its inventory line reaches it (a
// Profile): a community session of SNMPv1 or SNMPv2c.
//
// One factory serves a whole run, so that what sessions may share across
// switches (keys derived from one passphrase, say) can live here. make()
// fails only for memory; the profile was checked when it was read. The
// session owns a copy of the secret it needs; the factory prints nothing.
#pragma once

#include <memory>

#include "fleet/profiles.h"
#include "session/session.h"

namespace cfgsnap::fleet {

class SessionFactory {
 public:
  std::unique_ptr<session::Session> make(const Profile& profile);
};

}  // namespace cfgsnap::fleet
