#include "fleet/temporary_name.h"

#include <random>

namespace cfgsnap::fleet {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
constexpr std::string_view kInfix = ".tmp.";
constexpr std::size_t kRandomDigits = 16;
}  // namespace

std::string temporaryName(const std::string& path) {
  std::random_device source;
  std::string name = path + std::string(kInfix);
  for (std::size_t word = 0; word < kRandomDigits / 8; ++word) {
    std::uint32_t bits = source();
    for (int digit = 0; digit < 8; ++digit, bits >>= 4) name += kDigits[bits & 15];
  }
  return name;
}

bool isTemporaryNameOf(std::string_view name, std::string_view leaf) {
  if (name.size() != leaf.size() + kInfix.size() + kRandomDigits) return false;
  if (name.substr(0, leaf.size()) != leaf || name.substr(leaf.size(), kInfix.size()) != kInfix) {
    return false;
  }
  return name.substr(leaf.size() + kInfix.size()).find_first_not_of(kDigits) ==
         std::string_view::npos;
}

}  // namespace cfgsnap::fleet
