// Tests of the whole cfgsnap-fleet program against a simulated fleet on
// loopback, with shortened times: its log lines, summary, log file and JSON
// report, its refusals before anything is sent, the warning about a
// readable inventory, Ctrl-C, and the open-file limit.
#include "fleet/fleet_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/file_text.h"
#include "support/fleet_program_run.h"
#include "support/scratch_dir.h"
#include "snmp/wire.h"
#include "support/sim_fleet.h"
#if CFGSNAP_USM
#include "support/sim_usm_agent.h"
#endif
#include "transport/local_time.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::ProgramRun;
using testing::readFile;
using testing::runFleet;
using testing::SimFleet;
using testing::simSwitch;
using testing::SimSwitch;

// Every line of the first test's inventory carries this community, so that test can check that it
// never reaches the JSON report.
const std::string kCommunity = "s3cr3t-community";

// Splits on '\n'; getline drops each newline. A trailing newline adds no empty last element, a
// last line without one is still kept, and empty text gives an empty vector.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The local time now as log lines show it, in one text that orders like
// the time itself.
std::string stampNow() {
  // Log stamps read as zero-padded YYYY/MM/DD and HH:MM:SS fields of fixed width, so plain string
  // comparison of "date time" orders like the times themselves. The first test relies on this to
  // bound each log line's stamp between two of these.
  const transport::LocalStamp stamp = transport::takeLocalStamp();
  return stamp.date + " " + stamp.time;
}

// gtest builds a new fixture for every TEST_F, so each test gets its own scratch directory and its
// own files in it.
class FleetProgramTest : public ::testing::Test {
 protected:
  // Writes an inventory only its owner may read.
  std::string writeInventory(const std::string& text, const std::string& name = "inventory") {
    // With the default name, the path ends in "inventory", so a refusal such as "inventory:3: …"
    // can be found in standard error whatever directory precedes it.
    const fs::path path = dir_ / name;
    testing::writePrivateFile(path, text);
    return path.string();
  }

  // Short pauses and bound; the time-out is only as short as a loaded
  // machine allows, since a switch that answers later than it counts as
  // silent. Only the silent switches wait it out.
  std::vector<std::string> shortTimes(std::uint16_t port) const {
    // Tests change these by position: index 1 is the TFTP server, 5 the pause and 9 the bound.
    // Reordering the list breaks the refusal test's TFTP case and the terminal test.
    return {"--tftp-server", "10.0.0.5", "--agent-port", std::to_string(port),
            "--pause-ms",    "20",       "--timeout-ms", "2000",
            "--bound-ms",    "200"};
  }

  const testing::ScratchDir scratch_{"cfgsnap-fleet-test-"};
  // A reference into scratch_. It binds correctly only because scratch_ is declared first, and
  // members are built in declaration order; swapping the two would bind to an unbuilt member.
  const fs::path& dir_ = scratch_.path();
};

TEST_F(FleetProgramTest, PrintsCfgsnapLogLinesASummaryAndAFullReport) {
  // One switch for each kind of end: a save, a failure, a refusal, silence and an accepted save
  // that is never confirmed. The expectations below pair each behaviour string with the line,
  // outcome, result and poll count it gives.
  SimFleet fleet({simSwitch("127.1.10.1", "saves=1"), simSwitch("127.1.10.2", "fails=20"),
                  simSwitch("127.1.10.3", "refuses"), simSwitch("127.1.10.4", "silent"),
                  simSwitch("127.1.10.5", "accepts")});
  fleet.start();
  // Turns the stamp's date from slashes into dashes, e.g. "YYYY/MM/DD" into "YYYY-MM-DD". This is
  // the form the second switch's {date} placeholder takes in its expected file name sw2-DATE.cfg.
  const std::string date = [] {
    std::string text = transport::takeLocalStamp().date;
    for (char& c : text) {
      if (c == '/') c = '-';
    }
    return text;
  }();
  const std::string inventory =
      writeInventory("# lab\n127.1.10.1 " + kCommunity + "\n127.1.10.2 " + kCommunity +
                     " sw2-{date}.cfg\n127.1.10.3 " + kCommunity + "\n127.1.10.4 " + kCommunity +
                     "\n127.1.10.5 " + kCommunity + "\n");
  const fs::path log = dir_ / "fleet.log";
  const fs::path json = dir_ / "report.json";
  // The log is seeded with a line so the check at the end can prove the program appends to it
  // rather than truncating it.
  std::ofstream(log) << "an earlier line\n";
  // Starts from shortTimes, so the 2000 ms time-out is what the silent switch waits out before it
  // counts as no-answer.
  std::vector<std::string> args = shortTimes(fleet.port());
  // One attempt per switch: the retries have a test of their own.
  args.insert(args.end(),
              {"--retries", "0", "--log", log.string(), "--json", json.string(), inventory});

  // Stamps taken just before and just after the run bound every stamp the program prints.
  const std::string before = stampNow();
  const ProgramRun run = runFleet(args);
  const std::string after = stampNow();

  // Exit code 1: some switches did not save. The other tests show 0 when all saved, 2 for a
  // refusal before anything is sent and 130 after a second Ctrl-C.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "");
  // The lines of cfgsnap AGENT COMMUNITY 10.0.0.5 FILE -l, character for
  // character, after the stamp.
  const std::map<std::string, std::string> expected = {
      {"127.1.10.1", "Switch 127.1.10.1 Config saved to TFTP server 10.0.0.5 as 127.1.10.1.cfg"},
      {"127.1.10.2", "Switch 127.1.10.2 attempt to save config to TFTP server 10.0.0.5 as sw2-" +
                         date + ".cfg: Insufficient DRAM sizer"},
      {"127.1.10.3", "Switch 127.1.10.3 community string error"},
      {"127.1.10.4", "Switch 127.1.10.4 error communicating with the agent Quoll"},
      {"127.1.10.5",
       "Switch 127.1.10.5 attempt to save config to TFTP server 10.0.0.5 as "
       "127.1.10.5.cfg: Not confirmed"},
  };
  // The first five output lines are log lines, one per switch. They are collected into a map keyed
  // by agent, so the comparison does not depend on the order in which they were printed.
  const std::vector<std::string> lines = linesOf(run.out);
  ASSERT_GE(lines.size(), expected.size());
  // Group 1 is the stamp, group 2 the line from "Switch" on, and group 3 the agent address.
  const std::regex stamped(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (Switch (\S+) .*))");
  std::map<std::string, std::string> seen;
  std::string logLines;
  // Each log line is also gathered, newline-terminated, to build the text the log file must hold.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, stamped));
    EXPECT_LE(before, match[1].str());
    EXPECT_LE(match[1].str(), after);
    seen[match[3].str()] = match[2].str();
    logLines += lines[i] + "\n";
  }
  EXPECT_EQ(seen, expected);
  // The log file gets the same lines, after what it held; as a text file,
  // with the platform's line ends.
  std::string logged = "an earlier line\n" + logLines;
#ifdef _WIN32
  // On Windows the log is written in text mode, which turns each '\n' into "\r\n".
  logged = std::regex_replace(logged, std::regex("\n"), "\r\n");
#endif
  // The whole file must equal the earlier line followed by the same log lines, so nothing is lost
  // from what the file already held.
  EXPECT_EQ(readFile(log), logged);

  // The summary: counts, then the switches that did not save, failures
  // first.
  const std::vector<std::string> summary(lines.begin() + static_cast<long>(expected.size()),
                                         lines.end());
  // The summary lists only non-zero counts: unknown-result, in-progress and the rest are absent
  // here. The not-saved lines give agent, file name, outcome and the longer text that the report
  // also holds.
  const std::vector<std::string> summaryExpected = {
      "Summary: 5 switches, 1 saved, 4 not saved",
      "  saved           1",
      "  failed          1",
      "  refused         1",
      "  no-answer       1",
      "  not-confirmed   1",
      "Not saved:",
      "  127.1.10.2 (sw2-" + date + ".cfg): failed: Insufficient DRAM size",
      "  127.1.10.3 (127.1.10.3.cfg): refused: ERROR: Community string or SNMP error",
      "  127.1.10.4 (127.1.10.4.cfg): no-answer: ERROR: Error communicating with the agent",
      "  127.1.10.5 (127.1.10.5.cfg): not-confirmed: Results of save not confirmed",
  };
  // One line more than the expected list: the trailing wall-time line, whose value varies and is
  // checked only by pattern.
  ASSERT_EQ(summary.size(), summaryExpected.size() + 1);
  for (std::size_t i = 0; i < summaryExpected.size(); ++i)
    EXPECT_EQ(summary[i], summaryExpected[i]);
  // Wall time is shown in seconds with exactly three decimals.
  EXPECT_TRUE(std::regex_match(summary.back(), std::regex(R"(Wall time: \d+\.\d{3} s)")))
      << summary.back();

  // The report: written whole, no temporary left, no community in it.
  const std::string text = readFile(json);
  // The community must not occur anywhere in the report text, not only in its fields.
  EXPECT_EQ(text.find(kCommunity), std::string::npos);
  // No file in the scratch directory may have ".tmp" in its name once the run has ended.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
  }
  const nlohmann::json report = nlohmann::json::parse(text);
  // UTC with milliseconds. Being of fixed width, these times too can be ordered as strings in the
  // comparisons below.
  const std::regex iso(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  ASSERT_TRUE(report["start"].is_string());
  EXPECT_TRUE(std::regex_match(report["start"].get<std::string>(), iso));
  EXPECT_TRUE(std::regex_match(report["end"].get<std::string>(), iso));
  EXPECT_LE(report["start"].get<std::string>(), report["end"].get<std::string>());
  EXPECT_GT(report["wallSeconds"].get<double>(), 0.0);
  EXPECT_EQ(report["interrupted"], false);
  // parallel keeps the default of 64 asked for, while parallelUsed is 5, no more than the five
  // switches in the inventory.
  const nlohmann::json options = {
      {"inventory", inventory}, {"tftpServer", "10.0.0.5"}, {"parallel", 64}, {"parallelUsed", 5},
      {"log", log.string()},    {"json", json.string()},    {"quiet", false},
      {"retries", 0}};
  EXPECT_EQ(report["options"], options);
  // Every outcome has a count, zeros included, so the set of keys stays the same from run to run.
  EXPECT_EQ(report["counts"], nlohmann::json({{"saved", 1},
                                              {"failed", 1},
                                              {"unknown-result", 0},
                                              {"refused", 1},
                                              {"no-answer", 1},
                                              {"not-confirmed", 1},
                                              {"in-progress", 0},
                                              {"interrupted", 0},
                                              {"not-started", 0}}));
  // One expected report entry. result is a JSON number, or null where the switch gave none.
  struct Switch {
    std::string agent, fileName, outcome;
    nlohmann::json result;
    std::string text;
    // polls is -1 where the count depends on the bound: the not-confirmed switch keeps being
    // polled until the 200 ms bound ends its wait.
    int polls;  // -1: depends on the bound.
  };
  // Given in inventory order, since report["switches"][i] is compared with switches[i]. The report
  // therefore keeps inventory order, unlike the log lines.
  const std::vector<Switch> switches = {
      {"127.1.10.1", "127.1.10.1.cfg", "saved", 2, "Configuration saved successfully", 2},
      {"127.1.10.2", "sw2-" + date + ".cfg", "failed", 20, "Insufficient DRAM size", 1},
      {"127.1.10.3", "127.1.10.3.cfg", "refused", nullptr, "ERROR: Community string or SNMP error",
       0},
      {"127.1.10.4", "127.1.10.4.cfg", "no-answer", nullptr,
       "ERROR: Error communicating with the agent", 0},
      {"127.1.10.5", "127.1.10.5.cfg", "not-confirmed", nullptr, "Results of save not confirmed",
       -1},
  };
  // Stops the test before indexing past the end of the report's switch list.
  ASSERT_EQ(report["switches"].size(), switches.size());
  for (std::size_t i = 0; i < switches.size(); ++i) {
    SCOPED_TRACE(switches[i].agent);
    const nlohmann::json& entry = report["switches"][i];
    // A refusal names the agent's SNMP error and its index; nothing else
    // joins a plain line's entry but its attempts.
    if (switches[i].outcome == "refused") {
      // Worked count: agent, fileName, outcome, result, text, polls, start, end and attempts make
      // 9 fields. The refusal's snmpError and errorIndex bring it to 11.
      EXPECT_EQ(entry.size(), 11u);
      EXPECT_EQ(entry["snmpError"], "noSuchName");
      EXPECT_EQ(entry["errorIndex"], 1);
    } else {
      EXPECT_EQ(entry.size(), 9u);
    }
    // Without retries, its one attempt is the switch's own.
    const nlohmann::json attempt = {{"outcome", entry["outcome"]}, {"text", entry["text"]},
                                    {"polls", entry["polls"]},     {"start", entry["start"]},
                                    {"end", entry["end"]}};
    // With --retries 0 there is exactly one attempt, and it must equal the five per-attempt fields
    // copied from the top level of the entry.
    EXPECT_EQ(entry["attempts"], nlohmann::json::array({attempt}));
    EXPECT_EQ(entry["agent"], switches[i].agent);
    EXPECT_EQ(entry["fileName"], switches[i].fileName);
    EXPECT_EQ(entry["outcome"], switches[i].outcome);
    EXPECT_EQ(entry["result"], switches[i].result);
    EXPECT_EQ(entry["text"], switches[i].text);
    // Exact poll counts where the behaviour fixes them, e.g. 2 for saves=1. Otherwise at least one
    // poll was made.
    if (switches[i].polls >= 0) {
      EXPECT_EQ(entry["polls"], switches[i].polls);
    } else {
      EXPECT_GE(entry["polls"].get<int>(), 1);
    }
    EXPECT_TRUE(std::regex_match(entry["start"].get<std::string>(), iso));
    EXPECT_TRUE(std::regex_match(entry["end"].get<std::string>(), iso));
    EXPECT_LE(entry["start"].get<std::string>(), entry["end"].get<std::string>());
    // Each switch's times lie within the run's start and end.
    EXPECT_LE(report["start"].get<std::string>(), entry["start"].get<std::string>());
    EXPECT_LE(entry["end"].get<std::string>(), report["end"].get<std::string>());
  }
}

TEST_F(FleetProgramTest, ExitsZeroWhenEverySwitchSavedAndQuietPrintsOnlyTheSummary) {
  // A plain "saves" and a "saves=2" switch. The request counts at the end differ only by the polls
  // this takes.
  SimFleet fleet({simSwitch("127.1.11.1", "saves"), simSwitch("127.1.11.2", "saves=2")});
  fleet.start();
  std::vector<std::string> args = shortTimes(fleet.port());
  // "-" reads the inventory from standard input, which runFleet is given as its second argument.
  args.insert(args.end(), {"--quiet", "-"});
  // Both switches save, so the exit code is 0.
  const ProgramRun run = runFleet(args, "127.1.11.1 public\n127.1.11.2 public\n");
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<std::string> lines = linesOf(run.out);
  // Quiet leaves three lines: the summary, the saved count and wall time. Since nothing failed,
  // there is no "Not saved:" section.
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0], "Summary: 2 switches, 2 saved, 0 not saved");
  EXPECT_EQ(lines[1], "  saved           2");
  EXPECT_EQ(run.err, "");
  // Two datagrams, then four: consistent with one SetRequest plus N+1 polls for saves=N. saves=1
  // gave 2 polls in the first test, and a plain "saves" takes one poll here.
  EXPECT_EQ(fleet.requests(0).size(), 2u);
  EXPECT_EQ(fleet.requests(1).size(), 4u);
}

TEST_F(FleetProgramTest, RefusesABadInventoryOrCommandLineBeforeSendingAnything) {
  SimFleet fleet({simSwitch("127.1.12.1", "saves"), simSwitch("127.1.12.2", "saves")});
  fleet.start();
  const std::string good = "127.1.12.1 public\n127.1.12.2 public\n";
  struct Case {
    const char* name;
    std::string inventory;
    std::vector<std::string> extra;  // Before the inventory.
    std::string message;             // Expected in standard error.
  };
  // The limits shown are 29 characters for a community or TFTP server and 59 for a file name; each
  // case is one over. Retries of -1 and 11 are both refused, as is a non-number. An empty
  // inventory text stands for a path that does not exist.
  const Case cases[] = {
      {"malformed line", good + "127.1.12.3\n", {}, "inventory:3: expected AGENT COMMUNITY"},
      {"duplicate agent",
       good + "127.1.12.1 other x.cfg\n",
       {},
       "inventory:3: duplicate agent 127.1.12.1 (first on line 1)"},
      {"community too long",
       good + "127.1.12.3 " + std::string(30, 'c') + "\n",
       {},
       "inventory:3: community is over 29 characters (30)"},
      {"file name too long",
       good + "127.1.12.3 c " + std::string(60, 'f') + "\n",
       {},
       "inventory:3: file name " + std::string(60, 'f') + " is over 59 characters (60)"},
      {"TFTP server too long",
       good,
       {"--tftp-server", std::string(30, 's')},
       "TFTP server is over 29 characters (30)"},
      {"no such inventory", "", {}, "cannot read inventory"},
      {"zero in flight", good, {"--parallel", "0"}, "--parallel"},
      {"negative retries", good, {"--retries", "-1"}, "--retries"},
      {"absurd retries", good, {"--retries", "11"}, "--retries"},
      {"retries not a number", good, {"--retries", "once"}, "--retries"},
      {"unknown option", good, {"--fast"}, "--fast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same paths are used for every case, so a report or log left by one case would also fail
    // the next.
    const std::string inventory =
        c.inventory.empty() ? (dir_ / "missing").string() : writeInventory(c.inventory);
    const fs::path json = dir_ / "report.json";
    const fs::path log = dir_ / "fleet.log";
    std::vector<std::string> args = shortTimes(fleet.port());
    args.insert(args.end(), {"--json", json.string(), "--log", log.string()});
    // The TFTP case overwrites the server at index 1 instead of appending a second --tftp-server.
    // This relies on the order in shortTimes.
    if (!c.extra.empty() && c.extra[0] == "--tftp-server") {
      args[1] = c.extra[1];
    } else {
      args.insert(args.end(), c.extra.begin(), c.extra.end());
    }
    args.push_back(inventory);
    const ProgramRun run = runFleet(args);
    // Each refusal gives exit code 2, says why on standard error, prints nothing to standard
    // output and creates neither the report nor the log.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(json));
    EXPECT_FALSE(fs::exists(log));
  }
  // Summed over all eleven cases: not one datagram reached either switch.
  EXPECT_EQ(fleet.totalRequests(), 0u);
}

// A switch whose first SetRequest was lost is saved by the retry, after
// the pass and the pause, and its report entry holds both attempts; a
// refused one is tried once; --retries 0 makes no retry.
TEST_F(FleetProgramTest, RetriesASwitchThatDidNotAnswerAfterThePassAndThePause) {
  // Worked numbers: a retry that waited for the 500 ms time-out and then the 600 ms pause comes at
  // least 1100 ms after the first SetRequest. The check allows 100 ms less, i.e. 1000 ms, still
  // well above the 500 ms of a retry that did not pause.
  const milliseconds timeout(500);
  const milliseconds pause(600);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::size_t attempts;  // The first switch's.
  };
  // The default allows one retry, hence two attempts for the first switch; with --retries 0 it has
  // one.
  const Case cases[] = {{"by default", {}, 2}, {"--retries 0", {"--retries", "0"}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fleet for each case, so request counts and times do not carry over. Per the test
    // comment above, the first switch loses its first SetRequest.
    SimFleet fleet({simSwitch("127.1.19.1", "saves:deaf=1"), simSwitch("127.1.19.2", "refuses")});
    fleet.start();
    const fs::path json = dir_ / "retries.json";
    // Built by hand rather than from shortTimes, because this test needs its own time-out and
    // pause and a bound of 2000 ms.
    std::vector<std::string> args = {"--tftp-server", "10.0.0.5",
                                     "--agent-port",  std::to_string(fleet.port()),
                                     "--pause-ms",    std::to_string(pause.count()),
                                     "--timeout-ms",  std::to_string(timeout.count()),
                                     "--bound-ms",    "2000",
                                     "--json",        json.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("-");
    const ProgramRun run = runFleet(args, "127.1.19.1 public\n127.1.19.2 public\n");
    // The refusal fails the run either way.
    EXPECT_EQ(run.exitCode, 1);
    const nlohmann::json report = nlohmann::json::parse(readFile(json));
    ASSERT_EQ(report["switches"].size(), 2u);
    const nlohmann::json& retried = report["switches"][0];
    const nlohmann::json& refused = report["switches"][1];
    // True for the default case, where the second attempt is expected to save.
    const bool again = c.attempts == 2;
    EXPECT_EQ(retried["outcome"], again ? "saved" : "no-answer");
    ASSERT_EQ(retried["attempts"].size(), c.attempts);
    EXPECT_EQ(retried["attempts"][0]["outcome"], "no-answer");
    // The top-level outcome, start and polls are those of the last attempt, whether or not it
    // saved.
    EXPECT_EQ(retried["attempts"].back()["outcome"], retried["outcome"]);
    EXPECT_EQ(retried["attempts"].back()["start"], retried["start"]);
    EXPECT_EQ(retried["attempts"].back()["polls"], retried["polls"]);
    EXPECT_EQ(refused["outcome"], "refused");
    EXPECT_EQ(refused["attempts"].size(), 1u);
    // The report records the retries used: 1 by default, 0 when asked.
    EXPECT_EQ(report["options"]["retries"], again ? 1 : 0);
    EXPECT_EQ(report["counts"]["saved"], again ? 1 : 0);
    // A log line per attempt; the summary counts the last.
    const std::vector<std::string> lines = linesOf(run.out);
    std::size_t switchLines = 0;
    for (const std::string& line : lines) {
      if (line.find(" Switch 127.1.19.1 ") != std::string::npos) ++switchLines;
    }
    EXPECT_EQ(switchLines, c.attempts) << run.out;
    EXPECT_NE(run.out.find(again ? "2 switches, 1 saved, 1 not saved"
                                 : "2 switches, 0 saved, 2 not saved"),
              std::string::npos)
        << run.out;
    // The times at which the simulated switch read each SetRequest, used to measure the gap before
    // the retry.
    std::vector<std::chrono::steady_clock::time_point> sets;
    for (const auto& request : fleet.requests(0)) {
      if (request.pduTag == snmp::wire::kSetRequest) sets.push_back(request.at);
    }
    ASSERT_EQ(sets.size(), c.attempts);
    const auto refusedRequests = fleet.requests(1);
    // The refused switch got exactly one SetRequest, whether retries were allowed or not.
    EXPECT_EQ(std::count_if(refusedRequests.begin(), refusedRequests.end(),
                            [](const auto& request) {
                              return request.pduTag == snmp::wire::kSetRequest;
                            }),
              1);
    // The retry waited out the first attempt's time-out, then the pause.
    // The times are those at which the simulated switch read the requests:
    // on a loaded machine its thread may read the first one late, so the
    // slack is wide, yet far from the 500 ms of a retry that did not pause.
    if (again) {
      // Only meaningful when there are two SetRequests to compare.
      EXPECT_GE(sets[1] - sets[0], timeout + pause - milliseconds(100));
    }
  }
}

#if CFGSNAP_USM
// SNMPv3 authPriv through a profile, against the simulated switches' own
// engines: each method saves, a switch's failure is its outcome, a wrong
// privacy passphrase gets no answer (the engine cannot decrypt) with the
// hint, SNMPv1 gets nothing from a v3-only switch, and no passphrase shows
// in anything the run writes.
TEST_F(FleetProgramTest, SavesOverSnmpV3ThroughEachMethod) {
  // Seven switches, checked by index below: 0 to 2 use the v3 profile with either save method, 3
  // has the wrong privacy passphrase, 4 is SNMPv1 against a v3-only switch, 5 is v3 with stray
  // datagrams and 6 is SNMPv1 with strays.
  SimFleet fleet({simSwitch("127.1.20.1", "saves=1:usm"),
                  simSwitch("127.1.20.2", "saves=1:serves=table:usm"),
                  simSwitch("127.1.20.3", "fails=8:serves=table:usm"),
                  simSwitch("127.1.20.4", "saves:usm"), simSwitch("127.1.20.5", "saves:usm"),
                  // An empty and an over-long datagram before each answer:
                  // dropped by SNMPv3 like any reply that fails a check,
                  // while SNMPv1 keeps taking the first as the end of the
                  // wait, as cfgsnap does.
                  simSwitch("127.1.20.6", "saves=1:serves=table:usm:strays"),
                  simSwitch("127.1.20.7", "saves:strays")});
  fleet.start();
  // Text shared by both profile sections. They differ in the privacy passphrase, and only [v3]
  // sets method "auto".
  const std::string profile = std::string("snmp = \"3\"\nuser = \"") + testing::kSimUsmUser +
                              "\"\nauth = \"sha256\"\nauth-passphrase = \"" +
                              testing::kSimUsmAuthPassphrase + "\"\npriv = \"aes128\"\n";
  const fs::path profiles = dir_ / "profiles.toml";
  testing::writePrivateFile(profiles, "[v3]\n" + profile + "priv-passphrase = \"" +
                                          testing::kSimUsmPrivPassphrase + "\"\nmethod = \"auto\"\n" +
                                          "[wrongpriv]\n" + profile +
                                          "priv-passphrase = \"not-the-passphrase\"\n");
  const fs::path json = dir_ / "v3.json";
  const fs::path log = dir_ / "v3.log";
  std::vector<std::string> args = shortTimes(fleet.port());
  args.insert(args.end(), {"--profiles", profiles.string(), "--json", json.string(), "--log",
                           log.string(), "--retries", "0", "-"});
  // An "@name" in the community column selects that profiles.toml section; "public" stays a plain
  // SNMPv1 community.
  const ProgramRun run = runFleet(args,
                                  "127.1.20.1 @v3\n127.1.20.2 @v3\n127.1.20.3 @v3\n"
                                  "127.1.20.4 @wrongpriv\n127.1.20.5 public\n127.1.20.6 @v3\n"
                                  "127.1.20.7 public\n");
  // Exit 1, since three switches do not save.
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const std::string report = readFile(json);
  const nlohmann::json parsed = nlohmann::json::parse(report);
  ASSERT_EQ(parsed["switches"].size(), 7u) << report;
  const struct {
    const char* outcome;
    const char* method;
  } expected[] = {{"saved", "tftp-group"}, {"saved", "copy-table"}, {"failed", "copy-table"},
                  {"no-answer", nullptr},  {"no-answer", nullptr}, {"saved", "copy-table"},
                  {"no-answer", nullptr}};
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const nlohmann::json& entry = parsed["switches"][i];
    EXPECT_EQ(entry["outcome"], expected[i].outcome) << entry;
    if (expected[i].method) {
      EXPECT_EQ(entry["method"], expected[i].method) << entry;
    }
    // Only the wrong-passphrase switch (index 3) gets a hint.
    EXPECT_EQ(entry.contains("hint"), i == 3) << entry;
    // Every datagram a v3 switch took in was SNMPv3; the SNMPv1 line's it
    // could not read at all.
    const auto requests = fleet.requests(i);
    EXPECT_FALSE(requests.empty());
    for (const auto& request : requests) {
      // Index 4's datagrams could not be read at all, so their PDU tag stays 0. Index 6 is SNMPv1,
      // whose version field on the wire is 0. Every other switch saw only version 3.
      if (i == 4) {
        EXPECT_EQ(request.pduTag, 0);
      } else if (i == 6) {
        EXPECT_EQ(request.version, 0);
      } else {
        EXPECT_EQ(request.version, 3);
      }
    }
  }
  // fails=8 becomes the report's failCause of 8.
  EXPECT_EQ(parsed["switches"][2]["failCause"], 8) << report;
  // Discovery, the createAndGo, the polls of the state and the destroy: the
  // row ran its course over SNMPv3.
  const auto table = fleet.requests(1);
  // The table switch saw a destroy, so its row was cleaned up at the end.
  EXPECT_TRUE(std::any_of(table.begin(), table.end(), [](const auto& r) { return r.destroy; }));
  const std::string logText = readFile(log);
  // None of the three passphrases may appear in standard output, standard error, the log or the
  // report.
  for (const std::string& output : {run.out, run.err, logText, report}) {
    EXPECT_EQ(output.find(testing::kSimUsmAuthPassphrase), std::string::npos) << output;
    EXPECT_EQ(output.find(testing::kSimUsmPrivPassphrase), std::string::npos) << output;
    EXPECT_EQ(output.find("not-the-passphrase"), std::string::npos) << output;
  }
}
#endif

TEST_F(FleetProgramTest, HelpShowsEveryOptionWithItsDefault) {
  // Help exits 0 and writes to standard output.
  const ProgramRun run = runFleet({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  // "=64" checks that the default of --parallel is shown, not only its name.
  for (const char* text : {"--tftp-server ADDR", "--parallel N", "=64", "--log FILE", "--json FILE",
                           "--quiet", "INVENTORY"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
  // The options for tests stay out of sight.
  EXPECT_EQ(run.out.find("--pause-ms"), std::string::npos);
  // A build without SNMPv3 says so.
  EXPECT_EQ(run.out.find("This build has no SNMPv3") != std::string::npos, !CFGSNAP_USM) << run.out;
}

#ifndef _WIN32
TEST_F(FleetProgramTest, AHookThatHangsEndsAtItsTimeOrWhenTheRunIsStopped) {
  // One switch that saves, so the hook's fate alone decides what standard error says.
  SimFleet fleet({simSwitch("127.1.91.1", "saves")});
  fleet.start();
  const std::string inventory = writeInventory("127.1.91.1 public\n");
  struct Case {
    const char* name;
    std::vector<std::string> notify;
    std::vector<const char*> said;
  };
  // The first case stops a hook that outlives --notify-timeout. The second has the hook send
  // SIGTERM to its parent, the program, and expects the program to stop the hook and still record
  // the run.
  const std::vector<Case> cases = {
      {"past its time", {"--notify", "sleep 30", "--notify-timeout", "1s"},
       {"cfgsnap-fleet: the --notify command did not end within 1s: stopped\n"}},
      // The hook stops the run as a supervisor would: SIGTERM to the
      // program, which the hook's parent is.
      {"the run stopped", {"--notify", "kill -TERM $PPID; sleep 30"},
       {"cfgsnap-fleet: the --notify command was stopped, as the run was interrupted\n",
        "cfgsnap-fleet: interrupted after the switches were done: the run is recorded all the "
        "same\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = shortTimes(fleet.port());
    args.insert(args.end(), c.notify.begin(), c.notify.end());
    // --notify-always makes the hook run although every switch saved.
    args.insert(args.end(), {"--notify-always", inventory});
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun run = runFleet(args);
    // The switch saved: the stopped hook does not change the exit code.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // 20 s is well under the hook's 30 s sleep, so the run ended by stopping the hook rather than
    // waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // Each expected message is removed once; anything left over is an unexpected extra line on
    // standard error.
    std::string rest = run.err;
    for (const char* said : c.said) {
      const std::size_t at = rest.find(said);
      EXPECT_NE(at, std::string::npos) << said << "\nin: " << run.err;
      if (at != std::string::npos) rest.erase(at, std::string(said).size());
    }
    EXPECT_EQ(rest, "");
  }
}

TEST_F(FleetProgramTest, WarnsOnceWhenOthersMayReadTheInventory) {
  SimFleet fleet({simSwitch("127.1.13.1", "saves"), simSwitch("127.1.13.2", "saves")});
  fleet.start();
  // The first run uses the private file and must say nothing.
  const std::string inventory = writeInventory("127.1.13.1 public\n127.1.13.2 public\n");
  std::vector<std::string> args = shortTimes(fleet.port());
  args.push_back(inventory);

  ProgramRun run = runFleet(args);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");

  // Adds group and other read permission, keeping the owner's.
  fs::permissions(inventory, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  run = runFleet(args);
  EXPECT_EQ(run.exitCode, 0);
  // The warning is one exact line, and the run still exits 0.
  EXPECT_EQ(run.err, "cfgsnap-fleet: warning: inventory " + inventory +
                         " can be read by other users, and it holds communities\n");
  // Two requests for each of the two runs: the warning does not stop the saves.
  EXPECT_EQ(fleet.requests(0).size(), 4u);
}

TEST_F(FleetProgramTest, KeepsAProgressLineOnATerminalAndErasesItBeforeEachLogLine) {
  // saves=2 and saves=4 make the switches finish at different times, so a "1/2 done" state can be
  // drawn.
  SimFleet fleet({simSwitch("127.1.17.1", "saves=2"), simSwitch("127.1.17.2", "saves=4")});
  fleet.start();
  const std::string inventory = writeInventory("127.1.17.1 public\n127.1.17.2 public\n");
  // A terminal of our own for standard error.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  // A pseudo-terminal: posix_openpt opens the master, grantpt and unlockpt make the slave usable,
  // and ptsname names it. The slave becomes the program's standard error, so the program sees a
  // terminal there.
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::FILE* terminal = std::fopen(::ptsname(master), "w");
  ASSERT_NE(terminal, nullptr);
  std::vector<std::string> args = shortTimes(fleet.port());
  // The indexes are those of the pause and the bound in shortTimes.
  args[5] = "150";   // A pause long enough for a few redraws,
  args[9] = "5000";  // and a bound far beyond the polls.
  args.push_back(inventory);
  std::vector<const char*> argv = {"cfgsnap-fleet"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // Run in this process with the three streams given, so standard error is the terminal while log
  // lines go to the temporary file.
  const int code =
      runFleetProgram(static_cast<int>(argv.size()), argv.data(), out, terminal, stdin);
  std::fclose(terminal);
  std::fclose(out);
  EXPECT_EQ(code, 0);
  std::string shown;
  char chunk[4096];
  // Reads the master until nothing more arrives for 200 ms. The program has ended by now, so this
  // drains what it left in the terminal's buffer.
  pollfd waiting{master, POLLIN, 0};
  while (::poll(&waiting, 1, 200) > 0) {
    const ssize_t got = ::read(master, chunk, sizeof chunk);
    if (got <= 0) break;
    shown.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(master);
  // The first redraw, before any switch has finished, shows 0:00 elapsed and no ETA yet.
  EXPECT_NE(shown.find("0/2 done, 0 saved, 0 failed, 2 in flight, 0:00 elapsed, ETA --:--\x1b[K"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("1/2 done, 1 saved, 0 failed, 1 in flight"), std::string::npos) << shown;
  // Erased once before each of the two log lines: a drawn line ends in
  // "\x1b[K", an erase is "\r\x1b[K".
  std::size_t erasures = 0;
  // A drawn line ends in "\x1b[K", and an erase that directly follows it is "\r\x1b[K", so each
  // match is one erase before a log line. Two log lines need at least two.
  for (std::size_t at = shown.find("\x1b[K\r\x1b[K"); at != std::string::npos;
       at = shown.find("\x1b[K\r\x1b[K", at + 1)) {
    ++erasures;
  }
  EXPECT_GE(erasures, 2u) << shown;
  // Redrawn in place, and gone at the end.
  EXPECT_EQ(shown.find('\n'), std::string::npos);
  // Guards the substr below against a buffer shorter than four characters.
  EXPECT_GE(shown.size(), std::string("\r\x1b[K").size());
  // The last thing written is an erase, so no progress line is left on the terminal.
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1b[K");
}

// Sends SIGINT to this process once the fleet has seen `requests` datagrams,
// then again `again` later when asked.
std::thread interruptWhen(const SimFleet& fleet, std::size_t requests,
                          std::optional<milliseconds> again) {
  // Captures the fleet by reference, so the caller must join the thread before the fleet goes out
  // of scope. It polls the request count every 5 ms.
  return std::thread([&fleet, requests, again] {
    while (fleet.totalRequests() < requests) std::this_thread::sleep_for(milliseconds(5));
    ::kill(::getpid(), SIGINT);
    if (again) {
      // A second SIGINT only when asked, after the given delay.
      std::this_thread::sleep_for(*again);
      ::kill(::getpid(), SIGINT);
    }
  });
}

TEST_F(FleetProgramTest, FirstCtrlCLetsTheSavesInFlightFinishAndStartsNoOther) {
  // With --parallel 1, only the first switch is in flight when the first datagram arrives. saves=5
  // and a 100 ms pause keep it busy long enough for the interrupt to land mid-save.
  SimFleet fleet({simSwitch("127.1.14.1", "saves=5"), simSwitch("127.1.14.2", "saves"),
                  simSwitch("127.1.14.3", "saves")});
  fleet.start();
  const fs::path json = dir_ / "report.json";
  const std::string inventory =
      writeInventory("127.1.14.1 public\n127.1.14.2 public\n127.1.14.3 public\n");
  std::vector<std::string> args = {
      "--tftp-server", "10.0.0.5",    "--agent-port", std::to_string(fleet.port()),
      "--pause-ms",    "100",         "--parallel",   "1",
      "--json",        json.string(), inventory};
  // Interrupts as soon as the fleet has seen one datagram, the first switch's SetRequest.
  std::thread interrupter = interruptWhen(fleet, 1, std::nullopt);
  const ProgramRun run = runFleet(args);
  interrupter.join();

  // Exit 1, not 130: one Ctrl-C lets the switch in flight finish and counts the rest as not saved.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
  const std::vector<std::string> lines = linesOf(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("Switch 127.1.14.1 Config saved"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("127.1.14.2 (127.1.14.2.cfg): not-started: Not started\n"),
            std::string::npos);
  const nlohmann::json report = nlohmann::json::parse(readFile(json));
  EXPECT_EQ(report["interrupted"], true);
  EXPECT_EQ(report["switches"][0]["outcome"], "saved");
  // 6 polls, as for saves=5: the save in flight ran to completion after the interrupt.
  EXPECT_EQ(report["switches"][0]["polls"], 6);
  // The two switches never started have no start time, no result and no requests.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(report["switches"][i]["outcome"], "not-started");
    EXPECT_EQ(report["switches"][i]["start"], nullptr);
    EXPECT_EQ(report["switches"][i]["result"], nullptr);
    EXPECT_TRUE(fleet.requests(i).empty());
  }
}

TEST_F(FleetProgramTest, SecondCtrlCEndsTheRunAtOnce) {
  // Silent switches and a 30 s time-out keep both switches in flight waiting, so only the second
  // Ctrl-C can end the run early.
  SimFleet fleet({simSwitch("127.1.15.1", "silent"), simSwitch("127.1.15.2", "silent"),
                  simSwitch("127.1.15.3", "silent")});
  fleet.start();
  const fs::path json = dir_ / "report.json";
  const std::string inventory =
      writeInventory("127.1.15.1 public\n127.1.15.2 public\n127.1.15.3 public\n");
  const milliseconds timeout(30000);
  std::vector<std::string> args = {"--tftp-server", "10.0.0.5",
                                   "--agent-port",  std::to_string(fleet.port()),
                                   "--timeout-ms",  std::to_string(timeout.count()),
                                   "--parallel",    "2",
                                   "--json",        json.string(),
                                   inventory};
  const auto started = std::chrono::steady_clock::now();
  // Two datagrams means both switches of --parallel 2 are in flight; the second SIGINT comes 100
  // ms later.
  std::thread interrupter = interruptWhen(fleet, 2, milliseconds(100));
  const ProgramRun run = runFleet(args);
  interrupter.join();

  // Far less than one time-out (under 10 s here), so the run did not wait for the silent switches.
  EXPECT_LT(std::chrono::steady_clock::now() - started, timeout / 3);
  // 130 is the usual exit code for an end by SIGINT: 128 plus signal 2.
  EXPECT_EQ(run.exitCode, 130);
  const nlohmann::json report = nlohmann::json::parse(readFile(json));
  EXPECT_EQ(report["switches"][0]["outcome"], "interrupted");
  EXPECT_EQ(report["switches"][1]["outcome"], "interrupted");
  // The two in flight become interrupted, and the third was never started.
  EXPECT_EQ(report["switches"][2]["outcome"], "not-started");
  EXPECT_EQ(report["counts"]["interrupted"], 2);
  EXPECT_NE(run.out.find("Summary: 3 switches, 0 saved, 3 not saved"), std::string::npos);
}

TEST_F(FleetProgramTest, LowersParallelToWhatTheOpenFileLimitAllowsAndSaysSo) {
  std::vector<SimSwitch> switches;
  std::string all;
  std::string few;
  // Twelve switches, more than a limit of 40 allows; the first five form a second inventory that
  // fits.
  for (int i = 1; i <= 12; ++i) {
    const std::string address = "127.1.16." + std::to_string(i);
    switches.push_back(simSwitch(address, "saves"));
    all += address + " public\n";
    if (i <= 5) few += address + " public\n";
  }
  SimFleet fleet(switches);
  fleet.start();
  const fs::path err = dir_ / "stderr";
  const fs::path out = dir_ / "stdout";
  const fs::path json = dir_ / "report.json";
  const std::string port = std::to_string(fleet.port());
  // Runs the real binary with a hard limit of 40 open files.
  const auto runLimited = [&](const std::string& inventory) {
    // Returns -1 if fork fails, the wait fails or the child did not exit normally. Codes 99
    // (setting up the streams failed) and 98 (exec failed) come back as ordinary exit codes.
    const pid_t child = ::fork();
    if (child == 0) {
      // Only async-signal-safe calls between fork and exec.
      rlimit limit{40, 40};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      // The child's standard error and output go to files so the parent can read exactly what the
      // program said.
      const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // dup2 puts the files on descriptors 2 and 1.
      if (errFd < 0 || outFd < 0 || ::dup2(errFd, 2) < 0 || ::dup2(outFd, 1) < 0) ::_exit(99);
      ::execl(CFGSNAP_FLEET_BINARY, "cfgsnap-fleet", "--tftp-server", "10.0.0.5", "--agent-port",
              port.c_str(), "--pause-ms", "20", "--quiet", "--json", json.c_str(),
              inventory.c_str(), static_cast<char*>(nullptr));
      ::_exit(98);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };

  // Worked numbers: the limit of 40 allows 8 switches in flight, so the default of 64 is lowered
  // to 8, and all 12 still save.
  EXPECT_EQ(runLimited(writeInventory(all, "all")), 0);
  EXPECT_EQ(readFile(err),
            "cfgsnap-fleet: the open-file limit (40) allows 8 switches in flight; --parallel "
            "lowered from 64 to 8\n");
  nlohmann::json report = nlohmann::json::parse(readFile(json));
  // The report keeps both the 64 asked for and the 8 used.
  EXPECT_EQ(report["options"]["parallel"], 64);
  EXPECT_EQ(report["options"]["parallelUsed"], 8);
  EXPECT_EQ(report["counts"]["saved"], 12);
  EXPECT_EQ(linesOf(readFile(out)).front(), "Summary: 12 switches, 12 saved, 0 not saved");

  // Five switches fit: nothing to say.
  EXPECT_EQ(runLimited(writeInventory(few, "few")), 0);
  EXPECT_EQ(readFile(err), "");
  report = nlohmann::json::parse(readFile(json));
  EXPECT_EQ(report["options"]["parallelUsed"], 5);
}

// Runs the real binary with a hard limit of `files` open files, its
// streams into files of `dir`; its exit code, or -1.
int runWithFileLimit(rlim_t files, const fs::path& dir, const std::vector<std::string>& args) {
  // Both files are truncated by each run, so a read shows only the last run's output.
  const fs::path err = dir / "stderr";
  const fs::path out = dir / "stdout";
  // The argument vector is built before fork, null-terminated for execv, so the child need not
  // allocate.
  std::vector<const char*> argv = {"cfgsnap-fleet"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    rlimit limit{files, files};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errFd < 0 || outFd < 0 || ::dup2(errFd, 2) < 0 || ::dup2(outFd, 1) < 0) ::_exit(99);
    // The program starts with the standard streams alone, as from a shell:
    // not with this test's sockets, which would count against its limit.
    for (int descriptor = 3; descriptor < 4096; ++descriptor) ::close(descriptor);
    ::execv(CFGSNAP_FLEET_BINARY, const_cast<char* const*>(argv.data()));
    ::_exit(98);
  }
  int status = 0;
  // Same return rule as runLimited: -1 for a failed fork or wait or an abnormal end, otherwise the
  // exit code, including 98 and 99.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeUdpPort() {
  // Binding to port 0 lets the system choose a free port. The socket closes on return, which is
  // why the port is only "free a moment ago".
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

// Forty switches each upload 4000 bytes to the program's own receiver, under a limit of 80 open
// files, and every one must still save.
TEST_F(FleetProgramTest, ReceivingBudgetsEachSwitchsTransfersAndSavesEverySwitchUnderALowLimit) {
  std::vector<SimSwitch> switches;
  std::string inventory;
  for (int i = 1; i <= 40; ++i) {
    const std::string address = "127.1.17." + std::to_string(i);
    // The seed differs per switch, so each upload is its own.
    switches.push_back(simSwitch(address, "saves=1:upload=4000:seed=" + std::to_string(i)));
    inventory += address + " public\n";
  }
  SimFleet fleet(switches);
  fleet.start();
  const std::uint16_t port = freeUdpPort();
  // Points the switches' uploads at the port the program will listen on.
  fleet.uploadTo(port);
  const fs::path json = dir_ / "report.json";
  const std::vector<std::string> args = {
      "--receive",    (dir_ / "configs").string(), "--listen", "127.0.0.1:" + std::to_string(port),
      "--agent-port", std::to_string(fleet.port()), "--pause-ms", "20", "--timeout-ms", "2000",
      "--quiet",      "--json", json.string(), writeInventory(inventory)};

  // Standard error is printed on failure to show why the run did not exit 0.
  EXPECT_EQ(runWithFileLimit(80, dir_, args), 0) << readFile(dir_ / "stderr");
  const std::string said = readFile(dir_ / "stderr");
  const std::regex lowered(
      "cfgsnap-fleet: the open-file limit \\(80\\) allows (\\d+) switches in flight; --parallel "
      "lowered from 64 to (\\d+)\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(said, match, lowered)) << said;
  const int parallel = std::stoi(match[1]);
  // The number the limit allows and the number --parallel is lowered to must be the same.
  EXPECT_EQ(match[1], match[2]);
  // Each switch in flight holds a socket, a transfer and at most one more
  // dallying; the rest of the 80 is the reserve.
  EXPECT_GE(parallel, 1);
  // Worked numbers: each switch counts 1 + 2 * 3 = 7 files, against 80 - 32 = 48, so at most 6
  // switches fit (6 * 7 = 42, while 7 * 7 = 49 is too many).
  EXPECT_LE(parallel * (1 + 2 * 3), 80 - 32);
  const nlohmann::json report = nlohmann::json::parse(readFile(json));
  EXPECT_EQ(report["options"]["parallelUsed"], parallel);
  EXPECT_EQ(report["counts"]["saved"], 40);
  // No upload was refused, so the budget left room for every transfer.
  EXPECT_EQ(report["refusedUploads"]["count"], 0);
  EXPECT_EQ(linesOf(readFile(dir_ / "stdout")).front(), "Summary: 40 switches, 40 saved, 0 not saved");
}

TEST_F(FleetProgramTest, RefusesToStartWhenTheOpenFileLimitLeavesNoRoomForOneSwitch) {
  // One switch with a small upload serves all three cases; none of them may send it anything.
  SimFleet fleet({simSwitch("127.1.18.1", "saves:upload=100")});
  fleet.start();
  const fs::path json = dir_ / "report.json";
  struct Case {
    const char* name;
    bool receiving;
    rlim_t files;
    std::string inventory;
  };
  // Ten agents given by name may keep ten resolver threads, each with its
  // query's socket, busy at once: 40 files then leave no room.
  std::string names;
  // Names in the reserved ".invalid" domain never resolve, so each lookup keeps its resolver busy
  // without reaching a real host.
  for (int i = 1; i <= 10; ++i) names += "sw-" + std::to_string(i) + ".invalid public\n";
  // Per case: 30 files are too few for one switch without a receiver, 40 too few once a receiver
  // is added, and 40 too few for ten lookups at once.
  const Case cases[] = {{"without a receiver", false, 30, "127.1.18.1 public\n"},
                        {"with a receiver", true, 40, "127.1.18.1 public\n"},
                        {"agents to look up", false, 40, names}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh port for each case; the receiving case listens on it.
    const std::uint16_t port = freeUdpPort();
    fleet.uploadTo(port);
    std::vector<std::string> args = {"--agent-port", std::to_string(fleet.port()), "--json",
                                     json.string(), "--pause-ms", "20"};
    if (c.receiving) {
      args.insert(args.end(), {"--receive", (dir_ / "configs").string(), "--listen",
                               "127.0.0.1:" + std::to_string(port)});
    } else {
      args.insert(args.end(), {"--tftp-server", "10.0.0.5"});
    }
    args.push_back(writeInventory(c.inventory));
    // Exit code 2, as for the other refusals before anything is sent.
    EXPECT_EQ(runWithFileLimit(c.files, dir_, args), 2);
    const std::string said = readFile(dir_ / "stderr");
    // rfind from position 0 tests that standard error starts with this message, giving the limit
    // that was set.
    EXPECT_EQ(said.rfind("cfgsnap-fleet: the open-file limit (" + std::to_string(c.files) +
                             ") leaves no room for one switch",
                         0),
              0u)
        << said;
    // Nothing was sent and no report was written.
    EXPECT_EQ(fleet.totalRequests(), 0u);
    EXPECT_FALSE(fs::exists(json));
  }
}
#endif

}  // namespace
}  // namespace cfgsnap::fleet
