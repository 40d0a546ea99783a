// datagram_destination.h: receiving a UDP datagram together with the local
// address it was sent to, and sending one from a chosen local address, on a
// socket bound to a wildcard address (0.0.0.0 or ::).
//
// A host with several addresses must answer from the address a request was
// sent to: clients that check the source, and stateful firewalls that track
// TFTP, drop a reply from any other. Asio has no ancillary data, so these
// work on the socket's native handle: recvmsg and sendmsg with IP_PKTINFO /
// IPV6_PKTINFO on POSIX (datagram_destination_posix.cpp), WSARecvMsg and
// WSASendMsg with the same options on Windows (datagram_destination_win.cpp).
//
// The functions never block: the socket must be non-blocking, and a receive
// with nothing waiting fails with asio::error::would_block. They never read
// or write past the buffer they are given.
#pragma once

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#ifndef ASIO_NO_DEPRECATED
#define ASIO_NO_DEPRECATED
#endif
#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

namespace cfgsnap::tftp {

struct ReceivedDatagram {
  // Octets stored in the buffer.
  std::size_t size = 0;
  // The datagram was longer than the buffer and was cut to it.
  bool truncated = false;
  asio::ip::udp::endpoint sender;
  // The local unicast address the datagram was sent to (as the socket's
  // family gives it: IPv4-mapped on a dual-stack IPv6 socket); nothing when
  // the system did not say, or when it was sent to a broadcast or
  // multicast address, which a reply must not come from.
  std::optional<asio::ip::address> destination;
};

// replySource: `destination` as the source of a reply, or nothing for a
// broadcast or multicast address (IPv4-mapped ones included), which a
// reply must not come from. Pure; the same on every platform.
std::optional<asio::ip::address> replySource(const asio::ip::address& destination);

// enableDestinationAddress asks the system to report each datagram's
// destination on `socket` (open, IPv4 or IPv6). The error when it refuses.
std::error_code enableDestinationAddress(asio::ip::udp::socket& socket);

// receiveWithDestination takes one datagram from `socket` into `buffer`.
std::error_code receiveWithDestination(asio::ip::udp::socket& socket,
                                       std::span<std::uint8_t> buffer, ReceivedDatagram& received);

// sendFrom sends `octets` to `to` with `from` as the source address (when
// `from` is set, otherwise as the system chooses). The error when the send
// fails; a datagram the system dropped for lack of buffer space counts as
// sent, as on the network.
std::error_code sendFrom(asio::ip::udp::socket& socket, std::span<const std::uint8_t> octets,
                         const asio::ip::udp::endpoint& to,
                         const std::optional<asio::ip::address>& from);

// sendFromAddress: sendFrom's platform half, for a source that is set.
std::error_code sendFromAddress(asio::ip::udp::socket& socket,
                                std::span<const std::uint8_t> octets,
                                const asio::ip::udp::endpoint& to, const asio::ip::address& from);

}  // namespace cfgsnap::tftp
