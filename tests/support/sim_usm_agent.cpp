/*
 * Simulates the switch side of SNMPv3 user-based security for tests: read() sorts an incoming
 * datagram into a discovery probe, an in-time authPriv request or an out-of-time one, and reply()
 * builds the matching v3 answer or Report. Both keys are localised once, in the constructor, from
 * the fixed passphrases and this engine's ID. Engine boots stay fixed, and engine time counts from
 * construction. A caller passes the Read that read() returned straight to reply(), which echoes
 * its msgId, request-id and context name. Each encrypted reply takes a fresh salt from the salt_
 * counter.
 */
#include "support/sim_usm_agent.h"

#include <cstdlib>
#include <utility>

#include "session/usm/usm_digest.h"
#include "session/usm/usm_privacy.h"
#include "session/usm/usm_protocols.h"

namespace cfgsnap::testing {
namespace {

using session::usm::AuthProtocol;
using session::usm::PrivProtocol;

// One user with one pair of protocols: read() checks digests with kAuth and reply() signs with it,
// while kPriv encrypts and decrypts.
constexpr AuthProtocol kAuth = AuthProtocol::kSha256;
constexpr PrivProtocol kPriv = PrivProtocol::kAes128;
// Mask of the two security-level bits of msgFlags. read() accepts only both bits set or neither.
constexpr std::uint8_t kAuthPriv = snmp::kFlagAuth | snmp::kFlagPriv;
// RFC 3414 2.2.3: the time window is 150 seconds either side.
constexpr std::int32_t kTimeWindow = 150;
// Report variable for discovery, which reply() sends with the counter value 1.
const char* const kUnknownEngineIds = "1.3.6.1.6.3.15.1.1.4.0";
// Report variable for a request outside the time window.
const char* const kNotInTimeWindows = "1.3.6.1.6.3.15.1.1.2.0";

// A view over the string's own bytes, with no copy, so it is valid only while the string lives and
// is unchanged.
std::span<const std::uint8_t> octetsOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Members initialise in declaration order, and engineId_ is declared first, so the key lines read
// the moved-in member rather than the moved-from parameter. Both keys are localised with the
// authentication protocol's hash, and copy() keeps them owned by the agent, so the cache need
// outlive only this call.
SimUsmAgent::SimUsmAgent(std::string engineId, std::int32_t boots, session::usm::KeyCache& keys)
    : engineId_(std::move(engineId)),
      boots_(boots),
      started_(std::chrono::steady_clock::now()),
      authKey_(keys.localizedKey(kSimUsmAuthPassphrase, kAuth, octetsOf(engineId_)).copy()),
      privKey_(keys.localizedKey(kSimUsmPrivPassphrase, kAuth, octetsOf(engineId_)).copy()) {}

// Whole seconds since construction, truncated. The steady clock keeps it from jumping when the
// wall clock is changed.
std::int32_t SimUsmAgent::engineTime() const {
  return static_cast<std::int32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_)
          .count());
}

// Any malformed layer or any failed check gives nullopt, which stands for a datagram the switch
// drops.
std::optional<SimUsmAgent::Read> SimUsmAgent::read(std::span<const std::uint8_t> datagram) {
  const std::optional<snmp::V3Message> message = snmp::decodeV3Message(datagram);
  if (!message || message->header.securityModel != snmp::kSecurityModelUsm) return std::nullopt;
  const std::optional<snmp::UsmParameters> usm =
      snmp::decodeUsmParameters(message->securityParameters);
  if (!usm) return std::nullopt;
  Read read;
  read.header = message->header;
  // For example, a msgFlags value carrying the reportable bit as well as both security bits still
  // gives kAuthPriv here, because only these two bits are kept.
  const std::uint8_t level = message->header.msgFlags & kAuthPriv;

  // A clear message counts as discovery only when it names no engine and carries a plaintext
  // ScopedPDU.
  if (level == 0) {
    // Only discovery goes in clear.
    if (!usm->engineId.empty() || !message->scopedPdu) return std::nullopt;
    const auto scoped = snmp::decodeScopedPdu(*message->scopedPdu);
    if (!scoped) return std::nullopt;
    const auto pdu = snmp::decodePdu(scoped->pdu);
    if (!pdu) return std::nullopt;
    read.kind = Kind::kDiscovery;
    read.pdu = *pdu;
    return read;
  }
  // Auth-only and priv-only levels fail here as well. The digest is checked over the whole
  // datagram, at the authParameters offset, which is the security-parameters offset plus its
  // offset within them.
  if (level != kAuthPriv || usm->engineId != engineId_ || usm->userName != kSimUsmUser ||
      !message->encryptedPdu ||
      !session::usm::digestMatches(authKey_, kAuth, datagram,
                                   message->securityParametersOffset + usm->authParametersOffset)) {
    return std::nullopt;
  }
  // RFC 3414 3.2.7 a: a request authenticated but out of the window gets
  // the Report (and is not processed).
  const bool inTime = usm->engineBoots == boots_ &&
                      std::abs(static_cast<std::int64_t>(usm->engineTime) - engineTime()) <=
                          kTimeWindow;
  // Decryption runs even for an out-of-time request, so the Report can echo its request-id and
  // context name. The request's own boots and time feed the cipher's IV, together with its
  // privParameters.
  const auto plaintext = session::usm::decryptScopedPdu(
      kPriv, privKey_, usm->engineBoots, usm->engineTime, octetsOf(usm->privParameters),
      *message->encryptedPdu);
  if (!plaintext) return std::nullopt;
  // AES-CFB needs no padding, but a manager may pad; what follows the
  // ScopedPDU is not part of it.
  const auto scoped = snmp::decodeScopedPdu(*plaintext, snmp::Trailing::kIgnored);
  // A ScopedPDU naming another context engine is dropped like one to another engine.
  if (!scoped || scoped->contextEngineId != engineId_) return std::nullopt;
  const auto pdu = snmp::decodePdu(scoped->pdu);
  if (!pdu) return std::nullopt;
  // The time verdict is applied only now, after every check that can drop the message has passed.
  read.kind = inTime ? Kind::kRequest : Kind::kOutOfTime;
  read.contextName = scoped->contextName;
  read.pdu = *pdu;
  return read;
}

// For kRequest the answer goes out as given, encrypted and signed. Otherwise it is replaced by a
// Report.
std::vector<std::uint8_t> SimUsmAgent::reply(const Read& to, const snmp::PlainPdu& answer) {
  snmp::PlainPdu pdu = answer;
  std::uint8_t flags = kAuthPriv;
  if (to.kind != Kind::kRequest) {
    // The Report echoes the request's request-id and carries one varbind, the counter value 1.
    pdu = {snmp::kReportTag,
           to.pdu.requestId,
           0,
           0,
           {{to.kind == Kind::kDiscovery ? kUnknownEngineIds : kNotInTimeWindows,
             snmp::UnsignedValue{0x41, 1}}}};
    // RFC 3414 3.2.7 a: the notInTimeWindow Report is authenticated, not
    // encrypted; discovery's is neither.
    flags = to.kind == Kind::kDiscovery ? 0 : snmp::kFlagAuth;
  }
  // For discovery, contextName was never set by read(), so the ScopedPDU has an empty context
  // name.
  const std::vector<std::uint8_t> scoped = snmp::encodeScopedPdu(
      octetsOf(engineId_), octetsOf(to.contextName), snmp::encodePdu(pdu));
  snmp::UsmParameters usm;
  usm.engineId = engineId_;
  usm.engineBoots = boots_;
  usm.engineTime = engineTime();
  // The discovery Report carries no user name.
  usm.userName = to.kind == Kind::kDiscovery ? "" : kSimUsmUser;
  // The digest's place is filled with zeros so the message can be encoded at its final length.
  // signMessage then overwrites it in place, and without authentication the field is left empty.
  usm.authParameters.assign((flags & snmp::kFlagAuth) != 0 ? session::usm::digestSize(kAuth) : 0,
                            '\0');
  std::vector<std::uint8_t> data = scoped;
  if ((flags & snmp::kFlagPriv) != 0) {
    auto encrypted = session::usm::encryptScopedPdu(kPriv, privKey_, usm.engineBoots,
                                                    usm.engineTime, ++salt_, scoped);
    // An empty vector tells the caller that encryption failed.
    if (!encrypted) return {};
    data = std::move(encrypted->ciphertext);
    usm.privParameters = std::move(encrypted->privParameters);
  }
  const snmp::EncodedUsmParameters usmOctets = snmp::encodeUsmParameters(usm);
  // The msgId is the request's, so the manager can match the answer to what it sent.
  snmp::EncodedV3Message message =
      snmp::encodeV3Message({to.header.msgId, 65507, flags, snmp::kSecurityModelUsm},
                            usmOctets.octets, data,
                            (flags & snmp::kFlagPriv) != 0 ? snmp::MsgData::kEncrypted
                                                           : snmp::MsgData::kPlaintext);
  // Signing comes last because the digest covers the whole encoded message. Its position is found
  // from the same two offsets that read() adds.
  if ((flags & snmp::kFlagAuth) != 0 &&
      !session::usm::signMessage(authKey_, kAuth, message.octets,
                                 message.securityParametersOffset + usmOctets.authParametersOffset)) {
    return {};
  }
  return std::move(message.octets);
}

}  // namespace cfgsnap::testing
