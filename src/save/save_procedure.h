// save_procedure.h: SaveProcedure, the configuration save of one switch as a
// state machine that does no I/O.
//
// The machine is told what happened (start, a datagram arrived on channel k,
// channel k will deliver nothing, a timer fired) and answers with what the
// driver must do (open channel k and send these octets on it, wake me at T,
// a poll has ended, done with this outcome). It opens no socket, reads no
// clock, sleeps nowhere and prints nothing: the driver owns all of that and
// passes the current time with every event. So one machine serves the
// blocking cfgsnap and the event loop of cfgsnap-fleet alike, and is tested
// with tables of events.
//
// The procedure: one SNMPv1 SetRequest (request-id 123) on channel 0 writes
// the switch's TFTP host, file, module (1) and action (3, copy up) objects.
// No usable reply (none before the receive time-out, an undecodable
// datagram, another request-id, a channel that could not be opened) ends the
// run as kNoAnswer; a reply with a non-zero error-status as kRefused.
// Otherwise the switch has accepted, and the machine polls the TFTP result
// object: a pause, then a GetRequest (request-id 234) on a new channel
// 1, 2, ... and its reply. A reply with request-id 234, error-status 0 and a
// result other than 1 ends the run with that result; anything else repeats
// the poll, until the polling bound has passed since the acceptance (checked
// when a poll ends), which ends the run as kInProgress (the last poll said 1)
// or kNotConfirmed (it said nothing usable).
//
// Channels: every SendRequest names a channel number never used before. Only
// the newest channel's first datagram is the reply; datagrams on older
// channels, and further datagrams on the newest, are ignored. The driver may
// close a channel as soon as a newer one is asked for (the fleet does), or
// keep it idle (cfgsnap keeps channel 0 open until the end).
//
// Timers: there is one timer; each WakeAt replaces the one before. The driver
// calls timerFired with the current time at or after the time asked for;
// an early or stale call does nothing.
//
// Events after Done, and events that make no sense in the current state,
// return no actions. Nothing here throws for bad input: a hostile datagram
// can only end in kNoAnswer, a repeated poll, or a result.
//
// The logic is TftpGroupMethod's (tftp_group_method.h), which the fleet
// drives in PDUs; this class gives it cfgsnap's octets: it sends the two
// requests as the codec's SnmpMessage encodes them, and reads every reply
// with the codec's MessageDecoder, as cfgsnap always has.
//
// The machine owns copies of its order and settings, and the method it
// drives; it can be moved, not copied. Action octets are owned by the
// action.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cfgsnap::save {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// SaveOrder: what one switch is asked to do. The texts go on the wire as
// they are (any cutting to limits is the caller's business).
struct SaveOrder {
  std::string agent;       // Dotted address or name; used only in texts here.
  std::string community;   // Read-write community.
  std::string tftpServer;  // TFTP server as the switch reaches it.
  std::string fileName;    // File name on the TFTP server.
};

// SaveSettings: the procedure's times. cfgsnap always uses the defaults;
// tests shorten them.
struct SaveSettings {
  std::chrono::milliseconds receiveTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds pause{1000};
  std::chrono::milliseconds pollingBound{std::chrono::seconds(300)};
};

enum class OutcomeKind {
  kSaved,          // Result 2.
  kRefused,        // SetRequest answered with an error-status.
  kNoAnswer,       // No usable answer to the SetRequest.
  kFailed,         // A known failure result, 3 to 21.
  kUnknownResult,  // Any other definite result: 0, negative, 22 and above.
  kInProgress,     // Bound passed; the last poll still said 1.
  kNotConfirmed,   // Bound passed; the last poll got no usable answer.
};

// Outcome: how one save ended. The texts are static.
struct Outcome {
  OutcomeKind kind = OutcomeKind::kNoAnswer;
  std::optional<std::int32_t> result;  // The final poll's result, when one ended the run.
  std::string_view consoleText;        // Printed as it is in console style, line end included.
  std::string_view logEnding;          // What follows the common log-line part.
  int polls = 0;                       // Polls sent.
  // Refused: the agent's error-status by its RFC 1157/3416 name
  // ("noSuchName", "notWritable"), or a session's own verdict
  // ("unknownUserName"); with the agent's 1-based error-index (0 for a
  // session verdict). Empty and 0 otherwise.
  std::string snmpError;
  std::int32_t errorIndex = 0;
  // The method that ran last ("tftp-group" or "copy-table"), and with
  // `auto` why it was chosen; static texts, empty when not set.
  std::string_view method;
  std::string_view autoReason;
  // copy-table ended failed: the fail cause the switch gave, if it gave one.
  std::optional<std::int32_t> failCause;
};

// Actions, in the order the driver must carry them out.
struct SendRequest {
  int channel = 0;                   // New channel to open: 0 for the SetRequest, then 1, 2, ...
  std::vector<std::uint8_t> octets;  // One datagram to the agent's port 161.
};
struct WakeAt {
  TimePoint when;
};
struct PollEnded {};  // A poll got its reply or none (cfgsnap prints a dot).
struct Done {
  Outcome outcome;
};
using Action = std::variant<SendRequest, WakeAt, PollEnded, Done>;
using Actions = std::vector<Action>;

class TftpGroupMethod;

class SaveProcedure {
 public:
  SaveProcedure(SaveOrder order, SaveSettings settings = {});
  SaveProcedure(SaveProcedure&&) noexcept;
  SaveProcedure& operator=(SaveProcedure&&) noexcept;
  ~SaveProcedure();

  // Sends the SetRequest on channel 0 and waits for its reply until
  // now + receiveTimeout. Only the first call does anything.
  Actions start(TimePoint now);
  // One datagram (the whole of it, any length, any content) on a channel.
  Actions datagramArrived(int channel, std::span<const std::uint8_t> octets, TimePoint now);
  // The channel will deliver nothing: it could not be opened (unresolvable
  // agent, no socket), or its receive failed (an empty or over-long
  // datagram, a socket error), or a driver whose receive carries its own
  // time-out saw it pass (cfgsnap's blocking channel). Treated as no reply,
  // at once.
  Actions channelFailed(int channel, TimePoint now);
  // The timer asked for with WakeAt has fired.
  Actions timerFired(TimePoint now);

  bool done() const;
  const SaveOrder& order() const;

 private:
  // The logic is TftpGroupMethod's; this class only encodes its requests
  // and decodes the replies with cfgsnap's own codec, so every datagram
  // reads exactly as it always has.
  std::unique_ptr<TftpGroupMethod> method_;
  std::vector<std::uint8_t> setRequest_;
  std::vector<std::uint8_t> poll_;
};

}  // namespace cfgsnap::save
