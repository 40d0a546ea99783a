// Tests of the TFTP packet reader and writers: valid packets of every kind
// read field by field and written back octet for octet; each class of
// malformed datagram refused, row by row.
#include "tftp/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace cfgsnap::tftp {
namespace {

using Octets = std::vector<std::uint8_t>;

// Octets from text where "\0" etc. are spelled out by the caller.
Octets bytes(std::string_view text) {
  // Each character of the view becomes one octet, embedded NULs included; the literals carry the
  // sv suffix so that their NULs are kept instead of ending the text at the first one.
  return Octets(text.begin(), text.end());
}

// Takes the left side by value and appends the right, so chains such as op(0, 2) + bytes(...)
// build a datagram from left to right without altering the caller's operands.
Octets operator+(Octets a, const Octets& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The two opcode octets in wire order, high octet first: op(0, 3) is opcode 3, and op(1, 2) is
// opcode 0x0102.
Octets op(std::uint8_t high, std::uint8_t low) {
  return {high, low};
}

using namespace std::string_view_literals;

// One packet that must both parse to `expected` and encode back to exactly `datagram`.
struct ValidRow {
  const char* comment;
  Octets datagram;
  Packet expected;
};

TEST(TftpPacket, ValidPacketsReadAndWriteBack) {
  // NUL, 0xFF, CR and LF all have to come back unchanged, so the DATA row shows that the payload
  // is carried as raw octets.
  const Octets payload = {0x00, 0xFF, 0x0D, 0x0A, 0x00};
  // Spellings such as "\0001428" use the three-digit octal escape \000 so that the next digit is
  // not taken into the escape: "\01428" would be the octet 014 followed by "28".
  const std::vector<ValidRow> rows = {
      {"WRQ without options", op(0, 2) + bytes("sw1.cfg\0octet\0"sv),
       Request{true, "sw1.cfg", "octet", {}}},
      {"RRQ", op(0, 1) + bytes("a\0netascii\0"sv), Request{false, "a", "netascii", {}}},
      {"WRQ with options in any case, value kept as text",
       op(0, 2) + bytes("dir/x.cfg\0OCTET\0blksize\0001428\0TSize\000123\0timeout\0x\0"sv),
       Request{
           true, "dir/x.cfg", "OCTET", {{"blksize", "1428"}, {"TSize", "123"}, {"timeout", "x"}}}},
      {"WRQ with an empty file name: the sink refuses it, not the reader",
       op(0, 2) + bytes("\0octet\0"sv), Request{true, "", "octet", {}}},
      {"option with an empty value", op(0, 2) + bytes("f\0octet\0tsize\0\0"sv),
       Request{true, "f", "octet", {{"tsize", ""}}}},
      {"DATA with payload", op(0, 3) + Octets{0x12, 0x34} + payload, Data{0x1234, payload}},
      {"DATA empty: the last block of a file of whole blocks", op(0, 3) + Octets{0xFF, 0xFF},
       Data{0xFFFF, {}}},
      {"ACK 0", op(0, 4) + Octets{0, 0}, Ack{0}},
      {"ACK 65535", op(0, 4) + Octets{0xFF, 0xFF}, Ack{65535}},
      {"ERROR with text", op(0, 5) + Octets{0, 3} + bytes("Disk full\0"sv),
       ErrorPacket{3, "Disk full"}},
      {"ERROR with empty text", op(0, 5) + Octets{0, 0} + bytes("\0"sv), ErrorPacket{0, ""}},
      {"OACK", op(0, 6) + bytes("blksize\08192\0"sv), OptionAck{{{"blksize", "8192"}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.comment);
    const auto packet = parsePacket(row.datagram);
    ASSERT_TRUE(packet.has_value());
    // The whole variant is compared, so every field counts, including the option order and the
    // case of the mode and option names.
    EXPECT_EQ(*packet, row.expected);
    // Writing the parsed packet back must reproduce the datagram octet for octet, so the case of
    // OCTET and TSize has to survive the round trip.
    EXPECT_EQ(encodePacket(*packet), row.datagram);
  }
}

TEST(TftpPacket, LargestDataBlockIsRead) {
  // A four-octet header plus 65464 payload octets, 65468 in all; the malformed tests below refuse
  // a payload one octet longer.
  const Octets datagram = op(0, 3) + Octets{0, 1} + Octets(65464, 0xAB);
  const auto packet = parsePacket(datagram);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(std::get<Data>(*packet).payload.size(), 65464u);
}

TEST(TftpPacket, DataPayloadViewsTheDatagram) {
  const Octets datagram = op(0, 3) + Octets{0, 7, 'x', 'y'};
  const auto packet = parsePacket(datagram);
  ASSERT_TRUE(packet.has_value());
  // The payload points into the datagram, four octets past its start, and not into a copy, so a
  // parsed Data is valid only while its datagram lives.
  EXPECT_EQ(std::get<Data>(*packet).payload.data(), datagram.data() + 4);
}

struct MalformedRow {
  const char* comment;
  Octets datagram;
};

// Each row gets its own trace, so a failure names the row; a refusal is an empty optional, and no
// error detail is checked.
void expectRefused(const std::vector<MalformedRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.comment);
    EXPECT_FALSE(parsePacket(row.datagram).has_value());
  }
}

TEST(TftpPacketMalformed, TooShortForAnOpcode) {
  // Two octets are needed before any opcode can be read.
  expectRefused({{"empty datagram", {}}, {"one octet", {0}}});
}

TEST(TftpPacketMalformed, UnknownOpcode) {
  // Opcode 0 and any opcode above 6 are refused, whatever follows them.
  expectRefused({{"opcode 0", op(0, 0) + Octets{0, 0}},
                 {"opcode 7", op(0, 7) + bytes("a\0b\0"sv)},
                 {"opcode 0x0102", op(1, 2) + bytes("a\0octet\0"sv)}});
}

TEST(TftpPacketMalformed, RequestStringsWithoutTheirNul) {
  // Each request string must end in its own NUL; a string that runs to the end of the datagram is
  // refused even when the rest would be valid.
  expectRefused({{"file name runs to the end", op(0, 2) + bytes("sw1.cfg"sv)},
                 {"mode missing", op(0, 2) + bytes("sw1.cfg\0"sv)},
                 {"mode runs to the end", op(0, 2) + bytes("sw1.cfg\0octet"sv)},
                 {"option name runs to the end", op(0, 2) + bytes("f\0octet\0blksize"sv)},
                 {"option value runs to the end", op(0, 2) + bytes("f\0octet\0blksize\0001428"sv)},
                 {"nothing after the opcode", op(0, 1)}});
}

TEST(TftpPacketMalformed, RequestEmptyModeOrOptionName) {
  // An empty mode or option name is refused, although the valid rows show that an empty file name
  // and an empty option value are read.
  expectRefused({{"empty mode", op(0, 2) + bytes("f\0\0"sv)},
                 {"empty option name", op(0, 2) + bytes("f\0octet\0\0x\0"sv)}});
}

TEST(TftpPacketMalformed, RequestOptionNameWithoutValue) {
  // Options come in name and value pairs; a name with no value after it is refused, also when an
  // earlier pair was whole.
  expectRefused(
      {{"name, NUL, end", op(0, 2) + bytes("f\0octet\0blksize\0"sv)},
       {"second option lacks its value", op(0, 2) + bytes("f\0octet\0tsize\0001\0timeout\0"sv)}});
}

TEST(TftpPacketMalformed, DataShorterThanItsHeaderOrLongerThanTheLargestBlock) {
  // DATA needs both block-number octets, and a payload of 65465 octets is one more than the
  // largest one accepted.
  expectRefused({{"opcode only", op(0, 3)},
                 {"half a block number", op(0, 3) + Octets{0}},
                 {"65465 octets of payload", op(0, 3) + Octets{0, 1} + Octets(65465, 0)}});
}

TEST(TftpPacketMalformed, AckOfAnyLengthButFour) {
  // An ACK must be exactly four octets long; anything shorter or longer is refused.
  expectRefused({{"no block number", op(0, 4)},
                 {"half a block number", op(0, 4) + Octets{0}},
                 {"a trailing octet", op(0, 4) + Octets{0, 1, 0}}});
}

TEST(TftpPacketMalformed, ErrorTextWithoutNulOrWithTrailingOctets) {
  // The text of an ERROR must end with a NUL that is the datagram's last octet.
  expectRefused({{"no code", op(0, 5)},
                 {"code, no text", op(0, 5) + Octets{0, 1}},
                 {"text runs to the end", op(0, 5) + Octets{0, 1} + bytes("oops"sv)},
                 {"octets after the NUL", op(0, 5) + Octets{0, 1} + bytes("oops\0x"sv)}});
}

TEST(TftpPacketMalformed, OptionAckWithoutOptionsOrWithABrokenOne) {
  // An OACK must carry at least one complete option pair.
  expectRefused({{"no options", op(0, 6)},
                 {"name without value", op(0, 6) + bytes("blksize\0"sv)},
                 {"value runs to the end", op(0, 6) + bytes("blksize\0001428"sv)}});
}

TEST(TftpPacket, WritersSizeEachPacketExactly) {
  // The direct writers must produce the same layouts that the round trip checks; an empty DATA is
  // the four header octets alone.
  EXPECT_EQ(encodeAck(0x0102), (Octets{0, 4, 1, 2}));
  EXPECT_EQ(encodeError(3, "Disk full"), (op(0, 5) + Octets{0, 3} + bytes("Disk full\0"sv)));
  EXPECT_EQ(encodeOptionAck({Option{"tsize", "0"}}), (op(0, 6) + bytes("tsize\0000\0"sv)));
  EXPECT_EQ(encodeData(9, Octets{}), (Octets{0, 3, 0, 9}));
}

}  // namespace
}  // namespace cfgsnap::tftp
