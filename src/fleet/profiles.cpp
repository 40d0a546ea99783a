/*
 * Reads the credential profiles file, a TOML document where each top-level table is one named
 * profile, into a ProfileSet keyed by name. Each key of a profile is looked up in kProfileKeys and
 * handed to its reader, which validates the value, stores it in the Profile and returns a reason
 * on refusal. Once a profile's keys are read, missingKey checks that the SNMP version has the keys
 * it needs and none it cannot use. Refusals from the whole file are collected with their lines,
 * sorted, and returned instead of any profile. Communities and passphrases are zeroed wherever
 * they were held: in the read buffers, in the parsed TOML tree and in each Profile when it is
 * destroyed.
 */
#include "fleet/profiles.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "fleet/network_text.h"
#include "fleet/system.h"
#if CFGSNAP_USM
#include "session/usm/usm_privacy.h"
#endif

// toml++ with its default exceptions, as in every other file of the
// program: its inline parser compiled two ways in one program would break
// the one-definition rule, and one of the two would parse the other's files.
#include <toml++/toml.h>

namespace cfgsnap::fleet {

namespace {

// The longest value quoted back in a refusal; only keys that hold no
// secret are ever quoted.
constexpr std::size_t kQuotedLimit = 40;
// Far more than any fleet's profiles; a larger file is not one.
constexpr std::size_t kMaxProfilesSize = 1024 * 1024;

// The value is cut to kQuotedLimit and passed through printableText before quoting, so a refusal
// never carries a long or unprintable value.
std::string quoted(std::string_view text) {
  // Appended, not "\"" + text: GCC 12 at -O3 misreports a one-character
  // literal added before a string as an overlapping copy.
  std::string out(1, '"');
  out.append(printableText(boundedText(text, kQuotedLimit)));
  out.push_back('"');
  return out;
}

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// True when any octet is below 0x20 or is DEL (0x7F); octets at 0x80 and above, as in UTF-8 text,
// pass.
bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto octet = static_cast<std::uint8_t>(c);
    return octet < 0x20 || octet == 0x7F;
  });
}

// A key's reader: takes the value into the profile, or gives the reason it
// cannot.
using KeyReader = std::string (*)(const toml::node& value, Profile& profile);

// For three choices the list reads "1", "2c" or "3": the first name gets no separator, the last
// gets " or ", the rest ", ". A non-string or an unmatched name leaves `into` untouched and
// returns the reason; a match stores its choice and returns empty.
template <typename Choice, std::size_t N>
std::string readChoice(const toml::node& value, std::string_view key,
                       const std::array<std::pair<std::string_view, Choice>, N>& choices,
                       Choice& into) {
  std::string allowed;
  for (std::size_t at = 0; at < N; ++at) {
    allowed += (at == 0 ? "" : at + 1 == N ? " or " : ", ") + quoted(choices[at].first);
  }
  const auto* text = value.as_string();
  if (text == nullptr) return std::string(key) + " must be a string: " + allowed;
  for (const auto& [name, choice] : choices) {
    if (text->get() == name) {
      into = choice;
      return {};
    }
  }
  return "unknown " + std::string(key) + " " + quoted(text->get()) + ": expected " + allowed;
}

std::string readSnmp(const toml::node& value, Profile& profile) {
  static constexpr std::array<std::pair<std::string_view, SnmpVersion>, 3> kVersions = {
      {{"1", SnmpVersion::kV1}, {"2c", SnmpVersion::kV2c}, {"3", SnmpVersion::kV3}}};
  std::string reason = readChoice(value, "snmp", kVersions, profile.snmp);
  // The check follows a successful read, so the profile field already holds kV3, but the returned
  // reason makes parseProfiles refuse the profile.
  if (reason.empty() && profile.snmp == SnmpVersion::kV3 && !CFGSNAP_USM) {
    return "snmp \"3\" is not available in this build of cfgsnap-fleet (it has no libcrypto)";
  }
  return reason;
}

std::string readAuth(const toml::node& value, Profile& profile) {
  using session::usm::AuthProtocol;
  static constexpr std::array<std::pair<std::string_view, AuthProtocol>, 7> kAuths = {
      {{"none", AuthProtocol::kNone},
       {"md5", AuthProtocol::kMd5},
       {"sha", AuthProtocol::kSha1},
       {"sha224", AuthProtocol::kSha224},
       {"sha256", AuthProtocol::kSha256},
       {"sha384", AuthProtocol::kSha384},
       {"sha512", AuthProtocol::kSha512}}};
  return readChoice(value, "auth", kAuths, profile.auth);
}

std::string readPriv(const toml::node& value, Profile& profile) {
  using session::usm::PrivProtocol;
  static constexpr std::array<std::pair<std::string_view, PrivProtocol>, 3> kPrivs = {
      {{"none", PrivProtocol::kNone}, {"des", PrivProtocol::kDes}, {"aes128", PrivProtocol::kAes128}}};
  std::string reason = readChoice(value, "priv", kPrivs, profile.priv);
  // DES is accepted only when desAvailable reports it at run time; a build without USM never
  // accepts it.
  if (reason.empty() && profile.priv == PrivProtocol::kDes) {
#if CFGSNAP_USM
    const bool des = session::usm::desAvailable();
#else
    const bool des = false;
#endif
    if (!des) {
      return "priv \"des\" is not available: this machine's libcrypto offers no DES (OpenSSL's "
             "legacy provider); use \"aes128\"";
    }
  }
  return reason;
}

// A passphrase is a secret: no reason quotes it, or any part of it.
std::string readPassphrase(const toml::node& value, std::string_view key, std::string& into) {
  const auto* text = value.as_string();
  if (text == nullptr) return std::string(key) + " must be a string";
  const std::string& passphrase = text->get();
  // Checked in order of type, lower bound, upper bound and control characters; the first failure
  // is the reason, and `into` is written only when every check passes.
  if (passphrase.size() < kMinPassphraseLength) {
    return std::string(key) + " is shorter than " + std::to_string(kMinPassphraseLength) +
           " characters";
  }
  if (passphrase.size() > kMaxPassphraseLength) {
    return std::string(key) + " is over " + std::to_string(kMaxPassphraseLength) + " characters";
  }
  if (hasControl(passphrase)) return std::string(key) + " holds a control character";
  into = passphrase;
  return {};
}

std::string readAuthPassphrase(const toml::node& value, Profile& profile) {
  return readPassphrase(value, "auth-passphrase", profile.authPassphrase);
}

std::string readPrivPassphrase(const toml::node& value, Profile& profile) {
  return readPassphrase(value, "priv-passphrase", profile.privPassphrase);
}

// A user or context name: SnmpAdminString of at most 32 octets (RFC 3414
// 2.4, RFC 3411 5). Neither is a secret, but they are quoted bounded.
std::string readName(const toml::node& value, std::string_view key, bool mayBeEmpty,
                     std::string& into) {
  const auto* text = value.as_string();
  if (text == nullptr) return std::string(key) + " must be a string";
  const std::string& name = text->get();
  // readUser passes mayBeEmpty false and readContext passes true, so only the context may be the
  // empty string.
  if (name.empty() && !mayBeEmpty) return std::string(key) + " is empty";
  if (name.size() > 32) return std::string(key) + " " + quoted(name) + " is over 32 octets";
  if (hasControl(name)) return std::string(key) + " holds a control character";
  into = name;
  return {};
}

std::string readUser(const toml::node& value, Profile& profile) {
  return readName(value, "user", false, profile.user);
}

std::string readContext(const toml::node& value, Profile& profile) {
  return readName(value, "context", true, profile.context);
}

std::string readMethod(const toml::node& value, Profile& profile) {
  static constexpr std::array<std::pair<std::string_view, save::MethodKind>, 3> kMethods = {
      {{"tftp-group", save::MethodKind::kTftpGroup},
       {"copy-table", save::MethodKind::kCopyTable},
       {"auto", save::MethodKind::kAuto}}};
  return readChoice(value, "method", kMethods, profile.method);
}

// The community is a secret: no reason quotes it, or any part of it.
std::string readCommunity(const toml::node& value, Profile& profile) {
  const auto* text = value.as_string();
  if (text == nullptr) return "community must be a string";
  const std::string& community = text->get();
  if (community.empty()) return "community is empty";
  if (hasControl(community)) return "community holds a control character";
  // The community has no lower bound beyond being non-empty, and its control characters are
  // checked before its length.
  if (community.size() > kMaxProfileCommunityLength) {
    return "community is over " + std::to_string(kMaxProfileCommunityLength) + " characters";
  }
  profile.community = community;
  return {};
}

std::string readPort(const toml::node& value, Profile& profile) {
  const auto* number = value.as_integer();
  // Only a TOML integer is accepted, so "161" or 161.0 is refused. The range is checked on the
  // 64-bit value before narrowing, so 70000 is refused instead of becoming 4464.
  if (number == nullptr) return "port must be an integer from 1 to 65535";
  const std::int64_t port = number->get();
  if (port < 1 || port > 65535) {
    return "port " + std::to_string(port) + " is not from 1 to 65535";
  }
  profile.port = static_cast<std::uint16_t>(port);
  return {};
}

struct KeyRule {
  std::string_view key;
  KeyReader read;
};

// missingKey and parseProfiles both index the `seen` arrays by position in this one table, and its
// size sizes every `seen` array.
constexpr std::array<KeyRule, 10> kProfileKeys = {{
    {"snmp", readSnmp},
    {"community", readCommunity},
    {"method", readMethod},
    {"port", readPort},
    {"user", readUser},
    {"auth", readAuth},
    {"auth-passphrase", readAuthPassphrase},
    {"priv", readPriv},
    {"priv-passphrase", readPrivPassphrase},
    {"context", readContext},
}};

// The position of `key` in kProfileKeys, or kProfileKeys.size() when it is absent; missingKey asks
// only for keys the table holds.
std::size_t keyIndex(std::string_view key) {
  return static_cast<std::size_t>(
      std::find_if(kProfileKeys.begin(), kProfileKeys.end(),
                   [&](const KeyRule& rule) { return rule.key == key; }) -
      kProfileKeys.begin());
}

// What a complete profile still lacks, or which of its keys do not fit
// together, checked once all its keys are read; empty when nothing.
std::string missingKey(const Profile& profile, const std::array<bool, kProfileKeys.size()>& seen) {
  using session::usm::AuthProtocol;
  using session::usm::PrivProtocol;
  const auto has = [&](std::string_view key) { return seen[keyIndex(key)]; };
  const std::string in = " in profile " + profile.name;
  // For snmp 1 or 2c, any SNMP 3 key is refused first and then a community is required. For SNMP 3
  // the order is: no community, a user, priv only with auth, then each passphrase present exactly
  // when its protocol is not "none". For example, auth "sha" with no auth-passphrase gives "auth
  // needs an auth-passphrase in profile NAME".
  if (profile.snmp != SnmpVersion::kV3) {
    for (const std::string_view key :
         {"user", "auth", "auth-passphrase", "priv", "priv-passphrase", "context"}) {
      if (has(key)) return std::string(key) + " is for snmp \"3\" only" + in;
    }
    if (!has("community")) {
      return "profile " + profile.name + " has no community (SNMP " +
             std::string(snmpVersionName(profile.snmp)) + " needs one)";
    }
    return {};
  }
  if (has("community")) return "community is for snmp \"1\" and \"2c\"; SNMP 3 uses user" + in;
  if (!has("user")) return "profile " + profile.name + " has no user (SNMP 3 needs one)";
  if (profile.priv != PrivProtocol::kNone && profile.auth == AuthProtocol::kNone) {
    return "priv needs auth: SNMP 3 has no privacy without authentication" + in;
  }
  if (profile.auth != AuthProtocol::kNone && !has("auth-passphrase")) {
    return "auth needs an auth-passphrase" + in;
  }
  if (profile.auth == AuthProtocol::kNone && has("auth-passphrase")) {
    return "auth-passphrase given but auth is \"none\"" + in;
  }
  if (profile.priv != PrivProtocol::kNone && !has("priv-passphrase")) {
    return "priv needs a priv-passphrase" + in;
  }
  if (profile.priv == PrivProtocol::kNone && has("priv-passphrase")) {
    return "priv-passphrase given but priv is \"none\"" + in;
  }
  return {};
}

// toml++'s syntax messages may quote a fragment of the text ("saw 'x'"),
// which may be part of a secret: every quoted fragment is left out.
std::string withoutQuotedFragments(std::string_view description) {
  // Each single quote toggles inQuote, and an opening one puts "(not shown)" in place of the
  // fragment, so saw 'x' here becomes saw (not shown) here. An unclosed quote drops the rest of
  // the description.
  std::string kept;
  bool inQuote = false;
  for (const char c : description) {
    if (c == '\'') {
      if (!inQuote) kept += "(not shown)";
      inQuote = !inQuote;
      continue;
    }
    if (!inQuote) kept += c;
  }
  return printableText(kept);
}

// One refused key or profile, with the line its message is sorted by.
struct Refusal {
  std::size_t line = 0;
  std::string reason;
};

}  // namespace

std::string_view snmpVersionName(SnmpVersion version) {
  switch (version) {
    case SnmpVersion::kV1:
      return "1";
    case SnmpVersion::kV2c:
      return "2c";
    case SnmpVersion::kV3:
      return "3";
  }
  // Reached only for a value outside the three enumerators the switch lists.
  return "1";
}

// Resizing to capacity brings the whole allocation into the string, so octets left past the end by
// an earlier, longer value are zeroed too. The stores go through a volatile pointer so that they
// are not dropped as dead writes before clear().
void wipeSecretText(std::string& text) {
  // Within size() every octet may be written; resize fills the rest first.
  text.resize(text.capacity());
  volatile char* octets = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) octets[i] = 0;
  text.clear();
}

// Each Profile wipes its three secret strings when destroyed, including the local in parseProfiles
// once it has been moved into the set.
Profile::~Profile() {
  wipeSecretText(community);
  wipeSecretText(authPassphrase);
  wipeSecretText(privPassphrase);
}

namespace {

// Every string value in `node`, at any depth: the parsed file's copies of
// the communities and passphrases.
void wipeStrings(toml::node& node) {
  // Recurses through tables and arrays; only string leaves are wiped, and integers and other
  // values are left as they are.
  if (toml::table* table = node.as_table()) {
    for (auto&& [key, value] : *table) wipeStrings(value);
  } else if (toml::array* array = node.as_array()) {
    for (toml::node& element : *array) wipeStrings(element);
  } else if (toml::value<std::string>* text = node.as_string()) {
    wipeSecretText(text->get());
  }
}

// The destructor wipes the parsed tree on every return from parseProfiles: the syntax-error
// return, the refusal return and the success return.
struct WipedTable {
  toml::table table;
  ~WipedTable() { wipeStrings(table); }
};

}  // namespace

ProfilesResult parseProfiles(std::string_view text, std::string_view sourceName) {
  const auto message = [&](std::size_t line, const std::string& reason) {
    return std::string(sourceName) + ":" + std::to_string(line) + ": " + reason;
  };
  WipedTable wiped;
  toml::table& parsedTable = wiped.table;
  try {
    // The result is assigned into the wrapper's table so that it is wiped on exit. A parse_error
    // becomes a single message at the line where it begins, with its quoted fragments removed.
    parsedTable = toml::parse(text, sourceName);
  } catch (const toml::parse_error& error) {
    return ProfileErrors{{message(error.source().begin.line,
                                  withoutQuotedFragments(error.description()))}};
  }
  ProfileSet profiles;
  std::vector<Refusal> refusals;
  // Every top-level entry is checked even after a refusal, so one run reports every problem in the
  // file.
  for (const auto& [key, node] : parsedTable) {
    const std::size_t keyLine = key.source().begin.line;
    const std::string_view name = key.str();
    const auto* table = node.as_table();
    if (table == nullptr) {
      // Quoting the key is safe; the value beside it may be a secret.
      refusals.push_back(
          {keyLine, "top-level key " + quoted(name) + " is not a profile: a profile is a table, " +
                        "such as [campus]"});
      continue;
    }
    // A name is 1 to kMaxProfileNameLength ASCII letters, digits, - or _: campus-2 passes, and
    // "campus 2" is refused.
    if (name.empty() || name.size() > kMaxProfileNameLength ||
        !std::all_of(name.begin(), name.end(), isNameCharacter)) {
      refusals.push_back({keyLine, "profile name " + quoted(name) +
                                       " may hold only ASCII letters, digits, - and _ (at most " +
                                       std::to_string(kMaxProfileNameLength) + ")"});
      continue;
    }
    Profile profile;
    profile.name = std::string(name);
    profile.line = table->source().begin.line;
    // A key is marked only when its reader succeeds. A failed key sets `refused`, but the
    // profile's remaining keys are still read so their refusals are reported as well.
    std::array<bool, kProfileKeys.size()> seen{};
    bool refused = false;
    for (const auto& [field, value] : *table) {
      const std::size_t line = field.source().begin.line;
      const auto rule = std::find_if(kProfileKeys.begin(), kProfileKeys.end(),
                                     [&](const KeyRule& known) { return known.key == field.str(); });
      if (rule == kProfileKeys.end()) {
        refusals.push_back({line, "unknown key " + quoted(field.str()) + " in profile " +
                                      profile.name});
        refused = true;
        continue;
      }
      std::string reason = rule->read(value, profile);
      if (!reason.empty()) {
        refusals.push_back({line, reason + " in profile " + profile.name});
        refused = true;
        continue;
      }
      seen[static_cast<std::size_t>(rule - kProfileKeys.begin())] = true;
    }
    // A profile with a refused key skips the completeness check, so a bad key does not also
    // produce a missing-key message.
    if (refused) continue;
    if (std::string reason = missingKey(profile, seen); !reason.empty()) {
      // Missing or clashing keys are reported at the line of the profile's table header, since no
      // single key is at fault.
      refusals.push_back({profile.line, reason});
      continue;
    }
    profiles.emplace(profile.name, std::move(profile));
  }
  // Any refusal discards every profile: the result is either the complete set or only the errors.
  if (refusals.empty()) return profiles;
  // stable_sort orders the messages by line and keeps the order of discovery for refusals on the
  // same line.
  std::stable_sort(refusals.begin(), refusals.end(),
                   [](const Refusal& a, const Refusal& b) { return a.line < b.line; });
  ProfileErrors errors;
  for (const Refusal& refusal : refusals) {
    errors.messages.push_back(message(refusal.line, refusal.reason));
  }
  return errors;
}

ProfilesResult readProfiles(const std::string& path) {
  std::string reason;
  bool exposed = false;
  const File file = openSecretFile(path, exposed, reason);
  if (!file) return ProfileErrors{{path + ": cannot read the profiles: " + reason}};
  // A file that its group or other users can read or write is refused before any of it is read.
  if (exposed) {
    return ProfileErrors{{path +
                          ": the profiles hold secrets, but the file's group or other users may "
                          "read or write it; make it private with: chmod 600 " +
                          path}};
  }
  // The text holds every secret of the file: read into one buffer that
  // never moves, and wiped with the chunk once parsed.
  struct Buffers {
    std::string text;
    std::string chunk = std::string(16384, '\0');
    ~Buffers() {
      wipeSecretText(text);
      wipeSecretText(chunk);
    }
  } buffers;
  std::string& text = buffers.text;
  // Text is at most kMaxProfilesSize before an append and grows by at most one chunk, so 1048576 +
  // 16384 octets reserved up front means append never reallocates and leaves no copy of the
  // secrets in freed memory.
  text.reserve(kMaxProfilesSize + buffers.chunk.size());
  // With 16384-octet chunks, a file of 1048577 octets is refused once the 65th chunk's single
  // octet takes text past the limit.
  for (std::size_t got;
       (got = std::fread(buffers.chunk.data(), 1, buffers.chunk.size(), file.get())) > 0;) {
    text.append(buffers.chunk.data(), got);
    if (text.size() > kMaxProfilesSize) {
      return ProfileErrors{{path + ": the profiles file is over " +
                            std::to_string(kMaxProfilesSize) + " octets"}};
    }
  }
  // fread returns 0 both at end of file and on an error, and ferror tells the two apart.
  if (std::ferror(file.get())) return ProfileErrors{{path + ": cannot read the profiles"}};
  // The buffers are wiped when this function returns, after parseProfiles has finished with the
  // text.
  return parseProfiles(text, path);
}

}  // namespace cfgsnap::fleet
