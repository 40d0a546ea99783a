// packet.h: the TFTP packets (RFC 1350, with the OACK of RFC 2347), their
// bounded reader and their writers.
//
// parsePacket reads one datagram into a Packet. Every read goes through one
// length check against the datagram, so nothing outside it is ever read
// whatever its contents say. A Data packet's payload is a view into the
// datagram and is valid only as long as the datagram's buffer; every other
// field is copied.
//
// The writers size the packet first, allocate once, write, and check that
// the buffer was filled exactly. They take the fields as they are: a string
// holding a NUL octet would not read back the same, and the callers never
// pass one (the names and texts come from a parsed packet or from the
// receiver itself).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cfgsnap::tftp {

// One option of a request or an OACK: name and value as sent; names are
// compared without regard to case by whoever interprets them.
struct Option {
  std::string name;
  std::string value;
  bool operator==(const Option&) const = default;
};

// RRQ or WRQ (RFC 1350 section 5, options RFC 2347).
struct Request {
  bool write = false;
  std::string fileName;
  std::string mode;
  std::vector<Option> options;
  bool operator==(const Request&) const = default;
};

// DATA: block number and up to 65464 octets, viewed in the datagram.
struct Data {
  std::uint16_t block = 0;
  std::span<const std::uint8_t> payload;
  bool operator==(const Data& other) const {
    return block == other.block &&
           std::equal(payload.begin(), payload.end(), other.payload.begin(), other.payload.end());
  }
};

struct Ack {
  std::uint16_t block = 0;
  bool operator==(const Ack&) const = default;
};

struct ErrorPacket {
  std::uint16_t code = 0;
  std::string message;
  bool operator==(const ErrorPacket&) const = default;
};

// OACK: the options the server accepted, at least one (RFC 2347).
struct OptionAck {
  std::vector<Option> options;
  bool operator==(const OptionAck&) const = default;
};

using Packet = std::variant<Request, Data, Ack, ErrorPacket, OptionAck>;

// parsePacket reads one whole datagram. Nothing when the datagram is not a
// well-formed packet: shorter than an opcode; an unknown opcode; a request
// whose file name, mode or any option name or value lacks its terminating
// NUL, an empty mode or option name, or an option name without a value; a
// DATA shorter than its header or longer than the largest block; an ACK of
// any length but four; an ERROR whose text lacks its NUL or has octets after
// it; an OACK without options. Strings are taken octet for octet.
[[nodiscard]] std::optional<Packet> parsePacket(std::span<const std::uint8_t> datagram);

// Writers: the whole packet, exactly as parsePacket reads it back.
std::vector<std::uint8_t> encodeRequest(const Request& request);
std::vector<std::uint8_t> encodeData(std::uint16_t block, std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> encodeAck(std::uint16_t block);
std::vector<std::uint8_t> encodeError(std::uint16_t code, std::string_view message);
std::vector<std::uint8_t> encodeOptionAck(const std::vector<Option>& options);
// encodePacket writes any packet with the writer of its kind.
std::vector<std::uint8_t> encodePacket(const Packet& packet);

}  // namespace cfgsnap::tftp
