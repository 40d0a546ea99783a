/*
 * Turns a run's SwitchRecords and RunFacts into its outputs: the plain-text summary, the JSON
 * report, the one-line progress text and UTC timestamps. outcomeName maps each record to one of
 * kOrder's names, and both summaryText and reportJson count and order switches by that name, so
 * kOrder sets the order of the count lines, of the not-saved listing and of the JSON "counts"
 * keys. outcomeText gives the human text that both outputs print next to that name. Nothing here
 * keeps state between calls; every result is built from the arguments alone.
 */
#include "fleet/report.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "fleet/network_text.h"
#include "save/outcome_text.h"

namespace cfgsnap::fleet {

namespace {

// The order of the counts and of the list of switches that did not save:
// definite failures first, then the switches that gave no definite answer,
// then those the run cut short.
constexpr std::array<std::string_view, 11> kOrder = {
    "saved",          "suspect", "failed",    "no-file",     "unknown-result", "refused",
    "no-answer", "not-confirmed", "in-progress", "interrupted", "not-started"};

// Outcome names only a run with the receiver gives.
bool receiverOnly(std::string_view name) {
  // reportJson leaves these two names out of "counts" when facts.receiving is false.
  return name == "no-file" || name == "suspect";
}

// A name's position in kOrder. A name not in kOrder gets kOrder.size(), which summaryText's counts
// array has one spare slot for, so such a switch counts as not saved but is printed under no count
// line.
std::size_t rankOf(std::string_view name) {
  for (std::size_t rank = 0; rank < kOrder.size(); ++rank) {
    if (kOrder[rank] == name) return rank;
  }
  return kOrder.size();
}

// Drops every trailing CR and LF, so "Saved\r\n" becomes "Saved" and the text fits on one summary
// line.
std::string_view withoutLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Whole seconds, a negative duration clamped to 0. Under an hour it gives "m:ss" with unpadded
// minutes (125 s gives "2:05"); from an hour on it gives "h:mm:ss" (3725 s gives 1, 62 % 60 = 2
// and 5, so "1:02:05").
std::string clockText(std::chrono::steady_clock::duration duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  const long long total = seconds < 0 ? 0 : static_cast<long long>(seconds);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

// Fractional seconds, for the JSON "seconds" fields and the "%.3f s" texts.
double secondsOf(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// Declared ahead because attemptJson, defined first, needs it.
nlohmann::ordered_json timeOrNull(const SwitchRecord& record, WallClock::time_point when);

// Polls are read only from a finished attempt that holds an outcome; any other attempt reports 0
// polls.
nlohmann::ordered_json attemptJson(const SwitchRecord& attempt) {
  const bool ended = attempt.state == SwitchState::kFinished && attempt.outcome.has_value();
  return {
      {"outcome", outcomeName(attempt)},
      {"text", outcomeText(attempt)},
      {"polls", ended ? attempt.outcome->polls : 0},
      {"start", timeOrNull(attempt, attempt.started)},
      {"end", timeOrNull(attempt, attempt.ended)},
  };
}

// Every attempt, the last (the record itself) included, so a reader finds
// them all in one place.
nlohmann::ordered_json attemptsJson(const SwitchRecord& record) {
  // Earlier attempts come first in the order they are stored, and the record itself is always the
  // last element.
  nlohmann::ordered_json attempts = nlohmann::ordered_json::array();
  for (const SwitchRecord& earlier : record.earlierAttempts) attempts.push_back(attemptJson(earlier));
  attempts.push_back(attemptJson(record));
  return attempts;
}

// Null for a record still waiting or never started, whatever `when` holds. Every other state,
// interrupted and in flight included, prints `when`.
nlohmann::ordered_json timeOrNull(const SwitchRecord& record, WallClock::time_point when) {
  if (record.state == SwitchState::kWaiting || record.state == SwitchState::kNotStarted) {
    return nullptr;
  }
  return isoTime(when);
}

// The peers with the most refusals first, then one line for the rest.
std::string refusingPeersText(const RefusalCounts& counts) {
  // Pointers into the map entries, so sorting moves no strings.
  std::vector<const std::pair<const std::string, PeerRefusals>*> peers;
  peers.reserve(counts.perPeer.size());
  for (const auto& peer : counts.perPeer) peers.push_back(&peer);
  // Only the first `shown` pointers are put in order: higher count first, equal counts by peer
  // text. For example, counts b:3, a:3 and c:5 give c, a, b.
  const std::size_t shown = std::min(peers.size(), kSummaryPeersShown);
  std::partial_sort(peers.begin(), peers.begin() + static_cast<std::ptrdiff_t>(shown), peers.end(),
                    [](const auto* a, const auto* b) {
                      if (a->second.count != b->second.count)
                        return a->second.count > b->second.count;
                      return a->first < b->first;
                    });
  std::string text;
  for (std::size_t at = 0; at < shown; ++at) {
    const auto& [peer, refusals] = *peers[at];
    text += "  " + peer + ": " + std::to_string(refusals.count) + ", first for " +
            printableText(refusals.fileName) + ": " + printableText(refusals.reason) + "\n";
  }
  // Past the peers kept apart, only a total is known.
  std::size_t others = counts.fromOtherPeers;
  // Peers past the shown ones are added to the refusals already counted as from other peers. For
  // example, with 25 peers, the 5 that are not shown go into that one line.
  for (std::size_t at = shown; at < peers.size(); ++at) others += peers[at]->second.count;
  if (others != 0) text += "  other peers: " + std::to_string(others) + "\n";
  return text;
}

// Net-SNMP's agent drops a request it cannot decrypt, counting a parse
// error: with privacy, no answer is what a wrong privacy key looks like.
constexpr std::string_view kPrivacyHint =
    "with SNMPv3 privacy, a wrong priv-passphrase or priv protocol gets no answer at all";

// The hint applies only to a save over a privacy session that finished with a no-answer outcome
// and was not reported as no-file.
bool privacyHinted(const SwitchRecord& record) {
  return record.privacy && record.state == SwitchState::kFinished && !record.noFile &&
         record.outcome && record.outcome->kind == save::OutcomeKind::kNoAnswer;
}

// An empty text becomes JSON null; any other text is kept as a string.
nlohmann::ordered_json textOrNull(std::string_view text) {
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

// What the method says of a save, each key only where it applies, so that
// a plain line's entry stays as it was unless it was refused: "profile"
// and "method" for a line with a profile, "autoReason" with auto,
// "snmpError" and "errorIndex" for any refusal, "failCause" when copy-table
// read one.
void addMethodFacts(nlohmann::ordered_json& entry, const SwitchRecord& record,
                    const save::Outcome* outcome) {
  // "profile" and "method" appear only for lines with a profile. "method" is null when no attempt
  // ended or when the outcome's method text is empty.
  if (!record.profile.empty()) {
    entry["profile"] = record.profile;
    entry["method"] = outcome != nullptr ? textOrNull(outcome->method) : nullptr;
  }
  // Without an ended outcome, none of the outcome keys are written.
  if (outcome == nullptr) return;
  if (!outcome->autoReason.empty()) entry["autoReason"] = outcome->autoReason;
  // "errorIndex" is written only together with a non-empty "snmpError" of a refusal.
  if (outcome->kind == save::OutcomeKind::kRefused && !outcome->snmpError.empty()) {
    entry["snmpError"] = outcome->snmpError;
    entry["errorIndex"] = outcome->errorIndex;
  }
  if (outcome->failCause) entry["failCause"] = *outcome->failCause;
}

}  // namespace

// Views into kOrder's string literals, which last for the whole program.
std::vector<std::string_view> outcomeNames() {
  return {kOrder.begin(), kOrder.end()};
}

// Precedence for a finished switch: no-file, then suspect, then the save's own kind name. A
// finished record with no outcome falls through to "not-started". In-flight and interrupted
// switches both read "interrupted".
std::string outcomeName(const SwitchRecord& record) {
  switch (record.state) {
    case SwitchState::kFinished:
      if (record.noFile) return "no-file";
      if (!record.suspect.empty()) return "suspect";
      if (record.outcome) return std::string(save::kindName(record.outcome->kind));
      break;
    case SwitchState::kInterrupted:
      return "interrupted";
    case SwitchState::kInFlight:
      return "interrupted";
    case SwitchState::kWaiting:
    case SwitchState::kNotStarted:
      break;
  }
  return "not-started";
}

// Checks run in the same order as outcomeName, so each name's text matches it. The kUnmaskedSecret
// reason points at the raw directory, while any other suspect reason names the kept file, fileName
// followed by kSuspectSuffix.
std::string outcomeText(const SwitchRecord& record) {
  if (record.state == SwitchState::kFinished && record.noFile) {
    return "Switch reported saved, but no file arrived";
  }
  if (record.state == SwitchState::kFinished && record.suspect == kUnmaskedSecret) {
    return "Configuration arrived but is suspect: " + record.suspect +
           "; kept in the raw directory only, the last good copy left in place";
  }
  if (record.state == SwitchState::kFinished && !record.suspect.empty()) {
    // The reason is the fleet's own text, with sizes: nothing from the
    // network.
    return "Configuration arrived but is suspect: " + record.suspect + "; kept as " +
           record.order.fileName + std::string(kSuspectSuffix) +
           ", the last good copy left in place";
  }
  // When the outcome's text is printed, only its trailing line ends are removed.
  if (record.state == SwitchState::kFinished && record.outcome) {
    // As its log line says: a line with a profile may have no community.
    if (!record.profile.empty() && record.outcome->kind == save::OutcomeKind::kRefused &&
        !record.outcome->snmpError.empty()) {
      return "Request refused: " + record.outcome->snmpError;
    }
    return std::string(withoutLineEnd(record.outcome->consoleText));
  }
  // In flight counts as interrupted here, as in outcomeName.
  if (record.state == SwitchState::kInterrupted || record.state == SwitchState::kInFlight) {
    return "Interrupted before the save ended";
  }
  // This text covers waiting, not-started and finished records without an outcome.
  return "Not started";
}

// Every other fact keeps its default, so this summary has no receiver, history, stale or state
// sections.
std::string summaryText(const std::vector<SwitchRecord>& records,
                        std::chrono::steady_clock::duration wallTime) {
  RunFacts facts;
  facts.wallTime = wallTime;
  return summaryText(records, facts);
}

std::string summaryText(const std::vector<SwitchRecord>& records, const RunFacts& facts) {
  const std::chrono::steady_clock::duration wallTime = facts.wallTime;
  // One slot per kOrder name, plus one for a name kOrder lacks.
  std::array<std::size_t, kOrder.size() + 1> counts{};
  for (const SwitchRecord& record : records) ++counts[rankOf(outcomeName(record))];
  // Every record not counted as "saved" is counted here, including those in the spare slot.
  const std::size_t notSaved = records.size() - counts[0];

  std::string text = "Summary: " + std::to_string(records.size()) +
                     (records.size() == 1 ? " switch, " : " switches, ") +
                     std::to_string(counts[0]) + " saved, " + std::to_string(notSaved) +
                     " not saved\n";
  for (std::size_t rank = 0; rank < kOrder.size(); ++rank) {
    // The "saved" line is always printed, even at 0. Every other outcome line appears only when
    // its count is non-zero.
    if (rank != 0 && counts[rank] == 0) continue;
    char line[64];
    // Names are padded to 15 columns, and the longest, "unknown-result", has 14 characters, so the
    // counts line up.
    std::snprintf(line, sizeof line, "  %-15s %zu\n", std::string(kOrder[rank]).c_str(),
                  counts[rank]);
    text += line;
  }
  if (notSaved != 0) {
    text += "Not saved:\n";
    // For each outcome from rank 1 on, the records are scanned again. Each group therefore keeps
    // inventory order, and the groups follow kOrder.
    for (std::size_t rank = 1; rank < kOrder.size(); ++rank) {
      if (counts[rank] == 0) continue;
      for (const SwitchRecord& record : records) {
        const std::string name = outcomeName(record);
        if (rankOf(name) != rank) continue;
        text += "  " + record.order.agent + " (" + record.order.fileName + "): " + name + ": " +
                outcomeText(record) + "\n";
        if (privacyHinted(record)) text += "    hint: " + std::string(kPrivacyHint) + "\n";
      }
    }
  }
  // Only a run with the receiver has these sections. Switches without an upload are skipped.
  if (facts.receiving) {
    text += "Received:\n";
    for (const SwitchRecord& record : records) {
      if (!record.upload) continue;
      const UploadFacts& upload = *record.upload;
      char line[160];
      // The size and block size use the exact-width printf macros. The SHA-256 text is appended
      // after the formatted part.
      std::snprintf(line, sizeof line,
                    ": %" PRIu64 " octets, %.3f s, block size %" PRIu32 ", sha256 ", upload.size,
                    secondsOf(upload.elapsed), upload.blockSize);
      text += "  " + record.order.agent + " (" + record.order.fileName + ")" + line +
              upload.sha256 + "\n";
      if (!upload.warning.empty()) text += "    warning: " + upload.warning + "\n";
    }
    // The per-peer lines are printed only when some write request was refused.
    if (facts.refusedUploads != 0) {
      text += "Refused write requests: " + std::to_string(facts.refusedUploads) + "\n";
      text += refusingPeersText(facts.refusalCounts);
    }
  }
  if (facts.history) {
    const HistoryFacts& history = *facts.history;
    // An error replaces both the changed list and the commit line, but the push line below is
    // still printed.
    if (!history.error.empty()) {
      text += "History not kept: " + history.error + "\n";
    } else {
      std::string changed;
      // Bounded by both sizes, so a changed vector shorter than the records lists only the
      // switches it covers.
      for (std::size_t index = 0; index < records.size() && index < history.changed.size();
           ++index) {
        if (history.changed[index])
          changed +=
              "  " + records[index].order.agent + " (" + records[index].order.fileName + ")\n";
      }
      text += changed.empty() ? "Changed since the last run: none\n"
                              : "Changed since the last run:\n" + changed;
      text += history.commit.empty() ? "History: no commit (nothing changed)\n"
                                     : "History: commit " + history.commit + "\n";
    }
    if (history.push) {
      const PushFacts& push = *history.push;
      const std::string where = push.remote + " (branch " + push.branch + ")";
      // A push error is reported first. pushed false without an error means there was no commit to
      // push.
      if (!push.error.empty()) {
        text += "History not pushed to " + where + ": " + printableText(push.error) + "\n";
      } else {
        text += push.pushed ? "History pushed to " + where + "\n"
                            : "History: nothing to push to " + where + " yet\n";
      }
    }
  }
  if (!facts.stateError.empty()) text += "State not kept: " + facts.stateError + "\n";
  if (facts.stale) {
    // staleAfter is printed exactly as it was given on the command line.
    const std::string title = "Stale (no good save for over " + facts.staleAfter + ")";
    if (facts.stale->empty()) {
      text += title + ": none\n";
    } else {
      text += title + ":\n";
      for (const std::string& agent : *facts.stale) text += "  " + agent + "\n";
    }
  }
  char wall[64];
  // The wall time is always the last line, to the millisecond.
  std::snprintf(wall, sizeof wall, "Wall time: %.3f s\n", secondsOf(wallTime));
  return text + wall;
}

nlohmann::ordered_json reportJson(const FleetOptions& options, const RunFacts& facts,
                                  const std::vector<SwitchRecord>& records,
                                  const std::vector<RefusedUpload>& refused) {
  // ordered_json keeps keys in insertion order, so the report reads in the order written here.
  nlohmann::ordered_json report;
  report["start"] = isoTime(facts.start);
  report["end"] = isoTime(facts.end);
  report["wallSeconds"] = secondsOf(facts.wallTime);
  report["interrupted"] = facts.interrupted;
  report["options"] = {
      {"inventory", options.inventory},
      {"tftpServer", options.tftpServer},
      {"parallel", options.parallel},
      {"parallelUsed", facts.parallelUsed},
      {"log", options.logPath.empty() ? nlohmann::ordered_json(nullptr)
                                      : nlohmann::ordered_json(options.logPath)},
      {"json", options.jsonPath.empty() ? nlohmann::ordered_json(nullptr)
                                        : nlohmann::ordered_json(options.jsonPath)},
      {"quiet", options.quiet},
      {"retries", options.retries},
  };
  // The profiles file appears by its path only when one was given. The receiver's options appear
  // only when a receive directory is set.
  if (!options.profilesPath.empty()) report["options"]["profiles"] = options.profilesPath;
  if (!options.receiveDir.empty()) {
    report["options"]["receive"] = options.receiveDir;
    report["options"]["git"] = options.git;
    report["options"]["listen"] = options.listenAddress;
    report["options"]["listenPort"] = options.listenPort;
    report["options"]["maxSize"] = options.maxSize;
    report["options"]["minSize"] = options.minSize;
    report["options"]["maxShrink"] = options.maxShrinkPercent;
    report["options"]["acceptShrink"] = options.acceptShrink;
    report["options"]["staleAfter"] = options.staleAfterText;
    report["options"]["raw"] = options.rawDir.empty() ? nlohmann::ordered_json(nullptr)
                                                      : nlohmann::ordered_json(options.rawDir);
    report["options"]["mask"] = options.maskRules.empty()
                                    ? nlohmann::ordered_json(nullptr)
                                    : nlohmann::ordered_json(options.maskRules);
    report["options"]["maskStrict"] = options.maskStrict;
  }
  // Every outcome name starts at 0, so an outcome no switch had still appears in the counts.
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  for (const std::string_view name : kOrder) {
    // Only the receiver tells a missing file apart.
    if (!receiverOnly(name) || facts.receiving) counts[std::string(name)] = 0;
  }
  nlohmann::ordered_json switches = nlohmann::ordered_json::array();
  for (const SwitchRecord& record : records) {
    const std::string name = outcomeName(record);
    counts[name] = counts[name].get<std::size_t>() + 1;
    // "result" is null unless the record finished with an outcome that holds a result.
    const bool ended = record.state == SwitchState::kFinished && record.outcome.has_value();
    nlohmann::ordered_json entry = {
        {"agent", record.order.agent},
        {"fileName", record.order.fileName},
        {"outcome", name},
        {"result", ended && record.outcome->result ? nlohmann::ordered_json(*record.outcome->result)
                                                   : nlohmann::ordered_json(nullptr)},
        {"text", outcomeText(record)},
        {"start", timeOrNull(record, record.started)},
        {"end", timeOrNull(record, record.ended)},
        {"polls", ended ? record.outcome->polls : 0},
    };
    entry["attempts"] = attemptsJson(record);
    // The outcome is handed on only when it ended, so addMethodFacts writes no outcome keys
    // otherwise.
    addMethodFacts(entry, record, ended ? &*record.outcome : nullptr);
    if (privacyHinted(record)) entry["hint"] = kPrivacyHint;
    // With the receiver, "upload" is null when no file arrived, and "uploadFailure" is null when
    // its text is empty.
    if (facts.receiving) {
      nlohmann::ordered_json upload = nullptr;
      if (record.upload) {
        upload = {{"size", record.upload->size},
                  {"sha256", record.upload->sha256},
                  {"seconds", secondsOf(record.upload->elapsed)},
                  {"blockSize", record.upload->blockSize},
                  {"netascii", record.upload->netascii}};
        if (!record.upload->warning.empty()) upload["warning"] = record.upload->warning;
      }
      entry["upload"] = std::move(upload);
      entry["uploadFailure"] = record.uploadFailure.empty()
                                   ? nlohmann::ordered_json(nullptr)
                                   : nlohmann::ordered_json(record.uploadFailure);
    }
    if (facts.history && facts.history->error.empty()) {
      // Each record pushes exactly one entry, so switches.size() is this record's index in the
      // inventory.
      const std::size_t index = switches.size();
      // A switch past the end of the changed vector reads false.
      entry["changed"] = index < facts.history->changed.size() && facts.history->changed[index];
    }
    switches.push_back(std::move(entry));
  }
  report["counts"] = std::move(counts);
  report["switches"] = std::move(switches);
  if (facts.receiving) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // The kept refusals, then perPeer in its own iteration order.
    for (const RefusedUpload& refusal : refused) {
      list.push_back(
          {{"peer", refusal.peer}, {"fileName", refusal.fileName}, {"reason", refusal.reason}});
    }
    nlohmann::ordered_json perPeer = nlohmann::ordered_json::array();
    for (const auto& [peer, refusals] : facts.refusalCounts.perPeer) {
      perPeer.push_back({{"peer", peer},
                         {"count", refusals.count},
                         {"fileName", refusals.fileName},
                         {"reason", refusals.reason}});
    }
    report["refusedUploads"] = {{"count", facts.refusedUploads},
                                {"kept", std::move(list)},
                                {"perPeer", std::move(perPeer)},
                                {"fromOtherPeers", facts.refusalCounts.fromOtherPeers}};
  }
  // "stale" and "history" appear only when those facts were gathered.
  if (facts.stale) report["stale"] = *facts.stale;
  if (facts.history) {
    report["history"] = {
        {"commit", facts.history->commit.empty() ? nlohmann::ordered_json(nullptr)
                                                 : nlohmann::ordered_json(facts.history->commit)},
        {"error", facts.history->error.empty() ? nlohmann::ordered_json(nullptr)
                                               : nlohmann::ordered_json(facts.history->error)}};
    if (const std::optional<PushFacts>& push = facts.history->push) {
      report["history"]["push"] = {
          {"remote", push->remote},
          {"branch", push->branch},
          {"pushed", push->pushed},
          {"error", push->error.empty() ? nlohmann::ordered_json(nullptr)
                                        : nlohmann::ordered_json(push->error)}};
    }
  }
  return report;
}

std::string progressText(const ProgressCounts& counts,
                         std::chrono::steady_clock::duration elapsed) {
  std::string eta = "--:--";
  // With nothing done yet, or more done than the total, the ETA stays "--:--". For example, 60 s
  // elapsed with 3 of 12 done gives 60 × 9 / 3 = 180 s, shown as "3:00".
  if (counts.done != 0 && counts.done <= counts.total) {
    // The pace so far, applied to what is left.
    const auto left = elapsed * static_cast<std::int64_t>(counts.total - counts.done) /
                      static_cast<std::int64_t>(counts.done);
    eta = clockText(left);
  }
  char text[160];
  // snprintf truncates a line longer than the buffer rather than overflowing it.
  std::snprintf(text, sizeof text,
                "%zu/%zu done, %zu saved, %zu failed, %zu in flight, %s elapsed, ETA %s",
                counts.done, counts.total, counts.saved, counts.failed, counts.inFlight,
                clockText(elapsed).c_str(), eta.c_str());
  return text;
}

std::string isoTime(WallClock::time_point when) {
  using namespace std::chrono;
  // Milliseconds are split into whole days and the milliseconds within the day. A negative
  // remainder is moved into the previous day, so -1 ms gives days -1 and inDay 86399999, which
  // prints as 23:59:59.999.
  const auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch()).count();
  std::int64_t days = sinceEpoch / 86'400'000;
  std::int64_t inDay = sinceEpoch % 86'400'000;
  if (inDay < 0) {
    inDay += 86'400'000;
    --days;
  }
  // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar),
  // after Howard Hinnant's days_from_civil inverse.
  const std::int64_t shifted = days + 719'468;
  // Floor division into 400-year eras of 146097 days each, so negative day counts land in the
  // right era.
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146'096) / 146'097;
  const std::int64_t dayOfEra = shifted - era * 146'097;
  // The corrections for 4-, 100- and 400-year leap days give a year of the era from 0 to 399.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months are counted from March, so February and its leap day fall at the end of the year. Each
  // group of five months holds 153 days.
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  // Index 10 and 11 are January and February, which belong to the next civil year. Day 0 traces to
  // era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306 and monthIndex 10, which gives day 1,
  // month 1 and year 369 + 1600 + 1.
  const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[128];
  std::snprintf(text, sizeof text,
                "%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02" PRId64 ":%02" PRId64 ":%02" PRId64
                ".%03" PRId64 "Z",
                year, month, day, inDay / 3'600'000, inDay / 60'000 % 60, inDay / 1000 % 60,
                inDay % 1000);
  return text;
}

}  // namespace cfgsnap::fleet
