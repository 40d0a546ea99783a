// report.h: what cfgsnap-fleet says about a whole run: the summary on
// standard output, the machine-readable report, and the progress line.
//
// outcomeName gives a switch's short outcome name: the save's own
// ("saved", "refused", "no-answer", "failed", "unknown-result",
// "in-progress", "not-confirmed"), or "not-started" and "interrupted" for
// switches the run did not carry to an end.
//
// summaryText gives the summary: a count per outcome, every switch that did
// not save (failures first, then the ones without a definite answer, then
// the ones the run cut short, each group in inventory order) with its text,
// and the wall time.
//
// reportJson gives the report as JSON: the run's start and end, its options
// (never a community) and, per switch, agent, file name, outcome, result
// number or null, console text, start and end time (UTC, ISO 8601, to the
// millisecond; null when it never started) and polls.
//
// progressText gives the one-line progress: done/total, saved, failed, in
// flight, elapsed time and an estimate of the time left.
//
// isoTime formats a moment as UTC yyyy-mm-ddThh:mm:ss.mmmZ.
//
// Nothing here fails but memory; texts are the caller's.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fleet/fleet_run.h"
#include "fleet/options.h"

namespace cfgsnap::fleet {

using WallClock = std::chrono::system_clock;

std::string outcomeName(const SwitchRecord& record);

// The outcome's text without its line end, or what became of a switch the
// run cut short.
std::string outcomeText(const SwitchRecord& record);

std::string summaryText(const std::vector<SwitchRecord>& records,
                        std::chrono::steady_clock::duration wallTime);

struct RunFacts {
  WallClock::time_point start{};
  WallClock::time_point end{};
  std::chrono::steady_clock::duration wallTime{};
  std::size_t parallelUsed = 0;
  bool interrupted = false;
};

nlohmann::ordered_json reportJson(const FleetOptions& options, const RunFacts& facts,
                                  const std::vector<SwitchRecord>& records);

struct ProgressCounts {
  std::size_t total = 0;
  std::size_t done = 0;
  std::size_t saved = 0;
  std::size_t failed = 0;  // Done, not saved.
  std::size_t inFlight = 0;
};

std::string progressText(const ProgressCounts& counts, std::chrono::steady_clock::duration elapsed);

std::string isoTime(WallClock::time_point when);

}  // namespace cfgsnap::fleet
