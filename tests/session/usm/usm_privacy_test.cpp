/*
 * Exercises scoped-PDU encryption and decryption for AES-128 and DES with keys localised from one
 * passphrase and one engine ID. Fixed ciphertexts and privacy parameters are checked, then the
 * privacy parameters returned by encryptScopedPdu are passed back as the salt to decryptScopedPdu
 * for a round trip. A table of wrong salt sizes, short keys, a partial DES block and the absent
 * protocol must each be refused.
 */
#include "session/usm/usm_privacy.h"

#include <gtest/gtest.h>

#include "session/usm/usm_keys.h"
#include "snmp/codec_test_support.h"

namespace cfgsnap::session::usm {
namespace {

using snmp::test::hex;
using snmp::test::toHex;

const std::vector<std::uint8_t> kEngine = hex("00 00 00 00 00 00 00 00 00 00 00 02");

// 37 octets fill neither an 8-octet DES block nor a 16-octet AES block, so any padding a cipher
// adds shows in the output.
std::vector<std::uint8_t> plaintext() {
  std::vector<std::uint8_t> octets;
  for (std::uint8_t i = 1; i <= 37; ++i) octets.push_back(i);
  return octets;
}

// The privacy key is derived and localised with the authentication protocol's hash, so the chosen
// AuthProtocol sets its length and octets.
SecretOctets privKey(AuthProtocol protocol) {
  return localizeKey(passwordToKey("privacy-passphrase", protocol), kEngine, protocol);
}

// Ciphertexts computed by pysnmp (pycryptodome underneath) with
// make_usm_vectors.py beside this file.
TEST(UsmPrivacyTest, AesKnownAnswer) {
  const SecretOctets key = privKey(AuthProtocol::kSha256);
  // Only the first 16 octets of the longer SHA-256 key are pinned here, the length of an AES-128
  // key.
  EXPECT_EQ(toHex(key.first(16)), "5E 58 F8 43 3B D5 9D 7F 58 10 4A 2B 23 2F 3B F3");
  const std::optional<Encrypted> encrypted =
      encryptScopedPdu(PrivProtocol::kAes128, key, 7, 12345, 0x0102030405060708, plaintext());
  ASSERT_TRUE(encrypted);
  EXPECT_EQ(toHex(encrypted->ciphertext),
            "BA 89 A1 73 1E BB B6 01 8E A0 C2 BC 70 DF BD 6E 8B 10 5B 04 82 2F C0 E4 F1 83 23 C4 "
            "D7 CE C8 B0 20 77 01 9D FA");
  // The privacy parameters are the salt's eight octets in big-endian order: 0x0102030405060708
  // gives 01 02 … 08.
  EXPECT_EQ(encrypted->privParameters, std::string("\1\2\3\4\5\6\7\x08", 8));

  const std::span<const std::uint8_t> salt(
      reinterpret_cast<const std::uint8_t*>(encrypted->privParameters.data()), 8);
  // Decrypting with the same boots, time and salt gives back exactly the 37 octets, with no
  // padding added.
  const auto back = decryptScopedPdu(PrivProtocol::kAes128, key, 7, 12345, salt, encrypted->ciphertext);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plaintext());
  // boots and time are part of the IV: other values decrypt to other octets.
  const auto skewed = decryptScopedPdu(PrivProtocol::kAes128, key, 7, 12346, salt, encrypted->ciphertext);
  ASSERT_TRUE(skewed);
  EXPECT_NE(*skewed, plaintext());
}

TEST(UsmPrivacyTest, DesKnownAnswer) {
  if (!desAvailable()) GTEST_SKIP() << "this libcrypto offers no DES";
  const SecretOctets key = privKey(AuthProtocol::kMd5);
  EXPECT_EQ(toHex(key.view()), "E5 CE 0C 17 04 CB D5 D8 14 B2 60 F1 D1 68 95 A1");
  const std::optional<Encrypted> encrypted =
      encryptScopedPdu(PrivProtocol::kDes, key, 7, 12345, 0x0A0B0C0D, plaintext());
  ASSERT_TRUE(encrypted);
  EXPECT_EQ(toHex(encrypted->ciphertext),
            "CC 45 95 5B 78 F1 3B 56 4C 51 E6 CB F5 B3 8A C4 64 AF AF F5 EE 14 CB AD 2D D9 7F 11 "
            "DD 58 91 66 38 99 61 ED 26 3A AA F5");
  // The eight privacy octets are boots 7 as four big-endian octets, then the salt 0x0A0B0C0D.
  EXPECT_EQ(toHex(std::span(reinterpret_cast<const std::uint8_t*>(encrypted->privParameters.data()),
                            encrypted->privParameters.size())),
            "00 00 00 07 0A 0B 0C 0D");
  const std::span<const std::uint8_t> salt(
      reinterpret_cast<const std::uint8_t*>(encrypted->privParameters.data()), 8);
  // Boots and time are passed as 0 here and decryption still succeeds, so the DES result depends
  // only on key, salt and ciphertext.
  const auto back = decryptScopedPdu(PrivProtocol::kDes, key, 0, 0, salt, encrypted->ciphertext);
  ASSERT_TRUE(back);
  // DES pads the 37 octets with zeros to 40, five 8-octet blocks, and decryption returns that
  // padding with the data.
  std::vector<std::uint8_t> padded = plaintext();
  padded.resize(40, 0);
  EXPECT_EQ(*back, padded);
}

TEST(UsmPrivacyTest, RefusesWhatCannotBeRight) {
  const SecretOctets key = privKey(AuthProtocol::kSha1);
  const std::vector<std::uint8_t> salt(8, 1);
  // Sixteen octets are one AES block and two DES blocks, so the ciphertext length is valid for
  // both unless a row shortens it.
  const std::vector<std::uint8_t> blocks(16, 2);
  struct Row {
    const char* name;
    PrivProtocol protocol;
    std::span<const std::uint8_t> key;
    std::size_t saltSize;
    std::size_t cipherSize;
  };
  // Each row keeps every input valid but one, so a refusal can only come from the bent value.
  const Row rows[] = {
      {"AES salt of 7", PrivProtocol::kAes128, key.view(), 7, 16},
      {"AES salt of 9", PrivProtocol::kAes128, key.view(), 9, 16},
      {"AES key of 15", PrivProtocol::kAes128, key.first(15), 8, 16},
      {"DES ciphertext of 15", PrivProtocol::kDes, key.view(), 8, 15},
      {"DES key of 15", PrivProtocol::kDes, key.first(15), 8, 16},
      {"no protocol", PrivProtocol::kNone, key.view(), 8, 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Despite its name, this salt has exactly row.saltSize octets.
    const std::vector<std::uint8_t> longSalt(row.saltSize, 1);
    const SecretOctets rowKey(row.key);
    EXPECT_FALSE(decryptScopedPdu(row.protocol, rowKey, 1, 1, longSalt,
                                  std::span(blocks).first(row.cipherSize)));
  }
  // Encryption refuses a 15-octet AES key as well, not only decryption.
  EXPECT_FALSE(encryptScopedPdu(PrivProtocol::kAes128, SecretOctets(key.first(15)), 1, 1, 1, blocks));
}

}  // namespace
}  // namespace cfgsnap::session::usm
