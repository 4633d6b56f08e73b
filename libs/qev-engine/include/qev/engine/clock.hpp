#pragma once
// Time and tasks of a session. Every wait of the engine goes through an
// `EngineClock`, so tests drive the 5 s, 30 s and 120 s rules and the bounded
// waits of the end with a `VirtualClock` instead of sleeping. A `TaskHandle`
// is the join handle of a task: it can be awaited (cancellably) and polled.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qev/session/session_time.hpp"
#include "qev/signal/queue.hpp"

namespace qev::engine {

using session::MonotonicInstant;
using signal::WakeSignal;

// A pending wake-up; dropping it cancels the wake-up.
class Alarm {
 public:
  virtual ~Alarm() = default;
};

class EngineClock {
 public:
  virtual ~EngineClock() = default;
  virtual MonotonicInstant now() const = 0;
  // Notifies `wake` once now() has reached `at` (at once when it already has).
  virtual std::unique_ptr<Alarm> alarm(MonotonicInstant at, std::shared_ptr<WakeSignal> wake) = 0;
};

// The monotonic clock, with Asio timers on `executor`.
std::shared_ptr<EngineClock> real_clock(boost::asio::any_io_executor executor);

// Time that moves only when a test moves it.
class VirtualClock final : public EngineClock {
 public:
  VirtualClock();
  MonotonicInstant now() const override;
  std::unique_ptr<Alarm> alarm(MonotonicInstant at, std::shared_ptr<WakeSignal> wake) override;
  void advance(std::chrono::nanoseconds d);
  // Alarms that are armed and not yet due.
  std::size_t armed() const;

 private:
  struct Entry {
    std::uint64_t id;
    MonotonicInstant at;
    std::weak_ptr<WakeSignal> wake;
  };
  class VirtualAlarm;
  void cancel(std::uint64_t id);

  mutable std::mutex mu_;
  MonotonicInstant now_;
  std::uint64_t next_id_ = 1;
  std::vector<Entry> entries_;
};

// Completes once the clock has reached `at`; cancellable.
boost::asio::awaitable<void> sleep_until(EngineClock& clock, MonotonicInstant at);

// The end of a task, shared by the task and those who wait for it.
class TaskHandle {
 public:
  TaskHandle();
  // Called by the task's completion, however it ended.
  void mark_finished() const;
  bool finished() const;
  // `wake` is notified when the task finishes (held weakly).
  void add_wake(const std::shared_ptr<WakeSignal>& wake) const;
  // Completes once the task has finished; cancellable.
  boost::asio::awaitable<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Waits for `task`, at most until `deadline` of `clock`; true when it finished.
boost::asio::awaitable<bool> wait_bounded(const TaskHandle& task, EngineClock& clock,
                                          MonotonicInstant deadline);

// A uniform index in [0, bound) for the loop's random start.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::uint32_t below(std::uint32_t bound) = 0;
};
// A per-session generator seeded from the system's random source.
std::unique_ptr<RandomSource> system_random();
// A generator with a fixed seed, for tests.
std::unique_ptr<RandomSource> seeded_random(std::uint64_t seed);

}  // namespace qev::engine
