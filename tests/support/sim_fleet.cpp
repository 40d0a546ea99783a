/*
 * Simulates a fleet of SNMP switches on one asio io_context. Each switch is bound to its own
 * address, and all of them share one port. A parsed script token decides how each switch answers
 * config-save requests: either through a scalar group, built with SnmpMessage, or through the
 * config-copy table, handled as PlainPdu. Every datagram is first recorded under mutex_ in its
 * node's seen list, then answered, delayed, duplicated, refused or dropped as the SimBehaviour
 * says. A v3 request is unwrapped by a SimUsmAgent into a v2c message and its answer is wrapped
 * again. An accepted SetRequest may start a TftpUpload of a generated configuration to
 * uploadPort_, and later polls report that upload's state. The constructor binds every socket and
 * arms its receive; start() runs the context on one thread, and stop(), which the destructor also
 * calls, stops that thread and joins it.
 */
#include "support/sim_fleet.h"

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <charconv>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "snmp/integer_values.h"
#include "snmp/message.h"
#include "snmp/message_decoder.h"
#include "snmp/octet_values.h"
#include "snmp/plain_pdu.h"
#include "snmp/var_bind.h"
#include "snmp/wire.h"
#if CFGSNAP_USM
#include "session/usm/key_cache.h"
#include "support/sim_usm_agent.h"
#endif

namespace cfgsnap::testing {

namespace {

using asio::ip::udp;

// The whole rest of the text from `at` must be one signed decimal. An empty rest, trailing
// characters or overflow give nullopt. For example, "saves=3" at 6 gives 3, while "saves=3x" gives
// nothing.
std::optional<std::int64_t> numberAfter(const std::string& text, std::size_t at) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data() + at, end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Always returns at least one part. Adjacent or trailing separators give empty parts, so "a::b"
// yields "a", "", "b". At the last part, next is npos, and substr takes the rest of the string.
std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = text.find(separator, at);
    parts.push_back(text.substr(at, next - at));
    if (next == std::string::npos) return parts;
    at = next + 1;
  }
}

// Builds a GetResponse that copies the request's version, its community (empty when there is none
// as text) and its request id. It binds the first requested name, or "1.3" when there is none, to
// an integer value. The error index is 1 whenever errorStatus is nonzero.
std::vector<std::uint8_t> buildAnswer(const snmp::SnmpMessage& request, std::int32_t errorStatus,
                                      std::int32_t value) {
  snmp::SnmpMessage reply(snmp::wire::kGetResponse, request.version());
  reply.setCommunity(std::string(request.communityText().value_or("")));
  reply.setRequestId(request.requestId());
  reply.setErrorStatus(errorStatus);
  reply.setErrorIndex(errorStatus != 0 ? 1 : 0);
  const std::string_view name = request.bindingCount() > 0 ? request.nameText(1) : "1.3";
  reply.appendBinding(std::make_unique<snmp::VarBind>(std::make_unique<snmp::SnmpOid>(name),
                                                      std::make_unique<snmp::SnmpInteger>(value)));
  return snmp::encodeMessage(reply);
}

// The config-copy table's columns that this simulation knows.
constexpr std::string_view kTablePrefix = "1.3.6.1.4.1.9.9.96.1.1.1.1.";
constexpr int kServerColumn = 5;
constexpr int kFileNameColumn = 6;
constexpr int kStateColumn = 10;
constexpr int kFailCauseColumn = 13;
constexpr int kRowStatusColumn = 14;
constexpr int kAddressColumn = 16;
constexpr std::int32_t kCreateAndGo = 4;
constexpr std::int32_t kDestroy = 6;
constexpr std::int32_t kRunning = 2;
constexpr std::int32_t kSuccessful = 3;
constexpr std::int32_t kFailed = 4;
constexpr std::int32_t kUnknownCause = 1;

// Column and row of an OID under kTablePrefix. Both are positive whenever tableCell produces one.
struct TableCell {
  int column = 0;
  std::int32_t row = 0;
};

// Accepts only the prefix followed by exactly COLUMN.ROW, both positive decimals. For example,
// prefix+"14.7" gives column 14 and row 7. "14.7.1" fails because the row parse stops at the
// second dot and rowEnd is not the end. "14" fails because there is no dot.
std::optional<TableCell> tableCell(std::string_view oid) {
  if (!oid.starts_with(kTablePrefix)) return std::nullopt;
  oid.remove_prefix(kTablePrefix.size());
  const std::size_t dot = oid.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  TableCell cell;
  const char* end = oid.data() + oid.size();
  const auto [columnEnd, columnError] = std::from_chars(oid.data(), oid.data() + dot, cell.column);
  const auto [rowEnd, rowError] = std::from_chars(oid.data() + dot + 1, end, cell.row);
  if (columnError != std::errc() || columnEnd != oid.data() + dot || rowError != std::errc() ||
      rowEnd != end || cell.column <= 0 || cell.row <= 0) {
    return std::nullopt;
  }
  return cell;
}

// The row status a SetRequest asks for, if it names column 14.
std::optional<std::int32_t> rowStatusAsked(const snmp::PlainPdu& pdu) {
  // The first binding in column 14 with an integer value wins. A binding in that column with a
  // non-integer value is passed over.
  for (const snmp::PlainBinding& binding : pdu.bindings) {
    const auto cell = tableCell(binding.oid);
    const auto* value = std::get_if<std::int32_t>(&binding.value);
    if (cell && cell->column == kRowStatusColumn && value) return *value;
  }
  return std::nullopt;
}

// Encodes a Response PDU with the request's id, version and community around the given bindings
// and error fields.
std::vector<std::uint8_t> tableAnswer(const snmp::CommunityMessage& request,
                                      std::int32_t errorStatus, std::int32_t errorIndex,
                                      std::vector<snmp::PlainBinding> bindings) {
  snmp::PlainPdu reply;
  reply.tag = snmp::kResponseTag;
  reply.requestId = request.pdu.requestId;
  reply.errorStatus = errorStatus;
  reply.errorIndex = errorIndex;
  reply.bindings = std::move(bindings);
  return snmp::encodeCommunityMessage(request.version, request.community, reply);
}

// A refusal as Net-SNMP's snmpd gives one, with the request's bindings.
std::vector<std::uint8_t> refusal(const snmp::CommunityMessage& request, std::int32_t errorStatus,
                                  std::int32_t errorIndex) {
  return tableAnswer(request, errorStatus, errorIndex, request.pdu.bindings);
}

// A GetRequest for something that is not there: noSuchName in SNMPv1, the
// exception in the binding in SNMPv2c (RFC 3416 4.2.1).
std::vector<std::uint8_t> absent(const snmp::CommunityMessage& request,
                                 snmp::ExceptionValue exception) {
  // In SNMPv1 the refusal always points at the first binding, whatever the request held.
  if (request.version == snmp::kVersion1) return refusal(request, snmp::kNoSuchName, 1);
  std::vector<snmp::PlainBinding> bindings = request.pdu.bindings;
  for (snmp::PlainBinding& binding : bindings) binding.value = exception;
  return tableAnswer(request, snmp::kNoError, 0, std::move(bindings));
}

// A TFTP write (RFC 1350) of one file from a switch's address: WRQ to the
// server's port, then DATA blocks of 512 octets to the transfer's own port,
// each sent again after a second of silence, five times at most.
class TftpUpload : public std::enable_shared_from_this<TftpUpload> {
 public:
  // The constructor only stores its arguments; nothing is sent until start(). Because the handlers
  // call shared_from_this, the object must be owned by a shared_ptr when start() runs.
  TftpUpload(asio::io_context& io, const asio::ip::address& from, udp::endpoint server,
             std::string name, std::string content, std::function<void(bool)> ended)
      : socket_(io),
        timer_(io),
        from_(from),
        server_(std::move(server)),
        name_(std::move(name)),
        content_(std::move(content)),
        ended_(std::move(ended)) {}

  // Binds to from_ on an ephemeral port, so that the server sees the switch's own address. If open
  // or bind fails, the upload ends at once with false. Otherwise the WRQ packet is built as opcode
  // 0,2, then the name, a zero, "octet" and a zero.
  void start() {
    std::error_code error;
    socket_.open(from_.is_v4() ? udp::v4() : udp::v6(), error);
    if (!error) socket_.bind(udp::endpoint(from_, 0), error);
    if (error) {
      end(false);
      return;
    }
    // last_ always holds the packet sent most recently, which is what the timer resends.
    last_ = {0, 2};
    last_.insert(last_.end(), name_.begin(), name_.end());
    last_.push_back(0);
    for (const char c : std::string_view("octet")) last_.push_back(static_cast<std::uint8_t>(c));
    last_.push_back(0);
    send(server_);
    receive();
  }

 private:
  static constexpr std::size_t kBlock = 512;

  // Each call sends last_ and re-arms the one-second timer. expires_after cancels the earlier
  // wait, and that wait's handler then returns on its error. A silent peer gets five resends, as
  // tries_ goes from 1 to 5, and the sixth expiry ends the upload with false. tries_ is reset only
  // when a new DATA block is sent.
  void send(const udp::endpoint& to) {
    std::error_code ignored;
    socket_.send_to(asio::buffer(last_), to, 0, ignored);
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([self = shared_from_this(), to](const std::error_code& error) {
      if (error || self->done_) return;
      if (++self->tries_ > 5) {
        self->end(false);
        return;
      }
      self->send(to);
    });
  }

  // Keeps one receive outstanding until done_ is set. An aborted receive, which happens when end()
  // closes the socket, stops the loop. Other errors are skipped, and the receive is armed again.
  void receive() {
    socket_.async_receive_from(
        asio::buffer(buffer_), sender_,
        [self = shared_from_this()](const std::error_code& error, std::size_t size) {
          if (self->done_ || error == asio::error::operation_aborted) return;
          if (!error) self->received(size);
          if (!self->done_) self->receive();
        });
  }

  // The first reply must come from the server's address, on any port, and its endpoint becomes the
  // transfer's peer. After that, datagrams from any other endpoint are ignored. ERROR (opcode 5)
  // ends the upload with false. Only an ACK of the current block counts, and block_ starts at 0,
  // so ACK 0 answers the WRQ.
  void received(std::size_t size) {
    if (!tid_) {
      if (sender_.address() != server_.address()) return;
      tid_ = sender_;
    } else if (sender_ != *tid_) {
      return;
    }
    if (size < 4 || buffer_[0] != 0) return;
    if (buffer_[1] == 5) {
      end(false);
      return;
    }
    if (buffer_[1] != 4) return;
    const auto acked = static_cast<std::uint16_t>(buffer_[2] << 8 | buffer_[3]);
    if (acked != block_) return;
    // The ACK of the block that was shorter than kBlock completes the transfer.
    if (finalSent_) {
      end(true);
      return;
    }
    ++block_;
    // For example, 1000 octets give block 1 from 0 with 512 octets and block 2 from 512 with 488
    // octets, which is final. 1024 octets give a third block from 1024 with 0 octets, an empty
    // final DATA packet. Empty content gives an empty block 1.
    const std::size_t at = (std::size_t{block_} - 1) * kBlock;
    const std::size_t count = std::min(kBlock, content_.size() - std::min(at, content_.size()));
    finalSent_ = count < kBlock;
    last_ = {0, 3, static_cast<std::uint8_t>(block_ >> 8),
             static_cast<std::uint8_t>(block_ & 0xFF)};
    last_.insert(last_.end(), content_.begin() + static_cast<std::ptrdiff_t>(at),
                 content_.begin() + static_cast<std::ptrdiff_t>(at + count));
    tries_ = 0;
    send(*tid_);
  }

  // end() acts only once. Closing the socket aborts the pending receive, and cancelling the timer
  // stops further resends before the callback reports the result.
  void end(bool completed) {
    if (done_) return;
    done_ = true;
    std::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    ended_(completed);
  }

  udp::socket socket_;
  asio::steady_timer timer_;
  asio::ip::address from_;
  udp::endpoint server_;
  std::string name_;
  std::string content_;
  std::function<void(bool)> ended_;
  // Set from the first accepted reply; later datagrams must match it exactly.
  std::optional<udp::endpoint> tid_;
  std::vector<std::uint8_t> last_;
  std::uint16_t block_ = 0;
  bool finalSent_ = false;
  bool done_ = false;
  int tries_ = 0;
  std::array<std::uint8_t, 1024> buffer_{};
  udp::endpoint sender_;
};

}  // namespace

// Builds text that is always exactly `size` octets: a header, then numbered interface lines until
// the size is reached, then cut at size. The last line may therefore end partway, and a size of 0
// gives "". The same address, size and seed always give the same text.
std::string simConfiguration(const std::string& address, std::size_t size, int seed) {
  std::string text;
  text.reserve(size + 64);
  text += "! configuration of " + address + ", variant " + std::to_string(seed) + "\n";
  for (std::size_t line = 0; text.size() < size; ++line) {
    text += "interface port" + std::to_string(line) + " description seed-" + std::to_string(seed) +
            "\n";
  }
  text.resize(size);
  return text;
}

// A token is BODY[:OPTION...]. The body picks the kind, and each option sets one field. Any
// unknown or out-of-range part sets error and returns nullopt. For example,
// "saves=2:twice:late=50" gives kSaves with two in-progress polls, every answer sent twice and 50
// ms late.
std::optional<SimBehaviour> parseSimBehaviour(const std::string& token, std::string& error) {
  using Kind = SimBehaviour::Kind;
  const std::vector<std::string> parts = splitAt(token, ':');
  SimBehaviour behaviour;
  const std::string& body = parts.front();
  const auto bad = [&](const std::string& what) {
    error = "bad " + what + " in script token '" + token + "'";
    return std::nullopt;
  };
  if (body == "saves") {
    behaviour.kind = Kind::kSaves;
  } else if (body.starts_with("saves=")) {
    const auto count = numberAfter(body, 6);
    if (!count || *count < 0 || *count > 1'000'000) return bad("poll count");
    behaviour.kind = Kind::kSaves;
    behaviour.inProgressPolls = static_cast<int>(*count);
  } else if (body == "busy") {
    behaviour.kind = Kind::kBusy;
  } else if (body.starts_with("fails=")) {
    const auto result = numberAfter(body, 6);
    if (!result || *result < INT32_MIN || *result > INT32_MAX) return bad("result");
    behaviour.kind = Kind::kFails;
    behaviour.value = static_cast<std::int32_t>(*result);
  } else if (body == "refuses" || body.starts_with("refuses=")) {
    behaviour.kind = Kind::kRefuses;
    // A bare "refuses" uses 2. "refuses=" with no digits fails, because size 8 passes the check
    // and parsing from offset 8 finds nothing.
    behaviour.value = 2;
    if (body.size() > 7) {
      const auto status = numberAfter(body, 8);
      if (!status || *status <= 0 || *status > INT32_MAX) return bad("error-status");
      behaviour.value = static_cast<std::int32_t>(*status);
    }
  } else if (body == "accepts") {
    behaviour.kind = Kind::kAccepts;
  } else if (body == "silent") {
    behaviour.kind = Kind::kSilent;
  } else {
    return bad("behaviour");
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& option = parts[i];
    if (option == "twice") {
      behaviour.twice = true;
    } else if (option == "strays") {
      behaviour.strays = true;
    } else if (option.starts_with("deaf=")) {
      const auto count = numberAfter(option, 5);
      if (!count || *count < 0 || *count > 1000) return bad("count");
      behaviour.deafSets = static_cast<int>(*count);
    } else if (option.starts_with("late=")) {
      const auto ms = numberAfter(option, 5);
      if (!ms || *ms < 0 || *ms > 3'600'000) return bad("delay");
      behaviour.late = std::chrono::milliseconds(*ms);
    } else if (option.starts_with("slowpolls=")) {
      const auto ms = numberAfter(option, 10);
      if (!ms || *ms < 0 || *ms > 3'600'000) return bad("delay");
      behaviour.latePolls = std::chrono::milliseconds(*ms);
    } else if (option.starts_with("upload=")) {
      const auto size = numberAfter(option, 7);
      if (!size || *size < 0 || *size > 256 * 1024 * 1024) return bad("upload size");
      behaviour.upload = static_cast<std::size_t>(*size);
    } else if (option.starts_with("uploadafter=")) {
      const auto ms = numberAfter(option, 12);
      if (!ms || *ms < 0 || *ms > 3'600'000) return bad("delay");
      behaviour.uploadAfter = std::chrono::milliseconds(*ms);
    } else if (option.starts_with("uploadas=")) {
      behaviour.uploadAs = option.substr(9);
      if (behaviour.uploadAs.empty()) return bad("upload name");
    } else if (option.starts_with("uploadfrom=")) {
      const auto from = numberAfter(option, 11);
      if (!from || *from < 0) return bad("switch index");
      behaviour.uploadFrom = static_cast<std::size_t>(*from);
    } else if (option.starts_with("seed=")) {
      const auto seed = numberAfter(option, 5);
      if (!seed || *seed < 0 || *seed > 1'000'000) return bad("seed");
      behaviour.seed = static_cast<int>(*seed);
    } else if (option == "serves=group" || option == "serves=table" || option == "serves=both") {
      // group alone gives group=true and table=false; table alone gives the reverse; both sets
      // both true.
      behaviour.group = option != "serves=table";
      behaviour.table = option != "serves=group";
    } else if (option == "no1516") {
      behaviour.inetColumns = false;
    } else if (option == "usm") {
      // CFGSNAP_USM is a build-time constant, so a build without it rejects the option at parse
      // time.
      if (!CFGSNAP_USM) return bad("option (this build has no SNMPv3)");
      behaviour.usm = true;
    } else if (option.starts_with("from=")) {
      const auto index = numberAfter(option, 5);
      if (!index || *index < 0) return bad("switch index");
      behaviour.from = static_cast<std::size_t>(*index);
    } else {
      return bad("option");
    }
  }
  return behaviour;
}

// Throws std::runtime_error carrying the parser's message when the script does not parse.
SimSwitch simSwitch(const std::string& address, const std::string& script) {
  std::string error;
  std::optional<SimBehaviour> behaviour = parseSimBehaviour(script, error);
  if (!behaviour) throw std::runtime_error(error);
  return {address, *std::move(behaviour)};
}

class SimFleet::Impl {
 public:
  // After the first bind, `port` becomes the port actually bound. So a port of 0 lets the first
  // switch pick an ephemeral port, and every later switch binds that same one. Bad from/uploadFrom
  // indexes, bad addresses and failed binds throw. socket.open throws on its own failure. Receives
  // are armed only once nodes_ is complete, because their handlers index it. work_ keeps io_.run()
  // from returning early.
  Impl(std::vector<SimSwitch> switches, std::uint16_t port) : work_(io_.get_executor()) {
    for (std::size_t i = 0; i < switches.size(); ++i) {
      auto node = std::make_unique<Node>(io_);
      node->sw = std::move(switches[i]);
      if (node->sw.behaviour.from && *node->sw.behaviour.from >= switches.size()) {
        throw std::runtime_error("switch " + std::to_string(i) +
                                 " answers from a switch that "
                                 "does not exist");
      }
      if (node->sw.behaviour.uploadFrom && *node->sw.behaviour.uploadFrom >= switches.size()) {
        throw std::runtime_error("switch " + std::to_string(i) +
                                 " uploads from a switch that does not exist");
      }
      std::error_code error;
      const auto address = asio::ip::make_address(node->sw.address, error);
      if (error) throw std::runtime_error("bad address " + node->sw.address);
      node->socket.open(address.is_v6() ? udp::v6() : udp::v4());
      node->socket.bind(udp::endpoint(address, port), error);
      if (error) {
        throw std::runtime_error("cannot bind " + node->sw.address + ":" + std::to_string(port) +
                                 ": " + error.message());
      }
      port = node->socket.local_endpoint().port();
#if CFGSNAP_USM
      if (node->sw.behaviour.usm) {
        // RFC 3411: enterprise 0, then text (format 4).
        const std::string engineFormat("\x80\x00\x00\x00\x04", 5);
        node->agent = std::make_unique<SimUsmAgent>(engineFormat + "sim-" + std::to_string(i), 1,
                                                    keys_);
      }
#endif
      nodes_.push_back(std::move(node));
    }
    port_ = port;
    for (std::size_t i = 0; i < nodes_.size(); ++i) receive(i);
  }

  // The io thread's handlers use `this`, so the thread must be joined before the members go.
  ~Impl() { stop(); }

  std::uint16_t port() const { return port_; }

  // Starts at most one io thread while one is joinable.
  void start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { io_.run(); });
  }

  // After io_.stop(), run() returns without running pending handlers, and the thread is joined.
  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Returns a copy taken under the lock, since the io thread appends to seen. nodes_.at throws on
  // an index out of range.
  std::vector<SimRequest> requests(std::size_t index) const {
    const std::lock_guard lock(mutex_);
    return nodes_.at(index)->seen;
  }

  std::size_t totalRequests() const {
    const std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& node : nodes_) total += node->seen.size();
    return total;
  }

 private:
  // Each field below is touched only on the io thread, except seen and upload, which are read
  // under mutex_.
  struct Node {
    explicit Node(asio::io_context& io) : socket(io) {}
    SimSwitch sw;
    udp::socket socket;
    // Larger than any request a save sends; a longer datagram is cut and
    // then does not decode. Kept small so that ten thousand switches fit.
    std::array<std::uint8_t, 4096> buffer{};
    udp::endpoint sender;
    // GetRequests counted in the current save; a table createAndGo resets it.
    int polls = 0;
    // SetRequests dropped so far because of deaf=.
    int setsIgnored = 0;
    std::vector<SimRequest> seen;
    SimUpload upload = SimUpload::kNone;
    // Set by the first poll that reports saved, so firstSaved acts once per save.
    bool twoSent = false;
    std::string server;  // As the SetRequest named them.
    std::string fileName;
    std::optional<std::int32_t> row;  // The table's row, while it exists.
#if CFGSNAP_USM
    std::unique_ptr<SimUsmAgent> agent;
    // The v3 request being answered, while its PDU goes through the same
    // paths as a v2c one.
    std::optional<SimUsmAgent::Read> v3;
#endif
  };

  // Starts switch `index`'s upload as `request`, a SetRequest, asks.
  void startUpload(std::size_t index, const std::string& server, const std::string& fileName) {
    // Marks the upload running under the lock before anything is sent, so a poll that comes in
    // afterwards reports it running.
    Node& node = *nodes_[index];
    const SimBehaviour& behaviour = node.sw.behaviour;
    {
      const std::lock_guard lock(mutex_);
      node.upload = SimUpload::kRunning;
    }
    std::error_code error;
    const asio::ip::address serverAddress = asio::ip::make_address(server, error);
    // The upload goes out from the uploadFrom switch's address, or from this switch's own. If the
    // server text is not an address, the upload is aimed at that source address itself.
    const asio::ip::address from =
        nodes_.at(behaviour.uploadFrom.value_or(index))->socket.local_endpoint().address();
    auto upload = std::make_shared<TftpUpload>(
        io_, from, udp::endpoint(error ? from : serverAddress, uploadPort_),
        behaviour.uploadAs.empty() ? fileName : behaviour.uploadAs,
        simConfiguration(node.sw.address, *behaviour.upload, behaviour.seed),
        [this, &node](bool completed) {
          const std::lock_guard lock(mutex_);
          node.upload = completed ? SimUpload::kCompleted : SimUpload::kFailed;
        });
    upload->start();
  }

 public:
  // Affects only uploads that start after the call.
  void uploadTo(std::uint16_t port) { uploadPort_ = port; }

  SimUpload upload(std::size_t index) const {
    const std::lock_guard lock(mutex_);
    return nodes_.at(index)->upload;
  }

 private:
  // Re-armed after every datagram and after every error other than an abort. The node's one buffer
  // is reused, which works because received() has finished with it before receive() runs again.
  void receive(std::size_t index) {
    Node& node = *nodes_[index];
    node.socket.async_receive_from(asio::buffer(node.buffer), node.sender,
                                   [this, index](const std::error_code& error, std::size_t size) {
                                     if (error == asio::error::operation_aborted) return;
                                     if (!error) received(index, size);
                                     receive(index);
                                   });
  }

  void received(std::size_t index, std::size_t size) {
    Node& node = *nodes_[index];
    const std::span<const std::uint8_t> datagram(node.buffer.data(), size);
#if CFGSNAP_USM
    if (node.agent) {
      answerV3(index, datagram);
      return;
    }
#endif
    answer(index, datagram);
  }

#if CFGSNAP_USM
  // A v3 request is unwrapped into the SNMPv2c message it would have been,
  // answered by the same paths, and its answer wrapped in deliver().
  void answerV3(std::size_t index, std::span<const std::uint8_t> datagram) {
    // A read that fails, or that is of any kind other than kRequest, is recorded with version 3.
    // If it was read and the switch is not silent, the agent answers it directly, without delay or
    // options from the poll path.
    Node& node = *nodes_[index];
    std::optional<SimUsmAgent::Read> read = node.agent->read(datagram);
    const auto record = [&](std::uint8_t tag) {
      const std::lock_guard lock(mutex_);
      node.seen.push_back({tag, node.sender.port(), std::chrono::steady_clock::now(), 3, 0, 0, false});
    };
    if (!read || read->kind != SimUsmAgent::Kind::kRequest) {
      record(read ? read->pdu.tag : std::uint8_t{0});
      if (read && node.sw.behaviour.kind != SimBehaviour::Kind::kSilent) {
        deliverOctets(index, node.agent->reply(*read, read->pdu), false);
      }
      return;
    }
    // The PDU is re-encoded as a v2c message with community "v3", and node.v3 holds the read
    // meanwhile, so that wire() wraps the answer for this request. answer() always pushes one
    // record, so back() is this request's, and its version is corrected from 2c to 3.
    const std::vector<std::uint8_t> inner =
        snmp::encodeCommunityMessage(snmp::kVersion2c, "v3", read->pdu);
    node.v3 = std::move(read);
    answer(index, inner);
    node.v3.reset();
    const std::lock_guard lock(mutex_);
    node.seen.back().version = 3;
  }
#endif

  // The answer as it goes on the wire: for a v3 request, the v2c answer's
  // PDU encrypted and signed by the switch's engine.
  std::vector<std::uint8_t> wire(Node& node, std::vector<std::uint8_t> reply) {
#if CFGSNAP_USM
    if (node.v3) {
      const auto message = snmp::decodeCommunityMessage(reply);
      return message ? node.agent->reply(*node.v3, message->pdu) : std::vector<std::uint8_t>{};
    }
#else
    static_cast<void>(node);
#endif
    return reply;
  }

  // Every datagram is recorded first, including undecodable ones with tag 0. After that,
  // undecodable requests and silent switches get nothing. Deaf sets are dropped next. Table
  // requests, or any request on a switch without the group, take the plain path; the rest take the
  // group path.
  void answer(std::size_t index, std::span<const std::uint8_t> datagram) {
    using Kind = SimBehaviour::Kind;
    Node& node = *nodes_[index];
    const std::unique_ptr<snmp::SnmpMessage> request = snmp::MessageDecoder(datagram).release();
    // The table's requests, and every request that a switch without the
    // group refuses, are read as plain PDUs: snmpd's answers to them echo
    // every binding, which the group's answers never needed.
    std::optional<snmp::CommunityMessage> plain;
    std::optional<TableCell> cell;
    if (request && request->bindingCount() > 0) {
      cell = tableCell(request->nameText(1));
      // Only the first binding's name decides whether a request is a table request. The plain
      // decode is done only when that path needs it.
      if (cell || !node.sw.behaviour.group) plain = snmp::decodeCommunityMessage(datagram);
    }
    const bool destroy =
        plain && plain->pdu.tag == snmp::kSetRequestTag && rowStatusAsked(plain->pdu) == kDestroy;
    {
      const std::lock_guard lock(mutex_);
      node.seen.push_back({request ? request->pduTag() : std::uint8_t{0}, node.sender.port(),
                           std::chrono::steady_clock::now(), request ? request->version() : 0,
                           cell ? cell->column : 0, cell ? cell->row : 0, destroy});
    }
    if (!request) return;
    const SimBehaviour& behaviour = node.sw.behaviour;
    if (behaviour.kind == Kind::kSilent) return;
    // The first deafSets SetRequests that are not destroys get no answer. With deaf=2, the third
    // such set is the first one answered. A destroy is never ignored this way.
    if (request->pduTag() == snmp::wire::kSetRequest && !destroy &&
        node.setsIgnored < behaviour.deafSets) {
      ++node.setsIgnored;
      return;
    }
    // A request that decoded as SnmpMessage but not as a plain message gets no answer.
    if (cell || !behaviour.group) {
      if (!plain) return;
      const bool poll = plain->pdu.tag == snmp::kGetRequestTag;
      std::vector<std::uint8_t> reply =
          cell && behaviour.table ? answerTable(index, *plain) : refuseAbsent(*plain);
      if (!reply.empty()) deliver(index, std::move(reply), poll);
      return;
    }
    std::vector<std::uint8_t> reply;
    if (request->pduTag() == snmp::wire::kSetRequest) {
      reply = behaviour.kind == Kind::kRefuses ? buildAnswer(*request, behaviour.value, 0)
                                               : buildAnswer(*request, 0, 0);
      // The first accepted SetRequest of a script with upload= keeps the server and file name
      // given in its first two values. Later sets do not replace them once node.server is
      // non-empty. Without uploadafter=, the upload starts right away.
      if (behaviour.kind != Kind::kRefuses && behaviour.upload && node.server.empty()) {
        node.server = std::string(request->valueText(1));
        node.fileName = std::string(request->valueText(2));
        if (!behaviour.uploadAfter) startUpload(index, node.server, node.fileName);
      }
    } else if (request->pduTag() == snmp::wire::kGetRequest) {
      SimUpload upload = SimUpload::kNone;
      {
        const std::lock_guard lock(mutex_);
        upload = node.upload;
      }
      // While an upload runs, the answer 1 goes out at once from the `from` switch. This skips
      // late, twice and strays, and does not count as a poll.
      if (upload == SimUpload::kRunning && !behaviour.uploadAfter) {
        // Still copying: the switch says so.
        reply = wire(node, buildAnswer(*request, 0, 1));
        send(*nodes_[behaviour.from.value_or(index)], node.sender, reply, 1);
        return;
      }
      const int poll = ++node.polls;
      switch (behaviour.kind) {
        case Kind::kSaves:
          // With saves=2, polls 1 and 2 answer 1, and poll 3 and later answer 2, the first of
          // these calling firstSaved.
          reply = buildAnswer(*request, 0, poll <= behaviour.inProgressPolls ? 1 : 2);
          if (poll > behaviour.inProgressPolls) firstSaved(index);
          break;
        case Kind::kBusy:
          reply = buildAnswer(*request, 0, 1);
          break;
        case Kind::kFails:
          reply = buildAnswer(*request, 0, behaviour.value);
          break;
        case Kind::kRefuses:
        case Kind::kAccepts:
        case Kind::kSilent:
          // Refusing and accepting switches never answer a poll.
          return;
      }
    } else {
      // Any other PDU type gets no answer.
      return;
    }
    deliver(index, std::move(reply), request->pduTag() == snmp::wire::kGetRequest);
  }

  // The first poll that said saved: a script with uploadafter=MS starts
  // its upload MS later.
  void firstSaved(std::size_t index) {
    // In the group path nothing resets twoSent, so only the first saved poll ever counts there.
    // Without a recorded server no upload is scheduled. The timer keeps itself alive through the
    // captured shared_ptr.
    Node& node = *nodes_[index];
    const SimBehaviour& behaviour = node.sw.behaviour;
    if (node.twoSent) return;
    node.twoSent = true;
    if (behaviour.upload && behaviour.uploadAfter && !node.server.empty()) {
      auto timer = std::make_shared<asio::steady_timer>(io_, *behaviour.uploadAfter);
      timer->async_wait([this, timer, index](const std::error_code& error) {
        Node& later = *nodes_[index];
        if (!error) startUpload(index, later.server, later.fileName);
      });
    }
  }

  // What snmpd answers for an object a switch does not serve.
  static std::vector<std::uint8_t> refuseAbsent(const snmp::CommunityMessage& request) {
    // A SetRequest is refused at index 1 with noSuchName in v1 and notWritable otherwise. A
    // GetRequest gets noSuchObject. Any other PDU gets an empty reply, which is never sent.
    if (request.pdu.tag == snmp::kSetRequestTag) {
      return refusal(
          request, request.version == snmp::kVersion1 ? snmp::kNoSuchName : snmp::kNotWritable, 1);
    }
    if (request.pdu.tag == snmp::kGetRequestTag) {
      return absent(request, snmp::ExceptionValue::kNoSuchObject);
    }
    return {};
  }

  std::vector<std::uint8_t> answerTable(std::size_t index, const snmp::CommunityMessage& request) {
    if (request.pdu.tag == snmp::kSetRequestTag) return setTable(index, request);
    if (request.pdu.tag == snmp::kGetRequestTag) return pollTable(index, request);
    return {};
  }

  // Every binding must be a writable table column: 2 to 6, 14, and 15 or 16 unless no1516 is set.
  // The first one that is not writable is refused with its 1-based index, so an unwritable third
  // binding gives error index 3. The row comes from the last binding. A later address binding
  // overwrites an earlier one.
  std::vector<std::uint8_t> setTable(std::size_t index, const snmp::CommunityMessage& request) {
    Node& node = *nodes_[index];
    const SimBehaviour& behaviour = node.sw.behaviour;
    const std::int32_t missing =
        request.version == snmp::kVersion1 ? snmp::kNoSuchName : snmp::kNotWritable;
    std::optional<std::int32_t> row;
    std::string server;
    std::string fileName;
    for (std::size_t i = 0; i < request.pdu.bindings.size(); ++i) {
      const snmp::PlainBinding& binding = request.pdu.bindings[i];
      const auto cell = tableCell(binding.oid);
      const bool writable =
          cell && ((cell->column >= 2 && cell->column <= kFileNameColumn) ||
                   cell->column == kRowStatusColumn ||
                   (behaviour.inetColumns && (cell->column == 15 || cell->column == 16)));
      if (!writable) return refusal(request, missing, static_cast<std::int32_t>(i + 1));
      row = cell->row;
      if (cell->column == kAddressColumn) {
        if (const auto* octets = std::get_if<std::string>(&binding.value))
          server = addressText(*octets);
      } else if (cell->column == kServerColumn) {
        if (const auto* address = std::get_if<snmp::IpAddressValue>(&binding.value)) {
          server = asio::ip::address_v4(address->octets).to_string();
        }
      } else if (cell->column == kFileNameColumn) {
        if (const auto* text = std::get_if<std::string>(&binding.value)) fileName = *text;
      }
    }
    // Refusal by script comes only after the writability check and always points at the first
    // binding.
    if (behaviour.kind == SimBehaviour::Kind::kRefuses) return refusal(request, behaviour.value, 1);
    const std::optional<std::int32_t> status = rowStatusAsked(request.pdu);
    // A destroy clears the row only if it names the row that exists. A createAndGo starts a new
    // save: it sets the row and resets the poll count and twoSent. Any other status, or none, is
    // just echoed back.
    if (status == kDestroy) {
      if (node.row == row) node.row.reset();
    } else if (status == kCreateAndGo) {
      node.row = row;
      node.polls = 0;
      node.twoSent = false;
      if (behaviour.upload && node.server.empty() && !server.empty()) {
        node.server = server;
        node.fileName = fileName;
        if (!behaviour.uploadAfter) startUpload(index, node.server, node.fileName);
      }
    }
    return tableAnswer(request, snmp::kNoError, 0, request.pdu.bindings);
  }

  // 4 octets give an IPv4 text and 16 give an IPv6 text. Any other size gives "", which leaves the
  // server unset, so no upload starts.
  static std::string addressText(const std::string& octets) {
    if (octets.size() == 4) {
      asio::ip::address_v4::bytes_type bytes{};
      std::copy(octets.begin(), octets.end(), bytes.begin());
      return asio::ip::address_v4(bytes).to_string();
    }
    if (octets.size() == 16) {
      asio::ip::address_v6::bytes_type bytes{};
      std::copy(octets.begin(), octets.end(), bytes.begin());
      return asio::ip::address_v6(bytes).to_string();
    }
    return {};
  }

  std::vector<std::uint8_t> pollTable(std::size_t index, const snmp::CommunityMessage& request) {
    using Kind = SimBehaviour::Kind;
    Node& node = *nodes_[index];
    const SimBehaviour& behaviour = node.sw.behaviour;
    const auto cell = tableCell(request.pdu.bindings.front().oid);
    // Only a single-binding Get for the state or fail-cause column of the live row is served.
    // Everything else is answered noSuchInstance, or noSuchName in v1.
    if (request.pdu.bindings.size() != 1 || !cell || node.row != cell->row ||
        (cell->column != kStateColumn && cell->column != kFailCauseColumn)) {
      return absent(request, snmp::ExceptionValue::kNoSuchInstance);
    }
    const auto answer = [&](std::int32_t value) {
      std::vector<snmp::PlainBinding> bindings = request.pdu.bindings;
      bindings.front().value = value;
      return tableAnswer(request, snmp::kNoError, 0, std::move(bindings));
    };
    // Reading the fail cause does not count as a poll.
    if (cell->column == kFailCauseColumn) {
      return answer(behaviour.kind == Kind::kFails ? behaviour.value : kUnknownCause);
    }
    SimUpload upload = SimUpload::kNone;
    {
      const std::lock_guard lock(mutex_);
      upload = node.upload;
    }
    // A running upload reports running and does not count as a poll.
    if (upload == SimUpload::kRunning && !behaviour.uploadAfter) return answer(kRunning);
    const int poll = ++node.polls;
    switch (behaviour.kind) {
      case Kind::kSaves:
        // With saves=1, the first state poll answers running and the second answers successful.
        if (poll <= behaviour.inProgressPolls) return answer(kRunning);
        firstSaved(index);
        return answer(kSuccessful);
      case Kind::kBusy:
        return answer(kRunning);
      case Kind::kFails:
        return answer(kFailed);
      case Kind::kRefuses:
      case Kind::kAccepts:
      case Kind::kSilent:
        break;
    }
    // The empty result means answer() sends nothing.
    return {};
  }

  // Sends an answer from the switch the script names, as late and as often
  // as it says.
  void deliver(std::size_t index, std::vector<std::uint8_t> reply, bool poll) {
    deliverOctets(index, wire(*nodes_[index], std::move(reply)), poll);
  }

  // The answer leaves from the `from` switch's socket toward the requester's endpoint. That
  // endpoint is copied now because the next receive overwrites node.sender. The delay is late,
  // plus slowpolls for polls: late=100 with slowpolls=50 sends polls at 150 ms and other answers
  // at 100 ms. A delay of zero sends inline.
  void deliverOctets(std::size_t index, std::vector<std::uint8_t> reply, bool poll) {
    Node& node = *nodes_[index];
    const SimBehaviour& behaviour = node.sw.behaviour;
    Node& sender = *nodes_[behaviour.from.value_or(index)];
    const udp::endpoint to = node.sender;
    auto octets = std::make_shared<std::vector<std::uint8_t>>(std::move(reply));
    const int copies = behaviour.twice ? 2 : 1;
    const bool strays = behaviour.strays;
    std::chrono::milliseconds late = behaviour.late;
    if (poll) late += behaviour.latePolls;
    if (late.count() == 0) {
      send(sender, to, *octets, copies, strays);
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(io_, late);
    timer->async_wait(
        [this, timer, &sender, to, octets, copies, strays](const std::error_code& error) {
          if (!error) send(sender, to, *octets, copies, strays);
        });
  }

  // With strays, a zero-length datagram and a 5000-octet one go out before the answer. twice sends
  // the same answer two times. Send errors are ignored.
  static void send(Node& from, const udp::endpoint& to, const std::vector<std::uint8_t>& octets,
                   int copies, bool strays = false) {
    // Nothing to send where an engine could not encrypt or sign.
    if (octets.empty()) return;
    if (strays) {
      const std::vector<std::uint8_t> tooLong(5000, 0x30);
      std::error_code ignored;
      from.socket.send_to(asio::buffer(octets.data(), 0), to, 0, ignored);
      from.socket.send_to(asio::buffer(tooLong), to, 0, ignored);
    }
    for (int i = 0; i < copies; ++i) {
      std::error_code ignored;
      from.socket.send_to(asio::buffer(octets), to, 0, ignored);
    }
  }

#if CFGSNAP_USM
  // Declared before the nodes that take their keys from it.
  session::usm::KeyCache keys_;
#endif
  asio::io_context io_;
  // Keeps io_.run() from returning while no operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::uint16_t port_ = 0;
  // The TFTP server port, unless uploadTo changes it.
  std::uint16_t uploadPort_ = 69;
  // Guards each node's seen and upload between the io thread and the test's readers.
  mutable std::mutex mutex_;
  std::thread thread_;
};

// All sockets are bound here, but nothing is answered until start() runs the io thread.
SimFleet::SimFleet(std::vector<SimSwitch> switches, std::uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(switches), port)) {}

// Destroying the Impl stops its io thread and joins it.
SimFleet::~SimFleet() = default;

std::uint16_t SimFleet::port() const {
  return impl_->port();
}

void SimFleet::start() {
  impl_->start();
}

void SimFleet::stop() {
  impl_->stop();
}

void SimFleet::uploadTo(std::uint16_t port) {
  impl_->uploadTo(port);
}

SimUpload SimFleet::upload(std::size_t index) const {
  return impl_->upload(index);
}

std::vector<SimRequest> SimFleet::requests(std::size_t index) const {
  return impl_->requests(index);
}

std::size_t SimFleet::totalRequests() const {
  return impl_->totalRequests();
}

}  // namespace cfgsnap::testing
