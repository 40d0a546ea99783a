// secret_octets.h: SecretOctets, octets that hold a key or a passphrase.
// They are cleared (OPENSSL_cleanse, which the compiler may not drop) when
// the object is destroyed, assigned over or cleared, and they are never
// copied by accident: copying is explicit (copy()). The object owns its
// octets; the views it hands out live as long as it does, unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace cfgsnap::session::usm {

class SecretOctets {
 public:
  SecretOctets() = default;
  explicit SecretOctets(std::span<const std::uint8_t> octets);
  explicit SecretOctets(std::string_view text);
  // A zeroed buffer of `size` octets, to be filled through data().
  static SecretOctets zeroed(std::size_t size);
  ~SecretOctets();
  SecretOctets(SecretOctets&& other) noexcept;
  SecretOctets& operator=(SecretOctets&& other) noexcept;
  SecretOctets(const SecretOctets&) = delete;
  SecretOctets& operator=(const SecretOctets&) = delete;

  SecretOctets copy() const { return SecretOctets(view()); }
  void clear();

  std::span<const std::uint8_t> view() const { return octets_; }
  // The octets as text, for a passphrase.
  std::string_view text() const {
    return {reinterpret_cast<const char*>(octets_.data()), octets_.size()};
  }
  std::span<std::uint8_t> data() { return octets_; }
  std::size_t size() const { return octets_.size(); }
  bool empty() const { return octets_.empty(); }
  // First `count` octets (at most size()).
  std::span<const std::uint8_t> first(std::size_t count) const;
  friend bool operator==(const SecretOctets& a, const SecretOctets& b);

 private:
  std::vector<std::uint8_t> octets_;
};

}  // namespace cfgsnap::session::usm
