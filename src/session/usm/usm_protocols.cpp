/*
 * Turns profile text into the USM protocol enums and gives each authentication protocol its sizes
 * and hash name, all by exact string comparison or a switch over the enum.
 */
#include "session/usm/usm_protocols.h"

namespace cfgsnap::session::usm {

std::optional<AuthProtocol> authProtocolNamed(std::string_view name) {
  if (name == "none") return AuthProtocol::kNone;
  // Names match exactly and by case, so "MD5" or "sha1" give nothing.
  if (name == "md5") return AuthProtocol::kMd5;
  if (name == "sha") return AuthProtocol::kSha1;
  if (name == "sha224") return AuthProtocol::kSha224;
  if (name == "sha256") return AuthProtocol::kSha256;
  if (name == "sha384") return AuthProtocol::kSha384;
  if (name == "sha512") return AuthProtocol::kSha512;
  return std::nullopt;
}

std::optional<PrivProtocol> privProtocolNamed(std::string_view name) {
  if (name == "none") return PrivProtocol::kNone;
  if (name == "des") return PrivProtocol::kDes;
  if (name == "aes128") return PrivProtocol::kAes128;
  return std::nullopt;
}

std::size_t digestSize(AuthProtocol protocol) {
  switch (protocol) {
    case AuthProtocol::kNone: return 0;
    // MD5 and SHA-1 both carry 12 octets (their 96-bit truncations), although their keys are 16
    // and 20 octets.
    case AuthProtocol::kMd5:
    case AuthProtocol::kSha1: return 12;
    case AuthProtocol::kSha224: return 16;
    case AuthProtocol::kSha256: return 24;
    case AuthProtocol::kSha384: return 32;
    case AuthProtocol::kSha512: return 48;
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it is
  // answered like kNone.
  return 0;
}

std::size_t keySize(AuthProtocol protocol) {
  switch (protocol) {
    case AuthProtocol::kNone: return 0;
    case AuthProtocol::kMd5: return 16;
    case AuthProtocol::kSha1: return 20;
    case AuthProtocol::kSha224: return 28;
    case AuthProtocol::kSha256: return 32;
    case AuthProtocol::kSha384: return 48;
    case AuthProtocol::kSha512: return 64;
  }
  return 0;
}

const char* digestName(AuthProtocol protocol) {
  switch (protocol) {
    case AuthProtocol::kNone: return nullptr;
    case AuthProtocol::kMd5: return "MD5";
    case AuthProtocol::kSha1: return "SHA1";
    case AuthProtocol::kSha224: return "SHA2-224";
    case AuthProtocol::kSha256: return "SHA2-256";
    case AuthProtocol::kSha384: return "SHA2-384";
    case AuthProtocol::kSha512: return "SHA2-512";
  }
  return nullptr;
}

}  // namespace cfgsnap::session::usm
