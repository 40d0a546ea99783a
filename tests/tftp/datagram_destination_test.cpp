// Tests of datagram_destination.h: which destinations a reply may come
// from, and, on loopback, that a datagram's destination is read and that a
// reply leaves from the address asked for.
#include "tftp/datagram_destination.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/udp_test_socket.h"

namespace cfgsnap::tftp {
namespace {

using Octets = std::vector<std::uint8_t>;
using testing::UdpTestSocket;

// replySource passes a unicast address through unchanged and gives nothing for broadcast and
// multicast. The rows cover IPv4, IPv6 and v4-mapped IPv6 forms.
TEST(ReplySource, BroadcastAndMulticastAreNeverASource) {
  struct Row {
    const char* destination;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"127.0.0.2", true},         {"10.1.2.3", true},
      {"255.255.255.255", false},  {"224.0.0.1", false},
      {"239.255.255.250", false},  {"::1", true},
      {"fd00::5", true},           {"::ffff:127.0.0.2", true},
      {"::ffff:224.0.0.1", false}, {"::ffff:255.255.255.255", false},
      {"ff02::1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.destination);
    const auto address = asio::ip::make_address(row.destination);
    const auto source = replySource(address);
    // has_value() decides whether the row's address was kept, and a kept source must equal the
    // destination exactly.
    EXPECT_EQ(source.has_value(), row.kept);
    if (source) {
      EXPECT_EQ(*source, address);
    }
  }
}

// Waits (generously: a hang guard) for a datagram on a non-blocking socket.
std::error_code receiveWaiting(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                               ReceivedDatagram& received) {
  // The five-second deadline keeps a datagram that never arrives from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto error = receiveWithDestination(socket, buffer, received);
    // Any result other than would_block ends the wait, success included. After the deadline,
    // would_block itself is returned.
    if (error != asio::error::would_block || std::chrono::steady_clock::now() > deadline) {
      return error;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(DatagramDestination, ReadOnAWildcardSocketAndUsedAsTheReplySource) {
#ifdef _WIN32
  // Under Wine a datagram to 127.0.0.2 arrives as sent to 127.0.0.1, and a
  // socket on :: takes IPv6 alone unless told otherwise.
  const std::vector<const char*> listens = {"0.0.0.0"};
  const std::vector<const char*> destinations = {"127.0.0.1"};
#else
  const std::vector<const char*> listens = {"0.0.0.0", "::"};
  const std::vector<const char*> destinations = {"127.0.0.2", "127.0.0.3"};
#endif
  for (const char* listen : listens) {
    SCOPED_TRACE(listen);
    asio::io_context io;
    asio::ip::udp::socket socket(io, {asio::ip::make_address(listen), 0});
    socket.non_blocking(true);
    // enableDestinationAddress returns an error code, so false means it succeeded.
    ASSERT_FALSE(enableDestinationAddress(socket));
    UdpTestSocket peer(*UdpTestSocket::parseAddress("127.0.0.1"), 0);
    for (const char* to : destinations) {
      SCOPED_TRACE(to);
      const Octets sent = {1, 2, 3, 4, 5};
      ASSERT_TRUE(peer.sendTo(*UdpTestSocket::parseAddress(to), socket.local_endpoint().port(), sent));
      // The three-octet buffer is smaller than the five octets sent. The datagram must come back
      // cut to size 3 and flagged as truncated.
      Octets buffer(3);
      ReceivedDatagram received;
      ASSERT_FALSE(receiveWaiting(socket, buffer, received));
      EXPECT_EQ(received.size, 3u);
      EXPECT_TRUE(received.truncated);
      EXPECT_EQ(Octets(buffer.begin(), buffer.end()), (Octets{1, 2, 3}));
      EXPECT_EQ(received.sender.port(), peer.port());
      ASSERT_TRUE(received.destination.has_value());
      auto destination = *received.destination;
      // On the "::" socket, an IPv4 datagram reports its destination as a v4-mapped IPv6 address.
      // It is turned back into IPv4 before the text comparison.
      if (destination.is_v6()) {
        ASSERT_TRUE(destination.to_v6().is_v4_mapped()) << destination.to_string();
        destination = asio::ip::make_address_v4(asio::ip::v4_mapped, destination.to_v6());
      }
      EXPECT_EQ(destination.to_string(), to);

      const Octets reply = {9, 8, 7};
      // The reply is sent from the destination the request arrived at. The peer then checks that
      // the source address equals that destination and that the port is the socket's own.
      ASSERT_FALSE(sendFrom(socket, reply, received.sender, received.destination));
      ASSERT_TRUE(peer.waitReadable(std::chrono::seconds(5)));
      const auto answer = peer.receiveNow();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->octets, reply);
      EXPECT_EQ(answer->sourceAddress, *UdpTestSocket::parseAddress(to));
      EXPECT_EQ(answer->sourcePort, socket.local_endpoint().port());
    }
  }
}

// A non-blocking socket with nothing queued must report would_block, not success with an empty
// datagram.
TEST(DatagramDestination, NothingWaitingIsWouldBlock) {
  asio::io_context io;
  asio::ip::udp::socket socket(io, {asio::ip::make_address("127.0.0.1"), 0});
  socket.non_blocking(true);
  ASSERT_FALSE(enableDestinationAddress(socket));
  Octets buffer(16);
  ReceivedDatagram received;
  EXPECT_EQ(receiveWithDestination(socket, buffer, received), asio::error::would_block);
}

}  // namespace
}  // namespace cfgsnap::tftp
