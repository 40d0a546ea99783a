// Tables of events for the save procedure: each row feeds the machine a
// sequence of events at given times and lists, per event, the actions it
// must answer with. Actions are written as short texts:
//
//   "send K SET" / "send K POLL"   SendRequest on channel K with exactly the
//                                  SetRequest or poll octets cfgsnap sends
//   "wake T"                       WakeAt, T milliseconds after the start
//   "dot"                          PollEnded
//   "done KIND RESULT polls=N"     Done (RESULT "-" when there is none)
#include "save/save_procedure.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "save/outcome_text.h"
#include "save/save_requests.h"
#include "snmp/integer_values.h"
#include "snmp/message.h"
#include "snmp/octet_values.h"
#include "snmp/var_bind.h"
#include "snmp/wire.h"
#include "support/wire_images.h"

namespace cfgsnap::save {
namespace {

using cfgsnap::testing::fromHex;
using std::chrono::milliseconds;
using Octets = std::vector<std::uint8_t>;

// A fixed origin far from the clock's epoch. Every time in the tables is a millisecond offset from
// it, and render turns WakeAt times back into these offsets.
const TimePoint kT0 = TimePoint{} + std::chrono::hours(1000);

// Turns a table's offset into the absolute time that the machine is fed.
TimePoint at(std::int64_t ms) {
  return kT0 + milliseconds(ms);
}

// What a poll reply's binding holds.
enum class Value { kInteger, kString, kNull, kNoBinding };

// A GetResponse built with the codec: request-id, error-status and the
// result object's value.
Octets response(std::int32_t requestId, std::int32_t errorStatus, Value kind = Value::kInteger,
                std::int32_t number = 0, std::string_view text = {}) {
  // Replies are version-1 GetResponses with an empty community. Error-index is never set here, so
  // only request-id, error-status and the single binding vary.
  snmp::SnmpMessage message(snmp::wire::kGetResponse, snmp::wire::kVersion1);
  message.setCommunity("");
  message.setRequestId(requestId);
  message.setErrorStatus(errorStatus);
  std::unique_ptr<snmp::SnmpValue> value;
  // kNull leaves value empty but still appends a binding. kNoBinding skips the binding altogether,
  // so the message has no bindings.
  switch (kind) {
    case Value::kInteger:
      value = std::make_unique<snmp::SnmpInteger>(number);
      break;
    case Value::kString:
      value = std::make_unique<snmp::SnmpString>(text);
      break;
    case Value::kNull:
    case Value::kNoBinding:
      break;
  }
  if (kind != Value::kNoBinding) {
    // Every reply names the same result object; only its value changes between rows.
    message.appendBinding(std::make_unique<snmp::VarBind>(
        std::make_unique<snmp::SnmpOid>("1.3.6.1.4.1.9.5.1.5.5.0"), std::move(value)));
  }
  return snmp::encodeMessage(message);
}

// The switch accepts the SetRequest.
Octets accepted() {
  // 123 is the request-id that the SetRequest carries. A reply with any other id, such as 124,
  // ends the save in no-answer even when it has an error-status.
  return response(123, 0);
}
// A poll reply with this result.
Octets result(std::int32_t value) {
  // 234 is the poll's request-id. A poll reply with id 7 or 123 is read as a poll that said
  // nothing.
  return response(234, 0, Value::kInteger, value);
}

// Serves both as the SetRequest's reply, where it ends in no-answer, and as a poll reply, where it
// counts as a poll that said nothing.
const Octets kJunk = {0x30, 0x03, 0x02, 0x01};  // Claims more than it holds.

// One input to the machine at ms after kT0, together with the rendered actions it must produce, in
// order.
struct Event {
  enum class Type { kStart, kDatagram, kFailed, kTimer } type;
  std::int64_t ms = 0;
  // Each request goes out on its own channel, numbered from 0 for the SetRequest upwards.
  // Datagrams and failures name the channel they came on.
  int channel = 0;
  Octets octets;
  std::vector<std::string> expected;
};

// These helpers keep the tables short; the fields an event type does not use stay zero or empty.
Event start(std::int64_t ms, std::vector<std::string> expected) {
  return {Event::Type::kStart, ms, 0, {}, std::move(expected)};
}
Event datagram(int channel, std::int64_t ms, Octets octets, std::vector<std::string> expected) {
  return {Event::Type::kDatagram, ms, channel, std::move(octets), std::move(expected)};
}
Event failed(int channel, std::int64_t ms, std::vector<std::string> expected) {
  return {Event::Type::kFailed, ms, channel, {}, std::move(expected)};
}
Event timer(std::int64_t ms, std::vector<std::string> expected) {
  return {Event::Type::kTimer, ms, 0, {}, std::move(expected)};
}

// Compares a SendRequest's octets byte for byte with the fixed wire images. Any difference from
// cfgsnap's SetRequest or poll renders as "other octets", and the row then fails.
std::string render(const Action& action) {
  if (const auto* send = std::get_if<SendRequest>(&action)) {
    std::string octets = "other octets";
    if (send->octets == fromHex(cfgsnap::testing::kSetRequestImage)) octets = "SET";
    if (send->octets == fromHex(cfgsnap::testing::kPollImage)) octets = "POLL";
    return "send " + std::to_string(send->channel) + " " + octets;
  }
  if (const auto* wake = std::get_if<WakeAt>(&action)) {
    return "wake " +
           std::to_string(std::chrono::duration_cast<milliseconds>(wake->when - kT0).count());
  }
  if (std::holds_alternative<PollEnded>(action)) return "dot";
  // Whatever is not a send, a wake or a dot is taken as Done. std::get throws if an action of
  // another type appears, which makes the row fail.
  const Outcome& outcome = std::get<Done>(action).outcome;
  return "done " + std::string(kindName(outcome.kind)) + " " +
         (outcome.result ? std::to_string(*outcome.result) : "-") +
         " polls=" + std::to_string(outcome.polls);
}

struct Row {
  std::string name;
  std::vector<Event> events;
  // Rows that do not set this run with the default settings.
  SaveSettings settings = {};
};

// Runs one row; gives the outcome of its Done, if one came.
std::optional<Outcome> runRow(const Row& row) {
  // Every row uses the same order; only the settings and the events differ.
  SaveProcedure machine(SaveOrder{"192.0.2.1", "", "10.0.0.5", "sw1.cfg"}, row.settings);
  std::optional<Outcome> outcome;
  for (std::size_t i = 0; i < row.events.size(); ++i) {
    const Event& event = row.events[i];
    // The trace names the event's position and time, so a failing comparison points at the exact
    // step.
    SCOPED_TRACE("event " + std::to_string(i) + " at " + std::to_string(event.ms));
    Actions actions;
    switch (event.type) {
      case Event::Type::kStart:
        actions = machine.start(at(event.ms));
        break;
      case Event::Type::kDatagram:
        actions = machine.datagramArrived(event.channel, event.octets, at(event.ms));
        break;
      case Event::Type::kFailed:
        actions = machine.channelFailed(event.channel, at(event.ms));
        break;
      case Event::Type::kTimer:
        actions = machine.timerFired(at(event.ms));
        break;
    }
    std::vector<std::string> got;
    for (const Action& action : actions) {
      got.push_back(render(action));
      // Once a Done is seen, outcome stays set. The check below therefore requires done() to turn
      // true at the very event that gave Done and stay true for every later event.
      if (const auto* done = std::get_if<Done>(&action)) outcome = done->outcome;
    }
    EXPECT_EQ(got, event.expected);
    // Before Done, the machine must report not done even after events it ignored.
    EXPECT_EQ(machine.done(), outcome.has_value());
  }
  return outcome;
}

// Each row runs on a fresh machine; the outcome is dropped, because the actions carry all the
// checks.
void runRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    runRow(row);
  }
}

// The SetRequest sent at 0 and accepted at 10: the first poll is due at 1010.
std::vector<Event> acceptedAt10() {
  // The SetRequest's 30 s receive time-out wakes at 30000. The reply at 10 replaces it with the 1
  // s pause, so 10 + 1000 = 1010.
  return {start(0, {"send 0 SET", "wake 30000"}), datagram(0, 10, accepted(), {"wake 1010"})};
}

// Both parts are taken by value, so tables can share prefixes such as acceptedAt10 without
// changing them.
std::vector<Event> plus(std::vector<Event> head, std::vector<Event> tail) {
  for (Event& event : tail) head.push_back(std::move(event));
  return head;
}

// The first poll sent at 1010, after the pause.
std::vector<Event> firstPollSent() {
  // The first poll opens channel 1, and its own 30 s time-out gives a wake at 1010 + 30000 =
  // 31010.
  return plus(acceptedAt10(), {timer(1010, {"send 1 POLL", "wake 31010"})});
}

// Result 2 is saved. Result 1 is still in progress and brings another poll 1 s after its reply: a
// reply at 1020 wakes at 2020, and that poll on channel 2 times out at 32020. Every poll reply
// first yields "dot".
TEST(SaveProcedureTest, DefiniteResults) {
  runRows({
      {"saved at the first poll",
       plus(firstPollSent(), {datagram(1, 1020, result(2), {"dot", "done saved 2 polls=1"})})},
      {"in progress twice, then file not found",
       plus(firstPollSent(), {datagram(1, 1020, result(1), {"dot", "wake 2020"}),
                              timer(2020, {"send 2 POLL", "wake 32020"}),
                              datagram(2, 2030, result(1), {"dot", "wake 3030"}),
                              timer(3030, {"send 3 POLL", "wake 33030"}),
                              datagram(3, 3040, result(13), {"dot", "done failed 13 polls=3"})})},
      {"result 3",
       plus(firstPollSent(), {datagram(1, 1020, result(3), {"dot", "done failed 3 polls=1"})})},
      {"result 21",
       plus(firstPollSent(), {datagram(1, 1020, result(21), {"dot", "done failed 21 polls=1"})})},
      {"result 0", plus(firstPollSent(),
                        {datagram(1, 1020, result(0), {"dot", "done unknown-result 0 polls=1"})})},
      {"result 22", plus(firstPollSent(), {datagram(1, 1020, result(22),
                                                    {"dot", "done unknown-result 22 polls=1"})})},
      // The result is read from the value's text.
      {"negative result",
       plus(firstPollSent(), {datagram(1, 1020, response(234, 0, Value::kString, 0, "-5"),
                                       {"dot", "done unknown-result -5 polls=1"})})},
      {"result as text",
       plus(firstPollSent(), {datagram(1, 1020, response(234, 0, Value::kString, 0, " 13 x"),
                                       {"dot", "done failed 13 polls=1"})})},
      // A NULL, an empty string and a missing binding all read as 0.
      {"NULL value", plus(firstPollSent(), {datagram(1, 1020, response(234, 0, Value::kNull),
                                                     {"dot", "done unknown-result 0 polls=1"})})},
      {"empty string",
       plus(firstPollSent(), {datagram(1, 1020, response(234, 0, Value::kString, 0, ""),
                                       {"dot", "done unknown-result 0 polls=1"})})},
      {"no binding", plus(firstPollSent(), {datagram(1, 1020, response(234, 0, Value::kNoBinding),
                                                     {"dot", "done unknown-result 0 polls=1"})})},
  });
}

// Any trouble with the SetRequest ends the save at once with no polls. An error-status gives
// refused; silence until 30000, a failed channel, a wrong request-id or an undecodable datagram
// give no-answer. After that, later timers and datagrams produce nothing.
TEST(SaveProcedureTest, SetRequestNotAccepted) {
  runRows({
      {"silent: the receive time-out",
       {start(0, {"send 0 SET", "wake 30000"}), timer(29999, {}),
        timer(30000, {"done no-answer - polls=0"})}},
      {"channel failed: at once",
       {start(0, {"send 0 SET", "wake 30000"}), failed(0, 5, {"done no-answer - polls=0"})}},
      {"error-status: refused, no poll",
       {start(0, {"send 0 SET", "wake 30000"}),
        datagram(0, 10, response(123, 2), {"done refused - polls=0"}), timer(1010, {}),
        timer(30000, {})}},
      {"error-status 5",
       {start(0, {"send 0 SET", "wake 30000"}),
        datagram(0, 10, response(123, 5), {"done refused - polls=0"})}},
      // An answer to another request is no answer, even a refusal.
      {"request-id 124",
       {start(0, {"send 0 SET", "wake 30000"}),
        datagram(0, 10, response(124, 0), {"done no-answer - polls=0"})}},
      {"request-id 124 with error-status",
       {start(0, {"send 0 SET", "wake 30000"}),
        datagram(0, 10, response(124, 3), {"done no-answer - polls=0"})}},
      {"undecodable: no answer, and no good one after it",
       {start(0, {"send 0 SET", "wake 30000"}),
        datagram(0, 10, kJunk, {"done no-answer - polls=0"}), datagram(0, 11, accepted(), {})}},
      {"empty datagram",
       {start(0, {"send 0 SET", "wake 30000"}), datagram(0, 10, {}, {"done no-answer - polls=0"})}},
  });
}

// Each poll that says nothing still ends with "dot" and brings the next poll after the 1 s pause.
// The shared "next" events then show the second poll on channel 2 succeeding with polls=2.
TEST(SaveProcedureTest, PollsThatSayNothingAreRepeated) {
  const std::vector<Event> next = {timer(2020, {"send 2 POLL", "wake 32020"}),
                                   datagram(2, 2030, result(2), {"dot", "done saved 2 polls=2"})};
  runRows({
      {"error-status",
       plus(firstPollSent(),
            plus({datagram(1, 1020, response(234, 5), {"dot", "wake 2020"})}, next))},
      {"other request-id",
       plus(firstPollSent(),
            plus({datagram(1, 1020, response(7, 0, Value::kInteger, 2), {"dot", "wake 2020"})},
                 next))},
      {"request-id 123",
       plus(firstPollSent(),
            plus({datagram(1, 1020, response(123, 0, Value::kInteger, 2), {"dot", "wake 2020"})},
                 next))},
      {"undecodable",
       plus(firstPollSent(), plus({datagram(1, 1020, kJunk, {"dot", "wake 2020"})}, next))},
      {"channel failed",
       plus(firstPollSent(), plus({failed(1, 1020, {"dot", "wake 2020"})}, next))},
      {"receive time-out",
       plus(firstPollSent(), {timer(31009, {}), timer(31010, {"dot", "wake 32010"}),
                              timer(32010, {"send 2 POLL", "wake 62010"}),
                              datagram(2, 32020, result(2), {"dot", "done saved 2 polls=2"})})},
  });
}

// Only the first datagram on the newest channel is read. Replies and failures on older channels,
// later datagrams on the current channel, and channels not yet opened, such as 2 before its poll
// or -1, all yield no actions.
TEST(SaveProcedureTest, OnlyTheNewestChannelsFirstDatagramCounts) {
  runRows({
      {"a second reply to the SetRequest",
       plus(acceptedAt10(),
            {datagram(0, 20, response(123, 5), {}), failed(0, 21, {}),
             timer(1010, {"send 1 POLL", "wake 31010"}), datagram(0, 1015, result(2), {}),
             datagram(1, 1020, result(4), {"dot", "done failed 4 polls=1"})})},
      {"a late reply on an earlier poll's channel",
       plus(firstPollSent(),
            {timer(31010, {"dot", "wake 32010"}), timer(32010, {"send 2 POLL", "wake 62010"}),
             datagram(1, 32015, result(2), {}), failed(1, 32016, {}),
             datagram(0, 32017, result(2), {}),
             datagram(2, 32020, result(13), {"dot", "done failed 13 polls=2"})})},
      {"a second reply on the newest channel",
       plus(firstPollSent(),
            {datagram(1, 1020, result(1), {"dot", "wake 2020"}), datagram(1, 1021, result(2), {}),
             failed(1, 1022, {}), timer(2020, {"send 2 POLL", "wake 32020"}),
             datagram(2, 2030, result(5), {"dot", "done failed 5 polls=2"})})},
      {"a channel never opened",
       plus(firstPollSent(), {datagram(2, 1015, result(2), {}), failed(2, 1016, {}),
                              datagram(-1, 1017, result(2), {}),
                              datagram(1, 1020, result(6), {"dot", "done failed 6 polls=1"})})},
  });
}

// A timer event before the pending wake time does nothing. A late one acts at its own time and
// schedules from there: a poll sent at 5000 gets its time-out at 35000.
TEST(SaveProcedureTest, TimersBeforeTheirTimeDoNothing) {
  runRows({
      {"early pause timer",
       plus(acceptedAt10(), {timer(1009, {}), timer(1010, {"send 1 POLL", "wake 31010"})})},
      // The receive time-out asked for at start was replaced by the pause.
      {"the SetRequest's time-out after its reply",
       plus(acceptedAt10(), {timer(500, {}), timer(1010, {"send 1 POLL", "wake 31010"}),
                             timer(1500, {}), timer(31010, {"dot", "wake 32010"})})},
      {"a late timer is honoured at its own time",
       plus(acceptedAt10(), {timer(5000, {"send 1 POLL", "wake 35000"})})},
  });
}

// Events before start yield nothing, and start then counts from its own time: a start at 50000
// wakes at 80000. A second start, and every event after Done, also yield nothing.
TEST(SaveProcedureTest, OnlyOneStartAndNothingAfterDone) {
  runRows({
      {"nothing before start",
       {datagram(0, 0, accepted(), {}), failed(0, 0, {}), timer(0, {}), timer(40000, {}),
        start(50000, {"send 0 SET", "wake 80000"})}},
      {"start twice",
       {start(0, {"send 0 SET", "wake 30000"}), start(5, {}),
        datagram(0, 10, accepted(), {"wake 1010"}), start(20, {}),
        timer(1010, {"send 1 POLL", "wake 31010"})}},
      {"after done",
       plus(firstPollSent(),
            {datagram(1, 1020, result(2), {"dot", "done saved 2 polls=1"}),
             datagram(1, 1021, result(3), {}), failed(1, 1022, {}), timer(2020, {}),
             timer(400000, {}), start(400001, {}), datagram(2, 400002, result(3), {})})},
  });
}

TEST(SaveProcedureTest, PollingBound) {
  // Accepted at 0; a bound of 3 s is checked each time a poll ends.
  SaveSettings settings;
  // The bound counts from acceptance at 0. twoPolls has the first poll answered "in progress" at
  // 1000 and the second poll sent at 2000.
  settings.pollingBound = milliseconds(3000);
  const std::vector<Event> twoPolls = {start(0, {"send 0 SET", "wake 30000"}),
                                       datagram(0, 0, accepted(), {"wake 1000"}),
                                       timer(1000, {"send 1 POLL", "wake 31000"}),
                                       datagram(1, 1000, result(1), {"dot", "wake 2000"}),
                                       timer(2000, {"send 2 POLL", "wake 32000"})};
  // The bound is checked only when a poll ends "in progress". At 2999 it has not passed, so a
  // third poll follows; that poll ends at 4000 as in-progress. At exactly 3000 the bound already
  // ends the save. A definite result always counts, whatever the time. Once the bound has passed,
  // a poll that says nothing gives not-confirmed instead of another poll.
  runRows({
      {"in progress when the bound passes",
       plus(twoPolls, {datagram(2, 2999, result(1), {"dot", "wake 3999"}),
                       timer(3999, {"send 3 POLL", "wake 33999"}),
                       datagram(3, 4000, result(1), {"dot", "done in-progress - polls=3"})}),
       settings},
      {"in progress exactly at the bound",
       plus(twoPolls, {datagram(2, 3000, result(1), {"dot", "done in-progress - polls=2"})}),
       settings},
      {"a definite result after the bound still counts",
       plus(twoPolls, {datagram(2, 4000, result(2), {"dot", "done saved 2 polls=2"})}), settings},
      {"a failure just after the bound",
       plus(twoPolls, {datagram(2, 3001, result(9), {"dot", "done failed 9 polls=2"})}), settings},
      {"a definite result just before the bound",
       plus(twoPolls, {datagram(2, 2999, result(2), {"dot", "done saved 2 polls=2"})}), settings},
      {"last poll silent", plus(twoPolls, {timer(32000, {"dot", "done not-confirmed - polls=2"})}),
       settings},
      {"last poll refused",
       plus(twoPolls, {datagram(2, 3500, response(234, 5, Value::kInteger, 1),
                                {"dot", "done not-confirmed - polls=2"})}),
       settings},
      {"last poll failed channel",
       plus(twoPolls, {failed(2, 3500, {"dot", "done not-confirmed - polls=2"})}), settings},
      {"last poll undecodable",
       plus(twoPolls, {datagram(2, 3500, kJunk, {"dot", "done not-confirmed - polls=2"})}),
       settings},
  });
}

// With cfgsnap's own times, a switch that accepts and then never answers
// a poll is given up after the poll that ends at or past 300 s: each poll
// takes the 1 s pause and the 30 s time-out, so the tenth, ending at 310 s.
TEST(SaveProcedureTest, DefaultTimesGiveUpOnASilentSwitchAfterTenPolls) {
  // Default settings, so cfgsnap's own pause, time-out and bound apply.
  SaveProcedure machine(SaveOrder{"192.0.2.1", "", "10.0.0.5", "sw1.cfg"});
  ASSERT_EQ(machine.start(at(0)).size(), 2u);
  // Accepted at 0, so the last action is the pause's WakeAt for 1000.
  Actions actions = machine.datagramArrived(0, accepted(), at(0));
  std::int64_t now = 0;
  std::optional<Outcome> outcome;
  std::vector<std::int64_t> sends;
  // Fires every timer exactly at its wake time and never delivers a poll reply. The cap of 100
  // steps stops the loop if the machine never gives up.
  for (int step = 0; step < 100 && !outcome; ++step) {
    ASSERT_FALSE(actions.empty());
    // After each step, the last action is either the next WakeAt or the final Done.
    const auto* wake = std::get_if<WakeAt>(&actions.back());
    if (wake == nullptr) {
      ASSERT_TRUE(std::holds_alternative<Done>(actions.back()));
      outcome = std::get<Done>(actions.back()).outcome;
      break;
    }
    for (const Action& action : actions) {
      // Polls are sent only when a pause timer fires, so the current time is the poll's send time.
      if (std::holds_alternative<SendRequest>(action)) sends.push_back(now);
    }
    now = std::chrono::duration_cast<milliseconds>(wake->when - kT0).count();
    actions = machine.timerFired(at(now));
  }
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, OutcomeKind::kNotConfirmed);
  EXPECT_EQ(outcome->polls, 10);
  // The ninth poll, sent at 249000, ends at 279000, still under 300 s. The tenth, sent at 280000,
  // times out at 310000, past it, so the save ends there.
  EXPECT_EQ(now, 310000);
  const std::vector<std::int64_t> expectedSends = {1000,   32000,  63000,  94000,  125000,
                                                   156000, 187000, 218000, 249000, 280000};
  EXPECT_EQ(sends, expectedSends);
}

// Whatever a datagram holds, the SetRequest's reply ends in no answer,
// a refusal or acceptance, and nothing reads outside it: every cut of a good
// reply, and every single octet flipped in it.
TEST(SaveProcedureTest, DamagedRepliesAreNeverMoreThanNoAnswer) {
  const Octets good = accepted();
  // Each input gets a fresh machine and is delivered as the SetRequest's reply. A single WakeAt
  // means the pause began, which is read as acceptance.
  auto judge = [](const Octets& octets) -> std::string {
    SaveProcedure machine(SaveOrder{"a", "", "s", "f"});
    (void)machine.start(at(0));
    const Actions actions = machine.datagramArrived(0, octets, at(1));
    if (actions.size() != 1) return "bad action count";
    if (std::holds_alternative<WakeAt>(actions[0])) return "accepted";
    if (const auto* done = std::get_if<Done>(&actions[0]))
      return std::string(kindName(done->outcome.kind));
    return "bad action";
  };
  // Every strict prefix of the good reply, down to the empty datagram, must be no-answer.
  for (std::size_t size = 0; size < good.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(judge(Octets(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size))),
              "no-answer");
  }
  EXPECT_EQ(judge(good), "accepted");
  // Each octet is flipped in its lowest bit, its highest bit and all bits. A flipped reply may
  // still decode, so refused and accepted are allowed, but no other ending and no other action
  // count.
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (const int flip : {0x01, 0x80, 0xFF}) {
      Octets bad = good;
      bad[i] = static_cast<std::uint8_t>(bad[i] ^ flip);
      const std::string verdict = judge(bad);
      EXPECT_TRUE(verdict == "no-answer" || verdict == "refused" || verdict == "accepted")
          << "octet " << i << " flipped by " << int{flip} << ": " << verdict;
    }
  }
}

// Done carries the same console text and log ending that outcome_text gives for each kind. These
// four rows check that the procedure fills them in.
TEST(SaveProcedureTest, DoneCarriesTheTextsOfItsOutcome) {
  struct Case {
    Row row;
    std::string console;
    std::string logEnding;
  };
  const std::vector<Case> cases = {
      {{"refused",
        {start(0, {"send 0 SET", "wake 30000"}),
         datagram(0, 1, response(123, 2), {"done refused - polls=0"})}},
       "ERROR: Community string or SNMP error\n",
       "community string error"},
      {{"no answer",
        {start(0, {"send 0 SET", "wake 30000"}), failed(0, 1, {"done no-answer - polls=0"})}},
       "ERROR: Error communicating with the agent\n",
       "error communicating with the agent Quoll"},
      {{"saved",
        plus(firstPollSent(), {datagram(1, 1020, result(2), {"dot", "done saved 2 polls=1"})})},
       "Configuration saved successfully\n",
       "Config saved"},
      {{"20",
        plus(firstPollSent(), {datagram(1, 1020, result(20), {"dot", "done failed 20 polls=1"})})},
       "Insufficient DRAM size\n",
       "Insufficient DRAM sizer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.name);
    const std::optional<Outcome> outcome = runRow(c.row);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->consoleText, c.console);
    EXPECT_EQ(outcome->logEnding, c.logEnding);
  }
}

// The refusal read from cfgsnap's octets names the agent's error and index,
// as the fleet's methods do; cfgsnap's texts stay as they are.
TEST(SaveProcedureTest, ARefusalNamesTheErrorAndIndex) {
  struct Case {
    std::int32_t status;
    std::int32_t index;
    std::string name;
  };
  // Status 2 gives noSuchName, 5 gives genErr and 17 gives notWritable. Status 19 has no name here
  // and reads as unknownErrorStatus.
  for (const Case& c : std::vector<Case>{{2, 1, "noSuchName"},
                                         {5, 4, "genErr"},
                                         {17, 2, "notWritable"},
                                         {19, 3, "unknownErrorStatus"}}) {
    SCOPED_TRACE(c.name);
    snmp::SnmpMessage message(snmp::wire::kGetResponse, snmp::wire::kVersion1);
    message.setCommunity("");
    message.setRequestId(123);
    message.setErrorStatus(c.status);
    message.setErrorIndex(c.index);
    SaveProcedure machine(SaveOrder{"192.0.2.1", "", "10.0.0.5", "sw1.cfg"});
    (void)machine.start(at(0));
    // A refusal ends the save at once, so Done is the only action.
    const Actions actions = machine.datagramArrived(0, snmp::encodeMessage(message), at(1));
    ASSERT_EQ(actions.size(), 1u);
    const Outcome& outcome = std::get<Done>(actions[0]).outcome;
    EXPECT_EQ(outcome.kind, OutcomeKind::kRefused);
    EXPECT_EQ(outcome.snmpError, c.name);
    // The index is copied from the reply's error-index, while the console text stays the fixed
    // refusal wording.
    EXPECT_EQ(outcome.errorIndex, c.index);
    EXPECT_EQ(outcome.method, "tftp-group");
    EXPECT_EQ(outcome.consoleText, "ERROR: Community string or SNMP error\n");
  }
}

// order() returns the order given at construction. The first action of start is the SetRequest
// encoded from that order by encodeSetRequest.
TEST(SaveProcedureTest, KeepsItsOrderAndSendsItsTexts) {
  SaveProcedure machine(SaveOrder{"sw1", "private", "tftp", "a.cfg"});
  EXPECT_EQ(machine.order().agent, "sw1");
  EXPECT_EQ(machine.order().community, "private");
  const Actions actions = machine.start(at(0));
  ASSERT_EQ(actions.size(), 2u);
  const auto& send = std::get<SendRequest>(actions[0]);
  EXPECT_EQ(send.octets, encodeSetRequest(machine.order()));
}

}  // namespace
}  // namespace cfgsnap::save
