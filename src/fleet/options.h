// options.h: the command line of cfgsnap-fleet.
//
//   cfgsnap-fleet [options] INVENTORY
//     --tftp-server ADDR   TFTP server as the switches reach it (required)
//     --parallel N         switches in flight at once (default 64)
//     --log FILE           also append the log lines to FILE
//     --json FILE          write the report to FILE
//     --html FILE          write the run as one self-contained HTML page
//     --quiet              no per-switch lines on stdout, only the summary
//     --receive DIR        receive the configurations into DIR with the
//                          fleet's own TFTP receiver and check each arrived
//     --listen ADDR[:PORT] where the receiver listens (default 0.0.0.0:69);
//                          IPv6 as [ADDR]:PORT
//     --max-size N         largest configuration kept, in octets (64 MiB)
//     --git                keep DIR as a git repository, one commit per run
//     --git-push REMOTE    after the commit, push the history to REMOTE (a
//                          path, file:// or ssh://), on --git-branch NAME
//                          (default: the short host name); over ssh with
//                          --git-ssh-key FILE or ssh-agent, the host key
//                          checked against --git-known-hosts FILE
//                          (default ~/.ssh/known_hosts)
//     --metrics FILE       write the run's figures for Prometheus
//     --notify CMD         run CMD through /bin/sh when something changed
//                          or failed (always, with --notify-always); POSIX
//     --notify-timeout DURATION  stop the --notify command after DURATION
//                          (5m; also 90s, 1h)
//     --config FILE        read the long options from a TOML file; the
//                          command line overrides it (config_file.h)
//     --profiles FILE      credential profiles that inventory lines name
//                          with @NAME (see profiles.h)
//     --min-size N         a received file under N octets is suspect (64)
//     --max-shrink PERCENT a received file that shrank by more than this
//                          against the last good copy is suspect (50)
//     --accept-shrink AGENT   take AGENT's file as good this once, whatever
//                          the suspect check says (repeatable)
//     --stale-after DURATION  name the switches with no good save for longer
//                          (48h; also 90m, 3600s, 2d)
//     --raw DIR2           receive into DIR2 (0700, outside DIR's work tree)
//                          and put only a copy, masked with --mask, in DIR
//     --mask RULES         mask the copy in DIR with the rules of the TOML
//                          file RULES (needs --raw)
//     --mask-strict        a file with a line still holding a secret after
//                          masking is not put in DIR: its switch is suspect
//     --retries N          save a switch that did not answer, or whose save
//                          was not confirmed, up to N more times after the
//                          pass over the inventory (default 1; 0 never; at
//                          most kMaxRetries)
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
#include <vector>

namespace cfgsnap::fleet {

// The most retry passes --retries takes: each costs at least a pause and
// a time-out, and more would only hide a switch that is gone.
inline constexpr unsigned kMaxRetries = 10;

struct FleetOptions {
  std::string inventory;
  std::string tftpServer;
  std::size_t parallel = 64;
  std::string logPath;   // Empty: none.
  std::string jsonPath;  // Empty: none.
  std::string htmlPath;  // Empty: none.
  bool quiet = false;
  std::string receiveDir;  // Empty: no receiver.
  std::string listenAddress = "0.0.0.0";
  std::uint16_t listenPort = 69;
  std::uint64_t maxSize = 64ull * 1024 * 1024;
  bool git = false;
  std::string gitPush;        // Empty: no push.
  std::string gitBranch;      // With gitPush: the remote branch.
  std::string gitSshKey;      // Empty: ssh-agent.
  std::string gitKnownHosts;  // Empty: ~/.ssh/known_hosts.
  std::string metricsPath;    // Empty: none.
  std::string notifyCommand;  // Empty: none.
  bool notifyAlways = false;
  std::string notifyTimeoutText = "5m";
  std::chrono::milliseconds notifyTimeout{std::chrono::minutes(5)};
  std::string profilesPath;  // Empty: none.
  std::uint64_t minSize = 64;
  unsigned maxShrinkPercent = 50;
  std::vector<std::string> acceptShrink;  // Agents, as the inventory names them.
  std::string rawDir;     // Empty: received straight into receiveDir.
  std::string maskRules;  // Empty: no masking.
  bool maskStrict = false;
  std::string staleAfterText = "48h";
  std::chrono::seconds staleAfter{48 * 3600};
  unsigned retries = 1;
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
