// The wake-up signal and the queue's awaitable receive under cancellation: a
// wait or a receive that loses a race against a timer loses no notification
// and no value.
#include <gtest/gtest.h>

#include <future>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support.hpp"

namespace qev::signal {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::Runtime;

// Bounds a broken run only; a passing run never waits for it.
constexpr auto kBound = 20s;

// 0 when the wake-up came first, 1 when the timer did.
asio::awaitable<std::size_t> wait_or_timer(WakeSignal& wake, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (wake.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return r.index();
}

TEST(WakeSignal, NotificationsSurviveAWaitThatLostToATimer) {
  Runtime rt(1);
  auto run = [&](auto body) { return asio::co_spawn(rt.executor(), body(), asio::use_future).get(); };
  run([&]() -> asio::awaitable<void> {
    WakeSignal wake(co_await asio::this_coro::executor);
    // Nothing pending: the timer wins and the wait is cancelled.
    EXPECT_EQ(co_await wait_or_timer(wake, 1ms), 1u);
    // A notification after the cancelled wait completes the next wait at once.
    wake.notify();
    EXPECT_EQ(co_await wait_or_timer(wake, kBound), 0u);
    // It was consumed: the next wait blocks again.
    EXPECT_EQ(co_await wait_or_timer(wake, 1ms), 1u);
    // Two notifications while nobody waits collapse into one wake-up.
    wake.notify();
    wake.notify();
    EXPECT_EQ(co_await wait_or_timer(wake, kBound), 0u);
    EXPECT_EQ(co_await wait_or_timer(wake, 1ms), 1u);
  });
}

// The other operation of a race completes first, and a value arrives before
// the cancelled receive resumes: the value stays in the queue for the next
// receive instead of going to the race's discarded branch.
TEST(QueueReceiver, NextThatLostARaceLeavesTheValueQueued) {
  asio::io_context io;  // run by hand, so the order of completions is fixed
  auto [tx, rx] = make_queue<int>();
  WakeSignal other(io.get_executor());
  auto race = [](QueueReceiver<int>& q, WakeSignal& w) -> asio::awaitable<std::size_t> {
    auto r = co_await (q.next() || w.wait());
    co_return r.index();
  };
  auto winner = asio::co_spawn(io, race(rx, other), asio::use_future);
  io.poll();  // both sides of the race are parked now
  other.notify();
  tx.push(7);
  io.poll();
  ASSERT_EQ(winner.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(winner.get(), 1u);
  EXPECT_EQ(rx.try_pop(), std::optional<int>(7));
}

}  // namespace
}  // namespace qev::signal
