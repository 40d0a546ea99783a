/*
 * Provides the driver behind the event tables: builders for each kind of MethodEvent and Answer, a
 * classifier that names a PDU by its tag and bindings, and runRow, which feeds the events in order
 * to a SaveMethod. runRow renders each returned action as a short line and compares the lines with
 * the event's expected list. It keeps the last PDU sent on each channel so that answers can echo
 * it, and it collects all sends and the final outcome for the tests.
 */
#include "save/method_events.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "save/copy_table_method.h"
#include "save/outcome_text.h"
#include "save/save_requests.h"

namespace cfgsnap::save::testing {

namespace {

// Send lines give the channel, the PDU name and noreply when no reply is awaited. Wake lines give
// milliseconds since kT0, and PollEnded renders as dot. Done lines give the kind, the result or -,
// the poll count, then error@index and the cause when present, e.g. done failed 4 polls=1 cause=3.
std::string render(const MethodAction& action) {
  if (const auto* send = std::get_if<SendPdu>(&action)) {
    return "send " + std::to_string(send->channel) + " " + pduName(send->pdu) +
           (send->expectReply ? "" : " noreply");
  }
  if (const auto* wake = std::get_if<WakeAt>(&action)) {
    return "wake " + std::to_string(
                         std::chrono::duration_cast<std::chrono::milliseconds>(wake->when - kT0)
                             .count());
  }
  if (std::holds_alternative<PollEnded>(action)) return "dot";
  const Outcome& outcome = std::get<MethodDone>(action).outcome;
  std::string text = "done " + std::string(kindName(outcome.kind)) + " " +
                     (outcome.result ? std::to_string(*outcome.result) : "-") +
                     " polls=" + std::to_string(outcome.polls);
  if (!outcome.snmpError.empty()) {
    text += " " + outcome.snmpError + "@" + std::to_string(outcome.errorIndex);
  }
  if (outcome.failCause) text += " cause=" + std::to_string(*outcome.failCause);
  return text;
}

// True only for OIDs under that column of the copy table; the trailing dot keeps column 1 from
// also matching columns 14, 15 or 16.
bool isColumn(const std::string& oid, int column) {
  const std::string head = std::string(kCopyTableOid) + "." + std::to_string(column) + ".";
  return oid.starts_with(head);
}

}  // namespace

// Each builder fills the aggregate in field order: type, time, channel, answer, reply PDU, session
// verdict, expected lines. start, timer and abandon always use channel 0.
MethodEvent start(std::int64_t ms, std::vector<std::string> expected) {
  return {MethodEvent::Type::kStart, ms, 0, {}, {}, {}, std::move(expected)};
}
MethodEvent answer(int channel, std::int64_t ms, Answer a, std::vector<std::string> expected) {
  return {MethodEvent::Type::kAnswer, ms, channel, std::move(a), {}, {}, std::move(expected)};
}
MethodEvent reply(int channel, std::int64_t ms, snmp::PlainPdu pdu,
                  std::vector<std::string> expected) {
  return {MethodEvent::Type::kReply, ms, channel, {}, std::move(pdu), {}, std::move(expected)};
}
MethodEvent failed(int channel, std::int64_t ms, std::vector<std::string> expected) {
  return {MethodEvent::Type::kFailed, ms, channel, {}, {}, {}, std::move(expected)};
}
MethodEvent refusedBySession(int channel, std::int64_t ms, std::string verdict,
                             std::vector<std::string> expected) {
  return {MethodEvent::Type::kSessionRefused, ms,         channel, {}, {}, std::move(verdict),
          std::move(expected)};
}
MethodEvent timer(std::int64_t ms, std::vector<std::string> expected) {
  return {MethodEvent::Type::kTimer, ms, 0, {}, {}, {}, std::move(expected)};
}
MethodEvent abandon(std::int64_t ms, std::vector<std::string> expected) {
  return {MethodEvent::Type::kAbandon, ms, 0, {}, {}, {}, std::move(expected)};
}

std::vector<MethodEvent> plus(std::vector<MethodEvent> head, std::vector<MethodEvent> tail) {
  for (MethodEvent& event : tail) head.push_back(std::move(event));
  return head;
}

Answer accept() {
  return {};
}
// Zero status and index; runRow writes v into every binding of the echoed request.
Answer value(snmp::PlainValue v) {
  return {0, 0, std::move(v)};
}
Answer refuse(std::int32_t errorStatus, std::int32_t errorIndex) {
  // No value, so the echoed bindings keep the values the request carried.
  return {errorStatus, errorIndex, std::nullopt};
}

// SET and POLL name the TFTP group's requests. A SetRequest whose first binding is in the protocol
// column is create with 7 bindings or create5 with 6. A lone row-status set to kRowDestroy is
// destroy, and a lone GET of the state or fail-cause column is state or cause. Anything else,
// including a PDU with no bindings, is other.
std::string pduName(const snmp::PlainPdu& pdu) {
  if (pdu.bindings.empty()) return "other";
  const std::string& first = pdu.bindings.front().oid;
  if (pdu.tag == snmp::kSetRequestTag && first == kTftpHostOid) return "SET";
  if (pdu.tag == snmp::kGetRequestTag && first == kTftpResultOid) return "POLL";
  if (pdu.tag == snmp::kSetRequestTag && isColumn(first, kColumnProtocol)) {
    if (pdu.bindings.size() == 7) return "create";
    if (pdu.bindings.size() == 6) return "create5";
  }
  if (pdu.tag == snmp::kSetRequestTag && pdu.bindings.size() == 1 &&
      isColumn(first, kColumnRowStatus) &&
      pdu.bindings.front().value == snmp::PlainValue(kRowDestroy)) {
    return "destroy";
  }
  if (pdu.tag == snmp::kGetRequestTag && pdu.bindings.size() == 1) {
    if (isColumn(first, kColumnState)) return "state";
    if (isColumn(first, kColumnFailCause)) return "cause";
  }
  return "other";
}

// Makes one method call per event, in order. After each call it checks the rendered actions and
// that done() is true exactly when an outcome has been seen or an abandon sent.
RowResult runRow(SaveMethod& machine, const MethodRow& row) {
  RowResult result;
  // Last request sent on each channel; answers are built from it so that their request id and OIDs
  // match it.
  std::map<int, snmp::PlainPdu> requests;
  bool abandoned = false;
  for (std::size_t i = 0; i < row.events.size(); ++i) {
    const MethodEvent& event = row.events[i];
    SCOPED_TRACE("event " + std::to_string(i) + " at " + std::to_string(event.ms));
    MethodActions actions;
    switch (event.type) {
      case MethodEvent::Type::kStart:
        actions = machine.start(at(event.ms));
        break;
      case MethodEvent::Type::kAnswer: {
        snmp::PlainPdu response;
        const auto request = requests.find(event.channel);
        // With no request on that channel, the response starts as a default PDU with no bindings.
        if (request != requests.end()) response = request->second;
        response.tag = snmp::kResponseTag;
        response.errorStatus = event.answer.errorStatus;
        response.errorIndex = event.answer.errorIndex;
        if (event.answer.value) {
          // Every binding gets the same value, so one Answer serves both single-binding polls and
          // the multi-binding create.
          for (snmp::PlainBinding& binding : response.bindings) binding.value = *event.answer.value;
        }
        actions = machine.replyArrived(event.channel, response, at(event.ms));
        break;
      }
      case MethodEvent::Type::kReply:
        actions = machine.replyArrived(event.channel, event.reply, at(event.ms));
        break;
      case MethodEvent::Type::kFailed:
        actions = machine.channelFailed(event.channel, at(event.ms));
        break;
      case MethodEvent::Type::kSessionRefused:
        actions = machine.sessionRefused(event.channel, event.verdict, at(event.ms));
        break;
      case MethodEvent::Type::kTimer:
        actions = machine.timerFired(at(event.ms));
        break;
      case MethodEvent::Type::kAbandon:
        actions = machine.abandon(at(event.ms));
        // This stays set for the rest of the row, so done() must stay true after any abandon.
        abandoned = true;
        break;
    }
    std::vector<std::string> got;
    for (const MethodAction& action : actions) {
      got.push_back(render(action));
      if (const auto* send = std::get_if<SendPdu>(&action)) {
        // A newer send on a channel replaces the older one as the request that later answers echo.
        requests[send->channel] = send->pdu;
        result.sent.push_back(*send);
      }
      // A later MethodDone in the same row would replace the stored outcome.
      if (const auto* done = std::get_if<MethodDone>(&action)) result.outcome = done->outcome;
    }
    EXPECT_EQ(got, event.expected);
    EXPECT_EQ(machine.done(), result.outcome.has_value() || abandoned);
  }
  return result;
}

}  // namespace cfgsnap::save::testing
