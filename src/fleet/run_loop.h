// run_loop.h: RunLoop, the second stage of cfgsnap-fleet: the switches
// saved on the prepared event loop, with their log lines, the progress line
// and the signals.
//
// run() drives the FleetRun until no switch is in flight and none will
// start. Each finished switch's log line, exactly as cfgsnap -l prints it,
// goes to `out` (unless --quiet) and to the --log file; refused write
// requests are told on `err` (the first kRefusalsShown of them). When `err`
// is a terminal, a progress line is kept on it.
//
// Ctrl-C (and SIGTERM, as a supervisor stops a service): the first starts
// no further switch and lets those in flight finish; the second ends the
// run at once (abandoned()), switches in flight counted as interrupted, the
// receiver stopped (its temporaries removed). Once the switches are done,
// a signal no longer acts: the prepared run's set keeps catching them, and
// noteLateSignals() says on `err` that one came while the run was
// recorded, which still completes (and a --notify command asks
// lateSignalCame() whether to stop).
//
// A failure to write a log line to `out` or the log file is noted in
// output() or log() (see OutputCheck), and the run goes on.
//
// It borrows the PreparedRun, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "fleet/fleet_run.h"
#include "fleet/output_check.h"
#include "fleet/run_prepare.h"

namespace cfgsnap::fleet {

class ProgressLine;

class RunLoop {
 public:
  // Refused write requests are shown on stderr up to this many; the report
  // keeps more.
  static constexpr std::size_t kRefusalsShown = 20;

  RunLoop(PreparedRun& prepared, std::FILE* out, std::FILE* err);
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Saves the switches; returns when every one is done. Call once.
  void run();

  const FleetRun& fleet() const { return fleet_; }
  // Standard output and the --log file, with their write failures.
  OutputCheck& output() { return output_; }
  OutputCheck& log() { return log_; }

  // Whether a second Ctrl-C ended the run.
  bool abandoned() const { return abandoned_; }

  // Says (once) on `err` when a signal came after the switches were done;
  // it changes nothing else. Call after run(), as often as needed.
  void noteLateSignals();
  // lateSignalCame() tells whether SIGINT or SIGTERM came since it was last
  // asked, without saying so; noteLateSignals() still says it later.
  bool lateSignalCame();

 private:
  void switchFinished(std::size_t index);
  void allDone();
  void signalled(const std::error_code& error);

  PreparedRun& prepared_;
  std::FILE* out_;
  std::FILE* err_;
  FleetRun fleet_;
  bool lateNoted_ = false;
  bool lateCame_ = false;
  OutputCheck output_;
  OutputCheck log_;
  std::unique_ptr<ProgressLine> progress_;
  bool abandoned_ = false;
};

}  // namespace cfgsnap::fleet
