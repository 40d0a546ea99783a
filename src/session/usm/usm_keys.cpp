/*
 * Derives USM keys with EVP digests. start fetches the protocol's digest into a fresh context;
 * passwordToKey feeds it the repeated passphrase, localizeKey feeds it Ku, the engine ID, then Ku;
 * finish reads a result of exactly keySize(protocol) octets. Any failure returns an empty
 * SecretOctets, and the unique_ptr wrappers free the context and the digest on every return.
 */
#include "session/usm/usm_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

namespace cfgsnap::session::usm {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct DigestFree {
  void operator()(EVP_MD* digest) const { EVP_MD_free(digest); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;
using Digest = std::unique_ptr<EVP_MD, DigestFree>;

// RFC 3414 A.2.1: the passphrase, repeated, is hashed to exactly 1 MB.
constexpr std::size_t kExpandedSize = 1048576;
constexpr std::size_t kBlock = 64;

// Cleared on every way out, as it holds the passphrase's octets.
struct Block {
  std::array<std::uint8_t, kBlock> octets{};
  ~Block() { OPENSSL_cleanse(octets.data(), octets.size()); }
};

bool start(const DigestContext& context, AuthProtocol protocol, Digest& digest) {
  const char* name = digestName(protocol);
  // A protocol for which digestName gives no name, or a failed EVP_MD_CTX_new, ends the derivation
  // here.
  if (name == nullptr || !context) return false;
  digest.reset(EVP_MD_fetch(nullptr, name, nullptr));
  return digest && EVP_DigestInit_ex(context.get(), digest.get(), nullptr) == 1;
}

SecretOctets finish(const DigestContext& context, AuthProtocol protocol) {
  SecretOctets out = SecretOctets::zeroed(keySize(protocol));
  unsigned int size = 0;
  if (out.empty() || EVP_DigestFinal_ex(context.get(), out.data().data(), &size) != 1 ||
      size != out.size()) {
    return {};
  }
  return out;
}

}  // namespace

SecretOctets passwordToKey(std::string_view passphrase, AuthProtocol protocol) {
  if (passphrase.empty()) return {};
  const DigestContext context(EVP_MD_CTX_new());
  Digest digest;
  if (!start(context, protocol, digest)) return {};
  // One 64-octet block at a time, as A.2.1 does, so the expansion is never
  // in memory whole.
  Block block;
  std::size_t index = 0;
  // 16384 blocks of 64 octets make the megabyte. index is not reset between blocks, so with a
  // 3-octet passphrase the second block starts at its second octet (64 mod 3 = 1).
  for (std::size_t count = 0; count < kExpandedSize; count += kBlock) {
    for (std::uint8_t& octet : block.octets) {
      octet = static_cast<std::uint8_t>(passphrase[index]);
      if (++index == passphrase.size()) index = 0;
    }
    if (EVP_DigestUpdate(context.get(), block.octets.data(), kBlock) != 1) return {};
  }
  return finish(context, protocol);
}

SecretOctets localizeKey(const SecretOctets& key, std::span<const std::uint8_t> engineId,
                         AuthProtocol protocol) {
  // Ku must have this protocol's size, so a key made under another protocol is not localised.
  if (key.empty() || key.size() != keySize(protocol)) return {};
  const DigestContext context(EVP_MD_CTX_new());
  Digest digest;
  if (!start(context, protocol, digest) ||
      EVP_DigestUpdate(context.get(), key.view().data(), key.size()) != 1 ||
      EVP_DigestUpdate(context.get(), engineId.data(), engineId.size()) != 1 ||
      EVP_DigestUpdate(context.get(), key.view().data(), key.size()) != 1) {
    return {};
  }
  return finish(context, protocol);
}

}  // namespace cfgsnap::session::usm
