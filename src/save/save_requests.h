// save_requests.h: the two requests of the configuration save, and the
// objects and numbers of the switch's TFTP group they carry.
//
// encodeSetRequest gives the SNMPv1 SetRequest (request-id 123) that writes
// the switch's TFTP host, file, module (1) and action (3, copy the
// configuration up) objects, in that order; encodePoll gives the GetRequest
// (request-id 234) for the TFTP result object, its value NULL. Both carry
// the order's community. Texts go on the wire as they are, each cut to the
// 65535 octets a value can hold. Nothing fails but memory; the caller owns
// the octets.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace cfgsnap::save {

struct SaveOrder;

// The switch's TFTP group, instance 0 of each object.
inline constexpr std::string_view kTftpHostOid = "1.3.6.1.4.1.9.5.1.5.1.0";
inline constexpr std::string_view kTftpFileOid = "1.3.6.1.4.1.9.5.1.5.2.0";
inline constexpr std::string_view kTftpModuleOid = "1.3.6.1.4.1.9.5.1.5.3.0";
inline constexpr std::string_view kTftpActionOid = "1.3.6.1.4.1.9.5.1.5.4.0";
inline constexpr std::string_view kTftpResultOid = "1.3.6.1.4.1.9.5.1.5.5.0";

inline constexpr std::int32_t kModuleValue = 1;
inline constexpr std::int32_t kActionCopyUp = 3;
inline constexpr std::int32_t kSetRequestId = 123;
inline constexpr std::int32_t kPollRequestId = 234;

std::vector<std::uint8_t> encodeSetRequest(const SaveOrder& order);
std::vector<std::uint8_t> encodePoll(std::string_view community);

}  // namespace cfgsnap::save
