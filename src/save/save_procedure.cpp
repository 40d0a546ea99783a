#include "save/save_procedure.h"

#include <string>
#include <utility>

#include "save/save_method.h"
#include "save/save_requests.h"
#include "save/tftp_group_method.h"
#include "snmp/message.h"
#include "snmp/message_decoder.h"

namespace cfgsnap::save {

namespace {

Actions toOctetActions(MethodActions actions, const std::vector<std::uint8_t>& setRequest,
                       const std::vector<std::uint8_t>& poll) {
  Actions out;
  out.reserve(actions.size());
  for (MethodAction& action : actions) {
    if (auto* send = std::get_if<SendPdu>(&action)) {
      // The method sends only its SetRequest and its poll.
      out.emplace_back(SendRequest{send->channel,
                                   send->pdu.tag == snmp::kSetRequestTag ? setRequest : poll});
    } else if (auto* wake = std::get_if<WakeAt>(&action)) {
      out.emplace_back(*wake);
    } else if (std::holds_alternative<PollEnded>(action)) {
      out.emplace_back(PollEnded{});
    } else {
      out.emplace_back(Done{std::move(std::get<MethodDone>(action).outcome)});
    }
  }
  return out;
}

// The reply as the method reads it. The value goes over as the text the
// codec gives for binding 1 ("NULL" when there is none), which the method
// reads the way cfgsnap always has.
snmp::PlainPdu plainReply(const snmp::SnmpMessage& reply) {
  snmp::PlainPdu pdu;
  pdu.tag = reply.pduTag();
  pdu.requestId = reply.requestId();
  pdu.errorStatus = reply.errorStatus();
  pdu.errorIndex = reply.errorIndex();
  pdu.bindings = {{std::string(reply.nameText(1)), std::string(reply.valueText(1))}};
  return pdu;
}

}  // namespace

SaveProcedure::SaveProcedure(SaveOrder order, SaveSettings settings)
    : method_(std::make_unique<TftpGroupMethod>(std::move(order), settings)),
      // Both requests are fixed for the whole run, so they are encoded once.
      setRequest_(encodeSetRequest(method_->order())),
      poll_(encodePoll(method_->order().community)) {}

SaveProcedure::SaveProcedure(SaveProcedure&&) noexcept = default;
SaveProcedure& SaveProcedure::operator=(SaveProcedure&&) noexcept = default;
SaveProcedure::~SaveProcedure() = default;

bool SaveProcedure::done() const {
  return method_->done();
}

const SaveOrder& SaveProcedure::order() const {
  return method_->order();
}

Actions SaveProcedure::start(TimePoint now) {
  return toOctetActions(method_->start(now), setRequest_, poll_);
}

Actions SaveProcedure::datagramArrived(int channel, std::span<const std::uint8_t> octets,
                                       TimePoint now) {
  // Datagrams the method would ignore are not even decoded.
  if (!method_->awaitsReplyOn(channel)) return {};
  const std::unique_ptr<snmp::SnmpMessage> reply = snmp::MessageDecoder(octets).release();
  if (reply == nullptr) return channelFailed(channel, now);
  return toOctetActions(method_->replyArrived(channel, plainReply(*reply), now), setRequest_,
                        poll_);
}

Actions SaveProcedure::channelFailed(int channel, TimePoint now) {
  return toOctetActions(method_->channelFailed(channel, now), setRequest_, poll_);
}

Actions SaveProcedure::timerFired(TimePoint now) {
  return toOctetActions(method_->timerFired(now), setRequest_, poll_);
}

}  // namespace cfgsnap::save
