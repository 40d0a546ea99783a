// tftp_wire.h: the octets that TFTP puts on the wire (RFC 1350, with the
// option extension of RFC 2347, RFC 2348 and RFC 2349).
//
// Every opcode, error code, option name and fixed limit that the receiver
// reads or writes is named here once; nothing else in src/tftp spells a raw
// wire value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cfgsnap::tftp::wire {

// Opcodes, the first two octets of every packet in network order
// (RFC 1350 section 5; OACK from RFC 2347).
inline constexpr std::uint16_t kReadRequest = 1;
inline constexpr std::uint16_t kWriteRequest = 2;
inline constexpr std::uint16_t kData = 3;
inline constexpr std::uint16_t kAck = 4;
inline constexpr std::uint16_t kError = 5;
inline constexpr std::uint16_t kOptionAck = 6;

// Error codes (RFC 1350 appendix; 8 from RFC 2347).
inline constexpr std::uint16_t kNotDefined = 0;
inline constexpr std::uint16_t kFileNotFound = 1;
inline constexpr std::uint16_t kAccessViolation = 2;
inline constexpr std::uint16_t kDiskFull = 3;
inline constexpr std::uint16_t kIllegalOperation = 4;
inline constexpr std::uint16_t kUnknownTransferId = 5;
inline constexpr std::uint16_t kFileExists = 6;
inline constexpr std::uint16_t kNoSuchUser = 7;
inline constexpr std::uint16_t kOptionRefused = 8;

// Sizes of the fixed fields: opcode, block number, error code.
inline constexpr std::size_t kOpcodeSize = 2;
inline constexpr std::size_t kBlockSize = 2;
inline constexpr std::size_t kErrorCodeSize = 2;
// DATA header: opcode and block number.
inline constexpr std::size_t kDataHeaderSize = kOpcodeSize + kBlockSize;

// Block sizes: 512 without negotiation (RFC 1350), 8..65464 through the
// blksize option (RFC 2348). 65464 octets of data with the 4-octet header
// and the IPv4 and UDP headers make 65500, inside one IP datagram.
inline constexpr std::uint32_t kDefaultBlockSize = 512;
inline constexpr std::uint32_t kMinBlockSize = 8;
inline constexpr std::uint32_t kMaxBlockSize = 65464;
// The largest packet the receiver ever has to take in whole.
inline constexpr std::size_t kMaxPacketSize = kDataHeaderSize + kMaxBlockSize;

// The timeout option's range in seconds (RFC 2349).
inline constexpr std::uint32_t kMinTimeoutSeconds = 1;
inline constexpr std::uint32_t kMaxTimeoutSeconds = 255;

// Option names, compared without regard to case (RFC 2347).
inline constexpr std::string_view kBlockSizeOption = "blksize";
inline constexpr std::string_view kTransferSizeOption = "tsize";
inline constexpr std::string_view kTimeoutOption = "timeout";

// Transfer modes, compared without regard to case (RFC 1350 section 5).
inline constexpr std::string_view kOctetMode = "octet";
inline constexpr std::string_view kNetasciiMode = "netascii";

// Netascii line ends (RFC 764): CR LF is a line end, CR NUL a bare CR.
inline constexpr std::uint8_t kCarriageReturn = 0x0D;
inline constexpr std::uint8_t kLineFeed = 0x0A;
inline constexpr std::uint8_t kNul = 0x00;

// The text of error 3, as clients show it (RFC 1350 appendix).
inline constexpr std::string_view kDiskFullText = "Disk full or allocation exceeded";

}  // namespace cfgsnap::tftp::wire
