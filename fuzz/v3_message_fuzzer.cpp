// Feeds arbitrary datagrams of up to 4096 octets to the SNMPv3 message
// decoder, and the security parameters and scoped PDU it finds to theirs.
//
// Properties: decoding never reads outside the input (the sanitizers and the
// exact-size copy see to that); a decoded message re-encodes to octets that
// decode to the same fields and offsets; the digest field's offset points at
// the digest's octets in the datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "snmp/v3_message.h"

namespace snmp = cfgsnap::snmp;

namespace {

constexpr std::size_t kMaxDatagram = 4096;

void checkUsm(std::span<const std::uint8_t> datagram, const snmp::V3Message& message) {
  const std::optional<snmp::UsmParameters> usm =
      snmp::decodeUsmParameters(message.securityParameters);
  if (!usm) return;
  const std::size_t at = message.securityParametersOffset + usm->authParametersOffset;
  FUZZ_CHECK(at + usm->authParameters.size() <= datagram.size());
  // Compared as octets: the field is text, whose char may be signed.
  FUZZ_CHECK(std::equal(usm->authParameters.begin(), usm->authParameters.end(),
                        datagram.begin() + static_cast<std::ptrdiff_t>(at),
                        [](char field, std::uint8_t octet) {
                          return static_cast<std::uint8_t>(field) == octet;
                        }));
  const snmp::EncodedUsmParameters encoded = snmp::encodeUsmParameters(*usm);
  const std::optional<snmp::UsmParameters> again = snmp::decodeUsmParameters(encoded.octets);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->engineId == usm->engineId && again->userName == usm->userName);
  FUZZ_CHECK(again->engineBoots == usm->engineBoots && again->engineTime == usm->engineTime);
  FUZZ_CHECK(again->authParameters == usm->authParameters);
  FUZZ_CHECK(again->privParameters == usm->privParameters);
  FUZZ_CHECK(again->authParametersOffset == encoded.authParametersOffset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxDatagram) return -1;
  // An exact-size heap copy, so ASan sees any read one octet past the end.
  const std::vector<std::uint8_t> datagram(data, data + size);
  // The scoped PDU decoder on its own, as it sees decrypted octets.
  (void)snmp::decodeScopedPdu(datagram, snmp::Trailing::kIgnored);
  (void)snmp::decodeUsmParameters(datagram);

  const std::optional<snmp::V3Message> message = snmp::decodeV3Message(datagram);
  if (!message) return 0;
  FUZZ_CHECK(message->scopedPdu.has_value() != message->encryptedPdu.has_value());
  checkUsm(datagram, *message);

  const bool plaintext = message->scopedPdu.has_value();
  const snmp::EncodedV3Message encoded = snmp::encodeV3Message(
      message->header, message->securityParameters,
      plaintext ? *message->scopedPdu : *message->encryptedPdu,
      plaintext ? snmp::MsgData::kPlaintext : snmp::MsgData::kEncrypted);
  const std::optional<snmp::V3Message> again = snmp::decodeV3Message(encoded.octets);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->header == message->header);
  FUZZ_CHECK(again->securityParameters == message->securityParameters);
  FUZZ_CHECK(again->scopedPdu == message->scopedPdu);
  FUZZ_CHECK(again->encryptedPdu == message->encryptedPdu);
  FUZZ_CHECK(again->securityParametersOffset == encoded.securityParametersOffset);
  if (plaintext) {
    const std::optional<snmp::ScopedPdu> scoped = snmp::decodeScopedPdu(*message->scopedPdu);
    FUZZ_CHECK(scoped);
  }
  return 0;
}
