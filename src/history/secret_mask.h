// secret_mask.h: SecretMask, the rules that take secrets out of a
// configuration before it goes into the history (--mask RULES).
//
// RULES is a TOML file of named rules, one table each:
//
//   [snmp-community]
//   pattern = '^(\s*snmp-server community\s+)\S+'
//   replace = '$1<removed>'
//   must-not-remain = '^\s*snmp-server community\s+(?!<removed>)\S'
//
// `pattern` and `must-not-remain` are ECMAScript regular expressions
// (std::regex); `replace` is the replacement text, in which $1, $2, ...
// bring back capture groups and $$ is a dollar sign. Every rule is applied
// to every line, in the order of their names, each to the result of the one
// before; a line is matched without its line end, which is kept as it was.
// `must-not-remain` (optional) is then tried on every masked line: a line it
// matches still holds a secret. load gives nothing, with the reason (file,
// rule and what is wrong), for a file that cannot be read, is not TOML, has
// a rule without a pattern or with a key it does not know, or a pattern
// that does not compile; it never prints a pattern's match.
//
// A received configuration is network input, and std::regex backtracks: a
// line longer than kLongestMaskedLine octets is not matched at all but
// replaced by a marker naming its length, and so is a line on which a
// regular expression gives up (std::regex_error, such as
// error_complexity or error_stack). Both count as lines that still hold a
// secret, so that --mask-strict fails closed; the raw copy keeps the line.
//
// apply is const and may run on several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace cfgsnap::history {

inline constexpr std::size_t kLongestMaskedLine = 4096;

struct MaskRule {
  std::string name;
  std::regex pattern;
  std::string replace;
  std::optional<std::regex> mustNotRemain;
};

struct MaskResult {
  std::string text;
  // 1-based numbers of the lines that still hold a secret after masking.
  std::vector<std::size_t> unmaskedLines;
};

class SecretMask {
 public:
  static std::optional<SecretMask> load(const std::string& path, std::string& error);
  // From the text of a rules file; `origin` names it in the reasons.
  static std::optional<SecretMask> parse(std::string_view text, const std::string& origin,
                                         std::string& error);

  MaskResult apply(std::string_view configuration) const;
  const std::vector<MaskRule>& rules() const { return rules_; }

 private:
  std::vector<MaskRule> rules_;
};

}  // namespace cfgsnap::history
