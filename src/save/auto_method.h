// auto_method.h: AutoMethod, the save that tries the config-copy table and
// falls back to the TFTP group on a switch without the table.
//
// It runs CopyTableMethod first. When the agent refuses its createAndGo
// (the first or the column-5 retry) at a binding other than the server
// address columns 15 and 16, with noSuchName (what an SNMPv1 agent answers
// for a table it lacks), notWritable or noCreation (an SNMPv2c agent's
// answers), the copy-table run ends with its destroy sent, and the machine
// starts TftpGroupMethod at once, on the channels after copy-table's; the
// run then ends as the TFTP group's does (refused again, if it is refused).
// Every other ending of copy-table is the run's: no answer at all (the
// switch is down, a second method would only double the wait), noAccess (an
// SNMPv2c read-only community: the TFTP group would be refused the same
// way), any other error, a session's refusal, or any ending after the
// createAndGo was accepted.
//
// Outcome.method names the method that ran last and Outcome.autoReason why
// (the kAuto... texts below). Events go to the method running now; abandon
// ends it. The machine owns the methods it runs; nothing here throws for
// bad input.
#pragma once

#include <memory>
#include <string_view>

#include "save/copy_table_method.h"
#include "save/save_method.h"
#include "save/save_procedure.h"
#include "save/tftp_group_method.h"

namespace cfgsnap::save {

// Why auto's outcome is the method's it names.
inline constexpr std::string_view kAutoTableAccepted = "copy-table accepted";
inline constexpr std::string_view kAutoTableRefused = "copy-table refused: no fall-back";
inline constexpr std::string_view kAutoTableSilent = "copy-table not answered: no fall-back";
inline constexpr std::string_view kAutoFellBack = "copy-table missing: fell back to tftp-group";

class AutoMethod : public SaveMethod {
 public:
  AutoMethod(SaveOrder order, SaveSettings settings, MethodParameters parameters);

  MethodActions start(TimePoint now) override;
  MethodActions replyArrived(int channel, const snmp::PlainPdu& reply, TimePoint now) override;
  MethodActions channelFailed(int channel, TimePoint now) override;
  MethodActions sessionRefused(int channel, std::string_view snmpError, TimePoint now) override;
  MethodActions timerFired(TimePoint now) override;
  MethodActions abandon(TimePoint now) override;
  bool done() const override;

 private:
  // Looks at copy-table's actions: its Done either ends the run with the
  // reason for it, or starts the TFTP group in its place.
  MethodActions afterTable(MethodActions actions, TimePoint now);
  MethodActions afterGroup(MethodActions actions) const;

  SaveOrder order_;
  SaveSettings settings_;
  CopyTableMethod table_;
  std::unique_ptr<TftpGroupMethod> group_;  // Once fallen back.
};

}  // namespace cfgsnap::save
