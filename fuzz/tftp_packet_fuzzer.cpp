// Feeds arbitrary datagrams to the TFTP packet reader and to the receiving
// transfer machine.
//
// Properties of the reader: nothing is read outside the datagram (the
// sanitizers watch); a packet that reads is written back to exactly the same
// octets, since the reader takes every octet of a well-formed packet; a DATA
// payload lies inside the datagram.
//
// Properties of the machine, fed the input cut into datagrams (two length
// octets, then that many octets; a zero length fires the timer): every
// packet it sends reads back; it never stores more than the cap nor more
// than the payloads it was given; it gives at most one result; once closed
// it does nothing more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tftp/packet.h"
#include "tftp/transfer.h"

namespace tftp = cfgsnap::tftp;

namespace {

void checkReader(std::span<const std::uint8_t> datagram) {
  const auto packet = tftp::parsePacket(datagram);
  if (!packet) return;
  FUZZ_CHECK(tftp::encodePacket(*packet) ==
             std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
  if (const auto* data = std::get_if<tftp::Data>(&*packet)) {
    FUZZ_CHECK(data->payload.data() >= datagram.data());
    FUZZ_CHECK(data->payload.data() + data->payload.size() <= datagram.data() + datagram.size());
  }
}

void checkMachine(std::span<const std::uint8_t> input) {
  if (input.empty()) return;
  tftp::TransferSettings settings;
  settings.maxSize = 4096;
  settings.maxRetransmissions = 2;
  tftp::WriteTransfer transfer(settings);
  const bool netascii = (input[0] & 1) != 0;
  input = input.subspan(1);
  const tftp::Request request{
      true, "f", netascii ? "netascii" : "octet", {{"blksize", "8"}, {"tsize", "100"}}};
  auto now = tftp::TransferTime{};
  std::uint64_t stored = 0;
  std::uint64_t given = 0;
  int results = 0;
  bool closed = false;
  const auto check = [&](const tftp::TransferActions& actions) {
    if (closed) {
      FUZZ_CHECK(actions.send.empty() && actions.write.empty() && !actions.result);
    }
    if (!actions.send.empty()) FUZZ_CHECK(tftp::parsePacket(actions.send).has_value());
    stored += actions.write.size();
    FUZZ_CHECK(stored <= settings.maxSize);
    FUZZ_CHECK(stored <= given);
    if (actions.result) ++results;
    FUZZ_CHECK(results <= 1);
    closed = closed || actions.closed;
  };
  check(transfer.start(request, now));
  while (input.size() >= 2) {
    const std::size_t length = std::min<std::size_t>(
        static_cast<std::size_t>((input[0] << 8) | input[1]), input.size() - 2);
    const auto datagram = input.subspan(2, length);
    input = input.subspan(2 + length);
    now += std::chrono::milliseconds(700);
    if (length == 0) {
      check(transfer.timerFired(now));
      continue;
    }
    if (datagram.size() > 4) given += datagram.size() - 4;
    const auto actions = transfer.packetArrived(datagram, now);
    check(actions);
    if (actions.dataComplete) check(transfer.committed(now));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  checkReader(input);
  checkMachine(input);
  return 0;
}
