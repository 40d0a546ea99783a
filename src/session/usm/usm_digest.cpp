#include "session/usm/usm_digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <vector>

namespace cfgsnap::session::usm {
namespace {

// The full HMAC of `message` with the digest field zeroed, or false.
bool computeMac(const SecretOctets& localKey, AuthProtocol protocol,
                std::span<const std::uint8_t> message, std::size_t digestAt,
                std::array<std::uint8_t, EVP_MAX_MD_SIZE>& mac) {
  const std::size_t size = digestSize(protocol);
  const char* name = digestName(protocol);
  if (name == nullptr || localKey.empty() || digestAt > message.size() ||
      size > message.size() - digestAt) {
    return false;
  }
  // RFC 3414 6.3.1 / 7.3.1: the digest covers the message with
  // msgAuthenticationParameters set to zeros.
  std::vector<std::uint8_t> zeroed(message.begin(), message.end());
  std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(digestAt), size, std::uint8_t{0});
  std::size_t macSize = 0;
  const unsigned char* made =
      EVP_Q_mac(nullptr, "HMAC", nullptr, name, nullptr, localKey.view().data(), localKey.size(),
                zeroed.data(), zeroed.size(), mac.data(), mac.size(), &macSize);
  return made != nullptr && macSize >= size;
}

}  // namespace

bool signMessage(const SecretOctets& localKey, AuthProtocol protocol,
                 std::span<std::uint8_t> message, std::size_t digestAt) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  if (!computeMac(localKey, protocol, message, digestAt, mac)) return false;
  std::copy_n(mac.begin(), digestSize(protocol),
              message.begin() + static_cast<std::ptrdiff_t>(digestAt));
  return true;
}

bool digestMatches(const SecretOctets& localKey, AuthProtocol protocol,
                   std::span<const std::uint8_t> message, std::size_t digestAt) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  if (!computeMac(localKey, protocol, message, digestAt, mac)) return false;
  // Constant time, so that timing does not tell a forger how many leading
  // octets were right.
  return CRYPTO_memcmp(mac.data(), message.data() + digestAt, digestSize(protocol)) == 0;
}

}  // namespace cfgsnap::session::usm
