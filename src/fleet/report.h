// report.h: what cfgsnap-fleet says about a whole run: the summary on
// standard output, the machine-readable report, and the progress line.
//
// outcomeName gives a switch's short outcome name: the save's own
// ("saved", "refused", "no-answer", "failed", "unknown-result",
// "in-progress", "not-confirmed"), "no-file" for a switch that reported
// result 2 while its file never arrived at the receiver, or "not-started"
// and "interrupted" for switches the run did not carry to an end.
//
// summaryText gives the summary: a count per outcome, every switch that did
// not save (failures first, then the ones without a definite answer, then
// the ones the run cut short, each group in inventory order) with its text,
// and the wall time. With the receiver it also lists every received file
// (size, SHA-256, transfer time, block size) and the count of refused
// write requests, followed by the kSummaryPeersShown peers with the most
// refusals (each with its count and its first refused file name and
// reason; equal counts in the order of the address text) and one line,
// "other peers: N", for the rest; with the history, the switches whose
// configuration changed since the last run and the commit made, with
// --git-push whether the history was pushed, or why not; with the state
// across runs, the stale switches. Every text
// that came from the network is printed through printableText.
//
// reportJson gives the report as JSON: the run's start and end, its options
// (never a community; the profiles file by its name alone, when given)
// and, per switch, agent, file name, outcome, result number or null,
// console text, start and end time (UTC, ISO 8601, to the millisecond; null
// when it never started) and polls; where they apply, "profile" and
// "method" (a line with a profile: its name, and the method that ran last,
// "tftp-group" or "copy-table", null if none ended), "autoReason" (with
// auto, why that method), "snmpError" and "errorIndex" (any refusal: the
// RFC 1157/3416 error name or a session's own verdict, and the agent's
// 1-based error-index, 0 for a session's verdict) and "failCause" (the
// fail cause a failed copy-table run read); with the receiver,
// per switch "upload" (null, or size, sha256, seconds, blockSize, netascii,
// and "warning" when the file is in place but its directory was not flushed)
// and "uploadFailure", and "refusedUploads" ("count", "kept": the kept
// refusals, "perPeer": per peer address its "count" and first "fileName"
// and "reason", "fromOtherPeers": the refusals of addresses past those
// kept); with the history, per switch "changed" and a "history" object,
// which with --git-push holds "push": "remote", "branch", "pushed" and
// "error" (null when the push did not fail); with the state across runs,
// "stale" (a list of agents).
// The JSON writer escapes control characters itself; ill-formed UTF-8 from
// the network is replaced by U+FFFD rather than failing the report.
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/fleet_run.h"
#include "fleet/options.h"

namespace cfgsnap::fleet {

using WallClock = std::chrono::system_clock;

// How many refusing peers the summary lists by name.
inline constexpr std::size_t kSummaryPeersShown = 20;

std::string outcomeName(const SwitchRecord& record);

// Every name outcomeName gives, in the summary's order.
std::vector<std::string_view> outcomeNames();

// The outcome's text without its line end, or what became of a switch the
// run cut short. A refusal on a line with a profile reads "Request refused:
// SNMPERROR", as its log line does.
std::string outcomeText(const SwitchRecord& record);

std::string summaryText(const std::vector<SwitchRecord>& records,
                        std::chrono::steady_clock::duration wallTime);

// What the history made of the run.
// The push of the history to its central repository (--git-push).
struct PushFacts {
  std::string remote;
  std::string branch;
  bool pushed = false;  // False: failed, or no commit yet to push.
  std::string error;    // Why it failed; empty when it did not.
};

struct HistoryFacts {
  std::vector<bool> changed;  // Per switch: its file differs from the last commit.
  std::string commit;         // The new commit's id; empty when none was made.
  std::string error;          // Why the history could not be kept; empty if it was.
  std::optional<PushFacts> push;  // Empty without --git-push.
};

struct RunFacts {
  WallClock::time_point start{};
  WallClock::time_point end{};
  std::chrono::steady_clock::duration wallTime{};
  std::size_t parallelUsed = 0;
  bool interrupted = false;
  bool receiving = false;
  std::size_t refusedUploads = 0;
  // FleetRun::refusalCounts(): the refused write requests per peer.
  RefusalCounts refusalCounts;
  std::optional<HistoryFacts> history;
  // With the receiver: the switches with no good save for longer than
  // --stale-after (staleAfter, as given), and why the state across runs
  // could not be read or kept; empty when it was.
  std::optional<std::vector<std::string>> stale;
  std::string staleAfter;
  std::string stateError;
  // With the receiver: each switch of the inventory that has had a good
  // save, with the last one, in inventory order (for --metrics).
  std::vector<std::pair<std::string, WallClock::time_point>> lastSuccesses;
};

std::string summaryText(const std::vector<SwitchRecord>& records, const RunFacts& facts);

nlohmann::ordered_json reportJson(const FleetOptions& options, const RunFacts& facts,
                                  const std::vector<SwitchRecord>& records,
                                  const std::vector<RefusedUpload>& refused = {});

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
