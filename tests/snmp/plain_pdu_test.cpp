// Tests of the PlainPdu codec: the error-status names, known octets of the
// SNMPv2c value types and PDU kinds, round trips of every value type and
// PDU kind through both message versions, the SNMPv1 octets against the
// object codec's, and the refusal of each class of malformed input without
// a read past its end.
#include "snmp/plain_pdu.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec_test_support.h"
#include "guarded_datagram.h"
#include "snmp/message.h"
#include "support/ber_builder.h"

namespace cfgsnap::snmp {
namespace {

using cfgsnap::testing::LengthForm;
using cfgsnap::testing::tlv;
using test::concat;
using test::hex;
using test::toHex;

using Octets = std::vector<std::uint8_t>;

// The OID TLV of kResultOid: 2B carries the first two arcs 1.3, and the eleven content octets give
// the length 0B.
const char* const kResultName = "06 0B 2B 06 01 04 01 09 05 01 05 05 00";
constexpr const char* kResultOid = "1.3.6.1.4.1.9.5.1.5.5.0";

// A varbind: a SEQUENCE holding the name TLV followed by the value TLV.
Octets binding(const Octets& name, const Octets& value) {
  return tlv(0x30, concat({name, value}));
}

// A PDU of the given tag, request-id 234, the given error fields and
// binding list contents.
Octets pduOctets(std::uint8_t tag, const Octets& listContents,
                 const char* fields = "02 02 00 EA 02 01 00 02 01 00") {
  // The default fields are request-id 234 (00 EA, a leading 00 because EA's high bit is set),
  // error-status 0 and error-index 0.
  return tlv(tag, concat({hex(fields), tlv(0x30, listContents)}));
}

// A community message: version octets, community "public", the PDU.
Octets messageOctets(const Octets& pdu, const char* version = "02 01 01") {
  // The default version octets 02 01 01 are the value 1, which decodes as kVersion2c; version 0
  // decodes as kVersion1.
  return tlv(0x30, concat({hex(version), hex("04 06 70 75 62 6C 69 63"), pdu}));
}

// A Response message holding one binding of the result object to `value`.
Octets responseWith(const Octets& value) {
  return messageOctets(pduOctets(0xA2, binding(hex(kResultName), value)));
}

std::optional<CommunityMessage> decodeExact(const Octets& octets) {
  // An exact-size heap copy: ASan sees a read one octet past the end.
  const Octets copy(octets);
  return decodeCommunityMessage(copy);
}

// Renders a value with its variant alternative, so a failed comparison names the type, and values
// that compare unequal across alternatives are easy to tell apart in the output.
std::string describe(const PlainValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, NullValue>) return "NULL";
        if constexpr (std::is_same_v<V, std::int32_t>) return "INTEGER " + std::to_string(v);
        if constexpr (std::is_same_v<V, std::string>) return "STRING '" + v + "'";
        if constexpr (std::is_same_v<V, OidValue>) return "OID " + v.dotted;
        if constexpr (std::is_same_v<V, IpAddressValue>) return "IpAddress";
        if constexpr (std::is_same_v<V, UnsignedValue>)
          return "unsigned tag " + std::to_string(v.tag) + " " + std::to_string(v.value);
        if constexpr (std::is_same_v<V, Counter64Value>) return "Counter64 " + std::to_string(v.value);
        if constexpr (std::is_same_v<V, ExceptionValue>)
          return "exception " + std::to_string(static_cast<int>(v));
        if constexpr (std::is_same_v<V, OtherValue>) return "other tag " + std::to_string(v.tag);
      },
      value);
}

// Statuses 0 through 18 have names; 19, negative values and both int32 extremes give the empty
// string.
TEST(ErrorStatusNameTest, NamesEveryRfc3416StatusAndNothingElse) {
  const std::vector<std::pair<std::int32_t, std::string_view>> rows = {
      {0, "noError"},           {1, "tooBig"},
      {2, "noSuchName"},        {3, "badValue"},
      {4, "readOnly"},          {5, "genErr"},
      {6, "noAccess"},          {7, "wrongType"},
      {8, "wrongLength"},       {9, "wrongEncoding"},
      {10, "wrongValue"},       {11, "noCreation"},
      {12, "inconsistentValue"}, {13, "resourceUnavailable"},
      {14, "commitFailed"},     {15, "undoFailed"},
      {16, "authorizationError"}, {17, "notWritable"},
      {18, "inconsistentName"}, {19, ""},
      {-1, ""},                 {INT32_MIN, ""},
      {INT32_MAX, ""},
  };
  for (const auto& [status, name] : rows) {
    SCOPED_TRACE(status);
    EXPECT_EQ(errorStatusName(status), name);
  }
  // The named constants must map to the same names as their numbers.
  EXPECT_EQ(errorStatusName(kNoSuchName), "noSuchName");
  EXPECT_EQ(errorStatusName(kNoCreation), "noCreation");
  EXPECT_EQ(errorStatusName(kNotWritable), "notWritable");
}

// ---- Known octets ----

struct ValueRow {
  const char* label;
  PlainValue value;
  const char* octets;
};

// Built once and shared by two tests. Worked cases: 128 needs 00 80 because 80 alone is negative;
// -129 is FF 7F; an unsigned 0xFFFFFFFF takes a leading 00, making 5 content octets; 2.100.3 has
// first sub-identifier 2*40+100 = 180, which splits into base-128 groups 81 34; an Opaque is kept
// only by its tag.
const std::vector<ValueRow>& valueRows() {
  static const std::vector<ValueRow> rows = {
      {"NULL", NullValue{}, "05 00"},
      {"INTEGER 0", std::int32_t{0}, "02 01 00"},
      {"INTEGER 127", std::int32_t{127}, "02 01 7F"},
      {"INTEGER 128", std::int32_t{128}, "02 02 00 80"},
      {"INTEGER -1", std::int32_t{-1}, "02 01 FF"},
      {"INTEGER -129", std::int32_t{-129}, "02 02 FF 7F"},
      {"INTEGER max", std::int32_t{INT32_MAX}, "02 04 7F FF FF FF"},
      {"INTEGER min", std::int32_t{INT32_MIN}, "02 04 80 00 00 00"},
      {"OCTET STRING", std::string("ab\0c", 4), "04 04 61 62 00 63"},
      {"empty OCTET STRING", std::string(), "04 00"},
      {"OID", OidValue{"1.3.6.1.6.3.15.1.1.4.0"}, "06 0A 2B 06 01 06 03 0F 01 01 04 00"},
      {"OID with a 32-bit arc", OidValue{"1.3.4294967295"}, "06 06 2B 8F FF FF FF 7F"},
      {"OID 2.100.3: first sub-identifier of two octets", OidValue{"2.100.3"}, "06 03 81 34 03"},
      {"IpAddress", IpAddressValue{{10, 1, 2, 3}}, "40 04 0A 01 02 03"},
      {"Counter32 0", UnsignedValue{0x41, 0}, "41 01 00"},
      {"Counter32 max, 00 in front", UnsignedValue{0x41, 0xFFFFFFFF}, "41 05 00 FF FF FF FF"},
      {"Gauge32 128", UnsignedValue{0x42, 128}, "42 02 00 80"},
      {"TimeTicks 100", UnsignedValue{0x43, 100}, "43 01 64"},
      {"Counter64 2^32", Counter64Value{0x100000000}, "46 05 01 00 00 00 00"},
      {"Counter64 max", Counter64Value{UINT64_MAX}, "46 09 00 FF FF FF FF FF FF FF FF"},
      {"noSuchObject", ExceptionValue::kNoSuchObject, "80 00"},
      {"noSuchInstance", ExceptionValue::kNoSuchInstance, "81 00"},
      {"endOfMibView", ExceptionValue::kEndOfMibView, "82 00"},
      {"Opaque kept by its tag", OtherValue{0x44}, "44 00"},
  };
  return rows;
}

// Each value, put in a Response with request-id 234, must encode to the built octets and decode
// back to an equal PDU of the same alternative.
TEST(PlainPduCodecTest, EachValueTypeHasItsKnownOctetsBothWays) {
  for (const ValueRow& row : valueRows()) {
    SCOPED_TRACE(row.label);
    // Fields in order: tag, request-id, error-status, error-index, bindings.
    PlainPdu pdu{kResponseTag, 234, 0, 0, {{kResultOid, row.value}}};
    const Octets expected = pduOctets(0xA2, binding(hex(kResultName), hex(row.octets)));
    EXPECT_EQ(toHex(encodePdu(pdu)), toHex(expected));
    const std::optional<PlainPdu> decoded = decodePdu(expected);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->bindings.size(), 1u);
    EXPECT_EQ(describe(decoded->bindings[0].value), describe(row.value));
    EXPECT_EQ(*decoded, pdu);
  }
}

// One PDU carries every value row and goes through all eight PlainPdu kinds in both versions,
// alone and inside a community message.
TEST(PlainPduCodecTest, EveryPduKindRoundTripsThroughBothCommunityVersions) {
  std::vector<PlainBinding> all;
  for (const ValueRow& row : valueRows()) all.push_back({kResultOid, row.value});
  const std::vector<std::uint8_t> tags = {kGetRequestTag,     kGetNextRequestTag, kResponseTag,
                                          kSetRequestTag,     kGetBulkRequestTag, kInformRequestTag,
                                          kTrapV2Tag,         kReportTag};
  for (const std::uint8_t tag : tags) {
    for (const std::int32_t version : {kVersion1, kVersion2c}) {
      SCOPED_TRACE(::testing::Message() << "tag " << int{tag} << " version " << version);
      // GetBulk carries non-repeaters and max-repetitions in the error fields.
      const PlainPdu pdu{tag, -5, 3, 40, all};
      const Octets pduOnly = encodePdu(pdu);
      EXPECT_EQ(decodePdu(pduOnly), pdu);
      const Octets message = encodeCommunityMessage(version, "c0mmun1ty", pdu);
      const std::optional<CommunityMessage> decoded = decodeExact(message);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->version, version);
      EXPECT_EQ(decoded->community, "c0mmun1ty");
      EXPECT_EQ(decoded->pdu, pdu);
      // The message is SEQUENCE { version, community, the PDU's own octets }.
      const Octets tail(message.end() - static_cast<std::ptrdiff_t>(pduOnly.size()), message.end());
      EXPECT_EQ(toHex(tail), toHex(pduOnly));
    }
  }
}

TEST(PlainPduCodecTest, GetBulkAndReportOfAnSnmpV2cAgentDecode) {
  const Octets bulk = messageOctets(
      pduOctets(0xA5, binding(hex("06 08 2B 06 01 02 01 02 02 01"), hex("05 00")),
                "02 01 07 02 01 00 02 01 0A"));
  // The request-id here is 7, and max-repetitions 10 is the octet 0A.
  std::optional<CommunityMessage> message = decodeExact(bulk);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->version, kVersion2c);
  EXPECT_EQ(message->pdu.tag, kGetBulkRequestTag);
  EXPECT_EQ(message->pdu.errorStatus, 0);  // non-repeaters
  EXPECT_EQ(message->pdu.errorIndex, 10);  // max-repetitions
  ASSERT_EQ(message->pdu.bindings.size(), 1u);
  EXPECT_EQ(message->pdu.bindings[0].oid, "1.3.6.1.2.1.2.2.1");

  // usmStatsUnknownEngineIDs.0 = Counter32 1, as an SNMPv3 discovery Report
  // carries it inside its scoped PDU.
  const Octets report = pduOctets(
      0xA8, binding(hex("06 0A 2B 06 01 06 03 0F 01 01 04 00"), hex("41 01 01")));
  // decodePdu takes the PDU octets with no message around them.
  const std::optional<PlainPdu> pdu = decodePdu(report);
  ASSERT_TRUE(pdu.has_value());
  EXPECT_EQ(pdu->tag, kReportTag);
  ASSERT_EQ(pdu->bindings.size(), 1u);
  EXPECT_EQ(pdu->bindings[0].oid, "1.3.6.1.6.3.15.1.1.4.0");
  EXPECT_EQ(pdu->bindings[0].value, PlainValue(UnsignedValue{0x41, 1}));
}

// ---- SNMPv1 octets against the object codec ----

// The same content through SnmpMessage, the way cfgsnap builds it.
Octets objectCodecMessage(std::uint32_t pduType, std::string_view community, std::int32_t requestId,
                          const std::vector<PlainBinding>& bindings) {
  // Only strings, int32 values, OIDs and addresses are converted to object-codec values; any other
  // alternative, such as the poll row's NullValue, is appended with value left empty.
  SnmpMessage message(pduType, 0);
  message.setCommunity(community);
  message.setRequestId(requestId);
  for (const PlainBinding& b : bindings) {
    std::unique_ptr<SnmpValue> value;
    if (const auto* text = std::get_if<std::string>(&b.value)) {
      value = std::make_unique<SnmpString>(*text);
    } else if (const auto* n = std::get_if<std::int32_t>(&b.value)) {
      value = std::make_unique<SnmpInteger>(*n);
    } else if (const auto* oid = std::get_if<OidValue>(&b.value)) {
      value = std::make_unique<SnmpOid>(oid->dotted);
    } else if (const auto* address = std::get_if<IpAddressValue>(&b.value)) {
      std::string dotted;
      for (std::uint8_t octet : address->octets) {
        if (!dotted.empty()) dotted += '.';
        dotted += std::to_string(octet);
      }
      value = std::make_unique<SnmpIpAddress>(dotted);
    }
    message.appendBinding(b.oid, std::move(value));
  }
  return encodeMessage(message);
}

// The version-1 encoding must match the object codec octet for octet, including long-form lengths,
// strings over 65535 octets and dotted text that is not well-formed.
TEST(PlainPduCodecTest, Version1RequestsAreTheObjectCodecsOctets) {
  struct Row {
    const char* label;
    std::uint8_t tag;
    std::string community;
    std::int32_t requestId;
    std::vector<PlainBinding> bindings;
  };
  // 300 octets needs a long-form length, and 70000 passes the 65535-octet limit at which strings
  // are cut.
  const std::string longText(300, 'x');
  const std::string cutText(70000, 'y');
  const std::vector<Row> rows = {
      {"TFTP group SetRequest", kSetRequestTag, "", 123,
       {{"1.3.6.1.4.1.9.5.1.5.1.0", std::string("10.0.0.5")},
        {"1.3.6.1.4.1.9.5.1.5.2.0", std::string("sw1.cfg")},
        {"1.3.6.1.4.1.9.5.1.5.3.0", std::int32_t{1}},
        {"1.3.6.1.4.1.9.5.1.5.4.0", std::int32_t{3}}}},
      {"poll", kGetRequestTag, "private", 234, {{kResultOid, NullValue{}}}},
      {"long texts: lengths in the long form", kSetRequestTag, std::string(127, 'c'), 123,
       {{"1.3.6.1.4.1.9.5.1.5.1.0", longText}, {"1.3.6.1.4.1.9.5.1.5.2.0", std::string(126, 'f')}}},
      {"a file name over 65535 octets is cut as SnmpString cuts it", kSetRequestTag, "rw", 123,
       {{"1.3.6.1.4.1.9.5.1.5.2.0", cutText}}},
      {"copy-table row with an address and a large index", kSetRequestTag, "rw", 7,
       {{"1.3.6.1.4.1.9.9.96.1.1.1.1.2.2147483647", std::int32_t{1}},
        {"1.3.6.1.4.1.9.9.96.1.1.1.1.5.2147483647", IpAddressValue{{192, 0, 2, 9}}},
        {"1.3.6.1.4.1.9.9.96.1.1.1.1.14.2147483647", std::int32_t{4}}}},
      {"negative request-id and values", kGetRequestTag, "x", -2, {{"1.3.6.1", std::int32_t{-300}}}},
      {"dotted text that is not well-formed converts as SnmpOid converts it", kGetRequestTag, "x", 1,
       {{".1.3..6.x1.99999999999", NullValue{}}, {"", NullValue{}}, {"7", OidValue{"1.3.-2"}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const PlainPdu pdu{row.tag, row.requestId, 0, 0, row.bindings};
    EXPECT_EQ(toHex(encodeCommunityMessage(kVersion1, row.community, pdu)),
              toHex(objectCodecMessage(row.tag, row.community, row.requestId, row.bindings)));
  }
}

// A 65540-octet community must encode as the object codec encodes it and decode back 65535 octets
// long.
TEST(PlainPduCodecTest, ACommunityOver65535OctetsIsCutAsTheObjectCodecCutsIt) {
  const std::string community(65540, 'k');
  const PlainPdu pdu{kGetRequestTag, 234, 0, 0, {{kResultOid, NullValue{}}}};
  const Octets octets = encodeCommunityMessage(kVersion1, community, pdu);
  EXPECT_EQ(toHex(octets), toHex(objectCodecMessage(kGetRequestTag, community, 234, pdu.bindings)));
  const std::optional<CommunityMessage> decoded = decodeExact(octets);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->community.size(), 65535u);
}

// ---- Decoding: forms that are accepted ----

TEST(PlainPduDecodeTest, AcceptsTheBerFormsAgentsSend) {
  struct Row {
    const char* label;
    Octets datagram;
    PlainValue value;
  };
  const LengthForm twoOctets = cfgsnap::testing::kTwoOctetLengths;
  // Agents may send non-minimal or unpadded forms: 00 00 00 02 is 2, FF FF is -1, a four-octet FF
  // FF FF FF Counter32 is 0xFFFFFFFF, and a Gauge32 of 80 is 128, not negative.
  const std::vector<Row> rows = {
      {"non-minimal INTEGER", responseWith(hex("02 04 00 00 00 02")), std::int32_t{2}},
      {"non-minimal negative INTEGER", responseWith(hex("02 02 FF FF")), std::int32_t{-1}},
      {"Counter32 without the 00 in front", responseWith(hex("41 04 FF FF FF FF")),
       UnsignedValue{0x41, 0xFFFFFFFF}},
      {"Gauge32 of one octet with its high bit set", responseWith(hex("42 01 80")),
       UnsignedValue{0x42, 0x80}},
      {"Counter64 without the 00 in front", responseWith(hex("46 08 80 00 00 00 00 00 00 01")),
       Counter64Value{0x8000000000000001}},
      {"OID value 0.0", responseWith(hex("06 01 00")), OidValue{"0.0"}},
      {"OID value with 128 arcs",
       responseWith(concat({hex("06 7F 2B"), Octets(126, 0x01)})),
       OidValue{"1.3" + [] {
                  std::string s;
                  for (int i = 0; i < 126; ++i) s += ".1";
                  return s;
                }()}},
      {"Opaque", responseWith(hex("44 02 41 42")), OtherValue{0x44}},
      {"a constructed value kept by its tag", responseWith(hex("30 03 02 01 01")),
       OtherValue{0x30}},
      {"every length in the two-octet long form",
       tlv(0x30,
           concat({tlv(0x02, hex("01"), twoOctets), tlv(0x04, hex("70"), twoOctets),
                   tlv(0xA2,
                       concat({tlv(0x02, hex("05"), twoOctets), tlv(0x02, hex("00"), twoOctets),
                               tlv(0x02, hex("00"), twoOctets),
                               tlv(0x30,
                                   tlv(0x30,
                                       concat({tlv(0x06, hex("2B 06"), twoOctets),
                                               tlv(0x02, hex("09"), twoOctets)}),
                                       twoOctets),
                                   twoOctets)}),
                       twoOctets)}),
           twoOctets),
       std::int32_t{9}},
  };
  // Each datagram must decode to a single binding equal to the expected value and of the same
  // alternative.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::optional<CommunityMessage> message = decodeExact(row.datagram);
    ASSERT_TRUE(message.has_value()) << toHex(row.datagram);
    ASSERT_EQ(message->pdu.bindings.size(), 1u);
    EXPECT_EQ(describe(message->pdu.bindings[0].value), describe(row.value));
    EXPECT_EQ(message->pdu.bindings[0].value, row.value);
  }
}

// Version 02 01 00 decodes as kVersion1, the three community octets include 00 and FF, and an
// empty binding list is accepted.
TEST(PlainPduDecodeTest, AnEmptyBindingListAndACommunityWithAnyOctetsDecode) {
  const Octets datagram =
      tlv(0x30, concat({hex("02 01 00 04 03 00 FF 0A"), pduOctets(0xA2, {})}));
  const std::optional<CommunityMessage> message = decodeExact(datagram);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->version, kVersion1);
  EXPECT_EQ(message->community, std::string("\0\xFF\n", 3));
  EXPECT_TRUE(message->pdu.bindings.empty());
  EXPECT_EQ(message->pdu.requestId, 234);
}

// ---- Decoding: one test per class of malformed input ----

void expectRefused(const std::vector<std::pair<const char*, Octets>>& rows) {
  // Each datagram goes through decodeExact, so a read one octet past its end is seen as well as
  // the refusal.
  for (const auto& [label, datagram] : rows) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(decodeExact(datagram).has_value()) << toHex(datagram);
  }
}

// A Response with INTEGER 2, built once; its last two octets are the value's length 01 and its
// content 02.
const Octets& goodMessage() {
  static const Octets octets = responseWith(hex("02 01 02"));
  return octets;
}

TEST(PlainPduMalformedTest, EveryProperPrefixIsRefusedWithoutAReadPastItsEnd) {
  const PlainPdu pdu{kResponseTag, 1, 0, 0,
                     {{kResultOid, Counter64Value{5}}, {kResultOid, ExceptionValue::kEndOfMibView}}};
  const Octets whole = encodeCommunityMessage(kVersion2c, "public", pdu);
  const Octets pduOnly = encodePdu(pdu);
  ASSERT_TRUE(decodeExact(whole).has_value());
  ASSERT_TRUE(decodePdu(pduOnly).has_value());
  // Sizes run from 0 to one less than the whole message; PDU prefixes are tried only while shorter
  // than the PDU's own encoding.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    // The octets after the prefix sit on a page the test may not read.
    const test::GuardedDatagram guarded(whole, size);
    EXPECT_FALSE(decodeCommunityMessage(guarded.octets().first(size)).has_value());
    if (size < pduOnly.size()) {
      const test::GuardedDatagram guardedPdu(pduOnly, size);
      EXPECT_FALSE(decodePdu(guardedPdu.octets().first(size)).has_value());
    }
  }
}

// "30 82 00" announces two length octets and gives one; in the last row the binding's value has
// tag 04 and then nothing, so its length octet is missing.
TEST(PlainPduMalformedTest, TruncatedLengthOctets) {
  expectRefused({
      {"message length 82 with one octet", hex("30 82 00")},
      {"long form with no octets at all", hex("30 81")},
      {"value length cut", messageOctets(pduOctets(0xA2, hex("30 04 06 01 2B 04")))},
  });
}

TEST(PlainPduMalformedTest, LengthPastTheEnd) {
  Octets messageTooLong = goodMessage();
  // The message is short enough for a short-form length, so octet 1 is the whole length, and
  // adding 1 claims an octet the datagram lacks.
  messageTooLong[1] += 1;
  Octets valueTooLong = goodMessage();
  valueTooLong[valueTooLong.size() - 2] = 0x02;  // INTEGER length 2, one octet left
  // In the binding-list row the list claims 5 octets but only 30 03 remain in the PDU; in the last
  // row a length of FF FF FF FF is followed by one octet.
  expectRefused({
      {"message length one past the datagram", messageTooLong},
      {"value length past its binding", valueTooLong},
      {"binding list length past the PDU",
       messageOctets(tlv(0xA2, concat({hex("02 01 01 02 01 00 02 01 00 30 05 30 03")})))},
      {"four-octet length near 2^32", responseWith(hex("04 84 FF FF FF FF 41"))},
  });
}

// The five-octet row carries the correct length value, but spread over five length octets, which
// must still be refused.
TEST(PlainPduMalformedTest, IndefiniteAndOverlongLengthForms) {
  expectRefused({
      {"indefinite message length",
       concat({hex("30 80"), Octets(goodMessage().begin() + 2, goodMessage().end()), hex("00 00")})},
      {"indefinite value length", responseWith(hex("02 80 01 00 00"))},
      {"five length octets",
       concat({hex("30 85 00 00 00 00"), Octets(1, goodMessage()[1]),
               Octets(goodMessage().begin() + 2, goodMessage().end())})},
  });
}

// One stray octet is added at each level of nesting, from after the whole message down to inside a
// single binding.
TEST(PlainPduMalformedTest, TrailingOctetsAtEveryLevel) {
  expectRefused({
      {"after the message", concat({goodMessage(), hex("00")})},
      {"inside the message after the PDU",
       tlv(0x30, concat({hex("02 01 01 04 00"), pduOctets(0xA2, {}), hex("00")}))},
      {"inside the PDU after the binding list",
       messageOctets(tlv(0xA2, hex("02 01 01 02 01 00 02 01 00 30 00 05 00")))},
      {"inside a binding after its value",
       messageOctets(pduOctets(0xA2, tlv(0x30, concat({hex(kResultName), hex("05 00 05 00")}))))},
      {"inside the binding list after a binding",
       messageOctets(pduOctets(0xA2, concat({binding(hex(kResultName), hex("05 00")), hex("05")})))},
  });
  Octets pdu = pduOctets(0xA2, {});
  pdu.push_back(0);
  // decodePdu must also refuse an octet after the PDU.
  EXPECT_FALSE(decodePdu(pdu).has_value()) << "a PDU followed by an octet";
}

// The SNMPv1 Trap tag A4 is refused here, as are A9 and 30; 5F and BF have all five low tag bits
// set, which is the high tag number form.
TEST(PlainPduMalformedTest, WrongTags) {
  expectRefused({
      {"message tag 31", concat({hex("31"), Octets(goodMessage().begin() + 1, goodMessage().end())})},
      {"version as OCTET STRING", messageOctets(pduOctets(0xA2, {}), "04 01 01")},
      {"community as INTEGER",
       tlv(0x30, concat({hex("02 01 01 02 01 00"), pduOctets(0xA2, {})}))},
      {"request-id as OCTET STRING",
       messageOctets(pduOctets(0xA2, {}, "04 01 01 02 01 00 02 01 00"))},
      {"binding list tag 31", messageOctets(tlv(0xA2, hex("02 01 01 02 01 00 02 01 00 31 00")))},
      {"binding tag 31",
       messageOctets(pduOctets(0xA2, tlv(0x31, concat({hex(kResultName), hex("05 00")}))))},
      {"binding name as OCTET STRING", messageOctets(pduOctets(0xA2, binding(hex("04 01 2B"), hex("05 00"))))},
      {"SNMPv1 Trap PDU", messageOctets(pduOctets(0xA4, {}))},
      {"PDU tag A9", messageOctets(pduOctets(0xA9, {}))},
      {"PDU tag 30", messageOctets(pduOctets(0x30, {}))},
      {"value with a high tag number", responseWith(hex("5F 01 00"))},
      {"PDU with a high tag number", messageOctets(pduOctets(0xBF, {}))},
  });
}

// Integers longer than four octets are refused even with a leading 00, unlike Counter32, which
// takes a fifth octet only when it is 00; empty contents are refused for each integer type.
TEST(PlainPduMalformedTest, OversizedOrEmptyIntegers) {
  expectRefused({
      {"INTEGER of five octets", responseWith(hex("02 05 00 FF FF FF FF"))},
      {"INTEGER of nine octets", responseWith(hex("02 09 01 02 03 04 05 06 07 08 09"))},
      {"INTEGER with no octets", responseWith(hex("02 00"))},
      {"request-id of five octets", messageOctets(pduOctets(0xA2, {}, "02 05 01 00 00 00 00 02 01 00 02 01 00"))},
      {"error-status with no octets", messageOctets(pduOctets(0xA2, {}, "02 01 01 02 00 02 01 00"))},
      {"Counter32 of five octets without 00", responseWith(hex("41 05 01 00 00 00 00"))},
      {"Counter32 of six octets", responseWith(hex("41 06 00 00 FF FF FF FF"))},
      {"TimeTicks with no octets", responseWith(hex("43 00"))},
      {"Counter64 of nine octets without 00", responseWith(hex("46 09 01 00 00 00 00 00 00 00 00"))},
      {"Counter64 of ten octets", responseWith(hex("46 0A 00 00 00 00 00 00 00 00 00 01"))},
  });
}

// 06 81 80 gives 128 content octets: 2B and then 127 arcs of 01, one arc over the 128 accepted
// above.
TEST(PlainPduMalformedTest, BadObjectIdentifiers) {
  const Octets tooManyArcs = concat({hex("06 81 80 2B"), Octets(127, 0x01)});
  expectRefused({
      {"empty name", messageOctets(pduOctets(0xA2, binding(hex("06 00"), hex("05 00"))))},
      {"name ends inside a sub-identifier",
       messageOctets(pduOctets(0xA2, binding(hex("06 03 2B 86 F7"), hex("05 00"))))},
      {"arc over 32 bits",
       messageOctets(pduOctets(0xA2, binding(hex("06 07 2B 90 80 80 80 80 00"), hex("05 00"))))},
      {"sub-identifier starting 80",
       messageOctets(pduOctets(0xA2, binding(hex("06 03 2B 80 01"), hex("05 00"))))},
      {"first sub-identifier starting 80",
       messageOctets(pduOctets(0xA2, binding(hex("06 02 80 2B"), hex("05 00"))))},
      {"129 arcs", messageOctets(pduOctets(0xA2, binding(tooManyArcs, hex("05 00"))))},
      {"OID value cut inside a sub-identifier", responseWith(hex("06 02 2B 81"))},
  });
}

// NULL and the three exceptions must have zero-length contents.
TEST(PlainPduMalformedTest, ExceptionsAndNullWithContents) {
  expectRefused({
      {"noSuchObject with contents", responseWith(hex("80 01 00"))},
      {"noSuchInstance with contents", responseWith(hex("81 01 00"))},
      {"endOfMibView with contents", responseWith(hex("82 02 41 42"))},
      {"NULL with contents", responseWith(hex("05 02 41 42"))},
  });
}

// An IpAddress must be exactly four octets.
TEST(PlainPduMalformedTest, IpAddressOfOtherThanFourOctets) {
  expectRefused({
      {"three octets", responseWith(hex("40 03 0A 01 01"))},
      {"six octets", responseWith(hex("40 06 0A 01 01 01 02 03"))},
      {"sixteen octets", responseWith(concat({hex("40 10"), Octets(16, 0x20)}))},
  });
}

TEST(PlainPduMalformedTest, VersionsOtherThanOneAndTwoC) {
  // Versions 2, 3, 255, the int32 maximum and 256 are all refused.
  for (const char* version : {"02 01 02", "02 01 03", "02 01 FF", "02 04 7F FF FF FF", "02 02 01 00"}) {
    SCOPED_TRACE(version);
    EXPECT_FALSE(decodeExact(messageOctets(pduOctets(0xA2, {}), version)).has_value());
  }
  // The same message with versions 0 and 1 does decode.
  EXPECT_TRUE(decodeExact(messageOctets(pduOctets(0xA2, {}), "02 01 00")).has_value());
  EXPECT_TRUE(decodeExact(messageOctets(pduOctets(0xA2, {}), "02 01 01")).has_value());
}

// Too short to hold the message's three parts; decodePdu also refuses empty input and an empty A2.
TEST(PlainPduMalformedTest, EmptyAndTinyInputs) {
  expectRefused({
      {"empty", {}},
      {"one octet", hex("30")},
      {"empty SEQUENCE", hex("30 00")},
      {"SEQUENCE of a version alone", hex("30 03 02 01 01")},
  });
  EXPECT_FALSE(decodePdu({}).has_value());
  EXPECT_FALSE(decodePdu(hex("A2 00")).has_value());
}

}  // namespace
}  // namespace cfgsnap::snmp
