/*
 * Parses and builds TFTP datagrams. parsePacket reads the two-octet opcode through a Reader and
 * hands the rest to the rule for that opcode; any failed read turns into nullopt. Each encoder
 * first adds up the exact packet length, then fills a Writer of that size. Writer::finish then
 * checks that the writes matched the length. encodePacket picks the encoder for the variant's
 * alternative through std::visit.
 */
#include "tftp/packet.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "tftp/check.h"
#include "tftp/tftp_wire.h"

namespace cfgsnap::tftp {
namespace {

// Reader walks a datagram forward; every read goes through take(), the one
// place that compares a length with what remains.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> octets) : octets_(octets) {}

  [[nodiscard]] std::optional<std::span<const std::uint8_t>> take(std::size_t count) {
    // position_ never passes the span's size, so the subtraction cannot wrap. Comparing with the
    // remainder instead of position_ + count also avoids an overflow for huge counts.
    if (count > octets_.size() - position_) return std::nullopt;
    const auto part = octets_.subspan(position_, count);
    position_ += count;
    return part;
  }

  [[nodiscard]] std::optional<std::uint16_t> u16() {
    const auto part = take(2);
    if (!part) return std::nullopt;
    // Network byte order, high octet first: 0x01 0x02 gives 258.
    return static_cast<std::uint16_t>(((*part)[0] << 8) | (*part)[1]);
  }

  // A NUL-terminated string (RFC 1350 section 5); the NUL is consumed.
  [[nodiscard]] std::optional<std::string> string() {
    const auto rest = octets_.subspan(position_);
    const auto nul = std::find(rest.begin(), rest.end(), wire::kNul);
    if (nul == rest.end()) return std::nullopt;
    const auto length = static_cast<std::size_t>(nul - rest.begin());
    // The NUL is consumed too, so the next read starts after it. A string that is only a NUL
    // yields an empty string.
    const auto part = take(length + 1);
    if (!part) return std::nullopt;
    return std::string(part->begin(), part->begin() + static_cast<std::ptrdiff_t>(length));
  }

  std::span<const std::uint8_t> rest() {
    const auto part = octets_.subspan(position_);
    // Moves to the end, so atEnd() is true afterwards and further takes of nonzero length fail.
    position_ = octets_.size();
    return part;
  }

  bool atEnd() const { return position_ == octets_.size(); }

 private:
  std::span<const std::uint8_t> octets_;
  std::size_t position_ = 0;
};

// Name-value pairs up to the end of the datagram (RFC 2347).
std::optional<std::vector<Option>> readOptions(Reader& reader) {
  std::vector<Option> options;
  // Zero options are accepted here; the OACK case refuses an empty list itself.
  while (!reader.atEnd()) {
    auto name = reader.string();
    // An empty name is refused, which also rejects stray NUL padding after the last pair. A name
    // with no value fails at the second string().
    if (!name || name->empty()) return std::nullopt;
    auto value = reader.string();
    if (!value) return std::nullopt;
    options.push_back({std::move(*name), std::move(*value)});
  }
  return options;
}

std::optional<Packet> readRequest(Reader& reader, bool write) {
  // An empty file name passes; only the mode must be non-empty.
  auto fileName = reader.string();
  if (!fileName) return std::nullopt;
  auto mode = reader.string();
  if (!mode || mode->empty()) return std::nullopt;
  auto options = readOptions(reader);
  if (!options) return std::nullopt;
  return Request{write, std::move(*fileName), std::move(*mode), std::move(*options)};
}

// Writer fills a buffer sized in advance.
class Writer {
 public:
  // The reserve means the writes below do not reallocate as long as they stay within the promised
  // size.
  explicit Writer(std::size_t size) : size_(size) { octets_.reserve(size); }
  void u16(std::uint16_t value) {
    octets_.push_back(static_cast<std::uint8_t>(value >> 8));
    octets_.push_back(static_cast<std::uint8_t>(value & 0xFF));
  }
  void string(std::string_view text) {
    octets_.insert(octets_.end(), text.begin(), text.end());
    octets_.push_back(wire::kNul);
  }
  void bytes(std::span<const std::uint8_t> part) {
    octets_.insert(octets_.end(), part.begin(), part.end());
  }
  std::vector<std::uint8_t> finish() {
    // A mismatch means a size formula disagrees with its writes, and TFTP_CHECK stops the program
    // instead of sending a malformed packet.
    TFTP_CHECK(octets_.size() == size_);
    return std::move(octets_);
  }

 private:
  std::vector<std::uint8_t> octets_;
  std::size_t size_ = 0;
};

std::size_t optionsSize(const std::vector<Option>& options) {
  std::size_t size = 0;
  // Each option is name NUL value NUL. For example, name "blksize" with value "1428" counts 7 + 1
  // + 4 + 1 = 13 octets.
  for (const auto& option : options) size += option.name.size() + 1 + option.value.size() + 1;
  return size;
}

void writeOptions(Writer& writer, const std::vector<Option>& options) {
  for (const auto& option : options) {
    writer.string(option.name);
    writer.string(option.value);
  }
}

}  // namespace

std::optional<Packet> parsePacket(std::span<const std::uint8_t> datagram) {
  Reader reader(datagram);
  const auto opcode = reader.u16();
  // A datagram of zero or one octet has no opcode and is refused.
  if (!opcode) return std::nullopt;
  switch (*opcode) {
    case wire::kReadRequest:
      return readRequest(reader, false);
    case wire::kWriteRequest:
      return readRequest(reader, true);
    case wire::kData: {
      const auto block = reader.u16();
      if (!block) return std::nullopt;
      // DATA keeps every octet after the block number, possibly none. The payload stays a view
      // into the datagram, not a copy.
      const auto payload = reader.rest();
      if (payload.size() > wire::kMaxBlockSize) return std::nullopt;
      return Data{*block, payload};
    }
    case wire::kAck: {
      const auto block = reader.u16();
      // An ACK is exactly opcode and block number; any trailing octet makes it malformed.
      if (!block || !reader.atEnd()) return std::nullopt;
      return Ack{*block};
    }
    case wire::kError: {
      const auto code = reader.u16();
      if (!code) return std::nullopt;
      auto message = reader.string();
      // Octets after the message's NUL make the ERROR malformed.
      if (!message || !reader.atEnd()) return std::nullopt;
      return ErrorPacket{*code, std::move(*message)};
    }
    case wire::kOptionAck: {
      auto options = readOptions(reader);
      // An OACK must carry at least one option, unlike a request.
      if (!options || options->empty()) return std::nullopt;
      return OptionAck{std::move(*options)};
    }
    default:
      return std::nullopt;
  }
}

std::vector<std::uint8_t> encodeRequest(const Request& request) {
  // For example, file "a" and mode "octet" add 2 and 6 octets to the opcode, plus the options'
  // size.
  Writer writer(wire::kOpcodeSize + request.fileName.size() + 1 + request.mode.size() + 1 +
                optionsSize(request.options));
  writer.u16(request.write ? wire::kWriteRequest : wire::kReadRequest);
  writer.string(request.fileName);
  writer.string(request.mode);
  writeOptions(writer, request.options);
  return writer.finish();
}

std::vector<std::uint8_t> encodeData(std::uint16_t block, std::span<const std::uint8_t> payload) {
  // The header covers the two u16 fields written below, so the total is exact whatever the payload
  // length.
  Writer writer(wire::kDataHeaderSize + payload.size());
  writer.u16(wire::kData);
  writer.u16(block);
  writer.bytes(payload);
  return writer.finish();
}

std::vector<std::uint8_t> encodeAck(std::uint16_t block) {
  Writer writer(wire::kOpcodeSize + wire::kBlockSize);
  writer.u16(wire::kAck);
  writer.u16(block);
  return writer.finish();
}

std::vector<std::uint8_t> encodeError(std::uint16_t code, std::string_view message) {
  // The message's NUL is the final 1 in the sum.
  Writer writer(wire::kOpcodeSize + wire::kErrorCodeSize + message.size() + 1);
  writer.u16(wire::kError);
  writer.u16(code);
  writer.string(message);
  return writer.finish();
}

std::vector<std::uint8_t> encodeOptionAck(const std::vector<Option>& options) {
  Writer writer(wire::kOpcodeSize + optionsSize(options));
  writer.u16(wire::kOptionAck);
  writeOptions(writer, options);
  return writer.finish();
}

std::vector<std::uint8_t> encodePacket(const Packet& packet) {
  struct Visitor {
    std::vector<std::uint8_t> operator()(const Request& p) const { return encodeRequest(p); }
    std::vector<std::uint8_t> operator()(const Data& p) const {
      return encodeData(p.block, p.payload);
    }
    std::vector<std::uint8_t> operator()(const Ack& p) const { return encodeAck(p.block); }
    std::vector<std::uint8_t> operator()(const ErrorPacket& p) const {
      return encodeError(p.code, p.message);
    }
    std::vector<std::uint8_t> operator()(const OptionAck& p) const {
      return encodeOptionAck(p.options);
    }
  };
  // Visitor has one overload per Packet alternative, so adding a type to the variant without one
  // fails to compile.
  return std::visit(Visitor{}, packet);
}

}  // namespace cfgsnap::tftp
