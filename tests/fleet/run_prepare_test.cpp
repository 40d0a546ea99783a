// Tests of prepareRun: the refusals before anything is sent, each with its
// exit code and reason, and what a prepared run holds.
#include "fleet/run_prepare.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/file_text.h"
#include "support/scratch_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;

struct Prepared {
  Preparation preparation;
  std::string out;
  std::string err;
};

Prepared prepare(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<const char*> argv = {"cfgsnap-fleet"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::FILE* in = std::tmpfile();
  if (out == nullptr || err == nullptr || in == nullptr) throw std::runtime_error("no tmpfile");
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  Prepared prepared;
  prepared.preparation = prepareRun(static_cast<int>(argv.size()), argv.data(), out, err, in);
  prepared.out = testing::readStream(out);
  prepared.err = testing::readStream(err);
  std::fclose(out);
  std::fclose(err);
  std::fclose(in);
  return prepared;
}

class RunPrepareTest : public ::testing::Test {
 protected:
  const testing::ScratchDir scratch_{"cfgsnap-fleet-prepare-"};
  const fs::path& dir_ = scratch_.path();
};

TEST_F(RunPrepareTest, RefusesWithTheExitCodeAndReasonAndOpensNothing) {
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "10.1.0.1 public\n");
  const std::string missing = (dir_ / "no-such-dir" / "file").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::string onOut;
    std::string onErr;
  };
  const std::vector<Case> cases = {
      {"help", {"--help"}, "", 0, "--parallel", ""},
      {"unknown option", {"--bogus", inventory}, "", 2, "", "--bogus"},
      {"no inventory file", {"--tftp-server", "10.0.0.5", (dir_ / "none").string()}, "", 2, "",
       "cannot read inventory"},
      {"bad inventory line", {"--tftp-server", "10.0.0.5", "-"}, "10.1.0.1\n", 2, "", "-:1"},
      {"log file cannot be opened", {"--tftp-server", "10.0.0.5", "--log", missing, inventory},
       "", 2, "", "cannot open log file " + missing},
      {"report cannot be made", {"--tftp-server", "10.0.0.5", "--json", missing, inventory}, "",
       2, "", "cannot write report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Prepared prepared = prepare(c.args, c.input);
    EXPECT_EQ(prepared.preparation.run, nullptr);
    EXPECT_EQ(prepared.preparation.exitCode, c.exitCode);
    if (c.onOut.empty()) {
      EXPECT_EQ(prepared.out, "");
    } else {
      EXPECT_NE(prepared.out.find(c.onOut), std::string::npos) << prepared.out;
    }
    if (c.onErr.empty()) {
      EXPECT_EQ(prepared.err, "");
    } else {
      EXPECT_NE(prepared.err.find(c.onErr), std::string::npos) << prepared.err;
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "no-such-dir"));
}

TEST_F(RunPrepareTest, APreparedRunHoldsTheOrdersTheFilesAndTheReceiver) {
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "10.1.0.1 public\n10.1.0.2 private sw2.cfg\n");
  const fs::path received = dir_ / "received";
  const fs::path log = dir_ / "fleet.log";
  const fs::path json = dir_ / "report.json";
  const Prepared prepared =
      prepare({"--receive", received.string(), "--listen", "127.0.0.1:0", "--parallel", "7",
               "--log", log.string(), "--json", json.string(), inventory});
  ASSERT_NE(prepared.preparation.run, nullptr) << prepared.err;
  EXPECT_EQ(prepared.err, "");
  const PreparedRun& run = *prepared.preparation.run;
  ASSERT_EQ(run.orders.size(), 2u);
  EXPECT_EQ(run.orders[0].agent, "10.1.0.1");
  EXPECT_EQ(run.orders[0].tftpServer, "127.0.0.1");
  EXPECT_EQ(run.orders[1].community, "private");
  EXPECT_EQ(run.orders[1].fileName, "sw2.cfg");
  // No more in flight than there are switches.
  EXPECT_EQ(run.settings.parallel, 2u);
  EXPECT_NE(run.log, nullptr);
  EXPECT_TRUE(fs::is_directory(received));
  ASSERT_NE(run.receiver, nullptr);
  EXPECT_EQ(run.settings.receiver, run.receiver.get());
  ASSERT_TRUE(run.report.has_value());
  EXPECT_TRUE(fs::exists(run.report->temporaryPath()));
  EXPECT_FALSE(fs::exists(json));
}

TEST_F(RunPrepareTest, ARunThatGoesWithoutItsReportLeavesNoTemporary) {
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "10.1.0.1 public\n");
  std::string temporary;
  {
    const Prepared prepared = prepare(
        {"--tftp-server", "10.0.0.5", "--json", (dir_ / "report.json").string(), inventory});
    ASSERT_NE(prepared.preparation.run, nullptr) << prepared.err;
    temporary = prepared.preparation.run->report->temporaryPath();
    EXPECT_TRUE(fs::exists(temporary));
  }
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_FALSE(fs::exists(dir_ / "report.json"));
}

#ifndef _WIN32
TEST_F(RunPrepareTest, TheLogFileIsNeverReachedThroughALinkAndOthersCannotReadIt) {
  const std::string inventory = (dir_ / "inventory").string();
  testing::writePrivateFile(inventory, "10.1.0.1 public\n");
  const fs::path victim = dir_ / "victim";
  testing::writePrivateFile(victim, "untouched\n");
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    const fs::path log = dir_ / (dangling ? "dangling.log" : "linked.log");
    fs::create_symlink(dangling ? dir_ / "nowhere" : victim, log);
    const Prepared prepared = prepare({"--tftp-server", "10.0.0.5", "--log", log.string(), inventory});
    EXPECT_EQ(prepared.preparation.run, nullptr);
    EXPECT_EQ(prepared.preparation.exitCode, 2);
    EXPECT_NE(prepared.err.find("cannot open log file " + log.string() + ": "), std::string::npos)
        << prepared.err;
    EXPECT_EQ(testing::readFile(victim), "untouched\n");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  }

  const fs::path log = dir_ / "fleet.log";
  const mode_t previous = ::umask(0);
  const Prepared prepared = prepare({"--tftp-server", "10.0.0.5", "--log", log.string(), inventory});
  ::umask(previous);
  ASSERT_NE(prepared.preparation.run, nullptr) << prepared.err;
  struct stat status {};
  ASSERT_EQ(::stat(log.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}
#endif

}  // namespace
}  // namespace cfgsnap::fleet
