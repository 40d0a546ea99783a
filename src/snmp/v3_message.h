// v3_message.h: the SNMPv3 message layout (RFC 3412 6), the scoped PDU in
// it, and the User-based Security Model's security parameters (RFC 3414
// 2.4), as octets in and out. No cryptography happens here: a session
// computes digests and encrypts with the offsets and octets these give it.
//
//   SNMPv3Message ::= SEQUENCE {
//     msgVersion INTEGER (3), msgGlobalData SEQUENCE { msgID, msgMaxSize,
//     msgFlags OCTET STRING (SIZE(1)), msgSecurityModel },
//     msgSecurityParameters OCTET STRING,
//     msgData CHOICE { plaintext ScopedPDU, encryptedPDU OCTET STRING } }
//   ScopedPDU ::= SEQUENCE { contextEngineID OCTET STRING,
//     contextName OCTET STRING, data ANY -- a PDU }
//   UsmSecurityParameters ::= SEQUENCE { msgAuthoritativeEngineID,
//     msgAuthoritativeEngineBoots, msgAuthoritativeEngineTime, msgUserName,
//     msgAuthenticationParameters, msgPrivacyParameters }
//
// Encoders size their output first and fill it exactly. Decoders are
// strict: every element must carry its tag, every SEQUENCE must be filled
// exactly by what it holds, integers must lie in the ranges the RFCs give,
// and octet strings must not exceed the sizes below. Any other input gives
// nothing; nothing is read outside the input, nothing is thrown for it,
// and the results hold copies, never pointers into the input. Offsets
// returned count octets from the start of the input given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cfgsnap::snmp {

// msgFlags bits (RFC 3412 6.4).
inline constexpr std::uint8_t kFlagAuth = 0x01;
inline constexpr std::uint8_t kFlagPriv = 0x02;
inline constexpr std::uint8_t kFlagReportable = 0x04;
// msgSecurityModel of the User-based Security Model (RFC 3411 5).
inline constexpr std::int32_t kSecurityModelUsm = 3;
// The smallest msgMaxSize an engine may announce (RFC 3412 6.2).
inline constexpr std::int32_t kMinMsgMaxSize = 484;
// SnmpEngineID is at most 32 octets (RFC 3411 5), and so is a USM user
// name (RFC 3414 2.4); a context name too (SnmpAdminString, RFC 3411).
inline constexpr std::size_t kMaxEngineIdSize = 32;
inline constexpr std::size_t kMaxUserNameSize = 32;
inline constexpr std::size_t kMaxContextNameSize = 32;
// The longest authentication parameter of the protocols known (HMAC-SHA-512
// truncated to 48 octets, RFC 7860) and a bound for the privacy parameter
// (8 octets for DES and AES); a session checks the exact size it expects.
inline constexpr std::size_t kMaxAuthParametersSize = 48;
inline constexpr std::size_t kMaxPrivParametersSize = 32;

// V3Header: msgGlobalData.
struct V3Header {
  std::int32_t msgId = 0;
  std::int32_t msgMaxSize = kMinMsgMaxSize;
  std::uint8_t msgFlags = 0;
  std::int32_t securityModel = kSecurityModelUsm;
  bool operator==(const V3Header&) const = default;
};

// V3Message: a decoded SNMPv3 message. Exactly one of scopedPdu (the
// plaintext ScopedPDU, its SEQUENCE whole) and encryptedPdu (the contents
// of the encryptedPDU OCTET STRING) is set; which one follows the wire,
// not msgFlags; the receiver compares the two.
struct V3Message {
  V3Header header;
  std::vector<std::uint8_t> securityParameters;
  // Where securityParameters' contents start in the datagram.
  std::size_t securityParametersOffset = 0;
  std::optional<std::vector<std::uint8_t>> scopedPdu;
  std::optional<std::vector<std::uint8_t>> encryptedPdu;
};

// EncodedV3Message: the octets of a message, with where its security
// parameters' contents start, so that the sender can put the digest in.
struct EncodedV3Message {
  std::vector<std::uint8_t> octets;
  std::size_t securityParametersOffset = 0;
};

// MsgData says which msgData alternative encodeV3Message writes.
enum class MsgData { kPlaintext, kEncrypted };

// encodeV3Message: the whole message. With kPlaintext, `data` is a whole
// ScopedPDU SEQUENCE (from encodeScopedPdu) and is written as it is; with
// kEncrypted, `data` is the ciphertext, written inside an OCTET STRING.
EncodedV3Message encodeV3Message(const V3Header& header,
                                 std::span<const std::uint8_t> securityParameters,
                                 std::span<const std::uint8_t> data, MsgData kind);
// decodeV3Message: a whole datagram holding one SNMPv3 message filling it
// exactly; nothing otherwise. The security model is not judged here.
std::optional<V3Message> decodeV3Message(std::span<const std::uint8_t> datagram);

// ScopedPdu: a decoded ScopedPDU; pdu is the whole PDU element (tag 0xA0
// to 0xA8 and its length included), for decodePdu.
struct ScopedPdu {
  std::string contextEngineId;
  std::string contextName;
  std::vector<std::uint8_t> pdu;
  bool operator==(const ScopedPdu&) const = default;
};

// encodeScopedPdu: SEQUENCE { contextEngineID, contextName, pdu }, where
// `pdu` is one whole PDU element (from encodePdu).
std::vector<std::uint8_t> encodeScopedPdu(std::span<const std::uint8_t> contextEngineId,
                                          std::span<const std::uint8_t> contextName,
                                          std::span<const std::uint8_t> pdu);

// Trailing says whether octets may follow the ScopedPDU's SEQUENCE: after
// DES decryption they are the cipher's padding (RFC 3414 8.3.2), which is
// ignored; everywhere else they are an error.
enum class Trailing { kRefused, kIgnored };
// decodeScopedPdu: a ScopedPDU whose PDU element is a context-specific
// constructed element 0xA0 to 0xA8 filling the SEQUENCE's rest; nothing
// otherwise. The PDU's inside is left to decodePdu.
std::optional<ScopedPdu> decodeScopedPdu(std::span<const std::uint8_t> octets,
                                         Trailing trailing = Trailing::kRefused);

// UsmParameters: UsmSecurityParameters. authParametersOffset (decode only)
// is where msgAuthenticationParameters' contents start in the input.
struct UsmParameters {
  std::string engineId;
  std::int32_t engineBoots = 0;
  std::int32_t engineTime = 0;
  std::string userName;
  std::string authParameters;
  std::string privParameters;
  std::size_t authParametersOffset = 0;
};

// EncodedUsmParameters: the encoded SEQUENCE and where its
// msgAuthenticationParameters' contents start in it.
struct EncodedUsmParameters {
  std::vector<std::uint8_t> octets;
  std::size_t authParametersOffset = 0;
};

// encodeUsmParameters: the SEQUENCE, authParametersOffset ignored.
EncodedUsmParameters encodeUsmParameters(const UsmParameters& parameters);
// decodeUsmParameters: the SEQUENCE filling `octets` exactly, with boots
// and time in 0..2^31-1 and the sizes above kept; nothing otherwise.
std::optional<UsmParameters> decodeUsmParameters(std::span<const std::uint8_t> octets);

}  // namespace cfgsnap::snmp
