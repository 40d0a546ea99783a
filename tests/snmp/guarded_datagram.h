// guarded_datagram.h: GuardedDatagram, a copy of a datagram whose tail lies
// on a page the process may not touch, for tests that a decoder refuses a
// datagram from the octets before that tail alone.
//
// The first `readable` octets end one page and the rest begin the next,
// which is made inaccessible: any read of the tail stops the process with an
// access fault (a segmentation fault, or an access violation on Windows),
// which fails the test that made it. Both parts must fit in a page. The
// constructor throws std::runtime_error when the pages cannot be had or
// protected, or a part is too long. The object owns the pages; octets() is
// valid while it lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cfgsnap::snmp::test {

class GuardedDatagram {
 public:
  GuardedDatagram(std::span<const std::uint8_t> octets, std::size_t readable);
  ~GuardedDatagram();
  GuardedDatagram(const GuardedDatagram&) = delete;
  GuardedDatagram& operator=(const GuardedDatagram&) = delete;

  std::span<const std::uint8_t> octets() const { return {start_, size_}; }

 private:
  std::uint8_t* pages_ = nullptr;
  std::size_t pageSize_ = 0;
  const std::uint8_t* start_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace cfgsnap::snmp::test
