// run_prepare.h: prepareRun, the first stage of cfgsnap-fleet: everything
// that can refuse the run before anything is sent.
//
// It reads the command line, the profiles (--profiles) and the inventory,
// and with any switch on copy-table or auto looks up the TFTP server's
// address once (a name that does not resolve refuses the run). With
// --receive it makes DIR when missing (0700: the configurations hold
// communities), takes the run lock on it (a run that finds another holding
// it is refused at once, naming the holder), and proves DIR writable by
// making and removing a file of a random name; --raw's directory gets the
// same checks and a run lock of its own. It opens the history (--git)
// and removes the git locks a killed run left (only under the run lock),
// opens the --log file and the report's temporary, fits --parallel to the
// open-file limit (saying so when it lowers it), makes the metrics file's
// temporary (--metrics) and opens the receiver on a fresh event loop. A
// refusal is said on `err` (or the help on `out`) and gives no PreparedRun
// but the exit code: 0 after --help, 2 for a usage,
// profiles, inventory, server address, directory, lock, file or receiver
// error. Nothing is ever sent here.
//
// The PreparedRun owns all it opened; the later stages borrow it. Its event
// loop outlives the receiver, whose reports go to `uploads` once the run
// stage sets it. Its `signals` catch SIGINT and SIGTERM (and SIGBREAK where
// there is one) from before the first file is made until the PreparedRun
// goes: a signal that comes meanwhile waits in the set for the run stage,
// so it never kills the process halfway.
#pragma once

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "fleet/fleet_run.h"
#include "fleet/metrics_file.h"
#include "fleet/options.h"
#include "fleet/profiles.h"
#include "fleet/report.h"
#include "fleet/report_file.h"
#include "fleet/run_lock.h"
#include "fleet/system.h"
#include "save/save_procedure.h"
#include "tftp/tftp_server.h"

namespace cfgsnap::history {
class GitHistory;
class SecretMask;
}

namespace cfgsnap::fleet {

// Closes the history; defined where the history is built in.
struct HistoryCloser {
  void operator()(history::GitHistory* history) const;
};

// UploadRoute: where the receiver's reports go. Empty: dropped (before the
// run starts and after it ended, no switch owns an upload).
struct UploadRoute {
  std::function<void(const tftp::UploadReport&)> deliver;
};

struct PreparedRun {
  PreparedRun();
  ~PreparedRun();
  PreparedRun(const PreparedRun&) = delete;
  PreparedRun& operator=(const PreparedRun&) = delete;

  FleetOptions options;
  // Declared first, so that it is released last: it covers everything the
  // run does in DIR, the removal of its temporaries included.
  std::unique_ptr<RunLock> lock;     // Null without --receive.
  std::unique_ptr<RunLock> rawLock;  // Null without --raw.
  WallClock::time_point start{};
  std::chrono::steady_clock::time_point steadyStart{};
  std::vector<save::SaveOrder> orders;
  // Per switch, beside its order: how it is reached (its profile, or the
  // plain SNMPv1 community line's). Holds secrets.
  std::vector<Profile> reach;
  FleetSettings settings;  // Its receiver is `receiver` below.
  File log;                // Null without --log.
  std::optional<ReportFile> report;  // Empty without --json.
  std::optional<ReportFile> html;    // Empty without --html.
  std::optional<MetricsFile> metrics;  // Empty without --metrics.
  std::unique_ptr<history::GitHistory, HistoryCloser> history;  // Null without --git.
  std::shared_ptr<const history::SecretMask> mask;  // Null without --mask.
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<asio::signal_set> signals;
  std::unique_ptr<UploadRoute> uploads;
  std::unique_ptr<tftp::TftpReceiver> receiver;  // Null without --receive.
};

// The run, or the exit code it ends with.
struct Preparation {
  std::unique_ptr<PreparedRun> run;
  int exitCode = 2;  // When `run` is null.
};

Preparation prepareRun(int argc, const char* const* argv, std::FILE* out, std::FILE* err,
                       std::FILE* in);

}  // namespace cfgsnap::fleet
