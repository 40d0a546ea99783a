#include "fleet/fleet_run.h"

#include <algorithm>
#include <array>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "fleet/network_text.h"

namespace cfgsnap::fleet {

namespace {

using asio::ip::udp;
using save::Clock;

// One octet more than the largest datagram the procedure takes, so a longer
// one shows up as longer instead of arriving cut to size.
constexpr std::size_t kReceiveCapacity = 4096;

}  // namespace

// One switch in flight: its machine, its one socket and its one timer.
// Handlers hold the flight alive; after done they touch nothing else.
class FleetRun::Flight : public std::enable_shared_from_this<Flight> {
 public:
  Flight(FleetRun& run, std::size_t index, const save::SaveOrder& order,
         const save::SaveSettings& settings, std::optional<asio::ip::address> agent,
         std::uint16_t port)
      : run_(&run),
        index_(index),
        machine_(order, settings),
        socket_(run.io_),
        timer_(run.io_),
        agent_(agent),
        port_(port) {}

  void start() { apply(machine_.start(Clock::now())); }

  // Ends the flight without an outcome: no handler will call back.
  void close() {
    done_ = true;
    run_ = nullptr;
    std::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
  }

 private:
  void apply(const save::Actions& actions) {
    for (const save::Action& action : actions) {
      if (done_) return;
      std::visit([this](const auto& step) { carryOut(step); }, action);
    }
  }

  void carryOut(const save::SendRequest& request) {
    std::error_code error;
    // The channel before is done with: its late datagrams must not count.
    socket_.close(error);
    channel_ = request.channel;
    bool open = agent_.has_value();
    if (open) {
      const udp protocol = agent_->is_v6() ? udp::v6() : udp::v4();
      socket_.open(protocol, error);
      if (!error) socket_.bind(udp::endpoint(protocol, 0), error);
      open = !error;
    }
    if (!open) {
      socket_.close(error);
      // Told after the rest of this step's actions, which still belong to
      // the request (its receive time-out among them).
      asio::post(socket_.get_executor(), [self = shared_from_this(), channel = channel_] {
        if (self->done_ || channel != self->channel_) return;
        self->apply(self->machine_.channelFailed(channel, Clock::now()));
      });
      return;
    }
    // A failed send shows up as no reply within the time-out, as in cfgsnap.
    socket_.send_to(asio::buffer(request.octets), udp::endpoint(*agent_, port_), 0, error);
    receive();
  }

  void carryOut(const save::WakeAt& wake) {
    timer_.expires_at(wake.when);
    timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (error || self->done_) return;
      self->apply(self->machine_.timerFired(Clock::now()));
    });
  }

  void carryOut(const save::PollEnded&) {}

  void carryOut(const save::Done& done) {
    done_ = true;
    std::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    FleetRun* run = std::exchange(run_, nullptr);
    if (run != nullptr) run->flightEnded(index_, done.outcome);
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
      apply(machine_.channelFailed(channel, now));
      return;
    }
    // With many switches in flight, a datagram from elsewhere must never be
    // taken for this switch's answer.
    if (sender_.address() != *agent_) {
      receive();
      return;
    }
    if (size == 0 || size > kReceiveCapacity) {
      apply(machine_.channelFailed(channel, now));
      return;
    }
    apply(machine_.datagramArrived(channel, std::span(buffer_.data(), size), now));
  }

  using TimePoint = save::TimePoint;

  FleetRun* run_;
  std::size_t index_;
  save::SaveProcedure machine_;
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
                   FleetSettings settings)
    : io_(io), settings_(std::move(settings)), resolver_(io, settings_.lookUp, kLookUpThreads) {
  if (settings_.parallel == 0) settings_.parallel = 1;
  records_.reserve(orders.size());
  for (save::SaveOrder& order : orders) {
    SwitchRecord record;
    record.order = std::move(order);
    records_.push_back(std::move(record));
  }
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
    records_[index].state = SwitchState::kNotStarted;
    --inFlight_;
  }
}

void FleetRun::abandon() {
  stopping_ = true;
  dropLookups();
  const auto now = std::chrono::system_clock::now();
  for (std::size_t index = 0; index < records_.size(); ++index) {
    if (records_[index].state != SwitchState::kInFlight) continue;
    if (flights_[index]) {
      flights_[index]->close();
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
  while (!stopping_ && inFlight_ < settings_.parallel && next_ < records_.size()) {
    startSwitch(next_++);
  }
  checkAllDone();
}

void FleetRun::startSwitch(std::size_t index) {
  SwitchRecord& record = records_[index];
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
  auto flight = std::make_shared<Flight>(*this, index, record.order, settings_.save, agent,
                                         settings_.agentPort);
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

void FleetRun::checkAllDone() {
  if (allDone_ || inFlight_ != 0) return;
  if (!stopping_ && next_ < records_.size()) return;
  for (std::size_t index = next_; index < records_.size(); ++index) {
    records_[index].state = SwitchState::kNotStarted;
  }
  next_ = records_.size();
  allDone_ = true;
  if (onAllDone_) onAllDone_();
}

}  // namespace cfgsnap::fleet
