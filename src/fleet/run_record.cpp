#include "fleet/run_record.h"

#include <optional>
#include <string>
#include <vector>

#include "fleet/run_state.h"

#ifdef CFGSNAP_HAVE_GIT
#include "history/git_history.h"
#endif

namespace cfgsnap::fleet {

namespace {

#ifdef CFGSNAP_HAVE_GIT
// The commit message of a run: the saved switches, those whose
// configuration changed, and those that failed, one per line.
std::string commitMessage(const std::vector<SwitchRecord>& records,
                          const std::vector<bool>& changed, WallClock::time_point start) {
  std::string saved;
  std::string altered;
  std::string failed;
  std::size_t savedCount = 0;
  std::size_t changedCount = 0;
  std::size_t failedCount = 0;
  for (std::size_t index = 0; index < records.size(); ++index) {
    const SwitchRecord& record = records[index];
    const std::string name = "  " + record.order.agent + " (" + record.order.fileName + ")";
    if (isSaved(record)) {
      ++savedCount;
      saved += name + "\n";
      if (changed[index]) {
        ++changedCount;
        altered += name + "\n";
      }
    } else {
      ++failedCount;
      failed += name + ": " + outcomeName(record) + "\n";
    }
  }
  return "cfgsnap-fleet run of " + isoTime(start) + ": " + std::to_string(changedCount) +
         " changed, " + std::to_string(savedCount) + " saved, " + std::to_string(failedCount) +
         " failed\n\nChanged:\n" + altered + "\nSaved:\n" + saved + "\nFailed:\n" + failed;
}

// Commits the run's verified files; what changed, or why it could not.
HistoryFacts keepHistory(history::GitHistory& history, const std::vector<SwitchRecord>& records,
                         WallClock::time_point start) {
  HistoryFacts facts;
  facts.changed.assign(records.size(), false);
  std::vector<std::string> files;
  std::vector<std::size_t> indices;
  for (std::size_t index = 0; index < records.size(); ++index) {
    if (!isSaved(records[index]) || !records[index].upload) continue;
    files.push_back(records[index].order.fileName);
    indices.push_back(index);
  }
  std::string error;
  const std::optional<std::vector<bool>> staged = history.stage(files, error);
  if (!staged) {
    facts.error = error;
    return facts;
  }
  for (std::size_t i = 0; i < indices.size(); ++i) facts.changed[indices[i]] = (*staged)[i];
  const std::optional<std::string> commit = history.commit(
      commitMessage(records, facts.changed, start), history::authorFromEnvironment(), error);
  if (!commit) {
    facts.error = error;
    return facts;
  }
  facts.commit = *commit;
  return facts;
}
#endif

// Folds the run into the state across runs and names the stale switches.
// A state that cannot be read is started afresh; one that cannot be written
// is said, and the run goes on.
void keepState(const PreparedRun& prepared, const FleetRun& fleet, RunFacts& facts) {
  const FleetOptions& options = prepared.options;
  std::string error;
  std::optional<RunState> state = readRunState(options.receiveDir, error);
  if (!state) {
    facts.stateError = error + "; started afresh";
    state.emplace();
  }
  updateRunState(*state, fleet.records(), prepared.start);
  if (!writeRunState(options.receiveDir, *state, error)) {
    facts.stateError += (facts.stateError.empty() ? "" : "; ") + error;
  }
  facts.staleAfter = options.staleAfterText;
  facts.stale = staleAgents(*state, fleet.records(), facts.end, options.staleAfter);
}

}  // namespace

Record recordRun(PreparedRun& prepared, const FleetRun& fleet, std::FILE* err,
                 const RecordHooks& hooks) {
  Record record;
  RunFacts& facts = record.facts;
  facts.start = prepared.start;
  facts.end = WallClock::now();
  facts.wallTime = std::chrono::steady_clock::now() - prepared.steadyStart;
  facts.parallelUsed = prepared.settings.parallel;
  facts.interrupted = fleet.stopping() && fleet.finished() < fleet.records().size();
  facts.receiving = prepared.receiver != nullptr;
  facts.refusedUploads = fleet.refusedCount();
  facts.refusalCounts = fleet.refusalCounts();
  if (hooks.beforeHistory) hooks.beforeHistory();
#ifdef CFGSNAP_HAVE_GIT
  if (prepared.history) facts.history = keepHistory(*prepared.history, fleet.records(), prepared.start);
#endif
  record.historyKept = !facts.history || facts.history->error.empty();
  if (facts.receiving) keepState(prepared, fleet, facts);

  if (hooks.beforeReport) hooks.beforeReport();
  if (prepared.report) {
    const std::string json =
        reportJson(prepared.options, facts, fleet.records(), fleet.refusedUploads())
            .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
        "\n";
    record.reported = prepared.report->write(json, err);
  }
  return record;
}

}  // namespace cfgsnap::fleet
