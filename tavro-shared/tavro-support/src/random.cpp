/*
 * Supplies random bytes and integers from libsodium, making sure the library is initialised before
 * each use.
 */
#include "tavro/support/random.hpp"

#include <sodium.h>

#include <cstdlib>

namespace tavro::support {
namespace {
void ensure_init() {
  // The static runs sodium_init once, even with several threads calling; a result of 1 means it
  // was already initialised.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no secure randomness: nothing safe can continue
}
}  // namespace

void random_fill(std::span<std::uint8_t> out) {
  ensure_init();
  randombytes_buf(out.data(), out.size());
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  random_fill(v);
  return v;
}

std::uint64_t random_u64() {
  std::uint64_t v;
  random_fill({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

// The result is below upper without modulo bias; an upper of 0 or 1 gives 0.
std::uint32_t random_uniform(std::uint32_t upper) {
  ensure_init();
  return randombytes_uniform(upper);
}

}  // namespace tavro::support
