/*
 * Writes BER length octets in the form a LengthForm asks for, and wraps contents in elements with
 * a one-octet tag. tlv joins the tag, lengthField's octets and the contents through concat.
 */
#include "support/ber_builder.h"

#include <algorithm>
#include <stdexcept>

namespace cfgsnap::testing {

Octets lengthField(std::size_t n, LengthForm form) {
  // The long form's first octet is 0x80 | count, so a count of at most 126 keeps that octet below
  // 0xFF.
  if (form.minLongOctets < 1 || form.minLongOctets > 126) {
    throw std::invalid_argument("long form length octets must be 1..126");
  }
  // The short form needs both conditions: n below longFrom and n at most 127.
  if (n < form.longFrom && n <= 0x7F) return {static_cast<std::uint8_t>(n)};
  std::size_t needed = 1;
  while (needed < sizeof n && (n >> (8 * needed)) != 0) ++needed;
  // minLongOctets only adds leading zeros; for example 5 with a minimum of 4 gives 84 00 00 00 05.
  const std::size_t count = std::max(needed, form.minLongOctets);
  Octets out{static_cast<std::uint8_t>(0x80 | count)};
  for (std::size_t i = count; i > 0; --i) {
    // Octets beyond the width of size_t are leading zeros.
    const std::size_t shift = 8 * (i - 1);
    out.push_back(shift < 8 * sizeof n ? static_cast<std::uint8_t>(n >> shift) : std::uint8_t{0});
  }
  return out;
}

Octets tlv(std::uint8_t tag, const Octets& contents, LengthForm form) {
  return concat({{tag}, lengthField(contents.size(), form), contents});
}

Octets concat(std::initializer_list<Octets> parts) {
  Octets all;
  for (const Octets& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace cfgsnap::testing
