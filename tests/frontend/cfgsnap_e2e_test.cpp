// End-to-end tests of the cfgsnap executable: each test moves into a network
// namespace of its own, where cfgsnap_fake_agent listens on 127.0.0.1:161,
// runs the real binary and checks its output, its exit code and the octets
// the agent received. Without the right to make a namespace they skip, and
// under CI=true they fail instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/private_network.h"
#include "support/wire_images.h"

namespace cfgsnap {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

const std::string kHeader =
    "Cfgsnap v1.2\n\n  Copy Config to TFTP server\n\n  Agent:\t127.0.0.1\n  Community:\t\n"
    "  TFTP server:\t10.0.0.5\n  Filename:\tsw1.cfg\n\n  Sending request...";
const std::regex kStamp(R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) )");

struct Datagram {
  unsigned sourcePort = 0;
  std::vector<std::uint8_t> octets;
};

struct Result {
  std::string out;
  std::string err;
  int exitCode = -1;
  milliseconds elapsed{0};
  std::vector<Datagram> received;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<char*> argvOf(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

// PipedRun: cfgsnap started with its standard output on a pipe. startOnPipe
// gives the child's pid and the pipe's read end, which the caller reads,
// closes and waits for; a pid of -1 when the pipe or the fork failed.
struct PipedRun {
  pid_t pid = -1;
  int out = -1;
};

PipedRun startOnPipe(std::vector<char*>& argv) {
  PipedRun started;
  int ends[2];
  if (::pipe(ends) != 0) return started;
  started.pid = ::fork();
  if (started.pid == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[0]);
    ::close(ends[1]);
    ::execv(CFGSNAP_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  if (started.pid < 0) {
    ::close(ends[0]);
    return started;
  }
  started.out = ends[0];
  return started;
}

// True in CI, where a test that cannot run must fail rather than skip.
bool inCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The exit code of a child that exited; -1 for one that a signal ended, so
// that a crash after the last line never passes for exit code 0.
int exitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The log-style stamp "yyyy/MM/dd HH:mm:ss" read as a wall-clock time in a
// zone `eastOfUtc` ahead of UTC, as seconds since the epoch. Reads the digits
// itself and converts with timegm, so nothing here goes through the local
// time conversion under test. Nothing when a field is out of its range.
std::optional<std::time_t> stampAsUtc(const std::string& stamp, seconds eastOfUtc) {
  std::tm fields{};
  char slash1 = 0, slash2 = 0, colon1 = 0, colon2 = 0, blank = 0;
  std::istringstream in(stamp);
  in >> std::noskipws >> fields.tm_year >> slash1 >> fields.tm_mon >> slash2 >> fields.tm_mday >>
      blank >> fields.tm_hour >> colon1 >> fields.tm_min >> colon2 >> fields.tm_sec;
  if (!in || slash1 != '/' || slash2 != '/' || blank != ' ' || colon1 != ':' || colon2 != ':' ||
      fields.tm_mon < 1 || fields.tm_mon > 12 || fields.tm_mday < 1 || fields.tm_mday > 31 ||
      fields.tm_hour > 23 || fields.tm_min > 59 || fields.tm_sec > 60) {
    return std::nullopt;
  }
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  return ::timegm(&fields) - static_cast<std::time_t>(eastOfUtc.count());
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::enterPrivateNetwork());
    if (IsSkipped()) return;

    char pattern[] = "/tmp/cfgsnap-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    stopAgent();
    if (!dir_.empty()) {
      for (const char* name : {"/record", "/out", "/err"}) ::unlink((dir_ + name).c_str());
      ::rmdir(dir_.c_str());
    }
  }

  // Starts the agent on 127.0.0.1:161 and waits until it listens.
  void startAgent(std::vector<std::string> script) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::vector<std::string> words = {CFGSNAP_FAKE_AGENT, "--port", "161", "--record",
                                      dir_ + "/record"};
    words.insert(words.end(), script.begin(), script.end());
    auto argv = argvOf(words);
    agent_ = ::fork();
    ASSERT_GE(agent_, 0);
    if (agent_ == 0) {
      ::dup2(ready[1], STDOUT_FILENO);
      ::close(ready[0]);
      ::close(ready[1]);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    std::string line;
    pollfd waiting{ready[0], POLLIN, 0};
    char c = 0;
    while (line.find('\n') == std::string::npos && ::poll(&waiting, 1, 5000) > 0 &&
           ::read(ready[0], &c, 1) == 1) {
      line += c;
    }
    ::close(ready[0]);
    ASSERT_EQ(line, "ready 161\n") << "the fake agent did not start";
  }

  void stopAgent() {
    if (agent_ <= 0) return;
    ::kill(agent_, SIGTERM);
    int status = 0;
    ::waitpid(agent_, &status, 0);
    agent_ = -1;
  }

  // Runs cfgsnap with the given argument vector (words[0] is what it is
  // told its name is), then stops the agent and collects what it received.
  // `environment` holds NAME=VALUE settings for cfgsnap alone; `wrapper`,
  // when given, is a program run with its own words, then cfgsnap's path
  // and arguments (as `faketime TIME cfgsnap ...`).
  Result run(std::vector<std::string> words, const std::vector<std::string>& environment = {},
             std::vector<std::string> wrapper = {}) {
    Result result;
    std::vector<std::string> command = words;
    if (!wrapper.empty()) {
      command = wrapper;
      command.push_back(CFGSNAP_BINARY);
      command.insert(command.end(), words.begin() + 1, words.end());
    }
    auto argv = argvOf(command);
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      const int out = ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      for (const std::string& setting : environment) ::putenv(::strdup(setting.c_str()));
      if (wrapper.empty()) {
        ::execv(CFGSNAP_BINARY, argv.data());
      } else {
        ::execvp(argv[0], argv.data());
      }
      ::_exit(127);
    }
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    result.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    result.exitCode = exitCodeOf(status);
    result.out = readFile(dir_ + "/out");
    result.err = readFile(dir_ + "/err");
    stopAgent();
    result.received = recorded();
    return result;
  }

  // The datagrams the agent recorded, in the order they came.
  std::vector<Datagram> recorded() const {
    std::vector<Datagram> received;
    std::istringstream record(readFile(dir_ + "/record"));
    std::string line;
    while (std::getline(record, line)) {
      Datagram datagram;
      std::istringstream fields(line);
      std::string hex;
      fields >> datagram.sourcePort >> hex;
      datagram.octets = testing::fromHex(hex);
      received.push_back(datagram);
    }
    return received;
  }

  static std::vector<std::string> standardArguments() {
    return {"cfgsnap", "127.0.0.1", "", "10.0.0.5", "sw1.cfg"};
  }

  // The SetRequest, then `polls` polls, octet for octet, each from a port of
  // its own. With at most three polls, a closed poll's port coming back by
  // the system's random choice is a chance of about one in ten thousand.
  static void expectWire(const Result& result, std::size_t polls) {
    ASSERT_EQ(result.received.size(), polls + 1);
    EXPECT_EQ(result.received[0].octets, testing::fromHex(testing::kSetRequestImage));
    EXPECT_EQ(result.received[0].octets.size(), 105u);
    std::set<unsigned> ports;
    for (const Datagram& d : result.received) ports.insert(d.sourcePort);
    EXPECT_EQ(ports.size(), result.received.size()) << "a poll reused a local port";
    for (std::size_t i = 1; i < result.received.size(); ++i) {
      EXPECT_EQ(result.received[i].octets, testing::fromHex(testing::kPollImage)) << "poll " << i;
      EXPECT_EQ(result.received[i].octets.size(), 38u);
    }
  }

  std::string dir_;
  pid_t agent_ = -1;
};

TEST_F(EndToEndTest, SavesTheConfiguration) {
  startAgent({"ok", "1", "2"});
  const Result result = run(standardArguments());
  EXPECT_EQ(result.out, kHeader + "..Configuration saved successfully\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
  expectWire(result, 2);
  EXPECT_GE(result.elapsed, milliseconds(2000)) << "a one-second pause precedes each poll";
}

TEST_F(EndToEndTest, ReportsAFailureResultWithTheStartStampInLogStyle) {
  // The agent holds its answer to the SetRequest for two seconds, so the
  // run's start and its end are at least two seconds apart.
  startAgent({"ok:delay=2000", "1", "1", "13"});
  const std::time_t before = std::time(nullptr);
  auto words = standardArguments();
  words.push_back("-L");
  // A zone 5:45 east of UTC with no daylight saving time: the stamp is the
  // local time there, computed here from the UTC clock and that offset.
  const Result result = run(words, {"TZ=XST-5:45"});
  const std::time_t after = std::time(nullptr);
  std::smatch stamp;
  ASSERT_TRUE(std::regex_search(result.out, stamp, kStamp)) << result.out;
  EXPECT_EQ(result.out, stamp[1].str() +
                            " Switch 127.0.0.1 attempt to save config to TFTP server 10.0.0.5 as "
                            "sw1.cfg: File not found\n");
  const std::optional<std::time_t> taken = stampAsUtc(stamp[1].str(), hours(5) + minutes(45));
  ASSERT_TRUE(taken.has_value()) << stamp[1].str();
  // Taken in the zone, not in UTC or the machine's zone, and taken at the
  // start: a stamp taken after the agent's answer would read at least two
  // seconds later than the start, so within the last two seconds of the run.
  EXPECT_GE(*taken, before) << stamp[1].str();
  EXPECT_LE(*taken, after - 2) << stamp[1].str() << ": not the time the run started";
  EXPECT_GE(result.elapsed, milliseconds(2000 + 3000));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 1);
  expectWire(result, 3);
}

TEST_F(EndToEndTest, StampsYearMonthDayFromTheClockItRunsUnder) {
  // libfaketime (Debian: faketime) starts the program's clock at a time whose
  // day and month differ, so the order of the date's fields shows.
  if (::access("/usr/bin/faketime", X_OK) != 0) {
    if (inCi()) FAIL() << "/usr/bin/faketime is missing in CI (tools/run-tests installs it)";
    GTEST_SKIP() << "/usr/bin/faketime is not installed";
  }
  startAgent({"ok", "2"});
  auto words = standardArguments();
  words.push_back("-l");
  // The sanitizer runtime must otherwise come first among the preloaded
  // libraries; libfaketime is preloaded before it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions =
      std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  const Result result =
      run(words, {"TZ=UTC", asanOptions}, {"/usr/bin/faketime", "2027-03-21 04:05:06"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
  std::smatch stamp;
  ASSERT_TRUE(std::regex_search(result.out, stamp, kStamp)) << result.out;
  EXPECT_EQ(result.out,
            stamp[1].str() + " Switch 127.0.0.1 Config saved to TFTP server 10.0.0.5 as sw1.cfg\n");
  EXPECT_EQ(stamp[1].str().substr(0, 11), "2027/03/21 ");
  // The fake clock starts when faketime does and runs on from there.
  const std::optional<std::time_t> taken = stampAsUtc(stamp[1].str(), seconds(0));
  ASSERT_TRUE(taken.has_value()) << stamp[1].str();
  const std::time_t fakeStart = *stampAsUtc("2027/03/21 04:05:06", seconds(0));
  EXPECT_GE(*taken, fakeStart);
  EXPECT_LE(*taken, fakeStart + std::chrono::ceil<seconds>(result.elapsed).count());
  expectWire(result, 1);
}

TEST_F(EndToEndTest, WritesTheHeaderToAPipeBeforeTheAgentAnswers) {
  // The agent never answers, so cfgsnap waits thirty seconds for it; all it
  // has written by then must already be readable from the pipe. Output held
  // in the stream's buffer would come only when the run ends, and with the
  // error line behind it.
  startAgent({});
  auto words = standardArguments();
  auto argv = argvOf(words);
  const PipedRun started = startOnPipe(argv);
  ASSERT_GE(started.pid, 0);
  const pid_t child = started.pid;
  std::string out;
  pollfd waiting{started.out, POLLIN, 0};
  char buffer[4096];
  // The wait for each read only guards against a hang; the header is
  // written as soon as the run starts.
  while (out.size() < kHeader.size() && ::poll(&waiting, 1, 20000) > 0) {
    const ssize_t got = ::read(started.out, buffer, sizeof buffer);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  // "Sending request..." comes just before the SetRequest goes out: wait
  // (with a guard against a hang) until the agent has it, then see that
  // cfgsnap still waits for the answer.
  const auto guard = Clock::now() + seconds(20);
  while (recorded().empty() && Clock::now() < guard) ::usleep(10000);
  int status = 0;
  const pid_t ended = ::waitpid(child, &status, WNOHANG);
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  ::close(started.out);
  EXPECT_EQ(out, kHeader);
  EXPECT_EQ(ended, 0) << "cfgsnap ended before its thirty seconds";
  stopAgent();
  const std::vector<Datagram> received = recorded();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].octets, testing::fromHex(testing::kSetRequestImage));
}

TEST_F(EndToEndTest, ReportsARefusedSetRequestWithoutPolling) {
  startAgent({"ok:err=2"});
  const Result result = run(standardArguments());
  EXPECT_EQ(result.out, kHeader + "ERROR: Community string or SNMP error\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 1);
  expectWire(result, 0);
}

TEST_F(EndToEndTest, GivesUpOnASilentAgentAfterThirtySeconds) {
  startAgent({});
  const Result result = run(standardArguments());
  EXPECT_EQ(result.out, kHeader + "ERROR: Error communicating with the agent\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_GE(result.elapsed, seconds(30));
  EXPECT_LT(result.elapsed, seconds(40));
  expectWire(result, 0);
}

TEST_F(EndToEndTest, GivesUpOnASilentAgentAfterThirtySecondsInLogStyle) {
  startAgent({});
  auto words = standardArguments();
  words.push_back("-l");
  const Result result = run(words);
  std::smatch stamp;
  ASSERT_TRUE(std::regex_search(result.out, stamp, kStamp)) << result.out;
  EXPECT_EQ(result.out,
            stamp[1].str() + " Switch 127.0.0.1 error communicating with the agent Quoll\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_GE(result.elapsed, seconds(30));
  EXPECT_LT(result.elapsed, seconds(40));
  expectWire(result, 0);
}

TEST_F(EndToEndTest, ShowsProgressAsItHappensOnAPipe) {
  startAgent({"ok", "1", "1", "2"});
  auto words = standardArguments();
  auto argv = argvOf(words);
  const auto start = Clock::now();
  const PipedRun started = startOnPipe(argv);
  ASSERT_GE(started.pid, 0);
  const pid_t child = started.pid;
  // When each octet arrived, counted from the start of the run.
  std::string out;
  std::vector<milliseconds> arrivals;
  char c = 0;
  while (::read(started.out, &c, 1) == 1) {
    out += c;
    arrivals.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - start));
  }
  ::close(started.out);
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto end = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  ASSERT_EQ(out, kHeader + "...Configuration saved successfully\n");
  EXPECT_EQ(exitCodeOf(status), 0);
  // The header and "Sending request..." come before the first pause, and
  // each dot about a second after the one before: each gap is at least the
  // one-second pause, less what reading the pipe may add to the earlier
  // octet's time.
  const std::size_t firstDot = kHeader.size();
  for (std::size_t i = firstDot; i < firstDot + 3; ++i) {
    SCOPED_TRACE(i - firstDot);
    EXPECT_GE(arrivals[i] - arrivals[i - 1], milliseconds(900));
    EXPECT_LE(arrivals[i], end - milliseconds(900) * static_cast<int>(firstDot + 2 - i));
  }
}

TEST_F(EndToEndTest, PrintsTheUsageForMisfitArguments) {
  const std::string usageStart =
      "Cfgsnap v1.2\n\n  A program to use SNMP to instruct a managed network switch\n";
  struct Case {
    std::vector<std::string> words;
    std::string shownName;
  };
  const std::vector<Case> cases = {
      {{"./bin/cfgsnap", "127.0.0.1", "", "10.0.0.5"}, "./BIN/CFGSNAP"},
      {{"cfgsnap", "127.0.0.1", "", "10.0.0.5", "sw1.cfg", "/l"}, "CFGSNAP"},
      {{"Tools/CfgSnap", "127.0.0.1", "", "10.0.0.5", "sw1.cfg", "-l", "x"}, "TOOLS/CFGSNAP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shownName);
    startAgent({"ok", "2"});
    const Result result = run(c.words);
    EXPECT_EQ(result.out.substr(0, usageStart.size()), usageStart);
    EXPECT_NE(result.out.find("\nUsage:\t\t" + c.shownName +
                              " ipAddress community TFTPserver filename [-l]\n\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.received.empty()) << "no request on a usage error";
  }
}

TEST_F(EndToEndTest, UsesTheFirstTwentyNineCharactersOfTheAgent) {
  // The first 29 characters are 127.0.0.1 in dotted form with a long octal
  // last part; all 40 would not be an address at all.
  const std::string agent29 = "127.0.0." + std::string(20, '0') + "1";
  ASSERT_EQ(agent29.size(), 29u);
  startAgent({"ok", "2"});
  auto words = standardArguments();
  words[1] = agent29 + "-not-a-part";
  ASSERT_EQ(words[1].size(), 40u);
  const Result result = run(words);
  EXPECT_EQ(result.out, "Cfgsnap v1.2\n\n  Copy Config to TFTP server\n\n  Agent:\t" + agent29 +
                            "\n  Community:\t\n  TFTP server:\t10.0.0.5\n  Filename:\tsw1.cfg\n\n"
                            "  Sending request....Configuration saved successfully\n");
  EXPECT_EQ(result.exitCode, 0);
  expectWire(result, 1);
}

TEST_F(EndToEndTest, EndsAtOnceWhenTheAgentDoesNotResolve) {
  startAgent({"ok", "2"});
  auto words = standardArguments();
  words[1] = "switch.invalid";
  const Result result = run(words);
  EXPECT_EQ(result.out,
            "Cfgsnap v1.2\n\n  Copy Config to TFTP server\n\n  Agent:\tswitch.invalid\n"
            "  Community:\t\n  TFTP server:\t10.0.0.5\n  Filename:\tsw1.cfg\n\n"
            "  Sending request...ERROR: Error communicating with the agent\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_LT(result.elapsed, seconds(10));
  EXPECT_TRUE(result.received.empty());
}

}  // namespace
}  // namespace cfgsnap
