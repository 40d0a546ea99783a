// options.h: the command line of cfgsnap-fleet.
//
//   cfgsnap-fleet [options] INVENTORY
//     --tftp-server ADDR   TFTP server as the switches reach it (required)
//     --parallel N         switches in flight at once (default 64)
//     --log FILE           also append the log lines to FILE
//     --json FILE          write the report to FILE
//     --quiet              no per-switch lines on stdout, only the summary
//
// Four more options exist for tests alone and are not shown by --help:
// --agent-port (default 161), --pause-ms (1000), --timeout-ms (30000) and
// --bound-ms (300000) shorten the procedure's times and move the switches'
// port, so a test can run a fleet on loopback in seconds.
//
// parseOptions gives the options, or the exit code with the text to print:
// 0 and the help text for --help, 2 and the reason for any usage error.
// It raises nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace cfgsnap::fleet {

struct FleetOptions {
  std::string inventory;
  std::string tftpServer;
  std::size_t parallel = 64;
  std::string logPath;   // Empty: none.
  std::string jsonPath;  // Empty: none.
  bool quiet = false;
  // For tests only.
  std::uint16_t agentPort = 161;
  std::chrono::milliseconds pause{1000};
  std::chrono::milliseconds receiveTimeout{30000};
  std::chrono::milliseconds pollingBound{300000};
};

struct OptionsExit {
  int exitCode = 2;
  std::string text;  // For stdout when exitCode is 0, for stderr otherwise.
};

using OptionsResult = std::variant<FleetOptions, OptionsExit>;

OptionsResult parseOptions(int argc, const char* const* argv);

}  // namespace cfgsnap::fleet
