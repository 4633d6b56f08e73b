// The fair wait: one wake-up for several sources, and a random start so that
// a source that always has work does not starve the others.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "qev/async/fair_wait.hpp"
#include "qev/async/queue.hpp"
#include "qev/async/watch.hpp"
#include "support.hpp"

namespace qev::async {
namespace {

namespace asio = boost::asio;

TEST(FairWait, BusySourcesShareTheTurns) {
  std::mt19937_64 rng(7);
  std::array<int, 3> served{};
  auto a = [&] { return true; };
  auto b = [&] { return true; };
  auto idle = [&] { return false; };
  for (int i = 0; i < 3000; ++i) {
    auto k = poll_fair(rng, a, b, idle);
    ASSERT_TRUE(k.has_value());
    ++served[*k];
  }
  EXPECT_EQ(served[2], 0);
  // A fixed start order would give the first one every turn. (A start at the
  // idle source goes on to the first: two thirds and one third.)
  EXPECT_GT(served[0], 1700);
  EXPECT_GT(served[1], 800);
}

TEST(FairWait, ARoundStartsWhereItIsToldAndWrapsAround) {
  struct Case {
    std::size_t start;
    std::vector<bool> ready;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {0, {false, true, true}, 1},
      {2, {true, true, false}, 0},
      {1, {false, false, false}, std::nullopt},
      {2, {false, false, true}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> asked;
    auto got = poll_round(c.ready.size(), c.start, [&](std::size_t k) {
      asked.push_back(k);
      return c.ready[k] ? std::optional(k) : std::nullopt;
    });
    EXPECT_EQ(got, c.want) << "start " << c.start;
    EXPECT_EQ(asked.front(), c.start);
  }
}

TEST(FairWait, OneWakerServesAQueueAndAWatch) {
  asio::io_context io;
  auto wake = std::make_shared<Waker>(io.get_executor());
  auto [tx, rx] = make_queue<int>();
  auto [wtx, wrx] = make_watch<int>(0);
  rx.set_wake(wake);
  wrx.add_wake(wake);

  std::vector<std::string> seen;
  std::uint64_t watched = 0;
  auto from_queue = [&] {
    auto v = rx.try_pop();
    if (v) seen.push_back("queue " + std::to_string(*v));
    return v.has_value();
  };
  auto from_watch = [&] {
    auto [value, generation] = wrx.get_with_generation();
    if (generation == watched) return false;
    watched = generation;
    seen.push_back("watch " + std::to_string(value));
    return true;
  };
  std::mt19937_64 rng(1);
  auto loop = [&]() -> asio::awaitable<void> {
    while (seen.size() < 3) co_await fair_wait(*wake, rng, from_queue, from_watch);
  };
  auto f = asio::co_spawn(io, loop(), asio::use_future);
  io.poll();
  EXPECT_TRUE(seen.empty());
  std::thread([&, t = std::move(tx)]() mutable {
    t.push(1);
    wtx.send(5);
    t.push(2);
  }).join();
  io.run();
  f.get();
  ASSERT_EQ(seen.size(), 3u) << "no notification lost between the sources";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "watch 5"), 1);
  EXPECT_LT(std::find(seen.begin(), seen.end(), "queue 1"),
            std::find(seen.begin(), seen.end(), "queue 2"));
}

}  // namespace
}  // namespace qev::async
