/*
 * Parses OpenSSH known_hosts text and judges an offered ssh host key against it, along with the
 * base64 and fingerprint helpers this needs. readKnownHosts loads the file under a size cap.
 * checkHostKey walks it line by line: it splits each line with fields, decodes the key with
 * base64Decode, and asks hostsMatch whether the host field names the server; hostsMatch uses
 * globMatch for plain patterns and hashedMatch for hashed names. hostKeyType and
 * hostKeyFingerprint read the wire-format key blob for checkHostKey and for the push's refusal
 * texts.
 */
#include "history/known_hosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace cfgsnap::history {

namespace {

// Standard base64 alphabet: a character's index is its 6-bit value, so digitOf('A') is 0 and
// digitOf('/') is 63.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digitOf(char c) {
  const std::size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Runs of spaces and tabs separate fields, and leading blanks are skipped, so "  host  ssh-ed25519
// AAAA" gives three fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size()) break;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// Glob with * and ?, as OpenSSH matches host patterns (case-insensitive).
bool globMatch(std::string_view pattern, std::string_view text) {
  // Backtracks to the most recent *: starP and starT remember where it was and how much text it
  // had taken. On a mismatch the star takes one more character and matching resumes after it. For
  // *.lan against db.lan the star takes nothing, then d, then b, and .lan matches the rest.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t starP = std::string_view::npos;
  std::size_t starT = 0;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match an empty rest, so host* matches host.
  return p == pattern.size();
}

// "|1|SALT|HASH": the name's HMAC-SHA1 under SALT equals HASH.
bool hashedMatch(std::string_view entry, std::string_view name) {
  // Skips "|1|"; hostsMatch only calls this for entries that start with it.
  const std::string_view body = entry.substr(3);
  const std::size_t bar = body.find('|');
  if (bar == std::string_view::npos) return false;
  const std::optional<std::string> salt = base64Decode(body.substr(0, bar));
  const std::optional<std::string> hash = base64Decode(body.substr(bar + 1));
  // HMAC-SHA1 yields 20 octets, so a hash of any other length can never match, and the line is
  // treated as not naming the host.
  if (!salt || !hash || hash->size() != 20) return false;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac.data(),
           &length) == nullptr ||
      length != hash->size()) {
    return false;
  }
  return std::memcmp(mac.data(), hash->data(), length) == 0;
}

// Whether HOSTS names `name`: some pattern matches and no negated one does.
bool hostsMatch(std::string_view hosts, std::string_view name) {
  // A hashed entry stands for a single name, so no comma list or negation is parsed for it.
  if (hosts.starts_with("|1|")) return hashedMatch(hosts, name);
  bool matched = false;
  std::size_t at = 0;
  // The <= lets the pattern after the final comma be read; an empty pattern from a trailing or
  // doubled comma is skipped.
  while (at <= hosts.size()) {
    std::size_t comma = hosts.find(',', at);
    if (comma == std::string_view::npos) comma = hosts.size();
    std::string_view pattern = hosts.substr(at, comma - at);
    const bool negated = pattern.starts_with("!");
    if (negated) pattern.remove_prefix(1);
    if (!pattern.empty() && globMatch(pattern, name)) {
      // A negated match excludes the host wherever it stands: with *.lan,!db.lan, db.lan is not
      // named but web.lan is.
      if (negated) return false;
      matched = true;
    }
    at = comma + 1;
  }
  return matched;
}

}  // namespace

// TWE= decodes to Ma: the digits 19, 22 and 4 form the 24-bit word, and its top two octets are
// kept while the one pad drops the third. Empty text gives an empty string.
std::optional<std::string> base64Decode(std::string_view text) {
  // Only padded base64 is taken: the length must be a whole number of four-character groups.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::array<int, 4> digits{};
    int padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      // Padding is allowed only in the last group and only in its last two places; a digit after a
      // pad, as in TW=E, is refused.
      if (c == '=' && last && i >= 2) {
        ++padding;
        digits[i] = 0;
        continue;
      }
      if (padding != 0) return std::nullopt;
      digits[i] = digitOf(c);
      if (digits[i] < 0) return std::nullopt;
    }
    const auto word = static_cast<std::uint32_t>(digits[0] << 18 | digits[1] << 12 |
                                                 digits[2] << 6 | digits[3]);
    out += static_cast<char>(word >> 16 & 0xff);
    if (padding < 2) out += static_cast<char>(word >> 8 & 0xff);
    if (padding < 1) out += static_cast<char>(word & 0xff);
  }
  return out;
}

// Each three octets become four characters; a tail of one or two octets is padded with == or =.
std::string base64Encode(std::span<const std::uint8_t> octets) {
  std::string out;
  for (std::size_t at = 0; at < octets.size(); at += 3) {
    const std::size_t left = octets.size() - at;
    std::uint32_t word = static_cast<std::uint32_t>(octets[at]) << 16;
    if (left > 1) word |= static_cast<std::uint32_t>(octets[at + 1]) << 8;
    if (left > 2) word |= octets[at + 2];
    out += kAlphabet[word >> 18 & 63];
    out += kAlphabet[word >> 12 & 63];
    out += left > 1 ? kAlphabet[word >> 6 & 63] : '=';
    out += left > 2 ? kAlphabet[word & 63] : '=';
  }
  return out;
}

std::string hostKeyType(std::span<const std::uint8_t> key) {
  // The blob starts with a big-endian 32-bit length and that many name octets: 00 00 00 0b
  // followed by ssh-ed25519 gives ssh-ed25519.
  if (key.size() < 4) return {};
  const std::uint32_t length = static_cast<std::uint32_t>(key[0]) << 24 |
                               static_cast<std::uint32_t>(key[1]) << 16 |
                               static_cast<std::uint32_t>(key[2]) << 8 | key[3];
  // After the size check, size - 4 cannot underflow; a length that runs past the blob gives empty.
  if (length > key.size() - 4) return {};
  return std::string(reinterpret_cast<const char*>(key.data()) + 4, length);
}

std::string hostKeyFingerprint(std::span<const std::uint8_t> key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return "SHA256:?";
  }
  // A 32-octet SHA-256 digest encodes to 44 characters ending in one =, which ssh leaves off,
  // giving 43.
  std::string text = base64Encode(std::span(digest.data(), length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

HostKeyVerdict checkHostKey(std::string_view knownHosts, std::string_view host, std::uint16_t port,
                            std::span<const std::uint8_t> key) {
  // known_hosts names a server on another port as "[HOST]:PORT".
  // Appended piece by piece: GCC 12 at -O3 misreports a one-character
  // literal added before a string as an overlapping copy.
  std::string name;
  // Port 22 uses the bare host; port 2222 gives [host]:2222, which is both what plain lines spell
  // out and what a hashed line's HMAC covers.
  if (port == 22) {
    name = host;
  } else {
    name.reserve(host.size() + 8);
    name.push_back('[');
    name.append(host);
    name.append("]:");
    name.append(std::to_string(port));
  }
  // The offered key is viewed as bytes so it compares directly with the decoded base64 field.
  const std::string_view offered(reinterpret_cast<const char*>(key.data()), key.size());
  const std::string offeredType = hostKeyType(key);
  bool named = false;
  bool known = false;
  std::size_t at = 0;
  while (at < knownHosts.size()) {
    std::size_t end = knownHosts.find('\n', at);
    if (end == std::string_view::npos) end = knownHosts.size();
    std::string_view line = knownHosts.substr(at, end - at);
    at = end + 1;
    // A carriage return before the newline is dropped, so files with CRLF line ends read the same.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> parts = fields(line);
    if (parts.empty() || parts[0].starts_with("#")) continue;
    std::string_view marker;
    // A leading @ field is a marker; it is removed so the remaining fields line up as HOSTS,
    // KEYTYPE and BASE64.
    if (parts[0].starts_with("@")) {
      marker = parts[0];
      parts.erase(parts.begin());
    }
    if (parts.size() < 3 || marker == "@cert-authority") continue;
    const std::optional<std::string> blob = base64Decode(parts[2]);
    if (!blob) continue;
    // A line holds the offered key only when both its blob and its type field agree.
    const bool same = *blob == offered && parts[1] == offeredType;
    // A revoked key is refused for every host.
    if (marker == "@revoked") {
      if (same) return HostKeyVerdict::kRevoked;
      continue;
    }
    // Lines with any other marker are skipped. A line that names the host sets named even if its
    // key differs, which turns a missing match into kChanged instead of kUnknown.
    if (!marker.empty() || !hostsMatch(parts[0], name)) continue;
    named = true;
    // The scan goes on after a match, so a @revoked line further down still wins.
    if (same) known = true;
  }
  if (known) return HostKeyVerdict::kKnown;
  return named ? HostKeyVerdict::kChanged : HostKeyVerdict::kUnknown;
}

std::optional<std::string> readKnownHosts(const std::string& path, std::string& error) {
  // O_CLOEXEC keeps the descriptor out of any program started while it is open.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  ssize_t got = 0;
  // Reading stops once more than the limit has arrived, so at most the limit plus one 64 KiB
  // buffer is held before the size check below refuses the file. A read of 0 is end of file.
  while (text.size() <= kKnownHostsLimit && (got = ::read(descriptor, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // errno is saved before close, which may overwrite it.
  const int readError = errno;
  ::close(descriptor);
  if (got < 0) {
    error = "cannot read " + path + ": " + std::strerror(readError);
    return std::nullopt;
  }
  if (text.size() > kKnownHostsLimit) {
    error = path + " is larger than " + std::to_string(kKnownHostsLimit) + " octets";
    return std::nullopt;
  }
  return text;
}

}  // namespace cfgsnap::history
