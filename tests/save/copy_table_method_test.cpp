// Tables of events for the config-copy table method (row 1000 on switch
// 192.0.2.1, server 10.0.0.5 unless a row says otherwise), and the exact
// requests it sends.
#include "save/copy_table_method.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "save/method_events.h"
#include "save/outcome_text.h"
#include "save/save_requests.h"

namespace cfgsnap::save {
namespace {

using namespace cfgsnap::save::testing;
using Octets = std::vector<std::uint8_t>;

// Checks CopyTableMethod on its own by feeding it scripted event rows through runRow and comparing
// the rendered actions after each event. The method creates a config-copy row with one createAndGo
// and waits 1000 ms after acceptance. It then polls the state column until it gets a definite
// state, reads the fail cause on failure, and ends by destroying the row without waiting for a
// reply. The tests also pin the exact bindings of every request, the texts of each ending, the
// single column-5 retry, the polling bound, when the destroy is sent, and how request ids follow
// from the row index.
const Octets kV4 = {10, 0, 0, 5};
const Octets kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05};
// The server name appears only in log lines; the requests carry the address octets passed in
// MethodParameters.
const SaveOrder kOrder{"192.0.2.1", "", "tftp.example", "sw1.cfg"};

// Builds a method for row 1000 by default; the row index ends every column OID and is where the
// request ids start.
CopyTableMethod machine(Octets address = kV4, SaveSettings settings = {},
                        std::int32_t row = 1000) {
  return CopyTableMethod(kOrder, settings, MethodParameters{std::move(address), row});
}

// Runs one row on a fresh method and returns the sends and the outcome, for tests that check more
// than the action lines.
RowResult run(const MethodRow& row, Octets address = kV4, SaveSettings settings = {}) {
  CopyTableMethod method = machine(std::move(address), settings);
  return runRow(method, row);
}

// Only the per-event checks inside runRow apply here; the returned result is dropped.
void runRows(const std::vector<MethodRow>& rows, const Octets& address = kV4) {
  for (const MethodRow& row : rows) {
    SCOPED_TRACE(row.name);
    run(row, address);
  }
}

// The createAndGo sent at 0 and accepted at 10: the first poll is due at 1010.
std::vector<MethodEvent> acceptedAt10() {
  // The create's reply wait runs to 30000, 30 s after the send; the accept at 10 replaces it with
  // a wake 1000 ms after the answer.
  return {start(0, {"send 0 create", "wake 30000"}), answer(0, 10, accept(), {"wake 1010"})};
}
std::vector<MethodEvent> firstPollSent() {
  // The poll goes out on channel 1 with its own 30000 ms reply wait, hence 31010.
  return plus(acceptedAt10(), {timer(1010, {"send 1 state", "wake 31010"})});
}

// OID of one column of row 1000, built the same way the method builds it, for comparing bindings.
std::string oid(int column) {
  return copyTableOid(column, 1000);
}

// The createAndGo binds seven columns in the order 2, 3, 4, 15, 16, 6, 14. Column 15 holds address
// type 1 for IPv4 or 2 for IPv6, and column 16 holds the raw address octets as a string. The error
// fields of the header are zero.
TEST(CopyTableMethodTest, CreatesTheRowWithTheColumnsInOrder) {
  struct Case {
    std::string name;
    Octets address;
    std::int32_t type;
  };
  for (const Case& c : std::vector<Case>{{"IPv4", kV4, 1}, {"IPv6", kV6, 2}}) {
    SCOPED_TRACE(c.name);
    CopyTableMethod method = machine(c.address);
    const MethodActions actions = method.start(at(0));
    ASSERT_EQ(actions.size(), 2u);
    const auto& send = std::get<SendPdu>(actions[0]);
    EXPECT_EQ(send.channel, 0);
    // The create waits for its answer; among the requests tested here, only the destroy goes
    // noreply.
    EXPECT_TRUE(send.expectReply);
    EXPECT_EQ(send.pdu.tag, snmp::kSetRequestTag);
    EXPECT_EQ(send.pdu.errorStatus, 0);
    EXPECT_EQ(send.pdu.errorIndex, 0);
    const std::vector<snmp::PlainBinding> expected = {
        {"1.3.6.1.4.1.9.9.96.1.1.1.1.2.1000", 1},
        {"1.3.6.1.4.1.9.9.96.1.1.1.1.3.1000", 4},
        {"1.3.6.1.4.1.9.9.96.1.1.1.1.4.1000", 1},
        {"1.3.6.1.4.1.9.9.96.1.1.1.1.15.1000", c.type},
        {"1.3.6.1.4.1.9.9.96.1.1.1.1.16.1000", std::string(c.address.begin(), c.address.end())},
        {"1.3.6.1.4.1.9.9.96.1.1.1.1.6.1000", std::string("sw1.cfg")},
        {"1.3.6.1.4.1.9.9.96.1.1.1.1.14.1000", 4},
    };
    EXPECT_EQ(send.pdu.bindings, expected);
  }
}

// One run walks through every other request. The create refused at binding 4 brings create5, with
// six bindings and the address as an IpAddress in column 5 in place of columns 15 and 16. Then
// come the state GET of column 10, the fail-cause GET of column 13 after state 4, and the destroy
// that sets column 14 to 6.
TEST(CopyTableMethodTest, TheOtherRequestsAreExact) {
  CopyTableMethod method = machine();
  const RowResult result = runRow(
      method, {"column 5, poll, cause, destroy",
               {start(0, {"send 0 create", "wake 30000"}),
                answer(0, 10, refuse(snmp::kNotWritable, 4), {"send 1 create5", "wake 30010"}),
                answer(1, 20, accept(), {"wake 1020"}),
                timer(1020, {"send 2 state", "wake 31020"}),
                answer(2, 1030, value(4), {"dot", "send 3 cause", "wake 31030"}),
                answer(3, 1040, value(2),
                       {"send 4 destroy noreply", "done failed 4 polls=1 cause=2"})}});
  // Five sends in order: create, create5, state, cause, destroy.
  ASSERT_EQ(result.sent.size(), 5u);
  const std::vector<snmp::PlainBinding> with5 = {
      {oid(2), 1},
      {oid(3), 4},
      {oid(4), 1},
      {oid(5), snmp::IpAddressValue{{10, 0, 0, 5}}},
      {oid(6), std::string("sw1.cfg")},
      {oid(14), 4},
  };
  EXPECT_EQ(result.sent[1].pdu.tag, snmp::kSetRequestTag);
  EXPECT_EQ(result.sent[1].pdu.bindings, with5);
  const std::vector<std::pair<std::uint8_t, snmp::PlainBinding>> single = {
      {snmp::kGetRequestTag, {oid(10), snmp::NullValue{}}},
      {snmp::kGetRequestTag, {oid(13), snmp::NullValue{}}},
      {snmp::kSetRequestTag, {oid(14), 6}},
  };
  // sent[2] to sent[4] each carry exactly one binding, and the GETs bind NULL.
  for (std::size_t i = 0; i < single.size(); ++i) {
    SCOPED_TRACE(i);
    const snmp::PlainPdu& pdu = result.sent[i + 2].pdu;
    EXPECT_EQ(pdu.tag, single[i].first);
    EXPECT_EQ(pdu.bindings, std::vector<snmp::PlainBinding>{single[i].second});
  }
  // The destroy is sent without expecting a reply, so no wait follows it.
  EXPECT_FALSE(result.sent[4].expectReply);
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->method, "copy-table");
  // Cause 2 reads Bad file name, and console text always ends in a newline.
  EXPECT_EQ(result.outcome->consoleText, "Bad file name\n");
}

// State 3 ends as saved, and state 4 first reads the cause. States 1 and 2 keep polling, with the
// next poll 1000 ms after each answer. Any other value, such as 0, 5 or -1, ends as
// unknown-result. Every ending destroys the row, and polls counts the polls made, as in polls=3
// for three state answers.
TEST(CopyTableMethodTest, StatesEndTheRunAndTheRowIsDestroyed) {
  runRows({
      {"successful at the first poll",
       plus(firstPollSent(),
            {answer(1, 1020, value(3), {"dot", "send 2 destroy noreply", "done saved 3 polls=1"})})},
      {"waiting, running, successful",
       plus(firstPollSent(),
            {answer(1, 1020, value(1), {"dot", "wake 2020"}),
             timer(2020, {"send 2 state", "wake 32020"}),
             answer(2, 2030, value(2), {"dot", "wake 3030"}),
             timer(3030, {"send 3 state", "wake 33030"}),
             answer(3, 3040, value(3), {"dot", "send 4 destroy noreply", "done saved 3 polls=3"})})},
      {"failed: the cause is read",
       plus(firstPollSent(), {answer(1, 1020, value(4), {"dot", "send 2 cause", "wake 31020"}),
                              answer(2, 1030, value(3),
                                     {"send 3 destroy noreply", "done failed 4 polls=1 cause=3"})})},
      {"failed, the cause not given in time",
       plus(firstPollSent(),
            {answer(1, 1020, value(4), {"dot", "send 2 cause", "wake 31020"}), timer(31019, {}),
             timer(31020, {"send 3 destroy noreply", "done failed 4 polls=1"})})},
      {"state 0", plus(firstPollSent(), {answer(1, 1020, value(0),
                                                {"dot", "send 2 destroy noreply",
                                                 "done unknown-result 0 polls=1"})})},
      {"state 5", plus(firstPollSent(), {answer(1, 1020, value(5),
                                                {"dot", "send 2 destroy noreply",
                                                 "done unknown-result 5 polls=1"})})},
      {"state -1", plus(firstPollSent(), {answer(1, 1020, value(-1),
                                                 {"dot", "send 2 destroy noreply",
                                                  "done unknown-result -1 polls=1"})})},
  });
}

// Cause values 1 to 9 each have their own sentence. The values 0 and 10 read Unknown failure but
// are still kept in failCause. An answer with no plain integer leaves failCause empty and also
// reads Unknown failure. The same sentence ends the console text, forms logEnding and closes the
// log line.
TEST(CopyTableMethodTest, EachFailCauseHasItsText) {
  struct Case {
    std::string name;
    MethodEvent causeReply;
    std::optional<std::int32_t> cause;
    std::string text;
  };
  // Endings expected when no cause value could be read from the answer.
  const std::vector<std::string> noCause = {"send 3 destroy noreply", "done failed 4 polls=1"};
  // Endings expected when the integer c was read as the cause, e.g. cause=7.
  auto withCause = [](std::int32_t c) {
    return std::vector<std::string>{"send 3 destroy noreply",
                                    "done failed 4 polls=1 cause=" + std::to_string(c)};
  };
  const std::vector<Case> cases = {
      {"unknown", answer(2, 1030, value(1), withCause(1)), 1, "Unknown failure"},
      {"badFileName", answer(2, 1030, value(2), withCause(2)), 2, "Bad file name"},
      {"timeout", answer(2, 1030, value(3), withCause(3)), 3, "TFTP timeout"},
      {"noMem", answer(2, 1030, value(4), withCause(4)), 4, "Out of memory"},
      {"noConfig", answer(2, 1030, value(5), withCause(5)), 5, "No configuration"},
      {"unsupportedProtocol", answer(2, 1030, value(6), withCause(6)), 6, "Unsupported protocol"},
      {"someConfigApplyFailed", answer(2, 1030, value(7), withCause(7)), 7,
       "Some configuration failed to apply"},
      {"systemNotReady", answer(2, 1030, value(8), withCause(8)), 8, "System not ready"},
      {"requestAborted", answer(2, 1030, value(9), withCause(9)), 9, "Request aborted"},
      {"0", answer(2, 1030, value(0), withCause(0)), 0, "Unknown failure"},
      {"10", answer(2, 1030, value(10), withCause(10)), 10, "Unknown failure"},
      {"channel failed", failed(2, 1030, noCause), std::nullopt, "Unknown failure"},
      {"refused", answer(2, 1030, refuse(snmp::kNoSuchName, 1), noCause), std::nullopt,
       "Unknown failure"},
      {"noSuchInstance", answer(2, 1030, value(snmp::ExceptionValue::kNoSuchInstance), noCause),
       std::nullopt, "Unknown failure"},
      {"a string", answer(2, 1030, value(std::string("3")), noCause), std::nullopt,
       "Unknown failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RowResult result = run(
        {c.name, plus(firstPollSent(),
                      {answer(1, 1020, value(4), {"dot", "send 2 cause", "wake 31020"}),
                       c.causeReply})});
    ASSERT_TRUE(result.outcome);
    EXPECT_EQ(result.outcome->kind, OutcomeKind::kFailed);
    EXPECT_EQ(result.outcome->failCause, c.cause);
    EXPECT_EQ(result.outcome->consoleText, c.text + "\n");
    EXPECT_EQ(result.outcome->logEnding, c.text);
    // logLine copies its two leading string arguments to the front of the line, followed by the
    // switch and server sentence.
    EXPECT_EQ(logLine(kOrder, "D", "T", *result.outcome),
              "D T Switch 192.0.2.1 attempt to save config to TFTP server tftp.example as "
              "sw1.cfg: " +
                  c.text + "\n");
  }
}

// Saved and unknown-result endings have their own sentences; state 7 is neither saved nor failed
// and reads Unknown error.
TEST(CopyTableMethodTest, SavedAndOtherEndingsKeepTodaysSentences) {
  const RowResult saved = run({"saved", plus(firstPollSent(),
                                             {answer(1, 1020, value(3),
                                                     {"dot", "send 2 destroy noreply",
                                                      "done saved 3 polls=1"})})});
  ASSERT_TRUE(saved.outcome);
  EXPECT_EQ(saved.outcome->consoleText, "Configuration saved successfully\n");
  EXPECT_EQ(logLine(kOrder, "D", "T", *saved.outcome),
            "D T Switch 192.0.2.1 Config saved to TFTP server tftp.example as sw1.cfg\n");
  const RowResult unknown = run({"state 7", plus(firstPollSent(),
                                                 {answer(1, 1020, value(7),
                                                         {"dot", "send 2 destroy noreply",
                                                          "done unknown-result 7 polls=1"})})});
  ASSERT_TRUE(unknown.outcome);
  EXPECT_EQ(unknown.outcome->consoleText, "Unknown error\n");
  EXPECT_EQ(unknown.outcome->logEnding, "Unknown error");
}

// For noSuchName, notWritable, noCreation and wrongType at binding 4 or 5, the create is retried
// once as create5. That retry is then accepted and polled exactly like a first create.
TEST(CopyTableMethodTest, RefusedAtTheAddressColumnsRetriesOnceWithColumn5) {
  // Columns 15 and 16 are bindings 4 and 5 of the createAndGo.
  for (const std::int32_t status :
       {snmp::kNoSuchName, snmp::kNotWritable, snmp::kNoCreation, snmp::kWrongType}) {
    for (const std::int32_t index : {4, 5}) {
      SCOPED_TRACE(std::to_string(status) + " at " + std::to_string(index));
      run({"retried",
           {start(0, {"send 0 create", "wake 30000"}),
            answer(0, 10, refuse(status, index), {"send 1 create5", "wake 30010"}),
            answer(1, 20, accept(), {"wake 1020"}), timer(1020, {"send 2 state", "wake 31020"}),
            answer(2, 1030, value(3),
                   {"dot", "send 3 destroy noreply", "done saved 3 polls=1"})}});
      // The retry refused as well, at the same place: no second retry.
      const RowResult twice =
          run({"refused twice",
               {start(0, {"send 0 create", "wake 30000"}),
                answer(0, 10, refuse(status, index), {"send 1 create5", "wake 30010"}),
                answer(1, 20, refuse(status, index),
                       {"send 2 destroy noreply",
                        "done refused - polls=0 " +
                            std::string(snmp::errorStatusName(status)) + "@" +
                            std::to_string(index)})}});
      // An IPv6 server cannot go in column 5: refused with the agent's error.
      run({"IPv6",
           {start(0, {"send 0 create", "wake 30000"}),
            answer(0, 10, refuse(status, index),
                   {"send 1 destroy noreply",
                    "done refused - polls=0 " + std::string(snmp::errorStatusName(status)) + "@" +
                        std::to_string(index)})}},
          kV6);
    }
  }
}

// Any other status, or one of the four at a binding other than 4 or 5, destroys the row and ends
// the run at once; the later timer and the late accept are ignored. errorStatusName gives the
// names, showing 3 and 12 as badValue and inconsistentValue and 19 or -1 as unknownErrorStatus.
TEST(CopyTableMethodTest, OtherRefusalsEndTheRun) {
  struct Case {
    std::int32_t status;
    std::int32_t index;
    std::string error;
  };
  const std::vector<Case> cases = {
      {snmp::kNoSuchName, 1, "noSuchName@1"},   {snmp::kNotWritable, 3, "notWritable@3"},
      {snmp::kNoCreation, 6, "noCreation@6"},   {snmp::kWrongType, 7, "wrongType@7"},
      {snmp::kNoSuchName, 0, "noSuchName@0"},   {snmp::kNotWritable, 8, "notWritable@8"},
      {snmp::kNoAccess, 4, "noAccess@4"},       {snmp::kGenErr, 5, "genErr@5"},
      {3, 4, "badValue@4"},                     {12, 7, "inconsistentValue@7"},
      {19, 4, "unknownErrorStatus@4"},          {-1, 1, "unknownErrorStatus@1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const RowResult result = run(
        {c.error,
         {start(0, {"send 0 create", "wake 30000"}),
          answer(0, 10, refuse(c.status, c.index),
                 {"send 1 destroy noreply", "done refused - polls=0 " + c.error}),
          timer(30000, {}), answer(0, 20, accept(), {})}});
    ASSERT_TRUE(result.outcome);
    // Every refusal shares this console text; the detail reaches only profileLogLine, through
    // snmpError.
    EXPECT_EQ(result.outcome->consoleText, "ERROR: Community string or SNMP error\n");
    EXPECT_EQ(profileLogLine(kOrder, "D", "T", *result.outcome),
              "D T Switch 192.0.2.1 request refused: " + result.outcome->snmpError + "\n");
  }
}

// Anything other than a matching Response on channel 0 ends the create's wait as no-answer and
// still destroys the row. That covers a timeout at exactly 30000, a failed channel, another
// request id, and a PDU that is not a Response. Answers and failures on channel 1 are not the
// create's and change nothing.
TEST(CopyTableMethodTest, NoUsableAnswerToTheCreateAndGo) {
  snmp::PlainPdu otherId;
  otherId.tag = snmp::kResponseTag;
  // The create for row 1000 carries request id 1000, so 999 does not match.
  otherId.requestId = 999;
  snmp::PlainPdu echoed;  // The request itself, as if reflected back.
  echoed.tag = snmp::kSetRequestTag;
  // The request id matches, but the tag is a SetRequest's rather than a Response's.
  echoed.requestId = 1000;
  const std::vector<std::string> noAnswer = {"send 1 destroy noreply",
                                             "done no-answer - polls=0"};
  runRows({
      {"time-out", {start(0, {"send 0 create", "wake 30000"}), timer(29999, {}),
                    timer(30000, noAnswer)}},
      {"channel failed", {start(0, {"send 0 create", "wake 30000"}), failed(0, 5, noAnswer)}},
      {"another request-id", {start(0, {"send 0 create", "wake 30000"}),
                              reply(0, 5, otherId, noAnswer)}},
      {"not a Response", {start(0, {"send 0 create", "wake 30000"}),
                          reply(0, 5, echoed, noAnswer)}},
      {"on another channel first",
       {start(0, {"send 0 create", "wake 30000"}), answer(1, 5, accept(), {}),
        failed(1, 6, {}), failed(0, 7, noAnswer)}},
  });
}

// A poll answer that gives no integer state for this row still ends that poll with a dot and
// schedules the next poll 1000 ms later. This holds for an error status, an exception, a string,
// an unsigned value of 3, NULL, another row's object, no binding, or a failed channel. The second
// poll's state 3 then ends the run with polls=2.
TEST(CopyTableMethodTest, PollsThatSayNothingAreRepeated) {
  const std::vector<MethodEvent> next = {
      timer(2020, {"send 2 state", "wake 32020"}),
      answer(2, 2030, value(3), {"dot", "send 3 destroy noreply", "done saved 3 polls=2"})};
  snmp::PlainPdu otherObject;
  otherObject.tag = snmp::kResponseTag;
  // 1001 is the first poll's request id, so only the binding's row, 1001 instead of 1000, makes
  // this answer unusable.
  otherObject.requestId = 1001;
  otherObject.bindings = {{copyTableOid(10, 1001), 3}};
  snmp::PlainPdu noBinding = otherObject;
  noBinding.bindings.clear();
  auto row = [&](std::string name, MethodEvent first) {
    // Each row is the first poll, then the unusable answer, then the shared second poll and its
    // saved ending.
    return MethodRow{name, plus(firstPollSent(), plus({std::move(first)}, next))};
  };
  runRows({
      row("error-status", answer(1, 1020, refuse(snmp::kNoSuchName, 1), {"dot", "wake 2020"})),
      row("noSuchInstance",
          answer(1, 1020, value(snmp::ExceptionValue::kNoSuchInstance), {"dot", "wake 2020"})),
      row("noSuchObject",
          answer(1, 1020, value(snmp::ExceptionValue::kNoSuchObject), {"dot", "wake 2020"})),
      row("a string", answer(1, 1020, value(std::string("3")), {"dot", "wake 2020"})),
      row("a Gauge", answer(1, 1020, value(snmp::UnsignedValue{0x42, 3}), {"dot", "wake 2020"})),
      row("NULL", answer(1, 1020, value(snmp::NullValue{}), {"dot", "wake 2020"})),
      row("another row's object", reply(1, 1020, otherObject, {"dot", "wake 2020"})),
      row("no binding", reply(1, 1020, noBinding, {"dot", "wake 2020"})),
      row("channel failed", failed(1, 1020, {"dot", "wake 2020"})),
  });
}

// With a 3000 ms bound, an answer at or after 3000 that still shows state 1 ends as in-progress. A
// silent second poll timing out at 32000 ends as not-confirmed and still counts toward polls=2. A
// state 2 answered at 2999 keeps polling, and a state 3 after the bound is still saved.
TEST(CopyTableMethodTest, PollingBound) {
  SaveSettings settings;
  settings.pollingBound = std::chrono::milliseconds(3000);
  // Accepted at 0, so the polls fall at 1000 and 2000 and the bound is reached while the second
  // poll is out.
  const std::vector<MethodEvent> twoPolls = {
      start(0, {"send 0 create", "wake 30000"}), answer(0, 0, accept(), {"wake 1000"}),
      timer(1000, {"send 1 state", "wake 31000"}),
      answer(1, 1000, value(2), {"dot", "wake 2000"}),
      timer(2000, {"send 2 state", "wake 32000"})};
  const std::vector<MethodRow> rows = {
      {"in progress at the bound",
       plus(twoPolls, {answer(2, 3000, value(1),
                              {"dot", "send 3 destroy noreply", "done in-progress - polls=2"})})},
      {"last poll silent",
       plus(twoPolls, {timer(32000, {"dot", "send 3 destroy noreply",
                                     "done not-confirmed - polls=2"})})},
      {"before the bound",
       plus(twoPolls, {answer(2, 2999, value(2), {"dot", "wake 3999"})})},
      {"a definite state after the bound counts",
       plus(twoPolls,
            {answer(2, 4000, value(3), {"dot", "send 3 destroy noreply", "done saved 3 polls=2"})})},
  };
  for (const MethodRow& row : rows) {
    SCOPED_TRACE(row.name);
    run(row, kV4, settings);
  }
}

// The destroy is sent at most once, and only after the create has reached the agent. An abandon
// before start sends nothing and leaves start with nothing to do. An abandon while waiting for a
// reply, in the pause, or during a poll sends the destroy, and later events are ignored. After the
// end, or after the session refused the create, no destroy is sent; a session refusal of a poll
// still destroys the row.
TEST(CopyTableMethodTest, TheRowIsDestroyedOnceAndOnlyWhenItMayExist) {
  runRows({
      {"abandoned before start: nothing sent", {abandon(0, {}), start(1, {}), abandon(2, {})}},
      {"abandoned awaiting the createAndGo's reply",
       {start(0, {"send 0 create", "wake 30000"}), abandon(5, {"send 1 destroy noreply"}),
        answer(0, 10, accept(), {}), timer(30000, {}), abandon(30001, {})}},
      {"abandoned in the pause", plus(acceptedAt10(), {abandon(500, {"send 1 destroy noreply"}),
                                                       timer(1010, {})})},
      {"abandoned awaiting a poll",
       plus(firstPollSent(), {abandon(1015, {"send 2 destroy noreply"}),
                              answer(1, 1020, value(3), {})})},
      {"abandoned after the end",
       plus(firstPollSent(), {answer(1, 1020, value(3), {"dot", "send 2 destroy noreply",
                                                         "done saved 3 polls=1"}),
                              abandon(1030, {})})},
      {"the session refuses the createAndGo: the agent never saw it",
       {start(0, {"send 0 create", "wake 30000"}),
        refusedBySession(0, 5, "unknownUserName", {"done refused - polls=0 unknownUserName@0"}),
        abandon(6, {})}},
      {"the session refuses a poll",
       plus(firstPollSent(),
            {refusedBySession(1, 1020, "wrongDigests",
                              {"dot", "send 2 destroy noreply",
                               "done refused - polls=1 wrongDigests@0"})})},
      {"the session's refusal on an old channel",
       plus(firstPollSent(), {refusedBySession(0, 1020, "wrongDigests", {})})},
  });
}

// Request ids start at the row index and rise by one per send. They never repeat in a long run,
// stay positive, and avoid kSetRequestId and kPollRequestId, wrapping from 2147483647 to 1. Rows
// 122 and 233 jump by two right after their first id.
TEST(CopyTableMethodTest, RequestIdsAreFreshFromTheRowIndexAndSkipTheTftpGroups) {
  struct Case {
    std::int32_t row;
    std::vector<std::int32_t> firstIds;
  };
  const std::vector<Case> cases = {
      {1000, {1000, 1001, 1002, 1003}},
      {122, {122, 124, 125, 126}},
      {233, {233, 235, 236, 237}},
      {2147483646, {2147483646, 2147483647, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    CopyTableMethod method(kOrder, {}, MethodParameters{kV4, c.row});
    std::vector<MethodEvent> events = {start(0, {"send 0 create", "wake 30000"}),
                                       answer(0, 0, accept(), {"wake 1000"})};
    // 400 polls that get nothing, then the bound ends the run.
    std::int64_t now = 1000;
    for (int poll = 1; poll <= 400; ++poll) {
      events.push_back(timer(now, {"send " + std::to_string(poll) + " state",
                                   "wake " + std::to_string(now + 30000)}));
      // For poll 297, at 299960, the answer comes at 299970, still below 300000, so polling goes
      // on.
      const bool last = now + 10 >= 300000;
      events.push_back(answer(poll, now + 10, refuse(snmp::kGenErr, 1),
                              last ? std::vector<std::string>{"dot",
                                                              "send " + std::to_string(poll + 1) +
                                                                  " destroy noreply",
                                                              "done not-confirmed - polls=" +
                                                                  std::to_string(poll)}
                                   : std::vector<std::string>{
                                         "dot", "wake " + std::to_string(now + 1010)}));
      if (last) break;
      now += 1010;
    }
    const RowResult result = runRow(method, {"long run", events});
    ASSERT_TRUE(result.outcome);
    std::set<std::int32_t> ids;
    for (const SendPdu& send : result.sent) {
      EXPECT_TRUE(ids.insert(send.pdu.requestId).second) << send.pdu.requestId;
      EXPECT_NE(send.pdu.requestId, kSetRequestId);
      EXPECT_NE(send.pdu.requestId, kPollRequestId);
      EXPECT_GT(send.pdu.requestId, 0);
    }
    // The comparison below reads the first four sends, so there must be at least that many.
    ASSERT_GE(result.sent.size(), 4u);
    for (std::size_t i = 0; i < c.firstIds.size(); ++i) {
      EXPECT_EQ(result.sent[i].pdu.requestId, c.firstIds[i]);
    }
  }
}

TEST(CopyTableMethodTest, AnAddressThatIsNeitherIpv4NorIpv6SendsNothing) {
  // Lengths 0, 3, 6 and 17 are neither 4 nor 16, so start ends at once with no-answer and sends
  // nothing, and the later abandon has no row to destroy.
  for (const Octets& address : {Octets{}, Octets{10, 0, 0}, Octets(6, 1), Octets(17, 1)}) {
    SCOPED_TRACE(address.size());
    run({"bad address", {start(0, {"done no-answer - polls=0"}), abandon(1, {})}}, address);
  }
}

}  // namespace
}  // namespace cfgsnap::save
