// outcome_text.h: what both tools print about how a save ended.
//
// outcomeOf fills an Outcome with the texts of its kind: for a definite
// result (kSaved, kFailed, kUnknownResult) those of the result value, for
// the others their fixed sentences. logEnding is the part of the log line
// that depends on the outcome: for kNoAnswer and kRefused everything after
// "Switch AGENT ", for kSaved the words before " to TFTP server", for every
// other kind what follows "...as FILE: ".
//
// logLine gives the one log-style line of a save, line end included, exactly
// as cfgsnap -l prints it:
//
//   D T Switch A Config saved to TFTP server S as F
//   D T Switch A error communicating with the agent Quoll
//   D T Switch A community string error
//   D T Switch A attempt to save config to TFTP server S as F: ENDING
//
// with D and T the given date and time texts and A, S, F the order's agent,
// TFTP server and file name, all copied as they are.
//
// copyTableOutcomeOf does the same for the copy-table method, whose state
// values have no texts of their own: kSaved has the texts of result 2,
// kFailed those of its fail cause (failCauseTexts), kUnknownResult those of
// the unknown result, the others their fixed sentences; `state` is kept in
// result and `failCause` in failCause. So its log lines have the shapes
// above:
//
//   D T Switch A Config saved to TFTP server S as F
//   D T Switch A attempt to save config to TFTP server S as F: TFTP timeout
//
// profileLogLine is logLine for an inventory line that names a credential
// profile: a refusal names the SNMP error, since such a line may have no
// community at all,
//
//   D T Switch A request refused: SNMPERROR
//
// (SNMPERROR the outcome's snmpError, a static name); every other outcome
// has logLine's line. Plain inventory lines and cfgsnap keep logLine.
//
// kindName gives the outcome's short name for machine-readable reports:
// "saved", "refused", "no-answer", "failed", "unknown-result",
// "in-progress", "not-confirmed".
//
// The texts are static; nothing here fails but memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "save/save_procedure.h"

namespace cfgsnap::save {

Outcome outcomeOf(OutcomeKind kind, std::optional<std::int32_t> result, int polls);

std::string logLine(const SaveOrder& order, std::string_view dateText, std::string_view timeText,
                    const Outcome& outcome);

Outcome copyTableOutcomeOf(OutcomeKind kind, std::optional<std::int32_t> state,
                           std::optional<std::int32_t> failCause, int polls);

std::string profileLogLine(const SaveOrder& order, std::string_view dateText,
                           std::string_view timeText, const Outcome& outcome);

std::string_view kindName(OutcomeKind kind);

}  // namespace cfgsnap::save
