/*
 * Windows side of the datagram helpers that let a UDP responder learn which local address each
 * datagram was sent to, and answer from that same address. enableDestinationAddress turns on
 * packet-info ancillary data. receiveWithDestination then reads one datagram through WSARecvMsg
 * and takes the sender, size, truncation and destination from the message and its control headers.
 * sendFromAddress sends through WSASendMsg with one packet-info header naming the source. The
 * destination is filled only when packet info was enabled before the datagram arrived.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// mswsock.h needs the types of winsock2.h first.
#include <mswsock.h>

#include <cstring>

#include "tftp/datagram_destination.h"

namespace cfgsnap::tftp {
namespace {

// Wraps the thread's Winsock error code, so it must be called before any other Winsock call can
// overwrite it.
std::error_code lastError() {
  return {::WSAGetLastError(), std::system_category()};
}

// IN_ADDR holds the four octets in network order, which is also the order address_v4 takes them
// in, so a plain copy suffices.
asio::ip::address_v4 fromInAddr(const IN_ADDR& in) {
  asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), &in, bytes.size());
  return asio::ip::address_v4(bytes);
}

// WSARecvMsg is reached only through a pointer the provider hands out.
LPFN_WSARECVMSG receiveFunction(SOCKET socket) {
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG function = nullptr;
  DWORD size = 0;
  if (::WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function,
                 sizeof function, &size, nullptr, nullptr) != 0) {
    return nullptr;
  }
  return function;
}

}  // namespace

// The option level follows the socket's own family: an IPv4 socket needs only IP_PKTINFO, and an
// IPv6 one needs IPV6_PKTINFO, whose failure is reported.
std::error_code enableDestinationAddress(asio::ip::udp::socket& socket) {
  const DWORD on = 1;
  const SOCKET handle = socket.native_handle();
  const auto* value = reinterpret_cast<const char*>(&on);
  if (socket.local_endpoint().protocol() == asio::ip::udp::v4()) {
    if (::setsockopt(handle, IPPROTO_IP, IP_PKTINFO, value, sizeof on) != 0) return lastError();
    return {};
  }
  if (::setsockopt(handle, IPPROTO_IPV6, IPV6_PKTINFO, value, sizeof on) != 0) return lastError();
  // IPv4 datagrams on a dual-stack socket report IP_PKTINFO; refused on an
  // IPv6-only socket, which needs none.
  (void)::setsockopt(handle, IPPROTO_IP, IP_PKTINFO, value, sizeof on);
  return {};
}

std::error_code receiveWithDestination(asio::ip::udp::socket& socket,
                                       std::span<std::uint8_t> buffer,
                                       ReceivedDatagram& received) {
  // Resetting first means a datagram that brings no packet-info header leaves destination as the
  // reset left it, never holding a value from an earlier call.
  received = {};
  const SOCKET handle = socket.native_handle();
  const LPFN_WSARECVMSG receive = receiveFunction(handle);
  if (receive == nullptr) return lastError();
  WSABUF data{static_cast<ULONG>(buffer.size()), reinterpret_cast<CHAR*>(buffer.data())};
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO)) +
                                   WSA_CMSG_SPACE(sizeof(IN_PKTINFO))]{};
  WSAMSG message{};
  message.name = received.sender.data();
  // namelen goes in as the capacity of the sender's storage and comes back as the length actually
  // written, which the resize below applies.
  message.namelen = static_cast<INT>(received.sender.capacity());
  message.lpBuffers = &data;
  message.dwBufferCount = 1;
  message.Control = {sizeof control, control};
  DWORD size = 0;
  if (receive(handle, &message, &size, nullptr, nullptr) != 0) {
    const int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return asio::error::would_block;
    // A datagram longer than the buffer arrives cut, with this error.
    if (code != WSAEMSGSIZE) return {code, std::system_category()};
    // The cut datagram filled the whole buffer, so its length is the buffer's.
    size = static_cast<DWORD>(buffer.size());
    received.truncated = true;
  }
  received.size = size;
  if ((message.dwFlags & MSG_TRUNC) != 0) received.truncated = true;
  received.sender.resize(static_cast<std::size_t>(message.namelen));
  const bool v6Socket = received.sender.protocol() == asio::ip::udp::v6();
  for (WSACMSGHDR* header = WSA_CMSG_FIRSTHDR(&message); header != nullptr;
       header = WSA_CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO &&
        header->cmsg_len >= WSA_CMSG_LEN(sizeof(IN_PKTINFO))) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(header), sizeof info);
      const auto v4 = fromInAddr(info.ipi_addr);
      received.destination =
          v6Socket ? replySource(asio::ip::address(
                         asio::ip::make_address_v6(asio::ip::v4_mapped, v4)))
                   : replySource(asio::ip::address(v4));
      break;
    }
    if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO &&
        header->cmsg_len >= WSA_CMSG_LEN(sizeof(IN6_PKTINFO))) {
      IN6_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(header), sizeof info);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
      asio::ip::address_v6 v6(bytes);
      // A link-local address is ambiguous without its interface, so the interface index becomes
      // the scope id: fe80::1 received on interface 7 becomes fe80::1%7.
      if (v6.is_link_local()) v6.scope_id(info.ipi6_ifindex);
      received.destination = replySource(asio::ip::address(v6));
      break;
    }
  }
  return {};
}

std::error_code sendFromAddress(asio::ip::udp::socket& socket,
                                std::span<const std::uint8_t> octets,
                                const asio::ip::udp::endpoint& to, const asio::ip::address& from) {
  WSABUF data{static_cast<ULONG>(octets.size()),
              const_cast<CHAR*>(reinterpret_cast<const CHAR*>(octets.data()))};
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO))]{};
  WSAMSG message{};
  message.name = const_cast<LPSOCKADDR>(reinterpret_cast<const sockaddr*>(to.data()));
  message.namelen = static_cast<INT>(to.size());
  message.lpBuffers = &data;
  message.dwBufferCount = 1;
  auto* header = reinterpret_cast<WSACMSGHDR*>(control);
  const bool v4Socket = socket.local_endpoint().protocol() == asio::ip::udp::v4();
  const auto v6 = from.is_v6() ? from.to_v6()
                                : asio::ip::make_address_v6(asio::ip::v4_mapped, from.to_v4());
  if (v4Socket || v6.is_v4_mapped()) {
    // An IPv4 socket cannot carry an IPv6 source, not even a v4-mapped one.
    if (v4Socket && !from.is_v4()) return asio::error::address_family_not_supported;
    IN_PKTINFO info{};
    const auto bytes = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    std::memcpy(&info.ipi_addr, bytes.data(), bytes.size());
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = WSA_CMSG_LEN(sizeof info);
    std::memcpy(WSA_CMSG_DATA(header), &info, sizeof info);
    message.Control = {static_cast<ULONG>(WSA_CMSG_SPACE(sizeof info)), control};
  } else {
    IN6_PKTINFO info{};
    const auto bytes = v6.to_bytes();
    std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
    info.ipi6_ifindex = static_cast<ULONG>(v6.scope_id());
    header->cmsg_level = IPPROTO_IPV6;
    header->cmsg_type = IPV6_PKTINFO;
    header->cmsg_len = WSA_CMSG_LEN(sizeof info);
    std::memcpy(WSA_CMSG_DATA(header), &info, sizeof info);
    message.Control = {static_cast<ULONG>(WSA_CMSG_SPACE(sizeof info)), control};
  }
  DWORD sent = 0;
  if (::WSASendMsg(socket.native_handle(), &message, 0, &sent, nullptr, nullptr) != 0) {
    const int code = ::WSAGetLastError();
    // A send refused as would-block or for lack of buffers returns success, and the datagram
    // counts as lost, as one dropped on the way would be.
    if (code != WSAEWOULDBLOCK && code != WSAENOBUFS) return {code, std::system_category()};
  }
  return {};
}

}  // namespace cfgsnap::tftp
