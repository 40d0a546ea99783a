/*
 * Drives one config-copy-table save as a state machine that returns actions (PDUs to send, wake-up
 * times, PollEnded, MethodDone) and sends nothing itself. The state goes from idle to awaiting the
 * createAndGo's reply. It then alternates between pausing and awaiting a poll reply, may take one
 * fail-cause get, and ends in kDone. Each request takes a new channel and a new request-id, and
 * only a Response on the current channel with the current request-id is read. finish ends every
 * run except an abandoned one; it adds the destroy where the row may exist and stamps the method
 * name.
 */
#include "save/copy_table_method.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "save/outcome_text.h"
#include "save/save_requests.h"
#include "save/tftp_group_method.h"

namespace cfgsnap::save {

namespace {

constexpr std::string_view kMethodName = "copy-table";
// Request-ids wrap within 1..kLargestRow, so they stay positive 32-bit values.
constexpr std::int32_t kLargestRow = std::numeric_limits<std::int32_t>::max();

// The createAndGo's columns, in the order of its bindings.
constexpr std::array<int, 7> kCreateColumns = {
    kColumnProtocol,          kColumnSourceType, kColumnDestinationType, kColumnServerAddressType,
    kColumnServerAddress,     kColumnFileName,   kColumnRowStatus};
// The same order as kCreateColumns, with column 5 in place of 15 and 16.
constexpr std::array<int, 6> kCreateColumnsWith5 = {kColumnProtocol,        kColumnSourceType,
                                                    kColumnDestinationType, kColumnServerAddressV4,
                                                    kColumnFileName,        kColumnRowStatus};

// The column a 1-based error-index points at, 0 when it points at none.
template <std::size_t N>
int columnAt(const std::array<int, N>& columns, std::int32_t errorIndex) {
  // Index 0 (no binding blamed) gives 0, which matches no column, and so does an index past the
  // list, such as 8 for the seven-binding createAndGo.
  if (errorIndex < 1 || static_cast<std::size_t>(errorIndex) > N) return 0;
  return columns[static_cast<std::size_t>(errorIndex) - 1];
}

// How an agent refuses a column it does not have, or a value of a type it
// does not take there: the agent wants column 5 instead of 15 and 16.
bool refusesColumn(std::int32_t errorStatus) {
  // Unlike auto's test for a missing table, wrongType here also leads to the column-5 retry.
  return errorStatus == snmp::kNoSuchName || errorStatus == snmp::kNotWritable ||
         errorStatus == snmp::kNoCreation || errorStatus == snmp::kWrongType;
}

}  // namespace

std::string copyTableOid(int column, std::int32_t row) {
  return std::string(kCopyTableOid) + "." + std::to_string(column) + "." + std::to_string(row);
}

// channel_ starts one below firstChannel because send and appendDestroy increment it before use;
// with the default 0, the createAndGo goes on channel 0.
CopyTableMethod::CopyTableMethod(SaveOrder order, SaveSettings settings,
                                 MethodParameters parameters, int firstChannel)
    : order_(std::move(order)),
      settings_(settings),
      parameters_(std::move(parameters)),
      channel_(firstChannel - 1) {}

bool CopyTableMethod::done() const {
  return state_ == State::kDone;
}

bool CopyTableMethod::awaitingReply() const {
  return state_ == State::kAwaitingCreateReply || state_ == State::kAwaitingPollReply ||
         state_ == State::kAwaitingFailCauseReply;
}

std::int32_t CopyTableMethod::nextRequestId() {
  // Counted up from the row index, which is fresh per switch and run, and
  // wrapped within 1..2^31-1; a run sends a few hundred requests at most.
  for (;;) {
    // 64-bit arithmetic keeps rowIndex - 1 + count from overflowing. Row 7 gives ids 7, 8, 9 and
    // so on; row 2147483647 gives 2147483647, then 1, then 2.
    const std::int64_t id = 1 + (static_cast<std::int64_t>(parameters_.rowIndex) - 1 +
                                 requestCount_++) %
                                    kLargestRow;
    // When an id equals one of the TFTP group's two fixed ids, the loop takes the next count
    // instead.
    if (id != kSetRequestId && id != kPollRequestId) return static_cast<std::int32_t>(id);
  }
}

snmp::PlainPdu CopyTableMethod::createPdu(bool withColumn5) {
  const std::int32_t row = parameters_.rowIndex;
  const std::vector<std::uint8_t>& address = parameters_.tftpServerAddress;
  snmp::PlainPdu pdu;
  pdu.tag = snmp::kSetRequestTag;
  pdu.requestId = nextRequestId();
  pdu.bindings.push_back({copyTableOid(kColumnProtocol, row), kProtocolTftp});
  pdu.bindings.push_back({copyTableOid(kColumnSourceType, row), kFileRunningConfig});
  pdu.bindings.push_back({copyTableOid(kColumnDestinationType, row), kFileNetworkFile});
  if (withColumn5) {
    snmp::IpAddressValue v4;
    // Reached only on the retry, which createEnded sends only for a 4-octet address, so copy_n
    // reads within the vector.
    std::copy_n(address.begin(), v4.octets.size(), v4.octets.begin());
    pdu.bindings.push_back({copyTableOid(kColumnServerAddressV4, row), v4});
  } else {
    pdu.bindings.push_back({copyTableOid(kColumnServerAddressType, row),
                            address.size() == 4 ? kAddressTypeIpv4 : kAddressTypeIpv6});
    pdu.bindings.push_back(
        {copyTableOid(kColumnServerAddress, row), std::string(address.begin(), address.end())});
  }
  pdu.bindings.push_back({copyTableOid(kColumnFileName, row), order_.fileName});
  pdu.bindings.push_back({copyTableOid(kColumnRowStatus, row), kRowCreateAndGo});
  return pdu;
}

snmp::PlainPdu CopyTableMethod::getPdu(int column) {
  snmp::PlainPdu pdu;
  pdu.tag = snmp::kGetRequestTag;
  pdu.requestId = nextRequestId();
  pdu.bindings = {{copyTableOid(column, parameters_.rowIndex), snmp::NullValue{}}};
  return pdu;
}

MethodActions CopyTableMethod::start(TimePoint now) {
  // Only an idle machine starts; later calls return no actions.
  if (state_ != State::kIdle) return {};
  const std::size_t size = parameters_.tftpServerAddress.size();
  if ((size != 4 && size != 16) || parameters_.rowIndex < 1) {
    // Nothing can be asked; nothing was sent, so nothing is destroyed.
    return finish({}, copyTableOutcomeOf(OutcomeKind::kNoAnswer, std::nullopt, std::nullopt, 0), false);
  }
  return send(createPdu(false), State::kAwaitingCreateReply, now);
}

MethodActions CopyTableMethod::replyArrived(int channel, const snmp::PlainPdu& reply,
                                            TimePoint now) {
  // Events on an older channel, or ones arriving while idle, pausing or done, are dropped;
  // replyEnded then checks the tag and the request-id.
  if (!awaitingReply() || channel != channel_) return {};
  return replyEnded(&reply, now);
}

MethodActions CopyTableMethod::channelFailed(int channel, TimePoint now) {
  if (!awaitingReply() || channel != channel_) return {};
  return replyEnded(nullptr, now);
}

MethodActions CopyTableMethod::sessionRefused(int channel, std::string_view snmpError,
                                              TimePoint /*now*/) {
  if (!awaitingReply() || channel != channel_) return {};
  MethodActions actions;
  // When a poll was outstanding, PollEnded goes out first, as pollEnded does for every poll that
  // ends.
  if (state_ == State::kAwaitingPollReply) actions.emplace_back(PollEnded{});
  Outcome outcome = copyTableOutcomeOf(OutcomeKind::kRefused, std::nullopt, std::nullopt, polls_);
  outcome.snmpError = std::string(snmpError);
  // Refused before the agent processed it, the createAndGo made no row.
  return finish(std::move(actions), std::move(outcome), state_ != State::kAwaitingCreateReply);
}

MethodActions CopyTableMethod::timerFired(TimePoint now) {
  // A wake-up before timer_ does nothing.
  if (now < timer_) return {};
  switch (state_) {
    case State::kAwaitingCreateReply:
    case State::kAwaitingPollReply:
    case State::kAwaitingFailCauseReply:
      return replyEnded(nullptr, now);
    case State::kPausing:
      // polls_ counts the GetRequests for the state, so it is already raised when that poll's
      // reply ends the run.
      ++polls_;
      return send(getPdu(kColumnState), State::kAwaitingPollReply, now);
    case State::kIdle:
    case State::kDone:
      break;
  }
  return {};
}

MethodActions CopyTableMethod::abandon(TimePoint /*now*/) {
  if (state_ == State::kDone) return {};
  MethodActions actions;
  // Nothing was sent while idle, so only a started run needs the destroy.
  if (state_ != State::kIdle) appendDestroy(actions);
  state_ = State::kDone;
  return actions;
}

MethodActions CopyTableMethod::send(snmp::PlainPdu pdu, State awaiting, TimePoint now) {
  // Every request, retries and polls included, gets a fresh channel, so a late reply on the
  // previous channel fails the channel check.
  ++channel_;
  state_ = awaiting;
  requestId_ = pdu.requestId;
  timer_ = now + settings_.receiveTimeout;
  MethodActions actions;
  // true: this request is waited for, unlike the destroy.
  actions.emplace_back(SendPdu{channel_, std::move(pdu), true});
  actions.emplace_back(WakeAt{timer_});
  return actions;
}

MethodActions CopyTableMethod::replyEnded(const snmp::PlainPdu* reply, TimePoint now) {
  // An answer to some other request, or one that is no Response, is no
  // answer to this one.
  if (reply != nullptr && (reply->tag != snmp::kResponseTag || reply->requestId != requestId_)) {
    reply = nullptr;
  }
  switch (state_) {
    case State::kAwaitingCreateReply:
      return createEnded(reply, now);
    case State::kAwaitingPollReply:
      return pollEnded(reply, now);
    case State::kAwaitingFailCauseReply:
      return failCauseEnded(reply);
    case State::kIdle:
    case State::kPausing:
    case State::kDone:
      break;
  }
  return {};
}

MethodActions CopyTableMethod::createEnded(const snmp::PlainPdu* reply, TimePoint now) {
  if (reply == nullptr) {
    // The request may have been carried out and only its reply lost.
    return finish({}, copyTableOutcomeOf(OutcomeKind::kNoAnswer, std::nullopt, std::nullopt, polls_), true);
  }
  createAnswered_ = true;
  if (reply->errorStatus != snmp::kNoError) {
    // The error-index is read against the bindings actually sent: index 4 is column 15 in the
    // first request but column 5 in the retry.
    const int column = usedColumn5_ ? columnAt(kCreateColumnsWith5, reply->errorIndex)
                                    : columnAt(kCreateColumns, reply->errorIndex);
    const bool wantsColumn5 =
        !usedColumn5_ && refusesColumn(reply->errorStatus) &&
        (column == kColumnServerAddressType || column == kColumnServerAddress);
    // There is only one retry, because usedColumn5_ makes wantsColumn5 false for the retry's own
    // refusal. An IPv6 address cannot go in column 5, so it ends refused instead.
    if (wantsColumn5 && parameters_.tftpServerAddress.size() == 4) {
      usedColumn5_ = true;
      return send(createPdu(true), State::kAwaitingCreateReply, now);
    }
    // Kept for AutoMethod, which decides from it whether to fall back to the TFTP group.
    createRefusal_ = CreateRefusal{reply->errorStatus, reply->errorIndex, column};
    Outcome outcome = copyTableOutcomeOf(OutcomeKind::kRefused, std::nullopt, std::nullopt, polls_);
    outcome.snmpError = std::string(refusalName(reply->errorStatus));
    outcome.errorIndex = reply->errorIndex;
    return finish({}, std::move(outcome), true);
  }
  // The polling bound is measured from this moment of acceptance.
  accepted_ = now;
  return pause(now);
}

std::optional<std::int32_t> CopyTableMethod::integerOf(const snmp::PlainPdu* reply,
                                                       int column) const {
  if (reply == nullptr || reply->errorStatus != snmp::kNoError || reply->bindings.empty()) {
    return std::nullopt;
  }
  const snmp::PlainBinding& binding = reply->bindings.front();
  // Only the first binding is read, and only when it names the polled column of this row.
  if (binding.oid != copyTableOid(column, parameters_.rowIndex)) return std::nullopt;
  if (const auto* number = std::get_if<std::int32_t>(&binding.value)) return *number;
  return std::nullopt;
}

MethodActions CopyTableMethod::pollEnded(const snmp::PlainPdu* reply, TimePoint now) {
  MethodActions actions;
  actions.emplace_back(PollEnded{});
  const std::optional<std::int32_t> state = integerOf(reply, kColumnState);
  // Set on every poll, and false for an unusable reply, so the bound's outcome reflects only the
  // latest poll.
  lastPollInProgress_ = state && (*state == kStateWaiting || *state == kStateRunning);
  if (state && !lastPollInProgress_) {
    if (*state == kStateFailed) {
      for (MethodAction& action :
           send(getPdu(kColumnFailCause), State::kAwaitingFailCauseReply, now)) {
        actions.push_back(std::move(action));
      }
      return actions;
    }
    const OutcomeKind kind =
        *state == kStateSuccessful ? OutcomeKind::kSaved : OutcomeKind::kUnknownResult;
    return finish(std::move(actions), copyTableOutcomeOf(kind, *state, std::nullopt, polls_),
                  true);
  }
  // As in the TFTP group: the bound is checked only when a poll has ended.
  if (now - accepted_ >= settings_.pollingBound) {
    return finish(std::move(actions),
                  copyTableOutcomeOf(lastPollInProgress_ ? OutcomeKind::kInProgress
                                                         : OutcomeKind::kNotConfirmed,
                                     std::nullopt, std::nullopt, polls_),
                  true);
  }
  for (MethodAction& action : pause(now)) actions.push_back(std::move(action));
  return actions;
}

MethodActions CopyTableMethod::failCauseEnded(const snmp::PlainPdu* reply) {
  const std::optional<std::int32_t> cause = integerOf(reply, kColumnFailCause);
  // The run ends kFailed even when this get brings nothing usable; the cause then stays empty.
  return finish({}, copyTableOutcomeOf(OutcomeKind::kFailed, kStateFailed, cause, polls_), true);
}

MethodActions CopyTableMethod::pause(TimePoint now) {
  state_ = State::kPausing;
  // The pause uses no channel; timerFired sends the next poll once timer_ is reached.
  timer_ = now + settings_.pause;
  MethodActions actions;
  actions.emplace_back(WakeAt{timer_});
  return actions;
}

void CopyTableMethod::appendDestroy(MethodActions& actions) {
  // destroySent_ keeps the destroy to at most one per run.
  if (destroySent_) return;
  destroySent_ = true;
  snmp::PlainPdu pdu;
  pdu.tag = snmp::kSetRequestTag;
  pdu.requestId = nextRequestId();
  pdu.bindings = {{copyTableOid(kColumnRowStatus, parameters_.rowIndex), kRowDestroy}};
  ++channel_;
  // false: no reply is awaited, and neither requestId_ nor the timer is changed for the destroy.
  actions.emplace_back(SendPdu{channel_, std::move(pdu), false});
}

MethodActions CopyTableMethod::finish(MethodActions actions, Outcome outcome, bool destroy) {
  // The destroy is appended before MethodDone, so MethodDone is always the last action, which
  // AutoMethod relies on.
  if (destroy) appendDestroy(actions);
  state_ = State::kDone;
  outcome.method = kMethodName;
  actions.emplace_back(MethodDone{std::move(outcome)});
  return actions;
}

}  // namespace cfgsnap::save
