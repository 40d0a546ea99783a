#include "fleet/fleet_run.h"

#include <algorithm>
#include <array>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstring>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "fleet/network_text.h"
#include "save/save_method.h"
#include "session/session.h"

namespace cfgsnap::fleet {

namespace {

using asio::ip::udp;
using save::Clock;

// One octet more than the largest datagram the procedure takes, so a longer
// one shows up as longer instead of arriving cut to size.
constexpr std::size_t kReceiveCapacity = 4096;

}  // namespace

// One switch in flight: its method, its session, its one socket and its
// one timer. Handlers hold the flight alive; after done they touch nothing
// else.
class FleetRun::Flight : public std::enable_shared_from_this<Flight> {
 public:
  Flight(FleetRun& run, std::size_t index, std::unique_ptr<save::SaveMethod> method,
         std::unique_ptr<session::Session> session, std::optional<asio::ip::address> agent,
         std::uint16_t port)
      : run_(&run),
        index_(index),
        method_(std::move(method)),
        session_(std::move(session)),
        socket_(run.io_),
        timer_(run.io_),
        agent_(agent),
        port_(port) {}

  void start() { apply(method_->start(Clock::now())); }

  // Ends the flight without an outcome: no handler will call back.
  void close() {
    done_ = true;
    run_ = nullptr;
    std::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
  }

  // The run is abandoned: what the method must still undo (copy-table's
  // row) is sent before the flight closes.
  void abandon() {
    // Whatever the method answers, the switch ends as interrupted: no
    // outcome of its reaches the run any more.
    run_ = nullptr;
    if (!done_) apply(method_->abandon(Clock::now()));
    close();
  }

 private:
  void apply(const save::MethodActions& actions) {
    for (const save::MethodAction& action : actions) {
      // After Done only the requests that expect no reply still go out:
      // the method's last word (copy-table's destroy) may follow its
      // outcome.
      const auto* send = std::get_if<save::SendPdu>(&action);
      if (done_ && (send == nullptr || send->expectReply)) continue;
      std::visit([this](const auto& step) { carryOut(step); }, action);
    }
  }

  void carryOut(const save::SendPdu& request) {
    if (!request.expectReply) {
      sendAside(request.pdu);
      return;
    }
    std::error_code error;
    // The channel before is done with: its late datagrams must not count.
    socket_.close(error);
    channel_ = request.channel;
    if (!openSocket(socket_)) {
      // Told after the rest of this step's actions, which still belong to
      // the request (its receive time-out among them).
      asio::post(socket_.get_executor(), [self = shared_from_this(), channel = channel_] {
        if (self->done_ || channel != self->channel_) return;
        self->apply(self->method_->channelFailed(channel, Clock::now()));
      });
      return;
    }
    if (follow(channel_, session_->send(request.pdu, Clock::now()))) receive();
  }

  void carryOut(const save::WakeAt& wake) {
    timer_.expires_at(wake.when);
    timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (error || self->done_) return;
      self->apply(self->method_->timerFired(Clock::now()));
    });
  }

  void carryOut(const save::PollEnded&) {}

  void carryOut(const save::MethodDone& done) {
    done_ = true;
    std::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    FleetRun* run = std::exchange(run_, nullptr);
    if (run != nullptr) run->flightEnded(index_, done.outcome);
  }

  // Opens `socket` towards the agent, bound to any address and a port the
  // system chooses; false when there is no agent address or no socket.
  bool openSocket(udp::socket& socket) {
    std::error_code error;
    if (!agent_) return false;
    const udp protocol = agent_->is_v6() ? udp::v6() : udp::v4();
    socket.open(protocol, error);
    if (!error) socket.bind(udp::endpoint(protocol, 0), error);
    if (error) socket.close(error);
    return socket.is_open();
  }

  // A request that expects no reply: sent once, from a socket of its own
  // that is closed at once, so that its answer (or the port-unreachable it
  // then meets) disturbs no channel of the method's.
  void sendAside(const snmp::PlainPdu& pdu) {
    udp::socket aside(socket_.get_executor());
    if (!openSocket(aside)) return;
    for (const session::SessionAction& action : session_->send(pdu, Clock::now())) {
      if (const auto* datagram = std::get_if<session::SendDatagram>(&action)) {
        std::error_code ignored;
        aside.send_to(asio::buffer(datagram->octets), udp::endpoint(*agent_, port_), 0, ignored);
      }
    }
    std::error_code ignored;
    aside.close(ignored);
  }

  // Carries out the session's answer on a channel; true when the channel
  // is still waiting for its reply.
  bool follow(int channel, const session::SessionActions& actions) {
    const TimePoint now = Clock::now();
    for (const session::SessionAction& action : actions) {
      if (const auto* datagram = std::get_if<session::SendDatagram>(&action)) {
        // A failed send shows up as no reply within the time-out, as in
        // cfgsnap.
        std::error_code ignored;
        socket_.send_to(asio::buffer(datagram->octets), udp::endpoint(*agent_, port_), 0, ignored);
      } else if (const auto* reply = std::get_if<session::Deliver>(&action)) {
        apply(method_->replyArrived(channel, reply->pdu, now));
        return false;
      } else if (std::holds_alternative<session::Unusable>(action)) {
        apply(method_->channelFailed(channel, now));
        return false;
      } else if (const auto* refusal = std::get_if<session::Refuse>(&action)) {
        apply(method_->sessionRefused(channel, refusal->snmpError, now));
        return false;
      }
    }
    return true;
  }

  void receive() {
    socket_.async_receive_from(
        asio::buffer(buffer_), sender_,
        [self = shared_from_this(), channel = channel_](const std::error_code& error,
                                                        std::size_t size) {
          if (self->done_ || channel != self->channel_ || error == asio::error::operation_aborted) {
            return;
          }
          self->received(channel, error, size);
        });
  }

  void received(int channel, const std::error_code& error, std::size_t size) {
    const TimePoint now = Clock::now();
    if (error) {
      apply(method_->channelFailed(channel, now));
      return;
    }
    // With many switches in flight, a datagram from elsewhere must never be
    // taken for this switch's answer.
    if (sender_.address() != *agent_) {
      receive();
      return;
    }
    // An empty or over-long datagram is no reply. The session says what
    // that means: the end of the wait for a community session, as for any
    // undecodable reply; a dropped stray for SNMPv3, which believes only
    // replies that pass its checks.
    const std::size_t usable = size == 0 || size > kReceiveCapacity ? 0 : size;
    if (follow(channel, session_->datagramArrived(std::span(buffer_.data(), usable), now))) {
      receive();
    }
  }

  using TimePoint = save::TimePoint;

  FleetRun* run_;
  std::size_t index_;
  std::unique_ptr<save::SaveMethod> method_;
  std::unique_ptr<session::Session> session_;
  udp::socket socket_;
  asio::steady_timer timer_;
  std::optional<asio::ip::address> agent_;
  std::uint16_t port_;
  int channel_ = -1;
  bool done_ = false;
  std::array<std::uint8_t, kReceiveCapacity + 1> buffer_{};
  udp::endpoint sender_;
};

FleetRun::FleetRun(asio::io_context& io, std::vector<save::SaveOrder> orders,
                   FleetSettings settings, std::vector<Profile> reach)
    : io_(io),
      settings_(std::move(settings)),
      reach_(std::move(reach)),
      resolver_(io, settings_.lookUp, kLookUpThreads) {
  if (settings_.parallel == 0) settings_.parallel = 1;
  // Orders alone are plain inventory lines: SNMPv1 and the TFTP group,
  // with the order's community.
  if (!reach_.empty() && reach_.size() != orders.size()) {
    throw std::invalid_argument("FleetRun: one profile per order, or none");
  }
  if (reach_.empty()) {
    for (const save::SaveOrder& order : orders) {
      Profile plain;
      plain.community = order.community;
      reach_.push_back(std::move(plain));
    }
  }
  records_.reserve(orders.size());
  for (std::size_t index = 0; index < orders.size(); ++index) {
    SwitchRecord record;
    record.order = std::move(orders[index]);
    record.profile = reach_[index].name;
    record.privacy = reach_[index].snmp == SnmpVersion::kV3 &&
                     reach_[index].priv != session::usm::PrivProtocol::kNone;
    records_.push_back(std::move(record));
  }
  retriesLeft_ = settings_.retries;
  flights_.resize(records_.size());
  expected_.resize(records_.size());
  lookingUp_.resize(records_.size());
}

FleetRun::~FleetRun() {
  for (const auto& flight : flights_) {
    if (flight) flight->close();
  }
}

void FleetRun::onFinished(std::function<void(std::size_t)> callback) {
  onFinished_ = std::move(callback);
}

void FleetRun::onAllDone(std::function<void()> callback) {
  onAllDone_ = std::move(callback);
}

void FleetRun::start() {
  startMore();
}

void FleetRun::stopStarting() {
  stopping_ = true;
  dropLookups();
  checkAllDone();
}

void FleetRun::dropLookups() {
  resolver_.close();
  for (std::size_t index = 0; index < records_.size(); ++index) {
    if (!lookingUp_[index]) continue;
    lookingUp_[index] = false;
    --inFlight_;
    SwitchRecord& record = records_[index];
    if (record.earlierAttempts.empty()) {
      record.state = SwitchState::kNotStarted;
      continue;
    }
    // A retry that sent nothing is no attempt: the one before stands.
    std::vector<SwitchRecord> earlier = std::move(record.earlierAttempts);
    record = std::move(earlier.back());
    earlier.pop_back();
    record.earlierAttempts = std::move(earlier);
    ++finished_;
    retriesCut_ = true;
  }
}

void FleetRun::abandon() {
  stopping_ = true;
  dropLookups();
  const auto now = std::chrono::system_clock::now();
  for (std::size_t index = 0; index < records_.size(); ++index) {
    if (records_[index].state != SwitchState::kInFlight) continue;
    if (flights_[index]) {
      flights_[index]->abandon();
      flights_[index].reset();
    }
    if (index < graceTimers_.size() && graceTimers_[index]) {
      graceTimers_[index]->cancel();
      graceTimers_[index].reset();
    }
    withdraw(index);
    records_[index].state = SwitchState::kInterrupted;
    records_[index].ended = now;
  }
  inFlight_ = 0;
  checkAllDone();
}

void FleetRun::startMore() {
  while (!stopping_ && inFlight_ < settings_.parallel) {
    if (next_ < records_.size()) {
      startSwitch(next_++);
    } else if (retryNext_ < retryQueue_.size()) {
      startSwitch(retryQueue_[retryNext_++]);
    } else {
      break;
    }
  }
  checkAllDone();
}

void FleetRun::startSwitch(std::size_t index) {
  SwitchRecord& record = records_[index];
  if (record.state == SwitchState::kFinished) {
    // A retry: the attempt that ended becomes history only now, so a stop
    // before this point leaves the switch with it.
    std::vector<SwitchRecord> earlier = std::move(record.earlierAttempts);
    earlier.push_back(std::move(record));
    SwitchRecord fresh;
    fresh.order = earlier.back().order;
    fresh.profile = earlier.back().profile;
    fresh.privacy = earlier.back().privacy;
    fresh.earlierAttempts = std::move(earlier);
    record = std::move(fresh);
    --finished_;
  }
  record.state = SwitchState::kInFlight;
  record.started = std::chrono::system_clock::now();
  record.stamp = transport::localStampAt(std::chrono::system_clock::to_time_t(record.started));
  ++inFlight_;
  lookingUp_[index] = true;
  resolver_.resolve(record.order.agent, [this, index, alive = std::weak_ptr<bool>(alive_)](
                                            const std::optional<asio::ip::address>& agent) {
    if (alive.expired() || !lookingUp_[index]) return;
    lookingUp_[index] = false;
    launch(index, agent);
  });
}

void FleetRun::launch(std::size_t index, const std::optional<asio::ip::address>& agent) {
  SwitchRecord& record = records_[index];
  if (settings_.receiver != nullptr && agent) {
    const asio::ip::address& address = *agent;
    settings_.receiver->expect(address, record.order.fileName);
    expected_[index] = address;
    expecting_[{address, record.order.fileName}].push_back(index);
  }
  const Profile& profile = reach_[index];
  save::MethodParameters parameters;
  parameters.tftpServerAddress = settings_.tftpServerAddress;
  parameters.rowIndex = rowIndex_(random_);
  auto flight = std::make_shared<Flight>(
      *this, index,
      save::makeSaveMethod(profile.method, record.order, settings_.save, std::move(parameters)),
      sessions_.make(profile), agent, profile.port.value_or(settings_.agentPort));
  flights_[index] = flight;
  flight->start();
}

void FleetRun::flightEnded(std::size_t index, const save::Outcome& outcome) {
  SwitchRecord& record = records_[index];
  record.outcome = outcome;
  flights_[index].reset();
  if (settings_.receiver == nullptr || outcome.kind != save::OutcomeKind::kSaved || record.upload) {
    finish(index);
    return;
  }
  // The switch says it saved; its file may still be on the way.
  if (graceTimers_.size() < records_.size()) graceTimers_.resize(records_.size());
  auto& timer = graceTimers_[index];
  timer = std::make_unique<asio::steady_timer>(io_, settings_.uploadGrace);
  timer->async_wait(
      [this, index, alive = std::weak_ptr<bool>(alive_)](const std::error_code& error) {
        if (error || alive.expired()) return;
        SwitchRecord& waiting = records_[index];
        if (waiting.state != SwitchState::kInFlight || waiting.upload) return;
        waiting.noFile = true;
        finish(index);
      });
}

void FleetRun::finish(std::size_t index) {
  SwitchRecord& record = records_[index];
  if (index < graceTimers_.size() && graceTimers_[index]) {
    graceTimers_[index]->cancel();
    // Not reset here: this may run inside the timer's own handler.
  }
  withdraw(index);
  record.state = SwitchState::kFinished;
  record.ended = std::chrono::system_clock::now();
  --inFlight_;
  ++finished_;
  if (onFinished_) onFinished_(index);
  // Started from the loop rather than from here, so a long row of switches
  // that end at once does not nest ever deeper.
  asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) startMore();
  });
}

void FleetRun::withdraw(std::size_t index) {
  if (settings_.receiver == nullptr || !expected_[index]) return;
  const UploadKey key{*expected_[index], records_[index].order.fileName};
  expected_[index].reset();
  const auto found = expecting_.find(key);
  if (found == expecting_.end()) return;
  std::erase(found->second, index);
  // Two agents may name one address; the pair stays expected while either
  // is in flight.
  if (!found->second.empty()) return;
  expecting_.erase(found);
  settings_.receiver->forget(key.first, key.second);
}

void FleetRun::uploadReported(const tftp::UploadReport& report) {
  using Status = tftp::UploadReport::Status;
  if (report.status == Status::refused) refused(report);
  const auto found = expecting_.find({report.peer.address(), report.fileName});
  if (found == expecting_.end()) return;
  for (const std::size_t index : found->second) {
    SwitchRecord& record = records_[index];
    if (record.upload) continue;
    // A refusal of the very upload a switch is due to make (the directory
    // could not take it, say) is why that switch's file will not arrive.
    if (report.status != Status::completed) {
      record.uploadFailure = boundedText(report.reason, kRefusedReasonLimit);
      return;
    }
    record.upload = UploadFacts{report.path,    report.size,      report.sha256,
                                report.elapsed, report.blockSize, report.netascii,
                                report.warning};
    record.uploadFailure.clear();
    if (settings_.suspects) record.suspect = settings_.suspects->take(report.fileName);
    // Waiting in grace: the save is over and now verified.
    if (record.state == SwitchState::kInFlight && !flights_[index]) finish(index);
    return;
  }
}

void FleetRun::refused(const tftp::UploadReport& report) {
  ++refusedCount_;
  std::string peer = report.peer.address().to_string();
  // A peer may send names of up to a datagram's size, from as many source
  // addresses as it can spoof: what is kept must not grow with either.
  auto found = refusalCounts_.perPeer.find(peer);
  if (found == refusalCounts_.perPeer.end()) {
    if (refusalCounts_.perPeer.size() < RefusalCounts::kMaxRefusingPeersKept) {
      found = refusalCounts_.perPeer
                  .emplace(peer, PeerRefusals{0, boundedText(report.fileName, kRefusedNameLimit),
                                              boundedText(report.reason, kRefusedReasonLimit)})
                  .first;
    } else {
      ++refusalCounts_.fromOtherPeers;
    }
  }
  if (found != refusalCounts_.perPeer.end()) ++found->second.count;
  if (refused_.size() < kMaxRefusedKept) {
    refused_.push_back({std::move(peer), boundedText(report.fileName, kRefusedNameLimit),
                        boundedText(report.reason, kRefusedReasonLimit)});
  }
}

bool isSaved(const SwitchRecord& record) {
  return record.state == SwitchState::kFinished && record.outcome &&
         record.outcome->kind == save::OutcomeKind::kSaved && !record.noFile &&
         record.suspect.empty();
}

bool retryable(const SwitchRecord& record) {
  if (record.state != SwitchState::kFinished || !record.outcome || record.upload) return false;
  return record.outcome->kind == save::OutcomeKind::kNoAnswer ||
         record.outcome->kind == save::OutcomeKind::kNotConfirmed;
}

bool FleetRun::startRetryPause() {
  if (retriesLeft_ == 0) return false;
  std::vector<std::size_t> due;
  for (std::size_t index = 0; index < records_.size(); ++index) {
    if (retryable(records_[index])) due.push_back(index);
  }
  if (due.empty()) return false;
  --retriesLeft_;
  retryQueue_ = std::move(due);
  retryNext_ = retryQueue_.size();  // Nothing starts until the pause ends.
  retryTimer_ = std::make_unique<asio::steady_timer>(io_, settings_.retryPause);
  retryTimer_->async_wait(
      [this, alive = std::weak_ptr<bool>(alive_)](const std::error_code& error) {
        if (error || alive.expired()) return;
        startRetryPass();
      });
  return true;
}

void FleetRun::startRetryPass() {
  retryTimer_.reset();
  if (stopping_) return;
  retryNext_ = 0;
  startMore();
}

void FleetRun::checkAllDone() {
  if (allDone_ || inFlight_ != 0) return;
  if (!stopping_ && next_ < records_.size()) return;
  if (!stopping_ && retryNext_ < retryQueue_.size()) return;
  // Between passes: the run is not done while the pause runs.
  if (!stopping_ && retryTimer_) return;
  if (!stopping_ && startRetryPause()) return;
  if (stopping_) {
    if (retryTimer_ || retryNext_ < retryQueue_.size()) retriesCut_ = true;
    if (retryTimer_) retryTimer_->cancel();
    retryNext_ = retryQueue_.size();
  }
  for (std::size_t index = next_; index < records_.size(); ++index) {
    records_[index].state = SwitchState::kNotStarted;
  }
  next_ = records_.size();
  allDone_ = true;
  if (onAllDone_) onAllDone_();
}

}  // namespace cfgsnap::fleet
