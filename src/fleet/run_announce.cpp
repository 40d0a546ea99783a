#include "fleet/run_announce.h"

#include "fleet/report.h"

namespace cfgsnap::fleet {

int announceRun(const std::vector<SwitchRecord>& records, const Record& record, bool abandoned,
                std::FILE* out) {
  std::fputs(summaryText(records, record.facts).c_str(), out);
  std::fflush(out);
  bool allSaved = true;
  for (const SwitchRecord& switchRecord : records) {
    if (!isSaved(switchRecord)) allSaved = false;
  }
  const bool reported = record.reported;
  const bool historyKept = record.historyKept;
  if (abandoned) return kExitInterrupted;
  return allSaved && reported && historyKept ? 0 : 1;
}

}  // namespace cfgsnap::fleet
