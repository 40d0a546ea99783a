#include <io.h>
#include <windows.h>

#include "fleet/system.h"

namespace cfgsnap::fleet {

// Sockets on Windows are handles, not C runtime descriptors: no limit of
// the C runtime's file table applies to them.
std::optional<std::uint64_t> raiseOpenFileLimit() {
  return std::nullopt;
}

bool othersMayRead(const std::string&) {
  return false;
}

bool isTerminal(std::FILE* stream) {
  return ::_isatty(::_fileno(stream)) != 0;
}

std::uint64_t processId() {
  return ::GetCurrentProcessId();
}

}  // namespace cfgsnap::fleet
