/*
 * Formats octets as lowercase hex, two digits per octet with the high nibble first: 0xA5 gives
 * "a5".
 */
#include "tftp/sha256.h"

namespace cfgsnap::tftp {

std::string toHex(std::span<const std::uint8_t> octets) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(octets.size() * 2);
  for (const std::uint8_t octet : octets) {
    text.push_back(digits[octet >> 4]);
    text.push_back(digits[octet & 0xF]);
  }
  return text;
}

}  // namespace cfgsnap::tftp
