// hook_process.h: runHook, a command of the operator's run through the
// shell and waited for, as --notify runs it. One implementation per
// platform: hook_process_posix.cpp runs /bin/sh -c COMMAND;
// hook_process_win.cpp runs nothing and says so.
//
// The child gets this process's environment with `environment` set over
// it, standard input from /dev/null (the inventory may be on ours), and
// standard output and error on `output`'s descriptor (flushed first). It
// inherits no other descriptor: not the run lock, not the receiver's
// socket. The call blocks until the child ends. Nothing is raised.
#pragma once

#include <cstdio>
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
};

HookEnd runHook(const std::string& command,
                const std::vector<std::pair<std::string, std::string>>& environment,
                std::FILE* output);

}  // namespace cfgsnap::fleet
