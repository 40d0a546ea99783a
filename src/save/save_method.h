// save_method.h: SaveMethod, one way of telling a switch to copy its
// configuration to a TFTP server, as a state machine that does no I/O and
// knows no SNMP version.
//
// A method speaks in PDUs (snmp::PlainPdu). A session below it wraps each
// request for the wire (community or USM) and unwraps the replies; the
// driver (cfgsnap-fleet's event loop, a test's table of events) joins the
// two, owns sockets and clocks, and passes the current time with every
// event.
//
// Channels are as in SaveProcedure: every SendPdu that expects a reply
// names a channel never used before; only the newest channel's reply
// counts, and the driver may close a channel when a newer one is asked
// for. A SendPdu with expectReply false (copy-table's closing destroy) is
// sent once on a new channel of its own; nothing that arrives on that
// channel reaches the method, and the method does not wait for it.
//
// The method checks a delivered reply's request-id and error-status
// itself. Timers: one, each WakeAt replaces the one before; early or stale
// timerFired calls do nothing. Events after Done, and events that make no
// sense in the current state, return no actions. Nothing here throws for
// bad input.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "save/save_procedure.h"
#include "snmp/plain_pdu.h"

namespace cfgsnap::save {

struct SendPdu {
  int channel = 0;
  snmp::PlainPdu pdu;
  bool expectReply = true;
};
struct MethodDone {
  Outcome outcome;
};
using MethodAction = std::variant<SendPdu, WakeAt, PollEnded, MethodDone>;
using MethodActions = std::vector<MethodAction>;

class SaveMethod {
 public:
  virtual ~SaveMethod() = default;

  // Sends the first request. Only the first call does anything.
  virtual MethodActions start(TimePoint now) = 0;
  // The session's decoded reply on a channel.
  virtual MethodActions replyArrived(int channel, const snmp::PlainPdu& reply, TimePoint now) = 0;
  // The channel will deliver nothing usable (see SaveProcedure), at once.
  virtual MethodActions channelFailed(int channel, TimePoint now) = 0;
  // The session ended the channel's request with a verdict of its own
  // (an SNMPv3 USM failure Report: "unknownUserName", ...). The method ends
  // kRefused with that snmpError and errorIndex 0; a method that has
  // something to undo (a created row) asks for it first.
  virtual MethodActions sessionRefused(int channel, std::string_view snmpError, TimePoint now) = 0;
  virtual MethodActions timerFired(TimePoint now) = 0;
  // The run is abandoned (the second Ctrl-C): the method ends now, marked
  // as the driver decides; the actions are what must still be sent
  // (copy-table destroys the row it created), none of which expects a reply.
  virtual MethodActions abandon(TimePoint now) = 0;

  virtual bool done() const = 0;
};

// The methods a switch may be saved with.
enum class MethodKind { kTftpGroup, kCopyTable, kAuto };

// methodName: "tftp-group", "copy-table" or "auto".
std::string_view methodName(MethodKind kind);

// MethodParameters: what a method needs beyond the order and settings.
struct MethodParameters {
  // The TFTP server's address as 4 (IPv4) or 16 (IPv6) octets, resolved by
  // the driver when the run starts; copy-table needs it, tftp-group uses
  // the order's text.
  std::vector<std::uint8_t> tftpServerAddress;
  // copy-table's row index, 1 to 2^31-1, chosen at random by the driver,
  // a fresh one per switch and per run.
  std::int32_t rowIndex = 1;
};

// makeSaveMethod: a new machine of that kind. Fails only for memory.
std::unique_ptr<SaveMethod> makeSaveMethod(MethodKind kind, SaveOrder order, SaveSettings settings,
                                           MethodParameters parameters);

}  // namespace cfgsnap::save
