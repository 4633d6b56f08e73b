// The waker's bell: how a thread outside the runtime wakes a task.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "qev/async/waker.hpp"
#include "support.hpp"

namespace qev::async {
namespace {

namespace asio = boost::asio;

TEST(WakerBell, ABellRungOnAnotherThreadWakesTheWaitingTask) {
  asio::io_context io;
  std::thread ringer;
  test::run_to_end(io, [&]() -> asio::awaitable<void> {
    Waker wake(co_await asio::this_coro::executor);
    ringer = std::thread([bell = wake.bell()] { bell->notify(); });
    co_await wake.wait();  // never returns unless the bell reached the waker
  }());
  ringer.join();
}

// A blocking thread may finish after the task that waits for it and its
// runtime are gone: ringing then touches nothing of them.
TEST(WakerBell, ABellThatOutlivesItsWakerAndRuntimeTouchesNothingOfThem) {
  std::shared_ptr<WakerBell> bell;
  bool parked = false;
  {
    std::optional<asio::io_context> io(std::in_place);
    asio::co_spawn(
        *io,
        [&]() -> asio::awaitable<void> {
          auto wake = std::make_shared<Waker>(co_await asio::this_coro::executor);
          bell = wake->bell();
          parked = true;
          co_await wake->wait();
          ADD_FAILURE() << "woken although nothing rang";
        },
        asio::detached);
    test::settle(*io);
    ASSERT_TRUE(parked);
    io.reset();  // the task's frame, and with it the waker, ends with the runtime
  }
  std::thread([bell = std::move(bell)]() mutable {
    bell->notify();
    bell.reset();  // the last hold on the bell ends off the runtime as well
  }).join();
}

}  // namespace
}  // namespace qev::async
