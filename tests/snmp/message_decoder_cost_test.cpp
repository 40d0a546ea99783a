// The decoder's resource use for any datagram: allocations bounded by the
// number of elements it decodes, and work linear in the datagram's size.
//
// This binary replaces the global allocation functions to count blocks, so
// it stays apart from the other codec tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "snmp/message_decoder.h"
#include "support/ber_builder.h"

namespace {
std::atomic<long> gAllocations{0};
}  // namespace

void* operator new(std::size_t size) {
  ++gAllocations;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

namespace cfgsnap::snmp {
namespace {

using cfgsnap::testing::concat;
using cfgsnap::testing::LengthForm;
using cfgsnap::testing::tlv;

// The length form of these datagrams: the long form from 127 octets on,
// always with two octets after 0x82 (the decoder's cost does not depend on
// it; it keeps the datagrams as they have always been).
constexpr LengthForm kLengths{.longFrom = 127, .minLongOctets = 2};

// A GetResponse holding `count` bindings of `name` = `value`, with the
// long length form wherever the sizes need it.
std::vector<std::uint8_t> responseWith(int count, const std::vector<std::uint8_t>& binding) {
  std::vector<std::uint8_t> list;
  for (int i = 0; i < count; ++i) {
    const auto one = tlv(0x30, binding, kLengths);
    list.insert(list.end(), one.begin(), one.end());
  }
  const std::vector<std::uint8_t> pdu =
      concat({{0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}, tlv(0x30, list, kLengths)});
  const std::vector<std::uint8_t> body =
      concat({{0x02, 0x01, 0x00, 0x04, 0x00}, tlv(0xA2, pdu, kLengths)});
  return tlv(0x30, body, kLengths);
}

// Name 1.3.6.1.2.1.1.1.0, value a short string: three objects per binding
// (the binding, its name, its value), none with contents over 15 octets.
const std::vector<std::uint8_t> kSmallBinding = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01,
                                                 0x01, 0x01, 0x00, 0x04, 0x02, 0x6F, 0x6B};

long allocationsToDecode(const std::vector<std::uint8_t>& datagram) {
  const long before = gAllocations.load();
  std::unique_ptr<SnmpMessage> message = MessageDecoder(datagram).release();
  const long used = gAllocations.load() - before;
  EXPECT_NE(message, nullptr);
  return used;
}

TEST(MessageDecoderCost, AllocationsGrowByOneBlockPerDecodedObject) {
  const long one = allocationsToDecode(responseWith(1, kSmallBinding));
  for (int count : {2, 10, 100, 250}) {
    SCOPED_TRACE(count);
    const std::vector<std::uint8_t> datagram = responseWith(count, kSmallBinding);
    ASSERT_LE(datagram.size(), 4096u);
    EXPECT_EQ(allocationsToDecode(datagram) - one, 3 * (count - 1));
  }
}

TEST(MessageDecoderCost, MalformedInputAllocatesNoMoreThanItsElements) {
  // A binding list that claims more than the datagram holds is refused after
  // the header, before any binding is built.
  std::vector<std::uint8_t> datagram = responseWith(100, kSmallBinding);
  const long whole = allocationsToDecode(datagram);
  datagram.resize(datagram.size() - 1);
  const long before = gAllocations.load();
  EXPECT_EQ(MessageDecoder(datagram).release(), nullptr);
  EXPECT_LE(gAllocations.load() - before, whole - 3 * 99);
}

// Time per binding of the fastest of many single decodes of a datagram of
// `count` bindings. Each decode is timed alone and is short, so on a loaded
// machine some of them still run without being interrupted, and the
// fastest is what the work itself costs. (Timing many decodes at once made
// the large case, which then ran for tens of milliseconds, pay for every
// interruption.)
double secondsPerBinding(int count) {
  const std::vector<std::uint8_t> datagram = responseWith(count, kSmallBinding);
  double best = 1e9;
  for (int run = 0; run < 300; ++run) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<SnmpMessage> message = MessageDecoder(datagram).release();
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    EXPECT_NE(message, nullptr);
    best = std::min(best, spent.count() / count);
  }
  return best;
}

TEST(MessageDecoderCost, WorkIsLinearInTheNumberOfBindings) {
  // Compared with itself at a fortieth of the size, so the machine's speed
  // cancels out; a step that walked the bindings decoded so far would make
  // the large case many times dearer per binding. The decoder itself puts no
  // ceiling on the datagram size, so the large case goes beyond 4096 octets.
  const double small = secondsPerBinding(50);
  const double large = secondsPerBinding(2000);
  EXPECT_LT(large, 3.0 * small) << "per binding: " << small << " s at 50, " << large
                                << " s at 2000";
}

}  // namespace
}  // namespace cfgsnap::snmp
