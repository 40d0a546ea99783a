/*
 * Keeps what --receive remembers of each switch between runs. readRunState parses the JSON file
 * under DIR/.cfgsnap into a RunState map, updateRunState folds one run's records into it,
 * writeRunState puts it back on disk, and staleAgents then judges the run's switches against it.
 * Times are stored twice, as ISO text for people and as whole seconds since the epoch, and only
 * the seconds are read back. parseDuration turns option text such as "48h" into seconds.
 */
#include "fleet/run_state.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "fleet/report.h"
#include "fleet/system.h"
#include "fleet/temporary_name.h"

namespace cfgsnap::fleet {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The state is read back by later runs: it is bounded like any file the
// program did not write this very run.
constexpr std::uintmax_t kLargestState = 64ull * 1024 * 1024;
// How many fresh random temporary names writeRunState tries before it gives up.
constexpr int kNameAttempts = 8;

fs::path statePath(const std::string& directory) {
  return fs::path(directory) / kStateDirectoryName / kStateFileName;
}

std::int64_t secondsOf(Clock::time_point when) {
  // Truncates to whole seconds, so the sub-second part of a time is lost across a write and a
  // read.
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

Clock::time_point fromSeconds(std::int64_t seconds) {
  return Clock::time_point(std::chrono::seconds(seconds));
}

std::optional<std::int64_t> integerField(const nlohmann::json& entry, const char* name) {
  const auto found = entry.find(name);
  // A missing field, or one that is not an integer (a float, a string or null), yields nothing,
  // and the caller keeps its default.
  if (found == entry.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

}  // namespace

std::optional<RunState> readRunState(const std::string& directory, std::string& error) {
  const fs::path path = statePath(directory);
  std::error_code failure;
  // symlink_status is used so that a link in the file's place is refused rather than followed; a
  // missing file means a first run, not an error.
  const fs::file_status status = fs::symlink_status(path, failure);
  if (status.type() == fs::file_type::not_found) return RunState{};
  if (failure || !fs::is_regular_file(status)) {
    error = path.string() + " is not a regular file";
    return std::nullopt;
  }
  const std::uintmax_t size = fs::file_size(path, failure);
  // The size is checked before reading, and the read loop below also stops once more than the
  // limit has come in.
  if (failure || size > kLargestState) {
    error = path.string() + (failure ? ": " + failure.message() : " is too large");
    return std::nullopt;
  }
  const File file(std::fopen(path.string().c_str(), "rb"));
  if (!file) {
    error = "cannot read " + path.string();
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) {
    text.append(chunk, got);
    if (text.size() > kLargestState) break;
  }
  // Parsing without exceptions: a malformed file gives a discarded value, which is caught below
  // along with the wrong shapes.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("switches") ||
      !json["switches"].is_object()) {
    error = path.string() + " is not a state file";
    return std::nullopt;
  }
  RunState state;
  for (const auto& [agent, entry] : json["switches"].items()) {
    // An entry that is not an object is skipped; any other makes an agent even when none of its
    // fields can be read, with defaults for those.
    if (!entry.is_object()) continue;
    AgentState& agentState = state[agent];
    if (const auto seen = integerField(entry, "firstSeenSeconds")) {
      agentState.firstSeen = fromSeconds(*seen);
    }
    if (const auto last = integerField(entry, "lastSuccessSeconds")) {
      agentState.lastSuccess = fromSeconds(*last);
    }
    if (const auto sha = entry.find("sha256"); sha != entry.end() && sha->is_string()) {
      agentState.sha256 = sha->get<std::string>();
    }
    // Zero or a negative count leaves the default of zero.
    if (const auto failures = integerField(entry, "consecutiveFailures"); failures && *failures > 0) {
      agentState.consecutiveFailures = static_cast<std::uint64_t>(*failures);
    }
  }
  return state;
}

bool writeRunState(const std::string& directory, const RunState& state, std::string& error) {
  const fs::path folder = fs::path(directory) / kStateDirectoryName;
  std::error_code failure;
  // The mode is set only on a directory made just now; an existing one keeps its own.
  if (fs::create_directory(folder, failure)) {
    fs::permissions(folder, fs::perms::owner_all, failure);
  }
  // A link in its place is not followed: the state would land elsewhere.
  if (!fs::is_directory(fs::symlink_status(folder, failure))) {
    error = folder.string() + " is not a directory";
    return false;
  }
  nlohmann::ordered_json switches = nlohmann::ordered_json::object();
  for (const auto& [agent, agentState] : state) {
    // Each time is written both as text and as seconds; an absent last success and an empty digest
    // are written as null, which readRunState takes as missing.
    nlohmann::ordered_json entry = {
        {"firstSeen", isoTime(agentState.firstSeen)},
        {"firstSeenSeconds", secondsOf(agentState.firstSeen)},
        {"lastSuccess", agentState.lastSuccess ? nlohmann::ordered_json(isoTime(*agentState.lastSuccess))
                                               : nlohmann::ordered_json(nullptr)},
        {"lastSuccessSeconds", agentState.lastSuccess
                                   ? nlohmann::ordered_json(secondsOf(*agentState.lastSuccess))
                                   : nlohmann::ordered_json(nullptr)},
        {"sha256", agentState.sha256.empty() ? nlohmann::ordered_json(nullptr)
                                             : nlohmann::ordered_json(agentState.sha256)},
        {"consecutiveFailures", agentState.consecutiveFailures}};
    switches[agent] = std::move(entry);
  }
  const nlohmann::ordered_json json = {{"switches", std::move(switches)}};
  const std::string text =
      json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";

  const std::string path = (folder / kStateFileName).string();
  // A run killed while it wrote the state left its temporary; the run lock
  // keeps every other run out, so each one found now is stale.
  std::error_code ignored;
  // An error while listing stops the sweep without failing the write.
  for (fs::directory_iterator it(folder, ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    if (isTemporaryNameOf(it->path().filename().string(), kStateFileName)) {
      fs::remove(it->path(), failure);
    }
  }
  failure.clear();
  std::string temporary;
  File file;
  // createNewFile creates only where nothing exists, so a name clash retries with a new random
  // name, up to kNameAttempts times; `error` holds the last attempt's reason.
  for (int attempt = 0; attempt < kNameAttempts && !file; ++attempt) {
    temporary = temporaryName(path);
    file = createNewFile(temporary, 0600, error);
  }
  if (!file) return false;
  std::string reason;
  const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size() &&
                       flushToDisk(file.get(), reason);
  const bool closed = std::fclose(file.release()) == 0;
  // The rename happens only after a full write, a flush to disk and a successful close, so the old
  // state is replaced whole or not at all.
  if (written && closed) fs::rename(temporary, path, failure);
  if (!written || !closed || failure) {
    error = "cannot write " + path + (failure ? ": " + failure.message() : "");
    // A rename error names its own cause; otherwise the flush's reason, if there is one, is
    // appended.
    if (!failure && !reason.empty()) error.append(": ").append(reason);
    // On any failure the temporary is removed, so no half-written file is left behind.
    fs::remove(temporary, failure);
    return false;
  }
  // A state lost to a power cut would start afresh, and its stale alerts
  // would stay silent for --stale-after.
  flushDirectoryOf(path);
  return true;
}

void updateRunState(RunState& state, const std::vector<SwitchRecord>& records,
                    Clock::time_point runStart) {
  for (const SwitchRecord& record : records) {
    // Checked before operator[], which inserts a default entry, so only a new agent gets this
    // run's start as firstSeen.
    const bool known = state.contains(record.order.agent);
    AgentState& agentState = state[record.order.agent];
    if (!known) agentState.firstSeen = runStart;
    if (isSaved(record)) {
      agentState.lastSuccess = record.ended;
      // A saved switch without an upload clears the digest rather than keeping an old one.
      agentState.sha256 = record.upload ? record.upload->sha256 : std::string();
      agentState.consecutiveFailures = 0;
    } else if (record.state == SwitchState::kFinished) {
      ++agentState.consecutiveFailures;
    }
  }
}

std::vector<std::string> staleAgents(const RunState& state,
                                     const std::vector<SwitchRecord>& records,
                                     Clock::time_point now, std::chrono::seconds staleAfter) {
  std::vector<std::string> stale;
  // Only this run's switches are judged; agents that are in the state but not in the run are never
  // named.
  for (const SwitchRecord& record : records) {
    const auto found = state.find(record.order.agent);
    if (found == state.end()) continue;
    // A switch never saved is measured from when it was first seen. With staleAfter of 48h, a last
    // success 50h before `now` is stale, and one exactly 48h before is not.
    const Clock::time_point since = found->second.lastSuccess.value_or(found->second.firstSeen);
    if (now - since > staleAfter) stale.push_back(record.order.agent);
  }
  return stale;
}

std::optional<std::chrono::seconds> parseDuration(const std::string& text) {
  // At least one digit and the unit letter are needed, so "" and "s" fail.
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86'400; break;
    default: return std::nullopt;
  }
  std::int64_t count = 0;
  // The number is every character before the unit letter; from_chars takes no '+' and no spaces,
  // and the whole span must be consumed, so "1.5h" and " 9m" fail.
  const char* const end = text.data() + text.size() - 1;
  const auto [stop, failure] = std::from_chars(text.data(), end, count);
  if (failure != std::errc() || stop != end || count <= 0) return std::nullopt;
  constexpr std::int64_t kLongest = 100ll * 366 * 86'400;
  // The bound is compared by division, so count * unit cannot overflow: with days the bound is
  // 36600, so "36600d" passes and "36601d" fails.
  if (count > kLongest / unit) return std::nullopt;
  // For example, "90m" gives 90 × 60 = 5400 seconds.
  return std::chrono::seconds(count * unit);
}

}  // namespace cfgsnap::fleet
