#include "tavro/support/encoding.hpp"

#include <array>

#include <sodium.h>

namespace tavro::support {
namespace {

// Decoded bytes may be key material: a refused text leaves nothing behind.
std::optional<Bytes> refuse(Bytes& partial) {
  if (!partial.empty()) sodium_memzero(partial.data(), partial.size());
  return std::nullopt;
}

constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

constexpr std::array<std::int8_t, 256> reverse(std::string_view alphabet) {
  std::array<std::int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return r;
}
constexpr auto kRevB32 = reverse(kB32);

// libsodium's codecs are as strict as keys need: exact padding where the
// variant has it, none where it has not, zero spare bits, no stray byte.
std::string b64_encode(std::span<const std::uint8_t> in, int variant) {
  std::string out(sodium_base64_ENCODED_LEN(in.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), in.data(), in.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// libsodium reads a byte of 0x80 or above like the last symbol ("/" or "_"),
// so every byte is checked against the variant's alphabet first.
bool only_alphabet(std::string_view text, int variant) {
  const bool url = variant == sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  for (char ch : text) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                    (ch >= '0' && ch <= '9') ||
                    (url ? ch == '-' || ch == '_' : ch == '+' || ch == '/' || ch == '=');
    if (!ok) return false;
  }
  return true;
}

std::optional<Bytes> b64_decode(std::string_view text, int variant) {
  if (!only_alphabet(text, variant)) return std::nullopt;
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, nullptr, variant) != 0)
    return refuse(out);
  out.resize(size);
  return out;
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return b64_encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<Bytes> base64url_decode(std::string_view text) {
  return b64_decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return b64_encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<Bytes> base64_decode(std::string_view text) { return b64_decode(text, sodium_base64_VARIANT_ORIGINAL); }

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  return out;
}

std::optional<Bytes> base32_decode(std::string_view text) {
  // Lengths 1, 3 and 6 mod 8 cannot come from whole bytes.
  const std::size_t r = text.size() % 8;
  if (r == 1 || r == 3 || r == 6) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 5 / 8 + 1);  // no reallocation leaves a copy behind
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = kRevB32[static_cast<unsigned char>(c)];
    if (v < 0) return refuse(out);
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return refuse(out);
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.resize(out.size() - 1);
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  Bytes out(text.size() / 2 + 1);
  std::size_t size = 0;
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, nullptr) != 0)
    return refuse(out);
  out.resize(size);
  return out;
}

}  // namespace tavro::support
