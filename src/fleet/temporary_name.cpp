/*
 * Builds PATH.tmp. followed by 16 lowercase hex digits from two 32-bit draws of
 * std::random_device, lowest four bits first.
 */
#include "fleet/temporary_name.h"

#include <random>

namespace cfgsnap::fleet {

std::string temporaryName(const std::string& path) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device source;
  std::string name = path + ".tmp.";
  for (int word = 0; word < 2; ++word) {
    std::uint32_t bits = source();
    for (int digit = 0; digit < 8; ++digit, bits >>= 4) name += kDigits[bits & 15];
  }
  return name;
}

}  // namespace cfgsnap::fleet
