// Tests of parseHex, the hex text reader behind the codec tests' hex(),
// fromHex and the dump tool's input, and of fromHex's refusal.
#include "support/hex_octets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/wire_images.h"

namespace cfgsnap::testing {
namespace {

using Octets = std::vector<std::uint8_t>;

TEST(TestHexOctets, ReadsDigitPairsWithBlanksBetweenThem) {
  struct Row {
    const char* text;
    std::optional<Octets> octets;
  };
  const Row rows[] = {
      {"", Octets{}},
      {"   \n ", Octets{}},
      {"30 25 02", Octets{0x30, 0x25, 0x02}},
      {"302502", Octets{0x30, 0x25, 0x02}},
      {"aBcD ef", Octets{0xAB, 0xCD, 0xEF}},
      {" 00  FF\n7f ", Octets{0x00, 0xFF, 0x7F}},
      // An odd digit count, at the end or in the middle.
      {"30 2", std::nullopt},
      {"3", std::nullopt},
      {"302 5", std::nullopt},
      // A blank splits a pair.
      {"3 0", std::nullopt},
      {"30\n2 5", std::nullopt},
      // Characters that are neither digits nor blanks.
      {"0x30", std::nullopt},
      {"30 G1", std::nullopt},
      {"30,25", std::nullopt},
      {"30\t25", std::nullopt},
      {"30\r\n", std::nullopt},
      {"30 2-", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("\"") + row.text + "\"");
    EXPECT_EQ(parseHex(row.text), row.octets);
  }
}

TEST(TestHexOctets, FromHexThrowsWhereParseHexGivesNothing) {
  EXPECT_EQ(fromHex("30 25"), (Octets{0x30, 0x25}));
  EXPECT_THROW(fromHex("30 2"), std::invalid_argument);
  EXPECT_THROW(fromHex("3 0"), std::invalid_argument);
  EXPECT_THROW(fromHex("zz"), std::invalid_argument);
}

}  // namespace
}  // namespace cfgsnap::testing
