/*
 * Checks USM message signing against fixed digests for each authentication protocol, using one
 * passphrase and one engine ID. A key is localised, a message with a zeroed digest field at offset
 * 40 is signed in place, and the field's octets are compared with the expected hex. The same
 * message must then pass digestMatches. Copies with one bit flipped, a field placed past the end,
 * a message one octet short and an empty key must all fail the check.
 */
#include "session/usm/usm_digest.h"

#include <gtest/gtest.h>

#include "session/usm/usm_keys.h"
#include "snmp/codec_test_support.h"

namespace cfgsnap::session::usm {
namespace {

using snmp::test::hex;
using snmp::test::toHex;

const std::vector<std::uint8_t> kEngine = hex("00 00 00 00 00 00 00 00 00 00 00 02");

// Lays out octets 1..40, then `size` zero octets for the digest field, then the 17 ASCII octets of
// the text, so the field always starts at offset 40; for a 12-octet MD5 digest the message is 40 +
// 12 + 17 = 69 octets.
std::vector<std::uint8_t> messageWithField(std::size_t size) {
  std::vector<std::uint8_t> message;
  for (std::uint8_t i = 1; i <= 40; ++i) message.push_back(i);
  message.insert(message.end(), size, 0);
  for (char c : std::string_view("scoped-pdu-octets")) message.push_back(static_cast<std::uint8_t>(c));
  return message;
}

// Digests computed by pysnmp (make_usm_vectors.py) over 40 octets 01..28,
// the zeroed field, then "scoped-pdu-octets", with the localised
// "maplesyrup" keys of RFC 3414 A.3.
TEST(UsmDigestTest, KnownAnswersAndTheirChecks) {
  struct Row {
    AuthProtocol protocol;
    const char* digest;
  };
  const Row rows[] = {
      {AuthProtocol::kMd5, "5C 36 11 6D 25 D2 21 F4 9B B1 5D 7B"},
      {AuthProtocol::kSha1, "2E 2F 9C 98 E6 A1 27 D0 DE 67 B9 2A"},
      {AuthProtocol::kSha224, "BB CC A4 F7 BB AB 33 85 50 9E 9D CA 46 AC 9C AA"},
      {AuthProtocol::kSha256,
       "47 4A 9B 31 E3 CA 84 32 59 0E FD 19 25 7C 8E 39 43 C5 A2 97 CC 5A 0C 47"},
      {AuthProtocol::kSha384,
       "70 FF BA A0 D0 DB FD 19 B8 DD 2B F6 97 40 AC DF E9 61 A6 E6 DA 1D B7 3D FE 1D 40 F2 A2 2C "
       "93 56"},
      {AuthProtocol::kSha512,
       "55 FE A2 21 AB 62 3A A9 08 77 10 C2 2C 04 CF 98 49 4D 6E 43 96 01 DD 17 93 6A 78 41 47 4E "
       "C8 44 CE 2B 74 99 A7 E5 C3 DA D0 6E 07 60 99 A5 83 7E"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(digestName(row.protocol));
    const SecretOctets key =
        localizeKey(passwordToKey("maplesyrup", row.protocol), kEngine, row.protocol);
    // The field is as wide as the protocol's digest, so each row's expected hex has exactly that
    // many octets.
    const std::size_t size = digestSize(row.protocol);
    std::vector<std::uint8_t> message = messageWithField(size);
    // signMessage overwrites the zeroed field in place, so the vector itself now carries the
    // digest that the next line reads back.
    ASSERT_TRUE(signMessage(key, row.protocol, message, 40));
    EXPECT_EQ(toHex(std::span(message).subspan(40, size)), row.digest);
    EXPECT_TRUE(digestMatches(key, row.protocol, message, 40));

    // Any flipped bit, in the digest or in what it covers, fails the check.
    for (const std::size_t at : {std::size_t{0}, std::size_t{40}, 40 + size - 1, message.size() - 1}) {
      SCOPED_TRACE(at);
      std::vector<std::uint8_t> flipped = message;
      flipped[at] ^= 0x01;
      EXPECT_FALSE(digestMatches(key, row.protocol, flipped, 40));
    }
    // The field must lie inside the message.
    EXPECT_FALSE(digestMatches(key, row.protocol, message, message.size() - size + 1));
    // The message is cut to end one octet before the digest field does.
    EXPECT_FALSE(digestMatches(key, row.protocol, std::span(message).first(40 + size - 1), 40));
    // An empty key never matches, even against a correctly signed message.
    EXPECT_FALSE(digestMatches(SecretOctets{}, row.protocol, message, 40));
  }
}

}  // namespace
}  // namespace cfgsnap::session::usm
