// run_record.h: recordRun, the third stage of cfgsnap-fleet: what the run
// leaves behind once the switches are done.
//
// It gathers the run's facts, commits the verified files to the history
// (--git), pushes the history (--git-push; after a failed commit too, so
// that commits an earlier push left behind still go), writes the --json
// report and the --metrics file into place, and keeps the report's text
// for the --notify command. A history that cannot be kept or pushed is
// said in the facts (and so in the summary and the report), a failed push
// on `err` as well; a report or metrics file that cannot be written is said
// on `err`. None stops the others.
//
// RecordHooks let a test act at a chosen moment of the stage (such as a
// signal while the history is kept); a run leaves them empty.
#pragma once

#include <cstdio>
#include <functional>

#include "fleet/fleet_run.h"
#include "fleet/report.h"
#include "fleet/run_prepare.h"

namespace cfgsnap::fleet {

struct RecordHooks {
  std::function<void()> beforeHistory;  // Before the commit is made.
  std::function<void()> beforeReport;   // Before the report is written.
};

struct Record {
  RunFacts facts;
  bool reported = true;     // The report is in place (or none was asked for).
  bool historyKept = true;  // The history was kept (or none was asked for).
  bool pushed = true;       // The history was pushed (or no push was asked for).
  bool metricsWritten = true;  // The metrics file is in place (or none was asked for).
  std::string reportText;   // The JSON report, with --notify (else empty).
};

Record recordRun(PreparedRun& prepared, const FleetRun& fleet, std::FILE* err,
                 const RecordHooks& hooks = {});

}  // namespace cfgsnap::fleet
