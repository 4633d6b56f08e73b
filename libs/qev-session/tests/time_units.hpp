#pragma once
// Short names for session times in the rules' tests: 3 * s, 40 * ms.
#include "qev/session/session_time.hpp"

namespace qev::session::test {

inline constexpr Nanos s = kSecond;
inline constexpr Nanos ms = kMillisecond;

}  // namespace qev::session::test
