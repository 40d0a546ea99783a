// usm_protocols.h: the authentication and privacy protocols of the
// User-based Security Model this program speaks, their profile names and
// their sizes. Plain data: no cryptography here.
//
// Authentication: HMAC-MD5-96 and HMAC-SHA-96 (RFC 3414 6, 7) and the
// HMAC-SHA-2 protocols of RFC 7860, whose digests are truncated to 16, 24,
// 32 and 48 octets. Privacy: DES-CBC (RFC 3414 8) and AES-128-CFB
// (RFC 3826). Privacy keys are made with the authentication protocol's hash,
// so privacy needs authentication.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace cfgsnap::session::usm {

enum class AuthProtocol { kNone, kMd5, kSha1, kSha224, kSha256, kSha384, kSha512 };
enum class PrivProtocol { kNone, kDes, kAes128 };

// authProtocolNamed: "none", "md5", "sha" (SHA-1), "sha224", "sha256",
// "sha384", "sha512"; nothing for any other text.
std::optional<AuthProtocol> authProtocolNamed(std::string_view name);
// privProtocolNamed: "none", "des", "aes128"; nothing for any other text.
std::optional<PrivProtocol> privProtocolNamed(std::string_view name);

// digestSize: the octets msgAuthenticationParameters carries; 0 for kNone.
std::size_t digestSize(AuthProtocol protocol);
// keySize: the octets of the protocol's hash, and so of its keys (RFC 3414
// A.2, RFC 7860 9.3); 0 for kNone.
std::size_t keySize(AuthProtocol protocol);
// digestName: libcrypto's name of the protocol's hash ("MD5", "SHA1",
// "SHA2-256", ...); null for kNone.
const char* digestName(AuthProtocol protocol);
// privParametersSize: the salt's octets in msgPrivacyParameters; 0 for kNone.
constexpr std::size_t privParametersSize(PrivProtocol protocol) {
  return protocol == PrivProtocol::kNone ? 0 : 8;
}

}  // namespace cfgsnap::session::usm
