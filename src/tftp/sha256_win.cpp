/*
 * Computes SHA-256 through CNG. The constructor opens the SHA-256 algorithm provider and creates a
 * hash object on it. update feeds octets to that object, and hexDigest finishes it and formats the
 * result.
 */
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <vector>

#include "tftp/check.h"
#include "tftp/sha256.h"

namespace cfgsnap::tftp {

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Destroys the hash before closing the provider it was created from; a handle still null is
  // skipped.
  ~State() {
    if (hash) ::BCryptDestroyHash(hash);
    if (algorithm) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  TFTP_CHECK(BCRYPT_SUCCESS(
      ::BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)));
  TFTP_CHECK(BCRYPT_SUCCESS(
      ::BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0)));
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> octets) {
  while (!octets.empty()) {
    // BCryptHashData takes a ULONG length, so large spans are fed in pieces of at most 2^30
    // octets. For example, 3 GiB takes three calls.
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(octets.size(), 1u << 30));
    TFTP_CHECK(BCRYPT_SUCCESS(
        ::BCryptHashData(state_->hash, const_cast<PUCHAR>(octets.data()), chunk, 0)));
    octets = octets.subspan(chunk);
  }
}

std::string Sha256::hexDigest() {
  // A SHA-256 digest is 32 octets, the size BCryptFinishHash is asked to fill.
  std::uint8_t digest[32];
  TFTP_CHECK(BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, digest, sizeof digest, 0)));
  return toHex(digest);
}

}  // namespace cfgsnap::tftp
