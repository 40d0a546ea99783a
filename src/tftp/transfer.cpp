#include "tftp/transfer.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>
#include <variant>

namespace cfgsnap::tftp {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// A decimal option value: digits only. A value too large to count stays at
// the largest count, so that a huge tsize is refused rather than ignored.
std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

// A text from the network, cut to what a report needs before it is kept:
// a datagram may carry 65,000 octets of it.
std::string bounded(std::string_view text) {
  constexpr std::size_t kLongest = 128;
  if (text.size() <= kLongest) return std::string(text);
  return std::string(text.substr(0, kLongest)) + "...";
}

std::vector<std::uint8_t> illegalOperation(std::string_view text) {
  return encodeError(wire::kIllegalOperation, text);
}

}  // namespace

TransferResult WriteTransfer::result(bool completed, std::string failure) const {
  return TransferResult{completed, std::move(failure), size_, blockSize_, blocks_};
}

TransferActions WriteTransfer::fail(std::vector<std::uint8_t> send, std::string reason) {
  state_ = State::closed;
  TransferActions actions;
  actions.send = std::move(send);
  actions.result = result(false, std::move(reason));
  actions.closed = true;
  return actions;
}

TransferActions WriteTransfer::waitFrom(TransferTime now) {
  deadline_ = now + interval_;
  TransferActions actions;
  actions.send = lastSent_;
  actions.wakeAt = deadline_;
  return actions;
}

TransferActions WriteTransfer::keepWaiting() const {
  TransferActions actions;
  actions.wakeAt = deadline_;
  return actions;
}

TransferActions WriteTransfer::start(const Request& request, TransferTime now) {
  interval_ = settings_.retransmitInterval;
  if (equalsIgnoringCase(request.mode, wire::kNetasciiMode)) {
    netascii_ = true;
  } else if (!equalsIgnoringCase(request.mode, wire::kOctetMode)) {
    return fail(illegalOperation("Unsupported transfer mode"),
                "unsupported transfer mode \"" + bounded(request.mode) + "\"");
  }

  // RFC 2347: the server answers only the options it accepts, each once.
  std::vector<Option> accepted;
  const auto seen = [&](std::string_view name) {
    return std::ranges::any_of(accepted,
                               [&](const Option& o) { return equalsIgnoringCase(o.name, name); });
  };
  for (const auto& option : request.options) {
    const auto value = parseDecimal(option.value);
    if (!value) continue;
    if (equalsIgnoringCase(option.name, wire::kBlockSizeOption) && !seen(wire::kBlockSizeOption)) {
      if (*value < wire::kMinBlockSize) continue;
      // RFC 2348: the server may grant a smaller block than asked for.
      const std::uint64_t largest = std::clamp<std::uint64_t>(
          settings_.maxBlockSize, wire::kMinBlockSize, wire::kMaxBlockSize);
      blockSize_ = static_cast<std::uint32_t>(std::min(*value, largest));
      accepted.push_back({std::string(wire::kBlockSizeOption), std::to_string(blockSize_)});
    } else if (equalsIgnoringCase(option.name, wire::kTransferSizeOption) &&
               !seen(wire::kTransferSizeOption)) {
      if (*value > settings_.maxSize) {
        return fail(encodeError(wire::kDiskFull, wire::kDiskFullText),
                    "announced size " + std::to_string(*value) + " octets is over the cap of " +
                        std::to_string(settings_.maxSize));
      }
      accepted.push_back({std::string(wire::kTransferSizeOption), std::to_string(*value)});
    } else if (equalsIgnoringCase(option.name, wire::kTimeoutOption) &&
               !seen(wire::kTimeoutOption)) {
      // RFC 2349: the OACK repeats the value asked for, so a value over the
      // cap cannot be lowered, only left out.
      const auto cap = std::min<std::uint64_t>(
          wire::kMaxTimeoutSeconds, static_cast<std::uint64_t>(settings_.maxTimeout.count()));
      if (*value < wire::kMinTimeoutSeconds || *value > cap) continue;
      interval_ = std::chrono::seconds(*value);
      accepted.push_back({std::string(wire::kTimeoutOption), std::to_string(*value)});
    }
  }

  state_ = State::receiving;
  lastBlock_ = 0;
  lastSent_ = accepted.empty() ? encodeAck(0) : encodeOptionAck(accepted);
  return waitFrom(now);
}

TransferActions WriteTransfer::packetArrived(std::span<const std::uint8_t> datagram,
                                             TransferTime now) {
  if (state_ == State::idle || state_ == State::closed) return {};
  const auto packet = parsePacket(datagram);

  if (state_ == State::committing) {
    // Whatever comes while the file is being made permanent waits for the
    // final ACK that follows.
    return {};
  }

  if (state_ == State::dallying) {
    // Only the last DATA, sent again because the final ACK was lost, is
    // answered, a bounded number of times.
    TransferActions actions;
    actions.wakeAt = deadline_;
    const auto* data = packet ? std::get_if<Data>(&*packet) : nullptr;
    if (data && data->block == lastBlock_ && dallyAnswers_ < settings_.maxRetransmissions) {
      ++dallyAnswers_;
      actions.send = lastSent_;
    }
    return actions;
  }

  // Dropped, not answered: an answer to garbage is how two servers end up
  // trading errors. A real peer still waiting hears the timer.
  if (!packet) return keepWaiting();
  if (const auto* error = std::get_if<ErrorPacket>(&*packet)) {
    return fail(
        {}, "the client sent error " + std::to_string(error->code) + " \"" +
                bounded(error->message) + "\"");
  }
  const auto* data = std::get_if<Data>(&*packet);
  if (!data)
    return fail(illegalOperation("Expected DATA"), "the client sent a packet other than DATA");
  return receiveData(*data, now);
}

TransferActions WriteTransfer::receiveData(const Data& data, TransferTime now) {
  const auto next = static_cast<std::uint16_t>(lastBlock_ + 1);
  // After 65535 some senders go on with 1 rather than 0.
  const bool isNext = data.block == next || (next == 0 && blocks_ > 0 && data.block == 1);
  if (!isNext) {
    if (data.block == lastBlock_ && !duplicateAnswered_) {
      duplicateAnswered_ = true;
      return waitFrom(now);
    }
    // A further duplicate, or an old or impossible block number: the timer
    // answers if the sender is still waiting.
    TransferActions actions;
    actions.wakeAt = deadline_;
    return actions;
  }
  if (data.payload.size() > blockSize_) {
    return fail(illegalOperation("DATA larger than the block size"),
                "the client sent " + std::to_string(data.payload.size()) +
                    " octets in a block of " + std::to_string(blockSize_));
  }

  TransferActions actions;
  const bool last = data.payload.size() < blockSize_;
  if (netascii_) {
    decoder_.decode(data.payload, actions.write);
    if (last) decoder_.finish(actions.write);
  } else {
    actions.write.assign(data.payload.begin(), data.payload.end());
  }
  if (actions.write.size() > settings_.maxSize - size_) {
    return fail(encodeError(wire::kDiskFull, wire::kDiskFullText),
                "the file is over the cap of " + std::to_string(settings_.maxSize) + " octets");
  }
  size_ += actions.write.size();
  ++blocks_;
  lastBlock_ = data.block;
  duplicateAnswered_ = false;
  retransmissions_ = 0;
  lastSent_ = encodeAck(lastBlock_);

  if (last) {
    state_ = State::committing;
    actions.dataComplete = true;
    return actions;
  }
  deadline_ = now + interval_;
  actions.send = lastSent_;
  actions.wakeAt = deadline_;
  return actions;
}

TransferActions WriteTransfer::timerFired(TransferTime now) {
  if (state_ != State::receiving && state_ != State::dallying) return {};
  if (now < deadline_) {
    TransferActions actions;
    actions.wakeAt = deadline_;
    return actions;
  }
  if (state_ == State::dallying) {
    state_ = State::closed;
    TransferActions actions;
    actions.closed = true;
    return actions;
  }
  if (retransmissions_ >= settings_.maxRetransmissions) {
    return fail(encodeError(wire::kNotDefined, "Transfer timed out"),
                "timed out after " + std::to_string(retransmissions_) +
                    " retransmissions without an answer");
  }
  ++retransmissions_;
  return waitFrom(now);
}

TransferActions WriteTransfer::committed(TransferTime now) {
  if (state_ != State::committing) return {};
  state_ = State::dallying;
  deadline_ = now + settings_.dally;
  TransferActions actions;
  actions.send = lastSent_;
  actions.result = result(true, {});
  actions.wakeAt = deadline_;
  return actions;
}

TransferActions WriteTransfer::abort(std::uint16_t code, std::string_view text,
                                     std::string reason) {
  if (state_ == State::closed) return {};
  if (state_ == State::dallying) {
    state_ = State::closed;
    TransferActions actions;
    actions.closed = true;
    return actions;
  }
  return fail(encodeError(code, text), std::move(reason));
}

}  // namespace cfgsnap::tftp
