#include "media/paced_thread.hpp"

#include <pthread.h>

namespace rtc_bridge::impl {

PacedThread::PacedThread(std::string name, std::chrono::microseconds period, std::function<void()> fn)
    : name_(std::move(name)), period_(period), fn_(std::move(fn)) {
  thread_ = std::thread([this] { run(); });
}

PacedThread::~PacedThread() { stop(); }

void PacedThread::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (thread_.joinable()) thread_.detach();
}

void PacedThread::run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    fn_();
    lock.lock();
    next += period_;
    const auto now = std::chrono::steady_clock::now();
    if (next < now - 10 * period_) next = now;  // after a long stall, do not race to catch up
    cv_.wait_until(lock, next, [this] { return stopping_; });
  }
}

}  // namespace rtc_bridge::impl
