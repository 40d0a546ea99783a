// Feeds arbitrary datagrams of up to 4096 octets to decodeCommunityMessage
// and, the same octets, to decodePdu.
//
// Properties: decoding never reads outside the input (the sanitizers and the
// input's exact-size copy see to that); whatever decodes re-encodes to
// octets that decode to the same message, and those decode and encode to
// the same octets again (the encoding of a decoded message is canonical);
// the PDU inside a decoded message is the PDU that encodePdu gives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "snmp/plain_pdu.h"

namespace snmp = cfgsnap::snmp;

namespace {

// The receive capacity the fleet and cfgsnap use for one reply.
constexpr std::size_t kMaxDatagram = 4096;

bool sameMessage(const snmp::CommunityMessage& a, const snmp::CommunityMessage& b) {
  return a.version == b.version && a.community == b.community && a.pdu == b.pdu;
}

void checkMessage(std::span<const std::uint8_t> datagram) {
  const std::optional<snmp::CommunityMessage> message = snmp::decodeCommunityMessage(datagram);
  if (!message) return;
  FUZZ_CHECK(message->version == snmp::kVersion1 || message->version == snmp::kVersion2c);
  const std::vector<std::uint8_t> encoded =
      snmp::encodeCommunityMessage(message->version, message->community, message->pdu);
  const std::optional<snmp::CommunityMessage> again = snmp::decodeCommunityMessage(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(sameMessage(*again, *message));
  FUZZ_CHECK(snmp::encodeCommunityMessage(again->version, again->community, again->pdu) == encoded);

  const std::vector<std::uint8_t> pdu = snmp::encodePdu(message->pdu);
  FUZZ_CHECK(pdu.size() <= encoded.size());
  FUZZ_CHECK(std::equal(pdu.begin(), pdu.end(), encoded.end() - static_cast<std::ptrdiff_t>(pdu.size())));
}

void checkPdu(std::span<const std::uint8_t> octets) {
  const std::optional<snmp::PlainPdu> pdu = snmp::decodePdu(octets);
  if (!pdu) return;
  const std::vector<std::uint8_t> encoded = snmp::encodePdu(*pdu);
  const std::optional<snmp::PlainPdu> again = snmp::decodePdu(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *pdu);
  FUZZ_CHECK(snmp::encodePdu(*again) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxDatagram) return -1;
  // An exact-size heap copy, so ASan sees any read one octet past the end.
  const std::vector<std::uint8_t> datagram(data, data + size);
  checkMessage(datagram);
  checkPdu(datagram);
  return 0;
}
