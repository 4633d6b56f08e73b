// The token buckets of one connection.
#include "inbound_bound.hpp"

#include <algorithm>

namespace qev::signal_server::impl {

InboundBound::InboundBound(InboundLimits limits, Clock::time_point start)
    : limits_(limits), frames_(limits.frame_burst), bytes_(limits.byte_burst), last_(start) {}

InboundBound::Verdict InboundBound::admit(std::size_t bytes, Clock::time_point now,
                                          bool more_waiting) {
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    frames_ = std::min(limits_.frame_burst, frames_ + elapsed * limits_.frames_per_second);
    bytes_ = std::min(limits_.byte_burst, bytes_ + elapsed * limits_.bytes_per_second);
    last_ = now;
  }
  // Full buckets: whatever waiting came before is forgiven.
  if (frames_ >= limits_.frame_burst && bytes_ >= limits_.byte_burst) throttled_ = {};
  frames_ -= 1;
  bytes_ -= static_cast<double>(bytes);
  // A debt is paid off by waiting until the bucket is back at zero.
  double wait = 0;
  if (frames_ < 0) wait = std::max(wait, -frames_ / limits_.frames_per_second);
  if (bytes_ < 0) wait = std::max(wait, -bytes_ / limits_.bytes_per_second);
  const auto delay =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
  throttled_ += delay;
  if (!more_waiting)
    behind_since_.reset();
  else if (!behind_since_)
    behind_since_ = now;
  const bool behind = behind_since_ && now - *behind_since_ > limits_.flood_close_after;
  return Verdict{now + delay, throttled_ > limits_.flood_close_after || behind};
}

}  // namespace qev::signal_server::impl
