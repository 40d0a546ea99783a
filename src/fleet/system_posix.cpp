#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fleet/system.h"

namespace cfgsnap::fleet {

std::optional<std::uint64_t> raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // Some systems refuse RLIM_INFINITY as a soft limit for files; the old
    // limit then stays.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

bool othersMayRead(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  return (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

bool isTerminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) == 1;
}

std::uint64_t processId() {
  return static_cast<std::uint64_t>(::getpid());
}

}  // namespace cfgsnap::fleet
