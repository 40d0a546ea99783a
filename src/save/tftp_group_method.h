// tftp_group_method.h: TftpGroupMethod, the save through the switch's TFTP
// group (1.3.6.1.4.1.9.5.1.5) as a SaveMethod: cfgsnap's procedure, in
// PDUs instead of octets.
//
// One SetRequest (request-id 123) writes the TFTP host, file, module (1)
// and action (3, copy up) objects, in that order, on the first channel. No
// usable reply (the receive time-out, channelFailed, a reply with another
// request-id) ends the run as kNoAnswer; a reply with a non-zero
// error-status as kRefused, with the error named (refusalName) and the
// agent's error-index. Otherwise the machine polls the TFTP result object:
// a pause, then a GetRequest (request-id 234, NULL value) on a new channel
// and its reply. A reply with request-id 234, error-status 0 and a result
// other than 1 ends the run with that result; anything else repeats the
// poll until the polling bound has passed since the acceptance (checked
// when a poll ends): kInProgress if the last poll said 1, kNotConfirmed if
// it said nothing usable. The times, channels and texts are SaveProcedure's
// (save_procedure.h), which drives this machine for cfgsnap.
//
// The result is read from the first binding's value as cfgsnap has always
// read it, from the value's text the way atoi does (resultValueOf); an
// SNMPv2 exception or a value of a type the codec does not model is no
// usable result, and the poll is repeated.
//
// sessionRefused on the awaited channel ends the run kRefused with the
// session's verdict and error-index 0. abandon ends the run and sends
// nothing: the TFTP group leaves nothing behind to undo.
//
// The machine owns copies of its order and settings; nothing here throws
// for bad input.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "save/save_method.h"
#include "save/save_procedure.h"
#include "snmp/plain_pdu.h"

namespace cfgsnap::save {

// refusalName: the RFC 1157/3416 name of an error-status, or, for a
// status outside 0..18, which no agent may send, the fixed text
// "unknownErrorStatus" (the status itself is not kept: the texts of an
// outcome are static).
std::string_view refusalName(std::int32_t errorStatus);

// resultValueOf: the TFTP result a poll reply's value stands for, as the
// text of the value read the way atoi does (readResultValue): an INTEGER
// its number, an OCTET STRING its text, NULL 0, an unsigned number as its
// 32-bit signed text, a Counter64 held at the largest 32-bit value, an
// IpAddress its first octet, an OID its first arc. Nothing for an SNMPv2
// exception or a value of another type.
std::optional<std::int32_t> resultValueOf(const snmp::PlainValue& value);

class TftpGroupMethod : public SaveMethod {
 public:
  // firstChannel: the first channel number to use (auto continues the
  // numbering of the method it ran before).
  TftpGroupMethod(SaveOrder order, SaveSettings settings, int firstChannel = 0);

  // The two requests, as sent: the SetRequest and every poll.
  static snmp::PlainPdu setRequestPdu(const SaveOrder& order);
  static snmp::PlainPdu pollPdu();

  MethodActions start(TimePoint now) override;
  MethodActions replyArrived(int channel, const snmp::PlainPdu& reply, TimePoint now) override;
  MethodActions channelFailed(int channel, TimePoint now) override;
  MethodActions sessionRefused(int channel, std::string_view snmpError, TimePoint now) override;
  MethodActions timerFired(TimePoint now) override;
  MethodActions abandon(TimePoint now) override;
  bool done() const override;

  // Whether a reply on this channel would be read now.
  bool awaitsReplyOn(int channel) const { return awaitingReply() && channel == channel_; }
  // The channel the next request will use.
  int nextChannel() const { return channel_ + 1; }
  const SaveOrder& order() const { return order_; }

 private:
  enum class State { kIdle, kAwaitingSetReply, kPausing, kAwaitingPollReply, kDone };

  bool awaitingReply() const;
  MethodActions send(snmp::PlainPdu pdu, State awaiting, TimePoint now);
  // The newest channel's wait ended: with its reply, or null for no usable one.
  MethodActions replyEnded(const snmp::PlainPdu* reply, TimePoint now);
  MethodActions pollEnded(const snmp::PlainPdu* reply, TimePoint now);
  MethodActions pause(TimePoint now);
  MethodActions finish(MethodActions actions, Outcome outcome);

  SaveOrder order_;
  SaveSettings settings_;
  State state_ = State::kIdle;
  int channel_;        // The newest channel; one less than the first before start.
  TimePoint timer_{};  // When the one timer is due.
  TimePoint accepted_{};
  int polls_ = 0;
  bool lastPollInProgress_ = false;
};

}  // namespace cfgsnap::save
