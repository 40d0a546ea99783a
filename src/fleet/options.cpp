#include "fleet/options.h"

#include <CLI/CLI.hpp>
#include <sstream>

#include "fleet/inventory.h"

namespace cfgsnap::fleet {

OptionsResult parseOptions(int argc, const char* const* argv) {
  CLI::App app(
      "Makes many switches copy their configuration to a TFTP server over SNMPv1,\n"
      "several at a time, and reports how each save ended.",
      "cfgsnap-fleet");
  app.option_defaults()->always_capture_default();
  app.footer(
      "Each inventory line is AGENT COMMUNITY [FILENAME]; FILENAME defaults to {agent}.cfg,\n"
      "and {agent} and {date} (yyyy-mm-dd) may appear in it. \"-\" reads the inventory\n"
      "from standard input. Exit code: 0 when every switch saved, 1 when any did not,\n"
      "2 for a usage or inventory error.");

  FleetOptions options;
  std::int64_t pauseMs = options.pause.count();
  std::int64_t timeoutMs = options.receiveTimeout.count();
  std::int64_t boundMs = options.pollingBound.count();
  app.add_option("INVENTORY", options.inventory, "Inventory file, or - for standard input")
      ->type_name("FILE")
      ->required();
  app.add_option("--tftp-server", options.tftpServer,
                 "TFTP server as the switches reach it (at most 29 characters)")
      ->type_name("ADDR")
      ->required();
  app.add_option("--parallel", options.parallel, "Switches in flight at once")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000}));
  app.add_option("--log", options.logPath, "Also append the log lines to FILE")->type_name("FILE");
  app.add_option("--json", options.jsonPath, "Write the report to FILE, as JSON")
      ->type_name("FILE");
  app.add_flag("--quiet", options.quiet, "No per-switch lines on stdout, only the summary");
  // Hidden: for tests, which run whole fleets on loopback in seconds.
  const std::string hidden;
  app.add_option("--agent-port", options.agentPort, "Switches' SNMP port")
      ->check(CLI::Range(1, 65535))
      ->group(hidden);
  app.add_option("--pause-ms", pauseMs, "Pause before each poll")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{3'600'000}))
      ->group(hidden);
  app.add_option("--timeout-ms", timeoutMs, "Receive time-out")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{3'600'000}))
      ->group(hidden);
  app.add_option("--bound-ms", boundMs, "Polling bound")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{86'400'000}))
      ->group(hidden);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = app.exit(error, out, err);
    if (code == 0) return OptionsExit{0, out.str()};
    return OptionsExit{2, err.str()};
  }
  const std::string reason =
      checkTextField("TFTP server", options.tftpServer, kMaxTftpServerLength);
  if (!reason.empty()) return OptionsExit{2, "cfgsnap-fleet: " + reason + "\n"};
  if (options.tftpServer.empty()) return OptionsExit{2, "cfgsnap-fleet: TFTP server is empty\n"};
  options.pause = std::chrono::milliseconds(pauseMs);
  options.receiveTimeout = std::chrono::milliseconds(timeoutMs);
  options.pollingBound = std::chrono::milliseconds(boundMs);
  return options;
}

}  // namespace cfgsnap::fleet
