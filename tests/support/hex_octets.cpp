/*
 * Reads hex text into octets. It skips blanks one at a time and takes two digits at a time, and
 * any other character, lone digit or split pair makes it give nothing.
 */
#include "support/hex_octets.h"

namespace cfgsnap::testing {

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isBlank(char c) {
  // Only space and line feed count as blanks, so tab and carriage return are refused.
  return c == ' ' || c == '\n';
}

}  // namespace

std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text) {
  std::vector<std::uint8_t> octets;
  std::size_t i = 0;
  while (i < text.size()) {
    if (isBlank(text[i])) {
      ++i;
      continue;
    }
    // A digit starts a pair, whose second digit must follow at once.
    if (i + 1 >= text.size()) return std::nullopt;
    const int high = digitValue(text[i]);
    const int low = digitValue(text[i + 1]);
    // A blank or any other non-digit in either position of a pair refuses the whole text.
    if (high < 0 || low < 0) return std::nullopt;
    // For example "7f" gives 7 * 16 + 15 = 127.
    octets.push_back(static_cast<std::uint8_t>(high * 16 + low));
    i += 2;
  }
  return octets;
}

}  // namespace cfgsnap::testing
