/*
 * Checks that KeyCache turns a passphrase into a key once per passphrase and protocol, and
 * localises it once per engine as well, counting both. Its keys must equal a direct passwordToKey
 * followed by localizeKey. An empty passphrase gives an empty key that is computed again on each
 * call, and clear() drops what is cached.
 */
#include "session/usm/key_cache.h"

#include <gtest/gtest.h>

#include "session/usm/usm_keys.h"
#include "snmp/codec_test_support.h"

namespace cfgsnap::session::usm {
namespace {

using snmp::test::hex;

TEST(KeyCacheTest, HashesEachPassphraseOnceAndLocalisesOncePerEngine) {
  KeyCache cache;
  const std::vector<std::uint8_t> one = hex("80 00 00 01 01");
  const std::vector<std::uint8_t> two = hex("80 00 00 01 02");
  struct Step {
    const char* passphrase;
    AuthProtocol protocol;
    const std::vector<std::uint8_t>* engine;
    std::size_t runs;
    std::size_t localisations;
  };
  // Traced: repeating the first step adds nothing, and a new engine adds only a localisation. A
  // new protocol or passphrase adds both a run and a localisation. The last step repeats the
  // third, so both counts stay at 3 and 4.
  const Step steps[] = {
      {"passphrase-1", AuthProtocol::kSha256, &one, 1, 1},
      {"passphrase-1", AuthProtocol::kSha256, &one, 1, 1},
      {"passphrase-1", AuthProtocol::kSha256, &two, 1, 2},
      {"passphrase-1", AuthProtocol::kSha1, &one, 2, 3},
      {"passphrase-2", AuthProtocol::kSha256, &one, 3, 4},
      {"passphrase-1", AuthProtocol::kSha256, &two, 3, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.passphrase) + " " + digestName(step.protocol));
    const SecretOctets& key = cache.localizedKey(step.passphrase, step.protocol, *step.engine);
    EXPECT_EQ(key, localizeKey(passwordToKey(step.passphrase, step.protocol), *step.engine,
                               step.protocol));
    EXPECT_EQ(cache.passwordToKeyRuns(), step.runs);
    EXPECT_EQ(cache.localisations(), step.localisations);
  }
}

TEST(KeyCacheTest, NoKeyIsNotCached) {
  KeyCache cache;
  const std::vector<std::uint8_t> engine = hex("80 00 00 01 01");
  EXPECT_TRUE(cache.localizedKey("", AuthProtocol::kSha1, engine).empty());
  EXPECT_TRUE(cache.localizedKey("", AuthProtocol::kSha1, engine).empty());
  // Two runs for two calls show that the empty key was not kept.
  EXPECT_EQ(cache.passwordToKeyRuns(), 2u);
  const SecretOctets& key = cache.localizedKey("passphrase", AuthProtocol::kMd5, engine);
  // An MD5 key is 16 octets.
  EXPECT_EQ(key.size(), 16u);
  cache.clear();
  EXPECT_FALSE(cache.localizedKey("passphrase", AuthProtocol::kMd5, engine).empty());
  // Run 3 came from the MD5 key; after clear() the same request runs again, giving 4.
  EXPECT_EQ(cache.passwordToKeyRuns(), 4u);
}

}  // namespace
}  // namespace cfgsnap::session::usm
