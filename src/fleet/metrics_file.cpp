/*
 * Builds the text of the --metrics file and carries the last-success timestamp from one run to the
 * next. MetricsFile::open stores the path and opens the ReportFile before the run.
 * MetricsFile::write then picks the last-success value. It is the run's end when everySwitchSaved
 * holds. Otherwise it is the value previousLastSuccess finds in the text readPrevious returns, or
 * 0. write passes that value to metricsText and gives the resulting text to the ReportFile. The
 * old file is read while the value is computed, before file_.write replaces it.
 */
#include "fleet/metrics_file.h"

#include <charconv>
#include <cmath>
#include <fstream>

namespace cfgsnap::fleet {

namespace {

// metricsText writes this name and previousLastSuccess searches for it, so one constant keeps the
// writer and the reader in step.
constexpr std::string_view kLastSuccess = "cfgsnap_fleet_last_success_timestamp_seconds";

// Seconds since the clock's epoch, as a double with its fraction; the samples that use it are
// labelled Unix time.
double unixSeconds(WallClock::time_point when) {
  return std::chrono::duration<double>(when.time_since_epoch()).count();
}

// A sample value to the millisecond, the clocks' own resolution here:
// more digits would only show the binary fraction's noise.
std::string number(double value) {
  char text[64];
  // A value that is not finite is written as 0, so no "nan" or "inf" reaches the file.
  std::snprintf(text, sizeof text, "%.3f", std::isfinite(value) ? value : 0.0);
  // "%.3f" always yields a point, so the loop below stops at it and never strips integer digits:
  // 12.5 gives "12.500", then "12.5"; 100.0 gives "100.000", then "100.", then "100".
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

// A label value as the text format writes it: backslash, double quote and
// line feed escaped.
std::string labelValue(std::string_view value) {
  std::string out;
  // Only these three characters are escaped; every other octet, tab included, is copied unchanged.
  for (const char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Appends only the HELP and TYPE lines; the caller appends the samples right after, so each header
// comes before its own samples.
void gauge(std::string& text, std::string_view name, std::string_view help) {
  text += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
  text += "# TYPE " + std::string(name) + " gauge\n";
}

std::string readPrevious(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  // One octet more than the limit is read, so a file of exactly kPreviousLimit octets is told
  // apart from a larger one. A larger file gives empty text, as a missing one does, and the last
  // success then falls back to 0.
  std::string text(kPreviousLimit + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto got = static_cast<std::size_t>(file.gcount());
  if (got > kPreviousLimit) return {};
  text.resize(got);
  return text;
}

}  // namespace

bool everySwitchSaved(const std::vector<SwitchRecord>& records, const RunFacts& facts) {
  // An interrupted run never counts, even when every record it holds saved. With no records and no
  // interruption the result is true.
  if (facts.interrupted) return false;
  for (const SwitchRecord& record : records) {
    if (!isSaved(record)) return false;
  }
  return true;
}

std::string metricsText(const std::vector<SwitchRecord>& records, const RunFacts& facts,
                        double lastSuccess) {
  std::string text;
  gauge(text, "cfgsnap_fleet_switches", "Switches of the last run, by how their save ended.");
  // Looping over outcomeNames gives every outcome a sample, with 0 where no record has it; a
  // record whose outcomeName is not in that list is not counted.
  for (const std::string_view outcome : outcomeNames()) {
    std::size_t count = 0;
    for (const SwitchRecord& record : records) {
      if (outcomeName(record) == outcome) ++count;
    }
    text += "cfgsnap_fleet_switches{outcome=\"" + std::string(outcome) + "\"} " +
            std::to_string(count) + "\n";
  }
  std::size_t changed = 0;
  // Without a history, or when the history step reported an error, the changed count stays 0.
  if (facts.history && facts.history->error.empty()) {
    for (const bool one : facts.history->changed) changed += one ? 1 : 0;
  }
  gauge(text, "cfgsnap_fleet_changed",
        "Switches whose configuration changed since the last commit in the last run.");
  text += "cfgsnap_fleet_changed " + std::to_string(changed) + "\n";
  gauge(text, "cfgsnap_fleet_run_duration_seconds", "Wall time of the last run.");
  text += "cfgsnap_fleet_run_duration_seconds " +
          number(std::chrono::duration<double>(facts.wallTime).count()) + "\n";
  gauge(text, "cfgsnap_fleet_last_run_timestamp_seconds", "End of the last run, in Unix time.");
  text += "cfgsnap_fleet_last_run_timestamp_seconds " + number(unixSeconds(facts.end)) + "\n";
  gauge(text, kLastSuccess,
        "End of the last run in which every switch saved, in Unix time; 0 when none did.");
  text += std::string(kLastSuccess) + " " + number(lastSuccess) + "\n";
  // The sum is taken only over records that hold an upload, in 64 bits, so large fleets do not
  // overflow it.
  std::uint64_t received = 0;
  for (const SwitchRecord& record : records) {
    if (record.upload) received += record.upload->size;
  }
  gauge(text, "cfgsnap_fleet_received_bytes", "Octets of configuration received in the last run.");
  text += "cfgsnap_fleet_received_bytes " + std::to_string(received) + "\n";
  // The HELP and TYPE lines are written only when at least one sample follows them.
  if (!facts.lastSuccesses.empty()) {
    gauge(text, "cfgsnap_fleet_switch_last_success_timestamp_seconds",
          "Per switch, its last good save in any run, in Unix time.");
    for (const auto& [agent, when] : facts.lastSuccesses) {
      text += "cfgsnap_fleet_switch_last_success_timestamp_seconds{agent=\"" + labelValue(agent) +
              "\"} " + number(unixSeconds(when)) + "\n";
    }
  }
  return text;
}

// Only the first line that holds the unlabelled sample decides. A malformed value on that line
// gives nothing, and no later line is read. HELP and TYPE lines begin with "#", so they never
// match.
std::optional<double> previousLastSuccess(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The name must be followed by a space, so a labelled sample of the same name ("{") or a
    // longer name with this prefix is skipped.
    if (!line.starts_with(kLastSuccess) || line.size() <= kLastSuccess.size() ||
        line[kLastSuccess.size()] != ' ') {
      continue;
    }
    line.remove_prefix(kLastSuccess.size() + 1);
    double value = 0;
    // The whole rest of the line must parse: "12.5" gives 12.5, while a trailing CR or a negative
    // value gives nothing.
    const auto [stop, failure] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (failure != std::errc() || stop != line.data() + line.size() || !std::isfinite(value) ||
        value < 0) {
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

bool MetricsFile::open(const std::string& path, std::FILE* err) {
  // write needs the path later to read back the text the file held before the run.
  path_ = path;
  return file_.openReadableByAll(path, err);
}

bool MetricsFile::write(const std::vector<SwitchRecord>& records, const RunFacts& facts,
                        std::FILE* err) {
  const double lastSuccess = everySwitchSaved(records, facts)
                                 ? unixSeconds(facts.end)
                                 : previousLastSuccess(readPrevious(path_)).value_or(0.0);
  return file_.write(metricsText(records, facts, lastSuccess), err);
}

}  // namespace cfgsnap::fleet
