// The FIFO mutex: strict order among tasks and blocking threads, hand-over
// without lost wake-ups under many threads, cancellation while in line.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "qev/async/mutex.hpp"
#include "support.hpp"

namespace qev::async {
namespace {

namespace asio = boost::asio;

// Waits (spinning, with a bound that only a fault reaches) until `m` has `n` waiters.
bool wait_for_line(const AsyncMutex& m, std::size_t n) {
  for (int i = 0; i < 2'000'000; ++i) {
    if (m.waiting() == n) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(AsyncMutex, TasksAndBlockingThreadsGetTheLockInTheOrderTheyAsked) {
  // 1,000 tasks on a four-thread pool, with a blocking locker on its own
  // thread after every hundredth task; each joins the line only after the one
  // before it, so the line's order is known.
  constexpr int kTasks = 1000;
  asio::thread_pool pool(4);
  AsyncMutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);

  std::mutex order_mu;
  std::vector<int> order;
  auto record = [&](int who) {
    std::lock_guard lock(order_mu);
    order.push_back(who);
  };
  std::vector<std::thread> blockers;
  std::vector<int> expected;
  std::atomic<int> done{0};
  std::size_t line = 0;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<void> {
          auto g = co_await m.lock();
          record(i);
          ++done;
        },
        asio::detached);
    expected.push_back(i);
    ASSERT_TRUE(wait_for_line(m, ++line)) << "task " << i;
    if (i % 100 == 99) {
      const int who = -(i + 1);
      blockers.emplace_back([&, who] {
        auto g = m.lock_blocking();
        record(who);
        ++done;
      });
      expected.push_back(who);
      ASSERT_TRUE(wait_for_line(m, ++line)) << "blocking locker " << who;
    }
  }
  holder->unlock();
  for (auto& t : blockers) t.join();
  pool.join();
  EXPECT_EQ(done.load(), kTasks + 10);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, ManyThreadsAndTasksNeverLoseAHandOver) {
  // Every locker increments a plain counter under the lock; a lost hand-over
  // hangs the test, a double one shows as a torn count.
  asio::thread_pool pool(4);
  AsyncMutex m;
  long counter = 0;
  constexpr int kTasks = 400, kThreads = 4, kPerThread = 200;
  std::atomic<int> tasks_done{0};
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          for (int k = 0; k < 5; ++k) {
            auto g = co_await m.lock();
            long seen = counter;
            co_await asio::post(co_await asio::this_coro::executor,
                                asio::use_awaitable);  // hold across a suspension
            counter = seen + 1;
          }
          ++tasks_done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < kPerThread; ++k) {
        auto g = m.lock_blocking();
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  pool.join();
  EXPECT_EQ(tasks_done.load(), kTasks);
  EXPECT_EQ(counter, kTasks * 5 + kThreads * kPerThread);
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheLine) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  AsyncMutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(m.try_lock()) << "held";

  // A waiter that gives up when a timer fires first.
  auto gave_up = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(io, std::chrono::milliseconds(0));
        auto r = co_await (m.lock() || timer.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
      },
      asio::use_future);
  // A later waiter still gets the lock once it is released.
  bool later_got_it = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        later_got_it = true;
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(gave_up.get());
  EXPECT_EQ(m.waiting(), 1u) << "only the later waiter is in line";
  holder->unlock();
  test::settle(io);
  EXPECT_TRUE(later_got_it);
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, AGuardHandedToAHandlerThatNeverRunsPassesTheLockOn) {
  AsyncMutex m;
  {
    asio::io_context io;
    auto holder = m.try_lock();
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { auto g = co_await m.lock(); }, asio::detached);
    test::settle(io);
    ASSERT_EQ(m.waiting(), 1u);
    holder->unlock();  // handed over to a handler queued on `io` ...
    EXPECT_TRUE(m.locked());
  }  // ... which is destroyed unrun with the runtime
  EXPECT_FALSE(m.locked());
  EXPECT_TRUE(m.try_lock());
}

}  // namespace
}  // namespace qev::async
