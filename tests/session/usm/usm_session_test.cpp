// Tests of UsmSession against a small authoritative engine written here
// from the codec and the USM primitives (whose own known-answer tests pin
// them to RFC 3414 and pysnmp): discovery, the authenticated and encrypted
// exchange, a table of tampered replies that must each be dropped, the
// agent's failure Reports, and the one time-window retry.
#include "session/usm/usm_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "session/usm/usm_digest.h"
#include "session/usm/usm_keys.h"
#include "session/usm/usm_privacy.h"
#include "snmp/codec_test_support.h"
#include "snmp/v3_message.h"

namespace cfgsnap::session::usm {
namespace {

using Octets = std::vector<std::uint8_t>;
using snmp::test::toHex;
using namespace std::chrono_literals;

// A fixed starting time point; the tests add seconds to it to model how much time has passed.
const TimePoint kStart{std::chrono::hours(1000)};
// Two different ten-octet engine IDs; a key localised to one does not fit the other.
const std::string kEngineId("\x80\x00\x1F\x88\x80\x01\x02\x03\x04\x05", 10);
const std::string kOtherEngineId("\x80\x00\x1F\x88\x80\x09\x09\x09\x09\x09", 10);
const char* const kAuthPassphrase = "auth-passphrase";
const char* const kPrivPassphrase = "priv-passphrase";

// Views the string's bytes as octets without copying, so the string must outlive the span.
std::span<const std::uint8_t> octetsOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A SetRequest with one integer binding; response below differs only in its tag, so comparing
// whole PDUs also checks request-id and bindings.
snmp::PlainPdu request(std::int32_t requestId) {
  return {snmp::kSetRequestTag, requestId, 0, 0, {{"1.3.6.1.4.1.9.9.96.1.1.1.1.14.7", 4}}};
}

snmp::PlainPdu response(std::int32_t requestId) {
  snmp::PlainPdu pdu = request(requestId);
  pdu.tag = snmp::kResponseTag;
  return pdu;
}

// A Report whose only binding is the given OID with an application-tagged value of 1; the session
// judges a Report by that OID.
snmp::PlainPdu report(const std::string& oid) {
  return {snmp::kReportTag, 0, 0, 0, {{oid, snmp::UnsignedValue{0x41, 1}}}};
}

// What the agent read from a request.
struct Received {
  snmp::V3Header header;
  snmp::UsmParameters usm;
  snmp::ScopedPdu scoped;
  snmp::PlainPdu pdu;
};

// How the agent writes one message; each field can be bent by a test row.
struct Reply {
  std::int32_t msgId = 0;
  std::uint8_t flags = 0;
  std::string engineId = kEngineId;
  std::int32_t boots = 0;
  std::int32_t time = 0;
  std::string user = "backup";
  std::string contextEngineId = kEngineId;
  std::string contextName;
  snmp::PlainPdu pdu;
  // Flags kept, but no digest and no encryption.
  bool noDigest = false;
  // Zeros after the ScopedPDU before encryption, as pysnmp pads for AES.
  std::size_t pad = 0;
};

// One cache for the test binary's agents and most of its sessions, so that
// each table row does not hash a megabyte again (slow in the sanitizer build).
std::shared_ptr<KeyCache> sharedKeys() {
  // Function-local static, so the cache is built once on first call and shared by every later
  // caller.
  static const std::shared_ptr<KeyCache> keys = std::make_shared<KeyCache>();
  return keys;
}

// The authoritative side: the switch's engine, its keys for the one user.
class Agent {
 public:
  // Keys come from the shared cache and are copied, so the agent owns its own key octets.
  Agent(AuthProtocol auth, PrivProtocol priv, std::string engineId = kEngineId)
      : auth_(auth), priv_(priv), engineId_(std::move(engineId)) {
    if (auth_ != AuthProtocol::kNone) {
      authKey_ = sharedKeys()->localizedKey(kAuthPassphrase, auth_, octetsOf(engineId_)).copy();
    }
    if (priv_ != PrivProtocol::kNone) {
      // The privacy key is localised with the authentication protocol's hash, the same derivation
      // privKey uses in the privacy tests; the session's encrypted requests decrypt here only if
      // it derives keys the same way.
      privKey_ = sharedKeys()->localizedKey(kPrivPassphrase, auth_, octetsOf(engineId_)).copy();
    }
  }

  // Engine boots and time the agent reports; tests change them to model a clock moving on or a
  // restart.
  std::int32_t boots = 3;
  std::int32_t time = 5000;

  // Reads a request as RFC 3414 3.2 does; fails the test where it could not.
  Received read(const Octets& datagram) const {
    Received got;
    const std::optional<snmp::V3Message> message = snmp::decodeV3Message(datagram);
    EXPECT_TRUE(message);
    if (!message) return got;
    got.header = message->header;
    got.usm = snmp::decodeUsmParameters(message->securityParameters).value_or(snmp::UsmParameters{});
    if ((message->header.msgFlags & snmp::kFlagAuth) != 0) {
      EXPECT_TRUE(digestMatches(authKey_, auth_, datagram,
                                message->securityParametersOffset + got.usm.authParametersOffset));
    }
    std::optional<snmp::ScopedPdu> scoped;
    if (message->encryptedPdu) {
      const auto plaintext = decryptScopedPdu(priv_, privKey_, got.usm.engineBoots,
                                              got.usm.engineTime, octetsOf(got.usm.privParameters),
                                              *message->encryptedPdu);
      EXPECT_TRUE(plaintext);
      // Decrypted octets may end in cipher padding, as with DES, so octets after the ScopedPDU are
      // ignored here.
      if (plaintext) scoped = snmp::decodeScopedPdu(*plaintext, snmp::Trailing::kIgnored);
    } else {
      scoped = snmp::decodeScopedPdu(*message->scopedPdu);
    }
    EXPECT_TRUE(scoped);
    if (!scoped) return got;
    got.scoped = *scoped;
    got.pdu = snmp::decodePdu(scoped->pdu).value_or(snmp::PlainPdu{});
    return got;
  }

  // A reply to `to`, at the request's level, as the agent would send it.
  Reply replyTo(const Received& to, snmp::PlainPdu pdu) const {
    Reply reply;
    reply.msgId = to.header.msgId;
    reply.flags = static_cast<std::uint8_t>(to.header.msgFlags & (snmp::kFlagAuth | snmp::kFlagPriv));
    reply.engineId = engineId_;
    reply.boots = boots;
    reply.time = time;
    reply.user = to.usm.userName;
    reply.contextEngineId = engineId_;
    reply.contextName = to.scoped.contextName;
    reply.pdu = std::move(pdu);
    return reply;
  }

  Octets write(const Reply& reply) const {
    // noDigest clears both signing and encryption while the flags stay set, giving a reply that
    // claims a level it does not have.
    const bool auth = (reply.flags & snmp::kFlagAuth) != 0 && !reply.noDigest;
    const bool priv = (reply.flags & snmp::kFlagPriv) != 0 && !reply.noDigest;
    Octets scoped = snmp::encodeScopedPdu(octetsOf(reply.contextEngineId),
                                          octetsOf(reply.contextName), snmp::encodePdu(reply.pdu));
    // Padding is appended inside the ScopedPDU octets, so with privacy it is encrypted along with
    // them.
    scoped.resize(scoped.size() + reply.pad, 0);
    snmp::UsmParameters usm;
    usm.engineId = reply.engineId;
    usm.engineBoots = reply.boots;
    usm.engineTime = reply.time;
    usm.userName = reply.user;
    // The digest field is zero-filled to its final length before encoding, so its offset and the
    // message length are fixed before signMessage overwrites it.
    usm.authParameters.assign(auth ? digestSize(auth_) : 0, '\0');
    Octets data = scoped;
    if (priv) {
      std::optional<Encrypted> encrypted =
          encryptScopedPdu(priv_, privKey_, reply.boots, reply.time, 77, scoped);
      EXPECT_TRUE(encrypted);
      data = encrypted->ciphertext;
      usm.privParameters = encrypted->privParameters;
    }
    const snmp::EncodedUsmParameters usmOctets = snmp::encodeUsmParameters(usm);
    snmp::EncodedV3Message message = snmp::encodeV3Message(
        {reply.msgId, 65507, reply.flags, snmp::kSecurityModelUsm}, usmOctets.octets, data,
        priv ? snmp::MsgData::kEncrypted : snmp::MsgData::kPlaintext);
    // Signing comes last because the digest covers the whole encoded message.
    if (auth) {
      EXPECT_TRUE(signMessage(authKey_, auth_, message.octets,
                              message.securityParametersOffset + usmOctets.authParametersOffset));
    }
    return message.octets;
  }

  // The unauthenticated Report a request gets from this engine.
  Octets reportTo(const Received& to, const std::string& oid) const {
    Reply reply = replyTo(to, report(oid));
    reply.flags = 0;
    return write(reply);
  }

  // The authenticated notInTimeWindow Report (RFC 3414 3.2.7 a).
  Octets notInTimeWindowTo(const Received& to) const {
    Reply reply = replyTo(to, report("1.3.6.1.6.3.15.1.1.2.0"));
    reply.flags = snmp::kFlagAuth;
    return write(reply);
  }

 private:
  AuthProtocol auth_;
  PrivProtocol priv_;
  std::string engineId_;
  SecretOctets authKey_;
  SecretOctets privKey_;
};

// Passphrases are set only for the protocols in use, so a noAuth session carries none.
UsmSettings settings(AuthProtocol auth, PrivProtocol priv) {
  UsmSettings made;
  made.user = "backup";
  made.auth = auth;
  made.priv = priv;
  if (auth != AuthProtocol::kNone) made.authPassphrase = SecretOctets(std::string_view(kAuthPassphrase));
  if (priv != PrivProtocol::kNone) made.privPassphrase = SecretOctets(std::string_view(kPrivPassphrase));
  return made;
}

// The one datagram the actions send, or nothing.
std::optional<Octets> sent(const SessionActions& actions) {
  if (actions.size() != 1) return std::nullopt;
  const auto* send = std::get_if<SendDatagram>(&actions[0]);
  if (send == nullptr) return std::nullopt;
  return send->octets;
}

// The one PDU the actions deliver, or nothing.
std::optional<snmp::PlainPdu> delivered(const SessionActions& actions) {
  if (actions.size() != 1) return std::nullopt;
  const auto* deliver = std::get_if<Deliver>(&actions[0]);
  if (deliver == nullptr) return std::nullopt;
  return deliver->pdu;
}

// The two placeholder texts can never equal an SNMP error name, so a wrong action kind fails the
// comparison.
std::string refused(const SessionActions& actions) {
  if (actions.size() != 1) return "(not one action)";
  const auto* refuse = std::get_if<Refuse>(&actions[0]);
  return refuse == nullptr ? "(no Refuse)" : refuse->snmpError;
}

// A session that has discovered the agent and sent request 41, and what
// the agent read of that request.
struct Exchange {
  // Runs discovery: the session's first send is the probe, the agent answers with the
  // unknownEngineID Report, and the session's next datagram is request 41, read into got.
  Exchange(AuthProtocol auth, PrivProtocol priv)
      : agent(auth, priv), session(settings(auth, priv), keys, 0x1234) {
    const std::optional<Octets> probe = sent(session.send(request(41), kStart));
    EXPECT_TRUE(probe);
    if (!probe) return;
    const Received discovery = agent.read(*probe);
    const std::optional<Octets> first = sent(session.datagramArrived(
        agent.reportTo(discovery, "1.3.6.1.6.3.15.1.1.4.0"), kStart));
    EXPECT_TRUE(first);
    if (first) got = agent.read(*first);
  }

  // keys is declared before session, so it is already initialised when the session is constructed
  // from it.
  std::shared_ptr<KeyCache> keys = sharedKeys();
  Agent agent;
  UsmSession session;
  Received got;
};

TEST(UsmSessionTest, DiscoversTheEngineThenSendsTheRequestAtItsLevel) {
  struct Row {
    AuthProtocol auth;
    PrivProtocol priv;
  };
  std::vector<Row> rows = {{AuthProtocol::kNone, PrivProtocol::kNone},
                           {AuthProtocol::kSha1, PrivProtocol::kNone},
                           {AuthProtocol::kSha1, PrivProtocol::kAes128},
                           {AuthProtocol::kSha256, PrivProtocol::kAes128},
                           {AuthProtocol::kSha512, PrivProtocol::kAes128},
                           {AuthProtocol::kSha224, PrivProtocol::kAes128},
                           {AuthProtocol::kSha384, PrivProtocol::kNone}};
  if (desAvailable()) rows.push_back({AuthProtocol::kMd5, PrivProtocol::kDes});
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.auth == AuthProtocol::kNone ? "none" : digestName(row.auth)) +
                 (row.priv == PrivProtocol::kNone ? "" : row.priv == PrivProtocol::kDes ? " des" : " aes"));
    // Each row gets a fresh session cache, while the agents keep using the shared one.
    const std::shared_ptr<KeyCache> keys = std::make_shared<KeyCache>();
    Agent agent(row.auth, row.priv);
    UsmSession session(settings(row.auth, row.priv), keys, 99);

    // RFC 3414 4: noAuthNoPriv, reportable, no engine and no user.
    const std::optional<Octets> probe = sent(session.send(request(41), kStart));
    ASSERT_TRUE(probe);
    const Received discovery = agent.read(*probe);
    // Discovery goes out as noAuthNoPriv with only the reportable flag and a maximum message size
    // of 4096.
    EXPECT_EQ(discovery.header.msgFlags, snmp::kFlagReportable);
    EXPECT_EQ(discovery.header.msgMaxSize, 4096);
    EXPECT_EQ(discovery.usm.engineId, "");
    EXPECT_EQ(discovery.usm.userName, "");
    // The probe is an empty GetRequest, not request 41; the real request waits for the engine's
    // Report.
    EXPECT_EQ(discovery.pdu.tag, snmp::kGetRequestTag);
    EXPECT_TRUE(discovery.pdu.bindings.empty());

    const std::optional<Octets> first = sent(session.datagramArrived(
        agent.reportTo(discovery, "1.3.6.1.6.3.15.1.1.4.0"), kStart + 2s));
    ASSERT_TRUE(first);
    const Received got = agent.read(*first);
    std::uint8_t level = snmp::kFlagReportable;
    if (row.auth != AuthProtocol::kNone) level |= snmp::kFlagAuth;
    if (row.priv != PrivProtocol::kNone) level |= snmp::kFlagPriv;
    EXPECT_EQ(got.header.msgFlags, level);
    // The follow-up gets a new msgID, so a reply to the probe cannot pass as a reply to it.
    EXPECT_NE(got.header.msgId, discovery.header.msgId);
    EXPECT_EQ(got.usm.engineId, kEngineId);
    // Boots 3 and time 5000 were taken from the agent's discovery Report.
    EXPECT_EQ(got.usm.engineBoots, 3);
    EXPECT_EQ(got.usm.engineTime, 5000);
    EXPECT_EQ(got.usm.userName, "backup");
    EXPECT_EQ(got.scoped.contextEngineId, kEngineId);
    EXPECT_EQ(got.pdu, request(41));
    if (row.priv != PrivProtocol::kNone) {
      EXPECT_EQ(got.usm.privParameters.size(), 8u);
      // The request's octets do not travel in clear.
      const Octets pdu = snmp::encodePdu(request(41));
      // std::search returns the end iterator only when the PDU's encoding does not occur in the
      // datagram.
      EXPECT_EQ(std::search(first->begin(), first->end(), pdu.begin(), pdu.end()), first->end());
    }

    const std::optional<snmp::PlainPdu> answer =
        delivered(session.datagramArrived(agent.write(agent.replyTo(got, response(41))), kStart + 3s));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, response(41));

    // The next request goes out at once, the engine's time moved on by the clock.
    agent.time += 100;
    const std::optional<Octets> second = sent(session.send(request(42), kStart + 102s));
    ASSERT_TRUE(second);
    const Received next = agent.read(*second);
    EXPECT_EQ(next.pdu, request(42));
    EXPECT_EQ(next.usm.engineTime, 5100);
    ASSERT_TRUE(delivered(session.datagramArrived(agent.write(agent.replyTo(next, response(42))),
                                                kStart + 103s)));
  }
}

TEST(UsmSessionTest, TamperedRepliesAreDroppedAndTheRightOneStillCounts) {
  struct Row {
    const char* name;
    // Makes the datagram to try from the exchange's good reply.
    std::function<Octets(Exchange&)> make;
  };
  const auto good = [](Exchange& e) { return e.agent.replyTo(e.got, response(41)); };
  // Takes the octets by value, so each row flips a copy of the good datagram.
  const auto flipAt = [](Octets octets, std::size_t at) {
    octets.at(at) ^= 0x01;
    return octets;
  };
  // Assumes the datagram decodes; it is used only on replies the agent just wrote.
  const auto digestAt = [](const Octets& datagram) {
    const auto message = snmp::decodeV3Message(datagram);
    const auto usm = snmp::decodeUsmParameters(message->securityParameters);
    return message->securityParametersOffset + usm->authParametersOffset;
  };
  const std::vector<Row> rows = {
      {"flipped bit in the digest",
       [&](Exchange& e) {
         const Octets octets = e.agent.write(good(e));
         // Five octets into the 24-octet SHA-256 digest field.
         return flipAt(octets, digestAt(octets) + 5);
       }},
      {"flipped bit in the encrypted part",
       [&](Exchange& e) {
         const Octets octets = e.agent.write(good(e));
         // The last octets of the datagram lie inside the encrypted ScopedPDU.
         return flipAt(octets, octets.size() - 3);
       }},
      {"flipped bit in the msgID",
       [&](Exchange& e) {
         Octets octets = e.agent.write(good(e));
         // 30 <length> 02 01 03 30 LL 02 NN <msgID>: its last octet.
         const std::size_t header = 2 + ((octets[1] & 0x80) != 0 ? (octets[1] & 0x7F) : 0);
         const std::size_t lengthAt = header + 3 + 2 + 1;
         EXPECT_EQ(octets[lengthAt - 1], 0x02);
         return flipAt(octets, lengthAt + octets[lengthAt]);
       }},
      {"wrong engine ID, signed with that engine's key",
       [&](Exchange& e) {
         // The other agent's keys are localised to the other engine ID, so the message is
         // correctly signed, just by the wrong engine.
         Agent other(AuthProtocol::kSha256, PrivProtocol::kAes128, kOtherEngineId);
         Reply reply = good(e);
         reply.engineId = kOtherEngineId;
         reply.contextEngineId = kOtherEngineId;
         return other.write(reply);
       }},
      {"wrong engine ID in the context only",
       [&](Exchange& e) {
         // The security parameters name the right engine; only the ScopedPDU's context engine ID
         // differs.
         Reply reply = good(e);
         reply.contextEngineId = kOtherEngineId;
         return e.agent.write(reply);
       }},
      {"reply to another msgID",
       [&](Exchange& e) {
         Reply reply = good(e);
         reply.msgId += 1;
         return e.agent.write(reply);
       }},
      {"another request-id",
       [&](Exchange& e) { return e.agent.write(e.agent.replyTo(e.got, response(40))); }},
      {"another user",
       [&](Exchange& e) {
         Reply reply = good(e);
         reply.user = "other";
         return e.agent.write(reply);
       }},
      {"truncated security parameters",
       [&](Exchange& e) {
         // Four octets are cut from the security parameters and the message is encoded again
         // around the same encrypted data.
         Octets octets = e.agent.write(good(e));
         const auto message = snmp::decodeV3Message(octets);
         Octets shortUsm = message->securityParameters;
         shortUsm.resize(shortUsm.size() - 4);
         return snmp::encodeV3Message(message->header, shortUsm, *message->encryptedPdu,
                                      snmp::MsgData::kEncrypted)
             .octets;
       }},
      {"digest field one octet short",
       [&](Exchange& e) {
         // The digest field is one octet shorter than SHA-256's 24 before the USM parameters are
         // encoded again.
         Octets octets = e.agent.write(good(e));
         auto message = snmp::decodeV3Message(octets);
         auto usm = snmp::decodeUsmParameters(message->securityParameters);
         usm->authParameters.pop_back();
         return snmp::encodeV3Message(message->header, snmp::encodeUsmParameters(*usm).octets,
                                      *message->encryptedPdu, snmp::MsgData::kEncrypted)
             .octets;
       }},
      {"the datagram cut short by one octet",
       [&](Exchange& e) {
         Octets octets = e.agent.write(good(e));
         octets.pop_back();
         return octets;
       }},
      {"authNoPriv Response to an authPriv request",
       [&](Exchange& e) {
         // Signed but sent in plaintext, one level below the authPriv request.
         Reply reply = good(e);
         reply.flags = snmp::kFlagAuth;
         return e.agent.write(reply);
       }},
      {"unauthenticated Response",
       [&](Exchange& e) {
         Reply reply = good(e);
         reply.flags = 0;
         return e.agent.write(reply);
       }},
      {"out of the time window: same boots, 151 s behind",
       [&](Exchange& e) {
         // Boots unchanged, time 4849 against the 5000 the session learned.
         Reply reply = good(e);
         reply.time -= 151;
         return e.agent.write(reply);
       }},
      {"out of the time window: an earlier boots",
       [&](Exchange& e) {
         Reply reply = good(e);
         // Boots 2, below the 3 the session learned.
         reply.boots -= 1;
         return e.agent.write(reply);
       }},
      {"a GetRequest, not a Response",
       [&](Exchange& e) { return e.agent.write(e.agent.replyTo(e.got, request(41))); }},
      {"an authenticated Report of no known counter",
       [&](Exchange& e) { return e.agent.write(e.agent.replyTo(e.got, report("1.3.6.1.4.1.1.0"))); }},
      {"a Response claiming authPriv with no digest, in plaintext",
       [&](Exchange& e) {
         // Flags still say authPriv, but there is neither digest nor encryption.
         Reply reply = good(e);
         reply.noDigest = true;
         return e.agent.write(reply);
       }},
      {"an unauthenticated Report to another msgID",
       [&](Exchange& e) {
         // Only the msgID is changed, to one the session never sent; the Report's counter OID is a
         // known one.
         Received other = e.got;
         other.header.msgId += 7;
         return e.agent.reportTo(other, "1.3.6.1.6.3.15.1.1.3.0");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh Exchange, so no row sees state left by another.
    Exchange exchange(AuthProtocol::kSha256, PrivProtocol::kAes128);
    const Octets tampered = row.make(exchange);
    ASSERT_FALSE(tampered.empty());
    // An empty action list means the datagram was dropped without ending the request.
    EXPECT_TRUE(exchange.session.datagramArrived(tampered, kStart + 1s).empty());
    // Dropped like a stray datagram: the session still waits for the real one.
    const std::optional<snmp::PlainPdu> answer = delivered(exchange.session.datagramArrived(
        exchange.agent.write(exchange.agent.replyTo(exchange.got, response(41))), kStart + 1s));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, response(41));
  }
}

TEST(UsmSessionTest, EveryTruncationOfTheReplyIsDropped) {
  Exchange exchange(AuthProtocol::kSha1, PrivProtocol::kAes128);
  const Octets reply = exchange.agent.write(exchange.agent.replyTo(exchange.got, response(41)));
  for (std::size_t size = 0; size < reply.size(); ++size) {
    SCOPED_TRACE(size);
    // Exact-size copies: the sanitizer build sees any read past them.
    const Octets prefix(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_TRUE(exchange.session.datagramArrived(prefix, kStart).empty());
  }
  // After every prefix was dropped, the whole reply is still taken as the answer.
  EXPECT_TRUE(delivered(exchange.session.datagramArrived(reply, kStart)));
}

TEST(UsmSessionTest, OctetsAfterTheDecryptedScopedPduAreIgnored) {
  // RFC 3826 needs no padding, but pysnmp pads to the AES block all the same.
  for (const std::size_t pad : {std::size_t{1}, std::size_t{16}}) {
    SCOPED_TRACE(pad);
    Exchange exchange(AuthProtocol::kSha256, PrivProtocol::kAes128);
    Reply reply = exchange.agent.replyTo(exchange.got, response(41));
    reply.pad = pad;
    const std::optional<snmp::PlainPdu> answer =
        delivered(exchange.session.datagramArrived(exchange.agent.write(reply), kStart));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, response(41));
  }
}

TEST(UsmSessionTest, AReplayedOldReplyIsDropped) {
  Exchange exchange(AuthProtocol::kSha256, PrivProtocol::kAes128);
  const Octets first = exchange.agent.write(exchange.agent.replyTo(exchange.got, response(41)));
  ASSERT_TRUE(delivered(exchange.session.datagramArrived(first, kStart)));
  // After the answer, and during the next request, the old reply is no reply.
  EXPECT_TRUE(exchange.session.datagramArrived(first, kStart).empty());
  const std::optional<Octets> next = sent(exchange.session.send(request(42), kStart + 1s));
  ASSERT_TRUE(next);
  // Request 42 is now pending, and the old reply's msgID and request-id are not its own.
  EXPECT_TRUE(exchange.session.datagramArrived(first, kStart + 1s).empty());
  const Received got = exchange.agent.read(*next);
  EXPECT_TRUE(delivered(exchange.session.datagramArrived(
                exchange.agent.write(exchange.agent.replyTo(got, response(42))), kStart + 1s)));
}

TEST(UsmSessionTest, ARetransmittedRequestTakesTheAnswerToAnyOfItsCopies) {
  Exchange exchange(AuthProtocol::kSha1, PrivProtocol::kNone);
  // Sending request 41 again produces a new datagram with a new msgID.
  const std::optional<Octets> again = sent(exchange.session.send(request(41), kStart + 2s));
  ASSERT_TRUE(again);
  const Received second = exchange.agent.read(*again);
  EXPECT_NE(second.header.msgId, exchange.got.header.msgId);
  // The answer to the first copy arrives late; it still answers request 41.
  EXPECT_TRUE(delivered(exchange.session.datagramArrived(
                exchange.agent.write(exchange.agent.replyTo(exchange.got, response(41))),
                kStart + 2s)));
}

TEST(UsmSessionTest, UnauthenticatedReportsRefuseWithTheirCounter) {
  struct Row {
    const char* oid;
    const char* snmpError;
  };
  // Each counter OID maps to the error text the session refuses with.
  const Row rows[] = {
      {"1.3.6.1.6.3.15.1.1.1.0", "unsupportedSecLevel"},
      {"1.3.6.1.6.3.15.1.1.2.0", "notInTimeWindow"},
      {"1.3.6.1.6.3.15.1.1.3.0", "unknownUserName"},
      {"1.3.6.1.6.3.15.1.1.4.0", "unknownEngineID"},
      {"1.3.6.1.6.3.15.1.1.5.0", "wrongDigest"},
      {"1.3.6.1.6.3.15.1.1.6.0", "decryptionError"},
      {"1.3.6.1.6.3.11.2.1.1.0", "unknownSecurityModel"},
      {"1.3.6.1.6.3.12.1.5.0", "unknownContext"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.oid);
    Exchange exchange(AuthProtocol::kSha256, PrivProtocol::kAes128);
    EXPECT_EQ(refused(exchange.session.datagramArrived(
                  exchange.agent.reportTo(exchange.got, row.oid), kStart)),
              row.snmpError);
    // Refused is final: the answer that might follow is not taken.
    EXPECT_TRUE(exchange.session
                    .datagramArrived(exchange.agent.write(
                                         exchange.agent.replyTo(exchange.got, response(41))),
                                     kStart)
                    .empty());
  }
  // A Report of no known counter tells nothing: dropped.
  Exchange exchange(AuthProtocol::kSha256, PrivProtocol::kAes128);
  EXPECT_TRUE(exchange.session
                  .datagramArrived(exchange.agent.reportTo(exchange.got, "1.3.6.1.4.1.1.0"), kStart)
                  .empty());
  // An unknown user refuses the discovery's follow-up as well as later requests.
  Agent agent(AuthProtocol::kSha1, PrivProtocol::kNone);
  UsmSession session(settings(AuthProtocol::kSha1, PrivProtocol::kNone),
                     std::make_shared<KeyCache>(), 5);
  const Received discovery = agent.read(*sent(session.send(request(1), kStart)));
  EXPECT_EQ(refused(session.datagramArrived(agent.reportTo(discovery, "1.3.6.1.6.3.15.1.1.3.0"),
                                            kStart)),
            "unknownUserName");
}

TEST(UsmSessionTest, ARebootedEngineIsFollowedOnceThroughTheTimeWindowReport) {
  Exchange exchange(AuthProtocol::kSha256, PrivProtocol::kAes128);
  ASSERT_TRUE(delivered(exchange.session.datagramArrived(
                exchange.agent.write(exchange.agent.replyTo(exchange.got, response(41))), kStart)));

  // The switch restarts: boots goes up, time starts again.
  exchange.agent.boots = 4;
  exchange.agent.time = 12;
  const Received stale = exchange.agent.read(*sent(exchange.session.send(request(42), kStart + 60s)));
  // The session still sends the values it learned, boots 3.
  EXPECT_EQ(stale.usm.engineBoots, 3);
  // An authenticated notInTimeWindow Report carrying the agent's new boots 4 and time 12.
  const Octets windowReport = exchange.agent.notInTimeWindowTo(stale);
  // The Report leads to one resend of request 42 rather than a refusal.
  const std::optional<Octets> retry = sent(exchange.session.datagramArrived(windowReport, kStart + 61s));
  ASSERT_TRUE(retry);
  const Received fresh = exchange.agent.read(*retry);
  // The resend carries the boots and time from the Report.
  EXPECT_EQ(fresh.usm.engineBoots, 4);
  EXPECT_EQ(fresh.usm.engineTime, 12);
  EXPECT_EQ(fresh.pdu, request(42));
  // The Report's msgID is spent: a replay of it neither retries nor refuses.
  EXPECT_TRUE(exchange.session.datagramArrived(windowReport, kStart + 61s).empty());
  // A second notInTimeWindow for the same request ends it.
  EXPECT_EQ(refused(exchange.session.datagramArrived(exchange.agent.notInTimeWindowTo(fresh),
                                                     kStart + 62s)),
            "notInTimeWindow");

  // The next request has its own retry, and is answered.
  const Received next = exchange.agent.read(*sent(exchange.session.send(request(43), kStart + 63s)));
  // Request 43 gets its own single resend after its notInTimeWindow Report, and the reply to that
  // resend is delivered.
  const Received again =
      exchange.agent.read(*sent(exchange.session.datagramArrived(exchange.agent.notInTimeWindowTo(next),
                                                                 kStart + 63s)));
  EXPECT_TRUE(delivered(exchange.session.datagramArrived(
                exchange.agent.write(exchange.agent.replyTo(again, response(43))), kStart + 63s)));
}

// Three sessions share one cache, over engines A, B and A again, each completing discovery and its
// first request.
TEST(UsmSessionTest, SessionsOfOneRunShareTheirKeys) {
  const std::shared_ptr<KeyCache> keys = std::make_shared<KeyCache>();
  const std::string engines[] = {kEngineId, kOtherEngineId, kEngineId};
  for (const std::string& engine : engines) {
    Agent agent(AuthProtocol::kSha256, PrivProtocol::kAes128, engine);
    UsmSession session(settings(AuthProtocol::kSha256, PrivProtocol::kAes128), keys, 1);
    const Received discovery = agent.read(*sent(session.send(request(1), kStart)));
    const Received got = agent.read(*sent(
        session.datagramArrived(agent.reportTo(discovery, "1.3.6.1.6.3.15.1.1.4.0"), kStart)));
    EXPECT_EQ(got.pdu, request(1));
  }
  // Two passphrases hashed once each, localised once per engine.
  EXPECT_EQ(keys->passwordToKeyRuns(), 2u);
  // Two keys times two distinct engines gives 4 localisations; the third session, on the first
  // engine again, reuses them.
  EXPECT_EQ(keys->localisations(), 4u);
}

}  // namespace
}  // namespace cfgsnap::session::usm
