#include "save/save_procedure.h"

#include <utility>

#include "save/outcome_text.h"
#include "save/save_requests.h"
#include "save/save_result.h"
#include "snmp/message.h"
#include "snmp/message_decoder.h"

namespace cfgsnap::save {

SaveProcedure::SaveProcedure(SaveOrder order, SaveSettings settings)
    : order_(std::move(order)),
      settings_(settings),
      // Both requests are fixed for the whole run, so they are encoded once.
      setRequest_(encodeSetRequest(order_)),
      poll_(encodePoll(order_.community)) {}

bool SaveProcedure::done() const {
  return state_ == State::kDone;
}

const SaveOrder& SaveProcedure::order() const {
  return order_;
}

bool SaveProcedure::awaitingReply() const {
  return state_ == State::kAwaitingSetReply || state_ == State::kAwaitingPollReply;
}

Actions SaveProcedure::start(TimePoint now) {
  if (state_ != State::kIdle) return {};
  return send(setRequest_, State::kAwaitingSetReply, now);
}

Actions SaveProcedure::datagramArrived(int channel, std::span<const std::uint8_t> octets,
                                       TimePoint now) {
  // Only the newest channel's first datagram is its reply: once it has come
  // the state has moved on, so later ones fall through here.
  if (!awaitingReply() || channel != channel_) return {};
  const std::unique_ptr<snmp::SnmpMessage> reply = snmp::MessageDecoder(octets).release();
  return replyEnded(reply.get(), now);
}

Actions SaveProcedure::channelFailed(int channel, TimePoint now) {
  if (!awaitingReply() || channel != channel_) return {};
  return replyEnded(nullptr, now);
}

Actions SaveProcedure::timerFired(TimePoint now) {
  // A call before the time asked for is early, or left over from a timer
  // that a later WakeAt replaced; either way it is not this timer.
  if (now < timer_) return {};
  switch (state_) {
    case State::kAwaitingSetReply:
    case State::kAwaitingPollReply:
      return replyEnded(nullptr, now);
    case State::kPausing:
      ++polls_;
      return send(poll_, State::kAwaitingPollReply, now);
    case State::kIdle:
    case State::kDone:
      break;
  }
  return {};
}

Actions SaveProcedure::send(const std::vector<std::uint8_t>& octets, State awaiting,
                            TimePoint now) {
  ++channel_;
  state_ = awaiting;
  timer_ = now + settings_.receiveTimeout;
  Actions actions;
  actions.emplace_back(SendRequest{channel_, octets});
  actions.emplace_back(WakeAt{timer_});
  return actions;
}

Actions SaveProcedure::replyEnded(const snmp::SnmpMessage* reply, TimePoint now) {
  if (state_ == State::kAwaitingPollReply) return pollEnded(reply, now);
  // An answer to some other request is no answer to this one.
  if (reply == nullptr || reply->requestId() != kSetRequestId) {
    return finish({}, OutcomeKind::kNoAnswer, std::nullopt);
  }
  if (reply->errorStatus() != 0) return finish({}, OutcomeKind::kRefused, std::nullopt);
  accepted_ = now;
  return pause(now);
}

Actions SaveProcedure::pollEnded(const snmp::SnmpMessage* reply, TimePoint now) {
  Actions actions;
  actions.emplace_back(PollEnded{});
  lastPollInProgress_ = false;
  if (reply != nullptr && reply->requestId() == kPollRequestId && reply->errorStatus() == 0) {
    const std::int32_t result = readResultValue(reply->valueText(1));
    if (result != kResultInProgress) {
      OutcomeKind kind = OutcomeKind::kUnknownResult;
      if (result == kResultSaved) {
        kind = OutcomeKind::kSaved;
      } else if (isKnownResult(result)) {
        kind = OutcomeKind::kFailed;
      }
      return finish(std::move(actions), kind, result);
    }
    lastPollInProgress_ = true;
  }
  // The bound is checked only when a poll has ended, so a poll under way
  // always gets its full time-out.
  if (now - accepted_ >= settings_.pollingBound) {
    return finish(std::move(actions),
                  lastPollInProgress_ ? OutcomeKind::kInProgress : OutcomeKind::kNotConfirmed,
                  std::nullopt);
  }
  for (Action& action : pause(now)) actions.push_back(std::move(action));
  return actions;
}

Actions SaveProcedure::pause(TimePoint now) {
  state_ = State::kPausing;
  timer_ = now + settings_.pause;
  Actions actions;
  actions.emplace_back(WakeAt{timer_});
  return actions;
}

Actions SaveProcedure::finish(Actions actions, OutcomeKind kind,
                              std::optional<std::int32_t> result) {
  state_ = State::kDone;
  actions.emplace_back(Done{outcomeOf(kind, result, polls_)});
  return actions;
}

}  // namespace cfgsnap::save
