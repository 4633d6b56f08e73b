#pragma once
// The bound on what one connection may send: a token bucket of frames and one
// of bytes. A frame beyond them is not refused: the connection is read no
// faster than the buckets refill (it is throttled). It is flooding, and gets
// closed, when it was kept waiting for too long in all before it ever let its
// buckets fill up again, or when for as long its next frame was always
// already there once one was read (a server slower than the buckets never
// makes anyone wait, but the sender is still over its bound). Time comes in
// from the caller.
#include <chrono>
#include <cstddef>
#include <optional>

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

  // One frame of `bytes` was read at `now`; `more_waiting`: the connection
  // had more for the server already.
  Verdict admit(std::size_t bytes, Clock::time_point now, bool more_waiting);

  // The waiting counted since the buckets were last full.
  Clock::duration throttled() const { return throttled_; }

 private:
  InboundLimits limits_;
  double frames_;  // tokens; below zero while the connection is throttled
  double bytes_;
  Clock::time_point last_;
  Clock::duration throttled_{};
  std::optional<Clock::time_point> behind_since_;  // every read since found more waiting
};

}  // namespace qev::signal_server::impl
