// agent_address.h: AgentAddress and resolveAgentAddress, the one way both
// tools turn an agent's text into the address its requests go to.
//
// IPv4 comes first, exactly as it always did: dotted text with the classic
// inet_addr rules, then a name looked up for its IPv4 addresses. Only when
// both fail is the text taken as IPv6: an IPv6 literal, or a name that has
// IPv6 addresses alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "transport/platform.h"

namespace cfgsnap::transport {

// AgentAddress: an IPv4 address in network byte order, or an IPv6 address.
using AgentAddress = std::variant<std::uint32_t, Ipv6Address>;

// resolveAgentAddress resolves the agent's text as above. Gives nothing
// when no road resolves it; lastSocketError then holds the IPv4 lookup's
// code, as it did before IPv6 was tried.
std::optional<AgentAddress> resolveAgentAddress(const std::string& text);

}  // namespace cfgsnap::transport
