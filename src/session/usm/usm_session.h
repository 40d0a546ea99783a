// usm_session.h: UsmSession, the session of SNMPv3 with the User-based
// Security Model (RFC 3412, RFC 3414; RFC 7860 and RFC 3826 for SHA-2 and
// AES): one switch's requests as authenticated, and perhaps encrypted,
// SNMPv3 messages, and its replies checked before they are believed.
//
// The first send() discovers the switch's engine: a noAuthNoPriv request
// with the reportable flag and an empty user (RFC 3414 4), whose
// usmStatsUnknownEngineIDs Report gives the engine ID, boots and time; the
// session then localises its keys to that engine (through the run's
// KeyCache) and sends the request itself (SendDatagram). Later requests go
// out at once, with the engine's time estimated from the clock.
//
// A reply is delivered only when all of these hold: it decodes; its msgID
// is one this session sent for the outstanding request; its security model
// is USM; the engine ID and user are this session's; its digest is right
// (compared in constant time); it lies in the time window (RFC 3414 3.2.7,
// which also moves the session's notion of the engine's boots and time);
// it decrypts; its security level is the request's; its context is the
// session's; it is a Response with the request's request-id. Anything else
// is dropped: the session answers nothing and keeps waiting.
//
// Two kinds of Report are believed. An authenticated
// usmStatsNotInTimeWindows Report (the engine rebooted, or the estimate
// drifted) brings the engine's boots and time; the session sends the
// request once more (SendDatagram), and a second such Report for the same
// request gives Refuse "notInTimeWindow". An unauthenticated Report that
// answers the outstanding msgID is the agent's account of why it could not
// authenticate the request; it gives Refuse with its counter's name
// (unknownUserName, wrongDigest, decryptionError, unsupportedSecLevel,
// notInTimeWindow, unknownEngineID, and the message processing's
// unknownSecurityModel, invalidMsg, unknownPDUHandler, unavailableContext,
// unknownContext). It can refuse the request, never answer it. A Report of
// no known counter is dropped.
//
// The session owns its credentials (cleared when it goes) and its localised
// keys; the KeyCache is shared with the run's other sessions. No text it
// makes holds a secret; secrets leave it only as digests and ciphertext.
// If libcrypto fails to make a key, a digest or a ciphertext, send() gives
// Refuse "authenticationFailure" or "encryptionError" and nothing is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "session/session.h"
#include "session/usm/key_cache.h"
#include "session/usm/secret_octets.h"
#include "session/usm/usm_protocols.h"
#include "snmp/plain_pdu.h"
#include "snmp/v3_message.h"

namespace cfgsnap::session::usm {

// UsmSettings: what a v3 profile says. auth kNone means noAuthNoPriv and
// requires priv kNone; the caller has checked the profile, and a priv
// without auth stops the program.
struct UsmSettings {
  std::string user;
  AuthProtocol auth = AuthProtocol::kNone;
  SecretOctets authPassphrase;
  PrivProtocol priv = PrivProtocol::kNone;
  SecretOctets privPassphrase;
  std::string contextName;
  // msgMaxSize: the largest datagram the driver receives.
  std::int32_t maxMessageSize = 4096;
};

class UsmSession : public Session {
 public:
  // `seed` starts the msgIDs and the privacy salt; the caller gives a random
  // one (tests a fixed one).
  UsmSession(UsmSettings settings, std::shared_ptr<KeyCache> keys, std::uint64_t seed);

  SessionActions send(const snmp::PlainPdu& request, TimePoint now) override;
  SessionActions datagramArrived(std::span<const std::uint8_t> datagram, TimePoint now) override;

 private:
  enum class Phase { kIdle, kDiscovering, kWaiting };

  std::int32_t takeMsgId();
  std::int32_t engineTimeAt(TimePoint now) const;
  SessionActions sendDiscovery();
  SessionActions sendRequest(TimePoint now);
  bool learnEngine(const snmp::UsmParameters& usm, TimePoint now);
  bool inTimeWindow(const snmp::UsmParameters& usm, TimePoint now);
  SessionActions unauthenticated(const snmp::V3Message& message, const snmp::UsmParameters& usm,
                                 TimePoint now);
  SessionActions authenticated(std::span<const std::uint8_t> datagram,
                               const snmp::V3Message& message, const snmp::UsmParameters& usm,
                               TimePoint now);
  std::uint8_t securityFlags() const;

  UsmSettings settings_;
  std::shared_ptr<KeyCache> keys_;
  std::uint32_t nextMsgId_;
  std::uint64_t salt_;

  Phase phase_ = Phase::kIdle;
  std::optional<snmp::PlainPdu> request_;
  // The msgIDs sent for the outstanding request and not yet answered.
  std::vector<std::int32_t> msgIds_;
  bool retried_ = false;

  std::string engineId_;
  std::int32_t engineBoots_ = 0;
  std::int32_t engineTime_ = 0;
  std::int32_t latestReceivedTime_ = 0;
  TimePoint syncedAt_{};
  SecretOctets authKey_;
  SecretOctets privKey_;
};

}  // namespace cfgsnap::session::usm
