// metrics_file.h: the --metrics file of cfgsnap-fleet, the run's figures in
// the Prometheus text format (version 0.0.4) for node_exporter's textfile
// collector.
//
// metricsText gives the file's text: for each metric a HELP and a TYPE line,
// then its samples, none with a timestamp (the collector refuses them).
// Every metric is a gauge, as each value is one run's:
//   cfgsnap_fleet_switches{outcome="NAME"}  per outcome (outcomeNames(),
//                                            zeros included)
//   cfgsnap_fleet_changed                   switches whose configuration
//                                            changed (0 without --git)
//   cfgsnap_fleet_run_duration_seconds      the run's wall time
//   cfgsnap_fleet_last_run_timestamp_seconds       the run's end (Unix time)
//   cfgsnap_fleet_last_success_timestamp_seconds   the end of the last run
//                                            in which every switch saved
//   cfgsnap_fleet_received_bytes            octets received (--receive)
//   cfgsnap_fleet_switch_last_success_timestamp_seconds{agent="AGENT"}
//                                            per switch with a good save
//                                            in the state across runs
//                                            (--receive), its last one
//
// The last success is kept across runs in the metrics file itself:
// previousLastSuccess reads it back from the text the file held before the
// run, and a run in which a switch did not save writes that value again (0
// when there was none). So removing the file forgets it.
//
// MetricsFile puts the text in place atomically through a ReportFile (a
// temporary of random name beside FILE, made O_EXCL|O_NOFOLLOW, mode 0644
// whatever the umask, since node_exporter reads it as another user; then
// renamed), so the collector never reads half a file. open() before
// the run finds an unwritable place before anything is sent; write() reads
// the previous file (at most kPreviousLimit octets; a larger one counts as
// none), writes and renames, or says why on `err`.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/fleet_run.h"
#include "fleet/report.h"
#include "fleet/report_file.h"

namespace cfgsnap::fleet {

inline constexpr std::size_t kPreviousLimit = 1u << 20;

// Whether every switch of the run saved and the run was not cut short.
bool everySwitchSaved(const std::vector<SwitchRecord>& records, const RunFacts& facts);

std::string metricsText(const std::vector<SwitchRecord>& records, const RunFacts& facts,
                        double lastSuccess);

// The value of cfgsnap_fleet_last_success_timestamp_seconds in `text`;
// nothing when it holds no such sample or its value is not a number.
std::optional<double> previousLastSuccess(std::string_view text);

class MetricsFile {
 public:
  [[nodiscard]] bool open(const std::string& path, std::FILE* err);
  [[nodiscard]] bool write(const std::vector<SwitchRecord>& records, const RunFacts& facts,
                           std::FILE* err);

 private:
  std::string path_;
  ReportFile file_{"metrics"};
};

}  // namespace cfgsnap::fleet
