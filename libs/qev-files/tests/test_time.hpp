#pragma once
// The transfers take `now` in nanoseconds.
#include <cstdint>

namespace qev::files::test {

inline constexpr std::uint64_t kSec = 1'000'000'000ULL;

}  // namespace qev::files::test
