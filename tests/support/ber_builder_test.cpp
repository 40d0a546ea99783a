// Tests of the BER builder that the tests, the benchmark and the dump tool
// build their datagrams with: length octets in each form, nested elements.
#include "support/ber_builder.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/hex_octets.h"

namespace cfgsnap::testing {
namespace {

Octets octetsOf(std::string_view text) {
  std::optional<Octets> octets = parseHex(text);
  if (!octets) throw std::invalid_argument("bad test data");
  return *octets;
}

TEST(TestBerBuilder, LengthFieldsInEachForm) {
  struct Row {
    std::size_t length;
    LengthForm form;
    const char* field;
  };
  const Row rows[] = {
      // As the codec writes them: short up to 126, then the fewest octets.
      {0, kCodecLengths, "00"},
      {126, kCodecLengths, "7E"},
      {127, kCodecLengths, "81 7F"},
      {255, kCodecLengths, "81 FF"},
      {256, kCodecLengths, "82 01 00"},
      {65535, kCodecLengths, "82 FF FF"},
      {65536, kCodecLengths, "83 01 00 00"},
      {0x1000000, kCodecLengths, "84 01 00 00 00"},
      // Every length in two octets after 0x82.
      {0, kTwoOctetLengths, "82 00 00"},
      {4, kTwoOctetLengths, "82 00 04"},
      {200, kTwoOctetLengths, "82 00 C8"},
      {65535, kTwoOctetLengths, "82 FF FF"},
      {65536, kTwoOctetLengths, "83 01 00 00"},
      // Short up to 126, then at least two octets.
      {126, {.longFrom = 127, .minLongOctets = 2}, "7E"},
      {127, {.longFrom = 127, .minLongOctets = 2}, "82 00 7F"},
      {160, {.longFrom = 127, .minLongOctets = 2}, "82 00 A0"},
      // A short form cannot hold more than 127, whatever longFrom says.
      {127, {.longFrom = 200}, "7F"},
      {128, {.longFrom = 200}, "81 80"},
      // Four octets where one would do.
      {5, {.longFrom = 0, .minLongOctets = 4}, "84 00 00 00 05"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.length) + " -> " + row.field);
    EXPECT_EQ(lengthField(row.length, row.form), octetsOf(row.field));
  }
}

TEST(TestBerBuilder, ElementsNestTagLengthAndContents) {
  EXPECT_EQ(tlv(0x04, octetsOf("61 62 63")), octetsOf("04 03 61 62 63"));
  EXPECT_EQ(tlv(0x30, {}), octetsOf("30 00"));
  EXPECT_EQ(tlv(0x30, tlv(0x02, {0x05})), octetsOf("30 03 02 01 05"));
  EXPECT_EQ(tlv(0x44, octetsOf("41 00 FF 7E"), kTwoOctetLengths),
            octetsOf("44 82 00 04 41 00 FF 7E"));
  const Octets big = tlv(0x04, Octets(300, 0xEE));
  ASSERT_EQ(big.size(), 304u);
  EXPECT_EQ(Octets(big.begin(), big.begin() + 4), octetsOf("04 82 01 2C"));
  EXPECT_EQ(concat({octetsOf("01"), {}, octetsOf("02 03")}), octetsOf("01 02 03"));
}

TEST(TestBerBuilder, RefusesLongFormsItCannotWrite) {
  EXPECT_THROW(lengthField(5, {.longFrom = 0, .minLongOctets = 0}), std::invalid_argument);
  EXPECT_THROW(lengthField(5, {.longFrom = 0, .minLongOctets = 127}), std::invalid_argument);
}

}  // namespace
}  // namespace cfgsnap::testing
