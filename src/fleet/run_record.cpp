/*
 * Records what a finished fleet run leaves behind, in a fixed order. recordRun first fills
 * RunFacts from the prepared run and the FleetRun. With git it then commits the verified files and
 * pushes the history, folds the run into the state kept across runs, and only then builds one JSON
 * report shared by the --json file, the --notify text and the HTML page, and writes the metrics.
 * Each later step reads facts the earlier ones set, so the report and page carry the commit, push
 * and state errors.
 */
#include "fleet/run_record.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fleet/html_report.h"
#include "fleet/network_text.h"
#include "fleet/run_state.h"

#ifdef CFGSNAP_HAVE_GIT
#include "history/commit_diff.h"
#include "history/git_history.h"
#include "history/git_push.h"
#endif

namespace cfgsnap::fleet {

namespace {

#ifdef CFGSNAP_HAVE_GIT
// The commit message of a run: the saved switches, those whose
// configuration changed, and those that failed, one per line.
std::string commitMessage(const std::vector<SwitchRecord>& records,
                          const std::vector<bool>& changed, WallClock::time_point start) {
  // Three lists are built in one pass: a saved switch goes to `saved`, and also to `altered` when
  // its `changed` entry is set; any other goes to `failed` with its outcome's name. `changed` must
  // hold one entry per record.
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
  // The subject line counts the lists, e.g. "2 changed, 5 saved, 1 failed"; the three lists follow
  // under their headings, and an empty list leaves its heading alone.
  return "cfgsnap-fleet run of " + isoTime(start) + ": " + std::to_string(changedCount) +
         " changed, " + std::to_string(savedCount) + " saved, " + std::to_string(failedCount) +
         " failed\n\nChanged:\n" + altered + "\nSaved:\n" + saved + "\nFailed:\n" + failed;
}

// Commits the run's verified files; what changed, or why it could not.
HistoryFacts keepHistory(history::GitHistory& history, const std::vector<SwitchRecord>& records,
                         WallClock::time_point start) {
  HistoryFacts facts;
  // One flag per record, all false, so a record that was not committed, or a run whose staging
  // fails, reads as unchanged.
  facts.changed.assign(records.size(), false);
  std::vector<std::string> files;
  std::vector<std::size_t> indices;
  for (std::size_t index = 0; index < records.size(); ++index) {
    // Only saved switches with an upload have a file to commit; `indices` remembers which record
    // each file came from.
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
  // `stage` answers one flag per file, in the order given, and `indices` maps them back: files of
  // records 1 and 3 with answers {true, false} set changed[1] only.
  for (std::size_t i = 0; i < indices.size(); ++i) facts.changed[indices[i]] = (*staged)[i];
  const std::optional<std::string> commit = history.commit(
      commitMessage(records, facts.changed, start), history::authorFromEnvironment(), error);
  // When the commit fails, the changed flags stay as staged and `commit` is not set, so runDiffs
  // makes no diffs for the run.
  if (!commit) {
    facts.error = error;
    return facts;
  }
  facts.commit = *commit;
  return facts;
}

// The longest push failure kept: it may quote the remote's own refusal.
constexpr std::size_t kPushErrorLimit = 1024;

// Pushes the history's branch to --git-push's remote; what became of it.
PushFacts pushToRemote(const FleetOptions& options, std::FILE* err) {
  PushFacts facts;
  facts.remote = options.gitPush;
  facts.branch = options.gitBranch;
  const history::PushTarget target{options.gitPush, options.gitBranch, options.gitSshKey,
                                   options.gitKnownHosts};
  history::PushResult result;
  std::string error;
  if (!history::pushHistory(options.receiveDir, target, result, error)) {
    // The reason is cut to kPushErrorLimit and made printable before it reaches `err`; the commits
    // stay local, so a later run's push carries them along with its own.
    facts.error = boundedText(error, kPushErrorLimit);
    std::fprintf(err, "cfgsnap-fleet: the commits stay in %s, to be pushed by the next run: %s\n",
                 options.receiveDir.c_str(), printableText(facts.error).c_str());
    return facts;
  }
  facts.pushed = result.pushed;
  return facts;
}
#endif

// The changes of the run's commit, for the HTML page; none without one.
// A diff that cannot be made is said on `err` and the page goes without it.
std::vector<ChangeDiff> runDiffs([[maybe_unused]] const PreparedRun& prepared,
                                 [[maybe_unused]] const RunFacts& facts,
                                 [[maybe_unused]] std::FILE* err) {
  std::vector<ChangeDiff> diffs;
#ifdef CFGSNAP_HAVE_GIT
  // No history kept, or no commit made this run, means no diffs.
  if (!facts.history || facts.history->commit.empty()) return diffs;
  std::string error;
  const auto files = history::commitDiff(prepared.options.receiveDir, facts.history->commit, error);
  if (!files) {
    std::fprintf(err, "cfgsnap-fleet: the HTML page goes without the diffs: %s\n",
                 printableText(error).c_str());
    return diffs;
  }
  diffs.reserve(files->size());
  for (const history::FileDiff& file : *files) {
    // Each file's diff is copied, with its binary and truncated flags, into the report's own type.
    diffs.push_back({file.path, file.text, file.binary, file.truncated});
  }
#endif
  return diffs;
}

// Folds the run into the state across runs and names the stale switches.
// A state that cannot be read is started afresh; one that cannot be written
// is said, and the run goes on.
void keepState(const PreparedRun& prepared, const FleetRun& fleet, RunFacts& facts) {
  const FleetOptions& options = prepared.options;
  std::string error;
  std::optional<RunState> state = readRunState(options.receiveDir, error);
  if (!state) {
    // An unreadable state does not stop the run: it goes on from an empty state, and the reason
    // goes into the facts.
    facts.stateError = error + "; started afresh";
    state.emplace();
  }
  updateRunState(*state, fleet.records(), prepared.start);
  if (!writeRunState(options.receiveDir, *state, error)) {
    // A write failure is joined to any read failure with "; ", so both reach the summary.
    facts.stateError += (facts.stateError.empty() ? "" : "; ") + error;
  }
  // Last successes are looked up after the update, so a switch saved this run shows this run's end
  // time; only switches of this run are listed.
  for (const SwitchRecord& record : fleet.records()) {
    const auto found = state->find(record.order.agent);
    if (found != state->end() && found->second.lastSuccess) {
      facts.lastSuccesses.emplace_back(record.order.agent, *found->second.lastSuccess);
    }
  }
  facts.staleAfter = options.staleAfterText;
  // Staleness is measured against the run's end, not its start.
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
  // A stop counts as an interruption only when it cut something short, leaving switches unfinished
  // or retries cut; a stop after every switch finished is not one.
  facts.interrupted =
      fleet.stopping() && (fleet.finished() < fleet.records().size() || fleet.retriesCut());
  facts.receiving = prepared.receiver != nullptr;
  facts.refusedUploads = fleet.refusedCount();
  facts.refusalCounts = fleet.refusalCounts();
  if (hooks.beforeHistory) hooks.beforeHistory();
#ifdef CFGSNAP_HAVE_GIT
  if (prepared.history) facts.history = keepHistory(*prepared.history, fleet.records(), prepared.start);
#endif
  // True when no history was asked for, or when the commit left no error.
  record.historyKept = !facts.history || facts.history->error.empty();
#ifdef CFGSNAP_HAVE_GIT
  // The push is tried whenever a history and a remote are set, even after a failed commit, so
  // commits an earlier push left behind still go out.
  if (prepared.history && !prepared.options.gitPush.empty()) {
    facts.history->push = pushToRemote(prepared.options, err);
    record.pushed = facts.history->push->error.empty();
  }
#endif
  // State across runs is kept only when this run received files.
  if (facts.receiving) keepState(prepared, fleet, facts);

  if (hooks.beforeReport) hooks.beforeReport();
  // The JSON is built once when the report, the page or --notify needs it, and the page is made
  // from that same JSON.
  const bool needJson = prepared.report || prepared.html || !prepared.options.notifyCommand.empty();
  if (needJson) {
    const nlohmann::ordered_json report =
        reportJson(prepared.options, facts, fleet.records(), fleet.refusedUploads());
    if (prepared.report || !prepared.options.notifyCommand.empty()) {
      // Indented by two; invalid UTF-8 in switch text is replaced instead of throwing, so a bad
      // name cannot stop the report.
      std::string json =
          report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
      if (prepared.report) record.reported = prepared.report->write(json, err);
      if (!prepared.options.notifyCommand.empty()) record.reportText = std::move(json);
    }
    if (prepared.html) {
      const bool written =
          prepared.html->write(htmlReport(report, runDiffs(prepared, facts, err)), err);
      // `reported` stays true only when every file asked for was written; the HTML page is tried
      // even when the JSON file failed.
      record.reported = record.reported && written;
    }
  }
  if (prepared.metrics) {
    record.metricsWritten = prepared.metrics->write(fleet.records(), facts, err);
  }
  return record;
}

}  // namespace cfgsnap::fleet
