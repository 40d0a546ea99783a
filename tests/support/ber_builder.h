// ber_builder.h: BER elements written out octet by octet for test data, so
// that tests and benchmarks can build datagrams as nested elements without
// going through the codec they check.
//
// tlv() writes one element with a one-octet tag and definite length octets
// (X.690 8.1.3). By default the lengths take the form the codec itself
// writes: the short form for 0..126 and the long form from 127 on, in as few
// octets as hold the length. A LengthForm asks for another form, where a
// test or tool needs the long form where the codec would not use it.
// Results are returned by value; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace cfgsnap::testing {

using Octets = std::vector<std::uint8_t>;

// LengthForm says how lengthField writes a content length n: the short form
// when n < longFrom and n <= 127, else the long form with at least
// minLongOctets octets after its first octet (more where n needs them).
struct LengthForm {
  // The smallest length written in the long form; 0 writes every length so.
  std::size_t longFrom = 127;
  // The fewest octets that follow the long form's first octet (1..126).
  std::size_t minLongOctets = 1;
};

// kCodecLengths is the form the codec writes.
inline constexpr LengthForm kCodecLengths{};
// kTwoOctetLengths writes every length as 0x82 and two octets, for lengths
// up to 65535 (longer ones take as many octets as they need).
inline constexpr LengthForm kTwoOctetLengths{.longFrom = 0, .minLongOctets = 2};

// lengthField returns the length octets for a content length n in `form`.
// Throws std::invalid_argument when form.minLongOctets is not in 1..126.
Octets lengthField(std::size_t n, LengthForm form = kCodecLengths);

// tlv returns the element of tag `tag` holding `contents`, with its length
// written in `form`. Throws as lengthField does.
Octets tlv(std::uint8_t tag, const Octets& contents, LengthForm form = kCodecLengths);

// concat returns the parts one after the other.
Octets concat(std::initializer_list<Octets> parts);

}  // namespace cfgsnap::testing
