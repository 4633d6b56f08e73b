#include "media/paced_thread.hpp"

#include "webrtc/loop_thread.hpp"

#include <pthread.h>

namespace rtc_bridge::impl {

PacedThread::PacedThread(std::string name, std::chrono::microseconds period,
                         std::function<void()> fn)
    : PacedThread(std::move(name), period, std::function<bool()>([fn = std::move(fn)] {
                    fn();
                    return true;
                  })) {}

PacedThread::PacedThread(std::string name, std::chrono::microseconds period,
                         std::function<bool()> fn)
    : shared_(std::make_shared<Shared>()) {
  shared_->name = std::move(name);
  shared_->period = period;
  shared_->fn = std::move(fn);
  thread_ = std::thread([shared = shared_] { run(shared); });
}

PacedThread::~PacedThread() { stop(); }

void PacedThread::stop() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (thread_.joinable()) thread_.detach();
}

void PacedThread::wake() {
  bool sleeping = false;
  {
    std::lock_guard lock(shared_->mu);
    shared_->woken = true;
    sleeping = shared_->idle;
  }
  // A thread keeping its period is left to it: waking it would cost a switch.
  if (sleeping) shared_->cv.notify_all();
}

void PacedThread::run(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  pthread_setname_np(pthread_self(), s.name.substr(0, 15).c_str());
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(s.mu);
  bool busy = true;
  const std::function<void()> call = [&] { busy = s.fn(); };
  while (!s.stopping) {
    lock.unlock();
    busy = true;                // a call that throws keeps the clock going
    run_guarded(call, s.name);  // audio sinks and transports of the application run here
    lock.lock();
    if (!busy && !s.woken) {
      s.idle = true;
      s.cv.wait(lock, [&s] { return s.stopping || s.woken; });
      s.idle = false;
      s.woken = false;
      next = std::chrono::steady_clock::now();
      continue;
    }
    s.woken = false;
    next += s.period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now - 10 * s.period) next = now;  // after a long stall, do not race to catch up
    s.cv.wait_until(lock, next, [&s] { return s.stopping; });
  }
}

}  // namespace rtc_bridge::impl
