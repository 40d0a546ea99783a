/*
 * Turns the save methods' outcome kinds into fixed console and log texts and builds log lines from
 * them. outcomeOf picks the texts by kind, and for the saved, failed and unknown-result kinds by
 * the TFTP group's result code. copyTableOutcomeOf builds on outcomeOf for the copy-table: a
 * failure's text comes from the fail cause, and result holds the table's state. logLine and
 * profileLogLine format one dated line per switch from an Outcome.
 */
#include "save/outcome_text.h"

#include "save/save_result.h"

namespace cfgsnap::save {

namespace {

struct FixedTexts {
  std::string_view console;
  std::string_view logEnding;
};

// Four kinds have fixed texts; the other three take theirs from the result code.
FixedTexts textsOf(OutcomeKind kind, std::optional<std::int32_t> result) {
  switch (kind) {
    case OutcomeKind::kNoAnswer:
      return {kNoAnswerTexts.console, kNoAnswerTexts.logEnding};
    case OutcomeKind::kRefused:
      return {kRefusedTexts.console, kRefusedTexts.logEnding};
    case OutcomeKind::kInProgress:
      return {kStillInProgressTexts.console, kStillInProgressTexts.logEnding};
    case OutcomeKind::kNotConfirmed:
      return {kNotConfirmedTexts.console, kNotConfirmedTexts.logEnding};
    case OutcomeKind::kSaved:
    case OutcomeKind::kFailed:
    case OutcomeKind::kUnknownResult:
      break;
  }
  // A saved outcome without a result uses kResultSaved; a failed or unknown one without a result
  // falls back to 0.
  const ResultTexts texts =
      resultTexts(result.value_or(kind == OutcomeKind::kSaved ? kResultSaved : 0));
  return {texts.console, texts.logEnding};
}

}  // namespace

Outcome outcomeOf(OutcomeKind kind, std::optional<std::int32_t> result, int polls) {
  const FixedTexts texts = textsOf(kind, result);
  Outcome outcome;
  outcome.kind = kind;
  outcome.result = result;
  outcome.consoleText = texts.console;
  outcome.logEnding = texts.logEnding;
  outcome.polls = polls;
  return outcome;
}

Outcome copyTableOutcomeOf(OutcomeKind kind, std::optional<std::int32_t> state,
                           std::optional<std::int32_t> failCause, int polls) {
  Outcome outcome;
  switch (kind) {
    case OutcomeKind::kSaved:
      // The texts come from the TFTP group's saved code, while result is replaced by the state
      // below.
      outcome = outcomeOf(kind, kResultSaved, polls);
      break;
    case OutcomeKind::kUnknownResult:
      // 0 is no result of the TFTP group's and so has the unknown texts.
      outcome = outcomeOf(kind, 0, polls);
      break;
    case OutcomeKind::kFailed: {
      outcome = outcomeOf(kind, std::nullopt, polls);
      // The failure's text comes from the fail cause, not from a result code.
      const ResultTexts texts = failCauseTexts(failCause);
      outcome.consoleText = texts.console;
      outcome.logEnding = texts.logEnding;
      outcome.failCause = failCause;
      break;
    }
    case OutcomeKind::kRefused:
    case OutcomeKind::kNoAnswer:
    case OutcomeKind::kInProgress:
    case OutcomeKind::kNotConfirmed:
      outcome = outcomeOf(kind, std::nullopt, polls);
      break;
  }
  // result becomes the table's state, such as 3 for successful, or stays empty, replacing whatever
  // outcomeOf set for its texts.
  outcome.result = state;
  return outcome;
}

std::string logLine(const SaveOrder& order, std::string_view dateText, std::string_view timeText,
                    const Outcome& outcome) {
  std::string line;
  // Every line starts with the date, the time, "Switch" and the agent.
  line.append(dateText).append(" ").append(timeText).append(" Switch ").append(order.agent);
  line.append(" ");
  switch (outcome.kind) {
    case OutcomeKind::kNoAnswer:
    case OutcomeKind::kRefused:
      line.append(outcome.logEnding);
      break;
    case OutcomeKind::kSaved:
      // A saved line reads like "... Switch A <ending> to TFTP server S as F".
      line.append(outcome.logEnding)
          .append(" to TFTP server ")
          .append(order.tftpServer)
          .append(" as ")
          .append(order.fileName);
      break;
    case OutcomeKind::kFailed:
    case OutcomeKind::kUnknownResult:
    case OutcomeKind::kInProgress:
    case OutcomeKind::kNotConfirmed:
      line.append("attempt to save config to TFTP server ")
          .append(order.tftpServer)
          .append(" as ")
          .append(order.fileName)
          .append(": ")
          .append(outcome.logEnding);
      break;
  }
  line.append("\n");
  return line;
}

std::string profileLogLine(const SaveOrder& order, std::string_view dateText,
                           std::string_view timeText, const Outcome& outcome) {
  // Only a refusal is written differently, with the SNMP error text in place of the fixed ending.
  if (outcome.kind != OutcomeKind::kRefused) return logLine(order, dateText, timeText, outcome);
  std::string line;
  line.append(dateText).append(" ").append(timeText).append(" Switch ").append(order.agent);
  line.append(" request refused: ").append(outcome.snmpError).append("\n");
  return line;
}

std::string_view kindName(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::kSaved:
      return "saved";
    case OutcomeKind::kRefused:
      return "refused";
    case OutcomeKind::kNoAnswer:
      return "no-answer";
    case OutcomeKind::kFailed:
      return "failed";
    case OutcomeKind::kUnknownResult:
      return "unknown-result";
    case OutcomeKind::kInProgress:
      return "in-progress";
    case OutcomeKind::kNotConfirmed:
      return "not-confirmed";
  }
  // Reached only for a value outside the enumerators.
  return "no-answer";
}

}  // namespace cfgsnap::save
