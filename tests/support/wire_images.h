// wire_images.h: the requests cfgsnap must put on the wire, written out
// octet by octet, and fromHex to read such octets.
//
// kSetRequestImage is the SetRequest for community "", TFTP server 10.0.0.5
// and file sw1.cfg (request-id 123, the four TFTP objects); kPollImage is
// every poll with community "" (GetRequest, request-id 234, the result
// object with NULL). fromHex reads hex text as parseHex does and throws
// std::invalid_argument where parseHex gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/hex_octets.h"

namespace cfgsnap::testing {

inline constexpr std::string_view kSetRequestImage =
    "30 67 02 01 00 04 00 A3 60 02 01 7B 02 01 00 02 01 00 30 55 30 17 06 0B 2B 06 01 04 01 09 "
    "05 01 05 01 00 04 08 31 30 2E 30 2E 30 2E 35 30 16 06 0B 2B 06 01 04 01 09 05 01 05 02 00 "
    "04 07 73 77 31 2E 63 66 67 30 10 06 0B 2B 06 01 04 01 09 05 01 05 03 00 02 01 01 30 10 06 "
    "0B 2B 06 01 04 01 09 05 01 05 04 00 02 01 03";

inline constexpr std::string_view kPollImage =
    "30 24 02 01 00 04 00 A0 1D 02 02 00 EA 02 01 00 02 01 00 30 11 30 0F 06 0B 2B 06 01 04 01 "
    "09 05 01 05 05 00 05 00";

inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::optional<std::vector<std::uint8_t>> octets = parseHex(hex);
  if (!octets) throw std::invalid_argument("not hex octets: " + std::string(hex));
  return std::move(*octets);
}

}  // namespace cfgsnap::testing
