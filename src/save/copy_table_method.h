// copy_table_method.h: CopyTableMethod, the save through the switch's
// config-copy table (1.3.6.1.4.1.9.9.96.1.1.1.1.C.N, column C of row N) as
// a SaveMethod.
//
// The run, on channels firstChannel, firstChannel + 1, ..., one per request:
//   1. A SetRequest that creates row N (the parameters' rowIndex) with
//      protocol tftp(1), source runningConfig(4), destination
//      networkFile(1), server address type and address (columns 15, 16:
//      ipv4(1) with 4 octets or ipv6(2) with 16), the file name, and row
//      status createAndGo(4), in that order.
//      - Refused at the binding of column 15 or 16 with noSuchName,
//        notWritable, noCreation or wrongType: the switch knows only the
//        older server address column. The request is sent once more with
//        column 5 (IpAddress) in place of 15 and 16; for an IPv6 server it
//        cannot be, and the run ends refused with the agent's error.
//      - Refused otherwise: kRefused, with the error named (refusalName)
//        and the agent's error-index. No usable reply (the receive
//        time-out, channelFailed, a reply that is not a Response with the
//        request's request-id): kNoAnswer.
//   2. Accepted: a pause, then a GetRequest for the state (column 10 alone)
//      on a new channel, repeated like TftpGroupMethod's polls, with the
//      same pause, time-out and polling bound. waiting(1) and running(2)
//      are in progress; successful(3) ends kSaved; failed(4) leads to one
//      more GetRequest, for the fail cause (column 13), and then kFailed
//      with its text (failCauseText), the cause kept in failCause when the
//      switch gave one; any other state ends kUnknownResult. A poll's reply
//      counts only with the request's request-id, error-status 0, the
//      polled object and an INTEGER; anything else (an SNMPv2 exception, a
//      value of another type) is a poll that got nothing usable.
//   3. Every run that sent a createAndGo ends with one SetRequest of row
//      status destroy(6), on a channel of its own, expectReply false, sent
//      just before MethodDone and never waited for: after a lost reply the
//      row may exist, and an agent that does not apply a SetRequest as one
//      (RFC 3416 4.2.5) may have kept part of a refused one. abandon sends
//      it too, and so does sessionRefused once the createAndGo has been
//      answered; a session's refusal of the createAndGo itself means the
//      agent never processed it, so nothing is destroyed then.
//
// Outcome.result holds the final state when a state ended the run, and
// Outcome.method is "copy-table". Every request has a request-id of its
// own, counted up from the row index, so a late reply of another run or of
// an earlier request never matches; the TFTP group's 123 and 234 are
// skipped, so that auto's fallback on the same switch never meets them.
//
// The order's agent and file name are used (the file name goes on the wire
// as it is); the server is the parameters' address, of 4 or 16 octets. An
// address of any other length cannot be asked for: start ends the run
// kNoAnswer without sending anything. The machine owns copies of what it
// is given; nothing here throws for bad input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "save/save_method.h"
#include "save/save_procedure.h"
#include "snmp/plain_pdu.h"

namespace cfgsnap::save {

// The table's columns used here.
inline constexpr std::string_view kCopyTableOid = "1.3.6.1.4.1.9.9.96.1.1.1.1";
inline constexpr int kColumnProtocol = 2;
inline constexpr int kColumnSourceType = 3;
inline constexpr int kColumnDestinationType = 4;
inline constexpr int kColumnServerAddressV4 = 5;
inline constexpr int kColumnFileName = 6;
inline constexpr int kColumnState = 10;
inline constexpr int kColumnFailCause = 13;
inline constexpr int kColumnRowStatus = 14;
inline constexpr int kColumnServerAddressType = 15;
inline constexpr int kColumnServerAddress = 16;

inline constexpr std::int32_t kProtocolTftp = 1;
inline constexpr std::int32_t kFileRunningConfig = 4;
inline constexpr std::int32_t kFileNetworkFile = 1;
inline constexpr std::int32_t kAddressTypeIpv4 = 1;
inline constexpr std::int32_t kAddressTypeIpv6 = 2;
inline constexpr std::int32_t kRowCreateAndGo = 4;
inline constexpr std::int32_t kRowDestroy = 6;
inline constexpr std::int32_t kStateWaiting = 1;
inline constexpr std::int32_t kStateRunning = 2;
inline constexpr std::int32_t kStateSuccessful = 3;
inline constexpr std::int32_t kStateFailed = 4;

// copyTableOid: "1.3.6.1.4.1.9.9.96.1.1.1.1.C.N".
std::string copyTableOid(int column, std::int32_t row);

// CreateRefusal: how the agent refused the createAndGo that ended the run.
struct CreateRefusal {
  std::int32_t errorStatus = 0;
  std::int32_t errorIndex = 0;
  int column = 0;  // The column the error-index points at; 0 if none.
};

class CopyTableMethod : public SaveMethod {
 public:
  CopyTableMethod(SaveOrder order, SaveSettings settings, MethodParameters parameters,
                  int firstChannel = 0);

  MethodActions start(TimePoint now) override;
  MethodActions replyArrived(int channel, const snmp::PlainPdu& reply, TimePoint now) override;
  MethodActions channelFailed(int channel, TimePoint now) override;
  MethodActions sessionRefused(int channel, std::string_view snmpError, TimePoint now) override;
  MethodActions timerFired(TimePoint now) override;
  MethodActions abandon(TimePoint now) override;
  bool done() const override;

  // The channel the next request would use.
  int nextChannel() const { return channel_ + 1; }
  // Set when the run ended with the agent refusing the createAndGo (the
  // first, or the column-5 retry).
  const std::optional<CreateRefusal>& createRefusal() const { return createRefusal_; }
  // Whether the agent answered the createAndGo (refused or accepted).
  bool createAnswered() const { return createAnswered_; }

 private:
  enum class State {
    kIdle,
    kAwaitingCreateReply,
    kPausing,
    kAwaitingPollReply,
    kAwaitingFailCauseReply,
    kDone
  };

  bool awaitingReply() const;
  std::int32_t nextRequestId();
  snmp::PlainPdu createPdu(bool withColumn5);
  snmp::PlainPdu getPdu(int column);
  MethodActions send(snmp::PlainPdu pdu, State awaiting, TimePoint now);
  MethodActions replyEnded(const snmp::PlainPdu* reply, TimePoint now);
  MethodActions createEnded(const snmp::PlainPdu* reply, TimePoint now);
  MethodActions pollEnded(const snmp::PlainPdu* reply, TimePoint now);
  MethodActions failCauseEnded(const snmp::PlainPdu* reply);
  // The reply's INTEGER value of `column`, if the reply is a usable one.
  std::optional<std::int32_t> integerOf(const snmp::PlainPdu* reply, int column) const;
  MethodActions pause(TimePoint now);
  // Appends the destroy (when the row may exist) and the outcome.
  MethodActions finish(MethodActions actions, Outcome outcome, bool destroy);
  void appendDestroy(MethodActions& actions);

  SaveOrder order_;
  SaveSettings settings_;
  MethodParameters parameters_;
  State state_ = State::kIdle;
  int channel_;               // The newest channel; one less than the first before start.
  std::int32_t requestId_ = 0;  // The awaited request's request-id.
  std::int32_t requestCount_ = 0;
  bool usedColumn5_ = false;
  bool createAnswered_ = false;
  bool destroySent_ = false;
  TimePoint timer_{};
  TimePoint accepted_{};
  int polls_ = 0;
  bool lastPollInProgress_ = false;
  std::optional<CreateRefusal> createRefusal_;
};

}  // namespace cfgsnap::save
