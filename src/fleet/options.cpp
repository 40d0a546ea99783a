/*
 * Turns the command line, and a TOML file read through useConfigFile, into FleetOptions, or into
 * an OptionsExit with an exit code and its text. CLI11 binds most options straight into fields of
 * FleetOptions. The millisecond options and --listen go through locals instead, which are
 * converted only once every later check has passed. After the parse come the checks CLI11 cannot
 * express: a --receive without a directory, the --listen split, --tftp-server derived from the
 * listen address, text limits, the git remote and branch, and the durations. splitListen parses
 * ADDR[:PORT] and is also used on its own.
 */
#include "fleet/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio/ip/address.hpp>
#include <charconv>
#include <sstream>

#include "fleet/config_file.h"
#include "fleet/inventory.h"
#ifdef CFGSNAP_HAVE_GIT
#include "history/git_push.h"
#endif
#include "fleet/run_state.h"

namespace cfgsnap::fleet {

OptionsResult parseOptions(int argc, const char* const* argv) {
  CLI::App app(
      "Makes many switches copy their configuration to a TFTP server over SNMP,\n"
      "several at a time, and reports how each save ended.",
      "cfgsnap-fleet");
  // Help text then shows each option's initial value from FleetOptions as its default.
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
      "\n"
      "--config FILE reads the long options from a TOML file (the command line wins);\n"
      "relative paths in it are taken from its directory. The systemd service and timer\n"
      "that run it every night are part of the Linux package only.\n"
#ifndef CFGSNAP_HAVE_GIT
      "This build has no git support: --git is not available.\n"
      "--git-push and its ssh transport are Linux/POSIX only.\n"
#endif
#ifdef _WIN32
      "--notify is not available on Windows: it runs its command through /bin/sh.\n"
#else
      "\n"
      "--notify runs CMD through /bin/sh -c after the run (and its commit), when a\n"
      "configuration changed or the run did not succeed, or after every run with\n"
      "--notify-always. Its environment holds CFGSNAP_REPORT (the JSON report),\n"
      "CFGSNAP_SAVED, CFGSNAP_CHANGED, CFGSNAP_FAILED, CFGSNAP_NOT_FINISHED, CFGSNAP_COMMIT\n"
      "and CFGSNAP_EXIT; its output goes to standard error, and its failure does not\n"
      "change the exit code. It is stopped, with all it started, after --notify-timeout\n"
      "or when the run gets SIGINT or SIGTERM.\n"
#endif
#ifdef CFGSNAP_HAVE_GIT
      "--git-push and its ssh transport are Linux/POSIX only, as is --git.\n"
#endif
#if !CFGSNAP_USM
      "This build has no SNMPv3 (no libcrypto): profiles with snmp = \"3\" are refused.\n"
#endif
  );

  FleetOptions options;
  // These locals start from the defaults, so an option left unset keeps its default through the
  // conversion at the end.
  std::int64_t pauseMs = options.pause.count();
  std::int64_t timeoutMs = options.receiveTimeout.count();
  std::int64_t boundMs = options.pollingBound.count();
  app.add_option("INVENTORY", options.inventory, "Inventory file, or - for standard input")
      ->type_name("FILE")
      ->required();
  // The pointer is kept because its count(), not the field's content, tells whether the option was
  // given at all.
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
  app.add_option("--html", options.htmlPath,
                 "Write the run as one self-contained HTML page to FILE: counts, a table of "
                 "every switch, and with --git each change's diff (the page is then mode 0600)")
      ->type_name("FILE");
  app.add_flag("--quiet", options.quiet, "No per-switch lines on stdout, only the summary");
  // The default --listen is rebuilt from the default address and port, so help shows it and an
  // unset --listen splits back into the same two fields.
  std::string listen = options.listenAddress + ":" + std::to_string(options.listenPort);
  // Kept to tie the receiver-only options to --receive with needs(), and to test later whether
  // --receive was given with an empty value.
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
  // needs("--git") names the flag by text, since add_flag's result is not kept.
  CLI::Option* gitPush =
      app.add_option("--git-push", options.gitPush,
                     "After the commit, push the history to REMOTE: a local path, a file:// URL "
                     "or ssh://[USER@]HOST[:PORT]/PATH")
          ->type_name("REMOTE")
          ->needs("--git");
  CLI::Option* gitBranch =
      app.add_option("--git-branch", options.gitBranch,
                     "The branch of REMOTE that this host pushes to (default: the short host "
                     "name)")
          ->type_name("NAME")
          ->needs(gitPush);
  app.add_option("--git-ssh-key", options.gitSshKey,
                 "Private key for an ssh REMOTE, without a passphrase (default: ssh-agent's "
                 "keys)")
      ->type_name("FILE")
      ->needs(gitPush);
  app.add_option("--git-known-hosts", options.gitKnownHosts,
                 "The known_hosts file that must hold an ssh REMOTE's host key (default "
                 "~/.ssh/known_hosts)")
      ->type_name("FILE")
      ->needs(gitPush);
#endif
  app.add_option("--metrics", options.metricsPath,
                 "Write the run's figures to FILE for node_exporter's textfile collector")
      ->type_name("FILE");
#ifndef _WIN32
  CLI::Option* notify =
      app.add_option("--notify", options.notifyCommand,
                     "Run CMD through /bin/sh -c after the run when a configuration changed or "
                     "the run did not succeed")
          ->type_name("CMD");
  app.add_flag("--notify-always", options.notifyAlways, "Run the --notify command after every run")
      ->needs(notify);
  app.add_option("--notify-timeout", options.notifyTimeoutText,
                 "Stop the --notify command (and what it started) when it has run for "
                 "DURATION (such as 5m, 90s, 1h)")
      ->type_name("DURATION")
      ->needs(notify);
#endif
  app.add_option("--profiles", options.profilesPath,
                 "Credential profiles (TOML) that inventory lines name with @NAME in place of "
                 "the community; readable by its owner alone")
      ->type_name("FILE");
  app.add_option("--min-size", options.minSize,
                 "A received file smaller than N octets is suspect: kept as NAME.suspect, "
                 "not as the good copy")
      ->type_name("N")
      ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{1} << 40))
      ->needs(receive);
  app.add_option("--max-shrink", options.maxShrinkPercent,
                 "A received file that shrank by more than PERCENT against the last good copy "
                 "is suspect")
      ->type_name("PERCENT")
      ->check(CLI::Range(0u, 100u))
      ->needs(receive);
  // expected(1) with TakeAll makes each occurrence take one agent and keeps them all:
  // "--accept-shrink a --accept-shrink b" gives {a, b}.
  app.add_option("--accept-shrink", options.acceptShrink,
                 "Take AGENT's received file as good this once, whatever made it suspect "
                 "(repeatable)")
      ->type_name("AGENT")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->needs(receive);
  // --raw needs --receive, --mask needs --raw and --mask-strict needs --mask, so masking only ever
  // applies to a copy made from a raw directory.
  CLI::Option* raw =
      app.add_option("--raw", options.rawDir,
                     "Receive into DIR (made 0700; never inside the --receive directory) and "
                     "put in the --receive directory only a copy, masked with --mask")
          ->type_name("DIR")
          ->needs(receive);
  CLI::Option* mask = app.add_option("--mask", options.maskRules,
                                     "Mask the secrets in the copy that is kept and committed, "
                                     "with the rules of the TOML file RULES")
                          ->type_name("RULES")
                          ->needs(raw);
  app.add_flag("--mask-strict", options.maskStrict,
               "A configuration with a line that still holds a secret after masking is not "
               "kept: its switch ends suspect")
      ->needs(mask);
  app.add_option("--stale-after", options.staleAfterText,
                 "Name the switches with no good save for longer than DURATION (such as 48h, "
                 "90m, 3600s, 2d)")
      ->type_name("DURATION")
      ->needs(receive);
  // Both bounds are inclusive; 0 turns retries off.
  app.add_option("--retries", options.retries,
                 "Save a switch that did not answer, or whose save was not confirmed, up to N "
                 "more times, after the pass over the inventory and a pause (0: never)")
      ->type_name("N")
      ->check(CLI::Range(0u, kMaxRetries));
  std::int64_t graceMs = options.uploadGrace.count();
  // Hidden: for tests, which run whole fleets on loopback in seconds.
  const std::string hidden;
  // The empty group name keeps these options out of --help while still parsing them.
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

  // This must come before parse, since the TOML file is read during the parse and the command line
  // overrides its values.
  useConfigFile(app);

  try {
    app.parse(argc, argv);
  } catch (const ConfigFileError& error) {
    return OptionsExit{2, std::string("cfgsnap-fleet: ") + error.what() + "\n"};
  } catch (const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    // app.exit writes the help or error text into the streams. Code 0 (as for --help) returns that
    // text as normal output, and any other code becomes exit 2.
    const int code = app.exit(error, out, err);
    if (code == 0) return OptionsExit{0, out.str()};
    return OptionsExit{2, err.str()};
  }
  // count() catches "--receive ''", which leaves the field empty but was still given.
  if (!options.receiveDir.empty() || receive->count() != 0) {
    if (options.receiveDir.empty())
      return OptionsExit{2, "cfgsnap-fleet: --receive needs a directory\n"};
    // On success this overwrites the address, and the port only when the text names one; on
    // failure both fields are left as they were.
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
  // This also checks a derived address: an IPv6 text longer than 29 characters is refused here,
  // not at --listen.
  const std::string reason =
      checkTextField("TFTP server", options.tftpServer, kMaxTftpServerLength);
  if (!reason.empty()) return OptionsExit{2, "cfgsnap-fleet: " + reason + "\n"};
  // checkTextField accepts an empty text, so emptiness is tested on its own.
  if (options.tftpServer.empty()) return OptionsExit{2, "cfgsnap-fleet: TFTP server is empty\n"};
#ifdef CFGSNAP_HAVE_GIT
  if (gitPush->count() != 0) {
    const std::string problem = history::remoteProblem(options.gitPush);
    if (!problem.empty()) return OptionsExit{2, "cfgsnap-fleet: --git-push: " + problem + "\n"};
    // A defaulted branch is validated too, since a host name need not be a valid branch name.
    if (gitBranch->count() == 0) options.gitBranch = history::shortHostName();
    if (!history::validBranchName(options.gitBranch)) {
      return OptionsExit{2, "cfgsnap-fleet: --git-branch: not a valid branch name: " +
                                options.gitBranch + "\n"};
    }
  }
#endif
#ifndef _WIN32
  if (notify->count() != 0 && options.notifyCommand.empty()) {
    return OptionsExit{2, "cfgsnap-fleet: --notify needs a command\n"};
  }
  // The text is parsed even without --notify, so its default text must pass the same check.
  const std::optional<std::chrono::seconds> notifyTimeout =
      parseDuration(options.notifyTimeoutText);
  if (!notifyTimeout) {
    return OptionsExit{2, "cfgsnap-fleet: --notify-timeout: not a duration such as 5m, 90s or "
                          "1h: " +
                              options.notifyTimeoutText + "\n"};
  }
  options.notifyTimeout = *notifyTimeout;
#endif
  const std::optional<std::chrono::seconds> staleAfter = parseDuration(options.staleAfterText);
  if (!staleAfter) {
    return OptionsExit{2, "cfgsnap-fleet: --stale-after: not a duration such as 48h, 90m, "
                          "3600s or 2d: " +
                              options.staleAfterText + "\n"};
  }
  options.staleAfter = *staleAfter;
  // The conversions run only after every check has passed, so a refused command line never leaves
  // FleetOptions half converted.
  options.pause = std::chrono::milliseconds(pauseMs);
  options.receiveTimeout = std::chrono::milliseconds(timeoutMs);
  options.pollingBound = std::chrono::milliseconds(boundMs);
  options.uploadGrace = std::chrono::milliseconds(graceMs);
  return options;
}

// "[ADDR]" or "[ADDR]:PORT" is bracketed, "HOST:PORT" has exactly one colon, and any other text is
// taken whole as an address. So "[::1]:6969" gives "::1" and 6969, while "::1" has two colons and
// is read as an address with no port.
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
  // An empty host, as in "[]" or ":69", is refused.
  if (error || host.empty()) return false;
  if (!portText.empty()) {
    unsigned value = 0;
    const auto [end, failure] =
        std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // from_chars takes no sign or spaces, so the whole port text must be decimal digits, from 0 to
    // 65535.
    if (failure != std::errc() || end != portText.data() + portText.size() || value > 65535) {
      return false;
    }
    port = static_cast<std::uint16_t>(value);
  }
  // The address is stored in asio's own text form, so an IPv6 address written in a longer form
  // comes back shortened.
  address = parsed.to_string();
  return true;
}

// Reports whether this build was compiled with git support.
bool gitAvailable() {
#ifdef CFGSNAP_HAVE_GIT
  return true;
#else
  return false;
#endif
}

}  // namespace cfgsnap::fleet
