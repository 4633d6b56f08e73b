// One-shot replies: a value before or after the wait, from another thread; a
// sender that goes away unanswered; a waiter that gives up first.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qev/async/one_shot.hpp"
#include "support.hpp"

namespace qev::async {
namespace {

namespace asio = boost::asio;

TEST(Reply, ValueBeforeOrAfterTheWaitAndADroppedSender) {
  asio::io_context io;
  {
    auto [tx, rx] = make_reply<int>();
    tx.send(7);
    EXPECT_FALSE(tx) << "answered once";
    EXPECT_EQ(test::run_to_end(io, rx->wait()), 7);
  }
  {
    auto [tx, rx] = make_reply<int>();
    auto f = asio::co_spawn(io, rx->wait(), asio::use_future);
    io.poll();
    std::thread other([t = std::move(tx)]() mutable { t.send(9); });  // as a service's thread would
    other.join();
    io.run();
    io.restart();
    EXPECT_EQ(f.get(), 9);
  }
  {
    auto [tx, rx] = make_reply<int>();
    auto f = asio::co_spawn(io, rx->wait(), asio::use_future);
    io.poll();
    { auto gone = std::move(tx); }  // the handler dropped the request
    io.run();
    io.restart();
    EXPECT_EQ(f.get(), std::nullopt);
    EXPECT_TRUE(rx->done());
  }
  {
    auto shot = std::make_shared<OneShot<int>>();
    shot->complete(1);
    shot->complete(2);
    shot->drop();
    EXPECT_EQ(test::run_to_end(io, shot->wait()), 1) << "only the first answer counts";
  }
}

TEST(Reply, AWaiterThatGaveUpDropsTheLaterValue) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = make_reply<int>();
  auto race = [&, shot = rx]() -> asio::awaitable<bool> {
    asio::steady_timer timer(io, std::chrono::milliseconds(0));
    auto winner = co_await (shot->wait() || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(test::run_to_end(io, race())) << "the timer wins";
  tx.send(1);  // answered later: nobody is resumed
  EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
}  // namespace qev::async
