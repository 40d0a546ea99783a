// Recovery from a killed run: cfgsnap-fleet --receive DIR --git, run as a
// child against a simulated fleet on loopback, is killed with SIGKILL at
// many points (at times spread over a run, while uploads are running,
// between the renames of received files, and at each step of the commit),
// and after each kill the next run, not killed, must put everything right
// with no manual step.
//
// The points inside short windows are reached with libcfgsnap_kill_probe
// (tests/support/kill_probe.cpp), preloaded into the killed run: it writes
// every exclusive create and every rename to a trace file and can hold the
// program for a moment right after one, so that the kill lands exactly
// there. Each run gives every switch a configuration of its own variant
// (the run's number), so that an earlier copy and the current one differ.
//
// Several lanes run at once, each with its own DIR, switch addresses and
// receiver port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/file_text.h"
#include "support/scratch_dir.h"
#include "support/sim_fleet.h"

extern char** environ;

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::readFile;
using testing::simConfiguration;
using testing::SimFleet;
using testing::simSwitch;
using testing::SimSwitch;

constexpr int kLanes = 4;
constexpr int kKillsPerLane = 52;
constexpr int kRequiredKills = 200;
constexpr int kCreationLanes = 2;
constexpr int kCreationKillsPerLane = 12;

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freePort() {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

struct CommandResult {
  int status = -1;
  std::string output;
};

// A shell command's exit status and everything it wrote.
CommandResult command(const std::string& text) {
  CommandResult result;
  std::FILE* pipe = ::popen((text + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, got);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The environment that loads the probe, tracing into `trace`. The probe
// comes before the sanitizer's runtime in the sanitizer build.
std::vector<std::string> probeEnvironment(const fs::path& trace) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"CFGSNAP_PROBE_TRACE=" + trace.string(), "LD_PRELOAD=" CFGSNAP_KILL_PROBE,
          std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
              (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0"};
}

// The probe's trace, a line each; none when it was never written.
std::vector<std::string> traceLinesOf(const fs::path& trace) {
  std::vector<std::string> lines;
  std::error_code error;
  if (!fs::exists(trace, error)) return lines;
  const std::string text = readFile(trace);
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Starts `args` with the environment extended by `extra` (NAME=VALUE), its
// standard output and error going to `out`. -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra,
            const fs::path& out) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const std::string& added : extra) {
      if (text.substr(0, text.find('=') + 1) == added.substr(0, added.find('=') + 1)) {
        replaced = true;
      }
    }
    if (!replaced) environment.push_back(text);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t child = -1;
  const int failed = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? child : -1;
}

// Where a kill can be aimed.
enum class Aim {
  kTimed,           // a time spread over the length of a whole run
  kUpload,          // just after the N-th temporary file was created
  kBetweenRenames,  // held after the N-th rename of a received file
  kIndexLock,       // held with .git/index.lock just created
  kObject,          // held after the N-th git object was written
  kIndexWritten,    // held after the index was renamed into place
  kRefLock,         // held with the branch's ref lock just created
  kCommitted,       // held after the branch moved
  kCreation,        // the first run in a new DIR, held while it makes the repository
  kTermFirst,       // a timed SIGTERM, then the kill while the run winds down
  kStartFile,       // held with the file that proves DIR writable just made
};
const std::vector<Aim> kRunAims = {
    Aim::kTimed,  Aim::kUpload,    Aim::kBetweenRenames, Aim::kIndexLock,    Aim::kObject,
    Aim::kTimed,  Aim::kUpload,    Aim::kBetweenRenames, Aim::kIndexWritten, Aim::kRefLock,
    Aim::kObject, Aim::kCommitted, Aim::kTermFirst,      Aim::kStartFile};

// Where the trace shows a killed run was, and what it left.
struct Landing {
  bool temporariesOpen = false;  // an upload's temporary existed, not yet renamed
  bool betweenRenames = false;   // some received files renamed, some not
  bool afterRenames = false;     // every file renamed, the commit not begun
  bool insideCommit = false;     // objects, index or ref being written
  bool afterCommit = false;      // the branch had moved
  bool beforeUploads = false;    // no upload had begun
  std::size_t temporariesLeft = 0;
  bool indexLockLeft = false;
  bool refLockLeft = false;
};

struct Tally {
  std::mutex mutex;
  std::map<std::string, int> counts;
  void add(const std::string& what) {
    const std::lock_guard lock(mutex);
    ++counts[what];
  }
  int get(const std::string& what) {
    const std::lock_guard lock(mutex);
    return counts[what];
  }
};

class Lane {
 public:
  // Lane `number` kills `kills` runs, aiming at `aims` in turn.
  Lane(int number, std::vector<Aim> aims, int kills, Tally& tally)
      : number_(number),
        aims_(std::move(aims)),
        kills_(kills),
        tally_(tally),
        scratch_("cfgsnap-fleet-kill-" + std::to_string(number) + "-") {
    const std::string prefix = "127.1." + std::to_string(190 + number) + ".";
    const std::size_t sizes[] = {1500, 30'000, 120'000, 9000};
    for (int i = 0; i < 4; ++i) {
      const std::string agent = prefix + std::to_string(i + 1);
      agents_.push_back(agent);
      sizes_.push_back(sizes[i]);
      // One file in a directory of its own inside DIR.
      files_.push_back(i == 3 ? "site/" + agent + ".cfg" : agent + ".cfg");
    }
    std::string text;
    for (std::size_t i = 0; i < agents_.size(); ++i) {
      text += agents_[i] + " public" + (i == 3 ? " site/{agent}.cfg" : "") + "\n";
    }
    testing::writePrivateFile(inventory(), text);
    seen_.assign(agents_.size(), -1);
  }

  // The first run, not killed, and then kills, each followed by a run that
  // must recover. Stops at the first failure.
  void run() {
    SCOPED_TRACE("lane " + std::to_string(number_));
    if (!recover()) return;
    int misses = 0;
    for (int cycle = 0; cycle < kills_ && !::testing::Test::HasFailure();) {
      const Aim aim = aims_[static_cast<std::size_t>(cycle + number_ * 3) % aims_.size()];
      const int variant = cycle / static_cast<int>(aims_.size()) + number_;
      SCOPED_TRACE("kill " + std::to_string(cycle) + ", run " + std::to_string(seed_));
      const std::optional<bool> killed = killOnce(aim, variant);
      if (!killed) return;
      if (!*killed) {
        // The run ended before the kill could land: not a kill point.
        ASSERT_LT(++misses, 40) << "too many runs ended before their kill";
        continue;
      }
      ++cycle;
      if (!recover()) return;
    }
  }

 private:
  fs::path dir() const { return scratch_.path() / "configs"; }
  fs::path inventory() const { return scratch_.path() / "inventory"; }
  fs::path trace() const { return scratch_.path() / "trace"; }
  fs::path output() const { return scratch_.path() / "output"; }

  std::vector<std::string> arguments(std::uint16_t port, SimFleet& fleet) const {
    std::vector<std::string> words = {CFGSNAP_FLEET_BINARY,
            "--receive",
            dir().string(),
            "--git",
            "--listen",
            "127.0.0.1:" + std::to_string(port),
            "--agent-port",
            std::to_string(fleet.port()),
            "--pause-ms",
            "20",
            "--timeout-ms",
            "2000",
            "--bound-ms",
            "3000",
            "--upload-grace-ms",
            "3000",
            "--quiet"};
    // Each run's files differ (their seeds do), and where one happens to end
    // mid-line the suspect check would keep it aside: that check has tests
    // of its own, and here every file that arrives whole is taken as good.
    for (const std::string& agent : agents_) {
      words.push_back("--accept-shrink");
      words.push_back(agent);
    }
    words.push_back(inventory().string());
    return words;
  }

  std::unique_ptr<SimFleet> fleetFor(int seed) const {
    std::vector<SimSwitch> switches;
    for (std::size_t i = 0; i < agents_.size(); ++i) {
      switches.push_back(simSwitch(agents_[i], "saves:upload=" + std::to_string(sizes_[i]) +
                                                   ":seed=" + std::to_string(seed)));
    }
    return std::make_unique<SimFleet>(switches);
  }

  // One run that is not killed, with the next variant: it must exit 0 and
  // leave DIR and its history whole.
  bool recover() {
    const int seed = ++seed_;
    for (int attempt = 0;; ++attempt) {
      auto fleet = fleetFor(seed);
      const std::uint16_t port = freePort();
      fleet->uploadTo(port);
      fleet->start();
      const auto started = Clock::now();
      const pid_t child = spawn(arguments(port, *fleet), {}, output());
      EXPECT_GT(child, 0);
      if (child <= 0) return false;
      int status = 0;
      EXPECT_EQ(::waitpid(child, &status, 0), child);
      fleet->stop();
      const std::string text = readFile(output());
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // The port was taken meanwhile: another port.
      if (code == 2 && text.find("cannot receive") != std::string::npos && attempt < 5) continue;
      EXPECT_EQ(code, 0) << "the run after a kill failed:\n" << text;
      if (code != 0) return false;
      lastRun_ = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
      break;
    }
    return checkRecovered(seed);
  }

  // Runs with the next variant and kills the run where `aim` says. Nothing
  // when the run could not be started; false when it ended before the kill.
  std::optional<bool> killOnce(Aim aim, int variant) {
    const int seed = ++seed_;
    std::string pause;
    std::string awaited;
    int awaitedCount = 1;
    milliseconds hold{400};
    milliseconds after{0};
    bool rivalRun = false;
    switch (aim) {
      case Aim::kTimed:
      case Aim::kTermFirst:
        break;
      case Aim::kUpload:
        awaited = "create:.part-";
        awaitedCount = 1 + variant % 4;
        after = milliseconds(variant % 5);
        break;
      case Aim::kBetweenRenames:
        awaitedCount = 1 + variant % 4;
        pause = "rename:.part-#" + std::to_string(awaitedCount);
        awaited = "rename:.part-";
        // At once: the other files are still arriving, on other threads.
        after = milliseconds(variant % 3);
        break;
      case Aim::kIndexLock:
        pause = "create:index.lock#1";
        awaited = "create:index.lock";
        after = milliseconds(variant * 13 % 150);
        // Now and then a second run tries DIR while this one holds its
        // index lock: it must leave the lock alone.
        rivalRun = variant % 2 == 0;
        if (rivalRun) hold = milliseconds(6000);
        break;
      case Aim::kObject:
        // Four blobs while staging, then two trees and the commit.
        awaitedCount = 1 + variant % 7;
        pause = "link:/objects/#" + std::to_string(awaitedCount);
        awaited = "link:/objects/";
        after = milliseconds(variant * 11 % 150);
        break;
      case Aim::kIndexWritten:
        pause = "rename:index.lock#1";
        awaited = "rename:index.lock";
        after = milliseconds(variant * 7 % 150);
        break;
      case Aim::kRefLock:
        pause = "create:refs/heads/#1";
        awaited = "create:refs/heads/";
        after = milliseconds(variant * 19 % 150);
        break;
      case Aim::kCommitted:
        pause = "rename:refs/heads/#1";
        awaited = "rename:refs/heads/";
        after = milliseconds(variant * 23 % 150);
        break;
      case Aim::kStartFile:
        // The first file the run makes in DIR, before anything is sent.
        pause = "create:/.cfgsnap-fleet-probe#1";
        awaited = "create:/.cfgsnap-fleet-probe";
        after = milliseconds(variant * 31 % 150);
        break;
      case Aim::kCreation:
        // A new DIR: the run creates the repository (its files, and the
        // probe file libgit2 makes in the work tree) before anything is
        // sent.
        startAfresh();
        if (variant % 4 == 3) {
          awaited = "create:/_git2_";
        } else {
          awaited = "create:/.git/";
          awaitedCount = 1 + variant % 9;
        }
        pause = awaited + "#" + std::to_string(awaitedCount);
        after = milliseconds(variant * 29 % 150);
        break;
    }
    std::vector<std::string> environment = probeEnvironment(trace());
    if (!pause.empty()) {
      environment.push_back("CFGSNAP_PROBE_PAUSE=" + pause + ":" + std::to_string(hold.count()));
    }
    std::error_code ignored;
    fs::remove(trace(), ignored);

    auto fleet = fleetFor(seed);
    const std::uint16_t port = freePort();
    fleet->uploadTo(port);
    fleet->start();
    const std::string headBefore = head();
    const auto started = Clock::now();
    const pid_t child = spawn(arguments(port, *fleet), environment, output());
    EXPECT_GT(child, 0);
    if (child <= 0) return std::nullopt;

    // Until it is waited for, the child's id stays its own, even once it
    // has ended: the kill can never reach another process.
    if (aim == Aim::kTimed || aim == Aim::kTermFirst) {
      // Spread over the length of the last run that was not killed; a run
      // that ended before its kill is tried again at another time.
      const auto at = lastRun_ * ((seed * 7919 + number_ * 104'729) % 1000) / 1000;
      std::this_thread::sleep_until(started + at);
      if (aim == Aim::kTermFirst) {
        // As a supervisor does when the run does not end in time.
        ::kill(child, SIGTERM);
        std::this_thread::sleep_for(milliseconds(seed % 20));
      }
    } else if (awaitEvent(child, awaited, awaitedCount)) {
      std::this_thread::sleep_for(after);
      if (rivalRun && !tryRival(*fleet)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return std::nullopt;
      }
    }
    ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    fleet->stop();
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      // It had ended on its own (after a SIGTERM, with whatever code it
      // gives an interrupted run): the next run starts from what it left.
      // A SIGTERM before the run has made anything may end it outright.
      const std::string text = readFile(output());
      const bool portTaken = WIFEXITED(status) && WEXITSTATUS(status) == 2 &&
                             text.find("cannot receive") != std::string::npos;
      if (portTaken) {
        // The receiver's port was taken meanwhile: tried again.
      } else if (aim == Aim::kTermFirst) {
        EXPECT_TRUE(WIFEXITED(status) || WTERMSIG(status) == SIGTERM) << text;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
      }
      if (::testing::Test::HasFailure()) return std::nullopt;
      if (!checkConfigurations(seed, false)) return std::nullopt;
      return false;
    }
    const Landing landing = land(headBefore);
    if (!checkConfigurations(seed, false)) return std::nullopt;
    tally_.add("killed");
    if (landing.beforeUploads) tally_.add("before any upload");
    if (landing.temporariesOpen) tally_.add("while an upload's temporary was open");
    if (landing.betweenRenames) tally_.add("between the renames");
    if (landing.afterRenames) tally_.add("after the renames, before the commit");
    if (landing.insideCommit) tally_.add("inside the commit");
    if (landing.afterCommit) tally_.add("after the branch moved");
    if (aim == Aim::kCreation) tally_.add("while the repository was being made");
    if (aim == Aim::kTermFirst) tally_.add("after a SIGTERM");
    if (aim == Aim::kStartFile) tally_.add("while DIR was proven writable");
    if (landing.temporariesLeft > 0) tally_.add("left temporaries");
    if (landing.indexLockLeft) tally_.add("left .git/index.lock");
    if (landing.refLockLeft) tally_.add("left a ref lock");
    return true;
  }

  // Waits until the trace holds `count` lines of the awaited kind; false
  // when the child ended first or it took over 20 s. The child is not
  // waited for.
  bool awaitEvent(pid_t child, const std::string& awaited, int count) {
    const std::string kind = awaited.substr(0, awaited.find(':'));
    const std::string text = awaited.substr(awaited.find(':') + 1);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      int matches = 0;
      for (const std::string& line : traceLines()) {
        if (line.starts_with(kind + " ") && line.find(text) != std::string::npos) ++matches;
      }
      if (matches >= count) return true;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == child) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }

  // A second run on the same DIR while the killed one holds its index lock:
  // it must refuse at once (exit 2) and leave the lock. False when the
  // check failed.
  bool tryRival(SimFleet& fleet) {
    tally_.add("second runs tried during a held commit");
    const fs::path lock = dir() / ".git" / "index.lock";
    EXPECT_TRUE(fs::exists(lock));
    const pid_t rival = spawn(arguments(freePort(), fleet), {}, scratch_.path() / "rival");
    int status = 0;
    EXPECT_EQ(::waitpid(rival, &status, 0), rival);
    const std::string text = readFile(scratch_.path() / "rival");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2)
        << "a second run while a run holds DIR:\n"
        << text;
    EXPECT_NE(text.find("in use by another cfgsnap-fleet run"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(lock)) << "a second run removed the index lock of a live run";
    return !::testing::Test::HasFailure();
  }

  std::vector<std::string> traceLines() const { return traceLinesOf(trace()); }

  // Where the trace says the killed run was, and what it left.
  Landing land(const std::string& headBefore) {
    Landing landing;
    std::set<std::string> made;  // temporaries made and not renamed, by name
    std::size_t renamed = 0;
    bool commitBegun = false;
    for (const std::string& line : traceLines()) {
      const bool part = line.find(".part-") != std::string::npos;
      if (line.starts_with("create ") && part) made.insert(line.substr(7));
      if (line.starts_with("rename ") && part) {
        made.erase(line.substr(7, line.find(" -> ") - 7));
        ++renamed;
      }
      if (line.find("/.git/") != std::string::npos &&
          (line.find("/objects/") != std::string::npos ||
           line.find("index.lock") != std::string::npos ||
           line.find("refs/heads/") != std::string::npos)) {
        commitBegun = true;
      }
    }
    // The branch file is the truth: a kill may land after the rename and
    // before its trace line.
    const bool moved = head() != headBefore;
    // A temporary was open when it was made, not renamed, and is still
    // there (one the run removed itself is not).
    std::vector<std::string> left;
    landing.temporariesLeft = walk(true, &left);
    const bool open = std::any_of(left.begin(), left.end(),
                                  [&](const std::string& name) { return made.count(name) > 0; });
    landing.temporariesOpen = open;
    landing.beforeUploads = renamed == 0 && !open && !commitBegun;
    landing.betweenRenames = renamed > 0 && renamed < files_.size() && !commitBegun;
    landing.afterRenames = renamed == files_.size() && !commitBegun && !open;
    landing.insideCommit = commitBegun && !moved;
    landing.afterCommit = moved;
    landing.indexLockLeft = fs::exists(dir() / ".git" / "index.lock");
    landing.refLockLeft = !refLocks().empty();
    return landing;
  }

  // Lock files under .git/refs and HEAD's.
  std::vector<std::string> refLocks() const {
    std::vector<std::string> locks;
    std::error_code error;
    if (fs::exists(dir() / ".git" / "HEAD.lock", error)) locks.push_back("HEAD.lock");
    const fs::path refs = dir() / ".git" / "refs";
    if (!fs::exists(refs, error)) return locks;
    for (const auto& entry : fs::recursive_directory_iterator(refs, error)) {
      if (entry.path().extension() == ".lock") locks.push_back(entry.path().string());
    }
    return locks;
  }

  // The entries of DIR outside .git that are not configurations, the
  // directories on the way to them or the run lock: after a kill, counted
  // (uploads' temporaries) or named (anything else) as what it left; after
  // a run that succeeded, each one is a failure. Gives how many temporaries
  // there are, and their names in `names`.
  std::size_t walk(bool afterKill, std::vector<std::string>* names = nullptr) {
    static const std::regex temporary(R"(\..+\.part-[0-9a-f]{12})");
    std::size_t temporaries = 0;
    std::error_code error;
    if (!fs::exists(dir(), error)) return 0;
    for (auto it = fs::recursive_directory_iterator(dir(), error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      const fs::path relative = fs::relative(it->path(), dir());
      const std::string name = relative.generic_string();
      if (name == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      const bool configuration = std::find(files_.begin(), files_.end(), name) != files_.end();
      // The state across runs; a temporary of it that a kill left is gone
      // once the next run has written the state.
      if (configuration || name == "site" || name == ".cfgsnap-fleet.lock" || name == ".cfgsnap" ||
          name == ".cfgsnap/state.json") {
        continue;
      }
      const bool isTemporary = std::regex_match(relative.filename().string(), temporary);
      if (isTemporary) {
        ++temporaries;
        if (names != nullptr) names->push_back(relative.filename().string());
      }
      if (afterKill) {
        if (!isTemporary) tally_.add("left another file in DIR");
        continue;
      }
      ADD_FAILURE() << (isTemporary ? "an upload's temporary" : "an unknown entry") << ", " << name
                    << ", is left in DIR after a run that succeeded";
    }
    EXPECT_FALSE(error) << error.message();
    return temporaries;
  }

  // The variant a configuration's text is a complete copy of; nothing when
  // it is not one.
  std::optional<int> variantOf(std::size_t index, const std::string& text) const {
    static const std::regex first(R"(! configuration of [0-9.]+, variant (\d+)\n)");
    std::smatch match;
    const std::string head = text.substr(0, text.find('\n') + 1);
    if (!std::regex_match(head, match, first)) return std::nullopt;
    const int variant = std::stoi(match[1].str());
    if (text != simConfiguration(agents_[index], sizes_[index], variant)) return std::nullopt;
    return variant;
  }

  // Forgets DIR and everything seen there.
  void startAfresh() {
    fs::remove_all(dir());
    seen_.assign(agents_.size(), -1);
    lastHead_.clear();
  }

  // Every configuration in DIR is a complete copy of this run's variant or
  // an earlier one, never older than the copy seen there before (or absent
  // where none was seen); with `current`, of this run's exactly.
  bool checkConfigurations(int seed, bool current) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      SCOPED_TRACE(files_[i]);
      const fs::path path = dir() / files_[i];
      if (!current && seen_[i] < 0 && !fs::exists(fs::symlink_status(path))) continue;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
      if (!fs::is_regular_file(fs::symlink_status(path))) return false;
      const std::optional<int> variant = variantOf(i, readFile(path));
      EXPECT_TRUE(variant.has_value()) << "not a complete copy of any run's configuration";
      if (!variant) return false;
      EXPECT_LE(*variant, seed);
      EXPECT_GE(*variant, seen_[i]) << "an older copy came back";
      if (current) {
        EXPECT_EQ(*variant, seed);
      }
      seen_[i] = *variant;
    }
    return !::testing::Test::HasFailure();
  }

  std::string git(const std::string& arguments) const {
    return command("git -C '" + dir().string() + "' " + arguments).output;
  }

  std::string head() const {
    const CommandResult result =
        command("git -C '" + dir().string() + "' rev-parse -q --verify HEAD");
    return result.status == 0 ? result.output : std::string();
  }

  // After a run that succeeded: the current variant everywhere, no
  // temporaries and no git locks, a repository that git finds sound, and a
  // history that kept every earlier commit and holds only complete copies.
  bool checkRecovered(int seed) {
    if (!checkConfigurations(seed, true)) return false;
    walk(false);
    EXPECT_FALSE(fs::exists(dir() / ".git" / "index.lock"));
    EXPECT_EQ(refLocks(), std::vector<std::string>());
    const CommandResult fsck =
        command("git -C '" + dir().string() + "' fsck --full --no-dangling --no-progress");
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    EXPECT_EQ(fsck.output, "");
    EXPECT_EQ(git("status --porcelain --untracked-files=no"), "");

    const std::string now = head();
    EXPECT_NE(now, "");
    if (!lastHead_.empty()) {
      const CommandResult ancestor =
          command("git -C '" + dir().string() + "' merge-base --is-ancestor " +
                  lastHead_.substr(0, 40) + " " + now.substr(0, 40));
      EXPECT_EQ(ancestor.status, 0) << "the history lost commit " << lastHead_;
    }
    // Every commit made since the last check holds exactly the four files,
    // each a complete copy; the newest holds this run's.
    const std::string range =
        lastHead_.empty() ? now.substr(0, 40) : lastHead_.substr(0, 40) + ".." + now.substr(0, 40);
    const std::string commits = git("rev-list " + range);
    std::size_t start = 0;
    bool newest = true;
    for (std::size_t end = commits.find('\n'); end != std::string::npos;
         start = end + 1, end = commits.find('\n', start)) {
      const std::string commit = commits.substr(start, end - start);
      SCOPED_TRACE("commit " + commit);
      std::vector<std::string> sorted = files_;
      std::sort(sorted.begin(), sorted.end());
      std::string expected;
      for (const std::string& file : sorted) expected += file + "\n";
      EXPECT_EQ(git("ls-tree -r --name-only " + commit), expected);
      for (std::size_t i = 0; i < files_.size(); ++i) {
        const std::optional<int> variant = variantOf(i, git("show " + commit + ":" + files_[i]));
        EXPECT_TRUE(variant.has_value()) << files_[i] << " is not a complete copy";
        if (variant && newest) {
          EXPECT_EQ(*variant, seed) << files_[i];
        }
      }
      newest = false;
    }
    lastHead_ = now;
    tally_.add("runs after a kill or first runs, checked");
    return !::testing::Test::HasFailure();
  }

  const int number_;
  const std::vector<Aim> aims_;
  const int kills_;
  Tally& tally_;
  const testing::ScratchDir scratch_;
  std::vector<std::string> agents_;
  std::vector<std::size_t> sizes_;
  std::vector<std::string> files_;
  std::vector<int> seen_;
  int seed_ = 0;
  milliseconds lastRun_{200};
  std::string lastHead_;
};

// Runs lanes numbered from `first` at once, each killing `kills` runs aimed
// at `aims`; prints what the kills hit and gives the tally.
void runLanes(int first, int lanes, const std::vector<Aim>& aims, int kills, Tally& tally) {
  std::vector<std::unique_ptr<Lane>> all;
  for (int number = first; number < first + lanes; ++number) {
    all.push_back(std::make_unique<Lane>(number, aims, kills, tally));
  }
  std::vector<std::thread> threads;
  const auto started = Clock::now();
  for (auto& lane : all) threads.emplace_back([&lane] { lane->run(); });
  for (std::thread& thread : threads) thread.join();
  const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("kill points: %d in %.1f s\n", tally.get("killed"), seconds);
  for (const auto& [what, count] : tally.counts) std::printf("  %s: %d\n", what.c_str(), count);
}

TEST(FleetKillTest, EveryKilledRunIsRecoveredByTheNextRun) {
  Tally tally;
  runLanes(0, kLanes, kRunAims, kKillsPerLane, tally);
  EXPECT_GE(tally.get("killed"), kRequiredKills);
  // Each window was really hit, not just aimed at.
  for (const std::string what :
       {"while an upload's temporary was open", "between the renames",
        "after the renames, before the commit", "inside the commit", "after the branch moved",
        "left .git/index.lock", "left a ref lock", "left temporaries", "after a SIGTERM"}) {
    EXPECT_GE(tally.get(what), 5) << what;
  }
}

// Each file a run puts in place by renaming (or, as libgit2 does, linking)
// a temporary to its name is flushed to the disk before that, and its
// directory after it: a power cut never leaves an empty or cut file under
// the name (the state across runs would start afresh, and its stale alerts
// stay silent; a branch would name a commit whose object is empty, and no
// later run could commit).
TEST(FleetDurability, EveryFileIsOnTheDiskBeforeItTakesItsNameAndItsDirectoryAfter) {
  const testing::ScratchDir scratch("cfgsnap-durable-");
  const fs::path base = fs::canonical(scratch.path());
  const fs::path dir = base / "configs";
  const fs::path trace = base / "trace";
  const std::vector<std::string> agents = {"127.1.196.1", "127.1.196.2"};
  testing::writePrivateFile(base / "inventory", agents[0] + " public\n" + agents[1] + " public\n");
  SimFleet fleet({simSwitch(agents[0], "saves:upload=700"), simSwitch(agents[1], "saves:upload=900")});
  const std::uint16_t port = freePort();
  fleet.uploadTo(port);
  fleet.start();
  const std::vector<std::string> args = {CFGSNAP_FLEET_BINARY, "--receive", dir.string(), "--git",
                                         "--listen", "127.0.0.1:" + std::to_string(port),
                                         "--agent-port", std::to_string(fleet.port()),
                                         "--pause-ms", "20", "--timeout-ms", "2000",
                                         "--bound-ms", "3000", "--upload-grace-ms", "3000",
                                         "--json", (base / "report.json").string(),
                                         "--html", (base / "report.html").string(),
                                         "--metrics", (base / "fleet.prom").string(),
                                         (base / "inventory").string()};
  const pid_t child = spawn(args, probeEnvironment(trace), base / "output");
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(base / "output");

  const std::vector<std::string> lines = traceLinesOf(trace);
  // The commit's own files: the branch HEAD names and the commit object the
  // branch names.
  const fs::path git = dir / ".git";
  const auto firstLine = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  const std::string head = firstLine(readFile(git / "HEAD"));
  ASSERT_TRUE(head.starts_with("ref: refs/heads/")) << head;
  const fs::path branch = git / head.substr(5);
  const std::string commit = firstLine(readFile(branch));
  ASSERT_EQ(commit.size(), 40u) << commit;
  const fs::path commitObject = git / "objects" / commit.substr(0, 2) / commit.substr(2);
  const std::vector<fs::path> placed = {base / "report.json",
                                        base / "report.html",
                                        base / "fleet.prom",
                                        dir / ".cfgsnap" / "state.json",
                                        dir / (agents[0] + ".cfg"),
                                        dir / (agents[1] + ".cfg"),
                                        branch,
                                        commitObject};
  // The last rename or link that put `file` in place, and the name it had
  // before: the receiver's are relative to DIR.
  const auto placement = [&](const fs::path& file, fs::path& from) -> std::optional<std::size_t> {
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::size_t arrow = lines[i].find(" -> ");
      const bool renames = lines[i].starts_with("rename ");
      if ((!renames && !lines[i].starts_with("link ")) || arrow == std::string::npos) continue;
      const fs::path to = lines[i].substr(arrow + 4);
      if (to == file || (to.is_relative() && dir / to == file)) {
        at = i;
        const std::size_t kind = renames ? 7 : 5;
        from = lines[i].substr(kind, arrow - kind);
        if (from.is_relative()) from = file.parent_path() / from;
      }
    }
    return at;
  };
  const auto flushed = [&](const fs::path& what, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (lines[i] == "fsync " + what.string()) return true;
    }
    return false;
  };
  for (const fs::path& file : placed) {
    SCOPED_TRACE(file.string());
    fs::path temporary;
    const std::optional<std::size_t> renamed = placement(file, temporary);
    ASSERT_TRUE(renamed.has_value()) << readFile(trace);
    EXPECT_TRUE(flushed(temporary, 0, *renamed)) << "not flushed before its rename\n"
                                                  << readFile(trace);
    EXPECT_TRUE(flushed(file.parent_path(), *renamed + 1, lines.size()))
        << "its directory not flushed after the rename\n"
        << readFile(trace);
  }
  // libgit2 renames the index into place unflushed; it and .git are flushed
  // after that, but before the branch moves to the commit made from it.
  fs::path unused;
  const std::optional<std::size_t> indexPlaced = placement(git / "index", unused);
  const std::optional<std::size_t> branchMoved = placement(branch, unused);
  ASSERT_TRUE(indexPlaced.has_value() && branchMoved.has_value()) << readFile(trace);
  EXPECT_TRUE(flushed(git / "index", *indexPlaced + 1, *branchMoved)) << readFile(trace);
  EXPECT_TRUE(flushed(git, *indexPlaced + 1, *branchMoved)) << readFile(trace);
}

// The first run in a new DIR, killed while it makes the repository: its
// files in .git and the probe file libgit2 makes in the work tree.
TEST(FleetKillTest, AFirstRunKilledWhileItMakesTheRepositoryIsRecovered) {
  Tally tally;
  runLanes(kLanes, kCreationLanes, {Aim::kCreation}, kCreationKillsPerLane, tally);
  EXPECT_EQ(tally.get("while the repository was being made"),
            kCreationLanes * kCreationKillsPerLane);
}

}  // namespace
}  // namespace cfgsnap::fleet
