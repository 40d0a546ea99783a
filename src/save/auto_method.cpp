/*
 * Runs the copy-table save first and, when the agent's refusal of its createAndGo says the table
 * is not there, replaces it with a TFTP-group save on the channels that follow. Every event goes
 * to the copy-table machine until group_ is set, and to the group from then on. Copy-table's
 * actions pass through afterTable, which either stamps the reason on its MethodDone or swaps that
 * Done for the group's first actions. The group's actions pass through afterGroup, which stamps
 * the fallback reason.
 */
#include "save/auto_method.h"

#include <utility>

namespace cfgsnap::save {

namespace {

// Whether a refusal of the createAndGo says the switch has no usable table.
bool tableMissing(const CreateRefusal& refusal) {
  // Only these statuses suggest a missing table; any other status, such as noAccess, ends the run
  // as copy-table's.
  const bool missingStatus = refusal.errorStatus == snmp::kNoSuchName ||
                             refusal.errorStatus == snmp::kNotWritable ||
                             refusal.errorStatus == snmp::kNoCreation;
  // A refusal at the address-type or address binding points at the address rather than the table,
  // so it does not count as missing.
  const bool addressColumn =
      refusal.column == kColumnServerAddressType || refusal.column == kColumnServerAddress;
  return missingStatus && !addressColumn;
}

}  // namespace

// Members are built in declaration order, so order_ copies the order before table_ moves from it.
AutoMethod::AutoMethod(SaveOrder order, SaveSettings settings, MethodParameters parameters)
    : order_(order), settings_(settings), table_(std::move(order), settings, std::move(parameters)) {}

bool AutoMethod::done() const {
  return group_ ? group_->done() : table_.done();
}

MethodActions AutoMethod::start(TimePoint now) {
  if (group_) return {};
  return afterTable(table_.start(now), now);
}

MethodActions AutoMethod::replyArrived(int channel, const snmp::PlainPdu& reply, TimePoint now) {
  if (group_) return afterGroup(group_->replyArrived(channel, reply, now));
  return afterTable(table_.replyArrived(channel, reply, now), now);
}

MethodActions AutoMethod::channelFailed(int channel, TimePoint now) {
  if (group_) return afterGroup(group_->channelFailed(channel, now));
  return afterTable(table_.channelFailed(channel, now), now);
}

MethodActions AutoMethod::sessionRefused(int channel, std::string_view snmpError, TimePoint now) {
  if (group_) return afterGroup(group_->sessionRefused(channel, snmpError, now));
  return afterTable(table_.sessionRefused(channel, snmpError, now), now);
}

MethodActions AutoMethod::timerFired(TimePoint now) {
  if (group_) return afterGroup(group_->timerFired(now));
  return afterTable(table_.timerFired(now), now);
}

MethodActions AutoMethod::abandon(TimePoint now) {
  if (group_) return group_->abandon(now);
  return table_.abandon(now);
}

MethodActions AutoMethod::afterTable(MethodActions actions, TimePoint now) {
  if (actions.empty()) return actions;
  // finish puts MethodDone last, so only the last action can end copy-table's run.
  auto* done = std::get_if<MethodDone>(&actions.back());
  if (done == nullptr) return actions;
  Outcome& outcome = done->outcome;
  const std::optional<CreateRefusal>& refusal = table_.createRefusal();
  if (refusal && tableMissing(*refusal)) {
    // The destroy before the Done stays. The group starts one channel past it: create on 0 and
    // destroy on 1 put the group's start on 2.
    actions.pop_back();
    group_ = std::make_unique<TftpGroupMethod>(order_, settings_, table_.nextChannel());
    for (MethodAction& action : group_->start(now)) actions.push_back(std::move(action));
    return actions;
  }
  if (refusal) {
    outcome.autoReason = kAutoTableRefused;
  } else if (table_.createAnswered()) {
    outcome.autoReason = kAutoTableAccepted;
  } else {
    // Not answered, or refused by the session before the agent saw it.
    outcome.autoReason =
        outcome.kind == OutcomeKind::kRefused ? kAutoTableRefused : kAutoTableSilent;
  }
  return actions;
}

MethodActions AutoMethod::afterGroup(MethodActions actions) const {
  if (!actions.empty()) {
    if (auto* done = std::get_if<MethodDone>(&actions.back())) done->outcome.autoReason = kAutoFellBack;
  }
  return actions;
}

}  // namespace cfgsnap::save
