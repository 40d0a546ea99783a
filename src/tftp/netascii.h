// netascii.h: NetasciiDecoder turns netascii (RFC 764, as TFTP uses it in
// RFC 1350) into the file's stored form as it arrives, block by block.
//
// CR LF becomes LF and CR NUL becomes CR; a CR followed by anything else is
// kept with what follows it, since dropping octets would lose data. A CR at
// the end of one block is held until the next block shows what follows it,
// so a pair split across two DATA packets converts like any other. Cannot
// fail; the output never holds more octets than the input.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace cfgsnap::tftp {

class NetasciiDecoder {
 public:
  // decode appends the stored form of `input` to `output`, holding back a
  // trailing CR.
  void decode(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output);
  // finish appends a CR still held back at the end of the file.
  void finish(std::vector<std::uint8_t>& output);

 private:
  bool pendingCarriageReturn_ = false;
};

}  // namespace cfgsnap::tftp
