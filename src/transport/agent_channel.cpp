/*
 * Builds the agent channel on top of UdpEndpoint. The constructor stores the host text, resolves
 * it, sets the remote address and then calls bindAndMarkReady. Each send and receive checks
 * ready() first and otherwise hands straight to the endpoint's own call, so a channel that did not
 * resolve never encodes or waits.
 */
#include "transport/agent_channel.h"

#include <variant>

#include "transport/agent_address.h"

namespace cfgsnap::transport {

AgentChannel::AgentChannel(std::int32_t port, std::string_view hostName)
    : UdpEndpoint(port, kDefaultTimeoutSeconds) {
  setHost(hostName);
}

void AgentChannel::setHost(std::string_view hostName) {
  hostName_ = hostName;
  resolveAndBind();
}

void AgentChannel::resolveAndBind() {
  const std::optional<AgentAddress> address = resolveAgentAddress(hostName_);
  if (!address) {
    // A failed resolution returns before bindAndMarkReady, so no socket is bound.
    recordError();
    return;
  }
  // The variant's alternative picks the family: a 32-bit value goes out as IPv4, anything else as
  // IPv6.
  if (const auto* address4 = std::get_if<std::uint32_t>(&*address)) {
    setRemoteAddress(*address4);
  } else {
    setRemoteAddress6(std::get<Ipv6Address>(*address));
  }
  bindAndMarkReady();
}

std::int32_t AgentChannel::send(const snmp::SnmpMessage& message) {
  if (!ready()) return 0;
  return sendMessageToRemote(message);
}

std::unique_ptr<snmp::SnmpMessage> AgentChannel::receive() {
  if (!ready()) return nullptr;
  return receiveMessage();
}

std::int32_t AgentChannel::sendOctets(std::span<const std::uint8_t> octets) {
  if (!ready()) return 0;
  return sendOctetsToRemote(octets);
}

std::optional<std::span<const std::uint8_t>> AgentChannel::receiveOctets() {
  if (!ready()) return std::nullopt;
  return receiveOctetsFromAny();
}

}  // namespace cfgsnap::transport
