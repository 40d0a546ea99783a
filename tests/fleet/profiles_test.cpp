// Tests of the profiles file: what each table becomes, every reason a file
// is refused with its line, that no refusal quotes a community, and the
// file's mode.
#include "fleet/profiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "support/file_text.h"
#include "support/scratch_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;
using save::MethodKind;

// Holds one profile's expected fields. port stays empty when the file gives none, and line is the
// line of the profile's table header: for "# site", a blank line, then "[campus]", it is 3.
struct Expected {
  std::string name;
  SnmpVersion snmp;
  std::string community;
  MethodKind method;
  std::optional<std::uint16_t> port;
  std::size_t line;
};

TEST(Profiles, ReadsEveryKeyAndTheDefaults) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Expected> profiles;  // In name order.
  };
  const Case cases[] = {
      {"community alone: SNMPv1, tftp-group, the run's port",
       "[core]\ncommunity = \"c1\"\n",
       {{"core", SnmpVersion::kV1, "c1", MethodKind::kTftpGroup, std::nullopt, 1}}},
      {"every key",
       "# site\n\n[campus]\nsnmp = \"2c\"\ncommunity = \"s3cret\"\nmethod = \"auto\"\nport = 1161\n",
       {{"campus", SnmpVersion::kV2c, "s3cret", MethodKind::kAuto, 1161, 3}}},
      {"each method, each version, the port's limits",
       "[a]\ncommunity='x'\nmethod='copy-table'\nport=1\n"
       "[b]\ncommunity='y'\nsnmp='1'\nmethod='tftp-group'\nport=65535\n"
       "[c-2_Z]\ncommunity = 'with spaces and # and \"quotes\"'\n",
       {{"a", SnmpVersion::kV1, "x", MethodKind::kCopyTable, 1, 1},
        {"b", SnmpVersion::kV1, "y", MethodKind::kTftpGroup, 65535, 5},
        {"c-2_Z", SnmpVersion::kV1, "with spaces and # and \"quotes\"", MethodKind::kTftpGroup,
         std::nullopt, 10}}},
      {"an empty file holds no profile", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the file name that every refusal message starts with.
    const ProfilesResult result = parseProfiles(c.text, "p.toml");
    // On an unexpected refusal, the first message is printed, so the failing key is visible.
    ASSERT_TRUE(std::holds_alternative<ProfileSet>(result))
        << std::get<ProfileErrors>(result).messages.front();
    const auto& profiles = std::get<ProfileSet>(result);
    ASSERT_EQ(profiles.size(), c.profiles.size());
    // The set and the expected list are walked in step. This relies on the set iterating in name
    // order, which the third case ("a", "b", "c-2_Z") checks.
    auto it = profiles.begin();
    for (const Expected& expected : c.profiles) {
      SCOPED_TRACE(expected.name);
      EXPECT_EQ(it->first, expected.name);
      // The key under which a profile is stored must equal the name the profile holds.
      EXPECT_EQ(it->second.name, expected.name);
      EXPECT_EQ(it->second.snmp, expected.snmp);
      EXPECT_EQ(it->second.community, expected.community);
      EXPECT_EQ(it->second.method, expected.method);
      EXPECT_EQ(it->second.port, expected.port);
      EXPECT_EQ(it->second.line, expected.line);
      ++it;
    }
  }
}

// Every refusal names the file and the line where the fault is; the
// community's text ("TOPSECRET" in every case) appears in none of them.
TEST(Profiles, RefusesWithTheLineAndNeverQuotesACommunity) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"unknown key, with its line",
       "[a]\ncommunity = \"TOPSECRET\"\ncomunity = \"TOPSECRET\"\n",
       {"p.toml:3: unknown key \"comunity\" in profile a"}},
      {"unknown value of snmp",
       "[a]\ncommunity = \"TOPSECRET\"\nsnmp = \"3c\"\n",
       {"p.toml:3: unknown snmp \"3c\": expected \"1\", \"2c\" or \"3\" in profile a"}},
      {"unknown method",
       "[a]\nmethod = \"copy\"\ncommunity = \"TOPSECRET\"\n",
       {"p.toml:2: unknown method \"copy\": expected \"tftp-group\", \"copy-table\" or \"auto\" "
        "in profile a"}},
      {"snmp of the wrong type",
       "[a]\nsnmp = 2\ncommunity = \"TOPSECRET\"\n",
       {"p.toml:2: snmp must be a string: \"1\", \"2c\" or \"3\" in profile a"}},
      {"port of the wrong type", "[a]\ncommunity = \"TOPSECRET\"\nport = \"161\"\n",
       {"p.toml:3: port must be an integer from 1 to 65535 in profile a"}},
      {"port out of range", "[a]\ncommunity = \"TOPSECRET\"\nport = 65536\n",
       {"p.toml:3: port 65536 is not from 1 to 65535 in profile a"}},
      {"port zero", "[a]\ncommunity = \"TOPSECRET\"\nport = 0\n",
       {"p.toml:3: port 0 is not from 1 to 65535 in profile a"}},
      {"community of the wrong type", "[a]\ncommunity = 42\n",
       {"p.toml:2: community must be a string in profile a"}},
      {"empty community", "[a]\ncommunity = \"\"\n", {"p.toml:2: community is empty in profile a"}},
      {"community with a control character", "[a]\ncommunity = \"TOPSECRET\\u001b\"\n",
       {"p.toml:2: community holds a control character in profile a"}},
      {"community too long", "[a]\ncommunity = \"TOPSECRET" + std::string(250, 'x') + "\"\n",
       {"p.toml:2: community is over 255 characters in profile a"}},
      {"missing community: the line of the table header",
       "\n[a]\nsnmp = \"2c\"\nmethod = \"auto\"\n",
       {"p.toml:2: profile a has no community (SNMP 2c needs one)"}},
      {"a top-level key is not a table",
       "community = \"TOPSECRET\"\n[a]\ncommunity = \"TOPSECRET\"\n",
       {"p.toml:1: top-level key \"community\" is not a profile: a profile is a table, such as "
        "[campus]"}},
      {"an array of tables is not a profile",
       "[[a]]\ncommunity = \"TOPSECRET\"\n",
       {"p.toml:1: top-level key \"a\" is not a profile: a profile is a table, such as [campus]"}},
      {"a table inside a profile is an unknown key",
       "[a]\ncommunity = \"TOPSECRET\"\n[a.v3]\nuser = \"u\"\n",
       {"p.toml:3: unknown key \"v3\" in profile a"}},
      {"a profile name that no inventory field can name",
       "[\"two words\"]\ncommunity = \"TOPSECRET\"\n",
       {"p.toml:1: profile name \"two words\" may hold only ASCII letters, digits, - and _ (at "
        "most 64)"}},
      {"syntax: an unquoted community is not shown",
       "[a]\ncommunity = TOPSECRET\n",
       {"p.toml:2: Error while parsing boolean: expected (not shown), saw (not shown)"}},
      {"syntax: another unquoted community",
       "[a]\ncommunity = SECRET\n",
       {"p.toml:2: Error while parsing value: could not determine value type"}},
      {"syntax: text after a value is not shown",
       "[a]\ncommunity = \"x\" TOPSECRET\n",
       {"p.toml:2: Error while parsing key-value pair: expected a comment or whitespace, saw "
        "(not shown)"}},
      {"syntax: an escape inside a community is not shown",
       "[a]\ncommunity = \"TOP\\qSECRET\"\n",
       {"p.toml:2: Error while parsing string: unknown escape sequence (not shown)"}},
      {"every refusal, in line order",
       "[b]\nport = -1\n[a]\nsnmp = \"2c\"\nx = 1\n",
       {"p.toml:2: port -1 is not from 1 to 65535 in profile b",
        "p.toml:5: unknown key \"x\" in profile a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfilesResult result = parseProfiles(c.text, "p.toml");
    ASSERT_TRUE(std::holds_alternative<ProfileErrors>(result));
    const auto& messages = std::get<ProfileErrors>(result).messages;
    EXPECT_EQ(messages, c.messages);
    for (const std::string& message : messages) {
      // Searching for "SECRET" rather than "TOPSECRET" also catches the case whose community is
      // just SECRET, and any partial quote.
      EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    }
  }
}

// The secrets a profile held are not left in memory once it is gone: the
// run keeps copies of its profiles until it ends, and each wipes its own.
TEST(ProfileSecrets, AProfileLeavesNoSecretBehindInItsMemory) {
  // Short secrets live inside the object itself, where a test can look
  // once it is destroyed.
  const std::vector<std::string> secrets = {"c0mmun1ty", "auth-pass1", "priv-pass1"};
  // Placement new into local storage lets the test read the object's octets after its destructor
  // has run, without reading freed memory.
  alignas(Profile) unsigned char storage[sizeof(Profile)];
  Profile* profile = new (storage) Profile;
  profile->community = secrets[0];
  profile->authPassphrase = secrets[1];
  profile->privPassphrase = secrets[2];
  // A short text moved out of a string leaves its octets in that string.
  Profile moved = std::move(*profile);
  // The destructor must wipe even these moved-from strings, because short texts stay in the string
  // object's own buffer after a move.
  profile->~Profile();
  // Copies every octet the profile occupied, so a secret left anywhere in the object is found.
  const std::string left(reinterpret_cast<const char*>(storage), sizeof storage);
  for (const std::string& secret : secrets) {
    EXPECT_EQ(left.find(secret), std::string::npos) << secret;
  }
  // Confirms that the move carried the community, so its absence above comes from wiping, not from
  // a lost value.
  EXPECT_EQ(moved.community, secrets[0]);
}

TEST(ProfileSecrets, WipeSecretTextZeroesTheWholeBufferOfShortAndLongTexts) {
  // The short text fits inside the string object and the 200-octet one does not, so both kinds of
  // buffer are wiped.
  for (const std::string& secret : {std::string("short-pw"), std::string(200, 's')}) {
    SCOPED_TRACE(secret.size());
    std::string text = secret;
    std::string source = secret;
    std::string target = std::move(source);
    // Both a string that still holds the secret and a moved-from source are wiped; either may
    // still hold the secret's octets.
    for (std::string* wiped : {&text, &source}) {
      const char* buffer = wiped->data();
      const std::size_t capacity = wiped->capacity();
      wipeSecretText(*wiped);
      EXPECT_TRUE(wiped->empty());
      // The wipe must clear the string in place, keeping its buffer. ASSERT stops the case before
      // the count reads through a pointer that no longer belongs to the string.
      ASSERT_EQ(wiped->data(), buffer);
      // Every octet up to the capacity must be zero, not just the first size() octets, so stale
      // octets past the end are cleared too.
      EXPECT_EQ(std::count(buffer, buffer + capacity, '\0'), static_cast<std::ptrdiff_t>(capacity));
    }
    EXPECT_EQ(target, secret);
  }
}

#if !CFGSNAP_USM
// A build without libcrypto (the Windows one) has no SNMPv3: a v3 profile
// is refused before anything is sent, and the refusal holds no secret.
TEST(Profiles, SnmpV3IsRefusedWhereTheBuildHasNoLibcrypto) {
  // The passphrases contain SECRET, so the check below can prove that none is quoted in the
  // refusal.
  const ProfilesResult result = parseProfiles(
      "[secure]\nsnmp = \"3\"\nuser = \"backup\"\nauth = \"sha256\"\n"
      "auth-passphrase = \"auth-SECRET\"\npriv = \"aes128\"\npriv-passphrase = \"priv-SECRET\"\n",
      "p.toml");
  ASSERT_TRUE(std::holds_alternative<ProfileErrors>(result));
  const auto& messages = std::get<ProfileErrors>(result).messages;
  ASSERT_FALSE(messages.empty());
  // The first message must say that SNMPv3 is missing from this build; other messages may follow,
  // but none may quote a secret.
  EXPECT_NE(messages.front().find("snmp \"3\" is not available in this build"), std::string::npos)
      << messages.front();
  for (const std::string& message : messages) {
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
  }
}
#endif

#if CFGSNAP_USM
// A v3 profile holds user, auth, priv and context instead of a community, which stays empty.
// Leaving out priv gives kNone, and leaving out auth gives kNone as well.
TEST(Profiles, ReadsSnmpV3Profiles) {
  using session::usm::AuthProtocol;
  using session::usm::PrivProtocol;
  const ProfilesResult result = parseProfiles(
      "[secure]\nsnmp = \"3\"\nuser = \"backup\"\nauth = \"sha256\"\n"
      "auth-passphrase = \"auth-SECRET\"\npriv = \"aes128\"\npriv-passphrase = \"priv-SECRET\"\n"
      "context = \"vlan-1\"\nmethod = \"auto\"\n"
      "[signed]\nsnmp = \"3\"\nuser = \"reader\"\nauth = \"sha\"\nauth-passphrase = \"12345678\"\n"
      "[plain]\nsnmp = \"3\"\nuser = \"nobody\"\n",
      "p.toml");
  ASSERT_TRUE(std::holds_alternative<ProfileSet>(result))
      << std::get<ProfileErrors>(result).messages.front();
  const ProfileSet& profiles = std::get<ProfileSet>(result);
  ASSERT_EQ(profiles.size(), 3u);
  const Profile& secure = profiles.at("secure");
  EXPECT_EQ(secure.snmp, SnmpVersion::kV3);
  EXPECT_EQ(secure.user, "backup");
  EXPECT_EQ(secure.auth, AuthProtocol::kSha256);
  EXPECT_EQ(secure.authPassphrase, "auth-SECRET");
  EXPECT_EQ(secure.priv, PrivProtocol::kAes128);
  EXPECT_EQ(secure.privPassphrase, "priv-SECRET");
  EXPECT_EQ(secure.context, "vlan-1");
  EXPECT_EQ(secure.method, MethodKind::kAuto);
  EXPECT_EQ(secure.community, "");
  const Profile& signedOnly = profiles.at("signed");
  EXPECT_EQ(signedOnly.auth, AuthProtocol::kSha1);
  EXPECT_EQ(signedOnly.priv, PrivProtocol::kNone);
  const Profile& plain = profiles.at("plain");
  EXPECT_EQ(plain.auth, AuthProtocol::kNone);
  EXPECT_EQ(plain.user, "nobody");

  // Each auth and priv name.
  for (const char* auth : {"md5", "sha", "sha224", "sha256", "sha384", "sha512"}) {
    SCOPED_TRACE(auth);
    const std::string text = std::string("[a]\nsnmp='3'\nuser='u'\nauth='") + auth +
                             "'\nauth-passphrase='12345678'\npriv='aes128'\npriv-passphrase='abcdefgh'\n";
    const ProfilesResult one = parseProfiles(text, "p.toml");
    ASSERT_TRUE(std::holds_alternative<ProfileSet>(one));
    // The parsed protocol must equal what session::usm::authProtocolNamed gives for the same name,
    // so the file's names follow that function's.
    EXPECT_EQ(std::get<ProfileSet>(one).at("a").auth, session::usm::authProtocolNamed(auth).value());
  }
}

TEST(Profiles, RefusesSnmpV3KeysThatDoNotFitAndNeverQuotesAPassphrase) {
  const std::string v3 = "[a]\nsnmp = \"3\"\nuser = \"backup\"\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"priv without auth", v3 + "priv = \"aes128\"\npriv-passphrase = \"TOPSECRET\"\n",
       {"p.toml:1: priv needs auth: SNMP 3 has no privacy without authentication in profile a"}},
      {"auth without its passphrase", v3 + "auth = \"sha\"\n",
       {"p.toml:1: auth needs an auth-passphrase in profile a"}},
      {"priv without its passphrase",
       v3 + "auth = \"sha\"\nauth-passphrase = \"TOPSECRET\"\npriv = \"aes128\"\n",
       {"p.toml:1: priv needs a priv-passphrase in profile a"}},
      {"a passphrase for no protocol", v3 + "auth-passphrase = \"TOPSECRET\"\n",
       {"p.toml:1: auth-passphrase given but auth is \"none\" in profile a"}},
      {"a privacy passphrase for no protocol",
       v3 + "auth = \"md5\"\nauth-passphrase = \"TOPSECRET\"\npriv-passphrase = \"TOPSECRET\"\n",
       {"p.toml:1: priv-passphrase given but priv is \"none\" in profile a"}},
      {"a short passphrase", v3 + "auth = \"sha\"\nauth-passphrase = \"SECRET7\"\n",
       {"p.toml:5: auth-passphrase is shorter than 8 characters in profile a"}},
      {"a passphrase with a control character",
       v3 + "auth = \"sha\"\nauth-passphrase = \"TOPSECRET\\u0007\"\n",
       {"p.toml:5: auth-passphrase holds a control character in profile a"}},
      {"a passphrase of the wrong type", v3 + "auth = \"sha\"\nauth-passphrase = 12345678\n",
       {"p.toml:5: auth-passphrase must be a string in profile a"}},
      {"an over-long passphrase",
       v3 + "auth = \"sha\"\nauth-passphrase = \"TOPSECRET" + std::string(1020, 'x') + "\"\n",
       {"p.toml:5: auth-passphrase is over 1024 characters in profile a"}},
      {"unknown auth", v3 + "auth = \"sha1\"\n",
       {"p.toml:4: unknown auth \"sha1\": expected \"none\", \"md5\", \"sha\", \"sha224\", "
        "\"sha256\", \"sha384\" or \"sha512\" in profile a"}},
      {"unknown priv", v3 + "priv = \"aes256\"\n",
       {"p.toml:4: unknown priv \"aes256\": expected \"none\", \"des\" or \"aes128\" in "
        "profile a"}},
      {"no user", "[a]\nsnmp = \"3\"\n", {"p.toml:1: profile a has no user (SNMP 3 needs one)"}},
      {"a user over 32 octets", "[a]\nsnmp = \"3\"\nuser = \"" + std::string(33, 'u') + "\"\n",
       {"p.toml:3: user \"" + std::string(33, 'u').substr(0, 40) + "\" is over 32 octets in profile a"}},
      {"a community with SNMP 3", v3 + "community = \"TOPSECRET\"\n",
       {"p.toml:1: community is for snmp \"1\" and \"2c\"; SNMP 3 uses user in profile a"}},
      {"an SNMPv3 key with SNMP 2c",
       "[a]\nsnmp = \"2c\"\ncommunity = \"TOPSECRET\"\nauth-passphrase = \"TOPSECRET\"\n",
       {"p.toml:1: auth-passphrase is for snmp \"3\" only in profile a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfilesResult result = parseProfiles(c.text, "p.toml");
    ASSERT_TRUE(std::holds_alternative<ProfileErrors>(result));
    const auto& messages = std::get<ProfileErrors>(result).messages;
    EXPECT_EQ(messages, c.messages);
    for (const std::string& message : messages) {
      EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    }
  }
}
#endif

// Each test gets a fresh scratch directory. path_ is declared after scratch_, so it is built from
// an existing directory.
class ProfilesFileTest : public ::testing::Test {
 protected:
  const testing::ScratchDir scratch_{"cfgsnap-fleet-profiles-"};
  const fs::path path_ = scratch_.path() / "profiles.toml";
};

TEST_F(ProfilesFileTest, ReadsAPrivateFile) {
  // The support helper writes the file so that the mode check accepts it; the test expects the
  // profile back.
  testing::writePrivateFile(path_, "[campus]\ncommunity = \"TOPSECRET\"\n");
  const ProfilesResult result = readProfiles(path_.string());
  ASSERT_TRUE(std::holds_alternative<ProfileSet>(result))
      << std::get<ProfileErrors>(result).messages.front();
  EXPECT_EQ(std::get<ProfileSet>(result).at("campus").community, "TOPSECRET");
}

TEST_F(ProfilesFileTest, NamesTheFileInSyntaxErrors) {
  testing::writePrivateFile(path_, "[campus]\ncommunity = \n");
  const ProfilesResult result = readProfiles(path_.string());
  ASSERT_TRUE(std::holds_alternative<ProfileErrors>(result));
  // A syntax error from a file carries that file's path and the line number as its prefix.
  EXPECT_TRUE(std::get<ProfileErrors>(result).messages.front().starts_with(path_.string() + ":2: "))
      << std::get<ProfileErrors>(result).messages.front();
}

TEST_F(ProfilesFileTest, AMissingFileOrADirectoryIsRefused) {
  // A path that does not exist and a path that is a directory give the same refusal prefix.
  for (const fs::path& path : {scratch_.path() / "none.toml", scratch_.path()}) {
    SCOPED_TRACE(path.string());
    const ProfilesResult result = readProfiles(path.string());
    ASSERT_TRUE(std::holds_alternative<ProfileErrors>(result));
    EXPECT_TRUE(std::get<ProfileErrors>(result).messages.front().starts_with(
        path.string() + ": cannot read the profiles: "));
  }
}

#ifndef _WIN32
// It holds secrets: readable or writable by anyone but its owner, it is
// refused, with the way to fix it.
TEST_F(ProfilesFileTest, RefusesAFileTheGroupOrOthersMayReadOrWrite) {
  testing::writePrivateFile(path_, "[campus]\ncommunity = \"TOPSECRET\"\n");
  // Each of the first six modes adds exactly one group or other permission bit to 0600; 0666 adds
  // all of them. Every one must be refused with a single message that gives the chmod command.
  for (const mode_t mode : std::initializer_list<mode_t>{0640, 0604, 0620, 0602, 0610, 0601, 0666}) {
    SCOPED_TRACE(mode);
    // ASSERT stops the loop if chmod fails, since the refusal checked below would then mean
    // nothing.
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    const ProfilesResult result = readProfiles(path_.string());
    ASSERT_TRUE(std::holds_alternative<ProfileErrors>(result));
    const auto& messages = std::get<ProfileErrors>(result).messages;
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front(), path_.string() +
                                    ": the profiles hold secrets, but the file's group or other "
                                    "users may read or write it; make it private with: chmod 600 " +
                                    path_.string());
  }
  // Owner-only modes are accepted, including the read-only 0400.
  for (const mode_t mode : std::initializer_list<mode_t>{0600, 0400}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    EXPECT_TRUE(std::holds_alternative<ProfileSet>(readProfiles(path_.string())));
  }
}
#endif

}  // namespace
}  // namespace cfgsnap::fleet
