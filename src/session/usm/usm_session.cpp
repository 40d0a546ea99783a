#include "session/usm/usm_session.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <utility>

#include "session/usm/usm_digest.h"
#include "session/usm/usm_privacy.h"
#include "snmp/check.h"

namespace cfgsnap::session::usm {
namespace {

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// RFC 3414 2.2.3: a message is timely within 150 seconds of the estimate.
constexpr std::int32_t kTimeWindow = 150;
// Retransmissions of one request keep their earlier msgIDs answerable; a
// handful covers any retry count a method uses.
constexpr std::size_t kMaxOutstandingMsgIds = 16;
// SnmpEngineID (RFC 3411 5).
constexpr std::size_t kMinEngineIdSize = 5;

struct Counter {
  std::string_view oid;
  std::string_view name;
};
// usmStats (RFC 3414 5), snmpMPDStats (RFC 3412 5), and the target
// contexts' counters (RFC 3413 4.1.2).
constexpr Counter kCounters[] = {
    {"1.3.6.1.6.3.15.1.1.1.0", "unsupportedSecLevel"},
    {"1.3.6.1.6.3.15.1.1.2.0", "notInTimeWindow"},
    {"1.3.6.1.6.3.15.1.1.3.0", "unknownUserName"},
    {"1.3.6.1.6.3.15.1.1.4.0", "unknownEngineID"},
    {"1.3.6.1.6.3.15.1.1.5.0", "wrongDigest"},
    {"1.3.6.1.6.3.15.1.1.6.0", "decryptionError"},
    {"1.3.6.1.6.3.11.2.1.1.0", "unknownSecurityModel"},
    {"1.3.6.1.6.3.11.2.1.2.0", "invalidMsg"},
    {"1.3.6.1.6.3.11.2.1.3.0", "unknownPDUHandler"},
    {"1.3.6.1.6.3.12.1.4.0", "unavailableContext"},
    {"1.3.6.1.6.3.12.1.5.0", "unknownContext"},
};
constexpr std::string_view kNotInTimeWindow = "notInTimeWindow";
constexpr std::string_view kUnknownEngineId = "unknownEngineID";

// The counter a Report carries in its first binding; empty when none known.
std::string_view reportedCounter(const snmp::PlainPdu& report) {
  if (report.tag != snmp::kReportTag || report.bindings.empty()) return {};
  for (const Counter& counter : kCounters) {
    if (report.bindings.front().oid == counter.oid) return counter.name;
  }
  return {};
}

SessionActions one(SessionAction action) {
  SessionActions actions;
  actions.push_back(std::move(action));
  return actions;
}

SessionActions refuse(std::string_view name) { return one(Refuse{std::string(name)}); }

std::span<const std::uint8_t> octetsOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

UsmSession::UsmSession(UsmSettings settings, std::shared_ptr<KeyCache> keys, std::uint64_t seed)
    : settings_(std::move(settings)),
      keys_(std::move(keys)),
      nextMsgId_(static_cast<std::uint32_t>(seed)),
      salt_(seed * 0x9E3779B97F4A7C15u) {
  // Privacy keys are made with the authentication protocol's hash (RFC 3826
  // 1.2): the profile check refuses priv without auth before this point.
  CFGSNAP_CHECK(settings_.auth != AuthProtocol::kNone || settings_.priv == PrivProtocol::kNone);
  CFGSNAP_CHECK(keys_ != nullptr);
  CFGSNAP_CHECK(settings_.maxMessageSize >= snmp::kMinMsgMaxSize);
}

std::int32_t UsmSession::takeMsgId() {
  // msgID is 0..2^31-1 (RFC 3412 6.1).
  const auto id = static_cast<std::int32_t>(nextMsgId_ & 0x7FFFFFFFu);
  ++nextMsgId_;
  if (msgIds_.size() == kMaxOutstandingMsgIds) msgIds_.erase(msgIds_.begin());
  msgIds_.push_back(id);
  return id;
}

std::uint8_t UsmSession::securityFlags() const {
  std::uint8_t flags = 0;
  if (settings_.auth != AuthProtocol::kNone) flags |= snmp::kFlagAuth;
  if (settings_.priv != PrivProtocol::kNone) flags |= snmp::kFlagPriv;
  return flags;
}

std::int32_t UsmSession::engineTimeAt(TimePoint now) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - syncedAt_).count();
  const std::int64_t estimate = std::int64_t{engineTime_} + std::max<std::int64_t>(elapsed, 0);
  return static_cast<std::int32_t>(std::min<std::int64_t>(estimate, kInt32Max));
}

SessionActions UsmSession::send(const snmp::PlainPdu& request, TimePoint now) {
  const bool again = phase_ != Phase::kIdle && request_ && request_->requestId == request.requestId;
  if (!again) {
    msgIds_.clear();
    retried_ = false;
  }
  request_ = request;
  if (engineId_.empty()) {
    phase_ = Phase::kDiscovering;
    return sendDiscovery();
  }
  phase_ = Phase::kWaiting;
  return sendRequest(now);
}

SessionActions UsmSession::sendDiscovery() {
  // RFC 3414 4: noAuthNoPriv, reportable, no engine ID and no user.
  snmp::PlainPdu probe;
  probe.tag = snmp::kGetRequestTag;
  probe.requestId = request_->requestId;
  const std::vector<std::uint8_t> scoped = snmp::encodeScopedPdu({}, {}, snmp::encodePdu(probe));
  const snmp::EncodedUsmParameters usm = snmp::encodeUsmParameters({});
  const snmp::V3Header header{takeMsgId(), settings_.maxMessageSize, snmp::kFlagReportable,
                              snmp::kSecurityModelUsm};
  return one(SendDatagram{
      snmp::encodeV3Message(header, usm.octets, scoped, snmp::MsgData::kPlaintext).octets});
}

SessionActions UsmSession::sendRequest(TimePoint now) {
  const std::int32_t time = engineTimeAt(now);
  std::vector<std::uint8_t> scoped =
      snmp::encodeScopedPdu(octetsOf(engineId_), octetsOf(settings_.contextName),
                            snmp::encodePdu(*request_));
  snmp::UsmParameters usm;
  usm.engineId = engineId_;
  usm.engineBoots = engineBoots_;
  usm.engineTime = time;
  usm.userName = settings_.user;
  usm.authParameters.assign(digestSize(settings_.auth), '\0');

  std::vector<std::uint8_t> data;
  snmp::MsgData kind = snmp::MsgData::kPlaintext;
  if (settings_.priv != PrivProtocol::kNone) {
    std::optional<Encrypted> encrypted = encryptScopedPdu(settings_.priv, privKey_, engineBoots_,
                                                          time, salt_++, scoped);
    if (!encrypted) return refuse("encryptionError");
    data = std::move(encrypted->ciphertext);
    usm.privParameters = std::move(encrypted->privParameters);
    kind = snmp::MsgData::kEncrypted;
  } else {
    data = std::move(scoped);
  }
  const snmp::EncodedUsmParameters usmOctets = snmp::encodeUsmParameters(usm);
  const snmp::V3Header header{takeMsgId(), settings_.maxMessageSize,
                              static_cast<std::uint8_t>(securityFlags() | snmp::kFlagReportable),
                              snmp::kSecurityModelUsm};
  snmp::EncodedV3Message message = snmp::encodeV3Message(header, usmOctets.octets, data, kind);
  if (settings_.auth != AuthProtocol::kNone &&
      !signMessage(authKey_, settings_.auth, message.octets,
                   message.securityParametersOffset + usmOctets.authParametersOffset)) {
    return refuse("authenticationFailure");
  }
  return one(SendDatagram{std::move(message.octets)});
}

bool UsmSession::learnEngine(const snmp::UsmParameters& usm, TimePoint now) {
  engineId_ = usm.engineId;
  engineBoots_ = usm.engineBoots;
  engineTime_ = usm.engineTime;
  latestReceivedTime_ = usm.engineTime;
  syncedAt_ = now;
  if (settings_.auth == AuthProtocol::kNone) return true;
  const std::span<const std::uint8_t> engine = octetsOf(engineId_);
  authKey_ = keys_->localizedKey(settings_.authPassphrase.text(), settings_.auth, engine).copy();
  if (settings_.priv != PrivProtocol::kNone) {
    privKey_ = keys_->localizedKey(settings_.privPassphrase.text(), settings_.auth, engine).copy();
  }
  return !authKey_.empty() && (settings_.priv == PrivProtocol::kNone || !privKey_.empty());
}

bool UsmSession::inTimeWindow(const snmp::UsmParameters& usm, TimePoint now) {
  // RFC 3414 3.2.7 b, as the non-authoritative side: a later boots, or a
  // later time in the same boots, moves the notion of the engine's clock;
  // then a message too old for that notion is out of the window.
  if (usm.engineBoots > engineBoots_ ||
      (usm.engineBoots == engineBoots_ && usm.engineTime > latestReceivedTime_)) {
    engineBoots_ = usm.engineBoots;
    engineTime_ = usm.engineTime;
    latestReceivedTime_ = usm.engineTime;
    syncedAt_ = now;
  }
  return engineBoots_ != kInt32Max && usm.engineBoots == engineBoots_ &&
         usm.engineTime >= engineTimeAt(now) - kTimeWindow;
}

SessionActions UsmSession::datagramArrived(std::span<const std::uint8_t> datagram, TimePoint now) {
  if (phase_ == Phase::kIdle) return {};
  const std::optional<snmp::V3Message> message = snmp::decodeV3Message(datagram);
  if (!message || message->header.securityModel != snmp::kSecurityModelUsm ||
      std::find(msgIds_.begin(), msgIds_.end(), message->header.msgId) == msgIds_.end()) {
    return {};
  }
  const std::optional<snmp::UsmParameters> usm =
      snmp::decodeUsmParameters(message->securityParameters);
  if (!usm) return {};
  const std::uint8_t flags = message->header.msgFlags;
  const bool auth = (flags & snmp::kFlagAuth) != 0;
  const bool priv = (flags & snmp::kFlagPriv) != 0;
  // RFC 3412 7.2.5: privacy without authentication is no valid level; and
  // the flag must say what msgData holds.
  if ((priv && !auth) || priv != message->encryptedPdu.has_value()) return {};
  return auth ? authenticated(datagram, *message, *usm, now)
              : unauthenticated(*message, *usm, now);
}

SessionActions UsmSession::unauthenticated(const snmp::V3Message& message,
                                           const snmp::UsmParameters& usm, TimePoint now) {
  const std::optional<snmp::ScopedPdu> scoped = snmp::decodeScopedPdu(*message.scopedPdu);
  if (!scoped) return {};
  const std::optional<snmp::PlainPdu> pdu = snmp::decodePdu(scoped->pdu);
  if (!pdu) return {};

  const std::string_view counter = reportedCounter(*pdu);
  if (phase_ == Phase::kDiscovering) {
    if (counter == kUnknownEngineId && usm.engineId.size() >= kMinEngineIdSize) {
      if (!learnEngine(usm, now)) return refuse("authenticationFailure");
      phase_ = Phase::kWaiting;
      msgIds_.clear();
      return sendRequest(now);
    }
  } else if (pdu->tag == snmp::kResponseTag) {
    // Only a noAuthNoPriv session takes an unauthenticated answer, and only
    // from its engine, for its user and context, to its request.
    if (settings_.auth == AuthProtocol::kNone && usm.engineId == engineId_ &&
        usm.userName == settings_.user && scoped->contextEngineId == engineId_ &&
        scoped->contextName == settings_.contextName &&
        pdu->requestId == request_->requestId) {
      phase_ = Phase::kIdle;
      return one(Deliver{*pdu});
    }
    return {};
  }
  // The agent's account of a request it could not authenticate: it may
  // refuse the request, and nothing more.
  if (!counter.empty()) {
    phase_ = Phase::kIdle;
    return refuse(counter);
  }
  return {};
}

SessionActions UsmSession::authenticated(std::span<const std::uint8_t> datagram,
                                         const snmp::V3Message& message,
                                         const snmp::UsmParameters& usm, TimePoint now) {
  if (phase_ != Phase::kWaiting || settings_.auth == AuthProtocol::kNone ||
      usm.engineId != engineId_ || usm.userName != settings_.user ||
      usm.authParameters.size() != digestSize(settings_.auth) ||
      !digestMatches(authKey_, settings_.auth, datagram,
                     message.securityParametersOffset + usm.authParametersOffset) ||
      !inTimeWindow(usm, now)) {
    return {};
  }

  std::optional<snmp::ScopedPdu> scoped;
  if (message.encryptedPdu) {
    if (settings_.priv == PrivProtocol::kNone) return {};
    const std::optional<std::vector<std::uint8_t>> plaintext =
        decryptScopedPdu(settings_.priv, privKey_, usm.engineBoots, usm.engineTime,
                         octetsOf(usm.privParameters), *message.encryptedPdu);
    if (!plaintext) return {};
    // RFC 3414 8.3.2: DES leaves its padding behind the ScopedPDU. AES
    // (RFC 3826) needs none, but pysnmp pads it to 16 octets all the same;
    // octets that came authenticated and decrypted are ignored either way.
    scoped = snmp::decodeScopedPdu(*plaintext, snmp::Trailing::kIgnored);
  } else {
    scoped = snmp::decodeScopedPdu(*message.scopedPdu);
  }
  if (!scoped) return {};
  const std::optional<snmp::PlainPdu> pdu = snmp::decodePdu(scoped->pdu);
  if (!pdu) return {};

  const std::string_view counter = reportedCounter(*pdu);
  if (counter == kNotInTimeWindow) {
    // RFC 3414 3.2.7: the Report has moved the clock on; the request goes
    // once more with it. Its msgID is spent, so a replay of it is dropped.
    std::erase(msgIds_, message.header.msgId);
    if (retried_) {
      phase_ = Phase::kIdle;
      return refuse(kNotInTimeWindow);
    }
    retried_ = true;
    return sendRequest(now);
  }
  if (!counter.empty()) {
    phase_ = Phase::kIdle;
    return refuse(counter);
  }
  // RFC 3412 7.2.13: a Response comes at the request's security level.
  if (pdu->tag != snmp::kResponseTag ||
      (message.header.msgFlags & (snmp::kFlagAuth | snmp::kFlagPriv)) != securityFlags() ||
      scoped->contextEngineId != engineId_ || scoped->contextName != settings_.contextName ||
      pdu->requestId != request_->requestId) {
    return {};
  }
  phase_ = Phase::kIdle;
  return one(Deliver{*pdu});
}

}  // namespace cfgsnap::session::usm
