#include "fleet/run_prepare.h"

#include <algorithm>
#include <asio/ip/udp.hpp>
#include <cctype>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "fleet/agent_resolver.h"
#include "fleet/fleet_run.h"
#include "fleet/inventory.h"
#include "fleet/profiles.h"
#include "fleet/network_text.h"
#include "fleet/run_state.h"
#include "fleet/suspect_file.h"
#include "fleet/temporary_name.h"
#include "history/secret_mask.h"
#include "tftp/file_sink.h"
#ifdef CFGSNAP_HAVE_GIT
#include "history/git_history.h"
#endif
#include "transport/agent_address.h"
#include "transport/local_time.h"
#include "transport/platform.h"

namespace cfgsnap::fleet {

#ifdef CFGSNAP_HAVE_GIT
void HistoryCloser::operator()(history::GitHistory* history) const {
  std::default_delete<history::GitHistory>()(history);
}
#else
void HistoryCloser::operator()(history::GitHistory*) const {}
#endif

PreparedRun::PreparedRun() = default;
PreparedRun::~PreparedRun() = default;

namespace {

constexpr const char* kName = "cfgsnap-fleet";
// Descriptors beside the switches' sockets: the standard streams, the log
// and report files, the event loop's own and the resolver's.
constexpr std::uint64_t kReservedFiles = 32;
// The log names switches and files, no community; its group may read it.
constexpr unsigned kLogMode = 0640;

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

// The TFTP server's address as copy-table writes it: 4 octets for IPv4, 16
// for IPv6, looked up as the agents are (IPv4 first).
std::optional<std::vector<std::uint8_t>> serverAddressOctets(const std::string& server) {
  const std::optional<transport::AgentAddress> address = transport::resolveAgentAddress(server);
  if (!address) return std::nullopt;
  if (const auto* v4 = std::get_if<std::uint32_t>(&*address)) {
    // Held in network byte order: its octets in memory are the wire's.
    std::vector<std::uint8_t> octets(4);
    std::memcpy(octets.data(), v4, 4);
    return octets;
  }
  const auto& v6 = std::get<transport::Ipv6Address>(*address);
  return std::vector<std::uint8_t>(v6.octets.begin(), v6.octets.end());
}

// The run's date as {date} shows it: yyyy-mm-dd, local time.
std::string dateText(WallClock::time_point when) {
  std::string date = transport::localStampAt(WallClock::to_time_t(when)).date;
  for (char& c : date) {
    if (c == '/') c = '-';
  }
  return date;
}

// Open files a switch in flight holds: its SNMP socket and, with the
// receiver, up to two transfers (maxTransfers is twice --parallel, so that
// one may still dally while the next runs), each with all it may hold.
std::uint64_t filesPerSwitch(bool receiving) {
  return 1 + (receiving ? 2 * tftp::kDescriptorsPerTransfer : 0);
}

// Open files beside the switches': kReservedFiles; with the receiver, its
// listening socket, DIR held open, the run lock and the files the history
// holds while it commits; and one for the query of each resolver thread
// that the agents given by name may keep busy at once.
std::uint64_t reservedFiles(bool receiving, std::size_t names) {
  return kReservedFiles + (receiving ? 8 : 0) + std::min(names, kLookUpThreads);
}

// The switches in flight: --parallel, no more than there are switches, and
// no more than the open-file limit leaves room for; nothing (said on
// `err`) when not even one switch fits.
std::optional<std::size_t> fitParallel(std::size_t wanted, std::size_t switches, bool receiving,
                                       std::size_t names,
                                       std::FILE* err) {
  const std::size_t needed = std::min(wanted, switches);
  const std::optional<std::uint64_t> limit = raiseOpenFileLimit();
  const std::uint64_t each = filesPerSwitch(receiving);
  const std::uint64_t reserved = reservedFiles(receiving, names);
  if (!limit || *limit >= needed * each + reserved) return needed;
  if (*limit < reserved + each) {
    std::fprintf(err,
                 "%s: the open-file limit (%llu) leaves no room for one switch (it needs %llu "
                 "open files); nothing was sent\n",
                 kName, static_cast<unsigned long long>(*limit),
                 static_cast<unsigned long long>(reserved + each));
    return std::nullopt;
  }
  const auto fits = static_cast<std::size_t>((*limit - reserved) / each);
  std::fprintf(err,
               "%s: the open-file limit (%llu) allows %zu switches in flight; --parallel "
               "lowered from %zu to %zu\n",
               kName, static_cast<unsigned long long>(*limit), fits, wanted, fits);
  return fits;
}


constexpr std::string_view kProbeName = ".cfgsnap-fleet-probe";

// Removes the probe files of runs killed just after they made one: under
// the run lock, none is a live run's. Links and anything but plain files
// are left alone.
void removeStaleProbes(const std::string& directory) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    if (isTemporaryNameOf(it->path().filename().string(), kProbeName) && it->is_regular_file(ignored) &&
        !it->is_symlink(ignored)) {
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

// Makes DIR when missing, takes the run lock on it and proves that files
// can be made in it: every upload would be refused otherwise, and only
// after the switches were asked.
bool claimReceiveDirectory(PreparedRun& run, std::FILE* err) {
  const std::string& directory = run.options.receiveDir;
  std::string reason;
  if (!createPrivateDirectory(directory, reason)) {
    std::fprintf(err, "%s: cannot create %s: %s\n", kName, directory.c_str(), reason.c_str());
    return false;
  }
  run.lock = RunLock::acquire(directory, reason);
  if (!run.lock) {
    std::fprintf(err, "%s: %s\n", kName, reason.c_str());
    return false;
  }
  removeStaleProbes(directory);
  const std::string probe = (std::filesystem::path(directory) / kProbeName).string();
  File made;
  std::string madeAt;
  for (int attempt = 0; attempt < 8 && !made; ++attempt) {
    madeAt = temporaryName(probe);
    made = createNewFile(madeAt, 0600, reason);
  }
  if (!made) {
    std::fprintf(err, "%s: cannot write into %s: %s\n", kName, directory.c_str(),
                 reason.c_str());
    return false;
  }
  made.reset();
  std::error_code removed;
  std::filesystem::remove(madeAt, removed);
  if (removed) {
    std::fprintf(err, "%s: cannot write into %s: %s\n", kName, directory.c_str(),
                 removed.message().c_str());
    return false;
  }
  return true;
}

// Whether `inner` is `outer` or lies below it, both made absolute with
// their links resolved as far as they exist.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const std::filesystem::path relative = inner.lexically_relative(outer);
  return !relative.empty() && *relative.begin() != "..";
}

// The raw copies hold every secret the kept ones lack: their directory is
// the owner's alone and lies neither in DIR, whose work tree a history may
// publish, nor around it. It takes a run lock of its own: runs on two DIRs
// may share it, and each removes the temporaries it finds there.
bool claimRawDirectory(PreparedRun& run, std::FILE* err) {
  const FleetOptions& options = run.options;
  std::error_code failure;
  const std::filesystem::path raw = std::filesystem::weakly_canonical(options.rawDir, failure);
  const std::filesystem::path kept =
      failure ? std::filesystem::path() : std::filesystem::weakly_canonical(options.receiveDir, failure);
  if (failure) {
    std::fprintf(err, "%s: --raw %s: %s\n", kName, options.rawDir.c_str(),
                 failure.message().c_str());
    return false;
  }
  if (within(raw, kept) || within(kept, raw)) {
    std::fprintf(err,
                 "%s: --raw %s must lie outside the --receive directory %s, and not around it: "
                 "the raw copies hold the secrets the kept ones lack\n",
                 kName, options.rawDir.c_str(), options.receiveDir.c_str());
    return false;
  }
  // Made only once it is known to lie elsewhere.
  std::string reason;
  if (!createPrivateDirectory(options.rawDir, reason)) {
    std::fprintf(err, "%s: cannot create %s: %s\n", kName, options.rawDir.c_str(), reason.c_str());
    return false;
  }
#ifndef _WIN32
  const std::filesystem::perms mode = std::filesystem::status(raw, failure).permissions();
  if (failure || (mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all)) !=
                     std::filesystem::perms::none) {
    std::fprintf(err,
                 "%s: --raw %s may be read by others; it holds every secret of the "
                 "configurations (chmod 700 %s)\n",
                 kName, options.rawDir.c_str(), options.rawDir.c_str());
    return false;
  }
#endif
  run.rawLock = RunLock::acquire(options.rawDir, reason);
  if (!run.rawLock) {
    std::fprintf(err, "%s: %s\n", kName, reason.c_str());
    return false;
  }
  return true;
}

#ifdef CFGSNAP_HAVE_GIT
// Keeps a file of the run's out of `git status` in DIR (the run lock's
// file, the suspect files): it is not a configuration, and stays between
// runs. `pattern` is added to .git/info/exclude once; a failure only leaves
// the file shown as untracked.
void excludeFromHistory(const std::string& directory, const std::string& pattern) {
  const std::filesystem::path info = std::filesystem::path(directory) / ".git" / "info";
  std::string line = pattern;
  std::error_code ignored;
  std::filesystem::create_directory(info, ignored);
  const std::filesystem::path exclude = info / "exclude";
  if (std::filesystem::exists(exclude, ignored)) {
    const File existing(std::fopen(exclude.string().c_str(), "rb"));
    if (!existing) return;
    std::string text;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, existing.get())) > 0;) {
      text.append(chunk, got);
    }
    if (("\n" + text).find("\n" + line + "\n") != std::string::npos) return;
    if (!text.empty() && text.back() != '\n') line.insert(0, "\n");
  }
  std::string reason;
  const File file = openAppendFile(exclude.string(), 0644, reason);
  if (file) std::fprintf(file.get(), "%s\n", line.c_str());
}
#endif

// Opens DIR for the receiver, removes the temporaries a killed run left
// in it (only now, under the run lock, can none be a live run's), and
// opens the receiver on the run's loop; its reports go to the run's route.
bool openReceiver(PreparedRun& run, std::FILE* err) {
  const FleetOptions& options = run.options;
  std::string reason;
  // With --raw the receiver writes there, and DIR gets the published copies.
  const std::string& receiving = options.rawDir.empty() ? options.receiveDir : options.rawDir;
  std::unique_ptr<tftp::ReceiveDirectory> directory =
      tftp::ReceiveDirectory::open(receiving, reason);
  std::unique_ptr<Publication> publication;
  if (directory && !options.rawDir.empty()) {
    publication = std::make_unique<Publication>();
    publication->directory = tftp::ReceiveDirectory::open(options.receiveDir, reason);
    publication->mask = run.mask;
    publication->strict = options.maskStrict;
    const std::optional<std::size_t> removed =
        publication->directory ? publication->directory->removeTemporaries(reason) : std::nullopt;
    if (!removed) {
      std::fprintf(err, "%s: cannot keep copies in %s: %s\n", kName, options.receiveDir.c_str(),
                   reason.c_str());
      return false;
    }
  }
  if (directory) {
    // Each file is judged against the copy in place now, the last good one,
    // since a suspect file never replaces it.
    auto policy = std::make_shared<SuspectPolicy>();
    policy->limits = {options.minSize, options.maxShrinkPercent};
    for (const save::SaveOrder& order : run.orders) {
      policy->lastGood[order.fileName] =
          readFileShape(std::filesystem::path(receiving) / order.fileName);
      for (const std::string& agent : options.acceptShrink) {
        if (agent == order.agent) policy->accepted.insert(order.fileName);
      }
    }
    policy->publication = std::move(publication);
    run.settings.suspects = std::make_shared<SuspectVerdicts>();
    directory = guardDirectory(std::move(directory), std::move(policy), run.settings.suspects);
  }
  std::optional<std::size_t> removed;
  if (directory) removed = directory->removeTemporaries(reason);
  if (!directory || !removed) {
    std::fprintf(err, "%s: cannot receive into %s: %s\n", kName, receiving.c_str(),
                 reason.c_str());
    return false;
  }
  if (*removed > 0) {
    std::fprintf(err, "%s: removed %zu temporary file%s an earlier run left in %s\n", kName,
                 *removed, *removed == 1 ? "" : "s", options.receiveDir.c_str());
  }
  const asio::ip::udp::endpoint listen(asio::ip::make_address(options.listenAddress),
                                       options.listenPort);
  tftp::ReceiverSettings receiverSettings;
  receiverSettings.transfer.maxSize = options.maxSize;
  // As filesPerSwitch budgets: a dallying transfer is ended early rather
  // than the open files run out.
  receiverSettings.maxTransfers = 2 * run.settings.parallel;
  UploadRoute* route = run.uploads.get();
  run.receiver = tftp::TftpReceiver::open(
      *run.io, listen, std::move(directory), receiverSettings,
      [route](const tftp::UploadReport& upload) {
        if (route->deliver) route->deliver(upload);
      },
      reason);
  if (!run.receiver) {
    std::fprintf(err, "%s: cannot receive into %s on %s port %u: %s\n", kName,
                 options.receiveDir.c_str(), options.listenAddress.c_str(),
                 static_cast<unsigned>(options.listenPort), reason.c_str());
    return false;
  }
  run.settings.receiver = run.receiver.get();
  return true;
}

}  // namespace

Preparation prepareRun(int argc, const char* const* argv, std::FILE* out, std::FILE* err,
                       std::FILE* in) {
  Preparation preparation;
  OptionsResult parsed = parseOptions(argc, argv);
  if (const auto* exit = std::get_if<OptionsExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->exitCode == 0 ? out : err);
    preparation.exitCode = exit->exitCode;
    return preparation;
  }
  auto run = std::make_unique<PreparedRun>();
  run->options = std::get<FleetOptions>(std::move(parsed));
  const FleetOptions& options = run->options;

  // Caught before the first file is made, so that no signal leaves one.
  transport::startNetworking();
  run->io = std::make_unique<asio::io_context>(1);
  run->signals = std::make_unique<asio::signal_set>(*run->io, SIGINT, SIGTERM);
#ifdef SIGBREAK
  run->signals->add(SIGBREAK);
#endif

  run->start = WallClock::now();
  run->steadyStart = std::chrono::steady_clock::now();
  std::optional<ProfileSet> profiles;
  if (!options.profilesPath.empty()) {
    ProfilesResult read = readProfiles(options.profilesPath);
    if (const auto* errors = std::get_if<ProfileErrors>(&read)) {
      for (const std::string& message : errors->messages) {
        std::fprintf(err, "%s\n", message.c_str());
      }
      return preparation;
    }
    profiles = std::get<ProfileSet>(std::move(read));
  }
  const std::optional<std::string> text = readInventory(options.inventory, in, err);
  if (!text) return preparation;
  // With the receiver, a name it would refuse, or that would clash with
  // another in DIR, stops the run here rather than at the switch's upload.
  InventoryResult inventory =
      parseInventory(*text, options.inventory, dateText(run->start), !options.receiveDir.empty(),
                     profiles ? &*profiles : nullptr);
  if (const auto* errors = std::get_if<InventoryErrors>(&inventory)) {
    for (const std::string& message : errors->messages) {
      std::fprintf(err, "%s\n", message.c_str());
    }
    return preparation;
  }
  const auto& entries = std::get<std::vector<InventoryEntry>>(inventory);
  // Each switch as its line says: a community in clear is SNMPv1 with
  // tftp-group, as it always was.
  std::vector<Profile> reach;
  reach.reserve(entries.size());
  for (const InventoryEntry& entry : entries) {
    if (entry.profile.empty()) {
      Profile plain;
      plain.community = entry.community;
      reach.push_back(std::move(plain));
    } else {
      reach.push_back(profiles->find(entry.profile)->second);
    }
  }
  // copy-table writes the server's address, not its name: one lookup now,
  // before anything is sent, rather than one per switch or none that works.
  if (std::any_of(reach.begin(), reach.end(), [](const Profile& profile) {
        return profile.method != save::MethodKind::kTftpGroup;
      })) {
    const std::optional<std::vector<std::uint8_t>> address = serverAddressOctets(options.tftpServer);
    if (!address) {
      std::fprintf(err,
                   "%s: TFTP server %s does not resolve to an address, which the copy-table "
                   "method needs; nothing was sent\n",
                   kName, options.tftpServer.c_str());
      return preparation;
    }
    run->settings.tftpServerAddress = *address;
  }
  for (const std::string& agent : options.acceptShrink) {
    if (std::none_of(entries.begin(), entries.end(),
                     [&agent](const InventoryEntry& entry) { return entry.agent == agent; })) {
      std::fprintf(err, "%s: --accept-shrink: no switch %s in the inventory\n", kName,
                   printableText(agent).c_str());
      return preparation;
    }
  }

  // Before any file is made: a run that cannot fit one switch makes none.
  const std::optional<std::size_t> parallel =
      fitParallel(options.parallel, entries.size(), !options.receiveDir.empty(),
                  static_cast<std::size_t>(std::count_if(
                      entries.begin(), entries.end(),
                      [](const InventoryEntry& entry) { return needsLookUp(entry.agent); })),
                  err);
  if (!parallel) return preparation;
  run->settings.parallel = *parallel;

  if (!options.receiveDir.empty() && !claimReceiveDirectory(*run, err)) return preparation;
  if (!options.rawDir.empty() && !claimRawDirectory(*run, err)) return preparation;
  if (!options.maskRules.empty()) {
    std::string reason;
    std::optional<history::SecretMask> mask = history::SecretMask::load(options.maskRules, reason);
    if (!mask) {
      std::fprintf(err, "%s: %s\n", kName, reason.c_str());
      return preparation;
    }
    run->mask = std::make_shared<const history::SecretMask>(std::move(*mask));
  }

#ifdef CFGSNAP_HAVE_GIT
  // Opened before anything is sent, so an unusable repository stops the
  // run at once. Its stale locks are removed only now that the run lock
  // shows that no other run is using them.
  if (options.git) {
    std::string reason;
    run->history.reset(history::GitHistory::open(options.receiveDir, reason).release());
    if (!run->history || !run->history->recoverStaleLocks(reason)) {
      std::fprintf(err, "%s: %s\n", kName, reason.c_str());
      return preparation;
    }
    excludeFromHistory(options.receiveDir, "/" + std::string(kRunLockFileName));
    excludeFromHistory(options.receiveDir, "*" + std::string(kSuspectSuffix));
    excludeFromHistory(options.receiveDir, "/" + std::string(kStateDirectoryName) + "/");
  }
#endif

  if (!options.logPath.empty()) {
    std::string reason;
    run->log = openAppendFile(options.logPath, kLogMode, reason);
    if (!run->log) {
      std::fprintf(err, "%s: cannot open log file %s: %s\n", kName, options.logPath.c_str(),
                   reason.c_str());
      return preparation;
    }
  }
  if (!options.jsonPath.empty()) {
    run->report.emplace();
    if (!run->report->open(options.jsonPath, err)) return preparation;
  }
  if (!options.htmlPath.empty()) {
    run->html.emplace("HTML page");
    // With the history the page shows changed configuration lines, and
    // they may hold secrets.
    if (!run->html->open(options.htmlPath, options.git ? 0600u : 0644u, err)) return preparation;
  }
  if (!options.metricsPath.empty()) {
    run->metrics.emplace();
    if (!run->metrics->open(options.metricsPath, err)) return preparation;
  }

  run->settings.save.pause = options.pause;
  run->settings.save.receiveTimeout = options.receiveTimeout;
  run->settings.save.pollingBound = options.pollingBound;
  run->settings.agentPort = options.agentPort;
  run->settings.uploadGrace = options.uploadGrace;
  run->settings.retries = options.retries;
  // The pause before a poll: a switch that was busy gets as long to
  // settle as a poll would give it.
  run->settings.retryPause = options.pause;

  run->orders.reserve(entries.size());
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const InventoryEntry& entry = entries[index];
    run->orders.push_back(
        {entry.agent, reach[index].community, options.tftpServer, entry.fileName});
  }
  run->reach = std::move(reach);

  run->uploads = std::make_unique<UploadRoute>();
  if (!options.receiveDir.empty() && !openReceiver(*run, err)) return preparation;
  preparation.run = std::move(run);
  preparation.exitCode = 0;
  return preparation;
}

}  // namespace cfgsnap::fleet
