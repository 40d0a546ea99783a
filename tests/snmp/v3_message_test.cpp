/*
 * Tests the SNMPv3 message, USM security-parameter and ScopedPDU codecs against datagrams built
 * element by element with the BER builder, not with the codec under test. Parts keeps each element
 * of one message as its own octets. A test or table row replaces one element, and usm(), scoped()
 * and datagram() then rebuild every enclosing length around it. The tests decode and re-encode
 * both the plaintext and encrypted forms, and check that the reported offsets find the digest
 * field. They also refuse malformed and truncated input and check that integers take their
 * shortest form.
 */
#include "snmp/v3_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "snmp/codec_test_support.h"
#include "support/ber_builder.h"

namespace cfgsnap::snmp {
namespace {

using cfgsnap::testing::kTwoOctetLengths;
using cfgsnap::testing::Octets;
using cfgsnap::testing::tlv;
using test::concat;
using test::hex;
using test::toHex;

// Tag 0x02 is the BER INTEGER; contents go in as given, so rows can write negative, empty or
// over-long integers.
Octets integer(const Octets& contents) { return tlv(0x02, contents); }
// Tag 0x04 is the BER OCTET STRING.
Octets string(const Octets& contents) { return tlv(0x04, contents); }
// The characters become the contents with no terminator, so text("") is the element 04 00.
Octets text(const std::string& value) { return string(Octets(value.begin(), value.end())); }

// A 13-octet engine ID, used both for the USM engine ID and the context engine ID.
const Octets kEngine = hex("80 00 1F 88 80 59 DC 48 61 45 A2 63 22");
// An element with tag 0xA0 and 11 content octets: three one-octet integers and an empty SEQUENCE.
const Octets kGetPdu = hex("A0 0B 02 01 2A 02 01 00 02 01 00 30 00");

// The pieces of one authPriv-shaped message, each replaceable by a row.
struct Parts {
  Octets version = integer({0x03});
  Octets msgId = integer({0x12, 0x34});
  // 00 FF E3 is 65507; the leading zero keeps FF from making the value negative.
  Octets maxSize = integer({0x00, 0xFF, 0xE3});
  // One flags octet, 0x07.
  Octets flags = string({0x07});
  Octets model = integer({0x03});
  Octets engineId = string(kEngine);
  Octets boots = integer({0x05});
  // 01 00 is 256.
  Octets time = integer({0x01, 0x00});
  Octets user = text("backup");
  // 24 zero octets that stand for the digest; the first test finds them by offset alone.
  Octets auth = string(Octets(24, 0x00));
  Octets priv = string(hex("00 00 00 00 00 00 00 01"));
  // Empty by default; a row puts an element here to follow the privacy parameters.
  Octets usmTail;  // after the privacy parameters
  Octets contextEngine = string(kEngine);
  Octets contextName = text("");
  Octets pdu = kGetPdu;
  Octets scopedTail;  // after the PDU, inside the ScopedPDU
  // When set, datagram() puts an octet string where the ScopedPDU would go.
  bool encrypted = false;
  Octets messageTail;  // after msgData, inside the message
  Octets datagramTail;  // after the message

  // The USM SEQUENCE in field order; datagram() wraps this whole SEQUENCE, tag and length
  // included, in an octet string.
  Octets usm() const {
    return tlv(0x30, concat({engineId, boots, time, user, auth, priv, usmTail}));
  }
  Octets scoped() const { return tlv(0x30, concat({contextEngine, contextName, pdu, scopedTail})); }
  // Message SEQUENCE of version, header SEQUENCE, wrapped USM, data and messageTail, with
  // datagramTail outside it.
  Octets datagram() const {
    // Four arbitrary octets, which the decoder must hand back without looking inside.
    const Octets data = encrypted ? string(hex("DE AD BE EF")) : scoped();
    return concat({tlv(0x30, concat({version, tlv(0x30, concat({msgId, maxSize, flags, model})),
                                     string(usm()), data, messageTail})),
                   datagramTail});
  }
};

TEST(V3MessageTest, EncodesWhatItDecodesAndFindsTheDigestField) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plaintext");
    Parts parts;
    parts.encrypted = encrypted;
    const Octets datagram = parts.datagram();

    const std::optional<V3Message> message = decodeV3Message(datagram);
    ASSERT_TRUE(message);
    // msgID 0x1234, msgMaxSize 65507 from 00 FF E3, flags 0x07 and model 3.
    EXPECT_EQ(message->header, (V3Header{0x1234, 65507, 0x07, 3}));
    // securityParameters holds the octet string's contents, which is the entire USM SEQUENCE.
    EXPECT_EQ(toHex(message->securityParameters), toHex(parts.usm()));
    // Exactly one of the two forms of msgData is set, chosen by the outer element's tag.
    ASSERT_EQ(message->scopedPdu.has_value(), !encrypted);
    ASSERT_EQ(message->encryptedPdu.has_value(), encrypted);
    if (encrypted) {
      EXPECT_EQ(toHex(*message->encryptedPdu), "DE AD BE EF");
    }

    const std::optional<UsmParameters> usm = decodeUsmParameters(message->securityParameters);
    ASSERT_TRUE(usm);
    EXPECT_EQ(usm->engineId, std::string(kEngine.begin(), kEngine.end()));
    EXPECT_EQ(usm->engineBoots, 5);
    EXPECT_EQ(usm->engineTime, 256);
    EXPECT_EQ(usm->userName, "backup");
    EXPECT_EQ(usm->authParameters, std::string(24, '\0'));
    // The explicit length 8 keeps the embedded zero octets in the string.
    EXPECT_EQ(usm->privParameters, std::string("\0\0\0\0\0\0\0\1", 8));

    // The digest field, located by offsets alone, is where the zeros are.
    const std::size_t digestAt = message->securityParametersOffset + usm->authParametersOffset;
    // The datagram offset of the digest is the USM's offset in the datagram plus the digest
    // contents' offset in the USM.
    Octets marked = datagram;
    // Only content octets change, so every length stays valid; a wrong offset would leave zeros in
    // the digest or corrupt the user name.
    for (std::size_t i = 0; i < 24; ++i) marked[digestAt + i] = 0xEE;
    // The marked datagram is decoded again from scratch, so the offsets are tested against the
    // wire octets.
    const std::optional<UsmParameters> markedUsm =
        decodeUsmParameters(decodeV3Message(marked)->securityParameters);
    ASSERT_TRUE(markedUsm);
    EXPECT_EQ(markedUsm->authParameters, std::string(24, '\xEE'));
    EXPECT_EQ(markedUsm->userName, "backup");

    // The encoders, sized first, give the same octets back.
    const EncodedUsmParameters usmOut = encodeUsmParameters(*usm);
    // The parts use shortest-form lengths and integers, so re-encoding the decoded USM must give
    // back the same octets.
    EXPECT_EQ(toHex(usmOut.octets), toHex(parts.usm()));
    EXPECT_EQ(usmOut.authParametersOffset, usm->authParametersOffset);
    // The MsgData kind chooses between writing the data as an octet string and writing the
    // ScopedPDU element as it is.
    const EncodedV3Message out = encodeV3Message(
        message->header, usmOut.octets,
        encrypted ? *message->encryptedPdu : *message->scopedPdu,
        encrypted ? MsgData::kEncrypted : MsgData::kPlaintext);
    EXPECT_EQ(toHex(out.octets), toHex(datagram));
    // With equal offsets, a digest written at securityParametersOffset + authParametersOffset in
    // the encoded octets lands in the digest field.
    EXPECT_EQ(out.securityParametersOffset, message->securityParametersOffset);
  }
}

TEST(V3MessageTest, ScopedPduRoundTripsAndPadIsIgnoredOnlyWhenAsked) {
  const Octets name = {'c', 't', 'x'};
  // Context engine ID, context name and an already encoded PDU, which goes in unchanged.
  const Octets scoped = encodeScopedPdu(kEngine, name, kGetPdu);
  EXPECT_EQ(toHex(scoped), toHex(tlv(0x30, concat({string(kEngine), string(name), kGetPdu}))));
  const std::optional<ScopedPdu> decoded = decodeScopedPdu(scoped);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->contextEngineId, std::string(kEngine.begin(), kEngine.end()));
  EXPECT_EQ(decoded->contextName, "ctx");
  EXPECT_EQ(toHex(decoded->pdu), toHex(kGetPdu));

  // Three octets after the SEQUENCE's end.
  const Octets padded = concat({scoped, hex("00 00 00")});
  // By default any octet after the ScopedPDU is refused.
  EXPECT_FALSE(decodeScopedPdu(padded));
  // Trailing::kIgnored decodes the first element and drops what follows it.
  const std::optional<ScopedPdu> unpadded = decodeScopedPdu(padded, Trailing::kIgnored);
  ASSERT_TRUE(unpadded);
  EXPECT_EQ(*unpadded, *decoded);
}

TEST(V3MessageTest, LongFormLengthsKeepTheDigestOffsetTrue) {
  // Another engine's encoder may write lengths in the long form.
  Parts parts;
  // The digest is 12 zero octets with its length written 82 00 0C instead of 0C.
  parts.auth = tlv(0x04, Octets(12, 0x00), kTwoOctetLengths);
  // Writing the engine ID's length as 82 00 0D instead of 0D adds two octets, which shifts the
  // digest offset.
  parts.engineId = tlv(0x04, kEngine, kTwoOctetLengths);
  const Octets usm = parts.usm();
  const std::optional<UsmParameters> decoded = decodeUsmParameters(usm);
  ASSERT_TRUE(decoded);
  // The four octets just before the digest contents are its tag and long-form length, 0x0C being
  // 12.
  EXPECT_EQ(toHex(std::span(usm).subspan(decoded->authParametersOffset - 4, 4)), "04 82 00 0C");
  EXPECT_EQ(decoded->authParameters, std::string(12, '\0'));
}

TEST(V3MessageTest, RefusesMalformedMessages) {
  struct Row {
    const char* name;
    void (*change)(Parts&);
  };
  // Each row breaks one element of an otherwise good message. FF is -1, 00 80 00 00 00 is 2^31 in
  // five octets, and 01 E3 is 483, one below SNMPv3's smallest msgMaxSize. A PDU length of 0x0C is
  // one more than its 11 content octets, so it reaches past the ScopedPDU.
  const Row rows[] = {
      {"version 1", [](Parts& p) { p.version = integer({0x01}); }},
      {"version as octet string", [](Parts& p) { p.version = string({0x03}); }},
      {"negative msgID", [](Parts& p) { p.msgId = integer({0xFF}); }},
      {"msgID of 5 octets", [](Parts& p) { p.msgId = integer({0x00, 0x80, 0, 0, 0}); }},
      {"msgID of no octets", [](Parts& p) { p.msgId = integer({}); }},
      {"msgMaxSize 483", [](Parts& p) { p.maxSize = integer({0x01, 0xE3}); }},
      {"msgFlags of 2 octets", [](Parts& p) { p.flags = string({0x07, 0x00}); }},
      {"msgFlags empty", [](Parts& p) { p.flags = string({}); }},
      {"security model 0", [](Parts& p) { p.model = integer({0x00}); }},
      {"element after msgData", [](Parts& p) { p.messageTail = integer({0x00}); }},
      {"octet after the message", [](Parts& p) { p.datagramTail = {0x00}; }},
      {"PDU tag 0xA9", [](Parts& p) { p.pdu[0] = 0xA9; }},
      {"PDU tag 0x30", [](Parts& p) { p.pdu[0] = 0x30; }},
      {"element after the PDU", [](Parts& p) { p.scopedTail = integer({0x00}); }},
      {"context engine ID of 33 octets", [](Parts& p) { p.contextEngine = string(Octets(33, 1)); }},
      {"context name as integer", [](Parts& p) { p.contextName = integer({0x00}); }},
      {"indefinite PDU length", [](Parts& p) { p.pdu[1] = 0x80; }},
      {"PDU length past the ScopedPDU", [](Parts& p) { p.pdu[1] = 0x0C; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Parts parts;
    row.change(parts);
    // Rebuilding from the parts fits every enclosing length to the changed element, so the changed
    // element is the only fault.
    const Octets datagram = parts.datagram();
    EXPECT_FALSE(decodeV3Message(datagram)) << toHex(datagram);
  }
}

TEST(V3MessageTest, RefusesMalformedSecurityParameters) {
  struct Row {
    const char* name;
    void (*change)(Parts&);
  };
  // 80 00 00 00 and FF are negative, 00 FF FF FF FF needs five octets, and setting priv to no
  // octets drops the privacy element entirely.
  const Row rows[] = {
      {"engine ID of 33 octets", [](Parts& p) { p.engineId = string(Octets(33, 1)); }},
      {"negative boots", [](Parts& p) { p.boots = integer({0x80, 0, 0, 0}); }},
      {"negative time", [](Parts& p) { p.time = integer({0xFF}); }},
      {"boots of 5 octets", [](Parts& p) { p.boots = integer({0x00, 0xFF, 0xFF, 0xFF, 0xFF}); }},
      {"user name of 33 octets", [](Parts& p) { p.user = string(Octets(33, 'u')); }},
      {"digest field of 49 octets", [](Parts& p) { p.auth = string(Octets(49, 0)); }},
      {"privacy field of 33 octets", [](Parts& p) { p.priv = string(Octets(33, 0)); }},
      {"privacy field missing", [](Parts& p) { p.priv = {}; }},
      {"element after privacy field", [](Parts& p) { p.usmTail = string({}); }},
      {"user name as integer", [](Parts& p) { p.user = integer({0x01}); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Parts parts;
    row.change(parts);
    const Octets usm = parts.usm();
    // The USM is judged alone, through the same octets the datagram wraps.
    EXPECT_FALSE(decodeUsmParameters(usm)) << toHex(usm);
    // The message around them is still well formed: judging them is the
    // security model's business.
    EXPECT_TRUE(decodeV3Message(parts.datagram()));
  }
  Parts parts;
  // One octet after the USM SEQUENCE is refused; decodeUsmParameters takes no Trailing choice.
  EXPECT_FALSE(decodeUsmParameters(concat({parts.usm(), {0x00}})));
}

TEST(V3MessageTest, EveryTruncationIsRefusedWithoutReadingPastIt) {
  for (const bool encrypted : {false, true}) {
    Parts parts;
    parts.encrypted = encrypted;
    const Octets datagram = parts.datagram();
    const Octets usm = parts.usm();
    // Every proper prefix, from no octets up to one octet short of the whole.
    for (std::size_t size = 0; size < datagram.size(); ++size) {
      SCOPED_TRACE(size);
      // Exact-size copies: the sanitizer build sees any read past them.
      const Octets prefix(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(size));
      // Each prefix is its own exact-size vector.
      EXPECT_FALSE(decodeV3Message(prefix));
      // Only prefixes shorter than the USM can be cut from it.
      if (size < usm.size()) {
        const Octets usmPrefix(usm.begin(), usm.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(decodeUsmParameters(usmPrefix));
        // Even with trailing octets ignored, a first element cut short must be refused.
        EXPECT_FALSE(decodeScopedPdu(usmPrefix, Trailing::kIgnored));
      }
    }
  }
}

TEST(V3MessageTest, IntegersTakeTheirShortestForm) {
  struct Row {
    std::int32_t value;
    const char* octets;
  };
  // 128 takes 00 80, because 80 alone would read as negative.
  const Row rows[] = {{0, "02 01 00"},
                      {127, "02 01 7F"},
                      {128, "02 02 00 80"},
                      {65535, "02 03 00 FF FF"},
                      {0x7FFFFFFF, "02 04 7F FF FF FF"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    UsmParameters parameters;
    parameters.engineBoots = row.value;
    const Octets encoded = encodeUsmParameters(parameters).octets;
    // Only engineBoots differs between rows, so the boots element is what is left after 4 leading
    // and 9 trailing octets.
    EXPECT_EQ(toHex(std::span(encoded).subspan(4, encoded.size() - 13)), row.octets);
    const std::optional<UsmParameters> back = decodeUsmParameters(encoded);
    ASSERT_TRUE(back);
    // The shortest form decodes back to the same value.
    EXPECT_EQ(back->engineBoots, row.value);
  }
}

}  // namespace
}  // namespace cfgsnap::snmp
