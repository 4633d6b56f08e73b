#include "qev/session/session_time.hpp"

namespace qev::session {

SessionTime session_clock_nanos(MonotonicInstant start, MonotonicInstant now) {
  if (!(start < now)) return 0;
  const auto span = now - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(span - whole);
  const auto secs = static_cast<std::uint64_t>(whole.count());
  const auto nanos = static_cast<std::uint64_t>(rest.count());
  if (secs > (kNever - nanos) / kSecond) return kNever;
  return secs * kSecond + nanos;
}

SessionTime session_clock_nanos(MonotonicInstant start) {
  return session_clock_nanos(start, MonotonicClock::now());
}

}  // namespace qev::session
