/*
 * Holds the parts of the destination-address helpers that are the same on every platform: the rule
 * that refuses broadcast and multicast reply sources, and the send path used when no source is
 * chosen.
 */
#include "tftp/datagram_destination.h"

namespace cfgsnap::tftp {

std::optional<asio::ip::address> replySource(const asio::ip::address& destination) {
  auto v4 = [](const asio::ip::address_v4& address) {
    return address.is_multicast() || address == asio::ip::address_v4::broadcast();
  };
  if (destination.is_v4() && v4(destination.to_v4())) return std::nullopt;
  if (destination.is_v6()) {
    const auto v6 = destination.to_v6();
    if (v6.is_multicast()) return std::nullopt;
    // A mapped address is unwrapped so that a mapped broadcast or multicast is refused like its
    // plain IPv4 form.
    if (v6.is_v4_mapped() && v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6))) {
      return std::nullopt;
    }
  }
  return destination;
}

std::error_code sendFrom(asio::ip::udp::socket& socket, std::span<const std::uint8_t> octets,
                         const asio::ip::udp::endpoint& to,
                         const std::optional<asio::ip::address>& from) {
  if (from) return sendFromAddress(socket, octets, to, *from);
  std::error_code error;
  socket.send_to(asio::buffer(octets.data(), octets.size()), to, 0, error);
  return error == asio::error::would_block || error == asio::error::no_buffer_space
             ? std::error_code{}
             : error;
}

}  // namespace cfgsnap::tftp
