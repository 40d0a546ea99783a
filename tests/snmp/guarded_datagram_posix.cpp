/*
 * Places a copy of the datagram so that its first `readable` octets end the first of two
 * anonymously mapped pages and the rest begin the second. mprotect then makes that second page
 * inaccessible, and the destructor unmaps both pages.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "guarded_datagram.h"

namespace cfgsnap::snmp::test {

GuardedDatagram::GuardedDatagram(std::span<const std::uint8_t> octets, std::size_t readable)
    : pageSize_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))), size_(octets.size()) {
  if (readable > octets.size() || readable > pageSize_ || octets.size() - readable > pageSize_) {
    throw std::runtime_error("guarded datagram: a part does not fit in a page");
  }
  void* pages =
      ::mmap(nullptr, 2 * pageSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::runtime_error("guarded datagram: no pages");
  pages_ = static_cast<std::uint8_t*>(pages);
  // With a 4096-octet page and readable 21, the copy starts at offset 4075, so octet 21 onward
  // lies in the page that is protected next.
  std::uint8_t* start = pages_ + pageSize_ - readable;
  if (!octets.empty()) std::memcpy(start, octets.data(), octets.size());
  start_ = start;
  if (::mprotect(pages_ + pageSize_, pageSize_, PROT_NONE) != 0) {
    ::munmap(pages_, 2 * pageSize_);
    throw std::runtime_error("guarded datagram: cannot protect the tail");
  }
}

GuardedDatagram::~GuardedDatagram() {
  ::munmap(pages_, 2 * pageSize_);
}

}  // namespace cfgsnap::snmp::test
