#pragma once
// Containers for key material and other secrets. Every one overwrites its bytes
// with zeros when it is released or moved from, and prints only a redaction
// marker, so a secret cannot reach a log through a debug form.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qev::crypto {

// The marker that stands in for a key in every debug and log form.
inline constexpr std::string_view kRedactedKey = "<redacted:key>";

namespace impl {
// Zeroes memory in a way the optimiser may not remove.
void wipe(void* data, std::size_t size) noexcept;
}  // namespace impl

// A fixed-size secret (seed, symmetric key, private key). Move-only, so that
// a key is never duplicated silently; whatever holds one is move-only too.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.clear();
    }
    return *this;
  }
  ~SecretArray() { clear(); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_); }
  std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(bytes_); }
  void clear() noexcept { impl::wipe(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// A secret byte string of any length (an opened door offer, a plaintext copy).
// Move-only, so that a secret is not duplicated by accident.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  ~SecretBytes() { clear(); }

  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<std::uint8_t> span() { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }
  // Shortens the content; the dropped tail is wiped first.
  void truncate(std::size_t size) noexcept;
  void clear() noexcept;

 private:
  std::vector<std::uint8_t> bytes_;
};

// A secret text (a seed text, a statement that carries an invite code).
class SecretString {
 public:
  SecretString() = default;
  // A moved short string would leave its characters in the source's inline
  // buffer, so the argument is copied and then wiped, and so is a moved source.
  explicit SecretString(std::string text) : text_(text) { impl::wipe(text.data(), text.size()); }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& other) : text_(other.text_) { other.clear(); }
  SecretString& operator=(SecretString&& other) {
    if (this != &other) {
      clear();
      text_ = other.text_;
      other.clear();
    }
    return *this;
  }
  ~SecretString() { clear(); }

  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  void clear() noexcept;

 private:
  std::string text_;
};

}  // namespace qev::crypto

template <std::size_t N>
struct fmt::formatter<qev::crypto::SecretArray<N>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qev::crypto::SecretArray<N>&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qev::crypto::kRedactedKey, ctx);
  }
};
template <>
struct fmt::formatter<qev::crypto::SecretBytes> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qev::crypto::SecretBytes&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qev::crypto::kRedactedKey, ctx);
  }
};
template <>
struct fmt::formatter<qev::crypto::SecretString> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qev::crypto::SecretString&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qev::crypto::kRedactedKey, ctx);
  }
};
