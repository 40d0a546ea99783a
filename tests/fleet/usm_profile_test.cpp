// Tests of usmSettings: an SNMPv3 profile read from the profiles file gives
// the UsmSession settings it names.
#include "fleet/usm_profile.h"

#include <gtest/gtest.h>

#include <variant>

namespace cfgsnap::fleet {
namespace {

TEST(UsmProfile, AProfileGivesItsSessionSettings) {
  // The text holds one profile, "secure", with every SNMPv3 field set.
  const ProfilesResult parsed = parseProfiles(
      "[secure]\nsnmp = \"3\"\nuser = \"backup\"\nauth = \"sha512\"\n"
      "auth-passphrase = \"auth-passphrase\"\npriv = \"aes128\"\n"
      "priv-passphrase = \"priv-passphrase\"\ncontext = \"ctx\"\n",
      "p.toml");
  // parseProfiles gives a variant; holding a ProfileSet means parsing succeeded.
  ASSERT_TRUE(std::holds_alternative<ProfileSet>(parsed));
  const session::usm::UsmSettings settings =
      usmSettings(std::get<ProfileSet>(parsed).at("secure"), 4096);
  EXPECT_EQ(settings.user, "backup");
  EXPECT_EQ(settings.auth, session::usm::AuthProtocol::kSha512);
  // The passphrases are compared through text(), not as plain strings.
  EXPECT_EQ(settings.authPassphrase.text(), "auth-passphrase");
  EXPECT_EQ(settings.priv, session::usm::PrivProtocol::kAes128);
  EXPECT_EQ(settings.privPassphrase.text(), "priv-passphrase");
  EXPECT_EQ(settings.contextName, "ctx");
  EXPECT_EQ(settings.maxMessageSize, 4096);
}

}  // namespace
}  // namespace cfgsnap::fleet
