#include "fleet/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio/ip/address.hpp>
#include <charconv>
#include <sstream>

#include "fleet/inventory.h"

namespace cfgsnap::fleet {

OptionsResult parseOptions(int argc, const char* const* argv) {
  CLI::App app(
      "Makes many switches copy their configuration to a TFTP server over SNMP,\n"
      "several at a time, and reports how each save ended.",
      "cfgsnap-fleet");
  app.option_defaults()->always_capture_default();
  app.footer(
      "Each inventory line is AGENT COMMUNITY [FILENAME]; FILENAME defaults to {agent}.cfg,\n"
      "and {agent} and {date} (yyyy-mm-dd) may appear in it. A COMMUNITY of the form\n"
      "@NAME names a profile of --profiles (SNMP version, community, method, port).\n"
      "\"-\" reads the inventory from standard input. Exit code: 0 when every switch\n"
      "saved, 1 when any did not, 2 for a usage, profiles or inventory error.\n"
      "\n"
      "With --receive, the switches upload to this program's own TFTP receiver, and a\n"
      "switch counts as saved only when it reports success and its file has arrived\n"
      "whole; a switch that reports success with no file within 5 seconds ends as\n"
      "no-file. Port 69 needs root or CAP_NET_BIND_SERVICE.\n"
#ifndef CFGSNAP_HAVE_GIT
      "This build has no git support: --git is not available.\n"
#endif
#if !CFGSNAP_USM
      "This build has no SNMPv3 (no libcrypto): profiles with snmp = \"3\" are refused.\n"
#endif
  );

  FleetOptions options;
  std::int64_t pauseMs = options.pause.count();
  std::int64_t timeoutMs = options.receiveTimeout.count();
  std::int64_t boundMs = options.pollingBound.count();
  app.add_option("INVENTORY", options.inventory, "Inventory file, or - for standard input")
      ->type_name("FILE")
      ->required();
  CLI::Option* tftpServer =
      app.add_option("--tftp-server", options.tftpServer,
                     "TFTP server as the switches reach it (at most 29 characters); "
                     "required unless --receive with --listen names the address")
          ->type_name("ADDR");
  app.add_option("--parallel", options.parallel, "Switches in flight at once")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000}));
  app.add_option("--log", options.logPath, "Also append the log lines to FILE")->type_name("FILE");
  app.add_option("--json", options.jsonPath, "Write the report to FILE, as JSON")
      ->type_name("FILE");
  app.add_flag("--quiet", options.quiet, "No per-switch lines on stdout, only the summary");
  std::string listen = options.listenAddress + ":" + std::to_string(options.listenPort);
  CLI::Option* receive =
      app.add_option("--receive", options.receiveDir,
                     "Receive the configurations into DIR with the built-in TFTP receiver, "
                     "and count a switch as saved only when its file arrived")
          ->type_name("DIR");
  app.add_option("--listen", listen, "Where the receiver listens; IPv6 as [ADDR]:PORT")
      ->type_name("ADDR[:PORT]")
      ->needs(receive);
  app.add_option("--max-size", options.maxSize, "Largest configuration kept, in octets")
      ->type_name("N")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 40))
      ->needs(receive);
#ifdef CFGSNAP_HAVE_GIT
  app.add_flag("--git", options.git,
               "Keep DIR as a git repository: one commit per run of the configurations "
               "that changed")
      ->needs(receive);
#endif
  app.add_option("--profiles", options.profilesPath,
                 "Credential profiles (TOML) that inventory lines name with @NAME in place of "
                 "the community; readable by its owner alone")
      ->type_name("FILE");
  std::int64_t graceMs = options.uploadGrace.count();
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
  app.add_option("--upload-grace-ms", graceMs, "Wait for a file after result 2")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{3'600'000}))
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
  if (!options.receiveDir.empty() || receive->count() != 0) {
    if (options.receiveDir.empty())
      return OptionsExit{2, "cfgsnap-fleet: --receive needs a directory\n"};
    if (!splitListen(listen, options.listenAddress, options.listenPort)) {
      return OptionsExit{
          2, "cfgsnap-fleet: --listen: not an address with an optional port: " + listen + "\n"};
    }
    std::error_code error;
    const asio::ip::address address = asio::ip::make_address(options.listenAddress, error);
    if (tftpServer->count() == 0) {
      if (error || address.is_unspecified()) {
        return OptionsExit{2,
                           "cfgsnap-fleet: --tftp-server is required when --listen names no "
                           "one address\n"};
      }
      options.tftpServer = options.listenAddress;
    }
  } else if (tftpServer->count() == 0) {
    return OptionsExit{2,
                       "cfgsnap-fleet: --tftp-server is required\nRun with --help for more "
                       "information.\n"};
  }
  const std::string reason =
      checkTextField("TFTP server", options.tftpServer, kMaxTftpServerLength);
  if (!reason.empty()) return OptionsExit{2, "cfgsnap-fleet: " + reason + "\n"};
  if (options.tftpServer.empty()) return OptionsExit{2, "cfgsnap-fleet: TFTP server is empty\n"};
  options.pause = std::chrono::milliseconds(pauseMs);
  options.receiveTimeout = std::chrono::milliseconds(timeoutMs);
  options.pollingBound = std::chrono::milliseconds(boundMs);
  options.uploadGrace = std::chrono::milliseconds(graceMs);
  return options;
}

bool splitListen(const std::string& text, std::string& address, std::uint16_t& port) {
  std::string host = text;
  std::string portText;
  if (text.starts_with("[")) {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(":")) return false;
      portText = rest.substr(1);
      if (portText.empty()) return false;
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const std::size_t colon = text.find(':');
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (portText.empty()) return false;
  }
  std::error_code error;
  const asio::ip::address parsed = asio::ip::make_address(host, error);
  if (error || host.empty()) return false;
  if (!portText.empty()) {
    unsigned value = 0;
    const auto [end, failure] =
        std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (failure != std::errc() || end != portText.data() + portText.size() || value > 65535) {
      return false;
    }
    port = static_cast<std::uint16_t>(value);
  }
  address = parsed.to_string();
  return true;
}

bool gitAvailable() {
#ifdef CFGSNAP_HAVE_GIT
  return true;
#else
  return false;
#endif
}

}  // namespace cfgsnap::fleet
