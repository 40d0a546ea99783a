// save_result.h: the switch's TFTP result value and what the tool says
// about it.
//
// readResultValue turns the text of a poll reply's value into the number
// the switch reported, the way atoi reads it: leading white space, an
// optional sign, decimal digits up to the first other character; text
// without digits gives 0, and a number beyond 32 bits is held at the
// nearest limit. resultTexts gives the console sentence and the log-style
// ending for a result value; every value outside 2..21 is "Unknown error".
// isKnownResult tells the values 2..21, which have texts of their own.
// The outcomes that are no result value of the switch have their texts here
// too, and allOutcomeTexts lists every outcome the tool can report, for the
// manual page's check. The copy-table method's failures have texts of their
// own, by fail cause. All texts are static; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace cfgsnap::save {

// Result values with a meaning of their own for the procedure.
inline constexpr std::int32_t kResultInProgress = 1;
inline constexpr std::int32_t kResultSaved = 2;

std::int32_t readResultValue(std::string_view text);

bool isKnownResult(std::int32_t value);

struct ResultTexts {
  const char* console;    // Printed unchanged, line end included.
  const char* logEnding;  // Follows the common part of the log line.
};

ResultTexts resultTexts(std::int32_t value);

// No usable answer to the SetRequest. The log ending's last word has always
// been there; log parsers and scripts of the users match on the whole text.
inline constexpr ResultTexts kNoAnswerTexts{"ERROR: Error communicating with the agent\n",
                                            "error communicating with the agent Quoll"};
// The switch answered the SetRequest with an SNMP error.
inline constexpr ResultTexts kRefusedTexts{"ERROR: Community string or SNMP error\n",
                                           "community string error"};
// The polling bound passed while the switch still said "in progress".
inline constexpr ResultTexts kStillInProgressTexts{"Configuration save still in progress\n",
                                                   "Still in progress"};
// The polling bound passed with no usable answer to the last poll.
inline constexpr ResultTexts kNotConfirmedTexts{"Results of save not confirmed\n", "Not confirmed"};

// Every outcome's texts: results 2..21, the unknown result, then the four
// outcomes above. A new vector on each call.
std::vector<ResultTexts> allOutcomeTexts();

// failCauseTexts: the texts of a copy-table run that ended failed(4), by
// the fail cause the switch gave (column 13): "Bad file name" for
// badFileName(2) to "Request aborted" for requestAborted(9); "Unknown
// failure" for unknown(1), for any other value, and when it gave none.
ResultTexts failCauseTexts(std::optional<std::int32_t> failCause);

// Every text copy-table adds to those above: the fail causes 2..9, then
// "Unknown failure". A new vector on each call.
std::vector<ResultTexts> allFailCauseTexts();

}  // namespace cfgsnap::save
