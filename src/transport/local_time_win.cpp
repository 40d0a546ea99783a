#include <windows.h>

#include <cstdint>

#include "transport/local_time.h"

namespace cfgsnap::transport {

namespace {

// GetDateFormatA and GetTimeFormatA take the same arguments.
using Formatter = int(WINAPI*)(LCID, DWORD, const SYSTEMTIME*, LPCSTR, LPSTR, int);

std::string format(Formatter formatter, const SYSTEMTIME& when, const char* picture) {
  char text[128];
  // The system's default locale and no flags. The quoted separators and the
  // numeric pictures give the same digits and separators in every locale.
  const int written = formatter(LOCALE_SYSTEM_DEFAULT, 0, &when, picture, text, sizeof text);
  // The count includes the terminating zero; 0 is a failure.
  if (written <= 0) return {};
  return std::string(text, static_cast<std::size_t>(written - 1));
}

LocalStamp stampOf(const SYSTEMTIME& when) {
  return {format(::GetDateFormatA, when, "yyyy'/'MM'/'dd"),
          format(::GetTimeFormatA, when, "HH':'mm':'ss")};
}

}  // namespace

LocalStamp localStampAt(std::time_t when) {
  if (when < 0) return {};
  // time_t counts seconds from 1970; FILETIME counts 100 ns from 1601.
  constexpr std::uint64_t kTicksPerSecond = 10'000'000;
  constexpr std::uint64_t kSecondsFrom1601To1970 = 11'644'473'600;
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(when) + kSecondsFrom1601To1970) * kTicksPerSecond;
  FILETIME utc{};
  utc.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  utc.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SYSTEMTIME universal{};
  SYSTEMTIME local{};
  if (!::FileTimeToSystemTime(&utc, &universal) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
    return {};
  }
  return stampOf(local);
}

LocalStamp takeLocalStamp() {
  // One reading for both texts, so that a run started at midnight cannot
  // get one day's date with the next day's time.
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  return stampOf(now);
}

}  // namespace cfgsnap::transport
