#pragma once
// A sliding rate window: the times of the events counted in the last window
// length, the largest count and the number of events refused.
#include <cstdint>
#include <deque>

#include "qev/session/session_time.hpp"

namespace qev::session {

struct RateWindow {
  std::deque<SessionTime> times;  // oldest first
  Nanos length = kSecond;
  std::uint64_t largest = 0;
  std::uint64_t refused = 0;

  RateWindow() = default;
  RateWindow(Nanos window_length, std::uint64_t largest_count)
      : length(window_length), largest(largest_count) {}

  // Forgets every time whose age is at least the window length, then counts
  // `now` when there is room (true) or counts a refusal (false).
  bool admit(SessionTime now);
};

}  // namespace qev::session
