// plain_pdu.h: PlainPdu, a PDU as plain values, the form in which the save
// methods and the sessions exchange requests and replies.
//
// The codec's object model (SnmpMessage and its PDU and binding objects)
// stays what it is for cfgsnap. Above it, a method builds a PlainPdu and a
// session wraps it in a message: a community message (SNMPv1, RFC 1157;
// SNMPv2c, RFC 1901/3416) through encodeCommunityMessage, or the scoped PDU
// of an SNMPv3 message (RFC 3412) through encodePdu. Replies come back the
// same way through decodeCommunityMessage and decodePdu.
//
// Decoding never reads past its input and never throws for bad input: a
// datagram that is not a well-formed message of the kinds below gives
// nothing. A value of a type this codec does not model is kept as
// OtherValue (its tag only), so that a reply's error-status still counts.
// Everything here is owned by value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cfgsnap::snmp {

// PDU tags (RFC 1157 4.1, RFC 3416 3).
inline constexpr std::uint8_t kGetRequestTag = 0xA0;
inline constexpr std::uint8_t kGetNextRequestTag = 0xA1;
inline constexpr std::uint8_t kResponseTag = 0xA2;
inline constexpr std::uint8_t kSetRequestTag = 0xA3;
inline constexpr std::uint8_t kTrapV1Tag = 0xA4;
inline constexpr std::uint8_t kGetBulkRequestTag = 0xA5;
inline constexpr std::uint8_t kInformRequestTag = 0xA6;
inline constexpr std::uint8_t kTrapV2Tag = 0xA7;
inline constexpr std::uint8_t kReportTag = 0xA8;

// Message versions on the wire.
inline constexpr std::int32_t kVersion1 = 0;
inline constexpr std::int32_t kVersion2c = 1;
inline constexpr std::int32_t kVersion3 = 3;

// Error-status values used by the methods (RFC 3416 3).
inline constexpr std::int32_t kNoError = 0;
inline constexpr std::int32_t kNoSuchName = 2;
inline constexpr std::int32_t kGenErr = 5;
inline constexpr std::int32_t kNoAccess = 6;
inline constexpr std::int32_t kWrongType = 7;
inline constexpr std::int32_t kNoCreation = 11;
inline constexpr std::int32_t kNotWritable = 17;

// errorStatusName: the RFC 1157/3416 name of an error-status, "noError"
// to "inconsistentName" for 0 to 18; empty for any other value.
std::string_view errorStatusName(std::int32_t status);

struct NullValue {
  bool operator==(const NullValue&) const = default;
};
// The SNMPv2 exceptions in a binding (RFC 3416 3): context tags 0x80-0x82.
enum class ExceptionValue : std::uint8_t {
  kNoSuchObject = 0x80,
  kNoSuchInstance = 0x81,
  kEndOfMibView = 0x82,
};
struct IpAddressValue {
  std::array<std::uint8_t, 4> octets{};
  bool operator==(const IpAddressValue&) const = default;
};
// Counter32 (0x41), Gauge32/Unsigned32 (0x42), TimeTicks (0x43).
struct UnsignedValue {
  std::uint8_t tag = 0x42;
  std::uint32_t value = 0;
  bool operator==(const UnsignedValue&) const = default;
};
struct Counter64Value {
  std::uint64_t value = 0;
  bool operator==(const Counter64Value&) const = default;
};
struct OidValue {
  std::string dotted;
  bool operator==(const OidValue&) const = default;
};
// A value of any other type (Opaque, NsapAddress, ...): only its tag kept.
struct OtherValue {
  std::uint8_t tag = 0;
  bool operator==(const OtherValue&) const = default;
};
// std::int32_t is an INTEGER; std::string an OCTET STRING (any octets).
using PlainValue = std::variant<NullValue, std::int32_t, std::string, OidValue, IpAddressValue,
                                UnsignedValue, Counter64Value, ExceptionValue, OtherValue>;

struct PlainBinding {
  std::string oid;  // Dotted, without a leading dot: "1.3.6.1.2.1.1.3.0".
  PlainValue value;
  bool operator==(const PlainBinding&) const = default;
};

// PlainPdu: the fields every request, response and SNMPv2 notification
// PDU has. For GetBulk, errorStatus holds non-repeaters and errorIndex
// max-repetitions, as on the wire. The SNMPv1 trap is not a PlainPdu.
struct PlainPdu {
  std::uint8_t tag = kGetRequestTag;
  std::int32_t requestId = 0;
  std::int32_t errorStatus = 0;
  std::int32_t errorIndex = 0;
  std::vector<PlainBinding> bindings;
  bool operator==(const PlainPdu&) const = default;
};

// A community message (SNMPv1 or SNMPv2c) as decoded.
struct CommunityMessage {
  std::int32_t version = kVersion1;
  std::string community;
  PlainPdu pdu;
};

// encodePdu: the PDU alone, tag and length included (the scoped PDU's
// last element in SNMPv3). Sized first, filled exactly.
std::vector<std::uint8_t> encodePdu(const PlainPdu& pdu);
// decodePdu: one whole PDU (tag 0xA0-0xA3, 0xA5-0xA8) filling `octets`
// exactly; nothing otherwise.
std::optional<PlainPdu> decodePdu(std::span<const std::uint8_t> octets);

// encodeCommunityMessage: SEQUENCE { version, community, PDU }. With
// version kVersion1 and a SetRequest or GetRequest, the octets are exactly
// those SnmpMessage encodes for the same content.
std::vector<std::uint8_t> encodeCommunityMessage(std::int32_t version, std::string_view community,
                                                 const PlainPdu& pdu);
// decodeCommunityMessage: a whole datagram holding an SNMPv1 or SNMPv2c
// message with a PDU of the kinds above; nothing otherwise.
std::optional<CommunityMessage> decodeCommunityMessage(std::span<const std::uint8_t> datagram);

}  // namespace cfgsnap::snmp
