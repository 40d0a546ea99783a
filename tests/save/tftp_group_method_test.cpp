// The TFTP group as a PDU machine: its requests against cfgsnap's octets,
// how it reads result values, and tables of events for what the octet
// tables (save_procedure_test.cpp) cannot show: refusals named, channels
// continued, sessions' verdicts and abandon.
#include "save/tftp_group_method.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "save/method_events.h"
#include "save/save_requests.h"
#include "support/wire_images.h"

namespace cfgsnap::save {
namespace {

using namespace cfgsnap::save::testing;

// The second field is the community, left empty so the encodings can be compared with the stored
// images. The third and fourth fields are the TFTP server and the file name.
const SaveOrder kOrder{"192.0.2.1", "", "10.0.0.5", "sw1.cfg"};

TEST(TftpGroupMethodTest, ItsRequestsInAnSnmpV1MessageAreCfgsnapsOctets) {
  // The third order's 200-octet community and 1000-octet file need long-form BER lengths, so the
  // check reaches beyond what the short images cover.
  const std::vector<SaveOrder> orders = {
      kOrder,
      {"sw", "private", "tftp.example", "dir/sw.cfg"},
      {"sw", std::string(200, 'c'), std::string(300, 's'), std::string(1000, 'f')},
  };
  for (const SaveOrder& order : orders) {
    SCOPED_TRACE(order.community.size());
    // TftpGroupMethod's own PDU builders, run through the generic community encoder, must give
    // exactly the octets of encodeSetRequest and encodePoll.
    EXPECT_EQ(snmp::encodeCommunityMessage(snmp::kVersion1, order.community,
                                           TftpGroupMethod::setRequestPdu(order)),
              encodeSetRequest(order));
    EXPECT_EQ(snmp::encodeCommunityMessage(snmp::kVersion1, order.community,
                                           TftpGroupMethod::pollPdu()),
              encodePoll(order.community));
  }
  EXPECT_EQ(snmp::encodeCommunityMessage(snmp::kVersion1, "", TftpGroupMethod::setRequestPdu(kOrder)),
            cfgsnap::testing::fromHex(cfgsnap::testing::kSetRequestImage));
  EXPECT_EQ(snmp::encodeCommunityMessage(snmp::kVersion1, "", TftpGroupMethod::pollPdu()),
            cfgsnap::testing::fromHex(cfgsnap::testing::kPollImage));
}

TEST(TftpGroupMethodTest, SendsItsTwoRequests) {
  // With no first channel given, the method starts at channel 0, as the send 0 and send 1 lines
  // show.
  TftpGroupMethod method(kOrder, {});
  // Worked through: the SET at 0 sets a deadline at 30000. The accept at 10 schedules the poll
  // 1000 later, at 1010. The poll on channel 1 sets its own deadline at 31010. Value 2 at 1020
  // prints a dot and ends the save as saved after one poll.
  const RowResult result = runRow(
      method, {"saved", {start(0, {"send 0 SET", "wake 30000"}), answer(0, 10, accept(), {"wake 1010"}),
                         timer(1010, {"send 1 POLL", "wake 31010"}),
                         answer(1, 1020, value(2), {"dot", "done saved 2 polls=1"})}});
  ASSERT_EQ(result.sent.size(), 2u);
  EXPECT_EQ(result.sent[0].pdu, TftpGroupMethod::setRequestPdu(kOrder));
  EXPECT_EQ(result.sent[1].pdu, TftpGroupMethod::pollPdu());
  // The SetRequest is sent expecting a reply.
  EXPECT_TRUE(result.sent[0].expectReply);
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->method, "tftp-group");
  EXPECT_EQ(result.outcome->consoleText, "Configuration saved successfully\n");
}

TEST(TftpGroupMethodTest, ReadsAResultAsCfgsnapReadsTheValuesText) {
  struct Case {
    std::string name;
    snmp::PlainValue value;
    std::optional<std::int32_t> result;
  };
  // Each value type becomes an int32. An INTEGER is kept as is, and text is read as
  // readResultValue reads it, up to a zero octet. NULL and empty text give 0, and a 32-bit
  // unsigned value is taken as its int32 bit pattern, so 0xFFFFFFFE gives -2. Counter64 clamps at
  // the int32 maximum, and IpAddress and OID give their first number, 3 and 1. Exceptions and
  // Opaque give no result.
  const std::vector<Case> cases = {
      {"INTEGER", std::int32_t{13}, 13},
      {"negative INTEGER", std::int32_t{-5}, -5},
      {"text", std::string(" 13 x"), 13},
      {"text with a zero octet", std::string("2\0" "5", 3), 2},
      {"empty text", std::string(), 0},
      {"NULL", snmp::NullValue{}, 0},
      {"Gauge", snmp::UnsignedValue{0x42, 2}, 2},
      {"Counter past 2^31", snmp::UnsignedValue{0x41, 0xFFFFFFFEu}, -2},
      {"Counter64 past 2^31", snmp::Counter64Value{1ull << 40},
       std::numeric_limits<std::int32_t>::max()},
      {"Counter64", snmp::Counter64Value{21}, 21},
      {"IpAddress", snmp::IpAddressValue{{3, 1, 1, 1}}, 3},
      {"OID", snmp::OidValue{"1.3.6.1"}, 1},
      {"noSuchObject", snmp::ExceptionValue::kNoSuchObject, std::nullopt},
      {"noSuchInstance", snmp::ExceptionValue::kNoSuchInstance, std::nullopt},
      {"endOfMibView", snmp::ExceptionValue::kEndOfMibView, std::nullopt},
      {"Opaque", snmp::OtherValue{0x44}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resultValueOf(c.value), c.result);
  }
}

// The SetRequest sent at 0 on channel 3 and accepted at 10.
std::vector<MethodEvent> acceptedOn3() {
  // The poll goes on channel 4; each request takes the next channel after the one before.
  return {start(0, {"send 3 SET", "wake 30000"}), answer(3, 10, accept(), {"wake 1010"}),
          timer(1010, {"send 4 POLL", "wake 31010"})};
}

// These rows cover what the octet tables cannot show. A refusal on channel 2, which carries none
// of this method's requests, gives no action. Only the refusal on the poll's channel 4 ends the
// save, with the session's error name and index 0. After abandon, the later answer, the deadline
// timer and a second abandon all give nothing.
TEST(TftpGroupMethodTest, Events) {
  // Request-id 124 matches neither the SetRequest's 123 nor the poll's id, so its row ends at once
  // as no answer.
  snmp::PlainPdu otherId;
  otherId.tag = snmp::kResponseTag;
  otherId.requestId = 124;
  // A Response with the poll's id and no bindings, which the method reads as result 0.
  snmp::PlainPdu noBinding;
  noBinding.tag = snmp::kResponseTag;
  noBinding.requestId = kPollRequestId;
  // An exception or Opaque value is no result. Each such answer prints a dot and schedules another
  // poll 1000 later (at 2020, then 3030), and the text 2 on the third poll ends the save as saved.
  const std::vector<MethodRow> rows = {
      {"channels continue from the first one given",
       plus(acceptedOn3(), {answer(4, 1020, value(13), {"dot", "done failed 13 polls=1"})})},
      {"a poll without a binding reads 0",
       plus(acceptedOn3(), {reply(4, 1020, noBinding, {"dot", "done unknown-result 0 polls=1"})})},
      {"exceptions are no result: polled again",
       plus(acceptedOn3(),
            {answer(4, 1020, value(snmp::ExceptionValue::kNoSuchInstance), {"dot", "wake 2020"}),
             timer(2020, {"send 5 POLL", "wake 32020"}),
             answer(5, 2030, value(snmp::OtherValue{0x44}), {"dot", "wake 3030"}),
             timer(3030, {"send 6 POLL", "wake 33030"}),
             answer(6, 3040, value(std::string("2")), {"dot", "done saved 2 polls=3"})})},
      {"another request-id: no answer",
       {start(0, {"send 3 SET", "wake 30000"}), reply(3, 5, otherId, {"done no-answer - polls=0"})}},
      {"the session refuses the SetRequest",
       {start(0, {"send 3 SET", "wake 30000"}),
        refusedBySession(3, 5, "unknownUserName", {"done refused - polls=0 unknownUserName@0"})}},
      {"the session refuses a poll",
       plus(acceptedOn3(), {refusedBySession(2, 1015, "wrongDigests", {}),
                            refusedBySession(4, 1020, "wrongDigests",
                                             {"dot", "done refused - polls=1 wrongDigests@0"})})},
      {"abandoned: nothing to undo",
       plus(acceptedOn3(), {abandon(1015, {}), answer(4, 1020, value(2), {}), timer(31010, {}),
                            abandon(31011, {})})},
  };
  for (const MethodRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The third argument sets the first channel to 3, so channel numbers run 3, 4, 5, 6. Each row
    // gets a fresh method.
    TftpGroupMethod method(kOrder, {}, 3);
    runRow(method, row);
  }
}

TEST(TftpGroupMethodTest, ARefusalNamesTheAgentsErrorAndIndex) {
  const std::vector<std::string> names = {
      "noError",      "tooBig",        "noSuchName",         "badValue",     "readOnly",
      "genErr",       "noAccess",      "wrongType",          "wrongLength",  "wrongEncoding",
      "wrongValue",   "noCreation",    "inconsistentValue",  "resourceUnavailable",
      "commitFailed", "undoFailed",    "authorizationError", "notWritable",  "inconsistentName"};
  struct Case {
    std::int32_t status;
    std::string name;
  };
  std::vector<Case> cases;
  // Statuses 1 to 18 index the names list, so the loop starts at 1 and leaves noError out of the
  // refusals.
  for (std::size_t status = 1; status < names.size(); ++status) {
    cases.push_back({static_cast<std::int32_t>(status), names[status]});
  }
  // No agent may send these; the outcome still says refused, with a fixed name.
  cases.push_back({19, "unknownErrorStatus"});
  cases.push_back({-1, "unknownErrorStatus"});
  cases.push_back({std::numeric_limits<std::int32_t>::max(), "unknownErrorStatus"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TftpGroupMethod method(kOrder, {});
    const RowResult result =
        runRow(method, {c.name,
                        {start(0, {"send 0 SET", "wake 30000"}),
                         answer(0, 10, refuse(c.status, 3),
                                {"done refused - polls=0 " + c.name + "@3"})}});
    ASSERT_TRUE(result.outcome);
    // Whatever the status, the console and log texts stay fixed; only the done line names the
    // error and the error index, here 3.
    EXPECT_EQ(result.outcome->consoleText, "ERROR: Community string or SNMP error\n");
    EXPECT_EQ(result.outcome->logEnding, "community string error");
  }
}

}  // namespace
}  // namespace cfgsnap::save
