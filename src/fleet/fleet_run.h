// fleet_run.h: FleetRun, the event-loop driver that saves many switches at
// once, each with its own save method (save_method.h) and session
// (session.h), on one Asio io_context in one thread.
//
// Up to `parallel` switches are in flight at a time, started in inventory
// order; when one finishes, the next starts. Per switch the driver:
//   - makes the method its profile names (a plain inventory line:
//     tftp-group) and the session of its SNMP version and community
//     (SessionFactory); copy-table gets the run's TFTP server address and
//     a row index drawn at random for this switch and this run;
//   - resolves the agent once, when the switch starts (dotted IPv4 text
//     first, then a name lookup, as cfgsnap does), through an
//     AgentResolver: numeric text at once, a name on a resolver thread
//     (at most kLookUpThreads), so that a name server that does not answer
//     holds up neither the loop nor the other switches; the switch counts
//     as in flight while its name is looked up, and sends its first
//     request when the address arrives. An agent that does not resolve
//     fails its first channel at once, so it ends as no answer;
//   - sends to the profile's port, or else FleetSettings::agentPort;
//   - opens a new UDP socket, bound to any address and a port the system
//     chooses, for every request the method sends that expects a reply,
//     and closes the one before, so a switch holds at most one such
//     socket; the session turns the request into the datagrams sent on it;
//   - hands every datagram on the newest socket whose source address is
//     the switch's own to the session, and carries out its verdict: a
//     reply goes to the method, an unusable datagram or a session's
//     refusal ends the channel's wait, a further datagram to send is sent,
//     and nothing at all keeps the socket listening. Datagrams from any
//     other address are dropped and the socket keeps listening. An empty
//     datagram, one over 4096 octets, or a failed receive fails the
//     channel;
//   - sends a request that expects no reply (copy-table's destroy) once,
//     from a socket of its own that is closed as soon as it is sent; it is
//     sent even when it follows the method's outcome;
//   - keeps one timer, set where the method asks to be woken.
// The log-line stamp of a switch is the local time when it started.
//
// Retries (FleetSettings::retries): once the pass over the inventory ends
// and nothing is in flight, the retryable switches wait retryPause and are
// saved again, in inventory order, each with a fresh stamp, row index and
// receiver expectation; up to `retries` such passes. onFinished is called
// once per attempt, onAllDone once, after the last pass. A switch waiting
// for its retry keeps its last attempt as its record until the retry
// starts.
//
// stopStarting() (the first Ctrl-C) starts no further switch: those in
// flight finish, the rest are marked not started. abandon() (the second)
// ends every switch in flight at once, marked interrupted: it sends what
// each method must still undo (the row copy-table created) and closes all
// its sockets and timers, so io_context::run returns. A switch whose name
// is still being looked up has sent nothing: both drop its lookup and mark
// it not started (a retry: it keeps the attempt before), so a lookup that
// never ends keeps neither from ending the run.
//
// With a receiver (FleetSettings::receiver), the run also checks that each
// switch's configuration arrived:
//   - when a switch starts and its agent resolves, the receiver is told to
//     expect the switch's file name from the switch's address; when the
//     switch finishes, to forget it;
//   - uploadReported() takes the receiver's reports: a completed upload is
//     credited to the switch of that address and file name that has none
//     yet; a failed one, or a refused request for that pair (the directory
//     refused the file, say), is noted beside it as its uploadFailure;
//   - a switch whose save reports result 2 finishes at once when its upload
//     has completed (before or after the 2), and otherwise after
//     uploadGrace, marked noFile. It stays in flight while it waits.
// Refused requests are kept for the report, bounded: the first
// kMaxRefusedKept of them, each with its file name and reason cut (see
// RefusedUpload), and a count per peer address (see RefusalCounts). All of
// it together stays under a megabyte however many requests arrive.
//
// The run owns its flights, sockets and timers; the io_context must outlive
// it. Callbacks run on the io_context's thread. Nothing is raised for
// network failures: they end as the machine's outcomes.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fleet/agent_resolver.h"
#include "fleet/profiles.h"
#include "fleet/session_factory.h"
#include "fleet/suspect_file.h"
#include "save/save_procedure.h"
#include "tftp/tftp_server.h"
#include "transport/agent_address.h"
#include "transport/local_time.h"

namespace cfgsnap::fleet {

struct FleetSettings {
  save::SaveSettings save;
  std::uint16_t agentPort = 161;
  std::size_t parallel = 64;  // At least 1.
  // Not owned; must outlive the run. Null: no upload is checked.
  tftp::TftpReceiver* receiver = nullptr;
  // How long a switch that reported result 2 may still take to complete
  // its upload.
  std::chrono::milliseconds uploadGrace{5000};
  // Looks up an agent's name, on a resolver thread (see AgentResolver);
  // tests put a resolver of their own here.
  AgentResolver::LookUp lookUp = transport::resolveAgentAddress;
  // The TFTP server's address (4 or 16 octets), for copy-table; empty when
  // no switch uses it.
  std::vector<std::uint8_t> tftpServerAddress;
  // With a receiver: where the guarded receive directory (suspect_file.h)
  // says which completed uploads it kept aside as suspect. Null: none are.
  std::shared_ptr<SuspectVerdicts> suspects;
  // How many more times a switch that may simply not have heard the run
  // (see retryable) is saved, and the least pause before each retry pass.
  unsigned retries = 0;
  std::chrono::milliseconds retryPause{1000};
};

// The most resolver threads a run starts: one stuck lookup leaves the
// others free; see AgentResolver.
inline constexpr std::size_t kLookUpThreads = 16;

// A completed upload, as the receiver reported it.
struct UploadFacts {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;  // Lowercase hex.
  std::chrono::steady_clock::duration elapsed{};
  std::uint32_t blockSize = 0;
  bool netascii = false;
  // The file is in place, but its directory could not be flushed to disk;
  // empty when it was.
  std::string warning;
};

// A write request the receiver refused. The file name and the reason came
// from the network: both are cut by boundedText (kRefusedNameLimit,
// kRefusedReasonLimit octets, marked as cut) and still raw, so they must go
// through printableText before they are printed.
struct RefusedUpload {
  std::string peer;  // Address text.
  std::string fileName;
  std::string reason;
};

// The longest refused file name kept, and the longest reason: a reason may
// quote the receive directory and an expected file name (at most 59
// octets), which fit in it.
inline constexpr std::size_t kRefusedNameLimit = 128;
inline constexpr std::size_t kRefusedReasonLimit = 256;

// The refused write requests of one peer address: how many, and the first
// one's file name and reason, bounded as in RefusedUpload.
struct PeerRefusals {
  std::size_t count = 0;
  std::string fileName;
  std::string reason;
};

// The refused write requests per peer address, for at most
// kMaxRefusingPeersKept addresses (the first ones to be refused); those of
// any further address are only counted, in fromOtherPeers.
struct RefusalCounts {
  static constexpr std::size_t kMaxRefusingPeersKept = 1000;
  std::map<std::string, PeerRefusals> perPeer;
  std::size_t fromOtherPeers = 0;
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
  std::string profile;  // The profile's name; empty for a plain inventory line.
  // An SNMPv3 authPriv profile: a wrong privacy passphrase or protocol gets
  // no answer at all, so a no-answer outcome carries a hint saying so.
  bool privacy = false;
  SwitchState state = SwitchState::kWaiting;
  std::optional<save::Outcome> outcome;
  std::chrono::system_clock::time_point started{};
  std::chrono::system_clock::time_point ended{};
  transport::LocalStamp stamp;  // Local start time, as the log line shows it.
  // With a receiver: the completed upload, the last failed one's reason
  // (bounded like a refusal's, and raw: it may quote the client's ERROR
  // message), and whether the switch reported result 2 with no upload in
  // time.
  std::optional<UploadFacts> upload;
  std::string uploadFailure;
  bool noFile = false;
  // Why the completed upload was kept aside as NAME.suspect rather than
  // taken as good; empty when it was not.
  std::string suspect;
  // The switch's earlier attempts, oldest first, each as it ended (their
  // own earlierAttempts empty); the fields above are its last attempt.
  std::vector<SwitchRecord> earlierAttempts;
};

// retryable: the switch finished without a definite answer that a second
// try could not change: its SetRequest got no answer, or its polls ended
// unconfirmed, and no upload of its file completed. A refusal, a result
// (failed, unknown, saved) and in-progress are final: in-progress means the
// switch is still copying, and a second request would start a second copy.
bool retryable(const SwitchRecord& record);

// isSaved: the switch finished, reported result 2 and, when uploads are
// checked, its file arrived and was not suspect.
bool isSaved(const SwitchRecord& record);

class FleetRun {
 public:
  // `reach` holds, per order, how its switch is reached; empty, every order
  // is a plain inventory line (SNMPv1, tftp-group, the order's community).
  // Any other count is a caller's fault: std::invalid_argument.
  FleetRun(asio::io_context& io, std::vector<save::SaveOrder> orders, FleetSettings settings,
           std::vector<Profile> reach = {});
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
  // A report of the receiver's; see above.
  void uploadReported(const tftp::UploadReport& report);

  static constexpr std::size_t kMaxRefusedKept = 1000;
  const std::vector<RefusedUpload>& refusedUploads() const { return refused_; }
  std::size_t refusedCount() const { return refusedCount_; }
  const RefusalCounts& refusalCounts() const { return refusalCounts_; }

  const std::vector<SwitchRecord>& records() const { return records_; }
  std::size_t inFlight() const { return inFlight_; }
  std::size_t finished() const { return finished_; }
  bool stopping() const { return stopping_; }
  bool allDone() const { return allDone_; }
  // Whether a stop left retries that were due unmade.
  bool retriesCut() const { return retriesCut_; }

 private:
  class Flight;

  void startMore();
  void startSwitch(std::size_t index);
  void launch(std::size_t index, const std::optional<asio::ip::address>& agent);
  void dropLookups();
  void flightEnded(std::size_t index, const save::Outcome& outcome);
  void finish(std::size_t index);
  void withdraw(std::size_t index);
  void refused(const tftp::UploadReport& report);
  void checkAllDone();
  bool startRetryPause();
  void startRetryPass();

  using UploadKey = std::pair<asio::ip::address, std::string>;

  asio::io_context& io_;
  FleetSettings settings_;
  std::vector<Profile> reach_;  // Per switch; holds secrets.
  SessionFactory sessions_;
  // copy-table's row index, drawn per switch from the system's source of
  // randomness, so that two runs (or two managers) never agree on a row.
  std::random_device random_;
  std::uniform_int_distribution<std::int32_t> rowIndex_{1, 0x7FFFFFFF};
  std::vector<SwitchRecord> records_;
  std::vector<std::shared_ptr<Flight>> flights_;  // Only those in flight.
  // With a receiver: the address each started switch was expected from,
  // the switches per expected pair, and the timers of those in grace.
  std::vector<std::optional<asio::ip::address>> expected_;
  std::map<UploadKey, std::vector<std::size_t>> expecting_;
  std::vector<std::unique_ptr<asio::steady_timer>> graceTimers_;
  AgentResolver resolver_;
  // Per switch: in flight, its name still being looked up.
  std::vector<bool> lookingUp_;
  std::vector<RefusedUpload> refused_;
  std::size_t refusedCount_ = 0;
  RefusalCounts refusalCounts_;
  std::size_t next_ = 0;
  // The retry pass under way: its switches, and the next to start.
  std::vector<std::size_t> retryQueue_;
  std::size_t retryNext_ = 0;
  unsigned retriesLeft_ = 0;
  std::unique_ptr<asio::steady_timer> retryTimer_;
  bool retriesCut_ = false;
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
