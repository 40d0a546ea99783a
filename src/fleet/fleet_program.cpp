#include "fleet/fleet_program.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/fleet_run.h"
#include "fleet/inventory.h"
#include "fleet/options.h"
#include "fleet/report.h"
#include "fleet/system.h"
#ifdef CFGSNAP_HAVE_GIT
#include "history/git_history.h"
#endif
#include "save/outcome_text.h"
#include "transport/local_time.h"
#include "transport/platform.h"

namespace cfgsnap::fleet {

namespace {

constexpr const char* kName = "cfgsnap-fleet";
// Descriptors beside the switches' sockets: the standard streams, the log
// and report files, the event loop's own and the resolver's.
constexpr std::uint64_t kReservedFiles = 32;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr int kExitInterrupted = 130;

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::optional<std::string> readAll(std::FILE* in) {
  std::string text;
  char chunk[65536];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, in);
    text.append(chunk, got);
    if (got < sizeof chunk) break;
  }
  if (std::ferror(in)) return std::nullopt;
  return text;
}

std::optional<std::string> readInventory(const std::string& path, std::FILE* in, std::FILE* err) {
  if (path == "-") {
    auto text = readAll(in);
    if (!text) std::fprintf(err, "%s: cannot read the inventory from standard input\n", kName);
    return text;
  }
  const File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    std::fprintf(err, "%s: cannot read inventory %s: %s\n", kName, path.c_str(),
                 std::strerror(errno));
    return std::nullopt;
  }
  auto text = readAll(file.get());
  if (!text) std::fprintf(err, "%s: cannot read inventory %s\n", kName, path.c_str());
  // It holds communities: as ssh does for keys, say so when others can read
  // it, and go on.
  if (text && othersMayRead(path)) {
    std::fprintf(err,
                 "%s: warning: inventory %s can be read by other users, and it holds "
                 "communities\n",
                 kName, path.c_str());
  }
  return text;
}

// The run's date as {date} shows it: yyyy-mm-dd, local time.
std::string dateText(WallClock::time_point when) {
  std::string date = transport::localStampAt(WallClock::to_time_t(when)).date;
  for (char& c : date) {
    if (c == '/') c = '-';
  }
  return date;
}

// The report, written to a temporary name opened before the run (so that an
// unwritable place is found before anything is sent) and renamed into place
// at the end.
class ReportFile {
 public:
  bool open(const std::string& path, std::FILE* err) {
    path_ = path;
    temporary_ = path + ".tmp." + std::to_string(processId());
    file_.reset(std::fopen(temporary_.c_str(), "wb"));
    if (!file_) {
      std::fprintf(err, "%s: cannot write report %s: %s\n", kName, temporary_.c_str(),
                   std::strerror(errno));
    }
    return file_ != nullptr;
  }

  bool write(const std::string& text, std::FILE* err) {
    const bool written = std::fwrite(text.data(), 1, text.size(), file_.get()) == text.size();
    const bool closed = std::fclose(file_.release()) == 0;
    std::error_code error;
    if (written && closed) std::filesystem::rename(temporary_, path_, error);
    if (!written || !closed || error) {
      std::fprintf(err, "%s: cannot write report %s\n", kName, path_.c_str());
      std::filesystem::remove(temporary_, error);
      return false;
    }
    return true;
  }

 private:
  std::string path_;
  std::string temporary_;
  File file_;
};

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

// The switches in flight: --parallel, no more than there are switches, and
// no more than the open-file limit leaves sockets for.
std::size_t fitParallel(std::size_t wanted, std::size_t switches, std::FILE* err) {
  const std::size_t needed = std::min(wanted, switches);
  const std::optional<std::uint64_t> limit = raiseOpenFileLimit();
  if (!limit || *limit >= needed + kReservedFiles) return needed;
  const std::size_t fits =
      *limit > kReservedFiles + 1 ? static_cast<std::size_t>(*limit - kReservedFiles) : 1;
  std::fprintf(err,
               "%s: the open-file limit (%llu) allows %zu switches in flight; --parallel "
               "lowered from %zu to %zu\n",
               kName, static_cast<unsigned long long>(*limit), fits, wanted, fits);
  return fits;
}

// What a switch whose file never arrived shows: its own outcome, with the
// fleet's text in place of the save's.
constexpr std::string_view kNoFileConsole = "Switch reported saved, but no file arrived\n";
constexpr std::string_view kNoFileLogEnding = "Switch reported saved, but no file arrived";

save::Outcome shownOutcome(const SwitchRecord& record) {
  save::Outcome shown = *record.outcome;
  if (record.noFile) {
    // A kind whose log line is the "attempt to save config ... as F: " form.
    shown.kind = save::OutcomeKind::kNotConfirmed;
    shown.consoleText = kNoFileConsole;
    shown.logEnding = kNoFileLogEnding;
  }
  return shown;
}

#ifdef CFGSNAP_HAVE_GIT
// The commit message of a run: the saved switches, those whose
// configuration changed, and those that failed, one per line.
std::string commitMessage(const std::vector<SwitchRecord>& records,
                          const std::vector<bool>& changed, WallClock::time_point start) {
  std::string saved;
  std::string altered;
  std::string failed;
  std::size_t savedCount = 0;
  std::size_t changedCount = 0;
  std::size_t failedCount = 0;
  for (std::size_t index = 0; index < records.size(); ++index) {
    const SwitchRecord& record = records[index];
    const std::string name = "  " + record.order.agent + " (" + record.order.fileName + ")";
    if (isSaved(record)) {
      ++savedCount;
      saved += name + "\n";
      if (changed[index]) {
        ++changedCount;
        altered += name + "\n";
      }
    } else {
      ++failedCount;
      failed += name + ": " + outcomeName(record) + "\n";
    }
  }
  return "cfgsnap-fleet run of " + isoTime(start) + ": " + std::to_string(changedCount) +
         " changed, " + std::to_string(savedCount) + " saved, " + std::to_string(failedCount) +
         " failed\n\nChanged:\n" + altered + "\nSaved:\n" + saved + "\nFailed:\n" + failed;
}

// Commits the run's verified files; what changed, or why it could not.
HistoryFacts keepHistory(history::GitHistory& history, const std::vector<SwitchRecord>& records,
                         WallClock::time_point start) {
  HistoryFacts facts;
  facts.changed.assign(records.size(), false);
  std::vector<std::string> files;
  std::vector<std::size_t> indices;
  for (std::size_t index = 0; index < records.size(); ++index) {
    if (!isSaved(records[index]) || !records[index].upload) continue;
    files.push_back(records[index].order.fileName);
    indices.push_back(index);
  }
  std::string error;
  const std::optional<std::vector<bool>> staged = history.stage(files, error);
  if (!staged) {
    facts.error = error;
    return facts;
  }
  for (std::size_t i = 0; i < indices.size(); ++i) facts.changed[indices[i]] = (*staged)[i];
  const std::optional<std::string> commit = history.commit(
      commitMessage(records, facts.changed, start), history::authorFromEnvironment(), error);
  if (!commit) {
    facts.error = error;
    return facts;
  }
  facts.commit = *commit;
  return facts;
}

// Whether a file name would write into the repository's own metadata.
bool insideGitDirectory(const std::string& fileName) {
  std::string first = fileName.substr(0, fileName.find('/'));
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return first == ".git";
}
#endif

// Refused write requests are shown on stderr up to this many; the report
// keeps more.
constexpr std::size_t kRefusalsShown = 20;

}  // namespace

int runFleetProgram(int argc, const char* const* argv, std::FILE* out, std::FILE* err,
                    std::FILE* in) {
  OptionsResult parsed = parseOptions(argc, argv);
  if (const auto* exit = std::get_if<OptionsExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->exitCode == 0 ? out : err);
    return exit->exitCode;
  }
  const FleetOptions options = std::get<FleetOptions>(std::move(parsed));

  const WallClock::time_point runStart = WallClock::now();
  const auto steadyStart = std::chrono::steady_clock::now();
  const std::optional<std::string> text = readInventory(options.inventory, in, err);
  if (!text) return 2;
  InventoryResult inventory = parseInventory(*text, options.inventory, dateText(runStart));
  if (const auto* errors = std::get_if<InventoryErrors>(&inventory)) {
    for (const std::string& message : errors->messages) {
      std::fprintf(err, "%s\n", message.c_str());
    }
    return 2;
  }
  const auto& entries = std::get<std::vector<InventoryEntry>>(inventory);

#ifdef CFGSNAP_HAVE_GIT
  // Opened before anything is sent, so an unusable repository stops the
  // run at once.
  std::unique_ptr<history::GitHistory> history;
  if (options.git) {
    for (const InventoryEntry& entry : entries) {
      if (insideGitDirectory(entry.fileName)) {
        std::fprintf(err, "%s: file name %s would be written into the git repository's .git\n",
                     kName, entry.fileName.c_str());
        return 2;
      }
    }
    std::error_code ignored;
    std::filesystem::create_directories(options.receiveDir, ignored);
    std::string reason;
    history = history::GitHistory::open(options.receiveDir, reason);
    if (!history) {
      std::fprintf(err, "%s: %s\n", kName, reason.c_str());
      return 2;
    }
  }
#endif

  File log;
  if (!options.logPath.empty()) {
    log.reset(std::fopen(options.logPath.c_str(), "a"));
    if (!log) {
      std::fprintf(err, "%s: cannot open log file %s: %s\n", kName, options.logPath.c_str(),
                   std::strerror(errno));
      return 2;
    }
  }
  ReportFile report;
  if (!options.jsonPath.empty() && !report.open(options.jsonPath, err)) return 2;

  FleetSettings settings;
  settings.save.pause = options.pause;
  settings.save.receiveTimeout = options.receiveTimeout;
  settings.save.pollingBound = options.pollingBound;
  settings.agentPort = options.agentPort;
  settings.parallel = fitParallel(options.parallel, entries.size(), err);
  settings.uploadGrace = options.uploadGrace;

  std::vector<save::SaveOrder> orders;
  orders.reserve(entries.size());
  for (const InventoryEntry& entry : entries) {
    orders.push_back({entry.agent, entry.community, options.tftpServer, entry.fileName});
  }

  transport::startNetworking();
  asio::io_context io(1);
  std::unique_ptr<tftp::TftpReceiver> receiver;
  FleetRun* running = nullptr;
  if (!options.receiveDir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(options.receiveDir, error);
    const asio::ip::udp::endpoint listen(asio::ip::make_address(options.listenAddress),
                                         options.listenPort);
    tftp::ReceiverSettings receiverSettings;
    receiverSettings.transfer.maxSize = options.maxSize;
    std::string reason;
    receiver = tftp::TftpReceiver::open(
        io, listen, options.receiveDir, receiverSettings,
        [&running, err](const tftp::UploadReport& upload) {
          if (running == nullptr) return;
          if (upload.status == tftp::UploadReport::Status::refused &&
              running->refusedCount() < kRefusalsShown) {
            std::fprintf(err, "%s: refused a TFTP write request from %s for %s: %s\n", kName,
                         upload.peer.address().to_string().c_str(), upload.fileName.c_str(),
                         upload.reason.c_str());
          }
          running->uploadReported(upload);
        },
        reason);
    if (!receiver) {
      std::fprintf(err, "%s: cannot receive into %s on %s port %u: %s\n", kName,
                   options.receiveDir.c_str(), options.listenAddress.c_str(),
                   static_cast<unsigned>(options.listenPort), reason.c_str());
      return 2;
    }
    settings.receiver = receiver.get();
  }
  FleetRun run(io, std::move(orders), settings);
  running = &run;
  asio::signal_set signals(io, SIGINT);
  std::optional<ProgressLine> progress;
  if (isTerminal(err)) progress.emplace(io, err, run);
  bool abandoned = false;

  run.onFinished([&](std::size_t index) {
    const SwitchRecord& record = run.records()[index];
    const std::string line =
        save::logLine(record.order, record.stamp.date, record.stamp.time, shownOutcome(record));
    if (progress) progress->erase();
    if (!options.quiet) {
      std::fputs(line.c_str(), out);
      std::fflush(out);
    }
    if (log) {
      std::fputs(line.c_str(), log.get());
      std::fflush(log.get());
    }
  });
  run.onAllDone([&] {
    // Uploads still running belong to no switch any more.
    if (receiver) receiver->stop();
    std::error_code ignored;
    signals.cancel(ignored);
    signals.clear(ignored);
    if (progress) progress->stop();
  });
  std::function<void(const std::error_code&, int)> onSignal = [&](const std::error_code& error,
                                                                  int) {
    if (error || run.allDone()) return;
    if (progress) progress->erase();
    if (!run.stopping()) {
      std::fprintf(err,
                   "%s: interrupted: no further switch starts; %zu in flight finish "
                   "(Ctrl-C again to stop at once)\n",
                   kName, run.inFlight());
      signals.async_wait(onSignal);
      run.stopStarting();
    } else {
      std::fprintf(err, "%s: interrupted again: stopping at once\n", kName);
      abandoned = true;
      run.abandon();
    }
  };
  signals.async_wait(onSignal);
  if (progress) progress->start();
  run.start();
  io.run();

  RunFacts facts;
  facts.start = runStart;
  facts.end = WallClock::now();
  facts.wallTime = std::chrono::steady_clock::now() - steadyStart;
  facts.parallelUsed = settings.parallel;
  facts.interrupted = run.stopping() && run.finished() < run.records().size();
  facts.receiving = receiver != nullptr;
  facts.refusedUploads = run.refusedCount();
#ifdef CFGSNAP_HAVE_GIT
  if (history) facts.history = keepHistory(*history, run.records(), runStart);
#endif
  const bool historyKept = !facts.history || facts.history->error.empty();
  std::fputs(summaryText(run.records(), facts).c_str(), out);
  std::fflush(out);

  running = nullptr;
  bool allSaved = true;
  for (const SwitchRecord& record : run.records()) {
    if (!isSaved(record)) allSaved = false;
  }
  bool reported = true;
  if (!options.jsonPath.empty()) {
    const std::string json =
        reportJson(options, facts, run.records(), run.refusedUploads())
            .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
        "\n";
    reported = report.write(json, err);
  }
  if (abandoned) return kExitInterrupted;
  return allSaved && reported && historyKept ? 0 : 1;
}

}  // namespace cfgsnap::fleet
