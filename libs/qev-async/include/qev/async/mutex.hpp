#pragma once
// A FIFO mutex for tasks of the Asio runtime that a blocking thread can lock
// too. Waiters get the lock strictly in the order they asked for it, tasks
// and blocking lockers alike: an unlock hands the lock to the first waiter
// directly, so nobody barges in between. A task waits without blocking its
// thread; a blocking locker (a thread of the blocking pool) waits on a
// condition variable and never stalls the runtime's threads. Not re-entrant.
//
// The lock's rank (lock_order.hpp) is checked in debug builds when a thread
// locks it in blocking fashion or starts an asynchronous wait for it.
//
// The library's other primitives of the application's tasks: one-shot replies that tell a dropped
// sender, watches with generations, request queues with weak and strong senders, the waker and the
// fair wait over several sources, and the lock order with its debug check.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qev/async/lock_order.hpp"

namespace qev::async {

class AsyncMutex {
 public:
  // Ownership of the lock; unlocks (handing it on) when destroyed. A guard
  // from `lock_blocking` marks its rank on the locking thread and must be
  // released on that thread.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(o.m_), blocking_(o.blocking_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    explicit operator bool() const { return m_ != nullptr; }
    // Releases early; a no-op when already released.
    void unlock();

   private:
    friend class AsyncMutex;
    Guard(AsyncMutex* m, bool blocking) : m_(m), blocking_(blocking) {}
    AsyncMutex* m_ = nullptr;
    bool blocking_ = false;
  };

  explicit AsyncMutex(LockRank rank = LockRank::None) : rank_(rank) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits in line for the lock. A cancelled wait leaves the line and throws
  // operation_aborted; a lock handed over at the moment of cancellation is
  // passed on to the next waiter, never lost.
  boost::asio::awaitable<Guard> lock();
  // Waits in line, blocking this thread. Never call it on a thread that runs
  // the runtime the holders need to make progress.
  Guard lock_blocking();
  // The lock when it is free and nobody waits; nothing otherwise.
  std::optional<Guard> try_lock();

  LockRank rank() const { return rank_; }
  // Waiters in line (tasks and threads); for tests and diagnostics.
  std::size_t waiting() const;
  bool locked() const;

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, Guard)>;
  struct Waiter {
    std::uint64_t id = 0;
    // A task: its handler and the executor it resumes on.
    std::optional<Handler> handler;
    boost::asio::any_io_executor executor;
    // A blocking thread: set when the lock is handed to it.
    bool* granted = nullptr;
  };

  void park(Handler handler, boost::asio::any_io_executor executor);
  void cancel(std::uint64_t id);
  void release();

  const LockRank rank_;
  mutable std::mutex mu_;
  std::condition_variable handed_;
  bool locked_ = false;
  std::uint64_t next_id_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace qev::async
