/*
 * Turns agent text into an IPv4 address, by dotted form and then by name lookup, and tries IPv6
 * only when both of those fail.
 */
#include "transport/agent_address.h"

namespace cfgsnap::transport {

std::optional<AgentAddress> resolveAgentAddress(const std::string& text) {
  std::optional<std::uint32_t> address = dottedAddress(text);
  if (!address) address = lookUpName(text);
  if (address) return AgentAddress(*address);
  if (std::optional<Ipv6Address> address6 = lookUpName6(text)) return AgentAddress(*address6);
  return std::nullopt;
}

}  // namespace cfgsnap::transport
