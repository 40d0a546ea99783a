// The TFTP group's two requests as PlainPdus through the community message
// encoder, against the octets save_requests writes through the object
// codec: a save method that builds PDUs sends, over SNMPv1, exactly what
// cfgsnap has always sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "save/save_procedure.h"
#include "save/save_requests.h"
#include "snmp/plain_pdu.h"
#include "support/wire_images.h"

namespace cfgsnap::save {
namespace {

// Builds the SetRequest from the order's TFTP server and file name plus the module and action
// constants, with error status and index zero. The bindings must come in the order
// encodeSetRequest writes them, or the octet comparisons below fail.
snmp::PlainPdu setRequestPdu(const SaveOrder& order) {
  return {snmp::kSetRequestTag,
          kSetRequestId,
          0,
          0,
          {{std::string(kTftpHostOid), order.tftpServer},
           {std::string(kTftpFileOid), order.fileName},
           {std::string(kTftpModuleOid), kModuleValue},
           {std::string(kTftpActionOid), kActionCopyUp}}};
}

// The poll asks for the result object with a NULL value, the usual placeholder in a GetRequest
// binding.
snmp::PlainPdu pollPdu() {
  return {snmp::kGetRequestTag, kPollRequestId, 0, 0,
          {{std::string(kTftpResultOid), snmp::NullValue{}}}};
}

TEST(SaveRequestsPlainPduTest, TheKnownImagesFromPlainPdus) {
  // The second field is the community. It is left empty because encodePoll("") equals the stored
  // poll image, so the images hold an empty community.
  const SaveOrder order{"192.0.2.1", "", "10.0.0.5", "sw1.cfg"};
  EXPECT_EQ(snmp::encodeCommunityMessage(snmp::kVersion1, "", setRequestPdu(order)),
            cfgsnap::testing::fromHex(cfgsnap::testing::kSetRequestImage));
  EXPECT_EQ(snmp::encodeCommunityMessage(snmp::kVersion1, "", pollPdu()),
            cfgsnap::testing::fromHex(cfgsnap::testing::kPollImage));
}

TEST(SaveRequestsPlainPduTest, EveryOrderGivesTheOctetsOfEncodeSetRequestAndEncodePoll) {
  // The sizes sit near the points where a BER length grows from one octet to two, three and four
  // (128, 256, 65536), both in the fields themselves and in the sequences around them. The last
  // row carries zero and 0xFF octets and an empty file name.
  const std::vector<SaveOrder> orders = {
      {"sw", "private", "tftp.example", "dir/sw.cfg"},
      {"sw", std::string(126, 'c'), "10.0.0.5", std::string(127, 'f')},
      {"sw", std::string(127, 'c'), std::string(255, 's'), std::string(256, 'f')},
      {"sw", "rw", "2001:db8::5", std::string(4000, 'n')},
      {"sw", std::string(65536, 'c'), "h", std::string(70000, 'f')},
      {"sw", std::string("a\0b", 3), std::string("\xFF\x00", 2), ""},
  };
  for (const SaveOrder& order : orders) {
    // The trace gives sizes, not texts, because some texts run to tens of thousands of octets or
    // hold unprintable octets.
    SCOPED_TRACE(::testing::Message() << "community " << order.community.size() << " octets, file "
                                      << order.fileName.size() << " octets");
    // Both the set request and the poll must match for every order. So the PDU path and the direct
    // encoders must agree on where the community goes as well as on the PDU.
    EXPECT_EQ(snmp::encodeCommunityMessage(snmp::kVersion1, order.community, setRequestPdu(order)),
              encodeSetRequest(order));
    EXPECT_EQ(snmp::encodeCommunityMessage(snmp::kVersion1, order.community, pollPdu()),
              encodePoll(order.community));
  }
}

}  // namespace
}  // namespace cfgsnap::save
