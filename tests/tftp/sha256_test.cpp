// Tests of Sha256 against the FIPS 180-2 example digests, fed whole and in
// pieces.
#include "tftp/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cfgsnap::tftp {
namespace {

// Views the string's characters as octets without copying them, so the string must outlive each
// update call that receives the span.
std::span<const std::uint8_t> octets(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, KnownDigests) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [input, digest] : rows) {
    SCOPED_TRACE(input);
    Sha256 whole;
    whole.update(octets(input));
    EXPECT_EQ(whole.hexDigest(), digest);
    Sha256 pieces;
    // Feeds one octet per call. Each substr is a temporary that dies at the end of the statement,
    // so update must take the octet in during the call; the result must equal the digest of the
    // whole input.
    for (std::size_t i = 0; i < input.size(); ++i) pieces.update(octets(input.substr(i, 1)));
    EXPECT_EQ(pieces.hexDigest(), digest);
  }
}

TEST(Sha256, MillionAs) {
  Sha256 digest;
  const std::string block(1000, 'a');
  // One thousand updates of 1000 octets each make a million in all. Because 1000 is not a multiple
  // of the 64-octet block, each call leaves a partial block that has to be joined with the next
  // call's octets.
  for (int i = 0; i < 1000; ++i) digest.update(octets(block));
  EXPECT_EQ(digest.hexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace cfgsnap::tftp
