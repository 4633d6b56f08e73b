// Blocking work on the call service's pool, as the waiting task sees it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qev/app/calls/blocking.hpp"

namespace qev::app::calls {
namespace {

// What a job holds (a claim on the secret store, say) is let go before the
// task that waited for it goes on: the task's next step finds it free.
TEST(RunBlocking, WhatTheJobHoldsIsGoneBeforeItsTaskGoesOn) {
  struct Held {
    std::shared_ptr<std::atomic<bool>> resumed;
    std::shared_ptr<std::atomic<int>> late;
    ~Held() {
      if (!resumed) return;  // moved from
      // A task already on its way shows within these turns.
      for (int i = 0; i < 1000 && !*resumed; ++i) std::this_thread::yield();
      if (*resumed) ++*late;
    }
  };
  auto late = std::make_shared<std::atomic<int>>(0);
  for (int round = 0; round < 20; ++round) {
    boost::asio::io_context io;
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<Held>(Held{resumed, late});
    std::weak_ptr<Held> watch = held;
    boost::asio::co_spawn(
        io,
        [resumed, held = std::move(held)]() mutable -> boost::asio::awaitable<void> {
          const int got = *co_await run_blocking([held = std::move(held)] { return 7; });
          EXPECT_EQ(got, 7);
          resumed->store(true);
        },
        boost::asio::detached);
    io.run();
    // The pool's thread may still be letting go of the job.
    for (int i = 0; i < 100000 && !watch.expired(); ++i) std::this_thread::yield();
    ASSERT_TRUE(watch.expired());
  }
  EXPECT_EQ(late->load(), 0) << "rounds whose task went on while the job still held its captures";
}

}  // namespace
}  // namespace qev::app::calls
