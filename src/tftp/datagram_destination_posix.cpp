/*
 * POSIX half of the destination-address helpers, using recvmsg and sendmsg on the socket's native
 * handle. enableDestinationAddress turns on pktinfo reporting, which receiveWithDestination reads
 * back from the control messages and passes through replySource. sendFromAddress names the source
 * in one pktinfo control message. Both calls pass MSG_DONTWAIT and retry on EINTR.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "tftp/datagram_destination.h"

namespace cfgsnap::tftp {
namespace {

std::error_code lastError() {
  return {errno, std::system_category()};
}

asio::ip::address_v6 mapped(const asio::ip::address_v4& v4) {
  return asio::ip::make_address_v6(asio::ip::v4_mapped, v4);
}

// in_addr holds its octets in network order, the order bytes_type uses, so a plain copy gives the
// address.
asio::ip::address_v4 fromInAddr(const in_addr& in) {
  asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), &in, bytes.size());
  return asio::ip::address_v4(bytes);
}

}  // namespace

std::error_code enableDestinationAddress(asio::ip::udp::socket& socket) {
  const int on = 1;
  const int fd = socket.native_handle();
  if (socket.local_endpoint().protocol() == asio::ip::udp::v4()) {
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return lastError();
    return {};
  }
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) return lastError();
  // IPv4 datagrams on a dual-stack socket carry IP_PKTINFO where the system
  // gives no IPV6_PKTINFO for them; refused on an IPv6-only socket, which
  // needs none.
  (void)::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  return {};
}

std::error_code receiveWithDestination(asio::ip::udp::socket& socket,
                                       std::span<std::uint8_t> buffer,
                                       ReceivedDatagram& received) {
  // Reset first, so a datagram without usable pktinfo leaves destination empty instead of an
  // earlier value.
  received = {};
  iovec vector{buffer.data(), buffer.size()};
  // Room for one control message of each family, since a dual-stack socket may deliver either.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo)) +
                                         CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr message{};
  message.msg_name = received.sender.data();
  // msg_namelen goes in as the endpoint's capacity and comes back as the sender address's real
  // length, which the resize below applies.
  message.msg_namelen = static_cast<socklen_t>(received.sender.capacity());
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t size;
  do {
    size = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
  } while (size < 0 && errno == EINTR);
  if (size < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return lastError();
  }
  received.size = static_cast<std::size_t>(size);
  // MSG_TRUNC reports a datagram longer than the buffer; size then counts only the octets stored.
  received.truncated = (message.msg_flags & MSG_TRUNC) != 0;
  received.sender.resize(message.msg_namelen);
  const bool v6Socket = received.sender.protocol() == asio::ip::udp::v6();
  // A control area cut short (MSG_CTRUNC) still holds whole messages first.
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO &&
        header->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      // ipi_spec_dst is the local address a reply should come from (for a
      // datagram sent to a broadcast address, the interface's own);
      // ipi_addr the header's destination.
      const auto local = fromInAddr(info.ipi_spec_dst);
      const auto v4 = local.is_unspecified() ? fromInAddr(info.ipi_addr) : local;
      // On an IPv6 socket the address is given IPv4-mapped, matching the socket's family, and
      // replySource then drops broadcast or multicast.
      received.destination =
          v6Socket ? replySource(asio::ip::address(mapped(v4))) : replySource(asio::ip::address(v4));
      break;
    }
    if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO &&
        header->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
      asio::ip::address_v6 v6(bytes);
      // A link-local address means nothing without its interface.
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
  // sendmsg takes a non-const iovec but only reads the octets.
  iovec vector{const_cast<std::uint8_t*>(octets.data()), octets.size()};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))]{};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(to.data()));
  message.msg_namelen = static_cast<socklen_t>(to.size());
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  cmsghdr* header = reinterpret_cast<cmsghdr*>(control);
  const bool v4Socket = socket.local_endpoint().protocol() == asio::ip::udp::v4();
  // An IPv4 socket can send only from an IPv4 address, so an IPv6 source is refused before any
  // system call.
  if (v4Socket && !from.is_v4()) return asio::error::address_family_not_supported;
  // Turning the source into IPv6 lets one test below cover an IPv4 source on either socket and a
  // mapped source on a dual-stack socket.
  const auto v6 = from.is_v6() ? from.to_v6() : mapped(from.to_v4());
  if (v4Socket || v6.is_v4_mapped()) {
    // An IPv4 datagram, from a dual-stack socket too, takes its source from
    // IP_PKTINFO.
    in_pktinfo info{};
    const auto bytes = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    message.msg_controllen = CMSG_SPACE(sizeof info);
  } else {
    in6_pktinfo info{};
    const auto bytes = v6.to_bytes();
    std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
    // The scope id carries the interface of a link-local source.
    info.ipi6_ifindex = static_cast<unsigned>(v6.scope_id());
    header->cmsg_level = IPPROTO_IPV6;
    header->cmsg_type = IPV6_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    message.msg_controllen = CMSG_SPACE(sizeof info);
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // EAGAIN, EWOULDBLOCK and ENOBUFS count as sent, as in sendFrom's unsourced path.
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return lastError();
  return {};
}

}  // namespace cfgsnap::tftp
