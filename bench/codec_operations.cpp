/*
 * Supplies the workloads shared by the benchmarks and the checks: building and encoding the tool's
 * four-binding SetRequest, and decoding a poll reply to read its request-id, error-status and
 * value. It also builds the scaling inputs. replyWithBindings repeats one fixed binding N times
 * inside fixed message fields, and oidTextWithArcs makes OID text of N arcs for oidRoundTrip.
 * mostBindingsIn and mostOidArcs search for the largest N that fits an octet budget.
 */
#include "codec_operations.h"

#include <charconv>
#include <memory>

#include "snmp/ber.h"
#include "snmp/integer_values.h"
#include "snmp/message.h"
#include "snmp/message_decoder.h"
#include "snmp/octet_values.h"
#include "snmp/wire.h"
#include "support/ber_builder.h"

namespace cfgsnap::bench {

namespace {

using snmp::SnmpMessage;

// atoi's reading: leading blanks, an optional sign, digits up to the first
// other character; no digits give 0.
std::int32_t numberOf(std::string_view text) {
  // The characters '\t' through '\r' are the C whitespace set besides the space.
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')))
    text.remove_prefix(1);
  // from_chars accepts '-' but not '+', so a plus sign is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  // Parsing stops at the first non-digit; no digits, or a value outside the int32 range, leaves 0.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The binding that replyWithBindings repeats: the result object = INTEGER 2.
const std::vector<std::uint8_t> kResultBinding = {0x30, 0x10, 0x06, 0x0B, 0x2B, 0x06,
                                                  0x01, 0x04, 0x01, 0x09, 0x05, 0x01,
                                                  0x05, 0x05, 0x00, 0x02, 0x01, 0x02};

// The sub-identifiers after 1.3 in oidTextWithArcs, one to five octets each.
constexpr std::array<std::uint32_t, 8> kArcCycle = {6, 1, 4, 1, 9, 300, 70000, 4000000000u};

}  // namespace

std::vector<std::uint8_t> buildAndEncodeSetRequest(const SetRequestFields& fields) {
  // Built on the heap, as the tool builds it.
  const auto message =
      std::make_unique<SnmpMessage>(snmp::wire::kSetRequest, snmp::wire::kVersion1);
  message->setCommunity(fields.community);
  message->setRequestId(kSetRequestId);
  message->appendBinding(kSetRequestNames[0],
                         std::make_unique<snmp::SnmpString>(fields.tftpServer));
  message->appendBinding(kSetRequestNames[1], std::make_unique<snmp::SnmpString>(fields.fileName));
  message->appendBinding(kSetRequestNames[2], std::make_unique<snmp::SnmpInteger>(kTftpModule));
  message->appendBinding(kSetRequestNames[3],
                         std::make_unique<snmp::SnmpInteger>(kTftpActionCopyUp));
  return snmp::encodeMessage(*message);
}

std::optional<ReplyReading> decodeAndRead(std::span<const std::uint8_t> datagram) {
  const std::unique_ptr<SnmpMessage> reply = snmp::MessageDecoder(datagram).release();
  if (!reply) return std::nullopt;
  // The text of value 1 is read as the result; numberOf turns text such as "2" into 2.
  return ReplyReading{reply->requestId(), reply->errorStatus(), numberOf(reply->valueText(1))};
}

std::vector<std::uint8_t> replyWithBindings(int count) {
  std::vector<std::uint8_t> list;
  for (int i = 0; i < count; ++i)
    list.insert(list.end(), kResultBinding.begin(), kResultBinding.end());
  const std::vector<std::uint8_t> pdu =
      testing::concat({{0x02, 0x02, 0x00, 0xEA, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00},
                       testing::tlv(snmp::wire::kSequence, list)});
  const std::vector<std::uint8_t> body = testing::concat(
      {{0x02, 0x01, 0x00, 0x04, 0x00}, testing::tlv(snmp::wire::kGetResponse, pdu)});
  return testing::tlv(snmp::wire::kSequence, body);
}

int mostBindingsIn(std::size_t octets) {
  // Starts at 1 and grows while one more binding still fits, so it never returns less than 1, even
  // when a single binding does not fit.
  int count = 1;
  while (replyWithBindings(count + 1).size() <= octets) ++count;
  return count;
}

int decodeBindingCount(std::span<const std::uint8_t> datagram) {
  const std::unique_ptr<SnmpMessage> reply = snmp::MessageDecoder(datagram).release();
  // -1 marks a datagram that did not decode, which keeps it apart from a reply with no bindings.
  return reply ? reply->bindingCount() : -1;
}

std::string oidTextWithArcs(int count) {
  std::string text = "1.3";
  // Arcs from the third on take the cycle in order: a count of 5 gives "1.3.6.1.4", and a count of
  // 2 or less gives "1.3".
  for (int i = 2; i < count; ++i) {
    text += '.';
    text += std::to_string(kArcCycle[static_cast<std::size_t>(i - 2) % kArcCycle.size()]);
  }
  return text;
}

int mostOidArcs() {
  std::size_t octets = 1;  // The first two arcs share one octet.
  int arcs = 2;
  for (;;) {
    const std::uint32_t next = kArcCycle[static_cast<std::size_t>(arcs - 2) % kArcCycle.size()];
    // Returns the arc count before the first arc that would push the content past
    // kConversionLimit; for example, 3 arcs "1.3.6" take 2 octets.
    if (octets + snmp::subIdOctets(next) > snmp::SnmpOid::kConversionLimit) return arcs;
    octets += snmp::subIdOctets(next);
    ++arcs;
  }
}

std::size_t oidRoundTrip(std::string_view dotted, std::string* text) {
  const snmp::SnmpOid oid(dotted);
  const std::string& shown = oid.toText();
  // text is optional; a null pointer skips the copy.
  if (text) *text = shown;
  return oid.content().size();
}

}  // namespace cfgsnap::bench
