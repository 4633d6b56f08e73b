// The one-result channel of a bridge request: completion, drop, and a waiter
// that gives up (a time-out race) while the request still runs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "one_shot.hpp"

namespace qev::rtc::native {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Shot = impl::OneShot<int>;

std::optional<int> wait_on(boost::asio::io_context& io, const std::shared_ptr<Shot>& shot) {
  auto f = boost::asio::co_spawn(io, shot->wait(), boost::asio::use_future);
  io.run();
  io.restart();
  return f.get();
}

TEST(OneShot, CompletionBeforeOrAfterTheWait) {
  boost::asio::io_context io;
  auto early = std::make_shared<Shot>();
  early->complete(7);
  early->complete(8);  // only the first counts
  EXPECT_EQ(wait_on(io, early), 7);

  auto late = std::make_shared<Shot>();
  auto f = boost::asio::co_spawn(io, late->wait(), boost::asio::use_future);
  io.poll();
  std::thread other([&] { late->complete(9); });  // as the stack's thread would
  other.join();
  io.run();
  io.restart();
  EXPECT_EQ(f.get(), 9);

  auto dropped = std::make_shared<Shot>();
  { impl::RequestContext<int> context(dropped); }  // destroyed unanswered
  EXPECT_EQ(wait_on(io, dropped), std::nullopt);
}

TEST(OneShot, AbandonedWaitDropsTheLaterResult) {
  boost::asio::io_context io;
  auto shot = std::make_shared<Shot>();
  auto race = [&]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(1));
    auto winner = co_await (shot->wait() || timer.async_wait(boost::asio::use_awaitable));
    co_return winner.index() == 1;
  };
  auto f = boost::asio::co_spawn(io, race(), boost::asio::use_future);
  io.run();
  EXPECT_TRUE(f.get()) << "the timer wins";
  shot->complete(1);  // the request ends later: nobody is resumed
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
}  // namespace qev::rtc::native
