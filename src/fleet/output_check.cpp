/*
 * Records the first failed write or flush on one stream and reports it once.
 */
#include "fleet/output_check.h"

#include <cerrno>
#include <cstring>

namespace cfgsnap::fleet {

bool OutputCheck::write(std::string_view text) {
  if (failed_) return false;
  // errno is cleared first so that a failure which sets none falls back to "write error" rather
  // than an older reason.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stream_) == text.size();
  const bool flushed = std::fflush(stream_) == 0;
  if (written && flushed) return true;
  failed_ = true;
  reason_ = errno != 0 ? std::strerror(errno) : "write error";
  return false;
}

bool OutputCheck::sayFailure(std::FILE* err) {
  if (!failed_) return false;
  if (!said_) {
    std::fprintf(err, "cfgsnap-fleet: cannot write to %s: %s\n", name_.c_str(), reason_.c_str());
    std::fflush(err);
    said_ = true;
  }
  return true;
}

}  // namespace cfgsnap::fleet
