// options.h: the command line of cfgsnap-fleet.
//
//   cfgsnap-fleet [options] INVENTORY
//     --tftp-server ADDR   TFTP server as the switches reach it (required)
//     --parallel N         switches in flight at once (default 64)
//     --log FILE           also append the log lines to FILE
//     --json FILE          write the report to FILE
//     --quiet              no per-switch lines on stdout, only the summary
//     --receive DIR        receive the configurations into DIR with the
//                          fleet's own TFTP receiver and check each arrived
//     --listen ADDR[:PORT] where the receiver listens (default 0.0.0.0:69);
//                          IPv6 as [ADDR]:PORT
//     --max-size N         largest configuration kept, in octets (64 MiB)
//     --git                keep DIR as a git repository, one commit per run
//     --profiles FILE      credential profiles that inventory lines name
//                          with @NAME (see profiles.h)
//
// With --receive, --tftp-server defaults to the listen address, which must
// then name one address (not 0.0.0.0 or ::).
//
// Five more options exist for tests alone and are not shown by --help:
// --agent-port (default 161), --pause-ms (1000), --timeout-ms (30000),
// --bound-ms (300000) and --upload-grace-ms (5000) shorten the procedure's
// times and move the switches' port, so a test can run a fleet on loopback
// in seconds.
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
  std::string receiveDir;  // Empty: no receiver.
  std::string listenAddress = "0.0.0.0";
  std::uint16_t listenPort = 69;
  std::uint64_t maxSize = 64ull * 1024 * 1024;
  bool git = false;
  std::string profilesPath;  // Empty: none.
  // For tests only.
  std::chrono::milliseconds uploadGrace{5000};
  std::uint16_t agentPort = 161;
  std::chrono::milliseconds pause{1000};
  std::chrono::milliseconds receiveTimeout{30000};
  std::chrono::milliseconds pollingBound{300000};
};

struct OptionsExit {
  int exitCode = 2;
  std::string text;  // For stdout when exitCode is 0, for stderr otherwise.
};

// splitListen parses ADDR[:PORT] ("[ADDR]:PORT" or a bare address for
// IPv6) into a numeric address text and a port; false when it is neither.
[[nodiscard]] bool splitListen(const std::string& text, std::string& address, std::uint16_t& port);

// Whether this build can keep the history in git (--git).
bool gitAvailable();

using OptionsResult = std::variant<FleetOptions, OptionsExit>;

OptionsResult parseOptions(int argc, const char* const* argv);

}  // namespace cfgsnap::fleet
