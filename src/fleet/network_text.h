// network_text.h: boundedText and printableText, for text that came from
// the network (a TFTP file name, a refusal's reason that quotes one) before
// the fleet keeps it or prints it.
//
// boundedText keeps at most `limit` octets of a text. A longer text is cut
// and marked as cut: it keeps its first limit - 3 octets followed by "...",
// so the result is exactly `limit` octets or fewer. The cut is moved back
// (by at most three octets) so that it does not split a well-formed UTF-8
// sequence; an ill-formed one may be split, which printableText shows
// escaped. A limit under 4 leaves no room for a mark: the text is cut to
// `limit` octets unmarked. A text of `limit` octets or fewer is kept whole,
// so a name that itself ends in "..." is not told apart from a cut one; the
// caller keeps the length when it matters.
//
// printableText gives a text that is safe to write to a terminal, a log
// line or a summary: every octet below 0x20 (NUL, BEL, ESC, CR, LF, TAB and
// the rest), DEL (0x7F), every octet that is not part of a well-formed
// UTF-8 sequence (RFC 3629: no overlong forms, no surrogates, nothing over
// U+10FFFF, no cut sequence) and the octets of the C1 controls U+0080 to
// U+009F (a terminal may take U+009B for CSI) are written as "\xHH" with
// two uppercase hex digits; a backslash is written "\\", so the escaped
// text reads back unambiguously. Everything else, well-formed UTF-8
// included, is kept as it is. The result is always well-formed UTF-8.
//
// Neither fails but for memory; both are pure text functions, built and
// tested on every platform.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cfgsnap::fleet {

inline constexpr std::size_t kNetworkTextLimit = 128;

std::string boundedText(std::string_view text, std::size_t limit = kNetworkTextLimit);

std::string printableText(std::string_view text);

}  // namespace cfgsnap::fleet
