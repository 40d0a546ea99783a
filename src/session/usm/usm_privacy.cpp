/*
 * Encrypts and decrypts USM scoped PDUs with DES-CBC or AES-128-CFB through EVP. encryptScopedPdu
 * builds the 8-octet salt, makeIv turns the salt and the key or the engine clock into an IV, and
 * run makes one cipher pass with padding off. decryptScopedPdu takes the salt from the received
 * privacy parameters. DES comes from OpenSSL's legacy provider, which desCipher loads once into a
 * private library context; desAvailable reports whether that worked. Failures give nullopt, and
 * derived IVs and padded plaintext are cleansed.
 */
#include "session/usm/usm_privacy.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <memory>

namespace cfgsnap::session::usm {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct ProviderUnload {
  void operator()(OSSL_PROVIDER* provider) const { OSSL_PROVIDER_unload(provider); }
};
struct LibraryContextFree {
  void operator()(OSSL_LIB_CTX* context) const { OSSL_LIB_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;
using Cipher = std::unique_ptr<EVP_CIPHER, CipherFree>;

constexpr std::size_t kAesKeySize = 16;
constexpr std::size_t kDesKeySize = 8;
constexpr std::size_t kDesBlock = 8;
constexpr std::size_t kSaltSize = 8;
using Iv = std::array<std::uint8_t, 16>;

// Members in the order they must be freed in: the cipher, then the
// provider, then the context that holds it.
struct LegacyDes {
  std::unique_ptr<OSSL_LIB_CTX, LibraryContextFree> library{OSSL_LIB_CTX_new()};
  std::unique_ptr<OSSL_PROVIDER, ProviderUnload> provider{
      library ? OSSL_PROVIDER_load(library.get(), "legacy") : nullptr};
  Cipher cipher{provider ? EVP_CIPHER_fetch(library.get(), "DES-CBC", nullptr) : nullptr};
};

const EVP_CIPHER* desCipher() {
  // A function-local static: loaded on first use and kept until the program ends.
  static const LegacyDes des;
  return des.cipher.get();
}

void putBigEndian(std::uint8_t* out, std::uint32_t value) {
  // Writes the lowest octet last, so 300 becomes 00 00 01 2C.
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

// Cleared on every way out: an IV derived from the pre-IV is key material.
struct ClearedIv {
  Iv octets{};
  ~ClearedIv() { OPENSSL_cleanse(octets.data(), octets.size()); }
};

// RFC 3826 3.1.2.1: boots || time || salt. RFC 3414 8.1.1.1: the pre-IV
// (key octets 8..15) XOR the salt.
bool makeIv(PrivProtocol protocol, const SecretOctets& localKey, std::int32_t boots,
            std::int32_t time, std::span<const std::uint8_t> salt, ClearedIv& iv) {
  if (salt.size() != kSaltSize) return false;
  if (protocol == PrivProtocol::kAes128) {
    if (localKey.size() < kAesKeySize) return false;
    // AES IV: boots 1, time 300 and salt s give 00 00 00 01 00 00 01 2C, followed by the eight
    // octets of s.
    putBigEndian(iv.octets.data(), static_cast<std::uint32_t>(boots));
    putBigEndian(iv.octets.data() + 4, static_cast<std::uint32_t>(time));
    std::copy(salt.begin(), salt.end(), iv.octets.begin() + 8);
    return true;
  }
  if (protocol == PrivProtocol::kDes) {
    // DES needs 16 key octets: octets 0..7 are the DES key and octets 8..15 are the pre-IV.
    if (localKey.size() < kDesKeySize + kDesBlock) return false;
    for (std::size_t i = 0; i < kDesBlock; ++i) {
      iv.octets[i] = static_cast<std::uint8_t>(localKey.view()[kDesKeySize + i] ^ salt[i]);
    }
    return true;
  }
  return false;
}

std::optional<std::vector<std::uint8_t>> run(PrivProtocol protocol, const SecretOctets& localKey,
                                             const ClearedIv& iv,
                                             std::span<const std::uint8_t> input, bool encrypt) {
  const EVP_CIPHER* cipher =
      protocol == PrivProtocol::kAes128 ? EVP_aes_128_cfb128() : desCipher();
  const CipherContext context(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || !context ||
      EVP_CipherInit_ex(context.get(), cipher, nullptr, localKey.view().data(), iv.octets.data(),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
    return std::nullopt;
  }
  // One block more than the input, as room for anything EVP_CipherFinal_ex writes; the vector is
  // cut to the written length afterwards.
  std::vector<std::uint8_t> output(input.size() + kDesBlock);
  int written = 0;
  int last = 0;
  // EVP takes an int length, so input longer than INT32_MAX is refused before the cast.
  if (input.size() > static_cast<std::size_t>(INT32_MAX) ||
      EVP_CipherUpdate(context.get(), output.data(), &written, input.data(),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(context.get(), output.data() + written, &last) != 1) {
    return std::nullopt;
  }
  output.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
  return output;
}

}  // namespace

bool desAvailable() { return desCipher() != nullptr; }

std::optional<Encrypted> encryptScopedPdu(PrivProtocol protocol, const SecretOctets& localKey,
                                          std::int32_t engineBoots, std::int32_t engineTime,
                                          std::uint64_t salt,
                                          std::span<const std::uint8_t> plaintext) {
  std::array<std::uint8_t, kSaltSize> saltOctets{};
  if (protocol == PrivProtocol::kDes) {
    // RFC 3414 8.1.1.1: boots, then a 32-bit local integer.
    putBigEndian(saltOctets.data(), static_cast<std::uint32_t>(engineBoots));
    putBigEndian(saltOctets.data() + 4, static_cast<std::uint32_t>(salt));
  } else {
    // AES: the 64-bit salt, most significant octet first, so 0x0102030405060708 gives 01 02 … 08.
    for (std::size_t i = 0; i < kSaltSize; ++i) {
      saltOctets[i] = static_cast<std::uint8_t>(salt >> (8 * (kSaltSize - 1 - i)));
    }
  }
  ClearedIv iv;
  if (!makeIv(protocol, localKey, engineBoots, engineTime, saltOctets, iv)) return std::nullopt;

  std::optional<std::vector<std::uint8_t>> ciphertext;
  if (protocol == PrivProtocol::kDes) {
    std::vector<std::uint8_t> padded(plaintext.begin(), plaintext.end());
    // DES-CBC with padding off needs whole blocks, so the plaintext is zero-filled up to the next
    // block: 13 octets become 16.
    padded.resize((padded.size() + kDesBlock - 1) / kDesBlock * kDesBlock, 0);
    ciphertext = run(protocol, localKey, iv, padded, true);
    // The padded copy holds plaintext, so it is cleansed before it is freed.
    OPENSSL_cleanse(padded.data(), padded.size());
  } else {
    ciphertext = run(protocol, localKey, iv, plaintext, true);
  }
  if (!ciphertext) return std::nullopt;
  // The salt octets are returned as text alongside the ciphertext; decryption needs them back as
  // privParameters.
  return Encrypted{std::move(*ciphertext), std::string(saltOctets.begin(), saltOctets.end())};
}

std::optional<std::vector<std::uint8_t>> decryptScopedPdu(
    PrivProtocol protocol, const SecretOctets& localKey, std::int32_t engineBoots,
    std::int32_t engineTime, std::span<const std::uint8_t> privParameters,
    std::span<const std::uint8_t> ciphertext) {
  // RFC 3414 8.3.2.4: a DES ciphertext is whole blocks.
  if (protocol == PrivProtocol::kDes && ciphertext.size() % kDesBlock != 0) return std::nullopt;
  ClearedIv iv;
  // makeIv rejects privacy parameters that are not exactly 8 octets.
  if (!makeIv(protocol, localKey, engineBoots, engineTime, privParameters, iv)) {
    return std::nullopt;
  }
  // An AES-CFB ciphertext may be any length; run applies no padding in either direction.
  return run(protocol, localKey, iv, ciphertext, false);
}

}  // namespace cfgsnap::session::usm
