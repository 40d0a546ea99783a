// inventory.h: the list of switches one cfgsnap-fleet run saves.
//
// An inventory is text, one switch per line:
//
//   AGENT COMMUNITY [FILENAME]
//
// separated by blanks or tabs. A COMMUNITY of the form "@NAME" names a
// credential profile instead (see profiles.h): the line's switch is reached
// as that profile says, and the inventory holds no secret. Any other
// COMMUNITY is a community in clear, sent over SNMPv1 with the tftp-group
// method. Blank lines, and lines whose first non-blank
// character is "#", are skipped; a line end may be CR LF. FILENAME defaults
// to "{agent}.cfg"; in it "{agent}" stands for the agent text and "{date}"
// for the date the run started (yyyy-mm-dd, local time). The agent and the
// community may hold at most 29 characters and the file name, after
// expansion, at most 59, the limits of the switch's TFTP objects as cfgsnap
// applies them; no field may hold a control character.
//
// `profiles` are the profiles "@NAME" may name; without them (no
// --profiles), "@NAME" is refused, and so is a NAME that is not among them.
//
// parseInventory reads the whole text and gives either every switch or
// every refusal, each as "SOURCE:LINE: reason". One refusal refuses the
// whole inventory: a run never starts with part of it. The result owns its
// strings.
//
// With `receiving` (the fleet's own receiver writes the files into DIR),
// each expanded file name must also be one the receiver takes
// (tftp::isSafeFileName, and tftp::isSafeWindowsFileName in the Windows
// build: relative, no empty, "." or ".." component, no backslash) and one
// that is safe to keep in DIR: no component ".git" in any case (the
// history's own metadata), no leaf of the receiver's temporary form ("."
// LEAF ".part-" and twelve hexadecimal digits, which a later run removes as
// a leftover), not the run lock's ".cfgsnap-fleet.lock" in any case. No
// two names may clash in DIR: one name as a file and as a directory of
// another ("a" and "a/b"), or two names differing only in case (ASCII
// letters), refused on every platform because a DIR or a history copied to
// a system that ignores case would keep only one of them. Without
// `receiving` the names go to another server, whose rules are its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fleet/profiles.h"

namespace cfgsnap::fleet {

// The limits of a save order's texts.
inline constexpr std::size_t kMaxAgentLength = 29;
inline constexpr std::size_t kMaxCommunityLength = 29;
inline constexpr std::size_t kMaxTftpServerLength = 29;
inline constexpr std::size_t kMaxFileNameLength = 59;

struct InventoryEntry {
  std::string agent;
  std::string community;  // Empty when `profile` is set.
  std::string profile;    // The profile's name ("@NAME" without "@"); empty for a community.
  std::string fileName;   // Expanded.
  std::size_t line = 0;  // 1-based line in the inventory text.
};

struct InventoryErrors {
  std::vector<std::string> messages;  // "SOURCE:LINE: reason", in line order.
};

using InventoryResult = std::variant<std::vector<InventoryEntry>, InventoryErrors>;

// sourceName names the text in refusals (the file name, or "-" for standard
// input); dateText replaces "{date}". An inventory with no switch at all is
// refused too.
InventoryResult parseInventory(std::string_view text, std::string_view sourceName,
                               std::string_view dateText, bool receiving = false,
                               const ProfileSet* profiles = nullptr);

// checkTextField gives the reason a text cannot be sent as a field of at
// most maxLength characters ("over N characters", "holds a control
// character"), or an empty string when it can. `what` names the field.
std::string checkTextField(std::string_view what, std::string_view text, std::size_t maxLength);

}  // namespace cfgsnap::fleet
