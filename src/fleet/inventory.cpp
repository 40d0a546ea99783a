#include "fleet/inventory.h"

#include <cstdint>
#include <map>
#include <optional>

namespace cfgsnap::fleet {

namespace {

constexpr std::string_view kDefaultFileName = "{agent}.cfg";

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool isControl(char c) {
  const auto octet = static_cast<std::uint8_t>(c);
  return octet < 0x20 || octet == 0x7F;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && isBlank(line[at])) ++at;
    const std::size_t begin = at;
    while (at < line.size() && !isBlank(line[at])) ++at;
    if (at > begin) fields.push_back(line.substr(begin, at - begin));
  }
  return fields;
}

// Host names compare without regard to case, so "SW1" and "sw1" are one
// switch.
std::string foldCase(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// Replaces the placeholders; nothing, with the reason, for an unknown one.
std::optional<std::string> expandFileName(std::string_view pattern, std::string_view agent,
                                          std::string_view date, std::string& reason) {
  std::string expanded;
  std::size_t at = 0;
  while (at < pattern.size()) {
    const std::size_t open = pattern.find('{', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = pattern.find('}', open);
    if (close == std::string_view::npos) break;
    expanded.append(pattern.substr(at, open - at));
    const std::string_view name = pattern.substr(open + 1, close - open - 1);
    if (name == "agent") {
      expanded.append(agent);
    } else if (name == "date") {
      expanded.append(date);
    } else {
      reason = "unknown placeholder {" + std::string(name) + "} in the file name";
      return std::nullopt;
    }
    at = close + 1;
  }
  expanded.append(pattern.substr(at));
  return expanded;
}

}  // namespace

std::string checkTextField(std::string_view what, std::string_view text, std::size_t maxLength) {
  for (const char c : text) {
    if (isControl(c)) return std::string(what) + " holds a control character";
  }
  if (text.size() > maxLength) {
    return std::string(what) + " is over " + std::to_string(maxLength) + " characters (" +
           std::to_string(text.size()) + ")";
  }
  return {};
}

InventoryResult parseInventory(std::string_view text, std::string_view sourceName,
                               std::string_view dateText) {
  std::vector<InventoryEntry> entries;
  InventoryErrors errors;
  std::map<std::string, std::size_t> agentLines;
  std::map<std::string, std::size_t> fileLines;
  std::size_t lineNumber = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const auto refuse = [&](const std::string& reason) {
      errors.messages.push_back(std::string(sourceName) + ":" + std::to_string(lineNumber) + ": " +
                                reason);
    };
    const std::vector<std::string_view> fields = splitFields(line);
    if (fields.empty() || fields.front().front() == '#') continue;
    if (fields.size() < 2 || fields.size() > 3) {
      refuse("expected AGENT COMMUNITY [FILENAME], found " + std::to_string(fields.size()) +
             (fields.size() == 1 ? " field" : " fields"));
      continue;
    }
    const std::string_view agent = fields[0];
    const std::string_view community = fields[1];
    // The community is a secret: refusals never quote it, and quote the
    // other fields only once they are known to be printable.
    std::string reason = checkTextField("agent", agent, kMaxAgentLength);
    if (reason.empty()) reason = checkTextField("community", community, kMaxCommunityLength);
    const std::string_view pattern = fields.size() == 3 ? fields[2] : kDefaultFileName;
    if (reason.empty()) reason = checkTextField("file name", pattern, SIZE_MAX);
    std::optional<std::string> fileName;
    if (reason.empty()) fileName = expandFileName(pattern, agent, dateText, reason);
    if (fileName && reason.empty()) {
      reason = checkTextField("file name " + *fileName, *fileName, kMaxFileNameLength);
    }
    if (!reason.empty()) {
      refuse(reason);
      continue;
    }
    const auto [agentAt, newAgent] = agentLines.emplace(foldCase(agent), lineNumber);
    if (!newAgent) {
      refuse("duplicate agent " + std::string(agent) + " (first on line " +
             std::to_string(agentAt->second) + ")");
      continue;
    }
    // Two switches saving under one name would overwrite each other's
    // configuration on the server.
    const auto [fileAt, newFile] = fileLines.emplace(*fileName, lineNumber);
    if (!newFile) {
      refuse("file name " + *fileName + " is also the file of line " +
             std::to_string(fileAt->second));
      continue;
    }
    entries.push_back(
        {std::string(agent), std::string(community), std::move(*fileName), lineNumber});
  }
  if (errors.messages.empty() && entries.empty()) {
    errors.messages.push_back(std::string(sourceName) + ": no switch in the inventory");
  }
  if (!errors.messages.empty()) return errors;
  return entries;
}

}  // namespace cfgsnap::fleet
