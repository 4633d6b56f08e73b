/*
 * Hands one lock to tasks and blocking threads in the order they asked. Both kinds stand in the
 * same line, waiters_, which mu_ guards together with locked_: a task leaves its completion
 * handler there, a thread a pointer to a flag on its own stack. A release with someone in line
 * passes the lock to the front waiter while locked_ stays true, so a newcomer cannot slip in
 * between. Ownership travels as a Guard, whose unlock leads back to release.
 */
#include "qev/async/mutex.hpp"

#include <cassert>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qev::async {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    // The lock held so far is given up before the other is taken over, and o is left empty, so a
    // lock has one owner.
    unlock();
    m_ = std::exchange(o.m_, nullptr);
    blocking_ = o.blocking_;
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (!m_) return;
  AsyncMutex* m = std::exchange(m_, nullptr);
  // lock_blocking pushed this rank for its thread, so a blocking guard has to be released on that
  // same thread.
  if (blocking_) impl::pop_rank(m->rank_);
  m->release();
}

AsyncMutex::~AsyncMutex() {
  assert(!locked_ && waiters_.empty());
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

bool AsyncMutex::locked() const {
  std::lock_guard lock(mu_);
  return locked_;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this, false);
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
  check_acquire(rank_);
  bool granted = false;
  {
    std::unique_lock lock(mu_);
    if (!locked_) {
      locked_ = true;
    } else {
      Waiter w;
      w.id = ++next_id_;
      w.granted = &granted;
      waiters_.push_back(std::move(w));
      // The predicate absorbs spurious wake-ups and those meant for another thread; granted is
      // written under mu_, so the grant cannot slip past the wait.
      handed_.wait(lock, [&] { return granted; });
    }
  }
  impl::push_rank(rank_);
  return Guard(this, true);
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  check_await(rank_);
  {
    std::lock_guard lock(mu_);
    if (!locked_) {
      locked_ = true;
      // No rank is pushed for a task, as it may resume on a different thread.
      co_return Guard(this, false);
    }
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // Plain pointers in the capture: some compilers destroy a co_await's
  // initiation object twice.
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(boost::system::error_code, Guard)>(
      [this, ex = &executor](Handler handler) { park(std::move(handler), *ex); },
      boost::asio::use_awaitable);
}

void AsyncMutex::park(Handler handler, boost::asio::any_io_executor executor) {
  std::unique_lock lock(mu_);
  if (!locked_) {  // released between the first check and here
    locked_ = true;
    lock.unlock();
    // Posted rather than called, so the handler does not run inside its own initiation.
    boost::asio::post(executor, [h = std::move(handler), g = Guard(this, false)]() mutable {
      std::move(h)(boost::system::error_code{}, std::move(g));
    });
    return;
  }
  const std::uint64_t id = ++next_id_;
  // Must be read before the handler is moved into the waiter.
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  Waiter w;
  w.id = id;
  w.handler.emplace(std::move(handler));
  w.executor = std::move(executor);
  waiters_.push_back(std::move(w));
  // Keeps the id, not an iterator: the waiter may have left the line by the time the signal comes,
  // and cancel then finds nothing.
  if (slot.is_connected()) slot.assign([this, id](boost::asio::cancellation_type) { cancel(id); });
}

void AsyncMutex::cancel(std::uint64_t id) {
  std::unique_lock lock(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id != id) continue;
    Waiter w = std::move(*it);
    waiters_.erase(it);
    lock.unlock();
    boost::asio::post(w.executor, [h = std::move(*w.handler)]() mutable {
      std::move(h)(boost::asio::error::operation_aborted, Guard());
    });
    return;
  }
  // Already handed over: the handler owns the lock and passes it on when it ends.
}

void AsyncMutex::release() {
  std::unique_lock lock(mu_);
  assert(locked_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  Waiter w = std::move(waiters_.front());
  waiters_.pop_front();
  if (w.granted) {
    *w.granted = true;
    lock.unlock();
    // Blocking waiters share handed_, so notify_one could wake a thread whose flag is still false
    // and leave the chosen one asleep.
    handed_.notify_all();
    return;
  }
  // mu_ must be free by now: a guard destroyed during the post would enter release again.
  lock.unlock();
  // The guard travels with the handler: a handler destroyed unrun (runtime
  // shutdown) releases the lock to the next waiter.
  boost::asio::post(w.executor, [h = std::move(*w.handler), g = Guard(this, false)]() mutable {
    std::move(h)(boost::system::error_code{}, std::move(g));
  });
}

}  // namespace qev::async
