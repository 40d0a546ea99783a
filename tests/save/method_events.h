// method_events.h: tables of events for the save methods. Each row feeds a
// SaveMethod a sequence of events at given times and lists, per event, the
// actions it must answer with, written as short texts:
//
//   "send K NAME"            SendPdu on channel K; NAME says which request
//                            (pduName); " noreply" follows when
//                            expectReply is false
//   "wake T"                 WakeAt, T milliseconds after the start
//   "dot"                    PollEnded
//   "done KIND RESULT polls=N[ ERROR@INDEX][ cause=C]"
//                            MethodDone (RESULT "-" when there is none)
//
// An answer event replies on channel K to the request sent there: a
// Response with its request-id, the given error-status and error-index, and
// its bindings, each value replaced by the answer's value when it has one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "save/save_method.h"
#include "snmp/plain_pdu.h"

namespace cfgsnap::save::testing {

inline const TimePoint kT0 = TimePoint{} + std::chrono::hours(1000);

inline TimePoint at(std::int64_t ms) {
  return kT0 + std::chrono::milliseconds(ms);
}

struct Answer {
  std::int32_t errorStatus = 0;
  std::int32_t errorIndex = 0;
  std::optional<snmp::PlainValue> value;
};

struct MethodEvent {
  enum class Type { kStart, kAnswer, kReply, kFailed, kSessionRefused, kTimer, kAbandon } type;
  std::int64_t ms = 0;
  int channel = 0;
  Answer answer;
  snmp::PlainPdu reply;  // kReply: sent as it is.
  std::string verdict;   // kSessionRefused.
  std::vector<std::string> expected;
};

MethodEvent start(std::int64_t ms, std::vector<std::string> expected);
MethodEvent answer(int channel, std::int64_t ms, Answer answer, std::vector<std::string> expected);
MethodEvent reply(int channel, std::int64_t ms, snmp::PlainPdu pdu,
                  std::vector<std::string> expected);
MethodEvent failed(int channel, std::int64_t ms, std::vector<std::string> expected);
MethodEvent refusedBySession(int channel, std::int64_t ms, std::string verdict,
                             std::vector<std::string> expected);
MethodEvent timer(std::int64_t ms, std::vector<std::string> expected);
MethodEvent abandon(std::int64_t ms, std::vector<std::string> expected);

std::vector<MethodEvent> plus(std::vector<MethodEvent> head, std::vector<MethodEvent> tail);

// Answers with error-status 0 and, if given, this value.
Answer accept();
Answer value(snmp::PlainValue value);
Answer refuse(std::int32_t errorStatus, std::int32_t errorIndex);

// Which request a PDU is: "SET" and "POLL" (the TFTP group's), "create"
// and "create5" (copy-table's createAndGo with columns 15/16 or 5),
// "state" and "cause" (GetRequests of columns 10 and 13), "destroy", or
// "other".
std::string pduName(const snmp::PlainPdu& pdu);

struct MethodRow {
  std::string name;
  std::vector<MethodEvent> events;
};

// What a row did: the Done's outcome, if one came, and every PDU sent.
struct RowResult {
  std::optional<Outcome> outcome;
  std::vector<SendPdu> sent;
};

// Runs the row on the machine, checking each event's actions and that the
// machine is done exactly once it has given Done or been abandoned.
RowResult runRow(SaveMethod& machine, const MethodRow& row);

}  // namespace cfgsnap::save::testing
