#include "fleet/inventory.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include "tftp/file_sink.h"

namespace cfgsnap::fleet {

namespace {

constexpr std::string_view kDefaultFileName = "{agent}.cfg";
// The run lock's file in DIR (see run_lock.h).
constexpr std::string_view kRunLockName = ".cfgsnap-fleet.lock";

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

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether a leaf has the shape of the receiver's temporary names ("." LEAF
// ".part-" and twelve hexadecimal digits): the receiver, and a later run
// cleaning up after a killed one, take such a file for a leftover.
bool looksLikeTemporary(std::string_view leaf) {
  constexpr std::string_view kPart = ".part-";
  constexpr std::size_t kDigits = 12;
  if (leaf.size() < 1 + kPart.size() + kDigits || leaf.front() != '.') return false;
  const std::string_view digits = leaf.substr(leaf.size() - kDigits);
  if (!std::all_of(digits.begin(), digits.end(), isHexDigit)) return false;
  return leaf.substr(leaf.size() - kDigits - kPart.size(), kPart.size()) == kPart;
}

struct FileLine {
  std::string fileName;  // As written, for the refusal.
  std::size_t line = 0;
};

// The directories a name needs: "a/b/c" needs "a" and "a/b".
std::vector<std::string_view> directoriesOf(std::string_view name) {
  std::vector<std::string_view> needed;
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos;
       slash = name.find('/', slash + 1)) {
    needed.push_back(name.substr(0, slash));
  }
  return needed;
}

// Why a name clashes with a file or directory of an earlier line in one
// DIR: one name as a file and as a directory ("a" and "a/b"), or two names
// that differ only in case. Case is ignored on every platform: a directory
// kept on a system that ignores case (or its history checked out there)
// would keep only one of the two.
std::string collision(const std::string& name, const std::map<std::string, FileLine>& files,
                      const std::map<std::string, FileLine>& directories) {
  const std::string folded = foldCase(name);
  if (const auto same = files.find(folded); same != files.end() && same->second.fileName != name) {
    return "file name " + name + " is also the file of line " + std::to_string(same->second.line) +
           " when case is ignored (" + same->second.fileName + ")";
  }
  if (const auto directory = directories.find(folded); directory != directories.end()) {
    return "file name " + name + " is a directory of the file of line " +
           std::to_string(directory->second.line) + " (" + directory->second.fileName + ")";
  }
  for (const std::string_view needed : directoriesOf(name)) {
    if (const auto file = files.find(foldCase(needed)); file != files.end()) {
      return "file name " + name + " needs a directory " + std::string(needed) +
             ", which is the file of line " + std::to_string(file->second.line);
    }
  }
  return {};
}

void addReceivedFile(const std::string& name, std::size_t line,
                     std::map<std::string, FileLine>& files,
                     std::map<std::string, FileLine>& directories) {
  files.emplace(foldCase(name), FileLine{name, line});
  for (const std::string_view needed : directoriesOf(name)) {
    directories.emplace(foldCase(needed), FileLine{name, line});
  }
}

// Why the fleet's own receiver could not, or must not, keep a file of this
// name in DIR; empty when it can. The name is known to be printable.
std::string receivedNameProblem(const std::string& name) {
  std::string reason;
  if (!tftp::isSafeFileName(name, reason)) {
    return "file name " + name + " cannot be received: " + reason;
  }
#ifdef _WIN32
  if (!tftp::isSafeWindowsFileName(name, reason)) {
    return "file name " + name + " cannot be received: " + reason;
  }
#endif
  const std::vector<std::string_view> components = tftp::fileNameComponents(name);
  for (const std::string_view component : components) {
    // Case folded: git on a system that ignores case takes ".GIT" for its
    // own.
    if (foldCase(component) == ".git") {
      return "file name " + name + " would be written into the git repository's .git";
    }
  }
  if (looksLikeTemporary(components.back())) {
    return "file name " + name + " has the form of the receiver's temporary files";
  }
  if (foldCase(name) == kRunLockName) return "file name " + name + " is the run lock's file";
  return {};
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
                               std::string_view dateText, bool receiving,
                               const ProfileSet* profiles) {
  std::vector<InventoryEntry> entries;
  InventoryErrors errors;
  std::map<std::string, std::size_t> agentLines;
  std::map<std::string, std::size_t> fileLines;
  // When receiving: the files and the directories they need in DIR, case
  // folded, each with the line of its first file.
  std::map<std::string, FileLine> receivedFiles;
  std::map<std::string, FileLine> directories;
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
    const bool namesProfile = community.starts_with('@');
    std::string_view profile;
    if (namesProfile) {
      profile = community.substr(1);
      if (reason.empty()) reason = checkTextField("profile name", profile, kMaxProfileNameLength);
      if (reason.empty() && profile.empty()) reason = "@ names no profile";
      if (reason.empty() && profiles == nullptr) {
        reason = "profile " + std::string(profile) + " named, but no --profiles file was given";
      }
      if (reason.empty() && !profiles->contains(profile)) {
        reason = "unknown profile " + std::string(profile);
      }
    } else if (reason.empty()) {
      reason = checkTextField("community", community, kMaxCommunityLength);
    }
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
    if (receiving) {
      reason = receivedNameProblem(*fileName);
      if (reason.empty()) reason = collision(*fileName, receivedFiles, directories);
      if (!reason.empty()) {
        refuse(reason);
        continue;
      }
    }
    // Two switches saving under one name would overwrite each other's
    // configuration on the server.
    const auto [fileAt, newFile] = fileLines.emplace(*fileName, lineNumber);
    if (!newFile) {
      refuse("file name " + *fileName + " is also the file of line " +
             std::to_string(fileAt->second));
      continue;
    }
    if (receiving) addReceivedFile(*fileName, lineNumber, receivedFiles, directories);
    entries.push_back({std::string(agent), namesProfile ? std::string() : std::string(community),
                       std::string(profile), std::move(*fileName), lineNumber});
  }
  if (errors.messages.empty() && entries.empty()) {
    errors.messages.push_back(std::string(sourceName) + ": no switch in the inventory");
  }
  if (!errors.messages.empty()) return errors;
  return entries;
}

}  // namespace cfgsnap::fleet
