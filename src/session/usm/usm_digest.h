// usm_digest.h: the authentication digests of the User-based Security
// Model through libcrypto's EVP MAC interface: HMAC-MD5-96, HMAC-SHA-96
// (RFC 3414 6.3, 7.3) and HMAC-SHA-2 truncated to 16, 24, 32 or 48 octets
// (RFC 7860 4.2).
//
// The digest is computed over the whole message with its
// msgAuthenticationParameters field zeroed; `digestAt` says where that
// field's contents start. signMessage fills the field in place;
// digestMatches compares, in constant time, the digest a received message
// carries with the one its octets give. Both fail (false) when the key is
// empty, the field does not lie inside the message with the protocol's size,
// or libcrypto fails. Neither keeps the key or the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "session/usm/secret_octets.h"
#include "session/usm/usm_protocols.h"

namespace cfgsnap::session::usm {

[[nodiscard]] bool signMessage(const SecretOctets& localKey, AuthProtocol protocol,
                               std::span<std::uint8_t> message, std::size_t digestAt);
[[nodiscard]] bool digestMatches(const SecretOctets& localKey, AuthProtocol protocol,
                                 std::span<const std::uint8_t> message, std::size_t digestAt);

}  // namespace cfgsnap::session::usm
