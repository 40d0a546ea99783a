#include "tftp/file_sink.h"

namespace cfgsnap::tftp {

bool isSafeFileName(std::string_view name, std::string& reason) {
  constexpr std::size_t kLongestName = 1024;
  if (name.empty()) {
    reason = "empty file name";
    return false;
  }
  if (name.size() > kLongestName) {
    reason = "file name over " + std::to_string(kLongestName) + " octets";
    return false;
  }
  for (const char c : name) {
    const auto octet = static_cast<unsigned char>(c);
    if (octet == '\\') {
      reason = "backslash in file name";
      return false;
    }
    if (octet < 0x20 || octet == 0x7F) {
      reason = "control character in file name";
      return false;
    }
  }
  if (name.front() == '/') {
    reason = "absolute file name";
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view component = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty()) {
      reason = "empty component in file name";
      return false;
    }
    if (component == "." || component == "..") {
      reason = component == "." ? "\".\" component in file name" : "\"..\" component in file name";
      return false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace cfgsnap::tftp
