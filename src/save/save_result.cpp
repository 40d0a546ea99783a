/*
 * Holds static text tables for the switch's result values and for copy-table fail causes. Each
 * lookup takes the offset from the first value that has a text, and falls back to an "unknown"
 * pair outside the table. readResultValue parses a reply's value text by hand, clamping to 32
 * bits. The list functions copy the tables into new vectors in a fixed order.
 */
#include "save/save_result.h"

#include <array>
#include <limits>

namespace cfgsnap::save {

namespace {

// Result 2 is kKnownResults[0], so result 21 is index 19, the last of the 20 entries.
constexpr std::int32_t kFirstKnown = 2;

// Index 0 is result 2. The log ending of 20 differs from its console text
// ("sizer"); existing log parsers and scripts match on it, so it stays.
constexpr std::array<ResultTexts, 20> kKnownResults{{
    {"Configuration saved successfully\n", "Config saved"},
    {"No response from TFTP server\n", "No response from TFTP server"},
    {"Too many retries\n", "Too many retries"},
    {"No buffers available\n", "No buffers available"},
    {"No processes available\n", "No processes available"},
    {"Bad checksum\n", "Bad checksum"},
    {"Bad length\n", "Bad length"},
    {"Bad FLASH\n", "Bad FLASH"},
    {"Server error\n", "Server error"},
    {"User cancelled\n", "User cancelled"},
    {"Wrong code\n", "Wrong code"},
    {"File not found\n", "File not found"},
    {"Invalid TFTP host\n", "Invalid TFTP host"},
    {"Invalid TFTP module\n", "Invalid TFTP module"},
    {"Access Violation\n", "Access Violation"},
    {"Unknown status\n", "Unknown status"},
    {"Invalid storage device\n", "Invalid storage device"},
    {"Insufficient space on storage device\n", "Insufficient space on storage device"},
    {"Insufficient DRAM size\n", "Insufficient DRAM sizer"},
    {"Incompatible image\n", "Incompatible image"},
}};

// Returned for every result outside 2..21, including 0, 1 and negative values.
constexpr ResultTexts kUnknownResult{"Unknown error\n", "Unknown error"};

// Index 0 is fail cause 2, badFileName; unknown(1) has the text of every
// cause without one of its own.
constexpr std::int32_t kFirstFailCause = 2;
constexpr std::array<ResultTexts, 8> kFailCauses{{
    {"Bad file name\n", "Bad file name"},
    {"TFTP timeout\n", "TFTP timeout"},
    {"Out of memory\n", "Out of memory"},
    {"No configuration\n", "No configuration"},
    {"Unsupported protocol\n", "Unsupported protocol"},
    {"Some configuration failed to apply\n", "Some configuration failed to apply"},
    {"System not ready\n", "System not ready"},
    {"Request aborted\n", "Request aborted"},
}};
constexpr ResultTexts kUnknownFailure{"Unknown failure\n", "Unknown failure"};

// The six white-space characters of the C locale, checked without consulting any locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Example: "  -42abc" skips two spaces and reads the sign. It then accumulates -4, then -42, stops
// at 'a' and returns -42.
std::int32_t readResultValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated as a negative number so that the lowest 32-bit value fits;
  // atoi leaves overflow undefined, a reply must not be able to cause that.
  constexpr std::int64_t kLowest = std::numeric_limits<std::int32_t>::min();
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 - (text[i] - '0');
    // Clamps so the value never drops below the lowest 32-bit value, however many digits follow;
    // for example, "99999999999" stays at that limit.
    if (value < kLowest) value = kLowest;
  }
  // A clamped positive number becomes the largest 32-bit value, since negating the lowest does not
  // fit. So "2147483648" gives 2147483647, while "-2147483648" is returned unchanged.
  if (!negative) value = value == kLowest ? std::numeric_limits<std::int32_t>::max() : -value;
  return static_cast<std::int32_t>(value);
}

bool isKnownResult(std::int32_t value) {
  // Done in 64 bits so that subtracting 2 cannot overflow for values near the lowest 32-bit
  // integer.
  const std::int64_t index = static_cast<std::int64_t>(value) - kFirstKnown;
  return index >= 0 && index < static_cast<std::int64_t>(kKnownResults.size());
}

std::vector<ResultTexts> allOutcomeTexts() {
  std::vector<ResultTexts> all(kKnownResults.begin(), kKnownResults.end());
  // The order is results 2..21, then the unknown result, then the four fixed outcomes: 25 entries
  // in all.
  all.insert(all.end(), {kUnknownResult, kNoAnswerTexts, kRefusedTexts, kStillInProgressTexts,
                         kNotConfirmedTexts});
  return all;
}

ResultTexts failCauseTexts(std::optional<std::int32_t> failCause) {
  if (!failCause) return kUnknownFailure;
  // Example: fail cause 3 gives index 1, "TFTP timeout"; fail cause 1 gives -1 and falls back to
  // "Unknown failure".
  const std::int64_t index = static_cast<std::int64_t>(*failCause) - kFirstFailCause;
  if (index < 0 || index >= static_cast<std::int64_t>(kFailCauses.size())) return kUnknownFailure;
  return kFailCauses[static_cast<std::size_t>(index)];
}

std::vector<ResultTexts> allFailCauseTexts() {
  std::vector<ResultTexts> all(kFailCauses.begin(), kFailCauses.end());
  all.push_back(kUnknownFailure);
  return all;
}

ResultTexts resultTexts(std::int32_t value) {
  if (!isKnownResult(value)) return kUnknownResult;
  // isKnownResult has already bounded the value to 2..21, so the index is always in range.
  return kKnownResults[static_cast<std::size_t>(value - kFirstKnown)];
}

}  // namespace cfgsnap::save
