/*
 * Loads secret-masking rules from a TOML file and applies them line by line to a configuration's
 * text. load reads at most a megabyte and hands the text to parse, which turns each top-level
 * table into a MaskRule with a compiled pattern, a replacement and an optional must-not-remain
 * check; unknown keys and bad patterns are refused. apply splits the text into lines, masks each
 * with maskLine and checks the result with stillSecret. The output keeps each line's own ending,
 * and it lists the 1-based numbers of lines that were replaced by a marker or still match a
 * must-not-remain pattern.
 */
#include "history/secret_mask.h"

#include <fstream>
#include <set>
#include <sstream>
#include <toml++/toml.h>

namespace cfgsnap::history {

namespace {

constexpr std::size_t kLargestRulesFile = 1024 * 1024;

// Turns a regex syntax error into error text naming the rule and field, so parse can stop at the
// first bad pattern.
std::optional<std::regex> compile(const std::string& text, const std::string& where,
                                  std::string& error) {
  try {
    return std::regex(text, std::regex::ECMAScript);
  } catch (const std::regex_error& failure) {
    error = where + ": not a regular expression: " + failure.what();
    return std::nullopt;
  }
}

// Masks one line (without its line end); false when the line could not be
// matched safely and was replaced by the marker.
bool maskLine(const std::vector<MaskRule>& rules, std::string& line) {
  // Lines over kLongestMaskedLine never reach the regex engine; the marker records only their
  // length, never their content.
  if (line.size() > kLongestMaskedLine) {
    line = "<line of " + std::to_string(line.size()) + " octets not kept: longer than " +
           std::to_string(kLongestMaskedLine) + ">";
    return false;
  }
  try {
    // Rules run in order, each on the previous rule's output. std::regex may throw regex_error
    // while matching, for instance when a match is too complex; the whole line is then replaced
    // rather than kept half-masked.
    for (const MaskRule& rule : rules) line = std::regex_replace(line, rule.pattern, rule.replace);
  } catch (const std::regex_error&) {
    line = "<line not kept: too complex to mask>";
    return false;
  }
  return true;
}

// A pattern that throws while searching counts as a secret that remains.
bool stillSecret(const std::vector<MaskRule>& rules, const std::string& line) {
  try {
    for (const MaskRule& rule : rules) {
      if (rule.mustNotRemain && std::regex_search(line, *rule.mustNotRemain)) return true;
    }
  } catch (const std::regex_error&) {
    return true;
  }
  return false;
}

}  // namespace

std::optional<SecretMask> SecretMask::load(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read mask rules " + path;
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  // The last short read fails but gcount still holds its octets, so the loop also runs while
  // gcount is positive. The size check stops reading as soon as the text passes a megabyte.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kLargestRulesFile) {
      error = "mask rules " + path + " are larger than a megabyte";
      return std::nullopt;
    }
  }
  return parse(text, path, error);
}

std::optional<SecretMask> SecretMask::parse(std::string_view text, const std::string& origin,
                                            std::string& error) {
  toml::table table;
  try {
    table = toml::parse(text, origin);
  } catch (const toml::parse_error& failure) {
    std::ostringstream where;
    where << failure.source().begin;
    error = "mask rules " + origin + " (" + where.str() + "): " +
            std::string(failure.description());
    return std::nullopt;
  }
  SecretMask mask;
  // Keys a rule table may hold; any other key is an error, so a misspelled must-not-remain cannot
  // be ignored without notice.
  const std::set<std::string> known = {"pattern", "replace", "must-not-remain"};
  for (const auto& [key, value] : table) {
    const std::string name(key.str());
    const std::string where = "mask rules " + origin + ", rule " + name;
    const toml::table* rule = value.as_table();
    if (rule == nullptr) {
      error = where + ": not a table of pattern, replace and must-not-remain";
      return std::nullopt;
    }
    for (const auto& [field, ignored] : *rule) {
      if (!known.contains(std::string(field.str()))) {
        error = where + ": unknown key " + std::string(field.str());
        return std::nullopt;
      }
    }
    const std::optional<std::string> pattern = (*rule)["pattern"].value<std::string>();
    // An empty pattern matches at every position, so it is refused like a missing one.
    if (!pattern || pattern->empty()) {
      error = where + ": no pattern";
      return std::nullopt;
    }
    const auto replace = (*rule)["replace"];
    if (replace && !replace.is_string()) {
      error = where + ": replace is not a string";
      return std::nullopt;
    }
    MaskRule made;
    made.name = name;
    std::optional<std::regex> compiled = compile(*pattern, where + ", pattern", error);
    if (!compiled) return std::nullopt;
    made.pattern = std::move(*compiled);
    // replace defaults to empty, which deletes what the pattern matched. With ECMAScript format
    // rules, $1 and $& in it refer to parts of the match.
    made.replace = replace.value_or(std::string());
    if (const auto remain = (*rule)["must-not-remain"]; remain) {
      const std::optional<std::string> remainText = remain.value<std::string>();
      if (!remainText || remainText->empty()) {
        error = where + ": must-not-remain is not a pattern";
        return std::nullopt;
      }
      made.mustNotRemain = compile(*remainText, where + ", must-not-remain", error);
      if (!made.mustNotRemain) return std::nullopt;
    }
    // Rules are kept in the table's iteration order, and apply runs them in that order.
    mask.rules_.push_back(std::move(made));
  }
  return mask;
}

MaskResult SecretMask::apply(std::string_view configuration) const {
  MaskResult result;
  result.text.reserve(configuration.size());
  // Line numbers start at 1.
  std::size_t number = 0;
  while (!configuration.empty()) {
    ++number;
    const std::size_t end = configuration.find('\n');
    std::string_view whole =
        end == std::string_view::npos ? configuration : configuration.substr(0, end + 1);
    configuration.remove_prefix(whole.size());
    std::string_view ending;
    if (whole.ends_with("\r\n")) {
      ending = whole.substr(whole.size() - 2);
    } else if (whole.ends_with("\n")) {
      ending = whole.substr(whole.size() - 1);
    }
    std::string line(whole.substr(0, whole.size() - ending.size()));
    const bool safe = maskLine(rules_, line);
    // A masked line that still matches a must-not-remain pattern stays in the text, but its number
    // is reported.
    if (!safe || stillSecret(rules_, line)) result.unmaskedLines.push_back(number);
    result.text += line;
    result.text += ending;
  }
  return result;
}

}  // namespace cfgsnap::history
