#pragma once
// The bound on what one connection may send: a token bucket of frames and one
// of bytes. A frame beyond them is not refused: the connection is read no
// faster than the buckets refill (it is throttled). It is flooding, and gets
// closed, when it was kept waiting for too long in all without once being
// seen idle with both buckets full again, or when for as long it was never
// seen idle and yet read at nearly its whole rate (the server, or the
// addressees, were what held it back, not its buckets).
//
// The server sees when it reads a frame, not when the member sent it: after
// the server itself was held up (a loaded machine, a busy thread), an honest
// member's frames of that time arrive at once. So the buckets are capped at
// their bursts only for the time the connection was seen idle (the reader
// waited with nothing left to read) and the server was not held up; while
// frames were waiting, or the server was held up, the time counts in full.
// Time and the server's lost time come in from the caller.
#include <chrono>
#include <cstddef>
#include <mutex>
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

  // The reader found nothing more to read and waits from `at`; `lost`: the
  // server's lost time so far (StallClock::lost).
  void idle(Clock::time_point at, Clock::duration lost);
  // One frame of `bytes` was read at `now`.
  Verdict admit(std::size_t bytes, Clock::time_point now, Clock::duration lost);

  // The waiting counted since the connection was last idle with full buckets.
  Clock::duration throttled() const { return throttled_; }

 private:
  struct Idle {
    Clock::time_point at;
    Clock::duration lost;
  };
  void refill(double seconds, double capped_seconds);

  InboundLimits limits_;
  double frames_;  // tokens; below zero while the connection is throttled
  double bytes_;
  Clock::time_point last_;
  Clock::duration throttled_{};
  std::optional<Idle> idle_;
  // Since the connection was last seen idle (or opened): what was read.
  Clock::time_point busy_since_;
  double busy_frames_ = 0;
  double busy_bytes_ = 0;
};

// The time the server's own threads lost: a tick due every `period` that came
// later than twice that lost what it was late (a stalled or starved thread).
class StallClock {
 public:
  using Clock = std::chrono::steady_clock;

  StallClock(Clock::duration period, Clock::time_point start) : period_(period), last_(start) {}
  void tick(Clock::time_point now);
  // Lost so far, a tick overdue at `now` included.
  Clock::duration lost(Clock::time_point now) const;
  Clock::duration period() const { return period_; }

 private:
  Clock::duration late(Clock::time_point now) const;

  const Clock::duration period_;
  mutable std::mutex mu_;  // a leaf
  Clock::time_point last_;
  Clock::duration lost_{};
};

}  // namespace qev::signal_server::impl
