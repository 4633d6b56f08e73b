// Watches: generation compare, predicate waits, the close, and blocking waits
// beside task waits.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "qev/async/watch.hpp"
#include "support.hpp"

namespace qev::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Watch, ChangedWaitsForALaterGeneration) {
  asio::io_context io;
  auto [tx, rx] = make_watch<int>(0);
  EXPECT_EQ(rx.generation(), 0u);
  tx.send(5);
  tx.send(5);  // the same value is still a change
  // The generation starts at 0 and each of the two sends adds one, equal value or not.
  EXPECT_EQ(rx.get_with_generation(), std::make_pair(5, std::uint64_t{2}));
  EXPECT_EQ(test::run_to_end(io, rx.changed(1)), 2u) << "already past: at once";

  auto f = asio::co_spawn(io, rx.changed(2), asio::use_future);
  io.poll();
  // The poll that follows would run a wrongly queued wake-up, so the timeout checked next shows
  // that none was sent.
  tx.send_if_changed(5);  // equal: no change, no wake-up
  io.poll();
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  std::thread([&] { tx.send_if_changed(6); }).join();
  io.run();
  io.restart();
  // Generation 3, not 4: the sends of 5 made 1 and 2, the equal send_if_changed added nothing, and
  // the 6 made 3.
  EXPECT_EQ(f.get(), 3u);
}

TEST(Watch, PredicateWaitAndCloseWakeTasksAndThreads) {
  asio::io_context io;
  auto [tx, rx] = make_watch<int>(0);
  auto wait_pred = asio::co_spawn(io, rx.wait_for([](int v) { return v >= 3; }), asio::use_future);
  // Two sends reach only generation 2, far below 100, so nothing but the close can end this wait.
  auto wait_change = asio::co_spawn(io, rx.changed(100), asio::use_future);
  io.poll();
  tx.send(1);
  tx.send(3);
  // Has to finish wait_pred, since nobody runs io while get() blocks on it.
  io.poll();
  EXPECT_EQ(wait_pred.get(), 3);

  // The thread takes its own copy of the receiver.
  std::thread blocked([r = rx] { EXPECT_TRUE(r.wait_closed(30s)); });
  EXPECT_FALSE(rx.wait_changed(2, 0ms)) << "nothing after generation 2 yet";
  tx.close();
  blocked.join();
  io.run();
  io.restart();
  EXPECT_EQ(wait_change.get(), 2u) << "the close ends the wait with the last generation";
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.get(), 3) << "the last value stays readable";
  // Generation 100 was never reached; true comes from the close alone.
  EXPECT_TRUE(rx.wait_changed(100, 0ms)) << "a closed watch never blocks";
}

}  // namespace
}  // namespace qev::async
