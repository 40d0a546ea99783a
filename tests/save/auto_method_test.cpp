// Tables of events for auto: copy-table first, the TFTP group after it on a
// switch without the table, and the refusals that do not fall back.
#include "save/auto_method.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "save/method_events.h"

namespace cfgsnap::save {
namespace {

using namespace cfgsnap::save::testing;
using Octets = std::vector<std::uint8_t>;

// Drives AutoMethod through scripted event rows and checks, for each row, which method produced
// the outcome and the reason it records. AutoMethod starts with the copy-table createAndGo. The
// rows show it switching to the TFTP group only after a refusal that a switch without the table
// would give. A refusal elsewhere, silence or a session refusal ends the run as copy-table. Each
// row lists the exact rendered actions expected after every event, so the order of the destroy,
// the SET and the wakes is fixed by the tables.
const SaveOrder kOrder{"192.0.2.1", "", "10.0.0.5", "sw1.cfg"};
const Octets kV4 = {10, 0, 0, 5};
// Sixteen octets make this an IPv6 server address, which the copy-table method cannot put in
// column 5, so it never gets the column-5 retry.
const Octets kV6(16, 0x20);

// One scripted row together with what it must end with: the outcome's method name, its autoReason,
// and the server address handed to the method (kV4 unless a row gives another).
struct AutoRow {
  MethodRow row;
  std::string method;
  std::string_view reason;
  Octets address = kV4;
};

void runRows(const std::vector<AutoRow>& rows) {
  for (const AutoRow& r : rows) {
    SCOPED_TRACE(r.row.name);
    // A new AutoMethod for each row keeps one row's state out of the next; 1000 is the row index
    // handed on in MethodParameters.
    AutoMethod method(kOrder, {}, MethodParameters{r.address, 1000});
    const RowResult result = runRow(method, r.row);
    // ASSERT stops this row when no MethodDone was seen, because the outcome is dereferenced on
    // the next lines.
    ASSERT_TRUE(result.outcome);
    EXPECT_EQ(result.outcome->method, r.method);
    EXPECT_EQ(result.outcome->autoReason, r.reason);
  }
}

// Builds the name@index text that runRow's render appends to a done line; noSuchName with index 1
// gives noSuchName@1.
std::string error(std::int32_t status, std::int32_t index) {
  return std::string(snmp::errorStatusName(status)) + "@" + std::to_string(index);
}

// Once the createAndGo is accepted, the run stays with copy-table even when the copy ends failed
// (state 4) or came through the column-5 retry. All three rows record kAutoTableAccepted.
TEST(AutoMethodTest, TakesTheTableWhenTheSwitchHasIt) {
  runRows({
      {{"saved",
        {start(0, {"send 0 create", "wake 30000"}), answer(0, 10, accept(), {"wake 1010"}),
         timer(1010, {"send 1 state", "wake 31010"}),
         answer(1, 1020, value(3), {"dot", "send 2 destroy noreply", "done saved 3 polls=1"})}},
       "copy-table",
       kAutoTableAccepted},
      {{"failed after acceptance: no fall-back",
        {start(0, {"send 0 create", "wake 30000"}), answer(0, 10, accept(), {"wake 1010"}),
         timer(1010, {"send 1 state", "wake 31010"}),
         answer(1, 1020, value(4), {"dot", "send 2 cause", "wake 31020"}),
         answer(2, 1030, value(3), {"send 3 destroy noreply", "done failed 4 polls=1 cause=3"})}},
       "copy-table",
       kAutoTableAccepted},
      {{"the column-5 retry accepted",
        {start(0, {"send 0 create", "wake 30000"}),
         answer(0, 10, refuse(snmp::kNotWritable, 5), {"send 1 create5", "wake 30010"}),
         answer(1, 20, accept(), {"wake 1020"}), timer(1020, {"send 2 state", "wake 31020"}),
         answer(2, 1030, value(3), {"dot", "send 3 destroy noreply", "done saved 3 polls=1"})}},
       "copy-table",
       kAutoTableAccepted},
  });
}

// For each of these refusals, auto destroys the half-made row on channel 1 without waiting and
// sends the TFTP group SET on channel 2 in the same step. The late accept on channel 0 at 15
// answers the abandoned create and must produce no action.
TEST(AutoMethodTest, FallsBackToTheTftpGroupWhenTheTableIsMissing) {
  // noSuchName is an SNMPv1 agent's answer, notWritable and noCreation an
  // SNMPv2c agent's, for a table it does not have.
  std::vector<AutoRow> rows;
  for (const std::int32_t status : {snmp::kNoSuchName, snmp::kNotWritable, snmp::kNoCreation}) {
    // Bindings 4 and 5 are left out because a refusal there brings the column-5 retry rather than
    // the fall-back; index 0 is included.
    for (const std::int32_t index : {1, 2, 3, 6, 7, 0}) {
      rows.push_back(
          {{"table refused with " + error(status, index),
            {start(0, {"send 0 create", "wake 30000"}),
             answer(0, 10, refuse(status, index),
                    {"send 1 destroy noreply", "send 2 SET", "wake 30010"}),
             answer(0, 15, accept(), {}), answer(2, 20, accept(), {"wake 1020"}),
             timer(1020, {"send 3 POLL", "wake 31020"}),
             answer(3, 1030, value(2), {"dot", "done saved 2 polls=1"})}},
           "tftp-group",
           kAutoFellBack});
    }
  }
  // The refusal at binding 4 first brings create5 on channel 1. The retry refused at the same
  // place falls back. The TFTP group's own refusal then ends the run as refused, with no poll
  // made.
  rows.push_back({{"the column-5 retry refused at column 5",
                   {start(0, {"send 0 create", "wake 30000"}),
                    answer(0, 10, refuse(snmp::kNotWritable, 4), {"send 1 create5", "wake 30010"}),
                    answer(1, 20, refuse(snmp::kNotWritable, 4),
                           {"send 2 destroy noreply", "send 3 SET", "wake 30020"}),
                    answer(3, 30, refuse(snmp::kNotWritable, 1),
                           {"done refused - polls=0 notWritable@1"})}},
                  "tftp-group",
                  kAutoFellBack});
  // An SNMPv1 read-only community looks like a missing table: refused twice.
  rows.push_back({{"SNMPv1 read-only community",
                   {start(0, {"send 0 create", "wake 30000"}),
                    answer(0, 10, refuse(snmp::kNoSuchName, 1),
                           {"send 1 destroy noreply", "send 2 SET", "wake 30010"}),
                    answer(2, 20, refuse(snmp::kNoSuchName, 1),
                           {"done refused - polls=0 noSuchName@1"}),
                    abandon(30, {})}},
                  "tftp-group",
                  kAutoFellBack});
  // The copy-table wait set for 30000 is dead after the fall-back, so that timer does nothing.
  // Only the SET's own wait, set for 30010, ends the run with no-answer.
  rows.push_back({{"the TFTP group silent after the fall-back",
                   {start(0, {"send 0 create", "wake 30000"}),
                    answer(0, 10, refuse(snmp::kNoSuchName, 1),
                           {"send 1 destroy noreply", "send 2 SET", "wake 30010"}),
                    timer(30000, {}), timer(30010, {"done no-answer - polls=0"})}},
                  "tftp-group",
                  kAutoFellBack});
  runRows(rows);
}

// Refusals with noAccess, wrongType, genErr or the raw statuses 3 and 12 destroy the row and end
// the run as copy-table with kAutoTableRefused. A silent switch or a failed channel gives
// kAutoTableSilent instead.
TEST(AutoMethodTest, DoesNotFallBackOnOtherEndings) {
  std::vector<AutoRow> rows;
  // noAccess is an SNMPv2c read-only community: the TFTP group would be
  // refused the same way.
  for (const auto& [status, index] : std::vector<std::pair<std::int32_t, std::int32_t>>{
           {snmp::kNoAccess, 1}, {snmp::kNoAccess, 4}, {snmp::kWrongType, 1},
           {snmp::kGenErr, 1},   {3, 2},               {12, 7}}) {
    rows.push_back({{"refused with " + error(status, index),
                     {start(0, {"send 0 create", "wake 30000"}),
                      answer(0, 10, refuse(status, index),
                             {"send 1 destroy noreply",
                              "done refused - polls=0 " + error(status, index)})}},
                    "copy-table",
                    kAutoTableRefused});
  }
  // The notWritable@4 that leads to the retry and then the fall-back for IPv4 is final here. No
  // column-5 retry is possible for IPv6, so the run ends refused without trying the TFTP group.
  rows.push_back({{"IPv6 server on a switch that wants column 5",
                   {start(0, {"send 0 create", "wake 30000"}),
                    answer(0, 10, refuse(snmp::kNotWritable, 4),
                           {"send 1 destroy noreply", "done refused - polls=0 notWritable@4"})}},
                  "copy-table",
                  kAutoTableRefused,
                  kV6});
  // A noAccess on the retry ends the run without a fall-back, even though the first refusal was
  // noSuchName at binding 5.
  rows.push_back({{"the column-5 retry refused with noAccess",
                   {start(0, {"send 0 create", "wake 30000"}),
                    answer(0, 10, refuse(snmp::kNoSuchName, 5), {"send 1 create5", "wake 30010"}),
                    answer(1, 20, refuse(snmp::kNoAccess, 1),
                           {"send 2 destroy noreply", "done refused - polls=0 noAccess@1"})}},
                  "copy-table",
                  kAutoTableRefused});
  // The timeout still destroys the row in case the agent created it. The later timer at 60000 must
  // find the method done and do nothing.
  rows.push_back({{"no answer: the switch is down",
                   {start(0, {"send 0 create", "wake 30000"}),
                    timer(30000, {"send 1 destroy noreply", "done no-answer - polls=0"}),
                    timer(60000, {})}},
                  "copy-table",
                  kAutoTableSilent});
  rows.push_back({{"the channel failed",
                   {start(0, {"send 0 create", "wake 30000"}),
                    failed(0, 3, {"send 1 destroy noreply", "done no-answer - polls=0"})}},
                  "copy-table",
                  kAutoTableSilent});
  // No destroy is sent, because the session turned the request away before the agent saw it. The
  // verdict is reported with index 0.
  rows.push_back({{"the session refuses the createAndGo",
                   {start(0, {"send 0 create", "wake 30000"}),
                    refusedBySession(0, 3, "unknownUserName",
                                     {"done refused - polls=0 unknownUserName@0"})}},
                  "copy-table",
                  kAutoTableRefused});
  runRows(rows);
}

// Abandon goes to whichever method is running at the time. During the copy-table phase it destroys
// the row once. After the fall-back it sends nothing, and later answers and timers are ignored.
TEST(AutoMethodTest, AbandonReachesTheMethodRunningNow) {
  struct Case {
    MethodRow row;
  };
  const std::vector<MethodRow> rows = {
      {"during the table: the row is destroyed",
       {start(0, {"send 0 create", "wake 30000"}), abandon(5, {"send 1 destroy noreply"}),
        answer(0, 10, refuse(snmp::kNoSuchName, 1), {}), abandon(11, {})}},
      {"after the fall-back: nothing to undo",
       {start(0, {"send 0 create", "wake 30000"}),
        answer(0, 10, refuse(snmp::kNoSuchName, 1),
               {"send 1 destroy noreply", "send 2 SET", "wake 30010"}),
        abandon(15, {}), answer(2, 20, accept(), {}), timer(30010, {})}},
  };
  for (const MethodRow& row : rows) {
    SCOPED_TRACE(row.name);
    AutoMethod method(kOrder, {}, MethodParameters{kV4, 1000});
    runRow(method, row);
    // runRow already compares done() with outcome-or-abandon after every event; this repeats the
    // check once the row has ended.
    EXPECT_TRUE(method.done());
  }
}

// Each MethodKind maps to its name, and its start yields two actions whose first is the first
// request; auto begins exactly like copy-table, with the create.
TEST(AutoMethodTest, MakeSaveMethodGivesEachKind) {
  struct Case {
    MethodKind kind;
    std::string name;
    std::string firstRequest;
  };
  for (const Case& c : std::vector<Case>{{MethodKind::kTftpGroup, "tftp-group", "SET"},
                                         {MethodKind::kCopyTable, "copy-table", "create"},
                                         {MethodKind::kAuto, "auto", "create"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(methodName(c.kind), c.name);
    const std::unique_ptr<SaveMethod> method =
        makeSaveMethod(c.kind, kOrder, {}, MethodParameters{kV4, 1000});
    ASSERT_NE(method, nullptr);
    const MethodActions actions = method->start(at(0));
    ASSERT_EQ(actions.size(), 2u);
    // std::get throws if the first action is not a SendPdu, which fails the test.
    EXPECT_EQ(pduName(std::get<SendPdu>(actions[0]).pdu), c.firstRequest);
  }
}

}  // namespace
}  // namespace cfgsnap::save
