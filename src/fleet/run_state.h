// run_state.h: RunState, what cfgsnap-fleet --receive remembers of each
// switch from one run to the next, in DIR/.cfgsnap/state.json.
//
// Per agent: when it was first seen in a run, its last good save (the time
// and the SHA-256 of the file), and how many runs in a row it ended without
// one. updateRunState folds a run's records into it: a saved switch sets
// its last good save and clears its failures; a switch that finished
// without a good save counts one more failure; a switch the run did not
// carry to an end (not started, interrupted) is left as it was.
// staleAgents names the switches of this run that have had no good save
// for longer than `staleAfter` (since they were first seen, when they never
// had one).
//
// readRunState gives an empty state for a missing file, and nothing, with
// the reason, for a file that cannot be read or is not the state's JSON;
// the caller then starts afresh. Entries are read field by field: a field
// missing or of the wrong type takes its default. writeRunState makes
// DIR/.cfgsnap (0700) when missing and puts the file in place atomically:
// a temporary of a random name created only where nothing exists (no link
// is followed), mode 0600, renamed over the old file. False, with the
// reason, when it cannot.
//
// parseDuration reads --stale-after and --notify-timeout: a whole number
// followed by s, m, h or d ("3600s", "90m", "48h", "2d"); nothing for
// anything else, zero, or a duration past a hundred years.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fleet/fleet_run.h"

namespace cfgsnap::fleet {

inline constexpr const char* kStateDirectoryName = ".cfgsnap";
inline constexpr const char* kStateFileName = "state.json";

struct AgentState {
  std::chrono::system_clock::time_point firstSeen{};
  std::optional<std::chrono::system_clock::time_point> lastSuccess;
  std::string sha256;  // Of the last good save's file; lowercase hex.
  std::uint64_t consecutiveFailures = 0;
};

using RunState = std::map<std::string, AgentState>;

std::optional<RunState> readRunState(const std::string& directory, std::string& error);
[[nodiscard]] bool writeRunState(const std::string& directory, const RunState& state,
                                 std::string& error);

void updateRunState(RunState& state, const std::vector<SwitchRecord>& records,
                    std::chrono::system_clock::time_point runStart);

std::vector<std::string> staleAgents(const RunState& state,
                                     const std::vector<SwitchRecord>& records,
                                     std::chrono::system_clock::time_point now,
                                     std::chrono::seconds staleAfter);

std::optional<std::chrono::seconds> parseDuration(const std::string& text);

}  // namespace cfgsnap::fleet
