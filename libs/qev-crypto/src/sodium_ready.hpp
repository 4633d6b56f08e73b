#pragma once
// libsodium must be initialised once before its first use; every entry point
// that reaches libsodium calls this (cheap after the first call).
#include <cstdint>
#include <span>

namespace qev::crypto::impl {

void sodium_ready();

// libsodium declares its buffer arguments non-null even for zero lengths, and
// an empty span may hold a null pointer: these give a valid address instead.
inline const unsigned char* in(std::span<const std::uint8_t> bytes) {
  static const unsigned char empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}
inline unsigned char* out(std::span<std::uint8_t> bytes) {
  thread_local unsigned char empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

}  // namespace qev::crypto::impl
