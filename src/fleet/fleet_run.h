// fleet_run.h: FleetRun, the event-loop driver that saves many switches at
// once, each with its own SaveProcedure, on one Asio io_context in one
// thread.
//
// Up to `parallel` switches are in flight at a time, started in inventory
// order; when one finishes, the next starts. Per switch the driver:
//   - resolves the agent once, when the switch starts (dotted IPv4 text
//     first, then a name lookup, as cfgsnap does); an agent that does not
//     resolve fails its first channel at once, so it ends as no answer;
//   - opens a new UDP socket, bound to any address and a port the system
//     chooses, for every request the machine sends, and closes the one
//     before, so a switch holds at most one socket;
//   - takes as the reply the first datagram on the newest socket whose
//     source address is the switch's own; datagrams from any other address
//     are dropped and the socket keeps listening. An empty datagram, one
//     over 4096 octets, or a failed receive fails the channel;
//   - keeps one timer, set where the machine asks to be woken.
// The log-line stamp of a switch is the local time when it started.
//
// stopStarting() (the first Ctrl-C) starts no further switch: those in
// flight finish, the rest are marked not started. abandon() (the second)
// ends every switch in flight at once, marked interrupted, and closes all
// its sockets and timers, so io_context::run returns.
//
// The run owns its flights, sockets and timers; the io_context must outlive
// it. Callbacks run on the io_context's thread. Nothing is raised for
// network failures: they end as the machine's outcomes.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "save/save_procedure.h"
#include "transport/local_time.h"

namespace cfgsnap::fleet {

struct FleetSettings {
  save::SaveSettings save;
  std::uint16_t agentPort = 161;
  std::size_t parallel = 64;  // At least 1.
};

enum class SwitchState {
  kWaiting,     // Not started yet.
  kInFlight,    // Started, no outcome yet.
  kFinished,    // outcome holds how it ended.
  kNotStarted,  // The run was stopped before its turn.
  kInterrupted  // The run was abandoned while it was in flight.
};

struct SwitchRecord {
  save::SaveOrder order;
  SwitchState state = SwitchState::kWaiting;
  std::optional<save::Outcome> outcome;
  std::chrono::system_clock::time_point started{};
  std::chrono::system_clock::time_point ended{};
  transport::LocalStamp stamp;  // Local start time, as the log line shows it.
};

class FleetRun {
 public:
  FleetRun(asio::io_context& io, std::vector<save::SaveOrder> orders, FleetSettings settings);
  ~FleetRun();
  FleetRun(const FleetRun&) = delete;
  FleetRun& operator=(const FleetRun&) = delete;

  // Called with a switch's index when it finishes, before the next starts.
  void onFinished(std::function<void(std::size_t)> callback);
  // Called once, when no switch is in flight and none will start.
  void onAllDone(std::function<void()> callback);

  // Starts the first switches. Call once, then run the io_context.
  void start();
  void stopStarting();
  void abandon();

  const std::vector<SwitchRecord>& records() const { return records_; }
  std::size_t inFlight() const { return inFlight_; }
  std::size_t finished() const { return finished_; }
  bool stopping() const { return stopping_; }
  bool allDone() const { return allDone_; }

 private:
  class Flight;

  void startMore();
  void startSwitch(std::size_t index);
  void flightEnded(std::size_t index, const save::Outcome& outcome);
  void checkAllDone();

  asio::io_context& io_;
  FleetSettings settings_;
  std::vector<SwitchRecord> records_;
  std::vector<std::shared_ptr<Flight>> flights_;  // Only those in flight.
  std::size_t next_ = 0;
  std::size_t inFlight_ = 0;
  std::size_t finished_ = 0;
  bool stopping_ = false;
  bool allDone_ = false;
  std::function<void(std::size_t)> onFinished_;
  std::function<void()> onAllDone_;
  // Expires with the run, for work it posted to the loop.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace cfgsnap::fleet
