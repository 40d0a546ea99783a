/*
 * Caches USM keys for a run. find scans the masters for a matching protocol and passphrase;
 * localizedKey derives a missing master key once, localises it once per engine ID, keeps both and
 * returns a reference into the cache. clear drops every Master, and its SecretOctets cleanse
 * themselves.
 */
#include "session/usm/key_cache.h"

#include "session/usm/usm_keys.h"

namespace cfgsnap::session::usm {

KeyCache::Master* KeyCache::find(std::string_view passphrase, AuthProtocol protocol) {
  // Held as SecretOctets so that sizes match before a constant-time comparison and the copy is
  // cleansed on return.
  const SecretOctets wanted(passphrase);
  for (const std::unique_ptr<Master>& master : masters_) {
    if (master->protocol == protocol && master->passphrase == wanted) return master.get();
  }
  return nullptr;
}

const SecretOctets& KeyCache::localizedKey(std::string_view passphrase, AuthProtocol protocol,
                                           std::span<const std::uint8_t> engineId) {
  Master* master = find(passphrase, protocol);
  if (master == nullptr) {
    SecretOctets key = passwordToKey(passphrase, protocol);
    ++passwordToKeyRuns_;
    // A failed derivation leaves no Master, so the next call runs it again; the counter still
    // counts the attempt.
    if (key.empty()) return none_;
    auto made = std::make_unique<Master>();
    made->protocol = protocol;
    made->passphrase = SecretOctets(passphrase);
    made->key = std::move(key);
    master = made.get();
    masters_.push_back(std::move(made));
  }
  // Engine IDs are binary; a std::string keeps them as they are.
  std::string engine(engineId.begin(), engineId.end());
  auto found = master->localized.find(engine);
  if (found == master->localized.end()) {
    SecretOctets localized = localizeKey(master->key, engineId, protocol);
    ++localisations_;
    if (localized.empty()) return none_;
    found = master->localized.emplace(std::move(engine), std::move(localized)).first;
  }
  return found->second;
}

void KeyCache::clear() { masters_.clear(); }

}  // namespace cfgsnap::session::usm
