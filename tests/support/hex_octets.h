// hex_octets.h: octets written as hex text in test data, test peers and
// tools ("30 25 02 01 00", or "3025020100").
//
// parseHex is the one reader of such text; test code that wants a failure
// report or an exception on bad text wraps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace cfgsnap::testing {

// parseHex returns the octets of `text`: pairs of hex digits in either case,
// with any number of blanks (spaces and line ends) before, between and after
// the pairs. Empty or blank text gives no octets. Returns std::nullopt when
// the text holds any other character, a blank inside a pair, or an odd
// number of digits.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text);

}  // namespace cfgsnap::testing
