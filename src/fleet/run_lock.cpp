/*
 * Builds the line a lock holder writes and reads it back for the in-use message. A line is shown
 * only when it has exactly that shape, with a bounded all-digit pid and a time made of time
 * characters. Anything else reads as unknown.
 */
#include "fleet/run_lock.h"

#include <cctype>

#include "fleet/report.h"

namespace cfgsnap::fleet {

namespace {

bool allOf(std::string_view text, bool (*accepted)(char)) {
  // Empty text fails, so "process  started 12:00Z" with no pid reads as unknown.
  if (text.empty()) return false;
  for (const char c : text) {
    if (!accepted(c)) return false;
  }
  return true;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isTimeCharacter(char c) {
  return isDigit(c) || c == '-' || c == ':' || c == '.' || c == 'T' || c == 'Z';
}

}  // namespace

std::string runLockHolderLine(std::uint64_t processId,
                              std::chrono::system_clock::time_point since) {
  return "process " + std::to_string(processId) + " started " + isoTime(since) + "\n";
}

std::string runLockInUseMessage(const std::string& directory, std::string_view contents) {
  std::string holder = "process unknown, started unknown";
  // The file is in DIR, which others may be able to write: its text is
  // checked octet by octet before any of it is printed.
  constexpr std::string_view kProcess = "process ";
  constexpr std::string_view kStarted = " started ";
  const std::size_t end = contents.find('\n');
  // A line with no newline, such as one still being written, stays unknown.
  if (end != std::string_view::npos && contents.substr(0, kProcess.size()) == kProcess) {
    const std::string_view line = contents.substr(kProcess.size(), end - kProcess.size());
    // The first " started " splits the line. Text such as a second " started " contains a space,
    // which fails the time check.
    const std::size_t split = line.find(kStarted);
    if (split != std::string_view::npos) {
      const std::string_view pid = line.substr(0, split);
      const std::string_view time = line.substr(split + kStarted.size());
      // Twenty digits hold any 64-bit pid. For example, "process 4242 started 12:00:00Z\n" yields
      // "process 4242, started 12:00:00Z".
      if (pid.size() <= 20 && time.size() <= 32 && allOf(pid, isDigit) &&
          allOf(time, isTimeCharacter)) {
        holder = "process " + std::string(pid) + ", started " + std::string(time);
      }
    }
  }
  return directory + " is in use by another cfgsnap-fleet run (" + holder + ")";
}

}  // namespace cfgsnap::fleet
