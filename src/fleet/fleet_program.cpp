/*
 * Runs the fleet's stages in order: prepare, the event loop, record, announce and notify. When
 * preparation refuses the run, its exit code comes back before any loop exists. noteLateSignals is
 * called after each later stage, so a signal that arrives once the switches are done is noted
 * while the reporting goes on.
 */
#include "fleet/fleet_program.h"

#include "fleet/run_announce.h"
#include "fleet/run_loop.h"
#include "fleet/run_notify.h"
#include "fleet/run_prepare.h"

namespace cfgsnap::fleet {

int runFleetProgram(int argc, const char* const* argv, std::FILE* out, std::FILE* err,
                    std::FILE* in) {
  return runFleetProgram(argc, argv, out, err, in, RecordHooks{});
}

int runFleetProgram(int argc, const char* const* argv, std::FILE* out, std::FILE* err,
                    std::FILE* in, const RecordHooks& hooks) {
  Preparation preparation = prepareRun(argc, argv, out, err, in);
  if (!preparation.run) return preparation.exitCode;
  PreparedRun& prepared = *preparation.run;
  RunLoop loop(prepared, out, err);
  loop.run();
  const Record record = recordRun(prepared, loop.fleet(), err, hooks);
  loop.noteLateSignals();
  // The exit code announceRun returns is the one notifyRun is given and the one returned.
  const int exitCode =
      announceRun(loop.fleet().records(), record, loop.abandoned(), loop.output(), {&loop.log()}, err);
  loop.noteLateSignals();
  // The lambda lets the notify stage ask the loop whether a late signal has come.
  notifyRun(prepared.options, loop.fleet().records(), record, exitCode, err,
            [&loop] { return loop.lateSignalCame(); });
  loop.noteLateSignals();
  return exitCode;
}

}  // namespace cfgsnap::fleet
