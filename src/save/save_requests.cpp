#include "save/save_requests.h"

#include <memory>

#include "save/save_procedure.h"
#include "snmp/integer_values.h"
#include "snmp/message.h"
#include "snmp/octet_values.h"
#include "snmp/var_bind.h"
#include "snmp/wire.h"

namespace cfgsnap::save {

namespace {

using snmp::SnmpMessage;

void appendBinding(SnmpMessage& message, std::string_view name,
                   std::unique_ptr<snmp::SnmpValue> value) {
  message.appendBinding(
      std::make_unique<snmp::VarBind>(std::make_unique<snmp::SnmpOid>(name), std::move(value)));
}

}  // namespace

std::vector<std::uint8_t> encodeSetRequest(const SaveOrder& order) {
  SnmpMessage message(snmp::wire::kSetRequest, snmp::wire::kVersion1);
  message.setCommunity(order.community);
  message.setRequestId(kSetRequestId);
  appendBinding(message, kTftpHostOid, std::make_unique<snmp::SnmpString>(order.tftpServer));
  appendBinding(message, kTftpFileOid, std::make_unique<snmp::SnmpString>(order.fileName));
  appendBinding(message, kTftpModuleOid, std::make_unique<snmp::SnmpInteger>(kModuleValue));
  appendBinding(message, kTftpActionOid, std::make_unique<snmp::SnmpInteger>(kActionCopyUp));
  return snmp::encodeMessage(message);
}

std::vector<std::uint8_t> encodePoll(std::string_view community) {
  SnmpMessage message(snmp::wire::kGetRequest, snmp::wire::kVersion1);
  message.setCommunity(community);
  message.setRequestId(kPollRequestId);
  // No value: the binding goes out as NULL (RFC 1157 4.1.2).
  appendBinding(message, kTftpResultOid, nullptr);
  return snmp::encodeMessage(message);
}

}  // namespace cfgsnap::save
