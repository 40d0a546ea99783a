/*
 * Encodes the save's two SNMPv1 requests with the codec's SnmpMessage: a SetRequest whose four
 * bindings come from the order, and a result poll with one NULL binding. Each is handed to
 * snmp::encodeMessage, and the octets go to the caller.
 */
#include "save/save_requests.h"

#include <memory>

#include "save/save_procedure.h"
#include "snmp/integer_values.h"
#include "snmp/message.h"
#include "snmp/octet_values.h"
#include "snmp/wire.h"

namespace cfgsnap::save {

using snmp::SnmpMessage;

std::vector<std::uint8_t> encodeSetRequest(const SaveOrder& order) {
  SnmpMessage message(snmp::wire::kSetRequest, snmp::wire::kVersion1);
  message.setCommunity(order.community);
  message.setRequestId(kSetRequestId);
  // The bindings go out in this order: host, file, module, action. Each text is wrapped as an
  // octet-string value exactly as the order gives it.
  message.appendBinding(kTftpHostOid, std::make_unique<snmp::SnmpString>(order.tftpServer));
  message.appendBinding(kTftpFileOid, std::make_unique<snmp::SnmpString>(order.fileName));
  message.appendBinding(kTftpModuleOid, std::make_unique<snmp::SnmpInteger>(kModuleValue));
  message.appendBinding(kTftpActionOid, std::make_unique<snmp::SnmpInteger>(kActionCopyUp));
  return snmp::encodeMessage(message);
}

// Only the community varies, so a caller can encode the poll once and reuse it for every poll of a
// run.
std::vector<std::uint8_t> encodePoll(std::string_view community) {
  SnmpMessage message(snmp::wire::kGetRequest, snmp::wire::kVersion1);
  message.setCommunity(community);
  message.setRequestId(kPollRequestId);
  // No value: the binding goes out as NULL (RFC 1157 4.1.2).
  message.appendBinding(kTftpResultOid, nullptr);
  return snmp::encodeMessage(message);
}

}  // namespace cfgsnap::save
