/*
 * Runs the self-checks that come before the timings: wire images against stored hex, agreement
 * with Net-SNMP when built with it, heap block counts per operation, and that the scaling inputs
 * have the sizes the benchmarks assume. Each group reports through one Checker, which prints one
 * "check NAME:" line per test and remembers any failure. runChecks runs every group even after a
 * failure, so the log lists them all. Allocation counts are differences of allocationsSoFar taken
 * around a single call.
 */
#include "bench_checks.h"

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "codec_operations.h"
#include "snmp/message_decoder.h"
#include "snmp/octet_values.h"
#include "snmp/wire.h"
#include "support/wire_images.h"
#include "transport/udp_endpoint.h"
#ifdef CFGSNAP_BENCH_NETSNMP
#include "netsnmp_peer.h"
#endif

namespace cfgsnap::bench {

namespace {

// Objects of a message as the tool builds or receives it: the message, its
// version, community and PDU, the PDU's three integers; and per binding the
// binding, its name and its value.
constexpr int kMessageObjects = 7;
constexpr int kObjectsPerBinding = 3;

// Block limit for a message of `bindings` bindings: with 4 bindings 7 + 3 × 4 = 19, with 1 binding
// 10.
constexpr int objectsOfMessage(int bindings) {
  return kMessageObjects + kObjectsPerBinding * bindings;
}

// Makes a value whose only use is to exist, so the allocation stays.
template <typename Value, typename Argument>
void make(const Argument& argument) {
  // The value is destroyed at scope end, so the counted block is the object's own; a separate
  // block for its contents would raise the count above 1.
  auto value = std::make_unique<Value>(argument);
  benchmark::DoNotOptimize(value.get());
}

// Blocks allocated while `operation` runs, its result released included.
template <typename Operation>
std::uint64_t blocksOf(Operation operation) {
  // Counts blocks allocated, not blocks still live, so a block freed inside `operation`, such as
  // its discarded result, still counts once.
  const AllocationCount before = allocationsSoFar();
  operation();
  return (allocationsSoFar() - before).blocks;
}

// Formats like printf into a string, sized first. The details are built
// this way rather than by prepending a literal to a temporary string: GCC 12
// at -O3 cannot prove that such an insert at the front does not overlap
// itself and reports a -Wrestrict that cannot happen.
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string printed(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list copy;
  va_copy(copy, arguments);
  // A first pass with a null buffer and size 0 only measures the length. It consumes a va_list, so
  // it uses a copy and leaves `arguments` for the real pass.
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative size (an encoding error) gives an empty string and skips the second pass.
  std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  // text.size() + 1 lets vsnprintf write its terminating null into the slot std::string keeps past
  // its last character.
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  va_end(arguments);
  return text;
}

class Checker {
 public:
  // An empty detail prints no trailing space after "ok"; a failure always prints its detail, even
  // an empty one.
  void expect(bool passed, const char* name, const std::string& detail = {}) {
    if (passed) {
      std::printf("check %s: ok%s%s\n", name, detail.empty() ? "" : " ", detail.c_str());
    } else {
      std::printf("check %s: FAILED %s\n", name, detail.c_str());
      // Once false it stays false; no later passing check resets it.
      allPassed_ = false;
    }
  }
  bool allPassed() const { return allPassed_; }

 private:
  bool allPassed_ = true;
};

std::string describe(const std::optional<ReplyReading>& reading) {
  if (!reading) return "(no message)";
  return printed("(request-id %d, error-status %d, value %d)", reading->requestId,
                 reading->errorStatus, reading->result);
}

std::string blocksText(std::uint64_t used, std::uint64_t limit) {
  return printed("(%llu blocks, limit %llu)", static_cast<unsigned long long>(used),
                 static_cast<unsigned long long>(limit));
}

void checkWireImages(Checker& checker) {
  // The encoding must equal the stored image octet for octet; the detail gives our length, so a
  // mismatch shows whether the size differs.
  const std::vector<std::uint8_t> ours = buildAndEncodeSetRequest({"", "10.0.0.5", "sw1.cfg"});
  checker.expect(ours == testing::fromHex(testing::kSetRequestImage), "set_request_wire_image",
                 printed("(%zu octets)", ours.size()));
  // Decodes the reply twice: once to compare with request-id 234, error-status 0 and value 2, and
  // once more to show what was read.
  checker.expect(decodeAndRead(kPollReply) == ReplyReading{234, 0, 2}, "poll_reply_reading",
                 describe(decodeAndRead(kPollReply)));
}

#ifdef CFGSNAP_BENCH_NETSNMP
void checkPeer(Checker& checker, NetSnmpPeer& peer) {
  const SetRequestFields fields;
  std::vector<std::uint8_t> theirs;
  peer.encodeSetRequest(fields, &theirs);
  const std::vector<std::uint8_t> ours = buildAndEncodeSetRequest(fields);
  checker.expect(theirs == ours, "netsnmp_same_octets",
                 printed("(%zu octets ours, %zu Net-SNMP's)", ours.size(), theirs.size()));
  std::vector<std::uint8_t> fromText;
  // The second Net-SNMP encoding takes the four names from dotted text, and it must still match
  // our octets.
  peer.encodeSetRequest(fields, &fromText, NetSnmpPeer::NameSource::kText);
  checker.expect(fromText == ours, "netsnmp_text_names_same_octets",
                 "(names parsed with snmp_parse_oid)");
  const std::optional<ReplyReading> read = peer.decodeAndRead(kPollReply);
  checker.expect(read == decodeAndRead(kPollReply), "netsnmp_same_reading", describe(read));
}
#endif

void checkAllocations(Checker& checker) {
  const SetRequestFields fields;
  // Exactly 20 blocks: 19 message objects plus the encoded output vector. One block more or fewer
  // fails.
  const std::uint64_t encodeLimit = objectsOfMessage(4) + 1;
  const std::uint64_t encode = blocksOf([&] { buildAndEncodeSetRequest(fields); });
  checker.expect(encode == encodeLimit, "encode_allocations_exact",
                 printed("(%llu blocks; %d objects + 1 send buffer)",
                         static_cast<unsigned long long>(encode), objectsOfMessage(4)));

  // Decoding is held to at most the objects of a one-binding message, 10 blocks; fewer pass.
  const std::uint64_t decodeLimit = objectsOfMessage(1);
  const std::uint64_t decode = blocksOf([] { decodeAndRead(kPollReply); });
  checker.expect(decode <= decodeLimit, "decode_allocations", blocksText(decode, decodeLimit));

  bool scaled = true;
  std::string detail;
  // The last size is the most bindings that fit kReceiveCapacity octets, so the limit 7 + 3N is
  // checked up to the largest reply that fits; at N = 50 the limit is 157.
  for (int count : {1, 10, 50, mostBindingsIn(transport::UdpEndpoint::kReceiveCapacity)}) {
    const std::vector<std::uint8_t> datagram = replyWithBindings(count);
    const std::uint64_t used = blocksOf([&] { decodeBindingCount(datagram); });
    const auto limit = static_cast<std::uint64_t>(objectsOfMessage(count));
    // A single case over its limit fails the whole check, but the detail still lists every N as
    // used/limit.
    scaled = scaled && used <= limit;
    detail += printed(" N=%d:%llu/%llu", count, static_cast<unsigned long long>(used),
                      static_cast<unsigned long long>(limit));
  }
  checker.expect(scaled, "decode_allocations_per_binding",
                 printed("(blocks/limit%s)", detail.c_str()));
}

void checkSmallContents(Checker& checker) {
  // 15 content octets each: the most that stay inside the object.
  const std::string fifteen = "abcdefghijklmno";
  // One octet 0x2B carries the first two arcs 1.3, and each of the 14 arcs after them is below 128
  // and takes one octet: 15 in all.
  const std::string oidOf15 = "1.3.6.1.4.1.9.5.1.5.1.0.1.2.3.4";
  const std::vector<std::uint8_t> stringElement = [&] {
    std::vector<std::uint8_t> e{snmp::wire::kOctetString, 15};
    e.insert(e.end(), fifteen.begin(), fifteen.end());
    return e;
  }();
  const std::vector<std::uint8_t> oidElement = [&] {
    std::vector<std::uint8_t> e{snmp::wire::kObjectIdentifier, 15, 0x2B};
    e.insert(e.end(), {6, 1, 4, 1, 9, 5, 1, 5, 1, 0, 1, 2, 3, 4});
    return e;
  }();
  // decodeValue gets the tag separately, so the reader starts at the length octet.
  auto decoded = [](const std::vector<std::uint8_t>& element) {
    snmp::BerReader reader(std::span<const std::uint8_t>(element).subspan(1));
    auto value = snmp::decodeValue(element[0], reader);
    benchmark::DoNotOptimize(value.get());
  };

  struct Case {
    const char* what;
    std::uint64_t blocks;
  };
  // Each case measures one value's creation and destruction. 1 block means the contents sit inside
  // the object; a second block would be a separate buffer for them.
  const Case cases[] = {
      {"community \"private\"",
       blocksOf([] { make<snmp::SnmpString>(SetRequestFields{}.community); })},
      {"string of 15 octets", blocksOf([&] { make<snmp::SnmpString>(fifteen); })},
      {"OID of 15 octets", blocksOf([&] { make<snmp::SnmpOid>(oidOf15); })},
      {"decoded string of 15 octets", blocksOf([&] { decoded(stringElement); })},
      {"decoded OID of 15 octets", blocksOf([&] { decoded(oidElement); })},
  };
  bool allOne = true;
  std::string detail;
  for (const Case& c : cases) {
    allOne = allOne && c.blocks == 1;
    detail += printed("%s%s: %llu", detail.empty() ? "" : ", ", c.what,
                      static_cast<unsigned long long>(c.blocks));
  }
  checker.expect(allOne, "small_contents_inline",
                 printed("(blocks per value: %s)", detail.c_str()));
}

void checkScalingInputs(Checker& checker) {
  const int most = mostBindingsIn(transport::UdpEndpoint::kReceiveCapacity);
  // The most-bindings count must be tight: that many fit in kReceiveCapacity octets and one more
  // does not.
  bool counted = replyWithBindings(most).size() <= transport::UdpEndpoint::kReceiveCapacity &&
                 replyWithBindings(most + 1).size() > transport::UdpEndpoint::kReceiveCapacity;
  for (int count : {1, 10, 50, most}) {
    // The decoder must find exactly the count that was built; a failed decode gives -1 and fails
    // this.
    counted = counted && decodeBindingCount(replyWithBindings(count)) == count;
  }
  checker.expect(counted, "binding_inputs",
                 printed("(most in 4096 octets: %d bindings, %zu octets)", most,
                         replyWithBindings(most).size()));

  const int arcs = mostOidArcs();
  bool roundTrips = true;
  // Each arc count must survive the trip from text to content and back unchanged, up to the most
  // that fit kConversionLimit.
  for (int count : {3, 16, 128, 1024, arcs}) {
    const std::string text = oidTextWithArcs(count);
    std::string shown;
    oidRoundTrip(text, &shown);
    roundTrips = roundTrips && shown == text;
  }
  // One arc beyond the limit must give the same content length as the full OID, and that length
  // must stay within kConversionLimit.
  const std::size_t full = oidRoundTrip(oidTextWithArcs(arcs));
  const std::size_t beyond = oidRoundTrip(oidTextWithArcs(arcs + 1));
  const bool filled = full <= snmp::SnmpOid::kConversionLimit && beyond == full;
  checker.expect(
      roundTrips && filled, "oid_inputs",
      printed("(most arcs: %d, %zu content octets; one arc more is cut to the same)", arcs, full));
}

}  // namespace

bool runChecks(NetSnmpPeer* peer) {
  Checker checker;
  checkWireImages(checker);
#ifdef CFGSNAP_BENCH_NETSNMP
  // Peer checks run only in a Net-SNMP build and only when a peer is given.
  if (peer) checkPeer(checker, *peer);
#else
  (void)peer;
#endif
  checkAllocations(checker);
  checkSmallContents(checker);
  checkScalingInputs(checker);
  return checker.allPassed();
}

}  // namespace cfgsnap::bench
