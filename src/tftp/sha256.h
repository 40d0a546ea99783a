// sha256.h: Sha256, the SHA-256 digest of a received file, computed as its
// octets arrive.
//
// The digest comes from the platform's maintained cryptography library:
// OpenSSL's libcrypto (EVP) on POSIX, CNG (bcrypt) on Windows; one
// implementation file each. The object owns its library context. A failure
// of the library (which it reports only for exhausted memory or a broken
// installation) stops the program through TFTP_CHECK rather than yield a
// wrong digest.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace cfgsnap::tftp {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> octets);
  // hexDigest ends the computation and gives the 64 lowercase hex digits;
  // call it once, after the last update.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// toHex: lowercase hex digits of the octets.
std::string toHex(std::span<const std::uint8_t> octets);

}  // namespace cfgsnap::tftp
