#pragma once
// Session time: unsigned nanoseconds since the session's start instant on the
// monotonic clock. Every deadline of the session rules is a session time; a
// deadline is due when it is not after now. Sums saturate, and the largest
// value stands for "never".
#include <chrono>
#include <cstdint>
#include <limits>

namespace qev::session {

using SessionTime = std::uint64_t;
// A length of time in nanoseconds.
using Nanos = std::uint64_t;

inline constexpr SessionTime kNever = std::numeric_limits<SessionTime>::max();

inline constexpr Nanos kMillisecond = 1'000'000;
inline constexpr Nanos kSecond = 1'000'000'000;

// now + duration, saturating at kNever.
constexpr SessionTime after(SessionTime now, Nanos duration) {
  return duration > kNever - now ? kNever : now + duration;
}

// now - since, 0 when since lies after now.
constexpr Nanos elapsed_since(SessionTime since, SessionTime now) {
  return now > since ? now - since : 0;
}

constexpr bool is_due(SessionTime deadline, SessionTime now) { return deadline <= now; }

using MonotonicClock = std::chrono::steady_clock;
using MonotonicInstant = MonotonicClock::time_point;

// The session time at `now` for a session that started at `start`: 0 when start
// is not before now, the largest value when the span does not fit.
SessionTime session_clock_nanos(MonotonicInstant start, MonotonicInstant now);

// The same, reading the monotonic clock.
SessionTime session_clock_nanos(MonotonicInstant start);

}  // namespace qev::session
