/*
 * Runs the tftp-group save as a PDU state machine. start sends the SetRequest and replyEnded
 * judges its answer. An accepted set then alternates a pause timer with result polls until a
 * definite result or the polling bound ends the run. Every send opens the next channel and arms
 * the receive time-out, and a single timer_ serves both that time-out and the pause, told apart by
 * state_. Replies, channel failures and session refusals count only in an awaiting state and on
 * the current channel. finish marks the machine done, after which every event returns no actions.
 */
#include "save/tftp_group_method.h"

#include <limits>
#include <string>
#include <utility>

#include "save/outcome_text.h"
#include "save/save_requests.h"
#include "save/save_result.h"

namespace cfgsnap::save {

namespace {

// Stamped on every outcome by finish.
constexpr std::string_view kMethodName = "tftp-group";

// Overloads for std::visit: each type of value read as cfgsnap reads its text.
struct ResultReader {
  // NULL reads as 0, a definite result outside 2..21, so the run ends as kUnknownResult.
  std::optional<std::int32_t> operator()(const snmp::NullValue&) const { return 0; }
  std::optional<std::int32_t> operator()(std::int32_t number) const { return number; }
  std::optional<std::int32_t> operator()(const std::string& text) const {
    return readResultValue(text);
  }
  std::optional<std::int32_t> operator()(const snmp::OidValue& oid) const {
    return readResultValue(oid.dotted);
  }
  std::optional<std::int32_t> operator()(const snmp::IpAddressValue& address) const {
    return address.octets[0];
  }
  std::optional<std::int32_t> operator()(const snmp::UnsignedValue& number) const {
    return static_cast<std::int32_t>(number.value);
  }
  std::optional<std::int32_t> operator()(const snmp::Counter64Value& number) const {
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    // Values above the largest 32-bit integer are held at it, so they read as an unknown result.
    return static_cast<std::int32_t>(number.value > kLargest ? kLargest : number.value);
  }
  // These give no result, so pollEnded treats the poll as unanswered and polls again.
  std::optional<std::int32_t> operator()(snmp::ExceptionValue) const { return std::nullopt; }
  std::optional<std::int32_t> operator()(const snmp::OtherValue&) const { return std::nullopt; }
};

}  // namespace

std::string_view refusalName(std::int32_t errorStatus) {
  const std::string_view name = snmp::errorStatusName(errorStatus);
  // An error status that snmp::errorStatusName cannot name is reported as "unknownErrorStatus".
  return name.empty() ? std::string_view("unknownErrorStatus") : name;
}

std::optional<std::int32_t> resultValueOf(const snmp::PlainValue& value) {
  return std::visit(ResultReader{}, value);
}

// send increments channel_ before using it, so firstChannel 0 starts at -1 and the first request
// goes on channel 0.
TftpGroupMethod::TftpGroupMethod(SaveOrder order, SaveSettings settings, int firstChannel)
    : order_(std::move(order)), settings_(settings), channel_(firstChannel - 1) {}

snmp::PlainPdu TftpGroupMethod::setRequestPdu(const SaveOrder& order) {
  snmp::PlainPdu pdu;
  pdu.tag = snmp::kSetRequestTag;
  pdu.requestId = kSetRequestId;
  pdu.bindings = {
      {std::string(kTftpHostOid), order.tftpServer},
      {std::string(kTftpFileOid), order.fileName},
      {std::string(kTftpModuleOid), kModuleValue},
      {std::string(kTftpActionOid), kActionCopyUp},
  };
  return pdu;
}

snmp::PlainPdu TftpGroupMethod::pollPdu() {
  snmp::PlainPdu pdu;
  pdu.tag = snmp::kGetRequestTag;
  pdu.requestId = kPollRequestId;
  // No value: the binding goes out as NULL (RFC 1157 4.1.2).
  pdu.bindings = {{std::string(kTftpResultOid), snmp::NullValue{}}};
  return pdu;
}

bool TftpGroupMethod::done() const {
  return state_ == State::kDone;
}

bool TftpGroupMethod::awaitingReply() const {
  return state_ == State::kAwaitingSetReply || state_ == State::kAwaitingPollReply;
}

MethodActions TftpGroupMethod::start(TimePoint now) {
  if (state_ != State::kIdle) return {};
  // send moves the state to kAwaitingSetReply and arms the timer for now + receiveTimeout.
  return send(setRequestPdu(order_), State::kAwaitingSetReply, now);
}

MethodActions TftpGroupMethod::replyArrived(int channel, const snmp::PlainPdu& reply,
                                            TimePoint now) {
  // Only the newest channel's first reply counts: once it has come the state
  // has moved on, so later ones fall through here.
  if (!awaitingReply() || channel != channel_) return {};
  return replyEnded(&reply, now);
}

MethodActions TftpGroupMethod::channelFailed(int channel, TimePoint now) {
  if (!awaitingReply() || channel != channel_) return {};
  return replyEnded(nullptr, now);
}

MethodActions TftpGroupMethod::sessionRefused(int channel, std::string_view snmpError,
                                              TimePoint now) {
  if (!awaitingReply() || channel != channel_) return {};
  MethodActions actions;
  // A refusal during a poll still ends that poll, so each poll sent gets exactly one PollEnded.
  if (state_ == State::kAwaitingPollReply) actions.emplace_back(PollEnded{});
  Outcome outcome = outcomeOf(OutcomeKind::kRefused, std::nullopt, polls_);
  outcome.snmpError = std::string(snmpError);
  (void)now;
  return finish(std::move(actions), std::move(outcome));
}

MethodActions TftpGroupMethod::timerFired(TimePoint now) {
  // A call before the time asked for is early, or left over from a timer
  // that a later WakeAt replaced; either way it is not this timer.
  if (now < timer_) return {};
  switch (state_) {
    case State::kAwaitingSetReply:
    case State::kAwaitingPollReply:
      // The receive deadline passed with no reply, which counts the same as a failed channel.
      return replyEnded(nullptr, now);
    case State::kPausing:
      // Counted before the GetRequest goes out, so an outcome after the first poll reports 1.
      ++polls_;
      return send(pollPdu(), State::kAwaitingPollReply, now);
    case State::kIdle:
    case State::kDone:
      break;
  }
  return {};
}

MethodActions TftpGroupMethod::abandon(TimePoint /*now*/) {
  // Returns no actions, since this method created nothing on the switch; a request still under way
  // is simply dropped.
  state_ = State::kDone;
  return {};
}

MethodActions TftpGroupMethod::send(snmp::PlainPdu pdu, State awaiting, TimePoint now) {
  // Channel numbers only grow, so a reply arriving on an older channel no longer matches channel_
  // and is ignored.
  ++channel_;
  state_ = awaiting;
  // Replaces any pause deadline; the WakeAt below tells the driver the new time.
  timer_ = now + settings_.receiveTimeout;
  MethodActions actions;
  actions.emplace_back(SendPdu{channel_, std::move(pdu), true});
  actions.emplace_back(WakeAt{timer_});
  return actions;
}

MethodActions TftpGroupMethod::replyEnded(const snmp::PlainPdu* reply, TimePoint now) {
  if (state_ == State::kAwaitingPollReply) return pollEnded(reply, now);
  // An answer to some other request is no answer to this one.
  if (reply == nullptr || reply->requestId != kSetRequestId) {
    return finish({}, outcomeOf(OutcomeKind::kNoAnswer, std::nullopt, polls_));
  }
  if (reply->errorStatus != snmp::kNoError) {
    Outcome outcome = outcomeOf(OutcomeKind::kRefused, std::nullopt, polls_);
    outcome.snmpError = std::string(refusalName(reply->errorStatus));
    outcome.errorIndex = reply->errorIndex;
    return finish({}, std::move(outcome));
  }
  // The polling bound is measured from here, the moment of acceptance, not from start.
  accepted_ = now;
  return pause(now);
}

MethodActions TftpGroupMethod::pollEnded(const snmp::PlainPdu* reply, TimePoint now) {
  MethodActions actions;
  actions.emplace_back(PollEnded{});
  // Reset first, so a missing or unusable reply leaves it false and the bound ends as
  // kNotConfirmed.
  lastPollInProgress_ = false;
  if (reply != nullptr && reply->requestId == kPollRequestId &&
      reply->errorStatus == snmp::kNoError) {
    // A reply without a binding reads as cfgsnap has always read it: 0.
    const std::optional<std::int32_t> result =
        reply->bindings.empty() ? std::optional<std::int32_t>(0)
                                : resultValueOf(reply->bindings.front().value);
    if (result && *result != kResultInProgress) {
      OutcomeKind kind = OutcomeKind::kUnknownResult;
      if (*result == kResultSaved) {
        kind = OutcomeKind::kSaved;
      } else if (isKnownResult(*result)) {
        kind = OutcomeKind::kFailed;
      }
      return finish(std::move(actions), outcomeOf(kind, result, polls_));
    }
    // True only when the switch said 1. If a poll that said 1 is followed by a time-out, the flag
    // drops to false.
    lastPollInProgress_ = result.has_value();
  }
  // The bound is checked only when a poll has ended, so a poll under way
  // always gets its full time-out.
  if (now - accepted_ >= settings_.pollingBound) {
    return finish(std::move(actions),
                  outcomeOf(lastPollInProgress_ ? OutcomeKind::kInProgress
                                                : OutcomeKind::kNotConfirmed,
                            std::nullopt, polls_));
  }
  // The pause's WakeAt follows PollEnded, so the driver reports the poll before it waits.
  for (MethodAction& action : pause(now)) actions.push_back(std::move(action));
  return actions;
}

MethodActions TftpGroupMethod::pause(TimePoint now) {
  state_ = State::kPausing;
  timer_ = now + settings_.pause;
  MethodActions actions;
  actions.emplace_back(WakeAt{timer_});
  return actions;
}

MethodActions TftpGroupMethod::finish(MethodActions actions, Outcome outcome) {
  // Actions passed in, such as PollEnded, stay ahead of MethodDone.
  state_ = State::kDone;
  outcome.method = kMethodName;
  actions.emplace_back(MethodDone{std::move(outcome)});
  return actions;
}

}  // namespace cfgsnap::save
