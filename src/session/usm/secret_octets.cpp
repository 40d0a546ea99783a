/*
 * Owns secret octets in a vector and cleanses them before they are dropped. The destructor, move
 * assignment and clear all go through clear, and both moves empty the source, so only one object
 * holds the octets.
 */
#include "session/usm/secret_octets.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace cfgsnap::session::usm {

SecretOctets::SecretOctets(std::span<const std::uint8_t> octets)
    : octets_(octets.begin(), octets.end()) {}

SecretOctets::SecretOctets(std::string_view text)
    : octets_(reinterpret_cast<const std::uint8_t*>(text.data()),
              reinterpret_cast<const std::uint8_t*>(text.data()) + text.size()) {}

SecretOctets SecretOctets::zeroed(std::size_t size) {
  SecretOctets secret;
  secret.octets_.assign(size, 0);
  return secret;
}

SecretOctets::~SecretOctets() { clear(); }

SecretOctets::SecretOctets(SecretOctets&& other) noexcept : octets_(std::move(other.octets_)) {
  other.octets_.clear();
}

SecretOctets& SecretOctets::operator=(SecretOctets&& other) noexcept {
  if (this != &other) {
    clear();
    octets_ = std::move(other.octets_);
    other.octets_.clear();
  }
  return *this;
}

void SecretOctets::clear() {
  // The whole capacity: a vector that shrank may still hold secret octets.
  if (octets_.capacity() != 0) {
    // Grows the size to the capacity so the cleanse reaches every octet: a vector of size 4 and
    // capacity 16 gets all 16 wiped.
    octets_.resize(octets_.capacity());
    OPENSSL_cleanse(octets_.data(), octets_.size());
  }
  octets_.clear();
}

std::span<const std::uint8_t> SecretOctets::first(std::size_t count) const {
  // Clamps the count: with 20 octets held, first(32) views all 20.
  return view().first(std::min(count, octets_.size()));
}

bool operator==(const SecretOctets& a, const SecretOctets& b) {
  // Sizes are compared openly; only the contents are compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.octets_.data(), b.octets_.data(), a.size()) == 0;
}

}  // namespace cfgsnap::session::usm
