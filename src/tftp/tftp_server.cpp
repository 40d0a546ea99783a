#include "tftp/tftp_server.h"

#include <algorithm>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "tftp/commit_pool.h"
#include "tftp/datagram_destination.h"
#include "tftp/file_sink.h"
#include "tftp/packet.h"
#include "tftp/sha256.h"
#include "tftp/tftp_wire.h"

namespace cfgsnap::tftp {
namespace {

using Key = std::pair<asio::ip::address, std::string>;

asio::ip::address normalized(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

asio::ip::udp::endpoint normalized(const asio::ip::udp::endpoint& endpoint) {
  return {normalized(endpoint.address()), endpoint.port()};
}

// ReplyBudget: a token bucket for the ERROR packets a socket sends to
// sources it has no transfer with. Such a source may be spoofed, and each
// answer goes to whoever it names: the budget bounds what the receiver can
// be made to send to a third party, whatever arrives.
class ReplyBudget {
 public:
  ReplyBudget(int burst, std::chrono::milliseconds refill)
      : burst_(burst), tokens_(burst), refill_(refill) {}

  // True, taking a token, when a reply may be sent at `now`.
  bool take(TransferTime now) {
    if (tokens_ < burst_ && now - last_ >= refill_) {
      const auto earned = (now - last_) / refill_;
      tokens_ = earned >= burst_ - tokens_ ? burst_ : tokens_ + static_cast<int>(earned);
      last_ += refill_ * earned;
    }
    if (tokens_ == 0) return false;
    if (tokens_ == burst_) last_ = now;
    --tokens_;
    return true;
  }

 private:
  int burst_;
  int tokens_;
  std::chrono::milliseconds refill_;
  TransferTime last_{};
};

// A transfer socket answers a stranger's DATA or ACK (RFC 1350 section 4)
// at most 4 times at once and 4 times a second after that: enough for a
// confused client to learn its mistake, too few to feed a storm.
constexpr int kStrangerBurst = 4;
constexpr std::chrono::milliseconds kStrangerRefill{250};
// The listener answers refused requests and strangers' DATA or ACK at most
// 32 times at once and 32 times a second: far above what a fleet's
// switches send, far below what would make it a useful reflector.
constexpr int kListenerBurst = 32;
constexpr std::chrono::milliseconds kListenerRefill{31};

bool isDataOrAck(std::span<const std::uint8_t> datagram) {
  const auto packet = parsePacket(datagram);
  return packet && (std::holds_alternative<Data>(*packet) || std::holds_alternative<Ack>(*packet));
}

// What the host said about one (address, file name) pair.
struct Admission {
  bool expected = false;
  bool running = false;
  bool completed = false;
};

struct Transfer {
  Transfer(asio::io_context& context, TransferSettings settings)
      : socket(context), timer(context), machine(settings) {}

  std::uint64_t id = 0;
  Key key;
  asio::ip::udp::socket socket;
  asio::steady_timer timer;
  asio::ip::udp::endpoint peer;
  asio::ip::udp::endpoint sender;
  WriteTransfer machine;
  // Sized once the block size is known: a thousand transfers at once must
  // not hold 64 KiB each for 516-octet packets.
  std::vector<std::uint8_t> buffer;
  // Null while the commit pool holds it.
  std::unique_ptr<PartFile> file;
  // Why the committed file may not survive a power loss; empty if it will.
  std::string commitWarning;
  Sha256 digest;
  TransferTime started;
  std::optional<TransferTime> armedFor;
  ReplyBudget strangerReplies{kStrangerBurst, kStrangerRefill};
  bool closed = false;
};

}  // namespace

struct TftpReceiver::Impl : std::enable_shared_from_this<TftpReceiver::Impl> {
  Impl(asio::io_context& io, const ReceiverSettings& given, ReportHandler handler)
      : context(io),
        settings(given),
        onReport(std::move(handler)),
        listener(context),
        buffer(wire::kMaxPacketSize + 1) {}

  asio::io_context& context;
  ReceiverSettings settings;
  ReportHandler onReport;
  std::unique_ptr<ReceiveDirectory> directory;
  std::unique_ptr<CommitPool> commits;
  asio::ip::udp::socket listener;
  asio::ip::udp::endpoint listenEndpoint;
  // The request being handled: its source, and the local address it was
  // sent to (nothing when the system did not say).
  asio::ip::udp::endpoint sender;
  std::optional<asio::ip::address> requestDestination;
  std::vector<std::uint8_t> buffer;
  std::map<Key, Admission> admissions;
  std::map<std::uint64_t, std::shared_ptr<Transfer>> transfers;
  // The transfer holding a socket for each (address, name) pair, found per
  // request without a walk over every transfer.
  std::map<Key, std::uint64_t> transferOf;
  std::uint64_t nextId = 1;
  ReplyBudget listenerReplies{kListenerBurst, kListenerRefill};
  bool stopped = false;

  void report(UploadReport report) {
    if (onReport) onReport(report);
  }

  // Asio receives no ancillary data, so the listener waits for a datagram
  // and reads it, with the address it was sent to, itself.
  void receiveRequests() {
    listener.async_wait(
        asio::ip::udp::socket::wait_read, [self = shared_from_this()](const std::error_code& error) {
          if (self->stopped || error == asio::error::operation_aborted) return;
          if (!error) {
            ReceivedDatagram received;
            const auto failed = receiveWithDestination(self->listener, self->buffer, received);
            // Other errors (an ICMP report of an earlier send on Windows)
            // concern no request: keep listening.
            if (!failed && !received.truncated) {
              self->sender = received.sender;
              self->requestDestination = received.destination;
              self->handleRequest(received.size);
            }
          }
          if (!self->stopped) self->receiveRequests();
        });
  }

  void sendFromListener(const std::vector<std::uint8_t>& octets,
                        const asio::ip::udp::endpoint& to) {
    if (!listenerReplies.take(TransferClock::now())) return;
    // From the address the request was sent to, as its transfer would.
    (void)sendFrom(listener, octets, to, requestDestination);
  }

  void refuse(const asio::ip::udp::endpoint& peer, std::string fileName, std::uint16_t code,
              std::string_view text, std::string reason) {
    sendFromListener(encodeError(code, text), peer);
    UploadReport r;
    r.status = UploadReport::Status::refused;
    r.peer = normalized(peer);
    r.fileName = std::move(fileName);
    r.reason = std::move(reason);
    report(std::move(r));
  }

  void handleRequest(std::size_t size) {
    const auto peer = normalized(sender);
    if (size > wire::kMaxPacketSize) return;
    // A malformed datagram, an ERROR (RFC 1350 section 7) and an OACK get
    // no answer: answering them is how two servers end up trading errors
    // for ever. A DATA or ACK has no transfer on this port.
    const auto packet = parsePacket(std::span(buffer.data(), size));
    if (!packet) return;
    const auto* request = std::get_if<Request>(&*packet);
    if (!request) {
      if (std::holds_alternative<Data>(*packet) || std::holds_alternative<Ack>(*packet)) {
        sendFromListener(encodeError(wire::kUnknownTransferId, "Unknown transfer ID"), sender);
      }
      return;
    }
    if (!request->write) {
      refuse(sender, request->fileName, wire::kAccessViolation, "Only write requests are served",
             "read request");
      return;
    }
    const Key key{peer.address(), request->fileName};
    // A client that missed our first answer sends its request again from
    // the same port: the transfer's own timer answers it.
    if (const auto running = transferOf.find(key); running != transferOf.end()) {
      const auto transfer = transfers.find(running->second);
      if (transfer != transfers.end() && normalized(transfer->second->peer) == peer) return;
    }
    const auto found = admissions.find(key);
    if (found != admissions.end() && found->second.completed) {
      refuse(sender, request->fileName, wire::kAccessViolation, "File already received",
             "this file was already received from this address");
      return;
    }
    if (found == admissions.end() || !found->second.expected) {
      refuse(sender, request->fileName, wire::kAccessViolation, "Access violation",
             "no upload of this file is expected from this address");
      return;
    }
    if (found->second.running) {
      refuse(sender, request->fileName, wire::kAccessViolation, "Upload already in progress",
             "an upload of this file from this address is already in progress");
      return;
    }
    if (!makeRoom()) {
      refuse(sender, request->fileName, wire::kNotDefined, "Too many transfers at once",
             "too many transfers at once (" + std::to_string(settings.maxTransfers) + ")");
      return;
    }
    std::string error;
    CreateFailure failure = CreateFailure::refused;
    auto file = directory->create(request->fileName, error, failure);
    if (!file) {
      // Access violation only for what the rules refuse: a client told so
      // about the server's own trouble would blame its request.
      switch (failure) {
        case CreateFailure::refused:
          refuse(sender, request->fileName, wire::kAccessViolation, "Access violation", error);
          break;
        case CreateFailure::noSpace:
          refuse(sender, request->fileName, wire::kDiskFull, wire::kDiskFullText, error);
          break;
        case CreateFailure::system:
          refuse(sender, request->fileName, wire::kNotDefined, "Cannot create the file", error);
          break;
      }
      return;
    }
    startTransfer(*request, std::move(file), key);
  }

  // makeRoom: true when one more transfer fits under maxTransfers, if need
  // be by ending the oldest dallying transfer early.
  bool makeRoom() {
    if (settings.maxTransfers == 0 || transfers.size() < settings.maxTransfers) return true;
    // The map is in start order: the first dallying one is the oldest.
    for (const auto& [id, transfer] : transfers) {
      if (!transfer->machine.isDallying()) continue;
      const std::shared_ptr<Transfer> ending = transfer;
      apply(ending, ending->machine.abort(wire::kNotDefined, "", "ended early"));
      return transfers.size() < settings.maxTransfers;
    }
    return false;
  }

  void startTransfer(const Request& request, std::unique_ptr<PartFile> file, const Key& key) {
    auto transfer = std::make_shared<Transfer>(context, settings.transfer);
    transfer->id = nextId++;
    transfer->key = key;
    transfer->peer = sender;
    transfer->file = std::move(file);
    transfer->started = TransferClock::now();
    std::error_code error;
    transfer->socket.open(listenEndpoint.protocol(), error);
    // RFC 1350 section 4: the transfer answers from the address the request
    // was sent to, so that the client (and a firewall tracking it) knows it.
    if (!error) {
      transfer->socket.bind({requestDestination.value_or(listenEndpoint.address()), 0}, error);
    }
    if (!error) transfer->socket.non_blocking(true, error);
    if (error) {
      refuse(sender, request.fileName, wire::kNotDefined, "Cannot open a transfer socket",
             "cannot open a transfer socket: " + error.message());
      return;
    }
    admissions[key].running = true;
    transfers.emplace(transfer->id, transfer);
    transferOf[key] = transfer->id;
    apply(transfer, transfer->machine.start(request, TransferClock::now()));
    // One octet more than the largest DATA: a longer datagram arrives cut to
    // this size, and the machine refuses it as larger than the block size.
    transfer->buffer.resize(wire::kDataHeaderSize + transfer->machine.blockSize() + 1);
    if (!transfer->closed) receiveData(transfer);
  }

  void receiveData(const std::shared_ptr<Transfer>& transfer) {
    transfer->socket.async_receive_from(
        asio::buffer(transfer->buffer), transfer->sender,
        [self = shared_from_this(), transfer](const std::error_code& error, std::size_t size) {
          if (transfer->closed || error == asio::error::operation_aborted) return;
          // Windows reports a datagram cut to the buffer as message_size;
          // it is handled as the cut datagram, like elsewhere.
          if (!error || error == asio::error::message_size) {
            if (normalized(transfer->sender) != normalized(transfer->peer)) {
              // RFC 1350 section 4: a packet from another TID does not
              // disturb the transfer; a DATA or ACK gets ERROR 5, within
              // the budget, and anything else (an ERROR above all) none.
              const auto octets =
                  std::span(transfer->buffer.data(), std::min(size, transfer->buffer.size()));
              if (isDataOrAck(octets) && transfer->strangerReplies.take(TransferClock::now())) {
                std::error_code ignored;
                transfer->socket.send_to(
                    asio::buffer(encodeError(wire::kUnknownTransferId, "Unknown transfer ID")),
                    transfer->sender, 0, ignored);
              }
            } else if (size <= wire::kMaxPacketSize) {
              self->apply(transfer,
                          transfer->machine.packetArrived(std::span(transfer->buffer.data(), size),
                                                          TransferClock::now()));
            }
          }
          if (!transfer->closed) self->receiveData(transfer);
        });
  }

  void arm(const std::shared_ptr<Transfer>& transfer, TransferTime at) {
    // Deadlines mostly move later; a timer already set for an earlier time
    // is left alone, fires, and the machine names the later time then.
    if (transfer->armedFor && *transfer->armedFor <= at) return;
    transfer->armedFor = at;
    transfer->timer.expires_at(at);
    transfer->timer.async_wait(
        [self = shared_from_this(), transfer, at](const std::error_code& error) {
          if (transfer->closed || error == asio::error::operation_aborted) return;
          if (transfer->armedFor != at) return;
          transfer->armedFor.reset();
          self->apply(transfer, transfer->machine.timerFired(TransferClock::now()));
        });
  }

  void apply(const std::shared_ptr<Transfer>& transfer, TransferActions actions) {
    std::string error;
    if (!actions.write.empty()) {
      transfer->digest.update(actions.write);
      if (!transfer->file->write(actions.write, error)) {
        apply(transfer, transfer->machine.abort(wire::kDiskFull, wire::kDiskFullText, error));
        return;
      }
    }
    if (actions.dataComplete) {
      // The machine ignores the peer until committed(); collectCommits()
      // hands the file back.
      commits->submit(transfer->id, std::move(transfer->file));
      return;
    }
    if (!actions.send.empty()) {
      // A full send buffer loses the datagram like the network would; the
      // retransmission timer covers it.
      std::error_code ignored;
      transfer->socket.send_to(asio::buffer(actions.send), transfer->peer, 0, ignored);
    }
    if (actions.result) finish(*transfer, *actions.result);
    if (actions.closed) {
      close(*transfer);
    } else if (actions.wakeAt) {
      arm(transfer, *actions.wakeAt);
    }
  }

  void finish(Transfer& transfer, const TransferResult& result) {
    Admission& admission = admissions[transfer.key];
    admission.running = false;
    UploadReport r;
    r.peer = normalized(transfer.peer);
    r.fileName = transfer.key.second;
    r.size = result.size;
    r.blockSize = result.blockSize;
    r.netascii = transfer.machine.netascii();
    r.elapsed = TransferClock::now() - transfer.started;
    if (result.completed) {
      admission.completed = true;
      r.status = UploadReport::Status::completed;
      r.path = transfer.file->path();
      r.sha256 = transfer.digest.hexDigest();
      r.warning = transfer.commitWarning;
    } else {
      r.status = UploadReport::Status::failed;
      r.reason = result.failure;
    }
    // A failed file is dropped here, which removes its temporary name.
    transfer.file.reset();
    if (!admission.expected && !admission.completed) admissions.erase(transfer.key);
    report(std::move(r));
  }

  // collectCommits takes the files the pool has made permanent (or failed
  // to) and finishes their transfers. A transfer that ended meanwhile (the
  // receiver stopped) only drops its file.
  void collectCommits() {
    for (auto& outcome : commits->takeDone()) {
      const auto found = transfers.find(outcome.id);
      if (found == transfers.end() || found->second->closed) continue;
      const std::shared_ptr<Transfer> transfer = found->second;
      transfer->file = std::move(outcome.file);
      if (outcome.committed) {
        transfer->commitWarning = std::move(outcome.warning);
        apply(transfer, transfer->machine.committed(TransferClock::now()));
      } else {
        apply(transfer,
              transfer->machine.abort(wire::kDiskFull, wire::kDiskFullText, outcome.error));
      }
    }
  }

  void close(Transfer& transfer) {
    transfer.closed = true;
    std::error_code ignored;
    transfer.timer.cancel();
    transfer.socket.close(ignored);
    transfers.erase(transfer.id);
    if (const auto found = transferOf.find(transfer.key);
        found != transferOf.end() && found->second == transfer.id) {
      transferOf.erase(found);
    }
  }

  void stop() {
    if (stopped) return;
    std::error_code ignored;
    listener.close(ignored);
    // Files whose data all arrived are made permanent and reported as
    // such before the rest is ended.
    commits->finish();
    collectCommits();
    auto running = std::move(transfers);
    transfers.clear();
    for (auto& [id, transfer] : running) {
      apply(transfer, transfer->machine.abort(wire::kNotDefined, "Server shutting down",
                                              "the receiver stopped"));
      if (!transfer->closed) close(*transfer);
    }
    stopped = true;
  }
};

TftpReceiver::TftpReceiver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TftpReceiver::~TftpReceiver() {
  impl_->onReport = nullptr;
  impl_->stop();
}

std::unique_ptr<TftpReceiver> TftpReceiver::open(asio::io_context& context,
                                                 const asio::ip::udp::endpoint& listen,
                                                 const std::string& directory,
                                                 const ReceiverSettings& settings,
                                                 ReportHandler onReport, std::string& error) {
  auto opened = ReceiveDirectory::open(directory, error);
  if (!opened) return nullptr;
  return open(context, listen, std::move(opened), settings, std::move(onReport), error);
}

std::unique_ptr<TftpReceiver> TftpReceiver::open(asio::io_context& context,
                                                 const asio::ip::udp::endpoint& listen,
                                                 std::unique_ptr<ReceiveDirectory> directory,
                                                 const ReceiverSettings& settings,
                                                 ReportHandler onReport, std::string& error) {
  auto impl = std::make_shared<Impl>(context, settings, std::move(onReport));
  impl->directory = std::move(directory);
  // Workers only post; the loop's thread collects, if the receiver is
  // still there.
  impl->commits = std::make_unique<CommitPool>([&context, weak = std::weak_ptr<Impl>(impl)] {
    asio::post(context, [weak] {
      if (const auto self = weak.lock()) self->collectCommits();
    });
  });
  std::error_code code;
  impl->listener.open(listen.protocol(), code);
  if (!code) impl->listener.bind(listen, code);
  if (!code) impl->listener.non_blocking(true, code);
  if (!code) impl->listenEndpoint = impl->listener.local_endpoint(code);
  // Without the destinations (a system that refuses), replies leave from
  // the address the system picks, as from a socket bound to the listener's.
  if (!code) (void)enableDestinationAddress(impl->listener);
  if (code) {
    error = "cannot listen on " + listen.address().to_string() + " port " +
            std::to_string(listen.port()) + ": " + code.message();
    return nullptr;
  }
  impl->receiveRequests();
  return std::unique_ptr<TftpReceiver>(new TftpReceiver(std::move(impl)));
}

asio::ip::udp::endpoint TftpReceiver::localEndpoint() const {
  return impl_->listenEndpoint;
}

void TftpReceiver::expect(const asio::ip::address& address, const std::string& fileName) {
  impl_->admissions[{normalized(address), fileName}].expected = true;
}

void TftpReceiver::forget(const asio::ip::address& address, const std::string& fileName) {
  const auto found = impl_->admissions.find({normalized(address), fileName});
  if (found == impl_->admissions.end()) return;
  found->second.expected = false;
  if (!found->second.running && !found->second.completed) impl_->admissions.erase(found);
}

void TftpReceiver::stop() {
  impl_->stop();
}

std::size_t TftpReceiver::activeTransfers() const {
  return impl_->transfers.size();
}

}  // namespace cfgsnap::tftp
