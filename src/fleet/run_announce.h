// run_announce.h: announceRun, the last stage of cfgsnap-fleet: the summary
// on `out` and the exit code.
//
// The failures to write to `out` (the summary's own included) and to each
// of `logs` are said on `err`, once each.
//
// Exit code: 0 when every switch saved, the history was kept (and pushed,
// with --git-push), the report and the metrics file written and every
// output written; 1 otherwise; 130 when a second Ctrl-C ended the run.
#pragma once

#include <cstdio>
#include <vector>

#include "fleet/fleet_run.h"
#include "fleet/output_check.h"
#include "fleet/run_record.h"

namespace cfgsnap::fleet {

inline constexpr int kExitInterrupted = 130;

int announceRun(const std::vector<SwitchRecord>& records, const Record& record, bool abandoned,
                OutputCheck& out, const std::vector<OutputCheck*>& logs, std::FILE* err);

}  // namespace cfgsnap::fleet
