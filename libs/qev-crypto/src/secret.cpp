#include "qev/crypto/secret.hpp"

#include <sodium.h>

#include <cstdlib>

#include "sodium_ready.hpp"

namespace qev::crypto {
namespace impl {

void sodium_ready() {
  // sodium_init fails only when the system offers no random source; no key may
  // then be made at all.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

void wipe(void* data, std::size_t size) noexcept {
  if (size != 0) sodium_memzero(data, size);
}

}  // namespace impl

void SecretBytes::truncate(std::size_t size) noexcept {
  if (size >= bytes_.size()) return;
  impl::wipe(bytes_.data() + size, bytes_.size() - size);
  bytes_.resize(size);
}

void SecretBytes::clear() noexcept {
  impl::wipe(bytes_.data(), bytes_.size());
  bytes_.clear();
}

void SecretString::clear() noexcept {
  impl::wipe(text_.data(), text_.size());
  text_.clear();
}

}  // namespace qev::crypto
