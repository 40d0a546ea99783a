/*
 * Places a copy of the datagram so that its first `readable` octets end the first of two committed
 * pages. VirtualProtect then makes the second page no-access, and VirtualFree releases the whole
 * region.
 */
#include <windows.h>

#include <cstring>
#include <stdexcept>

#include "guarded_datagram.h"

namespace cfgsnap::snmp::test {

namespace {

std::size_t pageSize() {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwPageSize;
}

}  // namespace

GuardedDatagram::GuardedDatagram(std::span<const std::uint8_t> octets, std::size_t readable)
    : pageSize_(pageSize()), size_(octets.size()) {
  if (readable > octets.size() || readable > pageSize_ || octets.size() - readable > pageSize_) {
    throw std::runtime_error("guarded datagram: a part does not fit in a page");
  }
  void* pages = ::VirtualAlloc(nullptr, 2 * pageSize_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (pages == nullptr) throw std::runtime_error("guarded datagram: no pages");
  pages_ = static_cast<std::uint8_t*>(pages);
  // Counting back from the page boundary puts octet `readable` exactly at the first address of the
  // second page, whatever the datagram's length.
  std::uint8_t* start = pages_ + pageSize_ - readable;
  if (!octets.empty()) std::memcpy(start, octets.data(), octets.size());
  start_ = start;
  // VirtualProtect must be given a place for the old protection or it fails, so `previous` is
  // passed even though nothing reads it.
  DWORD previous = 0;
  if (!::VirtualProtect(pages_ + pageSize_, pageSize_, PAGE_NOACCESS, &previous)) {
    ::VirtualFree(pages_, 0, MEM_RELEASE);
    throw std::runtime_error("guarded datagram: cannot protect the tail");
  }
}

GuardedDatagram::~GuardedDatagram() {
  ::VirtualFree(pages_, 0, MEM_RELEASE);
}

}  // namespace cfgsnap::snmp::test
