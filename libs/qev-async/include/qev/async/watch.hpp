#pragma once
// A watched value: one sender sets the latest value, any number of readers
// see it and wait for it to change. Every change raises the generation by
// one; a reader remembers the generation it has seen and waits for a later
// one (`changed`), or for the value to satisfy a test (`wait_for`). Tasks wait
// without blocking; threads (device workers, tests) have blocking waits with
// a time limit. When the sender is gone the watch reads as closed and its
// last value stays readable.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "qev/async/waker.hpp"

namespace qev::async {

namespace impl {
template <class T>
struct WatchState {
  std::mutex mu;
  std::condition_variable cv;
  T value{};
  std::uint64_t generation = 0;
  bool closed = false;
  std::vector<std::weak_ptr<Waker>> wakes;

  void notify_unlocking(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<Waker>> live;
    std::vector<std::weak_ptr<Waker>> kept;
    for (const auto& w : wakes) {
      if (auto strong = w.lock()) {
        live.push_back(std::move(strong));
        kept.push_back(w);
      }
    }
    wakes = std::move(kept);
    lock.unlock();
    cv.notify_all();
    for (auto& w : live) w->notify();
  }
};
}  // namespace impl

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<impl::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Sets the value and raises the generation, even when the value is equal.
  void send(T value) {
    if (!s_) return;
    std::unique_lock lock(s_->mu);
    s_->value = std::move(value);
    ++s_->generation;
    s_->notify_unlocking(lock);
  }
  // Sets the value only when it differs; readers wake only then.
  void send_if_changed(const T& value) {
    if (!s_) return;
    std::unique_lock lock(s_->mu);
    if (s_->value == value) return;
    s_->value = value;
    ++s_->generation;
    s_->notify_unlocking(lock);
  }
  // Closes the watch for its readers; the last value stays readable.
  void close() {
    if (!s_) return;
    std::unique_lock lock(s_->mu);
    s_->closed = true;
    s_->notify_unlocking(lock);
    s_.reset();
  }

 private:
  std::shared_ptr<impl::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<impl::WatchState<T>> s) : s_(std::move(s)) {}

  T get() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  // The value together with its generation, read at once.
  std::pair<T, std::uint64_t> get_with_generation() const {
    std::lock_guard lock(s_->mu);
    return {s_->value, s_->generation};
  }
  std::uint64_t generation() const {
    std::lock_guard lock(s_->mu);
    return s_->generation;
  }
  bool closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  // Every change and the close notify `wake` (held weakly).
  void add_wake(const std::shared_ptr<Waker>& wake) const {
    std::lock_guard lock(s_->mu);
    s_->wakes.push_back(wake);
  }

  // Completes once the generation is at least `seen + 1` or the watch closed;
  // answers the generation then.
  boost::asio::awaitable<std::uint64_t> changed(std::uint64_t seen) const {
    auto [value, generation] =
        co_await wait_until([seen](const T&, std::uint64_t g) { return g > seen; });
    (void)value;
    co_return generation;
  }
  // Completes once `pred(value)` holds or the watch closed; answers the value then.
  template <class Pred>
  boost::asio::awaitable<T> wait_for(Pred pred) const {
    auto [value, generation] =
        co_await wait_until([&pred](const T& v, std::uint64_t) { return pred(v); });
    (void)generation;
    co_return value;
  }

  // Blocking: waits until the generation passed `seen` or the watch closed;
  // false when `timeout` passed first.
  bool wait_changed(std::uint64_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, timeout, [&] { return s_->generation > seen || s_->closed; });
  }
  // Blocking: waits until the watch closes; false when `timeout` passed first.
  bool wait_closed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, timeout, [&] { return s_->closed; });
  }

 private:
  template <class Pred>
  boost::asio::awaitable<std::pair<T, std::uint64_t>> wait_until(Pred pred) const {
    auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Waker> wake;
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        if (pred(s_->value, s_->generation) || s_->closed)
          co_return std::pair<T, std::uint64_t>{s_->value, s_->generation};
        if (!wake) {
          wake = std::make_shared<Waker>(executor);
          s_->wakes.push_back(wake);
        }
      }
      co_await wake->wait();
    }
  }

  std::shared_ptr<impl::WatchState<T>> s_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<impl::WatchState<T>>();
  s->value = std::move(initial);
  return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

}  // namespace qev::async
