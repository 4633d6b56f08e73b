#pragma once
// An unbounded multi-producer request queue between tasks. Strong senders
// (`Sender`) keep it open: the receiver reads it as finished once the last
// one is gone and every queued value was taken. Weak senders (`WeakSender`)
// do not keep it open; a service hands them to whoever must reach it without
// keeping it alive, and they send only while a strong sender exists.
// Unbounded on purpose: only the application's own tasks feed these queues
// (commands of the windows, requests between services); nothing a peer or
// server sends goes into one without its own bound first.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "qev/async/waker.hpp"

namespace qev::async {

namespace impl {
template <class T>
struct QueueState {
  std::mutex mu;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::shared_ptr<Waker> wake;

  void notify_unlocking(std::unique_lock<std::mutex>& lock) {
    auto w = wake;
    lock.unlock();
    if (w) w->notify();
  }
  // False (and the value dropped) when the receiver or every strong sender is gone.
  bool push(T value, bool need_sender) {
    std::unique_lock lock(mu);
    if (receiver_gone || (need_sender && senders == 0)) return false;
    items.push_back(std::move(value));
    notify_unlocking(lock);
    return true;
  }
};
}  // namespace impl

template <class T>
class WeakSender;

// The strong sending end; copies share the queue and each keeps it open.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<impl::QueueState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False (and the value dropped) when the receiver is gone.
  bool push(T value) const { return s_ && s_->push(std::move(value), false); }
  bool receiver_gone() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->receiver_gone;
  }
  // Lets go of the queue (the last strong sender finishes it).
  void reset() {
    if (!s_) return;
    std::unique_lock lock(s_->mu);
    if (--s_->senders == 0)
      s_->notify_unlocking(lock);
    else
      lock.unlock();
    s_.reset();
  }
  WeakSender<T> weak() const { return WeakSender<T>(s_); }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<impl::QueueState<T>> s_;
};

// A sender that does not keep the queue open.
template <class T>
class WeakSender {
 public:
  WeakSender() = default;
  explicit WeakSender(std::weak_ptr<impl::QueueState<T>> s) : s_(std::move(s)) {}

  // A strong sender while one still exists and the receiver listens.
  std::optional<Sender<T>> upgrade() const {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    {
      std::lock_guard lock(s->mu);
      if (s->senders == 0 || s->receiver_gone) return std::nullopt;
    }
    return Sender<T>(std::move(s));
  }
  // False (and the value dropped) when no strong sender is left or the receiver is gone.
  bool push(T value) const {
    auto s = s_.lock();
    return s && s->push(std::move(value), true);
  }

 private:
  std::weak_ptr<impl::QueueState<T>> s_;
};

// The receiving end (one owner). Dropping it makes every later push fail.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<impl::QueueState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  std::optional<T> try_pop() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }
  // No strong sender is left (values may still wait).
  bool senders_gone() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->senders == 0;
  }
  // No value waits and no strong sender is left.
  bool finished() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->items.empty() && s_->senders == 0;
  }
  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }
  // Every push and the departure of the last strong sender notify `wake`.
  void set_wake(std::shared_ptr<Waker> wake) {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->wake = std::move(wake);
  }
  // The next value, or nothing once the queue is finished.
  boost::asio::awaitable<std::optional<T>> next() {
    if (!s_) co_return std::nullopt;
    std::shared_ptr<Waker> wake;
    {
      std::lock_guard lock(s_->mu);
      wake = s_->wake;
    }
    if (!wake) {
      wake = std::make_shared<Waker>(co_await boost::asio::this_coro::executor);
      set_wake(wake);
    }
    for (;;) {
      if (auto v = try_pop()) co_return v;
      if (finished()) co_return std::nullopt;
      co_await wake->wait();
      // Cancelled (a lost race against another operation): take nothing, or the
      // value would go to a caller that no longer listens. It waits for the next call.
      const boost::asio::cancellation_state cs =
          co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
  // Stops listening: queued values are dropped and later pushes fail.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;  // destroyed outside the lock: a value may hold a reply that it drops
    std::shared_ptr<Waker> wake;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_gone = true;
      dropped.swap(s_->items);
      wake = std::move(s_->wake);
    }
  }

 private:
  std::shared_ptr<impl::QueueState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
  auto s = std::make_shared<impl::QueueState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace qev::async
