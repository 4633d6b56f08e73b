#pragma once
// Bursts of endpoint notifications become one call: quiet period after the
// last event, upper bound after the first. Pure; the caller supplies `now`.
#include <chrono>
#include <optional>

namespace qev::media::impl {

class EventDebounce {
 public:
  using Clock = std::chrono::steady_clock;
  EventDebounce(Clock::duration quiet, Clock::duration bound) : quiet_(quiet), bound_(bound) {}

  void on_event(Clock::time_point now) {
    if (!first_) first_ = now;
    last_ = now;
  }
  bool pending() const { return first_.has_value(); }
  // When the pending burst fires; meaningful only while pending.
  Clock::time_point deadline() const { return std::min(last_ + quiet_, *first_ + bound_); }
  // True (and the burst ends) once the deadline has passed.
  bool fire(Clock::time_point now) {
    if (!first_ || now < deadline()) return false;
    first_.reset();
    return true;
  }

 private:
  Clock::duration quiet_;
  Clock::duration bound_;
  std::optional<Clock::time_point> first_;
  Clock::time_point last_{};
};

}  // namespace qev::media::impl
