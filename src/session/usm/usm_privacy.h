// usm_privacy.h: the privacy protocols of the User-based Security Model
// through libcrypto's EVP ciphers: AES-128-CFB (RFC 3826 3.1) with the IV
// boots || time || salt, and DES-CBC (RFC 3414 8.1.1) with the IV pre-IV
// XOR (boots || 32-bit salt).
//
// DES lives in OpenSSL 3's legacy provider. desAvailable() says whether this
// machine's libcrypto offers it; the provider is loaded once, into a library
// context of its own, so that nothing else in the process changes.
//
// `localKey` is the privacy key localised with the authentication
// protocol's hash; AES uses its first 16 octets, DES its first 8 as the key
// and the next 8 as the pre-IV. encryptScopedPdu answers the ciphertext and
// the msgPrivacyParameters (the 8-octet salt) to send; DES pads the
// plaintext with zeros to its block size (RFC 3414 8.1.1.2). decryptScopedPdu
// answers the plaintext (for DES with its padding, which the ScopedPDU
// decoder ignores). Both answer nothing for a short key, privacy parameters
// of the wrong size, a DES ciphertext not a multiple of 8 octets, an
// unavailable cipher or a libcrypto failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "session/usm/secret_octets.h"
#include "session/usm/usm_protocols.h"

namespace cfgsnap::session::usm {

bool desAvailable();

struct Encrypted {
  std::vector<std::uint8_t> ciphertext;
  std::string privParameters;
};

std::optional<Encrypted> encryptScopedPdu(PrivProtocol protocol, const SecretOctets& localKey,
                                          std::int32_t engineBoots, std::int32_t engineTime,
                                          std::uint64_t salt,
                                          std::span<const std::uint8_t> plaintext);
std::optional<std::vector<std::uint8_t>> decryptScopedPdu(
    PrivProtocol protocol, const SecretOctets& localKey, std::int32_t engineBoots,
    std::int32_t engineTime, std::span<const std::uint8_t> privParameters,
    std::span<const std::uint8_t> ciphertext);

}  // namespace cfgsnap::session::usm
