/*
 * Computes SHA-256 through OpenSSL's EVP interface. State owns the digest context and frees it
 * with EVP_MD_CTX_free when the Sha256 is destroyed; the context is initialised once in the
 * constructor.
 */
#include <openssl/evp.h>

#include "tftp/check.h"
#include "tftp/sha256.h"

namespace cfgsnap::tftp {

struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* owned) const { EVP_MD_CTX_free(owned); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // EVP_MD_CTX_new returns null when it cannot allocate, so this is checked before the context is
  // used.
  TFTP_CHECK(state_->context != nullptr);
  TFTP_CHECK(EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) == 1);
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> octets) {
  TFTP_CHECK(EVP_DigestUpdate(state_->context.get(), octets.data(), octets.size()) == 1);
}

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  TFTP_CHECK(EVP_DigestFinal_ex(state_->context.get(), digest, &length) == 1);
  // SHA-256 yields 32 octets, so any other length stops the program.
  TFTP_CHECK(length == 32);
  return toHex(std::span<const std::uint8_t>(digest, length));
}

}  // namespace cfgsnap::tftp
