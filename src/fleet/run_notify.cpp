/*
 * Decides after a run whether to run the --notify command, hands it the run's counts and a path to
 * the JSON report through its environment, and says on `err` how it ended. notifyRun first asks
 * notifyWanted, then points CFGSNAP_REPORT at the --json file when that was reported, and
 * otherwise at a ReportCopy written to the temporary directory. The copy lives until notifyRun
 * returns, so it is removed only after runHook has returned. notifyWanted and notifyEnvironment
 * both use changedCount.
 */
#include "fleet/run_notify.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "fleet/hook_process.h"
#include "fleet/system.h"
#include "fleet/temporary_name.h"

namespace cfgsnap::fleet {

namespace {

constexpr const char* kName = "cfgsnap-fleet";
// The report names switches and files only, but it is this run's and the
// temporary directory is shared.
constexpr unsigned kCopyMode = 0600;
constexpr int kNameAttempts = 8;

// Zero when there is no history or the history holds an error, so a failed commit never reports
// changes; e.g. changed {true, false, true} gives 2.
std::size_t changedCount(const Record& record) {
  const auto& history = record.facts.history;
  if (!history || !history->error.empty()) return 0;
  std::size_t count = 0;
  for (const bool changed : history->changed) count += changed ? 1 : 0;
  return count;
}

// The report's temporary copy; removed when it goes.
class ReportCopy {
 public:
  ReportCopy() = default;
  // An empty path means no file was ever made; removal errors are ignored, since a destructor has
  // nowhere to report them.
  ~ReportCopy() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  // Not copyable: two owners would remove the same file twice.
  ReportCopy(const ReportCopy&) = delete;
  ReportCopy& operator=(const ReportCopy&) = delete;

  bool write(const std::string& text, std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    const std::string directory = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    const std::string base = (std::filesystem::path(directory) / "cfgsnap-fleet-report.json").string();
    File file;
    std::string made;
    // Up to kNameAttempts fresh names are tried; the loop stops at the first file made, and
    // `error` keeps the last failure's reason.
    for (int attempt = 0; attempt < kNameAttempts && !file; ++attempt) {
      made = temporaryName(base);
      file = createNewFile(made, kCopyMode, error);
    }
    if (!file) return false;
    // Set before writing, so the destructor removes the file even when the write below fails.
    path_ = made;
    const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    // The stream is closed even after a short write; release takes it out of File so it is not
    // closed twice, and a failed close counts as a failed write.
    if (std::fclose(file.release()) != 0 || !written) {
      error = "cannot write " + path_;
      return false;
    }
    return true;
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

bool notifyWanted(const FleetOptions& options, const std::vector<SwitchRecord>&,
                  const Record& record, int exitCode) {
  if (options.notifyCommand.empty()) return false;
  // With a command set, it runs under --notify-always, on a nonzero exit code, or when at least
  // one switch changed.
  return options.notifyAlways || exitCode != 0 || changedCount(record) != 0;
}

std::vector<std::pair<std::string, std::string>> notifyEnvironment(
    const std::vector<SwitchRecord>& records, const Record& record, int exitCode,
    const std::string& reportPath) {
  std::size_t saved = 0;
  std::size_t notFinished = 0;
  // A switch can be both unsaved and not finished, so CFGSNAP_FAILED (all not saved) includes the
  // unfinished ones; e.g. 10 records, 7 saved and 2 not finished give FAILED 3 and NOT_FINISHED 2.
  for (const SwitchRecord& switchRecord : records) {
    if (isSaved(switchRecord)) ++saved;
    if (switchRecord.state != SwitchState::kFinished) ++notFinished;
  }
  const auto& history = record.facts.history;
  return {{"CFGSNAP_REPORT", reportPath},
          {"CFGSNAP_SAVED", std::to_string(saved)},
          {"CFGSNAP_CHANGED", std::to_string(changedCount(record))},
          {"CFGSNAP_FAILED", std::to_string(records.size() - saved)},
          {"CFGSNAP_NOT_FINISHED", std::to_string(notFinished)},
          {"CFGSNAP_COMMIT", history ? history->commit : std::string()},
          {"CFGSNAP_EXIT", std::to_string(exitCode)}};
}

void notifyRun(const FleetOptions& options, const std::vector<SwitchRecord>& records,
               const Record& record, int exitCode, std::FILE* err,
               const std::function<bool()>& interrupted) {
  if (!notifyWanted(options, records, record, exitCode)) return;
  ReportCopy copy;
  std::string reportPath;
  // The --json file is used only when the report was actually written to it.
  if (!options.jsonPath.empty() && record.reported) {
    reportPath = options.jsonPath;
  } else {
    std::string error;
    // A failed copy is only reported; the command still runs with whatever path the copy holds,
    // which is empty when no file was made.
    if (!copy.write(record.reportText, error)) {
      std::fprintf(err, "%s: the --notify command gets no report: %s\n", kName, error.c_str());
    }
    reportPath = copy.path();
  }
  HookLimits limits;
  limits.limit = options.notifyTimeout;
  const HookEnd end =
      runHook(options.notifyCommand, notifyEnvironment(records, record, exitCode, reportPath), err,
              limits, interrupted);
  // This suffix is added only to the timeout and interruption messages.
  const char* const killed = end.killed ? ", and killed as it outlived SIGTERM" : "";
  // The order tells a timeout or an interruption before the exit status it caused; a normal exit
  // with status 0 prints nothing.
  if (end.timedOut) {
    std::fprintf(err, "%s: the --notify command did not end within %s: stopped%s\n", kName,
                 options.notifyTimeoutText.c_str(), killed);
  } else if (end.stopped) {
    std::fprintf(err, "%s: the --notify command was stopped, as the run was interrupted%s\n",
                 kName, killed);
  } else if (!end.started) {
    std::fprintf(err, "%s: the --notify command could not be run: %s\n", kName, end.error.c_str());
  } else if (!end.error.empty()) {
    std::fprintf(err, "%s: the --notify command: %s\n", kName, end.error.c_str());
  } else if (end.exited && end.exitStatus != 0) {
    std::fprintf(err, "%s: the --notify command failed with exit status %d\n", kName,
                 end.exitStatus);
  } else if (!end.exited) {
#ifdef _WIN32
    const char* name = nullptr;
#else
    // On Windows the signal's name is always shown as unknown; elsewhere a signal of 0 or one
    // without a name also shows as unknown.
    const char* name = end.signal != 0 ? ::strsignal(end.signal) : nullptr;
#endif
    std::fprintf(err, "%s: the --notify command was ended by signal %d (%s)\n", kName, end.signal,
                 name != nullptr ? name : "unknown");
  }
}

}  // namespace cfgsnap::fleet
