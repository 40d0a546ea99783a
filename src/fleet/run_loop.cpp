#include "fleet/run_loop.h"

#include <asio/steady_timer.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "fleet/network_text.h"
#include "fleet/report.h"
#include "fleet/system.h"
#include "save/outcome_text.h"

namespace cfgsnap::fleet {

namespace {

constexpr const char* kName = "cfgsnap-fleet";
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// What a switch whose file never arrived shows: its own outcome, with the
// fleet's text in place of the save's.
constexpr std::string_view kNoFileConsole = "Switch reported saved, but no file arrived\n";
constexpr std::string_view kNoFileLogEnding = "Switch reported saved, but no file arrived";

// `text` keeps a suspect switch's text, which the outcome's views point into.
save::Outcome shownOutcome(const SwitchRecord& record, std::string& text) {
  save::Outcome shown = *record.outcome;
  if (record.noFile) {
    // A kind whose log line is the "attempt to save config ... as F: " form.
    shown.kind = save::OutcomeKind::kNotConfirmed;
    shown.consoleText = kNoFileConsole;
    shown.logEnding = kNoFileLogEnding;
  } else if (!record.suspect.empty()) {
    shown.kind = save::OutcomeKind::kNotConfirmed;
    text = outcomeText(record) + "\n";
    shown.consoleText = text;
    shown.logEnding = std::string_view(text).substr(0, text.size() - 1);
  }
  return shown;
}

}  // namespace

// The progress line on a terminal: drawn at most every kProgressInterval,
// and erased before anything else is written to the terminal.
class ProgressLine {
 public:
  ProgressLine(asio::io_context& io, std::FILE* err, const FleetRun& run)
      : timer_(io), err_(err), run_(run), started_(std::chrono::steady_clock::now()) {}

  void start() {
    draw();
    schedule();
  }

  void stop() {
    timer_.cancel();
    erase();
  }

  void erase() {
    if (!shown_) return;
    std::fputs("\r\x1b[K", err_);
    std::fflush(err_);
    shown_ = false;
  }

 private:
  void schedule() {
    timer_.expires_after(kProgressInterval);
    timer_.async_wait([this](const std::error_code& error) {
      if (error) return;
      draw();
      schedule();
    });
  }

  void draw() {
    ProgressCounts counts;
    counts.total = run_.records().size();
    counts.done = run_.finished();
    counts.inFlight = run_.inFlight();
    for (const SwitchRecord& record : run_.records()) {
      if (record.state != SwitchState::kFinished) continue;
      if (isSaved(record)) {
        ++counts.saved;
      } else {
        ++counts.failed;
      }
    }
    const std::string text = progressText(counts, std::chrono::steady_clock::now() - started_);
    std::fprintf(err_, "\r%s\x1b[K", text.c_str());
    std::fflush(err_);
    shown_ = true;
  }

  asio::steady_timer timer_;
  std::FILE* err_;
  const FleetRun& run_;
  std::chrono::steady_clock::time_point started_;
  bool shown_ = false;
};

RunLoop::RunLoop(PreparedRun& prepared, std::FILE* out, std::FILE* err)
    : prepared_(prepared),
      out_(out),
      err_(err),
      fleet_(*prepared.io, prepared.orders, prepared.settings, prepared.reach),
      output_(out, "standard output"),
      log_(prepared.log.get(), "log file " + prepared.options.logPath) {
  if (isTerminal(err)) progress_ = std::make_unique<ProgressLine>(*prepared.io, err, fleet_);
}

RunLoop::~RunLoop() {
  prepared_.uploads->deliver = nullptr;
}

void RunLoop::run() {
  prepared_.uploads->deliver = [this](const tftp::UploadReport& upload) {
    // The name is the peer's, and the reason may quote it: both are cut
    // and escaped before they reach a terminal.
    if (upload.status == tftp::UploadReport::Status::refused &&
        fleet_.refusedCount() < kRefusalsShown) {
      std::fprintf(err_, "%s: refused a TFTP write request from %s for %s: %s\n", kName,
                   upload.peer.address().to_string().c_str(),
                   printableText(boundedText(upload.fileName, kRefusedNameLimit)).c_str(),
                   printableText(boundedText(upload.reason, kRefusedReasonLimit)).c_str());
    }
    fleet_.uploadReported(upload);
  };
  fleet_.onFinished([this](std::size_t index) { switchFinished(index); });
  fleet_.onAllDone([this] { allDone(); });
  prepared_.signals->async_wait([this](const std::error_code& error, int) { signalled(error); });
  if (progress_) progress_->start();
  fleet_.start();
  prepared_.io->run();
  prepared_.uploads->deliver = nullptr;
}

void RunLoop::switchFinished(std::size_t index) {
  const SwitchRecord& record = fleet_.records()[index];
  // A line naming a profile may have no community: its refusal names the
  // SNMP error instead of "community string error".
  std::string text;
  const save::Outcome shown = shownOutcome(record, text);
  const std::string line =
      record.profile.empty()
          ? save::logLine(record.order, record.stamp.date, record.stamp.time, shown)
          : save::profileLogLine(record.order, record.stamp.date, record.stamp.time, shown);
  if (progress_) progress_->erase();
  if (!prepared_.options.quiet) output_.write(line);
  if (prepared_.log) log_.write(line);
}

void RunLoop::allDone() {
  // Uploads still running belong to no switch any more.
  if (prepared_.receiver) prepared_.receiver->stop();
  // Only the wait ends: the signals stay caught (and wait in the set) until
  // the prepared run goes, so that none kills the record stage.
  std::error_code ignored;
  prepared_.signals->cancel(ignored);
  if (progress_) progress_->stop();
}

bool RunLoop::lateSignalCame() {
  bool came = false;
  prepared_.io->restart();
  prepared_.signals->async_wait([&came](const std::error_code& error, int) {
    if (!error) came = true;
  });
  prepared_.io->poll();
  std::error_code ignored;
  prepared_.signals->cancel(ignored);
  prepared_.io->poll();
  lateCame_ = lateCame_ || came;
  return came;
}

void RunLoop::noteLateSignals() {
  lateSignalCame();
  if (!lateCame_ || lateNoted_) return;
  lateNoted_ = true;
  std::fprintf(err_, "%s: interrupted after the switches were done: the run is recorded all the same\n",
               kName);
  std::fflush(err_);
}

void RunLoop::signalled(const std::error_code& error) {
  if (error || fleet_.allDone()) return;
  if (progress_) progress_->erase();
  if (!fleet_.stopping()) {
    std::fprintf(err_,
                 "%s: interrupted: no further switch starts; %zu in flight finish "
                 "(Ctrl-C again to stop at once)\n",
                 kName, fleet_.inFlight());
    prepared_.signals->async_wait(
        [this](const std::error_code& again, int) { signalled(again); });
    fleet_.stopStarting();
  } else {
    std::fprintf(err_, "%s: interrupted again: stopping at once\n", kName);
    abandoned_ = true;
    fleet_.abandon();
  }
}

}  // namespace cfgsnap::fleet
