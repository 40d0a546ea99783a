// Tests of the agent channel on loopback: resolution and readiness, what a
// not-ready channel does, sending, and replies as the caller sees them.
#include "transport/agent_channel.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/channel_fixture.h"
#include "transport/test_messages.h"

namespace cfgsnap::transport {
namespace {

using namespace std::chrono_literals;
using testing::ChannelOnLoopback;
using testing::CountingMessage;
using testing::LoopbackPeer;
using testing::makeReply;
using testing::ThrowingMessage;
using testing::timed;

// The same loopback agent is reached from a full dotted address, the short form "127.1", a hex
// first part and a name. Each channel keeps the host text exactly as given and starts with the
// default time-out.
TEST(AgentChannelResolution, DottedTextAndNamesReachTheAgent) {
  LoopbackPeer agent;
  for (const char* host : {"127.0.0.1", "127.1", "0x7f.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    AgentChannel channel(agent.port(), host);
    ASSERT_TRUE(channel.ready());
    EXPECT_EQ(channel.lastError(), 0);
    EXPECT_EQ(channel.hostName(), host);
    EXPECT_EQ(channel.timeoutSeconds(), AgentChannel::kDefaultTimeoutSeconds);
    EXPECT_NE(channel.localPort(), 0);
    const auto request = makeReply(1);
    ASSERT_GT(channel.send(*request), 0);
    const auto got = agent.receive();
    ASSERT_TRUE(got.has_value());
    // A matching sender port shows the datagram left through the channel's own bound socket.
    EXPECT_EQ(got->senderPort, channel.localPort());
  }
}

TEST(AgentChannelResolution, UnresolvableHostTextsLeaveTheChannelNotReady) {
  // 255.255.255.255 is the classic conversion's failure value, so it goes to
  // the name lookup, and there is no host of that name. None of these
  // channels is ever asked to send.
  for (const char* host : {"255.255.255.255", "", "nosuchhost.invalid"}) {
    SCOPED_TRACE(host);
    AgentChannel channel(161, host);
    EXPECT_FALSE(channel.ready());
    EXPECT_NE(channel.lastError(), 0);
    EXPECT_EQ(channel.localPort(), 0);  // The socket was never bound.
    EXPECT_EQ(channel.hostName(), host);
  }
}

// A channel whose host did not resolve gives 0 from send without sizing or encoding the message,
// which CountingMessage tallies. receive() returns nullptr at once even with a five-second
// time-out, and lastError keeps the code the constructor left.
TEST(AgentChannelNotReady, NeitherEncodesNorWaits) {
  AgentChannel channel(161, "nosuchhost.invalid");
  ASSERT_FALSE(channel.ready());
  // Taken before the calls so the last check can show that neither call overwrote it.
  const std::int32_t error = channel.lastError();
  channel.setTimeout(5);
  CountingMessage request;
  const auto elapsed = timed([&] {
    EXPECT_EQ(channel.send(request), 0);
    EXPECT_EQ(channel.receive(), nullptr);
  });
  EXPECT_LT(elapsed, 1s);  // Far below the five-second time-out.
  EXPECT_EQ(request.sizings(), 0);
  EXPECT_EQ(request.encodings(), 0);
  EXPECT_EQ(channel.lastError(), error);
}

// The octet-level pair behaves the same way: nothing is sent, and no wait happens on a channel
// that is not ready.
TEST(AgentChannelNotReady, NeitherSendsNorWaitsForOctets) {
  AgentChannel channel(161, "nosuchhost.invalid");
  ASSERT_FALSE(channel.ready());
  channel.setTimeout(5);
  const std::vector<std::uint8_t> octets = {0x30, 0x00};
  const auto elapsed = timed([&] {
    EXPECT_EQ(channel.sendOctets(octets), 0);
    EXPECT_FALSE(channel.receiveOctets().has_value());
  });
  EXPECT_LT(elapsed, 1s);  // Far below the five-second time-out.
}

using AgentChannelSend = ChannelOnLoopback;

TEST_F(AgentChannelSend, SendsOctetsAsTheyAre) {
  // Not a message at all: the channel neither checks nor changes them.
  const std::vector<std::uint8_t> octets = {0x01, 0x00, 0xFF, 0x30, 0x82};
  // The return value is the count of octets sent, here all five.
  EXPECT_EQ(channel_.sendOctets(octets), 5);
  const auto got = agent_.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->octets, octets);
  EXPECT_EQ(got->senderPort, channel_.localPort());
}

// makeReply(123, 40) pads the value to 40 octets, so the datagram is longer than the smallest
// reply. The returned count must equal encodedSize, and the octets on the wire must equal
// encodeMessage exactly.
TEST_F(AgentChannelSend, ReturnsTheEncodedSizeAndSendsExactlyTheEncoding) {
  const auto request = makeReply(123, 40);
  EXPECT_EQ(channel_.send(*request), static_cast<std::int32_t>(request->encodedSize()));
  const auto got = agent_.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->octets, snmp::encodeMessage(*request));
}

TEST_F(AgentChannelSend, AnExceptionWhileEncodingGivesZeroAndLeavesLastError) {
  // An empty datagram first, so that lastError holds a code to keep.
  reply({});
  ASSERT_EQ(channel_.receive(), nullptr);
  // This nonzero code must survive every failed send below.
  const std::int32_t error = channel_.lastError();
  ASSERT_NE(error, 0);
  // Three throwers cover a non-class type, bad_alloc and a standard exception. send catches each
  // one, gives 0 and leaves lastError untouched.
  const struct {
    const char* name;
    void (*thrower)();
  } cases[] = {
      {"int", [] { throw 0; }},
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"runtime_error", [] { throw std::runtime_error("sizing"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ThrowingMessage request(c.thrower);
    EXPECT_EQ(channel_.send(request), 0);
    EXPECT_EQ(channel_.lastError(), error);
  }
  // A 200 ms wait that finds nothing shows that no partial datagram went out for any of the
  // throwing messages.
  EXPECT_FALSE(agent_.receive(200ms).has_value());
}

// The full value given is kept by port(), but the datagram goes to the value modulo 65536. For
// example, an agent on 40000 is given 105536, and 105536 - 65536 = 40000 is where the datagram
// arrives.
TEST_F(AgentChannelSend, OnlyTheLowSixteenBitsOfThePortReachTheAddress) {
  AgentChannel wide(0x10000 + agent_.port(), "127.0.0.1");
  ASSERT_TRUE(wide.ready());
  EXPECT_EQ(wide.port(), 0x10000 + agent_.port());
  ASSERT_GT(wide.send(*makeReply(1)), 0);
  const auto got = agent_.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->senderPort, wide.localPort());
}

// setPort changes only the destination of later sends. The 200 ms check on the first agent
// confirms that nothing still goes there.
TEST_F(AgentChannelSend, SetPortRedirectsLaterSends) {
  LoopbackPeer other;
  channel_.setPort(other.port());
  ASSERT_GT(channel_.send(*makeReply(1)), 0);
  EXPECT_TRUE(other.receive().has_value());
  EXPECT_FALSE(agent_.receive(200ms).has_value());
}

using AgentChannelReply = ChannelOnLoopback;

// The channel does not filter replies by source. A datagram from a port the request never went to
// is still decoded and handed back with its request-id, 234.
TEST_F(AgentChannelReply, AReplyFromAnotherPortStillReachesTheCaller) {
  ASSERT_GT(channel_.send(*makeReply(234)), 0);
  ASSERT_TRUE(agent_.receive().has_value());
  LoopbackPeer stranger;
  ASSERT_NE(stranger.port(), agent_.port());
  stranger.sendTo(channel_.localPort(), snmp::encodeMessage(*makeReply(234)));
  const auto message = channel_.receive();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->requestId(), 234);
}

// Octets that are not a valid message come back without being decoded. A datagram of exactly
// kReceiveCapacity octets comes back whole, with nothing cut off.
TEST_F(AgentChannelReply, OctetsComeUndecodedAndWhole) {
  const std::vector<std::uint8_t> junk = {0x30, 0x7F, 0x02};
  const std::vector<std::uint8_t> full(UdpEndpoint::kReceiveCapacity, 0xAB);
  for (const auto* octets : {&junk, &full}) {
    SCOPED_TRACE(octets->size());
    reply(*octets);
    const auto got = channel_.receiveOctets();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), *octets);
  }
}

// Three cases each give nullopt: an empty datagram and one octet over capacity, which are both
// read at once, and silence, which ends only after the fixture's time-out.
TEST_F(AgentChannelReply, NoOctetsForEmptyOrOverLongDatagramsOrSilence) {
  reply({});
  EXPECT_FALSE(channel_.receiveOctets().has_value());
  reply(std::vector<std::uint8_t>(UdpEndpoint::kReceiveCapacity + 1, 0x30));
  EXPECT_FALSE(channel_.receiveOctets().has_value());
  const auto elapsed = timed([&] { EXPECT_FALSE(channel_.receiveOctets().has_value()); });
  EXPECT_GE(elapsed, 900ms);  // The one-second time-out.
}

// The message is a unique_ptr owned by the caller. It stays readable and writable after the
// channel is destroyed, and its encodedSize still matches a fresh encoding after the changes.
TEST(AgentChannelReplyLifetime, AReceivedMessageOutlivesItsChannel) {
  LoopbackPeer agent;
  std::unique_ptr<snmp::SnmpMessage> message;
  {
    AgentChannel channel(agent.port(), "127.0.0.1");
    ASSERT_TRUE(channel.ready());
    channel.setTimeout(1);
    // Sent before receive is called, so the datagram waits in the channel socket's queue. The
    // one-second time-out bounds the wait if it never arrives.
    agent.sendTo(channel.localPort(), snmp::encodeMessage(*makeReply(7, 3)));
    message = channel.receive();
    ASSERT_NE(message, nullptr);
  }
  EXPECT_EQ(message->requestId(), 7);
  EXPECT_EQ(message->communityText(), "public");
  EXPECT_EQ(message->nameText(1), "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(message->valueText(1), "xxx");
  message->setRequestId(8);
  message->setCommunity("changed");
  EXPECT_EQ(message->requestId(), 8);
  EXPECT_EQ(snmp::encodeMessage(*message).size(), message->encodedSize());
  // Destroying the message here, inside the test, makes its destruction run after the channel is
  // gone.
  message.reset();
}

}  // namespace
}  // namespace cfgsnap::transport
