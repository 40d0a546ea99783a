// key_cache.h: KeyCache, the User-based Security Model's keys of one run.
//
// Password-to-key hashes a megabyte (RFC 3414 A.2.1), by design, so a run
// that saves a thousand switches with one profile must not do it a thousand
// times. The cache computes each (passphrase, protocol) key once and
// localises it once per engine ID; the sessions of a run share it.
//
// localizedKey answers the cache's own copy, valid until the cache is
// cleared or destroyed; callers copy what they keep. An empty answer means
// no key (an empty passphrase, kNone, or a libcrypto failure), and is not
// cached. The cache holds the passphrases it was given and every key it
// made, and clears them all (OPENSSL_cleanse) in clear() and when it is
// destroyed. It is not thread-safe: one run's event loop uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/usm/secret_octets.h"
#include "session/usm/usm_protocols.h"

namespace cfgsnap::session::usm {

class KeyCache {
 public:
  KeyCache() = default;
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  const SecretOctets& localizedKey(std::string_view passphrase, AuthProtocol protocol,
                                   std::span<const std::uint8_t> engineId);
  void clear();

  // How often the expensive steps ran, for tests and the benchmark.
  std::size_t passwordToKeyRuns() const { return passwordToKeyRuns_; }
  std::size_t localisations() const { return localisations_; }

 private:
  struct Master {
    AuthProtocol protocol = AuthProtocol::kNone;
    SecretOctets passphrase;
    SecretOctets key;
    // By engine ID. SecretOctets clear themselves as the map goes.
    std::map<std::string, SecretOctets, std::less<>> localized;
  };
  Master* find(std::string_view passphrase, AuthProtocol protocol);

  std::vector<std::unique_ptr<Master>> masters_;
  SecretOctets none_;
  std::size_t passwordToKeyRuns_ = 0;
  std::size_t localisations_ = 0;
};

}  // namespace cfgsnap::session::usm
