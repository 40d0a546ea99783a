// Tests of checkHostKey against known_hosts files of host keys that
// ssh-keygen made for the test, plain and hashed by ssh-keygen -H: known,
// unknown, changed, revoked, ports, wildcards and negation.
#include "history/known_hosts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_text.h"
#include "support/scratch_dir.h"

namespace cfgsnap::history {
namespace {

namespace fs = std::filesystem;

// The key type is the first field of the .pub line (such as "ssh-ed25519"), base64 is the second
// field as written, and blob holds its decoded octets. The blob is empty when decoding fails.
struct HostKey {
  std::string type;
  std::string base64;
  std::string blob;
};

// A new host key of `type` (ed25519, ecdsa) made by ssh-keygen in `dir`.
HostKey makeKey(const fs::path& dir, const std::string& name, const std::string& type) {
  const fs::path key = dir / name;
  // The -N '' and -C '' options give no passphrase and no comment, and stdin from /dev/null keeps
  // ssh-keygen from waiting on a prompt. A non-zero exit throws, so SetUp fails and no test runs
  // against a missing key.
  const std::string command =
      "ssh-keygen -q -t " + type + " -N '' -C '' -f '" + key.string() + "' </dev/null >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("ssh-keygen failed");
  // ssh-keygen puts the private key at `key` and the public line at `key` + ".pub".
  const std::string line = testing::readFile(key.string() + ".pub");
  const std::size_t space = line.find(' ');
  // The key field ends at the next blank or at the newline, so it is cut the same way whether or
  // not a comment follows it. If neither is found, end is npos and substr takes the rest of the
  // line.
  const std::size_t end = line.find_first_of(" \n", space + 1);
  HostKey made;
  made.type = line.substr(0, space);
  made.base64 = line.substr(space + 1, end - space - 1);
  // A text that does not decode gives an empty blob instead of throwing; the first test asserts
  // the blob is not empty.
  made.blob = base64Decode(made.base64).value_or("");
  return made;
}

// This is a view onto the string's own buffer, so it is valid only while that string lives
// unchanged.
std::span<const std::uint8_t> octets(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each test gets its own scratch directory and three new keys.
class KnownHostsTest : public ::testing::Test {
 protected:
  // Two ed25519 keys give the same type with different octets, for the "changed" cases. The ecdsa
  // key gives a second type.
  void SetUp() override {
    server_ = makeKey(dir_, "server", "ed25519");
    other_ = makeKey(dir_, "other", "ed25519");
    ecdsa_ = makeKey(dir_, "ecdsa", "ecdsa");
  }

  // This builds one known_hosts line with host patterns, type and key, and no comment.
  std::string line(const std::string& hosts, const HostKey& key) const {
    return hosts + " " + key.type + " " + key.base64 + "\n";
  }

  // The file hashed by ssh-keygen -H, as ssh writes it with
  // HashKnownHosts.
  std::string hashed(const std::string& text) const {
    // ssh-keygen -H rewrites the file in place, so the text is written out, hashed, and then read
    // back.
    const fs::path path = dir_ / "hashed";
    testing::writePrivateFile(path, text);
    const std::string command = "ssh-keygen -q -H -f '" + path.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ssh-keygen -H failed");
    return testing::readFile(path);
  }

  // scratch_ must be declared before dir_: members are built in declaration order, and dir_ is a
  // reference into scratch_.
  const testing::ScratchDir scratch_{"cfgsnap-known-hosts-"};
  const fs::path& dir_ = scratch_.path();
  HostKey server_;
  HostKey other_;
  HostKey ecdsa_;
};

// The offered key is always server_. Only the file, host and port vary, and each case names the
// verdict expected.
TEST_F(KnownHostsTest, JudgesTheOfferedKeyAgainstTheFile) {
  ASSERT_FALSE(server_.blob.empty());
  // The type name is read from the key blob itself, not from the .pub line.
  EXPECT_EQ(hostKeyType(octets(server_.blob)), "ssh-ed25519");
  using enum HostKeyVerdict;
  struct Case {
    const char* name;
    std::string file;
    std::string host;
    std::uint16_t port;
    HostKeyVerdict verdict;
  };
  // An entry without brackets matches only port 22. Any other port needs "[host]:port". A matching
  // line with a different key or type gives kChanged, unless a later line matches fully. @revoked
  // with * revokes the offered key on any host. @cert-authority lines and unreadable lines count
  // as no entry.
  const std::vector<Case> cases = {
      {"plain name", line("central.example", server_), "central.example", 22, kKnown},
      {"one of a list", line("other.example,central.example,10.0.0.9", server_),
       "central.example", 22, kKnown},
      {"names differ in case", line("Central.Example", server_), "central.example", 22, kKnown},
      {"address", line("127.0.0.1", server_), "127.0.0.1", 22, kKnown},
      {"another port, bracketed", line("[127.0.0.1]:2222", server_), "127.0.0.1", 2222, kKnown},
      {"another port, entry for 22 only", line("127.0.0.1", server_), "127.0.0.1", 2222, kUnknown},
      {"port 22, entry for another port", line("[127.0.0.1]:2222", server_), "127.0.0.1", 22,
       kUnknown},
      {"wildcard", line("*.example", server_), "central.example", 22, kKnown},
      {"question mark", line("centra?.example", server_), "central.example", 22, kKnown},
      {"negated pattern wins", line("*.example,!central.example", server_), "central.example", 22,
       kUnknown},
      {"empty file", "", "central.example", 22, kUnknown},
      {"comments and blank lines only", "# central.example\n\n   \n", "central.example", 22,
       kUnknown},
      {"another host's key", line("elsewhere.example", server_), "central.example", 22, kUnknown},
      {"changed key", line("central.example", other_), "central.example", 22, kChanged},
      {"only a key of another type", line("central.example", ecdsa_), "central.example", 22,
       kChanged},
      {"changed, then the right key", line("central.example", other_) + line("central.example", server_),
       "central.example", 22, kKnown},
      {"right key under another type name",
       "central.example ssh-rsa " + server_.base64 + "\n", "central.example", 22, kChanged},
      {"revoked", "@revoked * " + server_.type + " " + server_.base64 + "\n" +
                      line("central.example", server_),
       "central.example", 22, kRevoked},
      {"another key revoked", "@revoked * " + other_.type + " " + other_.base64 + "\n" +
                                  line("central.example", server_),
       "central.example", 22, kKnown},
      {"certificate authority is not a host key",
       "@cert-authority *.example " + server_.type + " " + server_.base64 + "\n",
       "central.example", 22, kUnknown},
      {"bad base64 skipped", "central.example " + server_.type + " !!!!\n" +
                                 line("central.example", server_),
       "central.example", 22, kKnown},
      {"missing key field skipped", "central.example ssh-ed25519\n", "central.example", 22,
       kUnknown},
      {"CRLF line ends", "central.example " + server_.type + " " + server_.base64 + " c\r\n",
       "central.example", 22, kKnown},
      {"hashed", hashed(line("central.example", server_)), "central.example", 22, kKnown},
      {"hashed, another host", hashed(line("central.example", server_)), "elsewhere.example", 22,
       kUnknown},
      {"hashed, changed key", hashed(line("central.example", other_)), "central.example", 22,
       kChanged},
      {"hashed, another port", hashed(line("[127.0.0.1]:2222", server_)), "127.0.0.1", 2222,
       kKnown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(c.file);
    // The two traces print the case name and the whole file text when the expectation fails.
    EXPECT_EQ(checkHostKey(c.file, c.host, c.port, octets(server_.blob)), c.verdict);
  }
  // The hashed file really is hashed: the name is not in it.
  EXPECT_EQ(hashed(line("central.example", server_)).find("central"), std::string::npos);
}

TEST_F(KnownHostsTest, FingerprintIsTheOneSshKeygenPrints) {
  // The public key written in SetUp is the one ssh-keygen fingerprints here.
  FILE* pipe = ::popen(("ssh-keygen -l -E sha256 -f '" + (dir_ / "server.pub").string() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char text[512] = {};
  // Reading at most 511 octets leaves the zeroed buffer terminated. printed uses only the `got`
  // octets.
  const std::size_t got = std::fread(text, 1, sizeof text - 1, pipe);
  ::pclose(pipe);
  const std::string printed(text, got);
  // Appended: GCC 12 at -O3 misreports a one-character literal added
  // before a string as an overlapping copy.
  std::string fingerprint(1, ' ');
  // A blank on each side means only the whole fingerprint matches, not a prefix or a suffix of a
  // longer one.
  fingerprint.append(hostKeyFingerprint(octets(server_.blob))).push_back(' ');
  EXPECT_NE(printed.find(fingerprint), std::string::npos)
      << printed;
}

TEST(Base64Test, DecodesOnlyWellFormedText) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  };
  // Padding is required, "=" may only end the text, and a newline or a second padded group is
  // refused. "" decodes to an empty string, not to nullopt.
  const std::vector<Case> cases = {
      {"", ""},           {"Zg==", "f"},         {"Zm8=", "fo"},       {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"}, {"Zm9", std::nullopt}, {"Zg=a", std::nullopt}, {"Z===", std::nullopt},
      {"=Zm9", std::nullopt}, {"Zm9v\n", std::nullopt}, {"Zg==Zg==", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64Decode(c.text), c.decoded);
    if (c.decoded) {
      // Encoding every accepted case must give back its exact text, so the encoder always pads.
      EXPECT_EQ(base64Encode(octets(*c.decoded)), c.text);
    }
  }
}

TEST(KnownHostsFileTest, RefusesAFileLargerThanTheLimitAndSaysWhy) {
  const testing::ScratchDir scratch("cfgsnap-known-hosts-");
  const fs::path path = scratch.path() / "known_hosts";
  // The file is one octet past the limit and holds only a comment, so its size is the only reason
  // for refusal.
  testing::writePrivateFile(path, std::string(kKnownHostsLimit + 1, '#'));
  std::string error;
  EXPECT_FALSE(readKnownHosts(path.string(), error));
  EXPECT_NE(error.find("larger than"), std::string::npos) << error;
  // Clearing the error keeps the second check from passing on the first message.
  error.clear();
  EXPECT_FALSE(readKnownHosts((scratch.path() / "missing").string(), error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

}  // namespace
}  // namespace cfgsnap::history
