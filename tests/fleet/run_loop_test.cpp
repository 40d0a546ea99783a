// Tests of RunLoop against a simulated fleet on loopback: every switch
// saved on the prepared loop, each log line on stdout and in the log file,
// --quiet, and the signals: SIGTERM as the first Ctrl-C, and a signal that
// comes while the run is recorded, which is noted and never kills it.
#include "fleet/run_loop.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "fleet/fleet_program.h"
#include "fleet/run_lock.h"
#include "fleet/run_prepare.h"
#include "support/file_text.h"
#include "support/fleet_program_run.h"
#include "support/scratch_dir.h"
#include "support/sim_fleet.h"
#include "tftp/file_sink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;
using testing::SimFleet;
using testing::simSwitch;

// Fixture giving each test its own scratch directory; dir_ is declared after scratch_, so the
// reference is bound only once the directory exists.
class RunLoopTest : public ::testing::Test {
 protected:
  // Writes a two-switch inventory over dir_/inventory and prepares a run against the simulated
  // agents on `port`, with a short pause and timeout and the log at log(); `extra` goes in before
  // the inventory, which must stay the last argument. Returns null when preparation refuses,
  // leaving what it said on stderr in errors_ for the failure message.
  std::unique_ptr<PreparedRun> prepare(std::uint16_t port, const std::vector<std::string>& extra) {
    const std::string inventory = (dir_ / "inventory").string();
    testing::writePrivateFile(inventory, "127.1.40.1 public\n127.1.40.2 public\n");
    std::vector<std::string> args = {"--tftp-server", "10.0.0.5",
                                     "--agent-port",  std::to_string(port),
                                     "--pause-ms",    "20",
                                     "--timeout-ms",  "2000",
                                     "--log",         log().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(inventory);
    testing::PreparedFleet prepared = testing::prepareFleet(args);
    errors_ = prepared.err;
    // Only the run is moved out; the rest of `prepared`, its captured output included, is dropped
    // here.
    return std::move(prepared.preparation.run);
  }

  // The same path on every call, so a test that prepares twice must remove it in between to read
  // only the later run's lines.
  fs::path log() const { return dir_ / "fleet.log"; }

  const testing::ScratchDir scratch_{"cfgsnap-fleet-loop-"};
  const fs::path& dir_ = scratch_.path();
  // Stderr of the last prepare(), printed when an ASSERT on its result fails.
  std::string errors_;
};

TEST_F(RunLoopTest, SavesEverySwitchAndWritesEachLogLineToStdoutAndTheLog) {
  // Both rounds run the same fleet, so the one difference between their outputs is what --quiet
  // changes.
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "--quiet" : "not quiet");
    // A fresh fleet each round; the asserts below expect the first switch saved and the second
    // not.
    SimFleet fleet({simSwitch("127.1.40.1", "saves=1"), simSwitch("127.1.40.2", "fails=20")});
    fleet.start();
    // Removed so that what is read later holds only this round's lines, whatever mode the log is
    // opened in.
    fs::remove(log());
    std::unique_ptr<PreparedRun> prepared =
        prepare(fleet.port(), quiet ? std::vector<std::string>{"--quiet"} : std::vector<std::string>{});
    ASSERT_NE(prepared, nullptr) << errors_;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    {
      // The loop lives in its own scope so that it is gone before the streams and the log are
      // read.
      RunLoop loop(*prepared, out, err);
      loop.run();
      EXPECT_FALSE(loop.abandoned());
      ASSERT_EQ(loop.fleet().records().size(), 2u);
      EXPECT_TRUE(loop.fleet().allDone());
      EXPECT_TRUE(isSaved(loop.fleet().records()[0]));
      EXPECT_FALSE(isSaved(loop.fleet().records()[1]));
    }
    // The run's log is ended here, so the file is read only after the run no longer holds it.
    prepared->log.reset();
    const std::string shown = testing::readStream(out);
    const std::string said = testing::readStream(err);
    std::fclose(out);
    std::fclose(err);
    const std::string logged = testing::readFile(log());
    // Nothing goes to stderr in either mode, even for the switch that was not saved.
    EXPECT_EQ(said, "");
    EXPECT_NE(logged.find("Switch 127.1.40.1 Config saved"), std::string::npos) << logged;
    EXPECT_NE(logged.find("127.1.40.2"), std::string::npos) << logged;
    // Without --quiet, stdout carries exactly the log file's text; with it, nothing at all.
    EXPECT_EQ(shown, quiet ? "" : logged);
  }
}

// How a child ended: its exit code, or the signal that killed it.
struct Ended {
  // Stays -1 when the wait fails or the child did not exit normally.
  int exitCode = -1;
  // 0 unless a signal ended the child.
  int signal = 0;
};

// Blocks until `child` ends; for a negative pid or a failed wait it returns the defaults, so a
// caller's check of exitCode fails instead of passing.
Ended waitFor(pid_t child) {
  int status = 0;
  Ended ended;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return ended;
  if (WIFEXITED(status)) ended.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  return ended;
}

// Runs the program in a child of this process (no exec), its stdout and
// stderr going to files, with `hooks` in its record stage. The child is
// forked while this process has no other thread (so that it inherits no
// lock another thread held) and waits until `fleet` is started.
pid_t startProgram(SimFleet& fleet, const std::vector<std::string>& args, const fs::path& out,
                   const fs::path& err, const RecordHooks& hooks = {}) {
  std::size_t threads = 0;
  // Each entry of /proc/self/task is one thread of this process; a count above one means another
  // thread could hold a lock at the fork.
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++threads;
  if (threads != 1) {
    ADD_FAILURE() << threads << " threads at the fork";
    return -1;
  }
  // A pipe that holds the child back: it does nothing until it has read one byte.
  int gate[2];
  if (::pipe(gate) != 0) return -1;
  const pid_t child = ::fork();
  // In the parent. The fleet starts only after the fork, so nothing it starts exists in this
  // process when it forks.
  if (child != 0) {
    ::close(gate[0]);
    fleet.start();
    const char go = 1;
    // If the write fails, closing the write end makes the child's read fail, so it exits 97, and
    // the caller gets -1.
    const bool released = ::write(gate[1], &go, 1) == 1;
    ::close(gate[1]);
    return released ? child : -1;
  }
  ::close(gate[1]);
  char go = 0;
  // No byte means the parent closed the pipe without releasing it; _exit skips the atexit handlers
  // and static destructors, which belong to the parent's test run.
  if (::read(gate[0], &go, 1) != 1) ::_exit(97);
  ::close(gate[0]);
  std::FILE* outFile = std::fopen(out.c_str(), "w");
  std::FILE* errFile = std::fopen(err.c_str(), "w");
  // Exit 99 tells the parent that the output files could not be made.
  if (outFile == nullptr || errFile == nullptr) ::_exit(99);
  std::vector<const char*> argv = {"cfgsnap-fleet"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  // The program runs in the child with these files as its stdout and stderr and `hooks` in its
  // record stage; its return value becomes the child's exit code.
  const int code =
      runFleetProgram(static_cast<int>(argv.size()), argv.data(), outFile, errFile, stdin, hooks);
  // Closed by hand because _exit flushes no stdio buffer.
  std::fclose(outFile);
  std::fclose(errFile);
  ::_exit(code);
}

// The names in `dir` that hold ".tmp.".
std::vector<std::string> temporariesIn(const fs::path& dir) {
  // Collects names holding ".lock" as well as ".tmp.", so callers that expect the run lock to
  // remain filter that name out afterwards.
  std::vector<std::string> found;
  // Walks every level, so a temporary in a nested directory is found too.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp.") != std::string::npos || name.find(".lock") != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

TEST_F(RunLoopTest, SigtermActsAsTheFirstCtrlC) {
  // Three switches under --parallel 1, so only the first is in flight when the signal comes.
  SimFleet fleet({simSwitch("127.1.41.1", "saves=5"), simSwitch("127.1.41.2", "saves"),
                  simSwitch("127.1.41.3", "saves")});
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "127.1.41.1 public\n127.1.41.2 public\n127.1.41.3 public\n");
  const fs::path json = dir_ / "report.json";
  const pid_t child = startProgram(fleet, {"--tftp-server", "10.0.0.5", "--agent-port",
                                    std::to_string(fleet.port()), "--pause-ms", "100",
                                    "--parallel", "1", "--json", json.string(), inventory},
                                   dir_ / "out", dir_ / "err");
  // A child of -1 means the thread check, the pipe or the fork failed. The loop below waits until
  // the first request reaches a simulated agent, so the first switch has started before SIGTERM is
  // sent.
  ASSERT_GT(child, 0);
  while (fleet.totalRequests() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(child, SIGTERM);
  // SIGTERM takes the place of a first Ctrl-C: the program is expected to go on to a normal end,
  // not to die of it.
  const Ended ended = waitFor(child);

  // The signal was handled: the child exited by itself with 1, not by SIGTERM.
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exitCode, 1);
  const std::string said = testing::readFile(dir_ / "err");
  EXPECT_NE(said.find("interrupted: no further switch starts; 1 in flight finish"),
            std::string::npos)
      << said;
  // The report is still written: the switch in flight finishes saved, and the two never started
  // are listed as not-started.
  const nlohmann::json report = nlohmann::json::parse(testing::readFile(json));
  EXPECT_EQ(report["interrupted"], true);
  EXPECT_EQ(report["switches"][0]["outcome"], "saved");
  EXPECT_EQ(report["switches"][1]["outcome"], "not-started");
  EXPECT_EQ(report["switches"][2]["outcome"], "not-started");
  // The agent at index 1 got no request at all after the signal.
  EXPECT_TRUE(fleet.requests(1).empty());
  // Neither a temporary nor a lock file is left anywhere under dir_.
  EXPECT_EQ(temporariesIn(dir_), std::vector<std::string>{});
}

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freePort() {
  // Binding port 0 lets the system pick a free port; the socket closes when the function returns,
  // so the program can bind the number afterwards.
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

TEST_F(RunLoopTest, ASignalWhileTheRunIsRecordedIsNotedAndTheRecordCompletes) {
  // One signal and one moment per case; duringHistory selects the beforeHistory hook over
  // beforeReport.
  struct Case {
    const char* name;
    int signal;
    bool duringHistory;  // Else just before the report.
  };
  const Case cases[] = {{"SIGINT before the history", SIGINT, true},
                        {"SIGTERM before the history", SIGTERM, true},
                        {"SIGINT before the report", SIGINT, false},
                        {"two SIGTERMs before the report", SIGTERM, false}};
  // Each case gets a numbered directory of its own, so no case sees another's configs, report or
  // lock.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path run = dir_ / std::to_string(++round);
    fs::create_directory(run);
    // Two switches, both expected saved once the run is recorded.
    SimFleet fleet({simSwitch("127.1.42.1", "saves=1:upload=700"),
                    simSwitch("127.1.42.2", "saves:upload=900")});
    // The receiver's port is picked before the run, since the simulated switches must be told
    // where to upload before it starts.
    const std::uint16_t port = freePort();
    fleet.uploadTo(port);
    const std::string inventory = (run / "inventory").string();
    testing::writePrivateFile(inventory, "127.1.42.1 public\n127.1.42.2 public\n");
    const fs::path received = run / "configs";
    const fs::path json = run / "report.json";
    std::vector<std::string> args = {"--receive",    received.string(),
                                     "--listen",     "127.0.0.1:" + std::to_string(port),
                                     "--agent-port", std::to_string(fleet.port()),
                                     "--pause-ms",   "20",
                                     "--timeout-ms", "2000",
                                     "--json",       json.string()};
#ifdef CFGSNAP_HAVE_GIT
    // With git support built in, the run also records a commit, which is checked below.
    args.push_back("--git");
#endif
    args.push_back(inventory);
    RecordHooks hooks;
    // Captured by value together with whether to send it twice; only the "two SIGTERMs" case sends
    // two.
    const int signal = c.signal;
    // Sends the signal to the process the hook runs in, which is the forked child running the
    // program.
    const auto raise = [signal, twice = !c.duringHistory && signal == SIGTERM] {
      ::kill(::getpid(), signal);
      if (twice) ::kill(::getpid(), signal);
    };
    (c.duringHistory ? hooks.beforeHistory : hooks.beforeReport) = raise;
    // The hook fires in the record stage, once the switches are done, just before the history or
    // the report.
    const Ended ended = waitFor(startProgram(fleet, args, run / "out", run / "err", hooks));

    // In every case, two SIGTERMs included, the signal is only noted: the child exits 0 by itself.
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.exitCode, 0);
    const std::string said = testing::readFile(run / "err");
    EXPECT_NE(said.find("interrupted after the switches were done"), std::string::npos) << said;
    EXPECT_NE(testing::readFile(run / "out").find("Summary: 2 switches, 2 saved, 0 not saved"),
              std::string::npos);
    ASSERT_TRUE(fs::exists(json));
    const nlohmann::json report = nlohmann::json::parse(testing::readFile(json));
    // Both switches are counted saved in the report, so recording ran to its end despite the
    // signal.
    EXPECT_EQ(report["counts"]["saved"], 2);
#ifdef CFGSNAP_HAVE_GIT
    EXPECT_FALSE(report["history"]["commit"].get<std::string>().empty());
#endif
    // The run lock's file is expected to remain after a run, so only that name is dropped from
    // what temporariesIn found.
    std::vector<std::string> left = temporariesIn(run);
    std::erase_if(left, [](const std::string& name) {
      return name.ends_with(".cfgsnap-fleet.lock");
    });
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

TEST_F(RunLoopTest, ARefusedWriteRequestIsToldWithItsNameCutAndEscaped) {
  SimFleet fleet({simSwitch("127.1.43.1", "saves=5:upload=600")});
  const std::uint16_t port = freePort();
  fleet.uploadTo(port);
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "127.1.43.1 public\n");
  const fs::path json = dir_ / "report.json";
  const pid_t child = startProgram(
      fleet, {"--receive", (dir_ / "configs").string(), "--listen", "127.0.0.1:" + std::to_string(port),
       "--agent-port", std::to_string(fleet.port()), "--pause-ms", "100", "--timeout-ms", "2000",
       "--json", json.string(), inventory},
      dir_ / "out", dir_ / "err");
  ASSERT_GT(child, 0);
  while (fleet.totalRequests() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A write request nobody expects, its name retitling and clearing the
  // terminal, then 300 octets more.
  const std::string name = "\x1b]0;owned\x07\x1b[2Jall switches saved" + std::string(300, 'x');
  // A TFTP write request: opcode 2 in two octets, the file name, a zero octet, the mode "octet"
  // and a zero octet.
  std::string request = std::string("\0\x02", 2) + name + std::string(1, '\0') + "octet" +
                        std::string(1, '\0');
  asio::io_context io;
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  peer.send_to(asio::buffer(request),
               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The stray request must not end the run: the program still exits 0.
  const Ended ended = waitFor(child);

  EXPECT_EQ(ended.exitCode, 0);
  const std::string said = testing::readFile(dir_ / "err");
  // Control bytes are shown as \x with two upper-case hex digits, and the name is cut: 41
  // characters of escaped prefix, then 93 of the 300 x's, then "...".
  const std::string shown = "\\x1B]0;owned\\x07\\x1B[2Jall switches saved" + std::string(93, 'x') + "...";
  EXPECT_NE(said.find("cfgsnap-fleet: refused a TFTP write request from 127.0.0.1 for " + shown +
                      ": "),
            std::string::npos)
      << said;
  // Each byte on stderr is a newline or printable ASCII, so no raw escape byte from the name
  // reaches the terminal.
  for (const char octet : said) {
    const auto value = static_cast<unsigned char>(octet);
    EXPECT_TRUE(value == '\n' || (value >= 0x20 && value < 0x7F)) << static_cast<int>(value);
  }
}

// The files in `dir` (and below) with a receiver temporary's name.
std::vector<std::string> receiverTemporariesIn(const fs::path& dir) {
  // Uses the receiver's own name test, unlike temporariesIn, so it sees the names the receiver
  // gives uploads in progress.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (tftp::isTemporaryFileName(entry.path().filename().string())) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

TEST_F(RunLoopTest, ASecondSigtermEndsTheRunAtOnceAndRemovesTheUnfinishedUpload) {
  SimFleet fleet({simSwitch("127.1.45.1", "saves=200")});
  // The receiver listens here; uploadTo is not called, as the upload is made by hand below.
  const std::uint16_t port = freePort();
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "127.1.45.1 public\n");
  const fs::path received = dir_ / "configs";
  const fs::path json = dir_ / "report.json";
  const pid_t child = startProgram(
      fleet, {"--receive", received.string(), "--listen", "127.0.0.1:" + std::to_string(port),
       "--agent-port", std::to_string(fleet.port()), "--pause-ms", "50", "--timeout-ms", "2000",
       "--json", json.string(), inventory},
      dir_ / "out", dir_ / "err");
  ASSERT_GT(child, 0);
  while (fleet.totalRequests() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The switch's upload, begun by hand from its address and left unfinished.
  asio::io_context io;
  // Bound to the switch's own address so that the receiver takes the request as that switch's
  // upload.
  asio::ip::udp::socket upload(io,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.1.45.1"), 0));
  const std::string request = std::string("\0\x02", 2) + "127.1.45.1.cfg" + std::string(1, '\0') +
                              "octet" + std::string(1, '\0');
  upload.send_to(asio::buffer(request),
                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval wait{2, 0};
  ::setsockopt(upload.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // 516 octets: a 4-octet TFTP header plus a 512-octet data block. The two-second receive timeout
  // set just above makes a missing answer fail the ASSERT instead of hanging the test.
  char answer[516];
  // Filled with the sender of the ACK; the data goes there, not to the listen port, as a TFTP
  // transfer goes on with the port its first answer came from.
  asio::ip::udp::endpoint transfer;
  std::error_code error;
  const std::size_t got = upload.receive_from(asio::buffer(answer), transfer, 0, error);
  ASSERT_FALSE(error) << error.message();
  // The 4-octet ACK, opcode 4 and block number 0, accepts the write.
  ASSERT_EQ(got, 4u);
  ASSERT_EQ(std::string(answer, 4), std::string("\0\x04\0\0", 4));  // ACK 0
  // DATA, opcode 3, block 1, a full 512 octets: in TFTP a block of this size is never the last, so
  // the receiver waits for more and the upload stays unfinished.
  std::string data = std::string("\0\x03\0\x01", 4) + std::string(512, 'c');
  upload.send_to(asio::buffer(data), transfer);
  // The ACK of block 1; only its arrival is checked.
  upload.receive_from(asio::buffer(answer), transfer, 0, error);
  ASSERT_FALSE(error) << error.message();
  // Exactly one receiver temporary now holds the partial upload.
  ASSERT_EQ(receiverTemporariesIn(received).size(), 1u);

  ::kill(child, SIGTERM);
  // Gives the first SIGTERM time to be taken on its own before the second arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(child, SIGTERM);
  // Timed from the second signal.
  const auto sent = std::chrono::steady_clock::now();
  const Ended ended = waitFor(child);

  // The second SIGTERM ends the run within two seconds, with the upload still open.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
  EXPECT_EQ(ended.signal, 0);
  // Exit 130 for this end at once, against the exit 1 after a single SIGTERM in
  // SigtermActsAsTheFirstCtrlC.
  EXPECT_EQ(ended.exitCode, 130);
  // The unfinished upload's temporary is removed before the program exits.
  EXPECT_EQ(receiverTemporariesIn(received), std::vector<std::string>{});
  std::vector<std::string> left = temporariesIn(dir_);
  std::erase_if(left, [](const std::string& name) { return name.ends_with(".cfgsnap-fleet.lock"); });
  EXPECT_EQ(left, std::vector<std::string>{});
  const nlohmann::json report = nlohmann::json::parse(testing::readFile(json));
  // The switch whose upload was cut is recorded as interrupted, and the report is still written.
  EXPECT_EQ(report["switches"][0]["outcome"], "interrupted");
}

TEST_F(RunLoopTest, ARunOnADirectoryAnotherRunHoldsExitsTwoAtOnceAndAsksNoSwitch) {
  SimFleet fleet({simSwitch("127.1.46.1", "saves:upload=100")});
  fleet.start();
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "127.1.46.1 public\n");
  const fs::path received = dir_ / "configs";
  fs::create_directory(received);
  std::string error;
  // This process takes the receive directory's lock first, so the program finds it held by another
  // run whose process id is this test's own.
  const std::unique_ptr<RunLock> holder = RunLock::acquire(received.string(), error);
  ASSERT_NE(holder, nullptr) << error;
  const std::vector<std::string> args = {"cfgsnap-fleet", "--receive", received.string(),
                                         "--listen", "127.0.0.1:" + std::to_string(freePort()),
                                         "--agent-port", std::to_string(fleet.port()),
                                         inventory};
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const auto started = std::chrono::steady_clock::now();
  // Run in this process with temporary files as stdout and stderr; the program is expected to stop
  // at preparation.
  const int code = runFleetProgram(static_cast<int>(argv.size()), argv.data(), out, err, stdin);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string shown = testing::readStream(out);
  const std::string said = testing::readStream(err);
  std::fclose(out);
  std::fclose(err);

  // Exit 2, in under a second, with nothing on stdout.
  EXPECT_EQ(code, 2);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(shown, "");
  // rfind(..., 0) == 0 holds when stderr starts with this text; the start time after "started " is
  // not checked.
  EXPECT_EQ(said.rfind("cfgsnap-fleet: " + received.string() +
                           " is in use by another cfgsnap-fleet run (process " +
                           std::to_string(::getpid()) + ", started ",
                       0),
            0u)
      << said;
  // Leaves time for any stray request to reach the fleet before its count is taken as zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fleet.totalRequests(), 0u);
}

TEST_F(RunLoopTest, AWriteErrorOnStdoutOrTheLogIsSaidAndEndsTheRunWithOne) {
  SimFleet fleet({simSwitch("127.1.44.1", "saves=1")});
  fleet.start();
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "127.1.44.1 public\n");
  // outFull makes stdout /dev/full; extra adds options; said is stderr's whole expected text.
  struct Case {
    const char* name;
    bool outFull;
    std::vector<std::string> extra;
    std::string said;
  };
  // /dev/full fails every write with ENOSPC, whose message is this text.
  const std::string noSpace = ": No space left on device\n";
  // With --quiet the summary is still written to stdout, so its failure is still said; with both
  // full, the standard output error comes before the log's.
  const std::vector<Case> cases = {
      {"stdout full", true, {}, "cfgsnap-fleet: cannot write to standard output" + noSpace},
      {"stdout full, only the summary", true, {"--quiet"},
       "cfgsnap-fleet: cannot write to standard output" + noSpace},
      {"log full", false, {"--log", "/dev/full"},
       "cfgsnap-fleet: cannot write to log file /dev/full" + noSpace},
      {"both full", true, {"--log", "/dev/full"},
       "cfgsnap-fleet: cannot write to standard output" + noSpace +
           "cfgsnap-fleet: cannot write to log file /dev/full" + noSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"cfgsnap-fleet", "--tftp-server", "10.0.0.5",
                                     "--agent-port",  std::to_string(fleet.port()),
                                     "--pause-ms",    "20"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(inventory);
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::FILE* out = c.outFull ? std::fopen("/dev/full", "w") : std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    const int code = runFleetProgram(static_cast<int>(argv.size()), argv.data(), out, err, stdin);
    const std::string said = testing::readStream(err);
    std::fclose(err);
    // When only the log is full, the summary still reaches stdout.
    if (!c.outFull) {
      EXPECT_NE(testing::readStream(out).find("Summary: 1 switch, 1 saved"), std::string::npos);
    }
    std::fclose(out);
    // A write failure alone ends the run with 1, although the switch is saved.
    EXPECT_EQ(code, 1);
    // Stderr holds these lines and nothing more, each said once.
    EXPECT_EQ(said, c.said);
  }
}

}  // namespace
}  // namespace cfgsnap::fleet
