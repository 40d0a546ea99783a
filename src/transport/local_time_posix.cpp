#include <ctime>

#include "transport/local_time.h"

namespace cfgsnap::transport {

namespace {

std::string format(const std::tm& broken, const char* picture) {
  char text[128];
  const std::size_t length = std::strftime(text, sizeof text, picture, &broken);
  return std::string(text, length);
}

}  // namespace

LocalStamp localStampAt(std::time_t when) {
  std::tm broken{};
  if (when == static_cast<std::time_t>(-1) || localtime_r(&when, &broken) == nullptr) return {};
  // Numeric fields only, so the digits and separators do not depend on the
  // locale.
  return {format(broken, "%Y/%m/%d"), format(broken, "%H:%M:%S")};
}

LocalStamp takeLocalStamp() {
  return localStampAt(std::time(nullptr));
}

}  // namespace cfgsnap::transport
