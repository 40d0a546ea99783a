#include "snmp/plain_pdu.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>

#include "snmp/ber.h"
#include "snmp/check.h"
#include "snmp/integer_values.h"
#include "snmp/octet_values.h"
#include "snmp/snmp_value.h"
#include "snmp/wire.h"

namespace cfgsnap::snmp {

namespace {

// Tags this file names beyond wire.h's SNMPv1 set (RFC 3416 3).
constexpr std::uint8_t kFirstExceptionTag = 0x80;
constexpr std::uint8_t kLastExceptionTag = 0x82;
// Identifier octets whose low five bits are all ones continue in further
// octets (X.690 8.1.2.4); SNMP never uses such tags.
constexpr std::uint8_t kHighTagNumberBits = 0x1F;
// RFC 2578 3.5: at most 128 sub-identifiers.
constexpr std::size_t kMaxOidArcs = 128;
// RFC 2578 3.5: sub-identifiers are 32-bit.
constexpr std::uint64_t kMaxArc = std::numeric_limits<std::uint32_t>::max();

// ---- Encoding ----

// Octets of an INTEGER: those SnmpInteger takes, its shortest two's-
// complement form (X.690 8.3.2), so that both encoders write one form.
std::uint32_t integerOctets(std::int32_t n) {
  return SnmpInteger(n).length();
}

// Octets of an unsigned number as a non-negative INTEGER: a 00 octet goes in
// front of a high first bit, or the number would read back as negative
// (RFC 2578 7.1.6, 7.1.10; X.690 8.3.2).
std::uint32_t unsignedOctets(std::uint64_t n) {
  std::uint32_t count = 1;
  while (count < 8 && (n >> (8 * count)) != 0) ++count;
  if (((n >> (8 * (count - 1))) & 0x80) != 0) ++count;
  return count;
}

void writeNumber(BerCursor& cursor, std::uint64_t number, std::uint32_t count) {
  for (std::uint32_t position = count; position > 0; --position) {
    const std::uint32_t shift = 8 * (position - 1);
    // The 00 in front of a 64-bit number with its high bit set lies past it.
    std::uint8_t octet = 0;
    if (shift < 64) octet = static_cast<std::uint8_t>(number >> shift);
    cursor.putOctet(octet);
  }
}

// An OCTET STRING holds what SnmpString holds: the text cut to the 65535
// octets a value of the object codec can carry, so the two encoders agree.
std::string_view cutText(std::string_view text) {
  return text.substr(0, SnmpValue::kMaxContentLength);
}

// Arcs of well-formed dotted text (decimal pieces, each at most 2^32 - 1,
// at least two, a first arc of 0 to 2 and a second below 40 under 0 and 1),
// with the first two arcs already combined into the first sub-identifier
// (X.690 8.19.4). Calls visit(subId) for each sub-identifier; false when the
// text is not well-formed, in which case visit may have been called.
template <typename Visit>
bool forEachSubId(std::string_view dotted, Visit visit) {
  std::uint64_t first = 0;
  std::size_t index = 0;
  std::size_t start = 0;
  while (start <= dotted.size()) {
    std::size_t end = dotted.find('.', start);
    if (end == std::string_view::npos) end = dotted.size();
    const std::string_view piece = dotted.substr(start, end - start);
    std::uint32_t arc = 0;
    const char* const last = piece.data() + piece.size();
    if (piece.empty() || piece.front() < '0' || piece.front() > '9') return false;
    const std::from_chars_result read = std::from_chars(piece.data(), last, arc);
    if (read.ec != std::errc{} || read.ptr != last) return false;
    if (index == 0) {
      if (arc > 2) return false;
      first = arc;
    } else if (index == 1) {
      if (first < 2 && arc >= 40) return false;
      const std::uint64_t combined = 40 * first + arc;
      if (combined > kMaxArc) return false;
      visit(static_cast<std::uint32_t>(combined));
    } else {
      visit(arc);
    }
    ++index;
    start = end + 1;
  }
  return index >= 2;
}

// The contents of an OBJECT IDENTIFIER for dotted text. Well-formed text is
// written by X.690 8.19; for anything else the object codec's lenient
// conversion (SnmpOid) decides, so that the same text gives the same octets
// whichever encoder sends it. The two agree on every well-formed identifier
// whose first two arcs fit one octet, which covers every SNMP object.
std::uint32_t oidContentSize(std::string_view dotted) {
  std::uint32_t size = 0;
  if (forEachSubId(dotted, [&](std::uint32_t v) { size += subIdOctets(v); })) return size;
  return static_cast<std::uint32_t>(SnmpOid(dotted).content().size());
}

void writeOidContent(BerCursor& cursor, std::string_view dotted) {
  // Checked before writing: forEachSubId may reject the text half-way.
  if (forEachSubId(dotted, [](std::uint32_t) {})) {
    const bool wellFormed = forEachSubId(dotted, [&](std::uint32_t v) { writeSubId(cursor, v); });
    CFGSNAP_CHECK(wellFormed);
    return;
  }
  cursor.putOctets(SnmpOid(dotted).content());
}

std::uint32_t valueContentSize(const PlainValue& value) {
  return std::visit(
      [](const auto& v) -> std::uint32_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::int32_t>) {
          return integerOctets(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return static_cast<std::uint32_t>(cutText(v).size());
        } else if constexpr (std::is_same_v<V, OidValue>) {
          return oidContentSize(v.dotted);
        } else if constexpr (std::is_same_v<V, IpAddressValue>) {
          return static_cast<std::uint32_t>(v.octets.size());
        } else if constexpr (std::is_same_v<V, UnsignedValue>) {
          return unsignedOctets(v.value);
        } else if constexpr (std::is_same_v<V, Counter64Value>) {
          return unsignedOctets(v.value);
        } else {
          // NULL, the exceptions, and a value kept by its tag alone: no
          // contents (X.690 8.8.2, RFC 3416 3).
          return 0;
        }
      },
      value);
}

std::uint8_t valueTag(const PlainValue& value) {
  return std::visit(
      [](const auto& v) -> std::uint8_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, NullValue>) return wire::kNull;
        if constexpr (std::is_same_v<V, std::int32_t>) return wire::kInteger;
        if constexpr (std::is_same_v<V, std::string>) return wire::kOctetString;
        if constexpr (std::is_same_v<V, OidValue>) return wire::kObjectIdentifier;
        if constexpr (std::is_same_v<V, IpAddressValue>) return wire::kIpAddress;
        if constexpr (std::is_same_v<V, UnsignedValue>) return v.tag;
        if constexpr (std::is_same_v<V, Counter64Value>) return wire::kCounter64;
        if constexpr (std::is_same_v<V, ExceptionValue>) return static_cast<std::uint8_t>(v);
        if constexpr (std::is_same_v<V, OtherValue>) return v.tag;
      },
      value);
}

void writeValue(BerCursor& cursor, const PlainValue& value) {
  const std::uint32_t content = valueContentSize(value);
  cursor.putOctet(valueTag(value));
  writeLength(cursor, content);
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::int32_t>) {
          writeNumber(cursor, static_cast<std::uint32_t>(v), content);
        } else if constexpr (std::is_same_v<V, std::string>) {
          const std::string_view text = cutText(v);
          cursor.putOctets({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        } else if constexpr (std::is_same_v<V, OidValue>) {
          writeOidContent(cursor, v.dotted);
        } else if constexpr (std::is_same_v<V, IpAddressValue>) {
          cursor.putOctets(v.octets);
        } else if constexpr (std::is_same_v<V, UnsignedValue> ||
                             std::is_same_v<V, Counter64Value>) {
          writeNumber(cursor, v.value, content);
        }
      },
      value);
}

std::uint32_t bindingContentSize(const PlainBinding& binding) {
  return tlvSize(oidContentSize(binding.oid)) + tlvSize(valueContentSize(binding.value));
}

std::uint32_t listContentSize(const PlainPdu& pdu) {
  std::uint32_t size = 0;
  for (const PlainBinding& binding : pdu.bindings) size += tlvSize(bindingContentSize(binding));
  return size;
}

std::uint32_t pduContentSize(const PlainPdu& pdu) {
  return tlvSize(integerOctets(pdu.requestId)) + tlvSize(integerOctets(pdu.errorStatus)) +
         tlvSize(integerOctets(pdu.errorIndex)) + tlvSize(listContentSize(pdu));
}

void writeInteger(BerCursor& cursor, std::int32_t n) {
  writeValue(cursor, PlainValue{n});
}

void writePdu(BerCursor& cursor, const PlainPdu& pdu) {
  cursor.putOctet(pdu.tag);
  writeLength(cursor, pduContentSize(pdu));
  writeInteger(cursor, pdu.requestId);
  writeInteger(cursor, pdu.errorStatus);
  writeInteger(cursor, pdu.errorIndex);
  cursor.putOctet(wire::kSequence);
  writeLength(cursor, listContentSize(pdu));
  for (const PlainBinding& binding : pdu.bindings) {
    cursor.putOctet(wire::kSequence);
    writeLength(cursor, bindingContentSize(binding));
    cursor.putOctet(wire::kObjectIdentifier);
    writeLength(cursor, oidContentSize(binding.oid));
    writeOidContent(cursor, binding.oid);
    writeValue(cursor, binding.value);
  }
}

// ---- Decoding ----

struct Element {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> contents;
};

// Reads one element: a one-octet tag, definite length octets (readLength
// refuses the indefinite form and more than four length octets) and a view
// of exactly that many contents. Non-minimal long forms are accepted, as
// X.690 8.1.3.5 allows them in BER and agents that write fixed-width
// lengths exist.
std::optional<Element> readElement(BerReader& reader) {
  Element element;
  if (!reader.readOctet(element.tag)) return std::nullopt;
  if ((element.tag & kHighTagNumberBits) == kHighTagNumberBits) return std::nullopt;
  const std::optional<std::uint32_t> length = readLength(reader);
  if (!length || !reader.readOctets(*length, element.contents)) return std::nullopt;
  return element;
}

// Reads one element of the given tag.
std::optional<std::span<const std::uint8_t>> readTagged(BerReader& reader, std::uint8_t tag) {
  const std::optional<Element> element = readElement(reader);
  if (!element || element->tag != tag) return std::nullopt;
  return element->contents;
}

// An INTEGER of one to four octets, sign extended (X.690 8.3). Non-minimal
// forms are read as the number they hold.
std::optional<std::int32_t> decodeInteger(std::span<const std::uint8_t> contents) {
  if (contents.empty() || contents.size() > 4) return std::nullopt;
  std::uint32_t value = (contents[0] & 0x80) != 0 ? 0xFFFFFFFFu : 0u;
  for (std::uint8_t octet : contents) value = (value << 8) | octet;
  return static_cast<std::int32_t>(value);
}

// An unsigned number of `width` octets: up to `width` octets, or one more
// when the first is the 00 that keeps it non-negative. Agents that leave the
// 00 out mean the unsigned number, which is how it is read.
template <typename Number>
std::optional<Number> decodeUnsigned(std::span<const std::uint8_t> contents) {
  constexpr std::size_t kWidth = sizeof(Number);
  if (contents.empty() || contents.size() > kWidth + 1) return std::nullopt;
  if (contents.size() == kWidth + 1) {
    if (contents[0] != 0) return std::nullopt;
    contents = contents.subspan(1);
  }
  Number value = 0;
  for (std::uint8_t octet : contents) value = static_cast<Number>((value << 8) | octet);
  return value;
}

void appendArc(std::string& text, std::uint32_t arc) {
  char digits[10];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, arc);
  if (!text.empty()) text += '.';
  text.append(digits, end.ptr);
}

// An OBJECT IDENTIFIER (X.690 8.19) as dotted text. Refused: no contents, a
// sub-identifier that starts with 0x80 (X.690 8.19.2), one that is cut off
// by the end of the contents or exceeds 32 bits, and more than 128 arcs.
std::optional<std::string> decodeOid(std::span<const std::uint8_t> contents) {
  if (contents.empty()) return std::nullopt;
  BerReader reader(contents);
  std::string text;
  std::size_t arcs = 0;
  bool first = true;
  while (reader.remaining() != 0) {
    if (*reader.position() == wire::kSubIdMoreBit) return std::nullopt;
    const std::optional<std::uint32_t> subId = readSubId(reader);
    if (!subId) return std::nullopt;
    if (first) {
      const std::uint32_t v = *subId;
      const std::uint32_t arc1 = v < 40 ? 0 : v < 80 ? 1 : 2;
      appendArc(text, arc1);
      appendArc(text, v - 40 * arc1);
      arcs = 2;
      first = false;
    } else {
      if (++arcs > kMaxOidArcs) return std::nullopt;
      appendArc(text, *subId);
    }
  }
  return text;
}

std::optional<PlainValue> decodeValue(const Element& element) {
  const std::span<const std::uint8_t> contents = element.contents;
  switch (element.tag) {
    case wire::kNull:
      if (!contents.empty()) return std::nullopt;
      return PlainValue{NullValue{}};
    case wire::kInteger:
      if (const auto n = decodeInteger(contents)) return PlainValue{*n};
      return std::nullopt;
    case wire::kOctetString:
      return PlainValue{std::string(contents.begin(), contents.end())};
    case wire::kObjectIdentifier:
      if (auto text = decodeOid(contents)) return PlainValue{OidValue{std::move(*text)}};
      return std::nullopt;
    case wire::kIpAddress: {
      IpAddressValue address;
      if (contents.size() != address.octets.size()) return std::nullopt;
      std::copy(contents.begin(), contents.end(), address.octets.begin());
      return PlainValue{address};
    }
    case wire::kCounter:
    case wire::kGauge:
    case wire::kTimeTicks:
      if (const auto n = decodeUnsigned<std::uint32_t>(contents))
        return PlainValue{UnsignedValue{element.tag, *n}};
      return std::nullopt;
    case wire::kCounter64:
      if (const auto n = decodeUnsigned<std::uint64_t>(contents))
        return PlainValue{Counter64Value{*n}};
      return std::nullopt;
    default:
      break;
  }
  if (element.tag >= kFirstExceptionTag && element.tag <= kLastExceptionTag) {
    // RFC 3416 3: the exceptions are NULL, so they carry nothing.
    if (!contents.empty()) return std::nullopt;
    return PlainValue{static_cast<ExceptionValue>(element.tag)};
  }
  return PlainValue{OtherValue{element.tag}};
}

bool isPlainPduTag(std::uint8_t tag) {
  return (tag >= kGetRequestTag && tag <= kSetRequestTag) ||
         (tag >= kGetBulkRequestTag && tag <= kReportTag);
}

std::optional<PlainBinding> decodeBinding(std::span<const std::uint8_t> contents) {
  BerReader reader(contents);
  const auto name = readTagged(reader, wire::kObjectIdentifier);
  if (!name) return std::nullopt;
  std::optional<std::string> oid = decodeOid(*name);
  if (!oid) return std::nullopt;
  const std::optional<Element> valueElement = readElement(reader);
  if (!valueElement || reader.remaining() != 0) return std::nullopt;
  std::optional<PlainValue> value = decodeValue(*valueElement);
  if (!value) return std::nullopt;
  return PlainBinding{std::move(*oid), std::move(*value)};
}

std::optional<PlainPdu> decodePduElement(const Element& element) {
  if (!isPlainPduTag(element.tag)) return std::nullopt;
  BerReader reader(element.contents);
  PlainPdu pdu;
  pdu.tag = element.tag;
  for (std::int32_t* field : {&pdu.requestId, &pdu.errorStatus, &pdu.errorIndex}) {
    const auto contents = readTagged(reader, wire::kInteger);
    if (!contents) return std::nullopt;
    const std::optional<std::int32_t> n = decodeInteger(*contents);
    if (!n) return std::nullopt;
    *field = *n;
  }
  const auto list = readTagged(reader, wire::kSequence);
  if (!list || reader.remaining() != 0) return std::nullopt;
  BerReader bindings(*list);
  while (bindings.remaining() != 0) {
    const auto contents = readTagged(bindings, wire::kSequence);
    if (!contents) return std::nullopt;
    std::optional<PlainBinding> binding = decodeBinding(*contents);
    if (!binding) return std::nullopt;
    pdu.bindings.push_back(std::move(*binding));
  }
  return pdu;
}

}  // namespace

std::string_view errorStatusName(std::int32_t status) {
  // RFC 1157 4.1.1 (0-5) and RFC 3416 3 (6-18).
  static constexpr std::string_view kNames[] = {
      "noError",          "tooBig",
      "noSuchName",       "badValue",
      "readOnly",         "genErr",
      "noAccess",         "wrongType",
      "wrongLength",      "wrongEncoding",
      "wrongValue",       "noCreation",
      "inconsistentValue", "resourceUnavailable",
      "commitFailed",     "undoFailed",
      "authorizationError", "notWritable",
      "inconsistentName",
  };
  if (status < 0 || static_cast<std::size_t>(status) >= std::size(kNames)) return {};
  return kNames[status];
}

std::vector<std::uint8_t> encodePdu(const PlainPdu& pdu) {
  std::vector<std::uint8_t> octets(tlvSize(pduContentSize(pdu)));
  BerCursor cursor(octets);
  writePdu(cursor, pdu);
  CFGSNAP_CHECK(cursor.remaining() == 0);
  return octets;
}

std::optional<PlainPdu> decodePdu(std::span<const std::uint8_t> octets) {
  BerReader reader(octets);
  const std::optional<Element> element = readElement(reader);
  if (!element || reader.remaining() != 0) return std::nullopt;
  return decodePduElement(*element);
}

std::vector<std::uint8_t> encodeCommunityMessage(std::int32_t version, std::string_view community,
                                                 const PlainPdu& pdu) {
  // The community is cut as SnmpMessage::setCommunity cuts it.
  const std::string_view text = cutText(community);
  const std::uint32_t content = tlvSize(integerOctets(version)) +
                                tlvSize(static_cast<std::uint32_t>(text.size())) +
                                tlvSize(pduContentSize(pdu));
  std::vector<std::uint8_t> octets(tlvSize(content));
  BerCursor cursor(octets);
  cursor.putOctet(wire::kSequence);
  writeLength(cursor, content);
  writeInteger(cursor, version);
  cursor.putOctet(wire::kOctetString);
  writeLength(cursor, static_cast<std::uint32_t>(text.size()));
  cursor.putOctets({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  writePdu(cursor, pdu);
  CFGSNAP_CHECK(cursor.remaining() == 0);
  return octets;
}

std::optional<CommunityMessage> decodeCommunityMessage(std::span<const std::uint8_t> datagram) {
  BerReader outer(datagram);
  const auto message = readTagged(outer, wire::kSequence);
  if (!message || outer.remaining() != 0) return std::nullopt;

  BerReader reader(*message);
  const auto versionContents = readTagged(reader, wire::kInteger);
  if (!versionContents) return std::nullopt;
  const std::optional<std::int32_t> version = decodeInteger(*versionContents);
  // RFC 1157 4.1 (0) and RFC 1901 3 (1); SNMPv3 has a message of its own.
  if (!version || (*version != kVersion1 && *version != kVersion2c)) return std::nullopt;
  const auto community = readTagged(reader, wire::kOctetString);
  if (!community) return std::nullopt;
  const std::optional<Element> pduElement = readElement(reader);
  if (!pduElement || reader.remaining() != 0) return std::nullopt;
  std::optional<PlainPdu> pdu = decodePduElement(*pduElement);
  if (!pdu) return std::nullopt;
  return CommunityMessage{*version, std::string(community->begin(), community->end()),
                          std::move(*pdu)};
}

}  // namespace cfgsnap::snmp
