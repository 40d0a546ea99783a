#include "session/usm/usm_keys.h"

#include <gtest/gtest.h>

#include "snmp/codec_test_support.h"

namespace cfgsnap::session::usm {
namespace {

using snmp::test::hex;
using snmp::test::toHex;

const std::vector<std::uint8_t> kEngine = hex("00 00 00 00 00 00 00 00 00 00 00 02");

// MD5 and SHA-1 are RFC 3414 A.3.1 and A.3.2; the SHA-2 rows were computed
// by pysnmp with make_usm_vectors.py beside this file.
TEST(UsmKeysTest, MapleSyrupKnownAnswers) {
  struct Row {
    AuthProtocol protocol;
    const char* key;
    const char* localized;
  };
  const Row rows[] = {
      {AuthProtocol::kMd5, "9F AF 32 83 88 4E 92 83 4E BC 98 47 D8 ED D9 63",
       "52 6F 5E ED 9F CC E2 6F 89 64 C2 93 07 87 D8 2B"},
      {AuthProtocol::kSha1, "9F B5 CC 03 81 49 7B 37 93 52 89 39 FF 78 8D 5D 79 14 52 11",
       "66 95 FE BC 92 88 E3 62 82 23 5F C7 15 1F 12 84 97 B3 8F 3F"},
      {AuthProtocol::kSha224,
       "28 2A 58 67 EE 9A AC 63 9A D5 9D F9 57 2C 7D 3A C0 FB C1 3A 90 5B 6D F0 7D BB F0 0B",
       "0B D8 82 7C 6E 29 F8 06 5E 08 E0 92 37 F1 77 E4 10 F6 9B 90 E1 78 2B E6 82 07 56 74"},
      {AuthProtocol::kSha256,
       "AB 51 01 4D 1E 07 7F 60 17 DF 2B 12 BE E5 F5 AA 72 99 31 77 E9 BB 56 9C 4D FF 5A 4C A0 B4 "
       "AF AC",
       "89 82 E0 E5 49 E8 66 DB 36 1A 6B 62 5D 84 CC CC 11 16 2D 45 3E E8 CE 3A 64 45 C2 D6 77 6F "
       "0F 8B"},
      {AuthProtocol::kSha384,
       "E0 6E CC DF 2C 68 A0 6E D0 34 72 3C 9C 26 E0 DB 3B 66 9E 1E 2E FE D4 91 50 B5 53 77 A2 E9 "
       "8F 38 3C 86 FB 83 68 57 44 46 54 B2 87 C9 3F 51 FF 64",
       "3B 29 8F 16 16 4A 11 18 42 79 D5 43 2B F1 69 E2 D2 A4 83 07 DE 02 B3 D3 F7 E2 B4 F3 6E B6 "
       "F0 45 5A 53 68 9A 39 37 EE A0 73 19 A6 33 D2 CC BA 78"},
      {AuthProtocol::kSha512,
       "7E 43 96 DE 5A AD C7 7B E8 53 81 9B 98 C9 40 62 65 B3 A9 C3 7C C3 17 65 69 84 7A 4E 4F 6F "
       "BA 63 DD 3A 73 D0 49 24 D3 1A 63 F9 5A 60 1F 93 85 AF 6B E4 ED 1B 37 F8 7D 04 0F 7C 6E D6 "
       "F8 D3 8A 91",
       "22 A5 A3 6C ED FC C0 85 80 7A 12 8D 7B C6 C2 38 21 67 AD 6C 0D BC 5F DF F8 56 74 0F 3D 84 "
       "C0 99 AD 1E A8 7A 8D B0 96 71 4D 97 88 BD 54 40 47 C9 02 1E 42 29 CE 27 E4 C0 A6 92 50 AD "
       "FC FF BB 0B"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(digestName(row.protocol));
    const SecretOctets key = passwordToKey("maplesyrup", row.protocol);
    EXPECT_EQ(toHex(key.view()), row.key);
    EXPECT_EQ(key.size(), keySize(row.protocol));
    const SecretOctets localized = localizeKey(key, kEngine, row.protocol);
    EXPECT_EQ(toHex(localized.view()), row.localized);
  }
}

TEST(UsmKeysTest, NoKeyWithoutPassphraseOrProtocol) {
  EXPECT_TRUE(passwordToKey("", AuthProtocol::kSha256).empty());
  EXPECT_TRUE(passwordToKey("maplesyrup", AuthProtocol::kNone).empty());
  EXPECT_TRUE(localizeKey(SecretOctets{}, kEngine, AuthProtocol::kMd5).empty());
  // A key of another protocol's size is not localised as if it fitted.
  const SecretOctets md5 = passwordToKey("maplesyrup", AuthProtocol::kMd5);
  EXPECT_TRUE(localizeKey(md5, kEngine, AuthProtocol::kSha1).empty());
}

TEST(UsmKeysTest, PassphraseRepetitionFollowsItsLength) {
  // A.2.1 cycles through the passphrase across block boundaries: a
  // passphrase that is a prefix-repetition of another gives the same 1 MB
  // only when the cycle lines up, which "ab" and "abab" do and "aba" not.
  const SecretOctets ab = passwordToKey("abababab", AuthProtocol::kSha1);
  EXPECT_EQ(passwordToKey("abababababababab", AuthProtocol::kSha1), ab);
  EXPECT_FALSE(passwordToKey("abaabaaba", AuthProtocol::kSha1) == ab);
}

}  // namespace
}  // namespace cfgsnap::session::usm
