// fleet_program.h: runFleetProgram, the whole of cfgsnap-fleet behind its
// entry point, run as four stages: prepare (run_prepare.h), run
// (run_loop.h), record (run_record.h) and announce (run_announce.h).
//
// It reads the command line and the inventory, refuses either with exit
// code 2 before anything is sent, raises the open-file limit (lowering
// --parallel when it still does not fit, and saying so), then saves every
// switch on one event loop. Each finished switch's log line, exactly as
// cfgsnap -l prints it and stamped with the switch's own start time, goes to
// `out` (unless --quiet) and to the --log file; the summary follows on
// `out`, and the --json report is written to a temporary name and renamed
// into place, as is the --metrics file; with --git the changed files are
// committed (and pushed with --git-push). Last, the --notify command runs
// when something changed or failed (run_notify.h). When `err` is a
// terminal, a progress line is kept on it.
//
// Ctrl-C or SIGTERM: the first starts no further switch and lets those in
// flight finish; the rest count as not started. The second ends the run at
// once: switches in flight count as interrupted, the summary and report are
// still written, and the exit code is 130. Signals stay caught until it
// returns: one that comes after the switches are done is noted on `err`.
//
// Exit code: 0 when every switch saved, 1 when any did not (or the report,
// the history, `out` or the log file could not be written), 2 for anything
// refused before a switch is asked (see run_prepare.h), 130 after a second
// Ctrl-C. The streams stay the caller's.
#pragma once

#include <cstdio>

#include "fleet/run_record.h"

namespace cfgsnap::fleet {

int runFleetProgram(int argc, const char* const* argv, std::FILE* out, std::FILE* err,
                    std::FILE* in);

// The same, with a test's hooks into the record stage.
int runFleetProgram(int argc, const char* const* argv, std::FILE* out, std::FILE* err,
                    std::FILE* in, const RecordHooks& hooks);

}  // namespace cfgsnap::fleet
