// known_hosts.h: checkHostKey, the judgement of an ssh server's host key
// against an OpenSSH known_hosts file, for the push of the history over ssh.
//
// A line is "[MARKER] HOSTS KEYTYPE BASE64 [COMMENT]". HOSTS is a comma-
// separated list of patterns: a plain name or address, "[HOST]:PORT" for a
// port other than 22, the wildcards * and ?, a leading ! that excludes, or
// one hashed name "|1|SALT|HASH" (HMAC-SHA1 of the name under the salt, both
// base64). The server's key is given as the raw blob of RFC 4253 section
// 6.6 (string key type, then the key's fields), which is what the base64
// field holds decoded.
//
// The verdict: kKnown when a line for the host holds exactly this key;
// kRevoked when a "@revoked" line (for any host) holds it, whatever else
// matches; kChanged when lines for the host exist but none holds this key
// (another key, or only keys of other types); kUnknown when no line names
// the host. "@cert-authority" lines are skipped: host certificates are not
// taken. Lines that cannot be read (bad base64, missing fields) are skipped
// as OpenSSH skips them. Only kKnown lets a push go on.
//
// readKnownHosts reads the file, at most kKnownHostsLimit octets; nothing
// and the reason in `error` when it cannot be read or is larger. Nothing
// here keeps the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cfgsnap::history {

enum class HostKeyVerdict { kKnown, kUnknown, kChanged, kRevoked };

inline constexpr std::size_t kKnownHostsLimit = 16u << 20;

HostKeyVerdict checkHostKey(std::string_view knownHosts, std::string_view host, std::uint16_t port,
                            std::span<const std::uint8_t> key);

std::optional<std::string> readKnownHosts(const std::string& path, std::string& error);

// The key's type name, the first field of its blob; empty when the blob is
// too short to hold one.
std::string hostKeyType(std::span<const std::uint8_t> key);

// The key's fingerprint as ssh prints it: "SHA256:" and the unpadded base64
// of the blob's SHA-256.
std::string hostKeyFingerprint(std::span<const std::uint8_t> key);

// base64Decode: RFC 4648 base64 with padding; nothing for anything else.
std::optional<std::string> base64Decode(std::string_view text);
std::string base64Encode(std::span<const std::uint8_t> octets);

}  // namespace cfgsnap::history
