/*
 * Builds and parses the SNMPv3 message frame: an outer SEQUENCE of version 3, a global header
 * SEQUENCE, a security-parameters OCTET STRING, and msgData that is either a plaintext scoped PDU
 * or an encrypted OCTET STRING. Scoped PDUs and USM security parameters have their own encoders
 * and decoders. Each encoder first adds up the exact size, allocates once, fills the buffer
 * through a BerCursor and checks that nothing is left over. Encoders and decoders both record
 * where the security-parameter and authParameters contents sit in the buffer, so a caller can find
 * those octets in place. Decoders read through BerReader and give nothing for a wrong tag, an
 * out-of-range integer, an over-long string or trailing octets where they are refused.
 */
#include "snmp/v3_message.h"

#include <limits>

#include "snmp/ber.h"
#include "snmp/check.h"
#include "snmp/wire.h"

namespace cfgsnap::snmp {
namespace {

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// Bounds of the context-constructed tags accepted as a PDU, GetRequest 0xA0 through Report 0xA8;
// the SNMPv1 trap tag 0xA4 falls inside the range as well.
constexpr std::uint8_t kContextConstructedFirst = 0xA0;
constexpr std::uint8_t kContextConstructedLast = 0xA8;

// Returns the fewest two's-complement octets that hold value, stopping at 4 because every int32
// fits there. For example, 127 fits under limit 128 and needs 1 octet, 128 needs 2 with limit
// 32768, and -129 is below -128 so it also needs 2.
constexpr std::uint32_t integerContentSize(std::int32_t value) {
  std::uint32_t size = 1;
  while (size < 4) {
    const std::int64_t limit = std::int64_t{1} << (8 * size - 1);
    if (value >= -limit && value < limit) break;
    ++size;
  }
  return size;
}

std::uint32_t size32(std::size_t size) {
  // Messages are bounded by a UDP datagram; anything near 2^32 is a caller's bug.
  CFGSNAP_CHECK(size < (std::size_t{1} << 30));
  return static_cast<std::uint32_t>(size);
}

// Writes the low `size` octets of value's two's-complement bits, most significant first. For
// example, -1 becomes the single octet 0xFF and 128 becomes 0x00 0x80, the sign octet included.
void putInteger(BerCursor& cursor, std::int32_t value) {
  const std::uint32_t size = integerContentSize(value);
  cursor.putOctet(wire::kInteger);
  writeLength(cursor, size);
  const auto bits = static_cast<std::uint32_t>(value);
  for (std::uint32_t i = size; i > 0; --i) {
    cursor.putOctet(static_cast<std::uint8_t>(bits >> (8 * (i - 1))));
  }
}

void putString(BerCursor& cursor, std::span<const std::uint8_t> octets) {
  cursor.putOctet(wire::kOctetString);
  writeLength(cursor, size32(octets.size()));
  cursor.putOctets(octets);
}

// Views the string's characters as octets without copying them; the span is valid only while text
// lives unchanged.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// position must point into whole; the result is its distance from whole's first octet.
std::size_t offsetIn(std::span<const std::uint8_t> whole, const std::uint8_t* position) {
  return static_cast<std::size_t>(position - whole.data());
}

// readElement reads one element that must carry `tag` and hands out its
// contents; a wrong tag or a length past the end fails the reader.
std::optional<std::span<const std::uint8_t>> readElement(BerReader& reader, std::uint8_t tag) {
  std::uint8_t actual = 0;
  if (!reader.readOctet(actual)) return std::nullopt;
  if (actual != tag) {
    reader.fail();
    return std::nullopt;
  }
  const std::optional<std::uint32_t> length = readLength(reader);
  if (!length) return std::nullopt;
  std::span<const std::uint8_t> contents;
  if (!reader.readOctets(*length, contents)) return std::nullopt;
  return contents;
}

// readInteger reads an INTEGER of one to four content octets whose value
// lies in [low, high].
std::optional<std::int32_t> readInteger(BerReader& reader, std::int32_t low, std::int32_t high) {
  const std::optional<std::span<const std::uint8_t>> contents = readElement(reader, wire::kInteger);
  // Empty contents and contents longer than four octets are both refused, since the value must fit
  // the int32 result.
  if (!contents || contents->empty() || contents->size() > 4) {
    reader.fail();
    return std::nullopt;
  }
  // Starts at -1 when the first octet's top bit is set, which sign-extends the value. For example,
  // {0xFF, 0x7F} gives -1*256+255 = -1, then -1*256+127 = -129, while {0x00, 0x80} gives 128.
  std::int64_t value = (contents->front() & 0x80) != 0 ? -1 : 0;
  for (std::uint8_t octet : *contents) value = value * 256 + octet;
  if (value < low || value > high) {
    reader.fail();
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<std::string> readString(BerReader& reader, std::size_t maxSize) {
  const std::optional<std::span<const std::uint8_t>> contents =
      readElement(reader, wire::kOctetString);
  if (!contents || contents->size() > maxSize) {
    reader.fail();
    return std::nullopt;
  }
  return std::string(contents->begin(), contents->end());
}

}  // namespace

EncodedV3Message encodeV3Message(const V3Header& header,
                                 std::span<const std::uint8_t> securityParameters,
                                 std::span<const std::uint8_t> data, MsgData kind) {
  // msgFlags is always one octet, so its element is sized as tlvSize(1).
  const std::uint32_t globalSize =
      tlvSize(integerContentSize(header.msgId)) + tlvSize(integerContentSize(header.msgMaxSize)) +
      tlvSize(1) + tlvSize(integerContentSize(header.securityModel));
  // Plaintext data is taken as an already complete scoped PDU and copied as is; encrypted data is
  // wrapped in an OCTET STRING, so its tag and length are counted.
  const std::uint32_t dataSize =
      kind == MsgData::kPlaintext ? size32(data.size()) : tlvSize(size32(data.size()));
  const std::uint32_t contentSize = tlvSize(integerContentSize(3)) + tlvSize(globalSize) +
                                    tlvSize(size32(securityParameters.size())) + dataSize;

  EncodedV3Message encoded;
  encoded.octets.resize(tlvSize(contentSize));
  BerCursor cursor(encoded.octets);
  cursor.putOctet(wire::kSequence);
  writeLength(cursor, contentSize);
  putInteger(cursor, 3);
  cursor.putOctet(wire::kSequence);
  writeLength(cursor, globalSize);
  putInteger(cursor, header.msgId);
  putInteger(cursor, header.msgMaxSize);
  putString(cursor, std::span<const std::uint8_t>(&header.msgFlags, 1));
  putInteger(cursor, header.securityModel);
  cursor.putOctet(wire::kOctetString);
  writeLength(cursor, size32(securityParameters.size()));
  // Records the offset just past the tag and length, where the security-parameter contents begin,
  // so a caller can locate those octets inside the finished buffer.
  encoded.securityParametersOffset = offsetIn(encoded.octets, cursor.position());
  cursor.putOctets(securityParameters);
  if (kind == MsgData::kPlaintext) {
    cursor.putOctets(data);
  } else {
    putString(cursor, data);
  }
  CFGSNAP_CHECK(cursor.remaining() == 0);
  return encoded;
}

std::optional<V3Message> decodeV3Message(std::span<const std::uint8_t> datagram) {
  BerReader outer(datagram);
  const std::optional<std::span<const std::uint8_t>> message = readElement(outer, wire::kSequence);
  // The message SEQUENCE must fill the datagram exactly; a trailing octet refuses it.
  if (!message || outer.remaining() != 0) return std::nullopt;

  BerReader reader(*message);
  V3Message decoded;
  if (readInteger(reader, 3, 3) != 3) return std::nullopt;

  const std::optional<std::span<const std::uint8_t>> global = readElement(reader, wire::kSequence);
  if (!global) return std::nullopt;
  BerReader globalReader(*global);
  const std::optional<std::int32_t> msgId = readInteger(globalReader, 0, kInt32Max);
  // msgMaxSize is read only within kMinMsgMaxSize to kInt32Max; any value outside that range
  // refuses the message.
  const std::optional<std::int32_t> maxSize = readInteger(globalReader, kMinMsgMaxSize, kInt32Max);
  const std::optional<std::span<const std::uint8_t>> flags =
      readElement(globalReader, wire::kOctetString);
  const std::optional<std::int32_t> model = readInteger(globalReader, 1, kInt32Max);
  if (!model || flags->size() != 1 || globalReader.remaining() != 0) return std::nullopt;
  decoded.header = {*msgId, *maxSize, flags->front(), *model};

  const std::optional<std::span<const std::uint8_t>> security =
      readElement(reader, wire::kOctetString);
  if (!security) return std::nullopt;
  decoded.securityParameters.assign(security->begin(), security->end());
  // security points into datagram, so this is the offset of the security parameters' contents in
  // the received octets, matching what encodeV3Message records.
  decoded.securityParametersOffset = offsetIn(datagram, security->data());

  // msgData: the rest must be one element, either alternative.
  std::uint8_t dataTag = 0;
  {
    // A separate reader looks at the next tag without moving `reader`, so the chosen branch still
    // starts at the element's tag.
    BerReader peek(std::span<const std::uint8_t>(reader.position(), reader.remaining()));
    if (!peek.readOctet(dataTag)) return std::nullopt;
  }
  if (dataTag == wire::kSequence) {
    std::span<const std::uint8_t> whole(reader.position(), reader.remaining());
    // The remaining octets are checked as a scoped PDU, then kept whole, tag and length included,
    // rather than as the decoded fields.
    if (!decodeScopedPdu(whole)) return std::nullopt;
    decoded.scopedPdu.emplace(whole.begin(), whole.end());
  } else {
    const std::optional<std::span<const std::uint8_t>> encrypted =
        readElement(reader, wire::kOctetString);
    if (!encrypted || reader.remaining() != 0) return std::nullopt;
    decoded.encryptedPdu.emplace(encrypted->begin(), encrypted->end());
  }
  return decoded;
}

std::vector<std::uint8_t> encodeScopedPdu(std::span<const std::uint8_t> contextEngineId,
                                          std::span<const std::uint8_t> contextName,
                                          std::span<const std::uint8_t> pdu) {
  const std::uint32_t contentSize = tlvSize(size32(contextEngineId.size())) +
                                    tlvSize(size32(contextName.size())) + size32(pdu.size());
  std::vector<std::uint8_t> octets(tlvSize(contentSize));
  BerCursor cursor(octets);
  cursor.putOctet(wire::kSequence);
  writeLength(cursor, contentSize);
  putString(cursor, contextEngineId);
  putString(cursor, contextName);
  cursor.putOctets(pdu);
  CFGSNAP_CHECK(cursor.remaining() == 0);
  return octets;
}

std::optional<ScopedPdu> decodeScopedPdu(std::span<const std::uint8_t> octets, Trailing trailing) {
  BerReader outer(octets);
  const std::optional<std::span<const std::uint8_t>> sequence = readElement(outer, wire::kSequence);
  if (!sequence || (trailing == Trailing::kRefused && outer.remaining() != 0)) return std::nullopt;

  BerReader reader(*sequence);
  ScopedPdu scoped;
  std::optional<std::string> engineId = readString(reader, kMaxEngineIdSize);
  std::optional<std::string> contextName = readString(reader, kMaxContextNameSize);
  if (!contextName) return std::nullopt;
  // Remembers where the PDU's tag starts, so the stored pdu holds the whole element: tag, length
  // and contents.
  const std::uint8_t* pduStart = reader.position();
  std::uint8_t tag = 0;
  if (!reader.readOctet(tag) || tag < kContextConstructedFirst || tag > kContextConstructedLast) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> length = readLength(reader);
  std::span<const std::uint8_t> contents;
  // The PDU must be the scoped SEQUENCE's last element, ending it exactly.
  if (!length || !reader.readOctets(*length, contents) || reader.remaining() != 0) {
    return std::nullopt;
  }
  scoped.contextEngineId = std::move(*engineId);
  scoped.contextName = std::move(*contextName);
  scoped.pdu.assign(pduStart, reader.position());
  return scoped;
}

EncodedUsmParameters encodeUsmParameters(const UsmParameters& parameters) {
  const std::uint32_t contentSize = tlvSize(size32(parameters.engineId.size())) +
                                    tlvSize(integerContentSize(parameters.engineBoots)) +
                                    tlvSize(integerContentSize(parameters.engineTime)) +
                                    tlvSize(size32(parameters.userName.size())) +
                                    tlvSize(size32(parameters.authParameters.size())) +
                                    tlvSize(size32(parameters.privParameters.size()));
  EncodedUsmParameters encoded;
  encoded.octets.resize(tlvSize(contentSize));
  BerCursor cursor(encoded.octets);
  cursor.putOctet(wire::kSequence);
  writeLength(cursor, contentSize);
  putString(cursor, bytesOf(parameters.engineId));
  putInteger(cursor, parameters.engineBoots);
  putInteger(cursor, parameters.engineTime);
  putString(cursor, bytesOf(parameters.userName));
  // authParameters is written by hand instead of through putString, so the offset of its contents
  // can be recorded between the length and the octets.
  cursor.putOctet(wire::kOctetString);
  writeLength(cursor, size32(parameters.authParameters.size()));
  encoded.authParametersOffset = offsetIn(encoded.octets, cursor.position());
  cursor.putOctets(bytesOf(parameters.authParameters));
  putString(cursor, bytesOf(parameters.privParameters));
  CFGSNAP_CHECK(cursor.remaining() == 0);
  return encoded;
}

std::optional<UsmParameters> decodeUsmParameters(std::span<const std::uint8_t> octets) {
  BerReader outer(octets);
  const std::optional<std::span<const std::uint8_t>> sequence = readElement(outer, wire::kSequence);
  if (!sequence || outer.remaining() != 0) return std::nullopt;

  BerReader reader(*sequence);
  UsmParameters parameters;
  std::optional<std::string> engineId = readString(reader, kMaxEngineIdSize);
  const std::optional<std::int32_t> boots = readInteger(reader, 0, kInt32Max);
  const std::optional<std::int32_t> time = readInteger(reader, 0, kInt32Max);
  std::optional<std::string> userName = readString(reader, kMaxUserNameSize);
  // authParameters is read as a raw span instead of through readString, so its position within
  // octets is known and can be stored below.
  const std::optional<std::span<const std::uint8_t>> auth =
      readElement(reader, wire::kOctetString);
  // An over-long authParameters fails the reader instead of returning at once.
  if (auth && auth->size() > kMaxAuthParametersSize) reader.fail();
  std::optional<std::string> priv = readString(reader, kMaxPrivParametersSize);
  if (!priv || reader.remaining() != 0) return std::nullopt;

  parameters.engineId = std::move(*engineId);
  parameters.engineBoots = *boots;
  parameters.engineTime = *time;
  parameters.userName = std::move(*userName);
  // auth points into octets, so this offset locates the authParameters contents in the received
  // encoding.
  parameters.authParametersOffset = offsetIn(octets, auth->data());
  parameters.authParameters.assign(auth->begin(), auth->end());
  parameters.privParameters = std::move(*priv);
  return parameters;
}

}  // namespace cfgsnap::snmp
