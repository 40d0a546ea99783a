// tftp_server.h: TftpReceiver, a write-only TFTP server that runs in the
// caller's Asio event loop and accepts only the uploads it was told to
// expect.
//
// Why this is written here rather than taken from a library: no maintained
// Debian package offers a TFTP server that embeds in an Asio loop, keeps to
// one thread for many transfers, and lets its host admit each upload by
// source address and file name for exactly as long as that upload is due.
// The protocol core (packet.h, transfer.h) has no I/O and is tested by
// tables; this driver only moves datagrams, timers and file octets.
//
// The receiver listens on one UDP endpoint (port 69 by default in the
// tools) and gives each transfer its own socket, bound to the local address
// the request was sent to with a port of the system's choosing (RFC 1350
// section 4); refusals also leave from that address. On a listener bound to
// a wildcard address (0.0.0.0, or :: taking IPv4 as mapped addresses) the
// reply thus comes from the address the client sent to, as clients and
// stateful firewalls require (datagram_destination.h). Many
// transfers run at once on the one io_context; all handlers run on the
// thread(s) running it, and every member function must be called from that
// same thread (or before the loop runs).
//
// A file whose data has all arrived is made permanent (flushed to disk and
// renamed into place) on a few threads of the receiver's own (CommitPool),
// so that waiting for the disk holds up no other transfer; the final ACK
// follows once that is done. The receiver owns those threads; stop() and
// the destructor wait for them.
//
// Who may write: a write request is accepted only when its source address
// and file name form a pair the host has expect()ed and not forget()ten,
// that pair has no upload in progress, and it has not completed an upload
// in the receiver's lifetime. Everything else (read requests, unknown
// sources, other names, a second upload, names that the file sink refuses)
// gets an ERROR packet and writes nothing. forget() stops new requests for
// the pair; an upload already running goes on to its end.
//
// What is never answered: a malformed datagram, an ERROR (RFC 1350 section
// 7) or an OACK, on the listener or on a transfer's socket. A DATA or ACK
// from a source with no transfer on that socket gets ERROR 5 (unknown
// transfer ID), and the ERROR packets sent to such sources are rationed per
// socket (a transfer's: 4 at once, then 4 a second; the listener's,
// refusals included: 32 at once, then 32 a second), since the source may
// be spoofed. A request refused over the ration is still reported.
//
// Each finished transfer and each refused request is reported once through
// the report handler, on the loop's thread.
#pragma once

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#ifndef ASIO_NO_DEPRECATED
#define ASIO_NO_DEPRECATED
#endif
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tftp/file_sink.h"
#include "tftp/transfer.h"

namespace cfgsnap::tftp {

struct UploadReport {
  enum class Status { completed, failed, refused };
  Status status = Status::failed;
  // The request's source, with IPv4-mapped IPv6 addresses given as IPv4.
  asio::ip::udp::endpoint peer;
  std::string fileName;
  // Why the request was refused or the transfer failed; empty on success.
  std::string reason;
  // Final path (the directory joined with the file name) once completed.
  std::string path;
  // Set once completed when the file is complete under its final name but
  // its directory could not be flushed to disk: the text says so, and that
  // a power loss may bring the previous copy back. Empty otherwise.
  std::string warning;
  // Octets stored; SHA-256 of them in lowercase hex once completed.
  std::uint64_t size = 0;
  std::string sha256;
  // From the write request to the file being made permanent.
  std::chrono::steady_clock::duration elapsed{};
  std::uint32_t blockSize = 0;
  bool netascii = false;
};

// Descriptors one transfer holds while it runs: its socket, the directory
// its file goes into, and the file. A dallying transfer holds only its
// socket. A host budgets open files with it.
inline constexpr std::size_t kDescriptorsPerTransfer = 3;

struct ReceiverSettings {
  TransferSettings transfer;
  // Most transfers holding a socket at once; 0: no limit. When an admitted
  // request finds the limit reached, the oldest dallying transfer is ended
  // early (its peer loses only the repeat of a final ACK it already had
  // once); when none is dallying, the request is refused with ERROR 0 and
  // reported refused.
  std::size_t maxTransfers = 0;
};

class TftpReceiver {
 public:
  using ReportHandler = std::function<void(const UploadReport&)>;

  // open opens `directory`, binds the listening socket to `listen` and
  // starts receiving on `context`, which must outlive the receiver. Null,
  // with the reason, when the directory cannot be opened or the socket
  // cannot be bound.
  static std::unique_ptr<TftpReceiver> open(asio::io_context& context,
                                            const asio::ip::udp::endpoint& listen,
                                            const std::string& directory,
                                            const ReceiverSettings& settings,
                                            ReportHandler onReport, std::string& error);
  // open into a directory already opened (tests wrap the real one); the
  // receiver owns it. Null, with the reason, when the socket cannot be
  // bound.
  static std::unique_ptr<TftpReceiver> open(asio::io_context& context,
                                            const asio::ip::udp::endpoint& listen,
                                            std::unique_ptr<ReceiveDirectory> directory,
                                            const ReceiverSettings& settings,
                                            ReportHandler onReport, std::string& error);
  // The destructor stops the receiver without reporting.
  ~TftpReceiver();
  TftpReceiver(const TftpReceiver&) = delete;
  TftpReceiver& operator=(const TftpReceiver&) = delete;

  // The bound listening endpoint (with the port the system chose for 0).
  asio::ip::udp::endpoint localEndpoint() const;

  // expect admits one upload of `fileName` from `address`; forget withdraws
  // it. Both are idempotent.
  void expect(const asio::ip::address& address, const std::string& fileName);
  void forget(const asio::ip::address& address, const std::string& fileName);

  // stop closes the listening socket, waits for the files whose data all
  // arrived to be made permanent (each is reported as completed, or failed
  // when that failed), and ends every other transfer with an ERROR packet;
  // each is reported as failed. Nothing is reported after it.
  void stop();

  // Transfers that hold a socket (running or dallying).
  std::size_t activeTransfers() const;

 private:
  struct Impl;
  explicit TftpReceiver(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace cfgsnap::tftp
