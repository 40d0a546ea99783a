// The agent channel with an IPv6 agent on ::1: resolution of IPv6 text,
// the socket's family, and a request and its reply both ways. The peer is
// a plain POSIX socket of its own, so a fault in the platform layer cannot
// hide in it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "snmp/message.h"
#include "transport/agent_channel.h"
#include "transport/test_messages.h"

namespace cfgsnap::transport {
namespace {

using testing::makeReply;

// A datagram socket on [::1]:0 that records who sent what.
class Ipv6Peer {
 public:
  // Opens an IPv6 datagram socket and binds it to [::1] with port 0, so the system picks a free
  // port; getsockname then reads that port back into `local`. When bind or getsockname fails, the
  // descriptor is closed before the throw, because the destructor does not run for a constructor
  // that throws.
  Ipv6Peer() : fd_(::socket(AF_INET6, SOCK_DGRAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("no IPv6 socket");
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_loopback;
    // `size` goes in to bind and is both read and rewritten by getsockname.
    socklen_t size = sizeof local;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot bind [::1]:0");
    }
    // sin6_port is in network byte order, so it is turned to host order once here and port()
    // returns that.
    port_ = ntohs(local.sin6_port);
  }
  ~Ipv6Peer() { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor a second time.
  Ipv6Peer(const Ipv6Peer&) = delete;
  Ipv6Peer& operator=(const Ipv6Peer&) = delete;

  std::uint16_t port() const { return port_; }

  struct Datagram {
    std::vector<std::uint8_t> octets;
    sockaddr_in6 from{};
  };

  // Waits at most 2000 ms for a datagram. Gives nullopt when the wait ends empty, poll fails or
  // recvfrom fails; otherwise the 4096-octet buffer is cut down to the length actually read, and
  // `from` holds the sender's address.
  std::optional<Datagram> receive() {
    pollfd watched{fd_, POLLIN, 0};
    if (::poll(&watched, 1, 2000) <= 0) return std::nullopt;
    Datagram got;
    got.octets.resize(4096);
    socklen_t size = sizeof got.from;
    const ssize_t length = ::recvfrom(fd_, got.octets.data(), got.octets.size(), 0,
                                      reinterpret_cast<sockaddr*>(&got.from), &size);
    if (length < 0) return std::nullopt;
    got.octets.resize(static_cast<std::size_t>(length));
    return got;
  }

  // ASSERT_EQ in a void helper returns only from sendTo, so after a short send the test goes on
  // with a failure recorded.
  void sendTo(const sockaddr_in6& to, const std::vector<std::uint8_t>& octets) {
    ASSERT_EQ(::sendto(fd_, octets.data(), octets.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(octets.size()));
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The three texts are spellings of the same loopback address, and each gets a fresh channel. Each
// loop checks the exact octets and source of a send, a raw reply read by receiveOctets, then a raw
// send followed by a decoded reply through receive().
TEST(AgentChannelIpv6, Ipv6TextReachesTheAgentOnLoopbackAndTheReplyComesBack) {
  Ipv6Peer agent;
  for (const char* host : {"::1", "0:0:0:0:0:0:0:1", "::0:1"}) {
    SCOPED_TRACE(host);
    AgentChannel channel(agent.port(), host);
    ASSERT_TRUE(channel.ready());
    EXPECT_EQ(channel.lastError(), 0);
    EXPECT_NE(channel.localPort(), 0);
    const auto request = makeReply(7);
    const std::int32_t sent = channel.send(*request);
    ASSERT_EQ(sent, static_cast<std::int32_t>(request->encodedSize()));
    const auto got = agent.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->octets, snmp::encodeMessage(*request));
    // From the channel's own socket, an IPv6 one on ::1.
    EXPECT_EQ(ntohs(got->from.sin6_port), channel.localPort());
    // in6_addr has no operator==, so the sender address is compared with memcmp against the
    // loopback constant.
    EXPECT_EQ(std::memcmp(&got->from.sin6_addr, &in6addr_loopback, sizeof in6addr_loopback), 0);

    const std::vector<std::uint8_t> reply = snmp::encodeMessage(*makeReply(8));
    // Answering to the recorded source address reaches the channel's own socket, since that
    // address carries the channel's local port.
    agent.sendTo(got->from, reply);
    const auto answer = channel.receiveOctets();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(answer->begin(), answer->end()), reply);

    ASSERT_GT(channel.sendOctets(reply), 0);
    const auto again = agent.receive();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->octets, reply);
    agent.sendTo(again->from, reply);
    EXPECT_NE(channel.receive(), nullptr);
  }
}

// Each text breaks IPv6 syntax: two "::" runs, an empty zone after '%', brackets, or a non-hex
// digit. Each channel stays not ready with a nonzero error, and send gives 0.
TEST(AgentChannelIpv6, MalformedIpv6TextLeavesTheChannelNotReady) {
  for (const char* host : {"::1::", "1::2::3", "::1%", "[::1]", "::g"}) {
    SCOPED_TRACE(host);
    AgentChannel channel(161, host);
    EXPECT_FALSE(channel.ready());
    EXPECT_NE(channel.lastError(), 0);
    EXPECT_EQ(channel.send(*makeReply(1)), 0);
  }
}

}  // namespace
}  // namespace cfgsnap::transport
