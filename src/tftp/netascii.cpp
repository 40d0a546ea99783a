/*
 * Decodes netascii in pieces with one flag of state carried between calls, so decode may run once
 * per DATA block and finish once at the end of the file.
 */
#include "tftp/netascii.h"

#include "tftp/tftp_wire.h"

namespace cfgsnap::tftp {

void NetasciiDecoder::decode(std::span<const std::uint8_t> input,
                             std::vector<std::uint8_t>& output) {
  for (const std::uint8_t octet : input) {
    // The CR came at the end of the previous call or octet. If one block ends with CR and the next
    // starts with LF, only LF is written.
    if (pendingCarriageReturn_) {
      pendingCarriageReturn_ = false;
      if (octet == wire::kLineFeed) {
        output.push_back(wire::kLineFeed);
        continue;
      }
      // For CR CR LF, the second CR writes out the first and becomes pending itself, giving CR LF.
      output.push_back(wire::kCarriageReturn);
      if (octet == wire::kNul) continue;
    }
    if (octet == wire::kCarriageReturn) {
      pendingCarriageReturn_ = true;
    } else {
      output.push_back(octet);
    }
  }
}

void NetasciiDecoder::finish(std::vector<std::uint8_t>& output) {
  if (pendingCarriageReturn_) output.push_back(wire::kCarriageReturn);
  pendingCarriageReturn_ = false;
}

}  // namespace cfgsnap::tftp
