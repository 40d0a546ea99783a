// hook_process.h: runHook, a command of the operator's run through the
// shell and waited for, as --notify runs it. One implementation per
// platform: hook_process_posix.cpp runs /bin/sh -c COMMAND;
// hook_process_win.cpp runs nothing and says so.
//
// The child gets this process's environment with `environment` set over
// it, standard input from /dev/null (the inventory may be on ours), and
// standard output and error on `output`'s descriptor (flushed first). It
// inherits no other descriptor: not the run lock, not the receiver's
// socket. The child leads a process group of its own, so that whatever it
// starts can be stopped with it.
//
// The call blocks until the child ends, or until `limits.limit` has passed
// or `stopWanted` (asked every few milliseconds; may be empty) says yes:
// then the group gets SIGTERM, and SIGKILL once `limits.grace` has passed
// as well, and the call waits for the child. Nothing is raised.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cfgsnap::fleet {

struct HookEnd {
  bool started = false;
  std::string error;  // Why it could not be started.
  bool exited = false;
  int exitStatus = 0;  // With exited.
  int signal = 0;      // When a signal ended it.
  bool timedOut = false;  // It was stopped at the limit.
  bool stopped = false;   // It was stopped because stopWanted said so.
  bool killed = false;    // SIGTERM did not end it within the grace.
};

struct HookLimits {
  std::chrono::milliseconds limit{std::chrono::minutes(5)};
  std::chrono::milliseconds grace{std::chrono::seconds(5)};
};

HookEnd runHook(const std::string& command,
                const std::vector<std::pair<std::string, std::string>>& environment,
                std::FILE* output, const HookLimits& limits,
                const std::function<bool()>& stopWanted);

}  // namespace cfgsnap::fleet
