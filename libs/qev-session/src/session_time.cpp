#include "qev/session/session_time.hpp"

#include <type_traits>

namespace qev::session {

SessionTime session_clock_nanos(MonotonicInstant start, MonotonicInstant now) {
  if (!(start < now)) return 0;
  // Subtract as unsigned counts: the signed difference of two far-apart
  // instants overflows, the unsigned one is exact.
  using Ticks = MonotonicInstant::duration;
  static_assert(std::is_same_v<Ticks::period, std::nano>, "session time counts nanoseconds");
  const auto ticks = static_cast<std::uint64_t>(now.time_since_epoch().count()) -
                     static_cast<std::uint64_t>(start.time_since_epoch().count());
  return ticks > kNever ? kNever : ticks;
}

SessionTime session_clock_nanos(MonotonicInstant start) {
  return session_clock_nanos(start, MonotonicClock::now());
}

}  // namespace qev::session
