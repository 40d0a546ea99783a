// Tests of TftpReceiver on loopback: a scripted client uploads to it while
// the receiver's event loop runs on a thread of its own. Covers whole
// uploads, lost, duplicated and reordered packets, a client that stops, who
// may write (unknown addresses, other names, read requests, second uploads,
// traversal names), the size cap, block number wrap, packets from strangers,
// 100 uploads at once, and files whose commit the test holds or fails.
#include "tftp/tftp_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

#include "support/udp_test_socket.h"
#include "tftp/file_sink.h"
#include "tftp/packet.h"
#include "tftp/sha256.h"
#include "tftp/tftp_wire.h"

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "support/private_network.h"
#endif

namespace cfgsnap::tftp {
namespace {

namespace fs = std::filesystem;
using Octets = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using testing::UdpTestSocket;

// The seed fixes the contents, so a failing run repeats with the same octets; tests give each file
// its own seed. Each octet keeps the low 8 bits of one generator output.
Octets randomOctets(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Octets octets(size);
  for (auto& octet : octets) octet = static_cast<std::uint8_t>(generator());
  return octets;
}

// Binary mode keeps every octet as written, and a file that cannot be opened reads as an empty
// string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Turns octets into text so that they can be compared with readFile's result.
std::string asText(const Octets& octets) {
  return std::string(octets.begin(), octets.end());
}

// Converts dotted text into the numeric form UdpTestSocket uses; callers pass only literal
// addresses.
std::uint32_t address(const char* text) {
  return *UdpTestSocket::parseAddress(text);
}

// One received packet and the port it came from.
struct Reply {
  // `port` and `sourceAddress` are the sender's; ScriptedClient::request takes the transfer's port
  // from `port`.
  Octets octets;
  std::uint16_t port = 0;
  std::uint32_t sourceAddress = 0;
  // Parses the octets anew on each call; an empty result means the reply was not a well-formed
  // packet.
  std::optional<Packet> packet() const { return parsePacket(octets); }
  // False for an unparsable reply, for any other kind of packet, and for an ACK of another block.
  bool isAck(std::uint16_t block) const {
    const auto p = packet();
    return p && std::holds_alternative<Ack>(*p) && std::get<Ack>(*p).block == block;
  }
  // Empty unless the reply parses as an ERROR.
  std::optional<ErrorPacket> error() const {
    const auto p = packet();
    if (!p || !std::holds_alternative<ErrorPacket>(*p)) return std::nullopt;
    return std::get<ErrorPacket>(*p);
  }
};

// Faults the scripted client plays: each returns true for the packets to
// lose or repeat. Numbers count the client's own sends and receipts.
struct Faults {
  // Each probability is compared with a uniform draw from [0, 1): 0 never fires and 1 always does.
  // `seed` starts upload's generator, so the same faults happen in the same places on every run.
  double loseSent = 0;
  double loseReceived = 0;
  double duplicateSent = 0;
  double reorder = 0;
  unsigned seed = 1;
};

// ScriptedClient uploads like a TFTP client, on a socket bound to the given
// loopback address, with optional faults.
class ScriptedClient {
 public:
  // `server`: the address the requests and the transfer's packets go to.
  ScriptedClient(const char* source, std::uint16_t serverPort, const char* server = "127.0.0.1")
      : socket_(address(source), 0), serverPort_(serverPort), server_(address(server)) {}

  // Without `port`, the datagram goes to the transfer port learned by request(), which is 0 until
  // a reply has arrived. A failed send records a fatal failure that ends only this call, not the
  // test.
  void send(const Octets& octets, std::optional<std::uint16_t> port = std::nullopt) {
    ASSERT_TRUE(socket_.sendTo(server_, port.value_or(transferPort_), octets));
  }
  // Always goes to the listening port and leaves the learned transfer port alone, so a repeated
  // request does not redirect later DATA.
  void sendRequest(const Request& request) {
    ASSERT_TRUE(socket_.sendTo(server_, serverPort_, encodeRequest(request)));
  }

  // Returns empty on timeout or when no datagram could be read.
  std::optional<Reply> receive(milliseconds wait) {
    if (!socket_.waitReadable(wait)) return std::nullopt;
    auto datagram = socket_.receiveNow();
    if (!datagram) return std::nullopt;
    return Reply{std::move(datagram->octets), datagram->sourcePort, datagram->sourceAddress};
  }

  // Sends the request and takes the first answer's port as the transfer's.
  std::optional<Reply> request(const Request& request, milliseconds wait = milliseconds(2000)) {
    // Any first answer sets the transfer port, an ERROR's included, since it comes from the port
    // the receiver answered on.
    sendRequest(request);
    auto reply = receive(wait);
    if (reply) transferPort_ = reply->port;
    return reply;
  }

  // A whole upload with the faults given: retransmits on its own timeout
  // and waits for the final ACK. True when every block was acknowledged.
  bool upload(const std::string& name, const Octets& contents, std::uint32_t blockSize = 512,
              const Faults& faults = {}, std::vector<Option> options = {}) {
    // Draws happen in a fixed order: three per attempt before the sends and one per reply read.
    // Reordering them would change which packets a given seed loses.
    std::mt19937 random(faults.seed);
    std::uniform_real_distribution<double> chance(0, 1);
    if (blockSize != 512) options.push_back({"blksize", std::to_string(blockSize)});
    const Request wrq{true, name, "octet", options};
    std::optional<Reply> first;
    // Up to 20 requests, each waiting 2 s for a first answer, before the upload is given up.
    for (int attempt = 0; attempt < 20 && !first; ++attempt) first = request(wrq);
    // The first answer must be ACK 0, when no option was taken, or an OACK; in both cases DATA 1
    // follows directly. An ERROR fails the upload.
    if (!first || (!first->isAck(0) && !std::holds_alternative<OptionAck>(*first->packet()))) {
      return false;
    }
    // Always one more block than the whole blocks in `contents`. For example, 100000 octets at
    // 1428 give 70 whole blocks plus one of 40 octets, and 1024 octets at 512 give two whole
    // blocks and a final empty one, which ends the transfer.
    const std::size_t blocks = contents.size() / blockSize + 1;
    Octets previous;
    for (std::size_t index = 0; index < blocks; ++index) {
      // Block numbers wrap at 16 bits: index 65535 sends block 0, and index 65536 sends block 1
      // again.
      const auto block = static_cast<std::uint16_t>((index + 1) & 0xFFFF);
      const std::size_t start = index * blockSize;
      // Because index never exceeds size / blockSize, start never passes the size, and the
      // subtraction cannot go below zero; the last block is the remainder, possibly empty.
      const std::size_t length = std::min<std::size_t>(blockSize, contents.size() - start);
      const Octets packet = encodeData(block, std::span(contents).subspan(start, length));
      bool acknowledged = false;
      // Each attempt sends the block (unless the fault drops it) and then waits up to 60 ms for
      // its ACK; with the default patience of 50, a block is given up after about 3 s.
      for (int attempt = 0; attempt < patience && !acknowledged; ++attempt) {
        if (chance(random) >= faults.loseSent) send(packet);
        if (chance(random) < faults.duplicateSent) send(packet);
        // Resends the block that was already acknowledged, as a reordered late copy; the receiver
        // must not take it as new data.
        if (!previous.empty() && chance(random) < faults.reorder) send(previous);
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(60);
        // Replies that are not this block's ACK, such as repeats of earlier ACKs caused by
        // duplicates, are read and dropped until the deadline.
        while (!acknowledged && std::chrono::steady_clock::now() < deadline) {
          const auto reply = receive(milliseconds(60));
          if (!reply) break;
          // Any ERROR ends the upload as failed, whichever block it answers.
          if (reply->error()) return false;
          // Discards a reply as if the network had lost it, so the block is sent again on the next
          // attempt.
          if (chance(random) < faults.loseReceived) continue;
          acknowledged = reply->isAck(block);
        }
      }
      if (!acknowledged) return false;
      // Kept only so that the reorder fault has an older block to resend.
      previous = packet;
    }
    // Returns as soon as the last ACK arrives and does not wait out the receiver's dally.
    return true;
  }

  // The first reply that is not another copy of ACK `repeated`, which the
  // receiver sends again while it waits.
  std::optional<Reply> receivePast(std::uint16_t repeated, milliseconds wait = milliseconds(2000)) {
    // Each read waits up to `wait`, so it returns empty once the receiver stays silent that long,
    // even if copies of the repeated ACK came before.
    std::optional<Reply> reply;
    while ((reply = receive(wait)) && reply->isAck(repeated)) {
    }
    return reply;
  }

  std::uint16_t transferPort() const { return transferPort_; }

  // Sends of one block before the upload is given up; each waits 60 ms.
  int patience = 50;

 private:
  // The socket is bound to the source address given to the constructor on a port the system picks,
  // so every client is its own peer.
  UdpTestSocket socket_;
  std::uint16_t serverPort_;
  std::uint32_t server_;
  // 0 until request() receives its first answer.
  std::uint16_t transferPort_ = 0;
};

// Gate holds the commits of HeldDirectory's files until opened.
struct Gate {
  // Guards both counters; `changed` signals every change of `open` and `inside`.
  std::mutex mutex;
  std::condition_variable changed;
  // Once set it stays set, so each pass() after release() returns at once.
  bool open = false;
  // Number of commits that have reached pass(), counted even after the gate opens.
  int inside = 0;

  // Counts and notifies before waiting, so awaitInside sees the arrival while this thread is still
  // held. Blocks the committing thread until release().
  void pass() {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  // Waits (generously: a hang guard) until `count` commits have entered.
  bool awaitInside(int count) {
    // False if fewer than `count` commits arrive within 30 s.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside >= count; });
  }
  void release() {
    const std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// HeldDirectory: the real directory, except that the file named `held` is
// committed only once the gate opens, and then fails to commit when
// `failHeld` is set (its temporary file is then dropped, as after a real
// failure).
class HeldDirectory final : public ReceiveDirectory {
 public:
  // `held` is compared with the requested name exactly; `failHeld` chooses what happens once the
  // gate opens.
  HeldDirectory(std::unique_ptr<ReceiveDirectory> real, std::shared_ptr<Gate> gate,
                std::string held, bool failHeld)
      : real_(std::move(real)), gate_(std::move(gate)), held_(std::move(held)), fail_(failHeld) {}

  // Creation failures and every other name pass straight through; only the file whose name equals
  // `held_` is wrapped.
  std::unique_ptr<PartFile> create(std::string_view name, std::string& error,
                                   CreateFailure& failure) override {
    auto file = real_->create(name, error, failure);
    if (!file || name != held_) return file;
    return std::make_unique<HeldFile>(std::move(file), gate_, fail_);
  }

  // Forwarded unchanged: only commits are held.
  std::optional<std::size_t> removeTemporaries(std::string& error) override {
    return real_->removeTemporaries(error);
  }

 private:
  // Forwards writes and holds both kinds of commit at the gate.
  class HeldFile final : public PartFile {
   public:
    HeldFile(std::unique_ptr<PartFile> real, std::shared_ptr<Gate> gate, bool fail)
        : real_(std::move(real)), gate_(std::move(gate)), fail_(fail) {}
    bool write(std::span<const std::uint8_t> octets, std::string& error) override {
      return real_->write(octets, error);
    }
    // Waits at the gate before anything else. When failing, it resets the real part file without
    // committing it, so the previous copy must be the only thing left at the final name.
    CommitResult commit(std::string& error) override {
      gate_->pass();
      if (!fail_) return real_->commit(error);
      error = "flushing failed (held by the test)";
      real_.reset();
      return CommitResult::failed;
    }
    // Also held at the gate, but it never fails.
    CommitResult commitBeside(std::string_view suffix, std::string& error) override {
      gate_->pass();
      return real_->commitBeside(suffix, error);
    }
    // Returns the copy taken at construction, which stays valid after commit() has reset real_.
    const std::string& path() const override { return path_; }

   private:
    std::unique_ptr<PartFile> real_;
    std::shared_ptr<Gate> gate_;
    bool fail_;
    // Initialised from real_, which is declared first and so is already set; the copy is needed
    // because commit() may destroy real_ while path() is still used.
    std::string path_ = real_->path();
  };

  std::unique_ptr<ReceiveDirectory> real_;
  std::shared_ptr<Gate> gate_;
  std::string held_;
  bool fail_;
};

// FailingDirectory: the real directory, except that creating `name` fails
// as the system would, with `failure` and `text`.
class FailingDirectory final : public ReceiveDirectory {
 public:
  // `failure` and `text` are what create() reports for `name`; other names go to the real
  // directory.
  FailingDirectory(std::unique_ptr<ReceiveDirectory> real, std::string name, CreateFailure failure,
                   std::string text)
      : real_(std::move(real)), name_(std::move(name)), failure_(failure), text_(std::move(text)) {}

  std::unique_ptr<PartFile> create(std::string_view name, std::string& error,
                                   CreateFailure& failure) override {
    // The matching name never reaches the real directory, so no file or temporary is made for it.
    if (name != name_) return real_->create(name, error, failure);
    failure = failure_;
    error = text_;
    return nullptr;
  }

  std::optional<std::size_t> removeTemporaries(std::string& error) override {
    return real_->removeTemporaries(error);
  }

 private:
  std::unique_ptr<ReceiveDirectory> real_;
  std::string name_;
  CreateFailure failure_;
  std::string text_;
};

// UnflushedDirectory: the real directory, whose files are really committed
// but then report that their directory could not be flushed, as a file
// system that fails fsync on a directory would.
class UnflushedDirectory final : public ReceiveDirectory {
 public:
  // Wraps every file that the real directory creates.
  explicit UnflushedDirectory(std::unique_ptr<ReceiveDirectory> real) : real_(std::move(real)) {}

  std::unique_ptr<PartFile> create(std::string_view name, std::string& error,
                                   CreateFailure& failure) override {
    auto file = real_->create(name, error, failure);
    if (!file) return file;
    return std::make_unique<UnflushedFile>(std::move(file));
  }

  std::optional<std::size_t> removeTemporaries(std::string& error) override {
    return real_->removeTemporaries(error);
  }

 private:
  class UnflushedFile final : public PartFile {
   public:
    explicit UnflushedFile(std::unique_ptr<PartFile> real) : real_(std::move(real)) {}
    bool write(std::span<const std::uint8_t> octets, std::string& error) override {
      return real_->write(octets, error);
    }
    // Only a real `committed` becomes `inPlaceNotFlushed`, carrying the warning text; any other
    // result passes through with its own error. The text is compared word for word by the warning
    // test below.
    CommitResult commit(std::string& error) override {
      const auto result = real_->commit(error);
      if (result != CommitResult::committed) return result;
      error = "the directory of " + real_->path() +
              " could not be flushed to disk: Input/output error; the file is in place but may "
              "not survive a power loss";
      return CommitResult::inPlaceNotFlushed;
    }
    CommitResult commitBeside(std::string_view suffix, std::string& error) override {
      return real_->commitBeside(suffix, error);
    }
    // The real file's path, since no commit here destroys it.
    const std::string& path() const override { return real_->path(); }

   private:
    std::unique_ptr<PartFile> real_;
  };

  std::unique_ptr<ReceiveDirectory> real_;
};

// Runs the receiver on a thread of its own, so the tests can drive clients from the main thread
// and reach the receiver only through onLoop.
class TftpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random root lets concurrent runs avoid sharing directories; "outside" sits beside the
    // receive directory so the traversal test can check that nothing lands there.
    root_ =
        fs::temp_directory_path() / ("cfgsnap-receiver-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "dir");
    fs::create_directories(root_ / "outside");
    // Retransmissions every 200 ms, and a dally of 300 ms after the last ACK.
    settings_.transfer.retransmitInterval = milliseconds(200);
    // Generous, so that a loaded machine's stalls do not end transfers;
    // the test of a silent client sets its own.
    settings_.transfer.maxRetransmissions = 10;
    settings_.transfer.dally = milliseconds(300);
  }

  // The order matters: the gate opens first, then the receiver is destroyed on its own loop
  // thread, and only then is the loop stopped and joined.
  void TearDown() override {
    // A held commit would keep the receiver's stop() waiting.
    if (gate_) gate_->release();
    if (loop_.joinable()) {
      // Destroying the receiver on the loop keeps it from racing its handlers, and it runs before
      // stop() so that those handlers can still be served.
      onLoop([&] { receiver_.reset(); });
      context_.stop();
      loop_.join();
    }
    std::error_code ignored;
    // Errors are ignored so that a leftover file cannot make teardown throw.
    fs::remove_all(root_, ignored);
  }

  // Opens the receiver, expects the given pairs and runs the loop.
  void start(const std::vector<std::pair<const char*, std::string>>& expected) {
    // When both are set, a wrapDirectory_ is used before the gate; without either, the receiver
    // opens the directory by its path.
    std::string error;
    // Runs on the loop thread while the test thread reads reports_, hence the mutex.
    const auto onReport = [this](const UploadReport& report) {
      std::lock_guard lock(mutex_);
      reports_.push_back(report);
    };
    // Port 0 lets the system choose; the chosen port is read back into port_ after the receiver
    // opens.
    const asio::ip::udp::endpoint listen{asio::ip::make_address(listenAddress_), 0};
    if (wrapDirectory_) {
      auto real = ReceiveDirectory::open(dir().string(), error);
      // A fatal failure here returns only from start(); the test that calls start() repeatedly
      // wraps it in ASSERT_NO_FATAL_FAILURE.
      ASSERT_NE(real, nullptr) << error;
      receiver_ = TftpReceiver::open(context_, listen, wrapDirectory_(std::move(real)), settings_,
                                     onReport, error);
    } else if (gate_) {
      auto real = ReceiveDirectory::open(dir().string(), error);
      ASSERT_NE(real, nullptr) << error;
      receiver_ = TftpReceiver::open(
          context_, listen,
          std::make_unique<HeldDirectory>(std::move(real), gate_, "held.cfg", failHeld_), settings_,
          onReport, error);
    } else {
      receiver_ = TftpReceiver::open(context_, listen, dir().string(), settings_, onReport, error);
    }
    ASSERT_NE(receiver_, nullptr) << error;
    // Called before the loop thread exists, so it runs on the test thread without onLoop.
    for (const auto& [from, name] : expected) receiver_->expect(asio::ip::make_address(from), name);
    port_ = receiver_->localEndpoint().port();
    // Keeps run() from returning while no handler is pending; the restart in the reply-address
    // test resets it before stopping the loop.
    work_.emplace(asio::make_work_guard(context_));
    loop_ = std::thread([this] { context_.run(); });
  }

  // Runs `task` on the receiver's loop and waits for it.
  void onLoop(std::function<void()> task) {
    // Blocking on the future keeps `done` and `task`, which the handler holds by reference, alive
    // until the handler has run. It must not be called from the loop thread itself, which would
    // then wait on itself.
    std::promise<void> done;
    asio::post(context_, [&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Waits until `count` reports arrived (generously; a hang guard only).
  std::vector<UploadReport> waitForReports(std::size_t count) {
    // Polls every 5 ms for up to 60 s and returns a copy of what has arrived, which may be fewer
    // reports than asked for, so callers check the size.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (reports_.size() >= count) return reports_;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    std::lock_guard lock(mutex_);
    return reports_;
  }

  // Read on the loop, because the receiver's state belongs to that thread.
  std::size_t activeTransfers() {
    std::size_t count = 0;
    onLoop([&] { count = receiver_->activeTransfers(); });
    return count;
  }

  // Recursive, with relative generic paths sorted, so any leftover temporary or subdirectory shows
  // up in the comparison.
  std::vector<std::string> entries(const fs::path& where) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(where)) {
      names.push_back(entry.path().lexically_relative(where).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir() const { return root_ / "dir"; }

  // A fatal failure here ends only this helper, not the calling test.
  void expectRefused(const std::optional<Reply>& reply, std::uint16_t code) {
    ASSERT_TRUE(reply.has_value()) << "no answer";
    const auto error = reply->error();
    ASSERT_TRUE(error.has_value()) << "not an ERROR";
    EXPECT_EQ(error->code, code);
  }

  // The hex digest the receiver must report for the same octets.
  static std::string digest(const Octets& contents) {
    Sha256 sha;
    sha.update(contents);
    return sha.hexDigest();
  }

  fs::path root_;
  // Set before start(): the address the receiver listens on.
  std::string listenAddress_ = "127.0.0.1";
  ReceiverSettings settings_;
  // Set before start(): "held.cfg" is committed only once this opens.
  std::shared_ptr<Gate> gate_;
  // Set before start(): wraps the real directory the receiver gets.
  std::function<std::unique_ptr<ReceiveDirectory>(std::unique_ptr<ReceiveDirectory>)>
      wrapDirectory_;
  bool failHeld_ = false;
  asio::io_context context_;
  // Optional so that it can be reset to let run() finish when the receiver is restarted.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<TftpReceiver> receiver_;
  // Joinable exactly while a receiver's loop has been started and not yet joined.
  std::thread loop_;
  std::uint16_t port_ = 0;
  // Guards reports_, which the loop thread fills and the test thread reads.
  std::mutex mutex_;
  std::vector<UploadReport> reports_;
};

TEST_F(TftpServerTest, UploadArrivesWholeAndIsReported) {
  start({{"127.0.0.1", "sw1.cfg"}});
  const Octets contents = randomOctets(100'000, 1);
  ScriptedClient client("127.0.0.1", port_);
  // Asks for 1428-octet blocks through the blksize option, so the receiver must accept it and
  // report that size; 100000 octets make 71 blocks.
  ASSERT_TRUE(client.upload("sw1.cfg", contents, 1428));
  const auto reports = waitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  const auto& report = reports[0];
  EXPECT_EQ(report.status, UploadReport::Status::completed) << report.reason;
  EXPECT_EQ(report.peer.address().to_string(), "127.0.0.1");
  EXPECT_EQ(report.fileName, "sw1.cfg");
  EXPECT_EQ(report.path, (dir() / "sw1.cfg").string());
  EXPECT_EQ(report.size, contents.size());
  EXPECT_EQ(report.sha256, digest(contents));
  EXPECT_EQ(report.blockSize, 1428u);
  EXPECT_GT(report.elapsed.count(), 0);
  // Answers come from a port of the transfer's own, not from the listening port.
  EXPECT_NE(client.transferPort(), port_) << "the transfer must use its own port";
  EXPECT_EQ(readFile(dir() / "sw1.cfg"), asText(contents));
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"sw1.cfg"});
}

TEST_F(TftpServerTest, LostDuplicatedAndReorderedPacketsStillGiveTheWholeFile) {
  start({{"127.0.0.1", "lossy.cfg"}});
  const Octets contents = randomOctets(60'000, 2);
  ScriptedClient client("127.0.0.1", port_);
  Faults faults;
  faults.loseSent = 0.2;
  faults.loseReceived = 0.2;
  faults.duplicateSent = 0.2;
  faults.reorder = 0.2;
  faults.seed = 7;
  // Seed 7 fixes which sends, receipts, duplicates and reorderings are faulted, so a failure
  // repeats exactly.
  ASSERT_TRUE(client.upload("lossy.cfg", contents, 512, faults));
  const auto reports = waitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, UploadReport::Status::completed) << reports[0].reason;
  EXPECT_EQ(reports[0].sha256, digest(contents));
  EXPECT_EQ(readFile(dir() / "lossy.cfg"), asText(contents));
}

TEST_F(TftpServerTest, ClientThatStopsHalfwayTimesOutAndThePreviousCopyStays) {
  std::ofstream(dir() / "sw1.cfg", std::ios::binary) << "previous good copy\n";
  // Three retransmissions at the fixture's 200 ms give the receiver a short wait before it gives
  // up.
  settings_.transfer.maxRetransmissions = 3;
  start({{"127.0.0.1", "sw1.cfg"}});
  ScriptedClient client("127.0.0.1", port_);
  ASSERT_TRUE(client.request({true, "sw1.cfg", "octet", {}})->isAck(0));
  const Octets block(512, 'n');
  // Full 512-octet blocks only: a shorter block would end the transfer instead of leaving it open.
  for (std::uint16_t i = 1; i <= 3; ++i) {
    client.send(encodeData(i, block));
    ASSERT_TRUE(client.receive(milliseconds(2000))->isAck(i));
  }
  // The client goes silent: the receiver repeats ACK 3 three times, then
  // gives up with an ERROR.
  int repeats = 0;
  std::optional<ErrorPacket> error;
  // Each wait of 3 s is well above the 200 ms interval, so the loop ends only at the ERROR or when
  // the receiver falls silent.
  while (auto reply = client.receive(milliseconds(3000))) {
    if (reply->isAck(3)) ++repeats;
    if ((error = reply->error())) break;
  }
  // One repeat of the last ACK for each retransmission allowed, then the ERROR.
  EXPECT_EQ(repeats, 3);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, 0);
  const auto reports = waitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, UploadReport::Status::failed);
  EXPECT_NE(reports[0].reason.find("timed out"), std::string::npos) << reports[0].reason;
  // The old content stays at the final name, and entries shows that no temporary was left beside
  // it.
  EXPECT_EQ(readFile(dir() / "sw1.cfg"), "previous good copy\n");
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"sw1.cfg"});
  EXPECT_EQ(activeTransfers(), 0u);
}

TEST_F(TftpServerTest, OnlyExpectedAddressAndNameMayWrite) {
  // Two pairs, so that a name expected from one address can be tried from the other.
  start({{"127.0.0.1", "sw1.cfg"}, {"127.0.0.3", "sw3.cfg"}});
  struct Row {
    const char* comment;
    const char* source;
    Request request;
    // TFTP error code 2, access violation, for every row here.
    std::uint16_t code;
  };
  std::vector<Row> rows = {
      {"another switch's name, expected from another address",
       "127.0.0.1",
       {true, "sw3.cfg", "octet", {}},
       2},
      {"another name", "127.0.0.1", {true, "other.cfg", "octet", {}}, 2},
      {"name differing in case", "127.0.0.1", {true, "SW1.cfg", "octet", {}}, 2},
      {"read request of the expected name", "127.0.0.1", {false, "sw1.cfg", "octet", {}}, 2},
  };
#ifndef _WIN32
  // Under Wine the test socket bound to 127.0.0.2 reached the receiver as
  // 127.0.0.1 (the receiver itself reads 127.0.0.2 right there), so this
  // row runs on POSIX only; the first row covers the address check.
  rows.push_back(
      {"unknown address, expected name", "127.0.0.2", {true, "sw1.cfg", "octet", {}}, 2});
#endif
  // Each row uses a new client, and so a new port, so that no row answers another's request.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.comment);
    ScriptedClient client(row.source, port_);
    expectRefused(client.request(row.request), row.code);
  }
  // Every refusal is reported as well as answered.
  const auto reports = waitForReports(rows.size());
  ASSERT_EQ(reports.size(), rows.size());
  for (const auto& report : reports) EXPECT_EQ(report.status, UploadReport::Status::refused);
  EXPECT_TRUE(entries(dir()).empty());
  EXPECT_EQ(activeTransfers(), 0u);
}

TEST_F(TftpServerTest, TraversalNamesAreRefusedEvenWhenExpected) {
  // Each of these is expected for the address, so only the name check can refuse them: a parent
  // step, an absolute path, a backslash parent step and an empty name.
  const std::vector<std::string> names = {"../outside/x.cfg", "/tmp/x.cfg", "a/../../x.cfg",
                                          "a\\..\\x.cfg", ""};
  std::vector<std::pair<const char*, std::string>> expected;
  for (const auto& name : names) expected.emplace_back("127.0.0.1", name);
  start(expected);
  for (const auto& name : names) {
    SCOPED_TRACE("name: " + name);
    ScriptedClient client("127.0.0.1", port_);
    expectRefused(client.request({true, name, "octet", {}}), 2);
  }
  EXPECT_TRUE(entries(dir()).empty());
  // Nothing was written beside the receive directory either.
  EXPECT_TRUE(entries(root_ / "outside").empty());
}

TEST_F(TftpServerTest, SecondUploadIsRefusedWhileRunningAndAfterCompletion) {
  start({{"127.0.0.1", "sw1.cfg"}});
  ScriptedClient first("127.0.0.1", port_);
  ASSERT_TRUE(first.request({true, "sw1.cfg", "octet", {}})->isAck(0));
  ScriptedClient second("127.0.0.1", port_);
  // The name is taken while its first transfer runs, even by the same address from another port.
  expectRefused(second.request({true, "sw1.cfg", "octet", {}}), 2);
  // A 2-octet block is shorter than 512, so it is the last one and completes the file.
  first.send(encodeData(1, Octets{'o', 'k'}));
  ASSERT_TRUE(first.receive(milliseconds(2000))->isAck(1));
  ScriptedClient third("127.0.0.1", port_);
  // After a completed upload the pair is used up; a new request is refused and the file keeps the
  // first upload.
  expectRefused(third.request({true, "sw1.cfg", "octet", {}}), 2);
  EXPECT_EQ(readFile(dir() / "sw1.cfg"), "ok");
}

TEST_F(TftpServerTest, ForgottenPairIsRefusedAndAFailedUploadMayBeRetried) {
  start({{"127.0.0.1", "sw1.cfg"}, {"127.0.0.1", "sw2.cfg"}});
  // forget() touches the receiver's state, so it runs on the loop.
  onLoop([&] { receiver_->forget(asio::ip::make_address("127.0.0.1"), "sw2.cfg"); });
  ScriptedClient forgotten("127.0.0.1", port_);
  expectRefused(forgotten.request({true, "sw2.cfg", "octet", {}}), 2);

  ScriptedClient aborted("127.0.0.1", port_);
  ASSERT_TRUE(aborted.request({true, "sw1.cfg", "octet", {}})->isAck(0));
  aborted.send(encodeError(0, "user cancelled"));
  // The refusal of the forgotten pair and the failure caused by the client's ERROR make two
  // reports.
  ASSERT_EQ(waitForReports(2).size(), 2u);
  ScriptedClient retry("127.0.0.1", port_);
  // An upload that failed leaves the pair open, so it may be retried.
  ASSERT_TRUE(retry.upload("sw1.cfg", Octets{'x'}));
  const auto reports = waitForReports(3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].status, UploadReport::Status::failed);
  EXPECT_EQ(reports[2].status, UploadReport::Status::completed);
}

TEST_F(TftpServerTest, OversizeUploadsGetError3AndKeepNothing) {
  // With a limit of 10000 octets, a tsize of 10001 is one octet over.
  settings_.transfer.maxSize = 10'000;
  std::ofstream(dir() / "sw1.cfg", std::ios::binary) << "previous\n";
  start({{"127.0.0.1", "sw1.cfg"}});
  {
    SCOPED_TRACE("announced through tsize");
    ScriptedClient client("127.0.0.1", port_);
    expectRefused(client.request({true, "sw1.cfg", "octet", {{"tsize", "10001"}}}), 3);
  }
  {
    SCOPED_TRACE("found while receiving");
    ScriptedClient client("127.0.0.1", port_);
    ASSERT_TRUE(client.request({true, "sw1.cfg", "octet", {}})->isAck(0));
    std::optional<Reply> reply;
    // After block 19 the file holds 9728 octets, still under the limit; block 20 would take it to
    // 10240, so the answer to block 20 must be ERROR 3 instead of its ACK.
    for (std::uint16_t block = 1; block <= 20; ++block) {
      client.send(encodeData(block, Octets(512, 'b')));
      reply = client.receive(milliseconds(2000));
      if (!reply || !reply->isAck(block)) break;
    }
    expectRefused(reply, 3);
    EXPECT_EQ(reply->error()->message, "Disk full or allocation exceeded");
  }
  const auto reports = waitForReports(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].status, UploadReport::Status::failed);
  EXPECT_EQ(reports[1].status, UploadReport::Status::failed);
  // Neither refusal touched the earlier copy or left a temporary.
  EXPECT_EQ(readFile(dir() / "sw1.cfg"), "previous\n");
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"sw1.cfg"});
}

TEST_F(TftpServerTest, MoreThan65536BlocksWrapTheBlockNumber) {
  start({{"127.0.0.1", "big.cfg"}});
  // 70,000 blocks of 16 octets, and a last short one.
  const Octets contents = randomOctets(70'000 * 16 + 5, 3);
  ScriptedClient client("127.0.0.1", port_);
  ASSERT_TRUE(client.upload("big.cfg", contents, 16));
  const auto reports = waitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, UploadReport::Status::completed) << reports[0].reason;
  EXPECT_EQ(reports[0].size, contents.size());
  EXPECT_EQ(readFile(dir() / "big.cfg"), asText(contents));
}

TEST_F(TftpServerTest, StrangersOnTheTransferPortGetError5AndDisturbNothing) {
  start({{"127.0.0.1", "sw1.cfg"}});
  ScriptedClient client("127.0.0.1", port_);
  ASSERT_TRUE(client.request({true, "sw1.cfg", "octet", {}})->isAck(0));
  // The same request again from the same port (as if ACK 0 was lost)
  // starts no second transfer.
  client.sendRequest({true, "sw1.cfg", "octet", {}});
  ScriptedClient stranger("127.0.0.1", port_);
  // Sent from another port to the transfer's port: the receiver answers that stranger with ERROR
  // 5, unknown transfer ID.
  stranger.send(encodeData(1, Octets{'e', 'v', 'i', 'l'}), client.transferPort());
  expectRefused(stranger.receive(milliseconds(2000)), 5);
  // The stranger's DATA must not have been written or counted, since the file ends up as "good".
  client.send(encodeData(1, Octets{'g', 'o', 'o', 'd'}));
  ASSERT_TRUE(client.receive(milliseconds(2000))->isAck(1));
  const auto reports = waitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, UploadReport::Status::completed);
  EXPECT_EQ(readFile(dir() / "sw1.cfg"), "good");
}

TEST_F(TftpServerTest, StopEndsRunningTransfersWithAnError) {
  start({{"127.0.0.1", "sw1.cfg"}});
  ScriptedClient client("127.0.0.1", port_);
  ASSERT_TRUE(client.request({true, "sw1.cfg", "octet", {}})->isAck(0));
  // stop() runs on the loop; a transfer with no data yet must end with ERROR 0 and a failure
  // report.
  onLoop([&] { receiver_->stop(); });
  expectRefused(client.receive(milliseconds(2000)), 0);
  const auto reports = waitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, UploadReport::Status::failed);
  // No temporary file survives the stopped transfer.
  EXPECT_TRUE(entries(dir()).empty());
}

TEST_F(TftpServerTest, HundredConcurrentUploads) {
  constexpr int kUploads = 100;
  std::vector<std::pair<const char*, std::string>> expected;
  for (int i = 0; i < kUploads; ++i) expected.emplace_back("127.0.0.1", "sw" + std::to_string(i));
  // A hundred client threads on a loaded machine (or under Wine) may each
  // stall for seconds: the bounds here are hang guards only.
  settings_.transfer.maxRetransmissions = 50;
  start(expected);
  std::vector<Octets> contents;
  for (int i = 0; i < kUploads; ++i) {
    // Sizes from 20000 octets upward in steps of 97, each with its own seed, so no two files are
    // alike.
    contents.push_back(
        randomOctets(20'000 + static_cast<std::size_t>(i) * 97, 100u + static_cast<unsigned>(i)));
  }
  std::vector<std::future<bool>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::async(std::launch::async, [&, i] {
      ScriptedClient client("127.0.0.1", port_);
      // 500 attempts of 60 ms allow about 30 s per block on a loaded machine.
      client.patience = 500;
      return client.upload("sw" + std::to_string(i), contents[static_cast<std::size_t>(i)]);
    }));
  }
  for (auto& upload : uploads) EXPECT_TRUE(upload.get());
  const auto reports = waitForReports(kUploads);
  ASSERT_EQ(reports.size(), static_cast<std::size_t>(kUploads));
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE("upload " + std::to_string(i));
    EXPECT_EQ(readFile(dir() / ("sw" + std::to_string(i))),
              asText(contents[static_cast<std::size_t>(i)]));
  }
  for (const auto& report : reports) {
    EXPECT_EQ(report.status, UploadReport::Status::completed)
        << report.fileName << ": " << report.reason;
  }
}

TEST_F(TftpServerTest, AHeldCommitHoldsUpNoOtherTransferAndTheFinalAckWaitsForIt) {
  gate_ = std::make_shared<Gate>();
  start({{"127.0.0.1", "held.cfg"}, {"127.0.0.1", "free.cfg"}});
  ScriptedClient held("127.0.0.1", port_);
  ASSERT_TRUE(held.request({true, "held.cfg", "octet", {}})->isAck(0));
  held.send(encodeData(1, Octets{'h', 'e', 'l', 'd'}));
  // The 4-octet block is the last one, so the receiver starts the commit, which now waits at the
  // gate.
  ASSERT_TRUE(gate_->awaitInside(1));

  // While the file waits for the disk, the loop serves another upload.
  const Octets contents = randomOctets(30'000, 4);
  ScriptedClient other("127.0.0.1", port_);
  // A whole upload completes while the other commit is held, so the held commit does not block the
  // receiver's loop.
  EXPECT_TRUE(other.upload("free.cfg", contents));
  auto reports = waitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].fileName, "free.cfg");
  EXPECT_EQ(reports[0].status, UploadReport::Status::completed) << reports[0].reason;
  EXPECT_EQ(readFile(dir() / "free.cfg"), asText(contents));
  // No final ACK for the held file while its commit waits.
  EXPECT_FALSE(held.receive(milliseconds(200)).has_value())
      << "the final ACK left before the file was permanent";
  // The file is not yet at its final name.
  EXPECT_FALSE(fs::exists(dir() / "held.cfg"));

  // Opening the gate lets the commit finish, after which the final ACK must follow.
  gate_->release();
  const auto reply = held.receive(milliseconds(5000));
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->isAck(1));
  reports = waitForReports(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].fileName, "held.cfg");
  EXPECT_EQ(reports[1].status, UploadReport::Status::completed) << reports[1].reason;
  EXPECT_EQ(reports[1].path, (dir() / "held.cfg").string());
  EXPECT_EQ(readFile(dir() / "held.cfg"), "held");
}

TEST_F(TftpServerTest, StopWaitsForAHeldCommitAndReportsTheFileCompleted) {
  gate_ = std::make_shared<Gate>();
  start({{"127.0.0.1", "held.cfg"}});
  ScriptedClient held("127.0.0.1", port_);
  ASSERT_TRUE(held.request({true, "held.cfg", "octet", {}})->isAck(0));
  held.send(encodeData(1, Octets{'d', 'o', 'n', 'e'}));
  ASSERT_TRUE(gate_->awaitInside(1));
  // Opens the gate 100 ms later, from another thread, because stop() on the loop does not return
  // while the commit is held.
  std::thread opener([this] {
    std::this_thread::sleep_for(milliseconds(100));
    gate_->release();
  });
  // Returns only after stop() returns, which the open gate allows.
  onLoop([&] { receiver_->stop(); });
  opener.join();
  const auto reply = held.receive(milliseconds(2000));
  ASSERT_TRUE(reply.has_value());
  // The commit that finished during stop() earns the final ACK, not an ERROR.
  EXPECT_TRUE(reply->isAck(1)) << "a file made permanent is acknowledged, not refused";
  const auto reports = waitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, UploadReport::Status::completed) << reports[0].reason;
  EXPECT_EQ(readFile(dir() / "held.cfg"), "done");
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"held.cfg"});
}

TEST_F(TftpServerTest, AFailedCommitGetsError3AndKeepsThePreviousCopy) {
  std::ofstream(dir() / "held.cfg", std::ios::binary) << "previous\n";
  gate_ = std::make_shared<Gate>();
  // Opened in advance, so the commit goes straight on to its failure.
  gate_->release();
  failHeld_ = true;
  start({{"127.0.0.1", "held.cfg"}});
  ScriptedClient held("127.0.0.1", port_);
  ASSERT_TRUE(held.request({true, "held.cfg", "octet", {}})->isAck(0));
  held.send(encodeData(1, Octets{'n', 'e', 'w'}));
  // The failed commit is answered with ERROR 3 in place of the final ACK.
  expectRefused(held.receive(milliseconds(5000)), 3);
  const auto reports = waitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, UploadReport::Status::failed);
  // The report carries the commit's own error text.
  EXPECT_EQ(reports[0].reason, "flushing failed (held by the test)");
  EXPECT_EQ(readFile(dir() / "held.cfg"), "previous\n");
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"held.cfg"});
  EXPECT_EQ(activeTransfers(), 0u);
}

TEST_F(TftpServerTest, TheListenerAnswersOnlyRequestsAndStrangersDataOrAck) {
  start({{"127.0.0.1", "sw1.cfg"}});
  struct Row {
    const char* comment;
    Octets datagram;
    // An empty code means the listener must send nothing back.
    std::optional<std::uint16_t> code;  // Nothing: no answer at all.
  };
  // Only DATA and ACK sent to the listening port are answered, with ERROR 5; malformed datagrams,
  // ERROR and OACK get no answer.
  const std::vector<Row> rows = {
      {"one octet", Octets{1}, std::nullopt},
      {"unknown opcode", Octets{0, 9, 'x', 0}, std::nullopt},
      {"request without its mode", Octets{0, 2, 's', 'w', 0}, std::nullopt},
      {"ERROR", encodeError(5, "Unknown transfer ID"), std::nullopt},
      {"ERROR without its NUL", Octets{0, 5, 0, 4, 'x'}, std::nullopt},
      {"OACK", encodeOptionAck({{"blksize", "512"}}), std::nullopt},
      {"DATA", encodeData(1, Octets{'x'}), 5},
      {"ACK", encodeAck(1), 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.comment);
    ScriptedClient client("127.0.0.1", port_);
    client.send(row.datagram, port_);
    // A silent row waits only 300 ms, and a row that expects an answer waits 2 s.
    const auto reply = client.receive(milliseconds(row.code ? 2000 : 300));
    if (row.code) {
      expectRefused(reply, *row.code);
    } else {
      EXPECT_FALSE(reply.has_value()) << "answered with " << reply->octets.size() << " octets";
    }
  }
  // None of it disturbed the listener.
  ScriptedClient client("127.0.0.1", port_);
  // The listener still serves a full upload after all the rows.
  EXPECT_TRUE(client.upload("sw1.cfg", Octets{'o', 'k'}));
}

TEST_F(TftpServerTest, AStrangersErrorIsNotAnsweredAndItsDataOnlyWithinABudget) {
  start({{"127.0.0.1", "sw1.cfg"}});
  ScriptedClient client("127.0.0.1", port_);
  ASSERT_TRUE(client.request({true, "sw1.cfg", "octet", {}})->isAck(0));
  ScriptedClient stranger("127.0.0.1", port_);
  {
    SCOPED_TRACE("ERROR and garbage from a stranger: no answer");
    stranger.send(encodeError(5, "Unknown transfer ID"), client.transferPort());
    // An ERROR without its NUL is malformed, and it is still not answered.
    stranger.send(Octets{0, 5, 0}, client.transferPort());
    stranger.send(encodeOptionAck({{"blksize", "512"}}), client.transferPort());
    EXPECT_FALSE(stranger.receive(milliseconds(300)).has_value());
  }
  {
    SCOPED_TRACE("a flood of a stranger's DATA: a few ERROR 5, then silence");
    // Two hundred DATA packets from a stranger to a transfer's port.
    constexpr int kSent = 200;
    for (int i = 0; i < kSent; ++i)
      stranger.send(encodeData(1, Octets{'x'}), client.transferPort());
    int answers = 0;
    // Reads until 150 ms pass without a datagram; every answer that comes must be ERROR 5.
    while (const auto reply = stranger.receive(milliseconds(150))) {
      const auto error = reply->error();
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->code, 5);
      ++answers;
    }
    EXPECT_GE(answers, 1);
    // The burst, and what the budget earns back while the flood is sent
    // and read on a loaded machine; far below one per datagram.
    EXPECT_LE(answers, 12) << "of " << kSent;
  }
  // The transfer went on undisturbed.
  client.send(encodeData(1, Octets{'g', 'o', 'o', 'd'}));
  // Skips the ACK 0 copies that the receiver repeated while the flood was being sent and read.
  const auto reply = client.receivePast(0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->isAck(1));
  const auto reports = waitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, UploadReport::Status::completed) << reports[0].reason;
  EXPECT_EQ(readFile(dir() / "sw1.cfg"), "good");
}

#ifdef __linux__
// UDP datagrams this network namespace has sent so far (the Udp
// OutDatagrams counter of the calling thread's namespace).
std::uint64_t udpDatagramsSent() {
  // The file has two "Udp: " lines: the first names the columns and the second holds their values,
  // so the names are kept and the value in the OutDatagrams column is returned.
  std::ifstream in("/proc/thread-self/net/snmp");
  std::string line;
  std::vector<std::string> names;
  while (std::getline(in, line)) {
    // Skips every line that does not start with "Udp: ".
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::istringstream fields(line.substr(5));
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
    if (names.empty()) {
      names = words;
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < words.size(); ++i) {
      if (names[i] == "OutDatagrams") return std::stoull(words[i]);
    }
  }
  // Reached when no Udp values line with OutDatagrams was found; the 0 returned is not a count.
  ADD_FAILURE() << "no Udp OutDatagrams in /proc/thread-self/net/snmp";
  return 0;
}

// Sends `payload` to 127.0.0.1 port `to` as if from 127.0.0.1 port `from`,
// a port that another socket holds: a raw socket writes the UDP header.
void sendSpoofed(std::uint16_t from, std::uint16_t to, const Octets& payload) {
  // A raw UDP socket lets the test write the UDP header itself and so choose any source port.
  const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  Octets datagram(sizeof(udphdr));
  udphdr header{};
  header.source = htons(from);
  header.dest = htons(to);
  // The UDP length covers the 8-octet header and the payload.
  header.len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
  header.check = 0;  // No checksum, which IPv4 allows.
  std::memcpy(datagram.data(), &header, sizeof header);
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto sent = ::sendto(fd, datagram.data(), datagram.size(), 0,
                             reinterpret_cast<const sockaddr*>(&target), sizeof target);
  const int error = errno;
  ::close(fd);
  // errno was saved before close() so that the message names the sendto failure.
  ASSERT_EQ(sent, static_cast<ssize_t>(datagram.size())) << std::strerror(error);
}

TEST_F(TftpServerTest, AnErrorSpoofedFromOneTransferToAnotherStartsNoExchange) {
  ASSERT_NO_FATAL_FAILURE(testing::enterPrivateNetwork());
  // enterPrivateNetwork may skip the test, and then nothing else may run.
  if (IsSkipped()) return;
  start({{"127.0.0.1", "a.cfg"}, {"127.0.0.1", "b.cfg"}});
  ScriptedClient a("127.0.0.1", port_);
  ScriptedClient b("127.0.0.1", port_);
  ASSERT_TRUE(a.request({true, "a.cfg", "octet", {}})->isAck(0));
  ASSERT_TRUE(b.request({true, "b.cfg", "octet", {}})->isAck(0));
  // The counter belongs to this thread's namespace, so only datagrams sent in it are counted.
  const std::uint64_t before = udpDatagramsSent();
  ASSERT_NO_FATAL_FAILURE(
      sendSpoofed(b.transferPort(), a.transferPort(), encodeError(0, "spoofed")));
  // Half a second lets any exchange the spoofed ERROR set off build up.
  std::this_thread::sleep_for(milliseconds(500));
  const std::uint64_t sent = udpDatagramsSent() - before;
  // In half a second each transfer retransmits its ACK 0 two or three
  // times (every 200 ms); an exchange of errors would be thousands.
  EXPECT_LE(sent, 12u) << "datagrams sent in 500 ms after one spoofed ERROR";
  // Neither client hears an error, and both uploads complete.
  for (auto* client : {&a, &b}) {
    SCOPED_TRACE(client == &a ? "transfer a" : "transfer b");
    // Drains the repeated ACK 0 copies; none of the replies may be an ERROR.
    while (const auto reply = client->receive(milliseconds(50))) {
      EXPECT_FALSE(reply->error().has_value()) << reply->error()->message;
    }
    client->send(encodeData(1, Octets{'o', 'k'}));
    // Skips the repeated ACK 0 copies still in flight and checks that the next reply is ACK 1.
    const auto reply = client->receivePast(0);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->isAck(1));
  }
  const auto reports = waitForReports(2);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& report : reports) {
    EXPECT_EQ(report.status, UploadReport::Status::completed) << report.reason;
  }
}
#endif

#ifndef _WIN32
// Under Wine a socket bound to 127.0.0.2 is reached as 127.0.0.1 (see
// OnlyExpectedAddressAndNameMayWrite), so these run on POSIX only.
TEST_F(TftpServerTest, RepliesLeaveFromTheAddressTheRequestWasSentTo) {
  struct Row {
    const char* comment;
    const char* listen;
  };
  // Both wildcards, IPv4 and dual-stack, must reply from the address the client sent to, not from
  // another local address.
  const std::vector<Row> rows = {
      {"IPv4 wildcard", "0.0.0.0"},
      {"dual-stack wildcard, IPv4 as mapped addresses", "::"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.comment);
    // From the second row on, the previous receiver is torn down in teardown's order; the work
    // guard is reset and the context restarted so that start() can run it again.
    if (loop_.joinable()) {
      onLoop([&] { receiver_.reset(); });
      work_.reset();
      context_.stop();
      loop_.join();
      context_.restart();
      std::lock_guard lock(mutex_);
      reports_.clear();
    }
    listenAddress_ = row.listen;
    ASSERT_NO_FATAL_FAILURE(start({{"127.0.0.1", "sw1.cfg"}}));
    ScriptedClient client("127.0.0.1", port_, "127.0.0.2");
    // A refusal, then a whole upload: every answer comes from 127.0.0.2.
    const auto refusal = client.request({true, "other.cfg", "octet", {}});
    expectRefused(refusal, 2);
    EXPECT_EQ(refusal->sourceAddress, address("127.0.0.2"));
    const auto first = client.request({true, "sw1.cfg", "octet", {}});
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->isAck(0));
    EXPECT_EQ(first->sourceAddress, address("127.0.0.2"));
    client.send(encodeData(1, Octets(512, 'a')));
    const auto ack1 = client.receive(milliseconds(2000));
    ASSERT_TRUE(ack1.has_value());
    EXPECT_TRUE(ack1->isAck(1));
    EXPECT_EQ(ack1->sourceAddress, address("127.0.0.2"));
    client.send(encodeData(2, Octets{'b'}));
    // The 1-octet block 2 is the last one; a repeat of ACK 1 is skipped.
    const auto last = client.receivePast(1);
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(last->isAck(2));
    EXPECT_EQ(last->sourceAddress, address("127.0.0.2"));
    // The refusal and the completion make two reports; the completion is the second.
    const auto reports = waitForReports(2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].status, UploadReport::Status::completed) << reports[1].reason;
    EXPECT_EQ(reports[1].peer.address().to_string(), "127.0.0.1");
    EXPECT_EQ(readFile(dir() / "sw1.cfg"), std::string(512, 'a') + "b");
    // Removed so that the next row's readFile reflects only that row's upload.
    fs::remove(dir() / "sw1.cfg");
  }
}
#endif

// receiveWithin: one datagram on a non-blocking `socket` within `wait`, or
// nothing (a hang guard for the IPv6 peer, which UdpTestSocket is not).
std::optional<Octets> receiveWithin(asio::ip::udp::socket& socket, asio::ip::udp::endpoint& from,
                                    milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Sized for the largest datagram, then shrunk to what was read.
  Octets octets(wire::kMaxPacketSize);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    const std::size_t size = socket.receive_from(asio::buffer(octets), from, 0, error);
    if (!error) {
      octets.resize(size);
      return octets;
    }
    // Any error other than would_block ends the wait at once.
    if (error != asio::error::would_block) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return std::nullopt;
}

TEST_F(TftpServerTest, AnIpv6RequestIsAnsweredFromItsDestination) {
  asio::io_context io;
  asio::ip::udp::socket client(io);
  std::error_code error;
  client.open(asio::ip::udp::v6(), error);
  // A bind failure leaves `error` set too, so both failures lead to the skip.
  if (!error) client.bind({asio::ip::make_address("::1"), 0}, error);
  if (error) GTEST_SKIP() << "no IPv6 loopback here: " << error.message();
  client.non_blocking(true);
  listenAddress_ = "::";
  // Listens on the IPv6 wildcard and expects ::1 as the peer.
  start({{"::1", "sw6.cfg"}});
  const asio::ip::udp::endpoint server(asio::ip::make_address("::1"), port_);
  client.send_to(asio::buffer(encodeRequest({true, "sw6.cfg", "octet", {}})), server);
  asio::ip::udp::endpoint from;
  auto reply = receiveWithin(client, from, milliseconds(5000));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, encodeAck(0));
  EXPECT_EQ(from.address().to_string(), "::1");
  // DATA goes to the endpoint the ACK came from, which is the transfer's own port.
  client.send_to(asio::buffer(encodeData(1, Octets{'v', '6'})), from);
  const auto transfer = from;
  // Skips repeated ACK 0 copies until another reply or silence.
  do {
    reply = receiveWithin(client, from, milliseconds(5000));
  } while (reply && *reply == encodeAck(0));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, encodeAck(1));
  // ACK 1 must come from the same transfer endpoint as ACK 0.
  EXPECT_EQ(from, transfer);
  const auto reports = waitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, UploadReport::Status::completed) << reports[0].reason;
  EXPECT_EQ(readFile(dir() / "sw6.cfg"), "v6");
}

TEST_F(TftpServerTest, AFileTheServerCannotCreateIsNotCalledAnAccessViolation) {
  struct Row {
    const char* name;
    CreateFailure failure;
    std::uint16_t code;
  };
  const std::vector<Row> rows = {
      {"refused.cfg", CreateFailure::refused, 2},
      {"full.cfg", CreateFailure::noSpace, 3},
      {"broken.cfg", CreateFailure::system, 0},
  };
  std::vector<std::pair<const char*, std::string>> expected;
  for (const auto& row : rows) expected.emplace_back("127.0.0.1", row.name);
  // One wrapper per row, innermost first: each fails its own name.
  wrapDirectory_ = [&rows](std::unique_ptr<ReceiveDirectory> real) {
    for (const auto& row : rows) {
      real = std::make_unique<FailingDirectory>(std::move(real), row.name, row.failure,
                                                std::string("injected for ") + row.name);
    }
    return real;
  };
  start(expected);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedClient client("127.0.0.1", port_);
    expectRefused(client.request({true, row.name, "octet", {}}), row.code);
  }
  const auto reports = waitForReports(rows.size());
  ASSERT_EQ(reports.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(reports[i].status, UploadReport::Status::refused);
    // The report carries the directory's own error text.
    EXPECT_EQ(reports[i].reason, std::string("injected for ") + rows[i].name);
  }
  EXPECT_TRUE(entries(dir()).empty());
}

#ifdef __linux__
TEST_F(TftpServerTest, AReadOnlyDirectoryGivesError0NotAnAccessViolation) {
  // The private mount namespace keeps the read-only mount away from the rest of the system.
  ASSERT_NO_FATAL_FAILURE(testing::enterPrivateNetwork(CLONE_NEWNS));
  if (IsSkipped()) return;
  // The bind mount stays in this test's own mount namespace.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  ASSERT_EQ(::mount(dir().c_str(), dir().c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  // A bind mount of the directory onto itself, remounted read-only, makes creation fail as the
  // system would.
  ASSERT_EQ(::mount(nullptr, dir().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  start({{"127.0.0.1", "sw1.cfg"}, {"127.0.0.1", "sub/sw2.cfg"}, {"127.0.0.1", "../x.cfg"}});
  struct Row {
    const char* name;
    std::uint16_t code;
  };
  // Creation in the read-only directory fails with ERROR 0, a system failure, while the traversal
  // name is still refused with 2 before any creation is tried.
  const std::vector<Row> rows = {{"sw1.cfg", 0}, {"sub/sw2.cfg", 0}, {"../x.cfg", 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedClient client("127.0.0.1", port_);
    expectRefused(client.request({true, row.name, "octet", {}}), row.code);
  }
  const auto reports = waitForReports(rows.size());
  ASSERT_EQ(reports.size(), rows.size());
  EXPECT_NE(reports[0].reason.find("Read-only file system"), std::string::npos)
      << reports[0].reason;
  // Detached so that teardown can remove the directory.
  EXPECT_EQ(::umount2(dir().c_str(), MNT_DETACH), 0) << std::strerror(errno);
}
#endif

TEST_F(TftpServerTest, AFileInPlaceWhoseDirectoryWasNotFlushedIsCompletedWithAWarning) {
  std::ofstream(dir() / "sw1.cfg", std::ios::binary) << "previous\n";
  wrapDirectory_ = [](std::unique_ptr<ReceiveDirectory> real) -> std::unique_ptr<ReceiveDirectory> {
    return std::make_unique<UnflushedDirectory>(std::move(real));
  };
  start({{"127.0.0.1", "sw1.cfg"}});
  ScriptedClient client("127.0.0.1", port_);
  ASSERT_TRUE(client.upload("sw1.cfg", Octets{'n', 'e', 'w'}))
      << "the final ACK must follow: the file is in place";
  const auto reports = waitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, UploadReport::Status::completed) << reports[0].reason;
  // The upload counts as completed, with an empty reason; the flush problem is reported as a
  // warning only.
  EXPECT_EQ(reports[0].reason, "");
  EXPECT_EQ(reports[0].path, (dir() / "sw1.cfg").string());
  EXPECT_EQ(reports[0].sha256, digest(Octets{'n', 'e', 'w'}));
  EXPECT_EQ(reports[0].warning, "the directory of " + (dir() / "sw1.cfg").string() +
                                    " could not be flushed to disk: Input/output error; the file "
                                    "is in place but may not survive a power loss");
  EXPECT_EQ(readFile(dir() / "sw1.cfg"), "new");
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"sw1.cfg"});
  {
    SCOPED_TRACE("completed: a second upload is refused like after any other");
    ScriptedClient again("127.0.0.1", port_);
    // A completion with a warning uses up the pair like any other completion.
    expectRefused(again.request({true, "sw1.cfg", "octet", {}}), 2);
  }
}

TEST_F(TftpServerTest, AnOrdinaryUploadCarriesNoWarning) {
  start({{"127.0.0.1", "sw1.cfg"}});
  ScriptedClient client("127.0.0.1", port_);
  ASSERT_TRUE(client.upload("sw1.cfg", Octets{'o', 'k'}));
  const auto reports = waitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, UploadReport::Status::completed) << reports[0].reason;
  EXPECT_EQ(reports[0].warning, "");
}

TEST_F(TftpServerTest, ARepeatedRequestIsMatchedToItsOwnTransferAmongMany) {
  constexpr int kOthers = 20;
  std::vector<std::pair<const char*, std::string>> expected = {{"127.0.0.1", "sw.cfg"}};
  // Twenty other transfers stay open, so the repeated request must be matched to its own transfer
  // among many.
  for (int i = 0; i < kOthers; ++i)
    expected.emplace_back("127.0.0.1", std::string("o").append(std::to_string(i)));
  start(expected);
  std::vector<std::unique_ptr<ScriptedClient>> others;
  for (int i = 0; i < kOthers; ++i) {
    others.push_back(std::make_unique<ScriptedClient>("127.0.0.1", port_));
    ASSERT_TRUE(others.back()
                    ->request({true, expected[static_cast<std::size_t>(i) + 1].second, "octet", {}})
                    ->isAck(0));
  }
  ScriptedClient client("127.0.0.1", port_);
  ASSERT_TRUE(client.request({true, "sw.cfg", "octet", {}})->isAck(0));
  EXPECT_EQ(activeTransfers(), static_cast<std::size_t>(kOthers + 1));
  {
    SCOPED_TRACE("the same request from the same port: no second transfer, no error");
    client.sendRequest({true, "sw.cfg", "octet", {}});
    // Only ACK 0 copies may come, all from this client's transfer port; no ERROR and no new port.
    while (const auto reply = client.receive(milliseconds(100))) {
      EXPECT_TRUE(reply->isAck(0));
      EXPECT_EQ(reply->port, client.transferPort());
    }
    EXPECT_EQ(activeTransfers(), static_cast<std::size_t>(kOthers + 1));
  }
  {
    SCOPED_TRACE("the same name from another port: refused while it runs");
    ScriptedClient second("127.0.0.1", port_);
    expectRefused(second.request({true, "sw.cfg", "octet", {}}), 2);
  }
  {
    SCOPED_TRACE("once the transfer failed, the same port may start again");
    // The client's ERROR fails the transfer, which frees both the name and the count.
    client.send(encodeError(0, "cancelled"));
    ASSERT_EQ(waitForReports(2).size(), 2u);
    EXPECT_EQ(activeTransfers(), static_cast<std::size_t>(kOthers));
    // request() takes the new transfer's port, so the DATA that follows goes there.
    const auto again = client.request({true, "sw.cfg", "octet", {}});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->isAck(0));
    client.send(encodeData(1, Octets{'o', 'k'}));
    const auto reply = client.receivePast(0);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->isAck(1));
  }
  const auto reports = waitForReports(3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].status, UploadReport::Status::completed) << reports[2].reason;
  EXPECT_EQ(readFile(dir() / "sw.cfg"), "ok");
}

TEST_F(TftpServerTest,
       AtTheTransferLimitADallyingTransferMakesRoomAndOtherwiseTheRequestIsRefused) {
  // At most two transfers, a dallying one included.
  settings_.maxTransfers = 2;
  // Long enough that a transfer still dallies when the next request comes.
  settings_.transfer.dally = std::chrono::seconds(30);
  start({{"127.0.0.1", "a.cfg"},
         {"127.0.0.1", "b.cfg"},
         {"127.0.0.1", "c.cfg"},
         {"127.0.0.1", "d.cfg"}});
  ScriptedClient a("127.0.0.1", port_);
  // A one-octet upload completes at once and then dallies for 30 s, still counted as active.
  ASSERT_TRUE(a.upload("a.cfg", Octets{'a'}));
  ASSERT_EQ(waitForReports(1).size(), 1u);
  ScriptedClient b("127.0.0.1", port_);
  ASSERT_TRUE(b.request({true, "b.cfg", "octet", {}})->isAck(0));
  EXPECT_EQ(activeTransfers(), 2u) << "a dallies, b runs";
  {
    SCOPED_TRACE("at the limit with a dallying transfer: it is ended, c starts");
    ScriptedClient c("127.0.0.1", port_);
    const auto first = c.request({true, "c.cfg", "octet", {}});
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->isAck(0));
    EXPECT_EQ(activeTransfers(), 2u);
    // a's socket is gone: its last DATA again gets no repeated final ACK.
    a.send(encodeData(1, Octets{'a'}));
    // The ended dally closed a's transfer socket, so its repeated last DATA is not acknowledged
    // again.
    EXPECT_FALSE(a.receive(milliseconds(300)).has_value());
    {
      SCOPED_TRACE("at the limit with none dallying: ERROR 0, reported refused");
      ScriptedClient d("127.0.0.1", port_);
      // With both slots taken by running transfers, the request gets ERROR 0 and is reported
      // refused, with the limit in its reason.
      expectRefused(d.request({true, "d.cfg", "octet", {}}), 0);
      const auto reports = waitForReports(2);
      ASSERT_EQ(reports.size(), 2u);
      EXPECT_EQ(reports[1].status, UploadReport::Status::refused);
      EXPECT_EQ(reports[1].fileName, "d.cfg");
      EXPECT_EQ(reports[1].reason, "too many transfers at once (2)");
      EXPECT_EQ(activeTransfers(), 2u);
    }
    c.send(encodeData(1, Octets{'c'}));
    const auto reply = c.receivePast(0);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->isAck(1));
  }
  const auto reports = waitForReports(3);
  ASSERT_EQ(reports.size(), 3u);
  // Ending a's dally early keeps its completed report.
  EXPECT_EQ(reports[0].status, UploadReport::Status::completed) << "ending the dally early";
  EXPECT_EQ(reports[2].status, UploadReport::Status::completed) << reports[2].reason;
  EXPECT_EQ(readFile(dir() / "a.cfg"), "a");
  EXPECT_EQ(readFile(dir() / "c.cfg"), "c");
  {
    SCOPED_TRACE("the refused d may try again once there is room");
    // b's cancellation frees a slot, and its failure report is the fourth.
    b.send(encodeError(0, "cancelled"));
    ASSERT_EQ(waitForReports(4).size(), 4u);
    ScriptedClient d("127.0.0.1", port_);
    const auto again = d.request({true, "d.cfg", "octet", {}});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->isAck(0));
  }
}

TEST_F(TftpServerTest, NoLimitByDefault) {
  // A maxTransfers of 0, the default, means no limit.
  EXPECT_EQ(ReceiverSettings{}.maxTransfers, 0u);
  constexpr int kUploads = 12;
  std::vector<std::pair<const char*, std::string>> expected;
  for (int i = 0; i < kUploads; ++i)
    expected.emplace_back("127.0.0.1", std::string("n").append(std::to_string(i)));
  start(expected);
  std::vector<std::unique_ptr<ScriptedClient>> clients;
  for (int i = 0; i < kUploads; ++i) {
    clients.push_back(std::make_unique<ScriptedClient>("127.0.0.1", port_));
    ASSERT_TRUE(clients.back()
                    ->request({true, expected[static_cast<std::size_t>(i)].second, "octet", {}})
                    ->isAck(0));
  }
  // All twelve transfers are open at once, and none was refused.
  EXPECT_EQ(activeTransfers(), static_cast<std::size_t>(kUploads));
}

}  // namespace
}  // namespace cfgsnap::tftp
