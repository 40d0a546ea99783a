// profiles.h: credential profiles, the --profiles file of cfgsnap-fleet,
// which keeps the switches' secrets out of the inventory.
//
// The file is TOML (read with toml++); each top-level table is one profile,
// named by its table name:
//
//   [campus]
//   snmp = "2c"          # "1" (the default), "2c" or "3"
//   community = "..."    # required for "1" and "2c"
//   method = "auto"      # "tftp-group" (the default), "copy-table", "auto"
//   port = 161           # optional, 1 to 65535: the switches' SNMP port
//
//   [secure]
//   snmp = "3"           # SNMPv3 with the User-based Security Model
//   user = "backup"      # required, 1 to 32 characters
//   auth = "sha256"      # "none" (the default), "md5", "sha", "sha224",
//                        # "sha256", "sha384", "sha512"
//   auth-passphrase = "..."  # required with auth, at least 8 characters
//   priv = "aes128"      # "none" (the default), "des", "aes128"; needs auth
//   priv-passphrase = "..."  # required with priv, at least 8 characters
//   context = ""         # optional context name, at most 32 characters
//
// The SNMPv3 keys belong to snmp = "3" and the community to "1" and "2c";
// a key of the other kind is refused. "des" is refused where this machine's
// libcrypto offers no DES, and "3" in a build without SNMPv3 (the Windows
// build, which has no libcrypto).
//
// An inventory line names a profile with "@NAME" in place of its community
// (see inventory.h). A profile name holds only ASCII letters, digits, "-"
// and "_" (TOML's bare keys), at most kMaxProfileNameLength of them.
//
// parseProfiles reads the whole text and gives either every profile or
// every refusal, each as "SOURCE:LINE: reason", in line order: a TOML
// syntax error, a top-level key that is not a table, an unknown key, a
// value of the wrong type or an unknown value (the line of that key), a
// missing community or user, or SNMPv3 keys that do not fit together (the
// line of the table header). One refusal refuses the whole file. No
// refusal ever quotes a community or a passphrase: a value is quoted
// only for keys that hold no secret, and toml++'s own syntax messages lose
// every quoted fragment, since they may quote the text of a secret.
//
// readProfiles reads the file first and refuses it, before parsing, when
// its group or other users may read or write it (it holds secrets; the
// reason says to run chmod 600, as ssh does for a key). Windows' access
// lists are not judged there.
//
// The keys are read through one table (kProfileKeys in profiles.cpp), so a
// new key (SNMPv3's user and keys) is one row there and one field here.
// The result owns its strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "save/save_method.h"
#include "session/usm/usm_protocols.h"

namespace cfgsnap::fleet {

inline constexpr std::size_t kMaxProfileNameLength = 64;
// A community in a profile: the SNMP message carries any length, but a
// text this long is a mistake rather than a secret.
inline constexpr std::size_t kMaxProfileCommunityLength = 255;

// The shortest passphrase SNMPv3 takes (RFC 3414 11.2 asks for 8).
inline constexpr std::size_t kMinPassphraseLength = 8;
// A passphrase this long is a mistake rather than a secret.
inline constexpr std::size_t kMaxPassphraseLength = 1024;

enum class SnmpVersion { kV1, kV2c, kV3 };

// snmpVersionName: "1", "2c" or "3", as the profiles file writes it.
std::string_view snmpVersionName(SnmpVersion version);

// wipeSecretText overwrites every octet of `text`'s buffer, its whole
// capacity (a short text moved out of it leaves its octets behind), in a
// way the compiler keeps, and leaves it empty.
void wipeSecretText(std::string& text);

// Profile: how to reach the switches of one inventory line. A plain
// inventory line (a community in clear) is the profile with an empty name,
// SNMPv1 and tftp-group. Its community and passphrases are wiped when it
// goes (each copy of it wipes its own).
struct Profile {
  ~Profile();

  std::string name;  // Empty for a plain inventory line.
  SnmpVersion snmp = SnmpVersion::kV1;
  std::string community;  // A secret: never printed.
  save::MethodKind method = save::MethodKind::kTftpGroup;
  std::optional<std::uint16_t> port;  // Empty: the run's agent port.
  std::size_t line = 0;               // The line of its table header.
  // SNMPv3: the security level follows from auth and priv. (Each with an
  // initializer, so that the profiles written out field by field elsewhere
  // stay complete.)
  std::string user{};
  session::usm::AuthProtocol auth = session::usm::AuthProtocol::kNone;
  std::string authPassphrase{};  // A secret: never printed.
  session::usm::PrivProtocol priv = session::usm::PrivProtocol::kNone;
  std::string privPassphrase{};  // A secret: never printed.
  std::string context{};
};

using ProfileSet = std::map<std::string, Profile, std::less<>>;

struct ProfileErrors {
  std::vector<std::string> messages;  // "SOURCE:LINE: reason", in line order.
};

using ProfilesResult = std::variant<ProfileSet, ProfileErrors>;

ProfilesResult parseProfiles(std::string_view text, std::string_view sourceName);

// The file at `path`, checked and parsed; a file that cannot be read is
// one refusal, "PATH: cannot read the profiles: REASON".
ProfilesResult readProfiles(const std::string& path);

}  // namespace cfgsnap::fleet
