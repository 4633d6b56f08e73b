/*
 * Supplies engine time, alarms, bounded waits and random numbers, with a clock driven by real
 * timers beside one that moves only through advance(). An alarm is a handle: while it is held it
 * rings a WakeSignal at its instant, and destroying it calls the alarm off. The coroutine waits
 * build on this by creating a wake on their own executor, arming an alarm with it and looping over
 * their condition. A wake carries no reason, so after each one the condition is read again.
 */
#include "qev/engine/clock.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace qev::engine {

namespace {

class TimerAlarm final : public Alarm {
 public:
  TimerAlarm(boost::asio::any_io_executor ex, MonotonicInstant at, std::shared_ptr<WakeSignal> wake)
      : timer_(std::make_shared<boost::asio::steady_timer>(ex, at)) {
    // The handler holds the bell and its own reference to the timer, not the alarm object, so the
    // alarm may be destroyed while the wait is outstanding. Cancelling completes the wait with an
    // error, which rings nothing. A handler already queued when cancel() runs can still ring, so
    // waiters must tolerate a late wake.
    timer_->async_wait([bell = wake->bell(), keep = timer_](const boost::system::error_code& ec) {
      if (!ec) bell->notify();
    });
  }
  ~TimerAlarm() override { timer_->cancel(); }

 private:
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

class RealClock final : public EngineClock {
 public:
  explicit RealClock(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  MonotonicInstant now() const override { return session::MonotonicClock::now(); }
  std::unique_ptr<Alarm> alarm(MonotonicInstant at, std::shared_ptr<WakeSignal> wake) override {
    return std::make_unique<TimerAlarm>(ex_, at, std::move(wake));
  }

 private:
  boost::asio::any_io_executor ex_;
};

class Mt64 final : public RandomSource {
 public:
  explicit Mt64(std::uint64_t seed) : gen_(seed) {}
  std::uint32_t below(std::uint32_t bound) override {
    // Without this test bound - 1 would wrap to the largest 32-bit value. The distribution
    // includes both ends, so below(4) yields 0 to 3.
    if (bound == 0) return 0;
    return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(gen_);
  }

 private:
  std::mt19937_64 gen_;
};

}  // namespace

std::shared_ptr<EngineClock> real_clock(boost::asio::any_io_executor executor) {
  return std::make_shared<RealClock>(std::move(executor));
}

class VirtualClock::VirtualAlarm final : public Alarm {
 public:
  VirtualAlarm(VirtualClock& clock, std::uint64_t id) : clock_(clock), id_(id) {}
  ~VirtualAlarm() override { clock_.cancel(id_); }

 private:
  VirtualClock& clock_;
  std::uint64_t id_;
};

// Starts far from the epoch so that no instant of a test is ever negative.
VirtualClock::VirtualClock() : now_(MonotonicInstant{} + std::chrono::hours(1)) {}

MonotonicInstant VirtualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::unique_ptr<Alarm> VirtualClock::alarm(MonotonicInstant at, std::shared_ptr<WakeSignal> wake) {
  std::unique_lock lock(mu_);
  // An instant already reached gets no entry: the wake rings at once, after the lock is released,
  // and the handle carries id 0, which cancel() ignores.
  if (at <= now_) {
    lock.unlock();
    wake->notify();
    return std::make_unique<VirtualAlarm>(*this, 0);
  }
  const std::uint64_t id = next_id_++;
  entries_.push_back({id, at, wake});
  return std::make_unique<VirtualAlarm>(*this, id);
}

void VirtualClock::advance(std::chrono::nanoseconds d) {
  std::vector<std::shared_ptr<WakeSignal>> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    // Collects the due wakes under the lock but rings them after it is released, so whatever a
    // wake sets off can call back into this clock. The limit is inclusive: from 1 h, advancing 5 s
    // fires an alarm set for exactly 1 h 5 s.
    auto keep = std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      if (e.at > now_) return false;
      // Entries hold the wake weakly, so one whose waiter has gone is removed without ringing.
      if (auto w = e.wake.lock()) due.push_back(std::move(w));
      return true;
    });
    entries_.erase(keep, entries_.end());
  }
  for (auto& w : due) w->notify();
}

std::size_t VirtualClock::armed() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void VirtualClock::cancel(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
}

boost::asio::awaitable<void> sleep_until(EngineClock& clock, MonotonicInstant at) {
  auto wake = std::make_shared<WakeSignal>(co_await boost::asio::this_coro::executor);
  // The handle must stay in a named local until the loop ends, since dropping it would cancel the
  // alarm. An instant already past returns without suspending.
  auto alarm = clock.alarm(at, wake);
  while (clock.now() < at) co_await wake->wait();
}

struct TaskHandle::State {
  signal::WatchSender<bool> tx;
  signal::WatchReceiver<bool> rx;
};

TaskHandle::TaskHandle() : s_(std::make_shared<State>()) {
  auto [tx, rx] = signal::make_watch<bool>(false);
  s_->tx = std::move(tx);
  s_->rx = std::move(rx);
}

void TaskHandle::mark_finished() const { s_->tx.send_if_changed(true); }

bool TaskHandle::finished() const { return s_->rx.get(); }

void TaskHandle::add_wake(const std::shared_ptr<WakeSignal>& wake) const { s_->rx.add_wake(wake); }

boost::asio::awaitable<void> TaskHandle::wait() const {
  // This copy keeps the shared state alive across the suspension, even if the handle itself is
  // destroyed meanwhile.
  auto keep = s_;
  co_await keep->rx.wait_for([](bool done) { return done; });
}

boost::asio::awaitable<bool> wait_bounded(const TaskHandle& task, EngineClock& clock,
                                          MonotonicInstant deadline) {
  auto wake = std::make_shared<WakeSignal>(co_await boost::asio::this_coro::executor);
  auto alarm = clock.alarm(deadline, wake);
  // The watch holds the wake only weakly; it lives as long as this wait.
  task.add_wake(wake);
  for (;;) {
    // Completion is tested before the deadline, so a task that finished by the time the deadline
    // is noticed still counts as finished.
    if (task.finished()) co_return true;
    if (clock.now() >= deadline) co_return false;
    co_await wake->wait();
  }
}

std::unique_ptr<RandomSource> system_random() {
  std::random_device rd;
  // The first draw fills the upper 32 bits and the second the lower: draws 1 and 2 give
  // 0x100000002.
  const std::uint64_t seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return std::make_unique<Mt64>(seed);
}

// Equal seeds repeat the same sequence within one standard library, but the mapping to a range is
// left to the implementation and may differ between libraries.
std::unique_ptr<RandomSource> seeded_random(std::uint64_t seed) { return std::make_unique<Mt64>(seed); }

}  // namespace qev::engine
