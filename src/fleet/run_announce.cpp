/*
 * Prints the summary and then derives the exit code. Every failed output is reported. An
 * interrupted run returns 130 before any other check, so an abandoned run with every switch saved
 * still gives 130. A write failure gives 1 before the save checks.
 */
#include "fleet/run_announce.h"

#include "fleet/report.h"

namespace cfgsnap::fleet {

int announceRun(const std::vector<SwitchRecord>& records, const Record& record, bool abandoned,
                OutputCheck& out, const std::vector<OutputCheck*>& logs, std::FILE* err) {
  out.write(summaryText(records, record.facts));
  bool written = !out.sayFailure(err);
  // Each log is asked even after an earlier failure, so every failed output is reported.
  for (OutputCheck* log : logs) {
    if (log->sayFailure(err)) written = false;
  }
  bool allSaved = true;
  for (const SwitchRecord& switchRecord : records) {
    if (!isSaved(switchRecord)) allSaved = false;
  }
  const bool reported = record.reported;
  // History counts only when it was both kept and pushed.
  const bool historyKept = record.historyKept && record.pushed;
  if (abandoned) return kExitInterrupted;
  if (!written) return 1;
  return allSaved && reported && historyKept && record.metricsWritten ? 0 : 1;
}

}  // namespace cfgsnap::fleet
