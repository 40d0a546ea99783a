// sim_usm_agent.h: SimUsmAgent, the authoritative SNMPv3 engine of one
// simulated switch (RFC 3412, RFC 3414; RFC 7860 and RFC 3826 for SHA-2
// and AES): it reads a manager's v3 message into its PDU and writes the
// switch's answer back as v3, for one user with fixed credentials
// (kSimUsmUser below: SHA-256 and AES-128, authPriv).
//
// read() takes a datagram and gives one of:
//   - kDiscovery: a noAuthNoPriv request with an empty engine ID (RFC 3414
//     4); reply() then gives the unauthenticated usmStatsUnknownEngineIDs
//     Report with this engine's ID, boots and time;
//   - kRequest: an authPriv request of the user, to this engine, with a
//     right digest, in the time window, that decrypts: its PDU, which the
//     switch answers; reply() encrypts and signs the answer;
//   - kOutOfTime: as kRequest, but outside the time window: reply() gives
//     the authenticated usmStatsNotInTimeWindows Report (RFC 3414 3.2.7 a);
//   - nothing: anything else (not v3, another user or engine, a wrong
//     digest, another security level, a ciphertext that does not decrypt),
//     which a switch drops.
// The agent owns its localised keys; the KeyCache it is given (shared by a
// fleet's agents, so that the passphrases are hashed once) must outlive the
// constructor only. Not thread-safe: one agent per switch, on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "session/usm/key_cache.h"
#include "session/usm/secret_octets.h"
#include "snmp/plain_pdu.h"
#include "snmp/v3_message.h"

namespace cfgsnap::testing {

// The one user of every simulated v3 switch, for the profiles of the tests
// and benchmarks that talk to them: snmp = "3", user = kSimUsmUser, auth =
// "sha256", priv = "aes128", and these passphrases.
inline constexpr const char* kSimUsmUser = "backup";
inline constexpr const char* kSimUsmAuthPassphrase = "sim-auth-passphrase";
inline constexpr const char* kSimUsmPrivPassphrase = "sim-priv-passphrase";

class SimUsmAgent {
 public:
  enum class Kind { kDiscovery, kRequest, kOutOfTime };

  struct Read {
    Kind kind = Kind::kRequest;
    snmp::V3Header header;
    std::string contextName;
    snmp::PlainPdu pdu;
  };

  // `engineId` is this switch's; `boots` its engine boots. Time counts in
  // seconds from construction.
  SimUsmAgent(std::string engineId, std::int32_t boots, session::usm::KeyCache& keys);

  std::optional<Read> read(std::span<const std::uint8_t> datagram);
  // The datagram that answers `to` with `answer` (kRequest), or the Report
  // that kDiscovery and kOutOfTime get (`answer` unused); empty when
  // libcrypto fails.
  std::vector<std::uint8_t> reply(const Read& to, const snmp::PlainPdu& answer);

 private:
  std::int32_t engineTime() const;

  std::string engineId_;
  std::int32_t boots_;
  std::chrono::steady_clock::time_point started_;
  session::usm::SecretOctets authKey_;
  session::usm::SecretOctets privKey_;
  std::uint64_t salt_ = 0;
};

}  // namespace cfgsnap::testing
