#pragma once
// Secure random bytes from the operating system (through libsodium).
#include <cstdint>
#include <span>
#include <vector>

namespace tavro::support {

void random_fill(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t n);
std::uint64_t random_u64();
// Uniform in [0, upper); upper must be > 0.
std::uint32_t random_uniform(std::uint32_t upper);

}  // namespace tavro::support
