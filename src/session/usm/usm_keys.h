// usm_keys.h: the User-based Security Model's keys, through libcrypto's EVP
// digests: password-to-key (RFC 3414 A.2.1 and A.2.2, and RFC 7860 9.3 for
// SHA-2), which hashes the passphrase repeated to 1 MB, and localisation to
// one engine (RFC 3414 2.6), Kul = H(Ku || engineID || Ku).
//
// Both answer an empty key where the protocol is kNone, the passphrase is
// empty or libcrypto fails; callers treat an empty key as no key. The keys
// returned belong to the caller and clear themselves.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "session/usm/secret_octets.h"
#include "session/usm/usm_protocols.h"

namespace cfgsnap::session::usm {

SecretOctets passwordToKey(std::string_view passphrase, AuthProtocol protocol);
SecretOctets localizeKey(const SecretOctets& key, std::span<const std::uint8_t> engineId,
                         AuthProtocol protocol);

}  // namespace cfgsnap::session::usm
