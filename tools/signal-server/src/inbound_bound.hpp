#pragma once
// The bound on what one connection may send: a token bucket of frames and one
// of bytes. A frame beyond them is not refused: the connection is read no
// faster than the buckets refill (it is throttled). One that is kept waiting
// for too long in all, before it ever lets its buckets fill up again, is
// flooding and gets closed. Time comes in from the caller.
#include <chrono>
#include <cstddef>

#include "qev/signal_server/server.hpp"

namespace qev::signal_server::impl {

class InboundBound {
 public:
  using Clock = std::chrono::steady_clock;

  struct Verdict {
    Clock::time_point ready_at;  // when the frame may be relayed (and the next one read)
    bool flooding = false;       // the connection is to be closed
  };

  InboundBound(InboundLimits limits, Clock::time_point start);

  // One frame of `bytes` arrived at `now`.
  Verdict admit(std::size_t bytes, Clock::time_point now);

  // The waiting counted since the buckets were last full.
  Clock::duration throttled() const { return throttled_; }

 private:
  InboundLimits limits_;
  double frames_;  // tokens; below zero while the connection is throttled
  double bytes_;
  Clock::time_point last_;
  Clock::duration throttled_{};
};

}  // namespace qev::signal_server::impl
