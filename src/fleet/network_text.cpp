#include "fleet/network_text.h"

#include <cstdint>

namespace cfgsnap::fleet {

namespace {

constexpr std::string_view kCutMark = "...";

std::uint8_t octetAt(std::string_view text, std::size_t at) {
  return static_cast<std::uint8_t>(text[at]);
}

bool inRange(std::uint8_t octet, std::uint8_t low, std::uint8_t high) {
  return octet >= low && octet <= high;
}

// The length of the well-formed UTF-8 sequence at `at` (RFC 3629, section
// 4), or 0 when the octets there do not form one.
std::size_t wellFormedLength(std::string_view text, std::size_t at) {
  const std::uint8_t lead = octetAt(text, at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The range of the second octet, which rules out overlong forms,
  // surrogates and code points past U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (inRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3;
    low = 0xA0;
  } else if (inRange(lead, 0xE1, 0xEC) || inRange(lead, 0xEE, 0xEF)) {
    length = 3;
  } else if (lead == 0xED) {
    length = 3;
    high = 0x9F;
  } else if (lead == 0xF0) {
    length = 4;
    low = 0x90;
  } else if (inRange(lead, 0xF1, 0xF3)) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4;
    high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  if (!inRange(octetAt(text, at + 1), low, high)) return 0;
  for (std::size_t next = 2; next < length; ++next) {
    if (!inRange(octetAt(text, at + next), 0x80, 0xBF)) return 0;
  }
  return length;
}

bool isContinuation(std::uint8_t octet) {
  return (octet & 0xC0) == 0x80;
}

void appendEscaped(std::string& out, std::uint8_t octet) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[octet >> 4];
  out += kHex[octet & 0x0F];
}

}  // namespace

std::string boundedText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  if (limit < kCutMark.size() + 1) return std::string(text.substr(0, limit));
  std::size_t keep = limit - kCutMark.size();
  // Half a character would print as escaped octets of no meaning.
  std::size_t lead = keep;
  while (lead > 0 && keep - lead < 3 && isContinuation(octetAt(text, lead))) --lead;
  if (lead < keep && wellFormedLength(text, lead) > keep - lead) keep = lead;
  std::string bounded(text.substr(0, keep));
  bounded += kCutMark;
  return bounded;
}

std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::uint8_t octet = octetAt(text, at);
    if (octet == '\\') {
      out += "\\\\";
      ++at;
      continue;
    }
    if (octet < 0x20 || octet == 0x7F) {
      appendEscaped(out, octet);
      ++at;
      continue;
    }
    const std::size_t length = wellFormedLength(text, at);
    // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
    const bool c1Control = length == 2 && octet == 0xC2 && octetAt(text, at + 1) < 0xA0;
    if (length == 0 || c1Control) {
      appendEscaped(out, octet);
      ++at;
      continue;
    }
    out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

}  // namespace cfgsnap::fleet
