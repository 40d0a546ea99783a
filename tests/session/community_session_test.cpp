// Tests of CommunitySession: the datagram send() gives for each version,
// and a table of datagrams that arrive and the one action each gives.
#include "session/community_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "snmp/plain_pdu.h"
#include "support/ber_builder.h"
#include "support/hex_octets.h"

namespace cfgsnap::session {
namespace {

using cfgsnap::testing::concat;
using cfgsnap::testing::tlv;
using Octets = std::vector<std::uint8_t>;

// Parses spaced hex for the tables. A bad string fails the test and yields empty octets, so the
// case runs on and fails visibly rather than crashing.
Octets hex(std::string_view text) {
  std::optional<Octets> octets = cfgsnap::testing::parseHex(text);
  if (!octets) ADD_FAILURE() << "not hex: " << text;
  return octets.value_or(Octets{});
}

const TimePoint kNow{};
// A single binding as raw octets, which message() wraps in the binding list. The rows show it
// decodes to resultResponse()'s one binding, an integer 2.
const char* const kResultBinding =
    "30 10 06 0B 2B 06 01 04 01 09 05 01 05 05 00 02 01 02";

// A community message written out octet by octet: version octets,
// community, PDU tag, request-id 234, the error fields, one binding.
Octets message(const char* version, std::string_view community, std::uint8_t pduTag,
               const char* errors = "02 01 00 02 01 00") {
  // The errors argument is the error-status and error-index fields as raw octets, so rows can set
  // any values without an encoder.
  return tlv(0x30,
             concat({hex(version), tlv(0x04, Octets(community.begin(), community.end())),
                     tlv(pduTag, concat({hex("02 02 00 EA"), hex(errors),
                                         tlv(0x30, hex(kResultBinding))}))}));
}

// The PlainPdu that a message() with tag 0xA2 must decode to, carrying whichever error fields the
// row wrote.
snmp::PlainPdu resultResponse(std::int32_t errorStatus = 0, std::int32_t errorIndex = 0) {
  return {snmp::kResponseTag,
          234,
          errorStatus,
          errorIndex,
          {{"1.3.6.1.4.1.9.5.1.5.5.0", std::int32_t{2}}}};
}

TEST(CommunitySessionTest, SendGivesOneCommunityMessageOfItsVersion) {
  const snmp::PlainPdu poll{snmp::kGetRequestTag, 234, 0, 0,
                            {{"1.3.6.1.4.1.9.5.1.5.5.0", snmp::NullValue{}}}};
  // The two rows differ only in the value octet of the version field; the PDU octets are the same
  // for both versions.
  struct Row {
    std::int32_t version;
    const char* octets;
  };
  // The SNMPv1 row is cfgsnap's poll with community "public".
  const std::vector<Row> rows = {
      {snmp::kVersion1,
       "30 2A 02 01 00 04 06 70 75 62 6C 69 63 A0 1D 02 02 00 EA 02 01 00 02 01 00 30 11 30 0F 06 "
       "0B 2B 06 01 04 01 09 05 01 05 05 00 05 00"},
      {snmp::kVersion2c,
       "30 2A 02 01 01 04 06 70 75 62 6C 69 63 A0 1D 02 02 00 EA 02 01 00 02 01 00 30 11 30 0F 06 "
       "0B 2B 06 01 04 01 09 05 01 05 05 00 05 00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    CommunitySession session(row.version, "public");
    // send() returns actions instead of writing to a socket. A community session answers one
    // request with exactly one SendDatagram.
    const SessionActions actions = session.send(poll, kNow);
    ASSERT_EQ(actions.size(), 1u);
    const auto* send = std::get_if<SendDatagram>(&actions[0]);
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(send->octets, hex(row.octets));
    // The session keeps no state between requests: the next send is the same.
    EXPECT_EQ(std::get<SendDatagram>(session.send(poll, kNow).at(0)).octets, send->octets);
  }
}

// A datagram is delivered only when its version equals the session's and its PDU is a Response.
// The community is not checked, and a nonzero error status is still delivered. Any other tag or
// version, or an empty, cut, overlong or non-BER datagram, gives Unusable. Each arrival gives
// exactly one action.
TEST(CommunitySessionTest, EachArrivingDatagramGivesDeliverOrUnusable) {
  struct Row {
    const char* label;
    std::int32_t sessionVersion;
    Octets datagram;
    std::optional<snmp::PlainPdu> delivered;  // Nothing: Unusable.
  };
  // Both carry tag 0xA2, the Response, the one tag the table accepts.
  const Octets v1 = message("02 01 00", "public", 0xA2);
  const Octets v2c = message("02 01 01", "public", 0xA2);
  const std::vector<Row> rows = {
      {"v1 Response to a v1 session", snmp::kVersion1, v1, resultResponse()},
      {"v2c Response to a v2c session", snmp::kVersion2c, v2c, resultResponse()},
      {"a Response with another community is delivered all the same", snmp::kVersion2c,
       message("02 01 01", "other", 0xA2), resultResponse()},
      {"an SNMP error is delivered for the method to judge", snmp::kVersion1,
       message("02 01 00", "public", 0xA2, "02 01 02 02 01 01"), resultResponse(2, 1)},
      {"a v2c error status is delivered too", snmp::kVersion2c,
       message("02 01 01", "public", 0xA2, "02 01 11 02 01 03"), resultResponse(17, 3)},
      {"v2c Response to a v1 session", snmp::kVersion1, v2c, std::nullopt},
      {"v1 Response to a v2c session", snmp::kVersion2c, v1, std::nullopt},
      {"version 3 in the version field", snmp::kVersion2c, message("02 01 03", "public", 0xA2),
       std::nullopt},
      {"a GetRequest", snmp::kVersion1, message("02 01 00", "public", 0xA0), std::nullopt},
      {"a SetRequest", snmp::kVersion1, message("02 01 00", "public", 0xA3), std::nullopt},
      {"a Report", snmp::kVersion2c, message("02 01 01", "public", 0xA8), std::nullopt},
      {"an SNMPv2-Trap", snmp::kVersion2c, message("02 01 01", "public", 0xA7), std::nullopt},
      {"an SNMPv1 Trap", snmp::kVersion1, message("02 01 00", "public", 0xA4), std::nullopt},
      {"an empty datagram", snmp::kVersion1, {}, std::nullopt},
      {"a Response cut by one octet", snmp::kVersion1, Octets(v1.begin(), v1.end() - 1),
       std::nullopt},
      {"a Response with an octet after it", snmp::kVersion1, concat({v1, hex("00")}),
       std::nullopt},
      {"not BER at all", snmp::kVersion2c, hex("DE AD BE EF"), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    CommunitySession session(row.sessionVersion, "public");
    const SessionActions actions = session.datagramArrived(row.datagram, kNow);
    ASSERT_EQ(actions.size(), 1u);
    if (row.delivered) {
      const auto* deliver = std::get_if<Deliver>(&actions[0]);
      // Printing the variant index shows which action came instead when the row fails.
      ASSERT_NE(deliver, nullptr) << "action index " << actions[0].index();
      EXPECT_EQ(deliver->pdu, *row.delivered);
    } else {
      EXPECT_TRUE(std::holds_alternative<Unusable>(actions[0]))
          << "action index " << actions[0].index();
    }
  }
}

TEST(CommunitySessionTest, ARequestAndItsReplyRoundTripThroughTheSession) {
  // Both versions carry an unsigned value with tag 0x43. For v2c only, the reply adds a Counter64
  // and a noSuchInstance exception, which SNMPv1 cannot carry. Each value must come back equal to
  // what was encoded.
  for (const std::int32_t version : {snmp::kVersion1, snmp::kVersion2c}) {
    SCOPED_TRACE(version);
    CommunitySession session(version, "s3cret");
    snmp::PlainPdu reply = resultResponse();
    reply.bindings.push_back({"1.3.6.1.2.1.1.3.0", snmp::UnsignedValue{0x43, 42}});
    if (version == snmp::kVersion2c) {
      reply.bindings.push_back({"1.3.6.1.2.1.31.1.1.1.6.1", snmp::Counter64Value{1ull << 40}});
      reply.bindings.push_back({"1.3.6.1.2.1.1.9.0", snmp::ExceptionValue::kNoSuchInstance});
    }
    // What an agent sends back: the request's community and version.
    const Octets answer = snmp::encodeCommunityMessage(version, "s3cret", reply);
    // The same session decodes what encodeCommunityMessage makes, so the encoder and the session
    // agree for every value type used here.
    const SessionActions actions = session.datagramArrived(answer, kNow);
    ASSERT_EQ(actions.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<Deliver>(actions[0]));
    EXPECT_EQ(std::get<Deliver>(actions[0]).pdu, reply);
  }
}

#if GTEST_HAS_DEATH_TEST
// A session can be made only for SNMPv1 or SNMPv2c. Version 3, the value 2 and a negative value
// each end the process with a check-failed message.
TEST(CommunitySessionDeathTest, AVersionItCannotSpeakStopsTheProgram) {
  for (const std::int32_t version : {snmp::kVersion3, 2, -1}) {
    SCOPED_TRACE(version);
    EXPECT_DEATH(CommunitySession(version, "x"), "check failed");
  }
}
#endif

}  // namespace
}  // namespace cfgsnap::session
