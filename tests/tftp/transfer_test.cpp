// Tests of WriteTransfer, the receiving side of one upload: tables of events
// (request, datagrams, timer, commit, abort) and the actions expected for
// each: what is sent, what is written, when to wake, the result.
#include "tftp/transfer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tftp/netascii.h"
#include "tftp/packet.h"

namespace cfgsnap::tftp {
namespace {

using Octets = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// Every event time and every expected wake-up is an offset from this value-initialised time point.
// So a `wakeMs` of 1010 means 1010 ms after the start, not 1010 ms after the event.
const TransferTime kT0{};

Octets text(std::string_view s) {
  return Octets(s.begin(), s.end());
}
Octets filled(std::size_t n, std::uint8_t value = 'x') {
  return Octets(n, value);
}
Octets data(std::uint16_t block, const Octets& payload) {
  return encodeData(block, payload);
}

// Selects which entry point of WriteTransfer `run` calls for a step: packetArrived, timerFired,
// committed or abort.
enum class Kind { packet, timer, committed, abort };

// One event and what must follow it. `send` empty: nothing sent; `wakeMs`
// absent: no timer asked for; `result` absent: no result yet.
struct Step {
  // The constructor takes only the fields every step needs. The flags for data complete, a result
  // and closing stay at their defaults unless a test sets them on the built Step before passing it
  // to `run`.
  Step(const char* c, Kind k, int at, Octets p, Octets s, Octets w, std::optional<int> wake)
      : comment(c),
        kind(k),
        atMs(at),
        packet(std::move(p)),
        send(std::move(s)),
        write(std::move(w)),
        wakeMs(wake) {}
  // Shown by SCOPED_TRACE so a failing expectation names the step it came from.
  const char* comment;
  Kind kind;
  // Milliseconds after kT0 at which the event happens. Abort steps ignore it, because abort takes
  // no time.
  int atMs;
  // Only read for Kind::packet. It is the raw datagram handed to packetArrived, so it may also be
  // malformed or non-DATA.
  Octets packet;
  Octets send;
  // Octets the transfer must hand out to be stored, after any netascii conversion, not the DATA
  // payload as received.
  Octets write;
  std::optional<int> wakeMs;
  // Left false, the step also asserts that the transfer does not report the data complete.
  bool dataComplete = false;
  // Absent means no result may be reported at this step. true or false is compared with
  // result->completed.
  std::optional<bool> completed;
  bool closed = false;
};

// The wire payload and the expected write are separate arguments, so steps that expect nothing
// written, such as duplicates, ignored blocks or empty blocks, can leave `write` at its empty
// default.
Step packetStep(const char* comment, int atMs, Octets packet, Octets send,
                std::optional<int> wakeMs, Octets write = {}) {
  return {comment,         Kind::packet,     atMs,  std::move(packet),
          std::move(send), std::move(write), wakeMs};
}
// Timer events carry no datagram and never expect anything written.
Step timerStep(const char* comment, int atMs, Octets send, std::optional<int> wakeMs) {
  return {comment, Kind::timer, atMs, {}, std::move(send), {}, wakeMs};
}

// Checks every field of TransferActions against the step. A step left at its defaults therefore
// asserts silence: nothing sent or written, no result, not closed, not data complete.
void expectActions(const TransferActions& actions, const Step& step) {
  SCOPED_TRACE(step.comment);
  EXPECT_EQ(actions.send, step.send);
  EXPECT_EQ(actions.write, step.write);
  EXPECT_EQ(actions.dataComplete, step.dataComplete);
  // The wake time is compared as an absolute offset from kT0. For example, a block at 10 ms under
  // a 1000 ms interval must ask to be woken at 1010.
  if (step.wakeMs) {
    ASSERT_TRUE(actions.wakeAt.has_value());
    EXPECT_EQ(*actions.wakeAt - kT0, milliseconds(*step.wakeMs));
  } else {
    EXPECT_FALSE(actions.wakeAt.has_value());
  }
  if (step.completed) {
    // ASSERT stops this check before dereferencing an empty optional.
    ASSERT_TRUE(actions.result.has_value());
    EXPECT_EQ(actions.result->completed, *step.completed);
  } else {
    EXPECT_FALSE(actions.result.has_value());
  }
  EXPECT_EQ(actions.closed, step.closed);
}

// Small round numbers so the traces are easy to follow: a 1000 ms retransmission interval, three
// retransmissions before giving up, and a 3000 ms dally after the final ACK.
TransferSettings shortSettings() {
  TransferSettings settings;
  settings.retransmitInterval = milliseconds(1000);
  settings.maxRetransmissions = 3;
  settings.dally = milliseconds(3000);
  return settings;
}

// Builds the upload request every test starts from. Only the option list and the mode vary between
// tests.
Request wrq(std::vector<Option> options = {}, std::string mode = "octet") {
  return Request{true, "sw.cfg", std::move(mode), std::move(options)};
}

// Feeds the steps to one transfer in order. State carries over, so each step's expectations depend
// on the ones before it.
void run(WriteTransfer& transfer, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    const TransferTime now = kT0 + milliseconds(step.atMs);
    switch (step.kind) {
      case Kind::packet:
        expectActions(transfer.packetArrived(step.packet, now), step);
        break;
      case Kind::timer:
        expectActions(transfer.timerFired(now), step);
        break;
      case Kind::committed:
        expectActions(transfer.committed(now), step);
        break;
      case Kind::abort:
        // The error code and text are fixed here. Tests that need other values call abort
        // directly.
        expectActions(transfer.abort(3, "Disk full or allocation exceeded", "disk"), step);
        break;
    }
  }
}

// Trace: start sends ACK 0 and wakes at 1000. The full block 1 at 10 ms is ACKed with a wake at
// 1010. The 10-octet block 2 at 20 ms is written but not ACKed until the commit. The commit at 30
// ms sends ACK 2 and dallies until 30 + 3000 = 3030.
TEST(WriteTransfer, OctetUploadEndsWithTheShortBlockTheCommitAndTheDally) {
  WriteTransfer transfer(shortSettings());
  expectActions(transfer.start(wrq(), kT0),
                Step("no options: ACK 0", Kind::packet, 0, {}, encodeAck(0), {}, 1000));
  Step last = packetStep("short block: written, data complete, nothing sent yet", 20,
                         data(2, filled(10)), {}, std::nullopt, filled(10));
  // A block shorter than the 512-octet block size ends the file.
  last.dataComplete = true;
  Step commit{
      "committed: final ACK, result, dally", Kind::committed, 30, {}, encodeAck(2), {}, 3030};
  commit.completed = true;
  // Firing at the dally's deadline closes the transfer, with nothing sent and no further wake-up.
  Step end{"dally over", Kind::timer, 3030, {}, {}, {}, std::nullopt};
  end.closed = true;
  run(transfer,
      {packetStep("full block", 10, data(1, filled(512)), encodeAck(1), 1010, filled(512)), last,
       commit, timerStep("early timer repeats the dally's end", 2000, {}, 3030), end});
  EXPECT_TRUE(transfer.isClosed());
}

// 512 octets fill block 1 exactly, so the end is only known from a zero-length block 2. The result
// counts that empty block: 2 blocks, 512 octets.
TEST(WriteTransfer, FileOfWholeBlocksEndsWithAnEmptyBlock) {
  WriteTransfer transfer(shortSettings());
  (void)transfer.start(wrq(), kT0);
  Step last = packetStep("empty block ends the file", 20, data(2, {}), {}, std::nullopt);
  last.dataComplete = true;
  run(transfer,
      {packetStep("block 1", 10, data(1, filled(512)), encodeAck(1), 1010, filled(512)), last});
  const auto done = transfer.committed(kT0 + milliseconds(30));
  ASSERT_TRUE(done.result.has_value());
  EXPECT_EQ(done.result->size, 512u);
  EXPECT_EQ(done.result->blocks, 2u);
}

// One option request per row: the settings, the client's options, the exact first packet expected,
// and the block size and wake offset that must follow from it.
struct NegotiationRow {
  const char* comment;
  TransferSettings settings;
  std::vector<Option> options;
  Octets answer;
  std::uint32_t blockSize;
  int wakeMs;
};

TEST(WriteTransfer, OptionNegotiation) {
  TransferSettings small = shortSettings();
  // Lowers the largest grantable block size below 65464, so the clamp to the settings can be told
  // apart from the fixed ceiling.
  small.maxBlockSize = 8192;
  const TransferSettings normal = shortSettings();
  TransferSettings lenient = shortSettings();
  // Raises the timeout cap above 255 s, to show that 255 stays the ceiling regardless of the
  // settings.
  lenient.maxTimeout = std::chrono::seconds(1000);
  const std::vector<NegotiationRow> rows = {
      {"blksize granted",
       normal,
       {{"blksize", "1428"}},
       encodeOptionAck({{"blksize", "1428"}}),
       1428,
       1000},
      {"option names in any case",
       normal,
       {{"BlkSize", "8"}},
       encodeOptionAck({{"blksize", "8"}}),
       8,
       1000},
      {"blksize over 65464 clamped",
       normal,
       {{"blksize", "100000"}},
       encodeOptionAck({{"blksize", "65464"}}),
       65464,
       1000},
      {"blksize clamped to the settings' largest",
       small,
       {{"blksize", "65464"}},
       encodeOptionAck({{"blksize", "8192"}}),
       8192,
       1000},
      {"blksize under 8 left out: ACK 0", normal, {{"blksize", "7"}}, encodeAck(0), 512, 1000},
      {"blksize not a number left out", normal, {{"blksize", "-1"}}, encodeAck(0), 512, 1000},
      {"tsize echoed",
       normal,
       {{"tsize", "1234"}},
       encodeOptionAck({{"tsize", "1234"}}),
       512,
       1000},
      {"tsize equal to the cap accepted",
       normal,
       {{"tsize", "67108864"}},
       encodeOptionAck({{"tsize", "67108864"}}),
       512,
       1000},
      {"timeout sets the retransmission interval",
       normal,
       {{"timeout", "7"}},
       encodeOptionAck({{"timeout", "7"}}),
       512,
       7000},
      {"timeout 0 left out", normal, {{"timeout", "0"}}, encodeAck(0), 512, 1000},
      {"timeout 256 left out", normal, {{"timeout", "256"}}, encodeAck(0), 512, 1000},
      {"timeout at the cap granted",
       normal,
       {{"timeout", "10"}},
       encodeOptionAck({{"timeout", "10"}}),
       512,
       10000},
      {"timeout over the cap left out", normal, {{"timeout", "11"}}, encodeAck(0), 512, 1000},
      {"timeout 255 left out", normal, {{"timeout", "255"}}, encodeAck(0), 512, 1000},
      {"timeout 255 granted under a cap of 255", lenient, {{"timeout", "255"}},
       encodeOptionAck({{"timeout", "255"}}), 512, 255000},
      {"timeout 256 left out under a cap of 1000 s", lenient, {{"timeout", "256"}}, encodeAck(0),
       512, 1000},
      {"over the cap, the other options still answered",
       normal,
       {{"timeout", "60"}, {"blksize", "1024"}},
       encodeOptionAck({{"blksize", "1024"}}),
       1024,
       1000},
      {"unknown option left out",
       normal,
       {{"windowsize", "4"}, {"tsize", "1"}},
       encodeOptionAck({{"tsize", "1"}}),
       512,
       1000},
      {"a repeated option: the first counts",
       normal,
       {{"blksize", "1024"}, {"BLKSIZE", "2048"}},
       encodeOptionAck({{"blksize", "1024"}}),
       1024,
       1000},
      {"all three",
       normal,
       {{"blksize", "1428"}, {"tsize", "99"}, {"timeout", "2"}},
       encodeOptionAck({{"blksize", "1428"}, {"tsize", "99"}, {"timeout", "2"}}),
       1428,
       2000},
  };
  // Each row gets a fresh transfer. When no option is granted, the expected answer is a plain ACK
  // 0 rather than an empty OACK. The wake offset shows the negotiated timeout: for example,
  // "timeout 7" must move the first wake-up from 1000 to 7000 ms.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.comment);
    WriteTransfer transfer(row.settings);
    const auto actions = transfer.start(wrq(row.options), kT0);
    EXPECT_EQ(actions.send, row.answer);
    EXPECT_EQ(transfer.blockSize(), row.blockSize);
    ASSERT_TRUE(actions.wakeAt.has_value());
    EXPECT_EQ(*actions.wakeAt - kT0, milliseconds(row.wakeMs));
    EXPECT_FALSE(actions.result.has_value());
  }
}

// Each row must be refused by start itself: a single ERROR sent, a failed result, closed, and no
// timer left running.
TEST(WriteTransfer, RequestsRefusedBeforeAnyData) {
  struct Row {
    const char* comment;
    Request request;
    std::uint16_t code;
  };
  // The 20-digit tsize does not fit in 64 bits. It must still get ERROR 3, like an ordinary
  // oversized value, and not ERROR 4 or an acceptance.
  const std::vector<Row> rows = {
      {"tsize over the cap: ERROR 3", wrq({{"tsize", "67108865"}}), 3},
      {"huge tsize: ERROR 3", wrq({{"tsize", "99999999999999999999"}}), 3},
      {"mail mode", wrq({}, "mail"), 4},
      {"unknown mode", wrq({}, "binary"), 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.comment);
    WriteTransfer transfer(shortSettings());
    const auto actions = transfer.start(row.request, kT0);
    // The packet is parsed rather than compared octet for octet, so only the error code is pinned
    // down, not the message text.
    const auto packet = parsePacket(actions.send);
    ASSERT_TRUE(packet.has_value());
    ASSERT_TRUE(std::holds_alternative<ErrorPacket>(*packet));
    EXPECT_EQ(std::get<ErrorPacket>(*packet).code, row.code);
    ASSERT_TRUE(actions.result.has_value());
    EXPECT_FALSE(actions.result->completed);
    EXPECT_TRUE(actions.closed);
    EXPECT_FALSE(actions.wakeAt.has_value());
  }
}

// Trace: ACK 1 at 10 ms sets a wake at 1010. The first duplicate at 500 ms re-sends ACK 1 and
// moves the wake to 1500. Later duplicates at 600 and 700 ms are silent and leave 1500 alone.
// Blocks 0 and 3 are neither ACKed nor move the wake. The duplicate of block 2 is answered again,
// so the one-duplicate allowance starts over with each new block.
TEST(WriteTransfer, DuplicateDataIsAcknowledgedOnceAndNeverWrittenTwice) {
  WriteTransfer transfer(shortSettings());
  (void)transfer.start(wrq(), kT0);
  run(transfer,
      {packetStep("block 1", 10, data(1, filled(512, 'a')), encodeAck(1), 1010, filled(512, 'a')),
       packetStep("first duplicate: ACK again, timer restarts", 500, data(1, filled(512, 'a')),
                  encodeAck(1), 1500),
       packetStep("second duplicate: no answer", 600, data(1, filled(512, 'a')), {}, 1500),
       packetStep("third duplicate: no answer", 700, data(1, filled(512, 'a')), {}, 1500),
       timerStep("the timer answers instead", 1500, encodeAck(1), 2500),
       packetStep("stale block 0 ignored", 1600, data(0, filled(512)), {}, 2500),
       packetStep("a block from the future ignored", 1700, data(3, filled(512)), {}, 2500),
       packetStep("block 2", 1800, data(2, filled(512, 'b')), encodeAck(2), 2800, filled(512, 'b')),
       packetStep("duplicate of block 2 answered once again", 1900, data(2, filled(512, 'b')),
                  encodeAck(2), 2900)});
}

// With blksize 1024, a 1024-octet block 1 is full and the upload goes on. Timer firings at 1010,
// 2010 and 3010 each re-send ACK 1. The fourth, at 4010, exceeds maxRetransmissions of 3 and ends
// the transfer with ERROR 0.
TEST(WriteTransfer, LostAckRetransmittedOnTimeoutThenTheTransferFails) {
  WriteTransfer transfer(shortSettings());
  (void)transfer.start(wrq({{"blksize", "1024"}}), kT0);
  Step giveUp = timerStep("after 3 retransmissions: ERROR 0 and failure", 4010,
                          encodeError(0, "Transfer timed out"), std::nullopt);
  giveUp.completed = false;
  giveUp.closed = true;
  run(transfer, {packetStep("block 1", 10, data(1, filled(1024)), encodeAck(1), 1010, filled(1024)),
                 timerStep("early wake-up does nothing", 900, {}, 1010),
                 timerStep("retransmission 1", 1010, encodeAck(1), 2010),
                 timerStep("retransmission 2", 2010, encodeAck(1), 3010),
                 timerStep("retransmission 3", 3010, encodeAck(1), 4010), giveUp});
  EXPECT_TRUE(transfer.isClosed());
  // Once closed, the transfer answers nothing, not even a DATA that would be in sequence.
  EXPECT_TRUE(transfer.packetArrived(data(2, filled(1)), kT0 + milliseconds(5000)).send.empty());
}

// Two OACK retransmissions come first. Block 1 arriving at 2500 ms then resets the count, so three
// ACK 1 retransmissions follow without giving up: five timer sends in all.
TEST(WriteTransfer, LostOptionAckRetransmittedAndProgressResetsTheCount) {
  WriteTransfer transfer(shortSettings());
  const auto oack = encodeOptionAck({{"blksize", "8"}});
  EXPECT_EQ(transfer.start(wrq({{"blksize", "8"}}), kT0).send, oack);
  run(transfer,
      {timerStep("OACK again", 1000, oack, 2000), timerStep("OACK again", 2000, oack, 3000),
       packetStep("block 1 at last", 2500, data(1, filled(8)), encodeAck(1), 3500, filled(8)),
       timerStep("retransmission 1 of ACK 1", 3500, encodeAck(1), 4500),
       timerStep("retransmission 2", 4500, encodeAck(1), 5500),
       timerStep("retransmission 3", 5500, encodeAck(1), 6500)});
}

TEST(WriteTransfer, ClientErrorMalformedAndUnexpectedPackets) {
  struct Row {
    const char* comment;
    Octets packet;
    Octets send;
  };
  // All of these end the transfer. Only a client ERROR goes unanswered. The others are answered
  // with ERROR 4, including DATA one octet over the 512-octet block size.
  const std::vector<Row> rows = {
      {"client ERROR: fails, nothing sent", encodeError(0, "cancelled"), {}},
      {"an ACK: ERROR 4", encodeAck(1), encodeError(4, "Expected DATA")},
      {"a request: ERROR 4", encodeRequest(wrq()), encodeError(4, "Expected DATA")},
      {"DATA larger than the block size: ERROR 4", data(1, filled(513)),
       encodeError(4, "DATA larger than the block size")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.comment);
    WriteTransfer transfer(shortSettings());
    (void)transfer.start(wrq(), kT0);
    const auto actions = transfer.packetArrived(row.packet, kT0 + milliseconds(10));
    EXPECT_EQ(actions.send, row.send);
    EXPECT_TRUE(actions.write.empty());
    ASSERT_TRUE(actions.result.has_value());
    EXPECT_FALSE(actions.result->completed);
    EXPECT_TRUE(actions.closed);
  }
}

TEST(WriteTransfer, MalformedDatagramsFromThePeerAreDroppedUnanswered) {
  struct Row {
    const char* comment;
    Octets datagram;
  };
  // Unlike the rows above, these datagrams cannot be parsed at all. They must not end the
  // transfer, change the retransmission deadline or count as a block.
  const std::vector<Row> rows = {
      {"DATA shorter than its header", Octets{0, 3, 0}},
      {"one octet", Octets{5}},
      {"unknown opcode", Octets{0, 9, 0, 1}},
      {"ERROR without its NUL", Octets{0, 5, 0, 5, 'x'}},
      {"ACK of three octets", Octets{0, 4, 0}},
      {"empty datagram", Octets{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.comment);
    WriteTransfer transfer(shortSettings());
    (void)transfer.start(wrq(), kT0);
    // 3 octets is short, so block 2 completes the data. The upload survived the malformed
    // datagram.
    Step last = packetStep("block 2 still taken", 1020, data(2, filled(3, 'b')), {}, std::nullopt,
                           filled(3, 'b'));
    last.dataComplete = true;
    run(transfer,
        {packetStep("block 1", 10, data(1, filled(512, 'a')), encodeAck(1), 1010, filled(512, 'a')),
         packetStep("malformed: nothing sent, the timer stays", 20, row.datagram, {}, 1010),
         timerStep("the timer still retransmits", 1010, encodeAck(1), 2010), last});
    EXPECT_FALSE(transfer.isClosed());
  }
}

TEST(WriteTransfer, SizeCapCountsStoredOctets) {
  TransferSettings settings = shortSettings();
  // The cap of 1000 octets makes the boundary easy to reach: 512 + 488 = 1000 fits, 512 + 489 =
  // 1001 does not.
  settings.maxSize = 1000;
  {
    SCOPED_TRACE("exactly the cap is kept");
    WriteTransfer transfer(settings);
    (void)transfer.start(wrq(), kT0);
    EXPECT_EQ(transfer.packetArrived(data(1, filled(512)), kT0).send, encodeAck(1));
    const auto last = transfer.packetArrived(data(2, filled(488)), kT0);
    EXPECT_TRUE(last.dataComplete);
    EXPECT_EQ(last.write.size(), 488u);
  }
  {
    SCOPED_TRACE("one octet over: ERROR 3, nothing more written");
    WriteTransfer transfer(settings);
    (void)transfer.start(wrq(), kT0);
    (void)transfer.packetArrived(data(1, filled(512)), kT0);
    // The over-cap block is refused whole, not cut to fit. The result reports only the 512 octets
    // already stored.
    const auto over = transfer.packetArrived(data(2, filled(489)), kT0);
    EXPECT_EQ(over.send, encodeError(3, "Disk full or allocation exceeded"));
    EXPECT_TRUE(over.write.empty());
    ASSERT_TRUE(over.result.has_value());
    EXPECT_FALSE(over.result->completed);
    EXPECT_EQ(over.result->size, 512u);
    EXPECT_TRUE(over.closed);
  }
  {
    SCOPED_TRACE("netascii: the cap applies after conversion");
    WriteTransfer transfer(settings);
    (void)transfer.start(wrq({}, "netascii"), kT0);
    Octets crlf;
    // 256 CR LF pairs make a full 512-octet block on the wire, so block 4 is not the last. Each
    // block decodes to 256 LF octets.
    for (int i = 0; i < 256; ++i) crlf.insert(crlf.end(), {'\r', '\n'});
    // 4 blocks of 512 netascii octets store 4 x 256 = 1024 octets: the
    // fourth passes the cap.
    for (std::uint16_t block = 1; block <= 3; ++block) {
      EXPECT_EQ(transfer.packetArrived(data(block, crlf), kT0).send, encodeAck(block));
    }
    EXPECT_EQ(transfer.packetArrived(data(4, crlf), kT0).send,
              encodeError(3, "Disk full or allocation exceeded"));
  }
}

TEST(WriteTransfer, BlockNumbersWrapPast65535) {
  // Both ways a sender may continue after block 65535 must be accepted. ACKs must carry the wire
  // block number, not a count.
  for (const std::uint16_t wrapTo : {std::uint16_t{0}, std::uint16_t{1}}) {
    SCOPED_TRACE(wrapTo == 0 ? "sender wraps to 0" : "sender wraps to 1");
    WriteTransfer transfer(shortSettings());
    (void)transfer.start(wrq({{"blksize", "8"}}), kT0);
    const Octets payload = filled(8);
    std::uint16_t block = 1;
    std::uint64_t sent = 0;
    for (; sent < 70000; ++sent) {
      const auto actions = transfer.packetArrived(data(block, payload), kT0);
      ASSERT_EQ(actions.send, encodeAck(block)) << "data block " << sent + 1;
      ASSERT_EQ(actions.write.size(), 8u);
      block = static_cast<std::uint16_t>(block + 1);
      if (block == 0 && wrapTo == 1) block = 1;
    }
    const auto last = transfer.packetArrived(data(block, {}), kT0);
    EXPECT_TRUE(last.dataComplete);
    const auto done = transfer.committed(kT0);
    ASSERT_TRUE(done.result.has_value());
    EXPECT_EQ(done.result->size, 70000u * 8);
    // 70000 full blocks plus the empty block that ends the file give 70001 blocks and 560000
    // octets.
    EXPECT_EQ(done.result->blocks, 70001u);
  }
}

// The 5-octet block 1 is short, so the data is complete at once. Until committed() is called, a
// repeat of it is not answered.
TEST(WriteTransfer, DallyReacknowledgesTheLastBlockOnly) {
  WriteTransfer transfer(shortSettings());
  (void)transfer.start(wrq(), kT0);
  (void)transfer.packetArrived(data(1, filled(5)), kT0);
  EXPECT_TRUE(transfer.packetArrived(data(1, filled(5)), kT0).send.empty())
      << "nothing is answered while the file is being committed";
  // The commit sends the final ACK and starts a dally ending at 0 + 3000 ms.
  EXPECT_EQ(transfer.committed(kT0).send, encodeAck(1));
  Step end{"dally over", Kind::timer, 3000, {}, {}, {}, std::nullopt};
  end.closed = true;
  // During the dally only the last block is re-ACKed, at 100, 300 and 400 ms. The fourth repeat,
  // at 500 ms, is silent, matching maxRetransmissions of 3. The deadline stays at 3000 throughout,
  // and a client ERROR no longer changes the result.
  run(transfer,
      {packetStep("last DATA again: ACK again", 100, data(1, filled(5)), encodeAck(1), 3000),
       packetStep("other block: ignored", 200, data(2, filled(5)), {}, 3000),
       packetStep("client ERROR: ignored, the file is kept", 250, encodeError(0, "x"), {}, 3000),
       packetStep("again", 300, data(1, filled(5)), encodeAck(1), 3000),
       packetStep("again", 400, data(1, filled(5)), encodeAck(1), 3000),
       packetStep("past the retransmission bound: silent", 500, data(1, filled(5)), {}, 3000),
       end});
}

// abort passes its code and text into the ERROR sent to the peer, and its third argument into the
// result's failure.
TEST(WriteTransfer, AbortSendsTheErrorUnlessTheResultIsOut) {
  {
    WriteTransfer transfer(shortSettings());
    (void)transfer.start(wrq(), kT0);
    const auto actions = transfer.abort(3, "Disk full or allocation exceeded", "no space");
    EXPECT_EQ(actions.send, encodeError(3, "Disk full or allocation exceeded"));
    ASSERT_TRUE(actions.result.has_value());
    EXPECT_EQ(actions.result->failure, "no space");
    EXPECT_TRUE(actions.closed);
  }
  {
    SCOPED_TRACE("commit failed: the error replaces the final ACK");
    WriteTransfer transfer(shortSettings());
    (void)transfer.start(wrq(), kT0);
    EXPECT_TRUE(transfer.packetArrived(data(1, filled(5)), kT0).dataComplete);
    const auto actions = transfer.abort(3, "Disk full or allocation exceeded", "rename failed");
    EXPECT_EQ(actions.send, encodeError(3, "Disk full or allocation exceeded"));
    ASSERT_TRUE(actions.result.has_value());
    EXPECT_FALSE(actions.result->completed);
  }
  {
    // The result was already given by committed(), so an abort during the dally only closes. It
    // sends nothing and reports no second result.
    SCOPED_TRACE("while dallying: close only");
    WriteTransfer transfer(shortSettings());
    (void)transfer.start(wrq(), kT0);
    (void)transfer.packetArrived(data(1, filled(5)), kT0);
    (void)transfer.committed(kT0);
    const auto actions = transfer.abort(0, "Server shutting down", "stopped");
    EXPECT_TRUE(actions.send.empty());
    EXPECT_FALSE(actions.result.has_value());
    EXPECT_TRUE(actions.closed);
  }
}

// The sorcerer's apprentice exchange (RFC 1123 4.2.3.1): a sender that
// answers every ACK with the next DATA, on a network that delivers every
// packet twice. If the receiver acknowledged every copy, each round would
// double the packets in flight. It answers the first copy and one duplicate,
// so the traffic stays at a fixed level per block.
TEST(WriteTransfer, DuplicatedTrafficDoesNotGrow) {
  // A single transfer receives the whole simulated exchange.
  WriteTransfer transfer(shortSettings());
  (void)transfer.start(wrq(), kT0);
  // FIFO order puts both copies of each DATA before the DATA triggered by their ACKs.
  std::deque<Octets> network;  // DATA on its way to the receiver
  const auto deliverTwice = [&](const Octets& packet) {
    network.push_back(packet);
    network.push_back(packet);
  };
  deliverTwice(data(1, filled(512)));
  // Indexed by ACK block number, 0 through 40.
  std::vector<int> acksPerBlock(41, 0);
  int received = 0;
  // The `received` bound stops the loop if traffic ever did grow without limit.
  while (!network.empty() && received < 100000) {
    const Octets packet = network.front();
    network.pop_front();
    ++received;
    const auto actions = transfer.packetArrived(packet, kT0);
    // A silent packet adds nothing to the network, which is what lets the queue drain.
    if (actions.send.empty()) continue;
    // std::get throws if the reply is not an ACK, failing the test.
    const auto ack = std::get<Ack>(*parsePacket(actions.send));
    ++acksPerBlock[ack.block];
    // The faulty sender: every ACK n gets DATA n+1 (and block 40 is short).
    if (ack.block < 40) {
      deliverTwice(
          data(static_cast<std::uint16_t>(ack.block + 1), filled(ack.block + 1 == 40 ? 10 : 512)));
    }
  }
  for (std::size_t block = 1; block < 40; ++block) {
    SCOPED_TRACE("block " + std::to_string(block));
    EXPECT_LE(acksPerBlock[block], 2);
  }
  // Block 1 arrives twice. Each later block arrives four times: two ACKs for the block before,
  // each followed by two copies. That gives 2 + 39 x 4 = 158 packets, within 160. Block 40 ends
  // the data, so no ACK 40 produces more traffic.
  EXPECT_LE(received, 40 * 4) << "packets delivered for 40 blocks";
}

// `blocks` are fed to one decoder in order. `stored` is what must come out after finish.
struct NetasciiRow {
  const char* comment;
  std::vector<std::string> blocks;
  std::string stored;
};

// A CR at the end of a block must be held until the next block or finish decides its meaning. "CR
// CR LF" shows that a CR followed by another CR is kept, while the second CR with its LF becomes
// an LF.
TEST(NetasciiDecoder, LineEndsConvertAcrossBlocks) {
  const std::vector<NetasciiRow> rows = {
      {"CR LF is LF", {"a\r\nb\r\n"}, "a\nb\n"},
      {"CR NUL is CR", {std::string("a\r\0b", 4)}, "a\rb"},
      {"CR LF split across blocks", {"a\r", "\nb"}, "a\nb"},
      {"CR NUL split across blocks", {"a\r", std::string("\0b", 2)}, "a\rb"},
      {"CR then another octet is kept", {"a\rb"}, "a\rb"},
      {"CR CR LF", {"\r\r\n"}, "\r\n"},
      {"bare LF passes", {"a\nb"}, "a\nb"},
      {"CR at the very end is kept", {"a\r"}, "a\r"},
      {"CR alone in a block between others", {"x", "\r", "\n"}, "x\n"},
      {"NUL without CR passes", {std::string("\0", 1)}, std::string("\0", 1)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.comment);
    NetasciiDecoder decoder;
    Octets out;
    for (const auto& block : row.blocks) decoder.decode(text(block), out);
    // Without finish, a trailing CR still held by the decoder would never reach `out`.
    decoder.finish(out);
    EXPECT_EQ(std::string(out.begin(), out.end()), row.stored);
  }
}

TEST(WriteTransfer, NetasciiConvertedOnReceipt) {
  WriteTransfer transfer(shortSettings());
  (void)transfer.start(wrq({{"blksize", "8"}}, "NetASCII"), kT0);
  EXPECT_TRUE(transfer.netascii());
  Octets stored;
  // Each of the first two blocks is 8 octets, a full block at blksize 8. The single "\n" is short
  // and ends the file. Two CRs are split from their next octet by a block boundary.
  const std::vector<std::string> blocks = {"line 1\r\r", std::string("\nnul\r\0x\r", 8), "\n"};
  for (std::uint16_t i = 0; i < blocks.size(); ++i) {
    const auto actions =
        transfer.packetArrived(data(static_cast<std::uint16_t>(i + 1), text(blocks[i])), kT0);
    stored.insert(stored.end(), actions.write.begin(), actions.write.end());
  }
  // Trace: "\r\r" keeps the first CR, and the second joins the next block's "\n" to give LF.
  // "\r\0" gives CR. The trailing "\r" joins the final "\n" to give LF.
  EXPECT_EQ(std::string(stored.begin(), stored.end()), "line 1\r\nnul\rx\n");
  const auto done = transfer.committed(kT0);
  ASSERT_TRUE(done.result.has_value());
  // 14 is the count of stored octets, not the 17 octets received.
  EXPECT_EQ(done.result->size, 14u);
}

// The same cut applies to text from the client's ERROR packet and to the mode string named in a
// refusal.
TEST(WriteTransfer, NetworkTextInAFailureIsCutTo128Octets) {
  const std::string longText(60000, 'e');
  // Text longer than 128 octets keeps its first 128, followed by "...".
  const std::string cut = std::string(128, 'e') + "...";
  struct Row {
    const char* comment;
    std::string text;
    std::string quoted;
  };
  const std::vector<Row> rows = {
      {"short text kept whole", "cancelled", "cancelled"},
      {"exactly 128 octets kept whole", std::string(128, 'e'), std::string(128, 'e')},
      {"longer text cut and marked", longText, cut},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.comment);
    {
      WriteTransfer transfer(shortSettings());
      (void)transfer.start(wrq(), kT0);
      const auto actions = transfer.packetArrived(encodeError(0, row.text), kT0);
      ASSERT_TRUE(actions.result.has_value());
      EXPECT_EQ(actions.result->failure, "the client sent error 0 \"" + row.quoted + "\"");
    }
    {
      WriteTransfer transfer(shortSettings());
      // start is given the text as the transfer mode, which is refused as unsupported.
      const auto actions = transfer.start(wrq({}, row.text), kT0);
      ASSERT_TRUE(actions.result.has_value());
      EXPECT_EQ(actions.result->failure, "unsupported transfer mode \"" + row.quoted + "\"");
    }
  }
}

}  // namespace
}  // namespace cfgsnap::tftp
