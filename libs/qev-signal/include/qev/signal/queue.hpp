#pragma once
// Channels between tasks: an unbounded multi-producer queue and a watch (the
// latest value with a version). A waiting task holds one `WakeSignal` for all
// its sources and polls them without blocking after each wake-up, so two
// ready sources never lose a value.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace qev::signal {

// Wakes one waiting task; `notify` may be called from any thread. The signal is
// level-triggered: a notification sets a pending flag that the next completed
// wait consumes, so notifications while nobody waits collapse into one and none
// is lost, not even when a wait was cancelled (for example by losing a race
// against a timer). A wake-up may be spurious; after every wait, however it
// ended, the waiter polls its sources.
// (A timer rather than an Asio channel: a channel's waiting operation is
// abandoned at runtime shutdown in a way that a later notify trips over.)
class WakeSignal {
 public:
  explicit WakeSignal(boost::asio::any_io_executor executor);
  void notify();
  boost::asio::awaitable<void> wait();

 private:
  std::mutex mu_;  // guards the timer and the flags
  boost::asio::steady_timer timer_;
  bool pending_ = false;  // notified since the last wait ended
  bool parked_ = false;   // a wait sits on the timer
};

namespace impl {

template <class T>
struct QueueState {
  std::mutex mu;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::shared_ptr<WakeSignal> wake;

  void notify_locked_out(std::unique_lock<std::mutex>& lock) {
    auto w = wake;
    lock.unlock();
    if (w) w->notify();
  }
};

template <class T>
struct WatchState {
  std::mutex mu;
  T value{};
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::vector<std::weak_ptr<WakeSignal>> wakes;

  void notify_all(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<WakeSignal>> live;
    std::vector<std::weak_ptr<WakeSignal>> kept;
    for (const auto& w : wakes) {
      if (auto strong = w.lock()) {
        live.push_back(std::move(strong));
        kept.push_back(w);
      }
    }
    wakes = std::move(kept);
    lock.unlock();
    for (auto& w : live) w->notify();
  }
};

}  // namespace impl

// The sending end of an unbounded queue; copies share the queue. The queue
// closes for the receiver when the last sender is gone.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<impl::QueueState<T>> s) : s_(std::move(s)) { attach(); }
  QueueSender(const QueueSender& o) : s_(o.s_) { attach(); }
  QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QueueSender() { reset(); }

  // False (and the value dropped) when the receiver is gone.
  bool push(T value) const {
    if (!s_) return false;
    std::unique_lock lock(s_->mu);
    if (s_->receiver_gone) return false;
    s_->items.push_back(std::move(value));
    s_->notify_locked_out(lock);
    return true;
  }
  bool receiver_gone() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->receiver_gone;
  }
  void reset() {
    if (!s_) return;
    std::unique_lock lock(s_->mu);
    const bool last = --s_->senders == 0;
    if (last)
      s_->notify_locked_out(lock);
    else
      lock.unlock();
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<impl::QueueState<T>> s_;
};

// The receiving end (one owner). Dropping it makes every later push fail.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<impl::QueueState<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~QueueReceiver() { close(); }

  std::optional<T> try_pop() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }
  // No sender is left (values may still wait).
  bool senders_gone() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->senders == 0;
  }
  // No value waits and no sender is left.
  bool finished() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->items.empty() && s_->senders == 0;
  }
  // Every push and the departure of the last sender notify `wake`.
  void set_wake(std::shared_ptr<WakeSignal> wake) {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->wake = std::move(wake);
  }
  // The next value, or nullopt once the queue is finished.
  boost::asio::awaitable<std::optional<T>> next() {
    if (!s_) co_return std::nullopt;
    std::shared_ptr<WakeSignal> wake;
    {
      std::lock_guard lock(s_->mu);
      wake = s_->wake;
    }
    if (!wake) {
      wake = std::make_shared<WakeSignal>(co_await boost::asio::this_coro::executor);
      set_wake(wake);
    }
    for (;;) {
      if (auto v = try_pop()) co_return v;
      if (finished()) co_return std::nullopt;
      co_await wake->wait();
      // Cancelled (a lost race against another operation): take nothing, or the
      // value would go to a caller that no longer listens. It waits for the next call.
      const boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_gone = true;
    s_->items.clear();
    s_->wake.reset();
  }

 private:
  std::shared_ptr<impl::QueueState<T>> s_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto s = std::make_shared<impl::QueueState<T>>();
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

// Publishes the latest value; readers wake only when it changes.
template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<impl::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    reset();
    s_ = std::move(o.s_);
    return *this;
  }
  ~WatchSender() { reset(); }

  void send_if_changed(const T& value) {
    if (!s_) return;
    std::unique_lock lock(s_->mu);
    if (s_->value == value) return;
    s_->value = value;
    ++s_->version;
    s_->notify_all(lock);
  }
  void reset() {
    if (!s_) return;
    std::unique_lock lock(s_->mu);
    s_->sender_gone = true;
    s_->notify_all(lock);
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
  std::uint64_t version() const {
    std::lock_guard lock(s_->mu);
    return s_->version;
  }
  bool sender_gone() const {
    std::lock_guard lock(s_->mu);
    return s_->sender_gone;
  }
  void add_wake(const std::shared_ptr<WakeSignal>& wake) const {
    std::lock_guard lock(s_->mu);
    s_->wakes.push_back(wake);
  }
  // Completes once `pred(value)` holds or the sender is gone; returns the last value.
  template <class Pred>
  boost::asio::awaitable<T> wait_for(Pred pred) const {
    auto wake = std::make_shared<WakeSignal>(co_await boost::asio::this_coro::executor);
    add_wake(wake);
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        if (pred(s_->value) || s_->sender_gone) co_return s_->value;
      }
      co_await wake->wait();
    }
  }

 private:
  std::shared_ptr<impl::WatchState<T>> s_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<impl::WatchState<T>>();
  s->value = std::move(initial);
  return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

}  // namespace qev::signal
