// Tests of the two requests of the save, against the octets cfgsnap has
// always put on the wire.
#include "save/save_requests.h"

#include <gtest/gtest.h>

#include "save/save_procedure.h"
#include "snmp/message_decoder.h"
#include "snmp/wire.h"
#include "support/wire_images.h"

namespace cfgsnap::save {
namespace {

using cfgsnap::testing::fromHex;

TEST(SaveRequestsTest, SetRequestIsTheWorkedExampleOctetForOctet) {
  const SaveOrder order{"192.0.2.1", "", "10.0.0.5", "sw1.cfg"};
  const std::vector<std::uint8_t> octets = encodeSetRequest(order);
  // Checking the length first gives a clearer failure than the full comparison when octets are
  // added or dropped.
  EXPECT_EQ(octets.size(), 105u);
  EXPECT_EQ(octets, fromHex(cfgsnap::testing::kSetRequestImage));
}

TEST(SaveRequestsTest, PollIsTheKnownImage) {
  EXPECT_EQ(encodePoll(""), fromHex(cfgsnap::testing::kPollImage));
}

TEST(SaveRequestsTest, BothCarryTheCommunityAndTheOrdersTexts) {
  const SaveOrder order{"sw", "private", "tftp.example", "dir/sw.cfg"};
  // Decoding the octets back checks each field by meaning rather than by its place in a hex image.
  // A null from release() would stop the test at the ASSERT.
  const auto set = snmp::MessageDecoder(encodeSetRequest(order)).release();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->communityText(), "private");
  EXPECT_EQ(set->pduTag(), snmp::wire::kSetRequest);
  // 123 is the SetRequest's request-id. The tftp-group tests show that a reply with any other id
  // counts as no answer.
  EXPECT_EQ(set->requestId(), 123);
  ASSERT_EQ(set->bindingCount(), 4);
  // Binding indices start at 1. The four bindings come back in the order the set request lists
  // them: host, file, module, action.
  EXPECT_EQ(set->nameText(1), "1.3.6.1.4.1.9.5.1.5.1.0");
  EXPECT_EQ(set->valueText(1), "tftp.example");
  EXPECT_EQ(set->nameText(2), "1.3.6.1.4.1.9.5.1.5.2.0");
  EXPECT_EQ(set->valueText(2), "dir/sw.cfg");
  EXPECT_EQ(set->nameText(3), "1.3.6.1.4.1.9.5.1.5.3.0");
  // The module and action constants read back as the texts 1 and 3.
  EXPECT_EQ(set->valueText(3), "1");
  EXPECT_EQ(set->nameText(4), "1.3.6.1.4.1.9.5.1.5.4.0");
  EXPECT_EQ(set->valueText(4), "3");

  const auto poll = snmp::MessageDecoder(encodePoll("private")).release();
  ASSERT_NE(poll, nullptr);
  EXPECT_EQ(poll->communityText(), "private");
  EXPECT_EQ(poll->pduTag(), snmp::wire::kGetRequest);
  // The poll's request-id, 234, differs from the SetRequest's 123, so the two replies can be told
  // apart by id.
  EXPECT_EQ(poll->requestId(), 234);
  ASSERT_EQ(poll->bindingCount(), 1);
  EXPECT_EQ(poll->nameText(1), "1.3.6.1.4.1.9.5.1.5.5.0");
}

}  // namespace
}  // namespace cfgsnap::save
