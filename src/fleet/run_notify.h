// run_notify.h: notifyRun, the --notify command of cfgsnap-fleet, run once
// after the run is recorded and announced, when its exit code is known.
//
// notifyWanted: with --notify-always, after every run; otherwise only when
// a configuration changed (with --git) or the run did not succeed (a switch
// did not save, or the history, its push, the report or the metrics could
// not be kept: the exit code is not 0).
//
// notifyEnvironment gives what the command finds in its environment:
//   CFGSNAP_REPORT        the JSON report: the --json file when it was
//                         written, else a temporary copy
//   CFGSNAP_SAVED         switches saved
//   CFGSNAP_CHANGED       switches whose configuration changed (0 without
//                         --git, where no change is told)
//   CFGSNAP_FAILED        switches not saved, those not finished included
//   CFGSNAP_NOT_FINISHED  switches not started or interrupted
//   CFGSNAP_COMMIT        the new commit's id; empty when none was made
//   CFGSNAP_EXIT          the exit code the run returns
// and nothing else of the run's: no community, no key.
//
// notifyRun writes the temporary copy of the report when there is no --json
// file (in TMPDIR, else /tmp: a random name made O_EXCL|O_NOFOLLOW, mode
// 0600), runs the command (runHook: through /bin/sh -c, its output on
// `err`), removes the copy once it ends, and says on `err` when it could not
// be started, exited with a status other than 0, or was ended by a signal.
// A command still running after --notify-timeout is stopped (its process
// group gets SIGTERM, then SIGKILL 5 s later), and so is one running when
// `interrupted` (may be empty) says that the run got SIGINT or SIGTERM:
// a nightly service never hangs on its hook. None of that changes the
// run's exit code.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fleet/fleet_run.h"
#include "fleet/options.h"
#include "fleet/run_record.h"

namespace cfgsnap::fleet {

bool notifyWanted(const FleetOptions& options, const std::vector<SwitchRecord>& records,
                  const Record& record, int exitCode);

std::vector<std::pair<std::string, std::string>> notifyEnvironment(
    const std::vector<SwitchRecord>& records, const Record& record, int exitCode,
    const std::string& reportPath);

void notifyRun(const FleetOptions& options, const std::vector<SwitchRecord>& records,
               const Record& record, int exitCode, std::FILE* err,
               const std::function<bool()>& interrupted = {});

}  // namespace cfgsnap::fleet
