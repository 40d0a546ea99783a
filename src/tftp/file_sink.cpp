/*
 * Pure text functions shared by both sinks. They check that a requested name stays relative and
 * harmless, split a name into the '/'-separated components on which those checks and the directory
 * walks rely, and make and recognise the temporary names that files are received under.
 */
#include "tftp/file_sink.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <random>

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
  // Splitting at every '/' turns a doubled or trailing slash into an empty component, so "a//b"
  // gives {"a", "", "b"} and is refused here.
  for (const std::string_view component : fileNameComponents(name)) {
    if (component.empty()) {
      reason = "empty component in file name";
      return false;
    }
    if (component == "." || component == "..") {
      reason = component == "." ? "\".\" component in file name" : "\"..\" component in file name";
      return false;
    }
  }
  return true;
}

bool isSafeWindowsFileName(std::string_view name, std::string& reason) {
  static constexpr std::string_view kDevices[] = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  if (name.find_first_of(":*?\"<>|") != std::string_view::npos) {
    reason = "character not allowed in a Windows file name";
    return false;
  }
  for (const std::string_view component : fileNameComponents(name)) {
    if (!component.empty() && (component.back() == '.' || component.back() == ' ')) {
      reason = "component ending in a dot or a space";
      return false;
    }
    // Only the part before the first dot is compared, in upper case: "com1.txt" gives "COM1" and
    // "Con" gives "CON", and both are refused.
    std::string base(component.substr(0, component.find('.')));
    std::ranges::transform(base, base.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (std::ranges::find(kDevices, base) != std::end(kDevices)) {
      reason = "device name in file name";
      return false;
    }
  }
  return true;
}

std::string temporaryFileName(std::string_view leaf) {
  static std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  // The twelve digits below take the low 48 bits of this value, least significant nibble first.
  // For a leaf "b.cfg" the name is ".b.cfg.part-" followed by them.
  std::uint64_t value = generator();
  // Appended piece by piece: GCC 12 at -O3 misreports the concatenation
  // as an overlapping copy.
  static constexpr std::string_view kPart = ".part-";
  std::string name;
  name.reserve(1 + leaf.size() + kPart.size() + 12);
  name.push_back('.');
  name.append(leaf);
  name.append(kPart);
  for (int i = 0; i < 12; ++i, value >>= 4) name.push_back(kDigits[value & 0xF]);
  return name;
}

bool isTemporaryFileName(std::string_view name) {
  static constexpr std::string_view kPart = ".part-";
  constexpr std::size_t kDigits = 12;
  // The shortest acceptable name is 20 octets: a dot, a one-octet leaf, ".part-" and twelve
  // digits, as in ".x.part-0123456789ab".
  if (name.size() < 1 + 1 + kPart.size() + kDigits || name.front() != '.') return false;
  const std::string_view digits = name.substr(name.size() - kDigits);
  if (!std::ranges::all_of(digits, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return false;
  }
  return name.substr(name.size() - kDigits - kPart.size(), kPart.size()) == kPart;
}

std::vector<std::string_view> fileNameComponents(std::string_view name) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  // Each pass takes the text up to the next '/' and restarts after it. The last push takes
  // whatever follows the last '/', which for "a/" is the empty string.
  for (std::size_t slash; (slash = name.find('/', start)) != std::string_view::npos;
       start = slash + 1) {
    components.push_back(name.substr(start, slash - start));
  }
  components.push_back(name.substr(start));
  return components;
}

}  // namespace cfgsnap::tftp
