// transfer.h: WriteTransfer, one TFTP upload seen from the receiving side as
// a state machine with no I/O (RFC 1350 with the options of RFC 2347, 2348
// and 2349).
//
// The driver owns the socket, the clock and the file. It tells the machine:
// the write request was accepted (start); a datagram arrived from the
// transfer's peer; the timer fired; the file is now permanent (committed);
// the transfer must end (abort). Each call answers with TransferActions: the
// octets to send to the peer, the octets to append to the file, whether all
// data has arrived, the time to be woken, and the result once there is one.
//
// The machine never reads the clock and never fails: a bad packet, a timeout
// or an oversize file is an action (an ERROR packet) and a failed result.
//
// Behaviour on the wire:
//  - Options: blksize 8..65464, clamped to the settings' largest block;
//    timeout 1 second up to the settings' maxTimeout (10 s by default,
//    though RFC 2349 allows 255), which becomes the retransmission
//    interval;
//    tsize above the size cap is refused with ERROR 3 before any data.
//    Other options, and values out of range, are left out of the OACK. No
//    accepted option: ACK 0 instead of an OACK.
//  - A DATA with the next block number is written and acknowledged; after
//    65535 the next number is 0 (or 1, as some senders wrap).
//  - A duplicate of the last DATA is acknowledged again once, and never
//    written twice. Further duplicates get no answer until the timer
//    retransmits the ACK: one lost ACK thus costs at most one extra ACK from
//    each side, however many copies of the DATA the network delivers, and
//    the sorcerer's apprentice exchange (RFC 1123 4.2.3.1) cannot start.
//  - The timer retransmits the last ACK or OACK after each silent interval,
//    at most maxRetransmissions times; then the transfer fails.
//  - A DATA shorter than the block size ends the file: the driver commits
//    it, then calls committed(), which sends the final ACK and dallies, re-
//    acknowledging a retransmitted last DATA, until the dally time ends.
//  - A datagram from the peer that is not a well-formed packet is dropped
//    unanswered (a reply to garbage can start an exchange of errors with
//    whatever sent it); the timer covers a peer that is still waiting. An
//    ERROR from the peer ends the transfer and is never answered (RFC 1350
//    section 7).
//  - A failure's reason quotes the client's error text or mode cut to 128
//    octets (marked "..."), never more: it comes from the network. It is
//    not escaped; whoever prints it does that.
//  - The size cap counts the octets stored (after netascii conversion);
//    passing it gives ERROR 3 and a failed result.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tftp/netascii.h"
#include "tftp/packet.h"
#include "tftp/tftp_wire.h"

namespace cfgsnap::tftp {

using TransferClock = std::chrono::steady_clock;
using TransferTime = TransferClock::time_point;

struct TransferSettings {
  // Largest file kept, in octets as stored.
  std::uint64_t maxSize = 64ull * 1024 * 1024;
  // Silence after which the last ACK or OACK is sent again, unless the
  // client's timeout option sets another.
  std::chrono::milliseconds retransmitInterval{2000};
  // Retransmissions after which a silent transfer fails.
  int maxRetransmissions = 5;
  // How long the final ACK is repeated for a retransmitted last DATA.
  std::chrono::milliseconds dally{4000};
  // Largest block granted through blksize (8..65464).
  std::uint32_t maxBlockSize = wire::kMaxBlockSize;
  // Longest retransmission interval granted through the timeout option; a
  // request for more leaves the option out of the OACK. A silent peer holds
  // its transfer for (maxRetransmissions + 1) intervals: at 255 s that is
  // 25 minutes, at 10 s one minute, while real senders ask for 1-5 s.
  std::chrono::seconds maxTimeout{10};
};

struct TransferResult {
  bool completed = false;
  // Why the transfer failed; empty when it completed.
  std::string failure;
  // Octets written to the file.
  std::uint64_t size = 0;
  std::uint32_t blockSize = wire::kDefaultBlockSize;
  std::uint64_t blocks = 0;
  bool operator==(const TransferResult&) const = default;
};

struct TransferActions {
  // One datagram for the peer; empty when there is nothing to send.
  std::vector<std::uint8_t> send;
  // Octets to append to the file, in order.
  std::vector<std::uint8_t> write;
  // All data has arrived and been handed out: make the file permanent, then
  // call committed() (or abort() when that failed).
  bool dataComplete = false;
  // Set once, when the transfer has completed or failed.
  std::optional<TransferResult> result;
  // When to call timerFired(); nothing once closed.
  std::optional<TransferTime> wakeAt;
  // The transfer needs its socket no more.
  bool closed = false;
};

class WriteTransfer {
 public:
  explicit WriteTransfer(TransferSettings settings) : settings_(settings) {}

  // start answers an accepted write request: OACK or ACK 0, or an ERROR
  // with a failed result when the mode is unknown or the announced size is
  // over the cap. Called once, first.
  TransferActions start(const Request& request, TransferTime now);
  // packetArrived takes a datagram from the transfer's peer (the driver
  // answers datagrams from any other source itself, RFC 1350 section 4).
  TransferActions packetArrived(std::span<const std::uint8_t> datagram, TransferTime now);
  // timerFired: a call before the time asked for only repeats that time.
  TransferActions timerFired(TransferTime now);
  // committed: the file is permanent; sends the final ACK and dallies.
  TransferActions committed(TransferTime now);
  // abort ends the transfer with ERROR `code` and `text` for the peer and a
  // failed result carrying `reason`; after a result was given it only
  // closes.
  TransferActions abort(std::uint16_t code, std::string_view text, std::string reason);

  std::uint32_t blockSize() const { return blockSize_; }
  bool netascii() const { return netascii_; }
  bool isClosed() const { return state_ == State::closed; }
  // The result is out and only the final ACK may still be repeated.
  bool isDallying() const { return state_ == State::dallying; }

 private:
  enum class State { idle, receiving, committing, dallying, closed };

  TransferActions fail(std::vector<std::uint8_t> send, std::string reason);
  TransferActions receiveData(const Data& data, TransferTime now);
  TransferActions waitFrom(TransferTime now);
  // Nothing to do; the timer stays as it was.
  TransferActions keepWaiting() const;
  TransferResult result(bool completed, std::string failure) const;

  TransferSettings settings_;
  State state_ = State::idle;
  std::uint32_t blockSize_ = wire::kDefaultBlockSize;
  std::chrono::milliseconds interval_{0};
  bool netascii_ = false;
  NetasciiDecoder decoder_;
  // The last packet sent (ACK or OACK), for retransmission.
  std::vector<std::uint8_t> lastSent_;
  std::uint16_t lastBlock_ = 0;
  bool duplicateAnswered_ = false;
  int retransmissions_ = 0;
  int dallyAnswers_ = 0;
  TransferTime deadline_{};
  std::uint64_t size_ = 0;
  std::uint64_t blocks_ = 0;
};

}  // namespace cfgsnap::tftp
