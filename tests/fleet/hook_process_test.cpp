// Tests of runHook's limits: a command past its time, or asked to stop,
// is stopped with its whole process group, by SIGKILL when it ignores
// SIGTERM; one that ends in time is left alone.
#include "fleet/hook_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/captured_output.h"
#include "support/file_text.h"
#include "support/scratch_dir.h"

namespace cfgsnap::fleet {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Whether process `pid` still runs (a zombie left to a parent that does not
// reap counts as gone).
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Whether `pid` is gone within a few seconds (the signal may still be on
// its way).
bool goneSoon(int pid) {
  const auto until = steady_clock::now() + std::chrono::seconds(5);
  while (running(pid)) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

TEST(HookLimits, APastItsTimeOrAskedToStopIsStoppedWithWhatItStarted) {
  const testing::ScratchDir scratch("cfgsnap-hook-");
  const std::string pidFile = (scratch.path() / "pid").string();
  struct Case {
    const char* name;
    std::string command;
    bool stopAsked;
    bool timedOut;
    bool stopped;
    bool killed;
    int signal;
  };
  const std::vector<Case> cases = {
      {"ends in time", "exit 0", false, false, false, false, 0},
      {"past its time", "sleep 30", false, true, false, false, SIGTERM},
      // An ignored signal stays ignored across exec: sleep ignores it too.
      {"ignores SIGTERM", "trap '' TERM; sleep 30", false, true, false, true, SIGKILL},
      {"asked to stop", "sleep 30", true, false, true, false, SIGTERM},
      {"its background child too", "sleep 30 & echo $! > '" + pidFile + "'; wait", false, true,
       false, false, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pidFile);
    testing::CapturedOutput output;
    HookLimits limits;
    limits.limit = c.stopAsked ? std::chrono::minutes(1) : milliseconds(300);
    limits.grace = milliseconds(300);
    int asked = 0;
    const auto started = steady_clock::now();
    const HookEnd end = runHook(c.command, {}, output.stream(), limits,
                                [&] { return c.stopAsked && ++asked > 20; });
    const auto took = steady_clock::now() - started;
    EXPECT_TRUE(end.started);
    EXPECT_EQ(end.error, "");
    EXPECT_EQ(end.timedOut, c.timedOut);
    EXPECT_EQ(end.stopped, c.stopped);
    EXPECT_EQ(end.killed, c.killed);
    EXPECT_EQ(end.signal, c.signal);
    EXPECT_EQ(end.exited, c.signal == 0);
    // Well short of the 30 s the command wanted.
    EXPECT_LT(took, std::chrono::seconds(15));
    if (std::filesystem::exists(pidFile)) {
      const int pid = std::stoi(testing::readFile(pidFile));
      EXPECT_TRUE(goneSoon(pid)) << "the hook's background child " << pid << " still runs";
    }
  }
  EXPECT_TRUE(std::filesystem::exists(pidFile));
}

TEST(HookLimits, NoStopAskedOfACommandThatEndsOnItsOwn) {
  testing::CapturedOutput output;
  int asked = 0;
  const HookEnd end = runHook("sleep 0.2; echo done", {}, output.stream(), HookLimits{},
                              [&] { return ++asked < 0; });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exitStatus, 0);
  EXPECT_FALSE(end.timedOut || end.stopped || end.killed);
  EXPECT_EQ(output.text(), "done\n");
  EXPECT_GT(asked, 0);
}

}  // namespace
}  // namespace cfgsnap::fleet
