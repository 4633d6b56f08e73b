/*
 * Tests a change signal kept in a marker file: a post raises the number in it under a file lock,
 * and subscriptions watch the file and call a handler once it has been quiet for the settle time.
 * The first tests read and write the marker directly, and helper processes compete for the lock.
 * The subscription tests collect handler calls with their times in Calls and compare them with the
 * settle time, the burst cap and the heartbeat. Lower time bounds are exact, while upper ones
 * leave room for a slow machine.
 */
#include "tavro/graph/change_bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <vector>

#include "helper_process.hpp"
#include "qev/log/capture.hpp"
#include "store_queries.hpp"
#include "temp_dir.hpp"

namespace tavro::graph {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void write_marker(const std::filesystem::path& marker, const std::string& text) {
  std::ofstream(marker, std::ios::binary | std::ios::trunc) << text;
}

using test::read_all;

// Handler calls with their times, waited for without sleeping through them.
class Calls {
 public:
  // Runs on the subscription's thread while the test waits on its own, hence the lock around the
  // list.
  void record() {
    std::lock_guard lock(mutex_);
    times_.push_back(Clock::now());
    cv_.notify_all();
  }
  // Returns as soon as at least n calls have come in, counting those made before the wait. False
  // means the limit passed, which tests also use to show that no further call came.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return times_.size() >= n; });
  }
  // Returns a copy, so the test can look at the times while more calls are being recorded.
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> times_;
};

TEST(ChangeBus, ReadsTheCounter) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  // White space around the number and a single plus sign are accepted. 18446744073709551615 is the
  // largest 64-bit value, and one more must give nothing instead of wrapping round to 0.
  const Case cases[] = {
      {" 41\n", 41},
      {"+41", 41},
      {"18446744073709551615\n", UINT64_MAX},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"123456789012345678901", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"4x", std::nullopt},
      {"\xff", std::nullopt},
      {std::string(5000, '1'), std::nullopt},  // larger than any marker
  };
  test::TempDir tmp;
  const auto bus = ChangeBus::open(tmp.path());
  EXPECT_EQ(bus.read_counter(), std::nullopt);  // no marker
  for (const auto& c : cases) {
    write_marker(bus.marker(), c.text);
    EXPECT_EQ(bus.read_counter(), c.want) << c.text.substr(0, 30);
  }
  // A marker that cannot be read counts as 0 when posting, so the count starts again at 1 and the
  // post does not fail.
  write_marker(bus.marker(), "two words");
  bus.post();
  EXPECT_EQ(read_all(bus.marker()), "1\n");
}

TEST(ChangeBus, PostsUnderTheLockCountExactly) {
  test::TempDir tmp;
  const auto bus = ChangeBus::open(tmp.path());
  write_marker(bus.marker(), "7\n");
  bus.post();
  bus.post();
  EXPECT_EQ(read_all(bus.marker()), "9\n");
  // touch() writes the given number as it is, whatever the marker held, whereas post() counts up
  // from it: 7 became 9 after two posts.
  bus.touch(41);
  EXPECT_EQ(read_all(bus.marker()), "41\n");
  // Only the marker and its lock file: no temporary file stays behind.
  EXPECT_EQ(test::files_in(tmp.path()),
            (std::vector<std::string>{"changebus.oslock", "graph.changed"}));
}

TEST(ChangeBus, PostsFromSeveralProcessesLeaveTheExactCount) {
  test::TempDir tmp;
  constexpr int kProcesses = 4;
  constexpr int kPosts = 50;
  std::vector<std::unique_ptr<test::HelperProcess>> helpers;
  for (int i = 0; i < kProcesses; ++i) {
    helpers.push_back(std::make_unique<test::HelperProcess>(std::vector<std::string>{
        "post", tmp.path().string(), std::to_string(kPosts), "--barrier"}));
  }
  // All helpers must be ready before the first is released. With one loop for both steps the early
  // ones could finish before the others begin, and nothing would compete for the lock.
  for (auto& h : helpers) ASSERT_EQ(h->read_line(), "ready");
  for (auto& h : helpers) h->send_line();
  for (auto& h : helpers) {
    EXPECT_EQ(h->read_line(60s), "done");
    EXPECT_EQ(h->wait(), 0);
  }
  // 4 processes with 50 posts each give 200. A single update lost between reading and writing
  // would make it less.
  EXPECT_EQ(ChangeBus::open(tmp.path()).read_counter(), kProcesses * kPosts);
}

TEST(ChangeBus, LockHeldElsewhereStillMovesTheCounter) {
  test::TempDir tmp;
  const auto bus = ChangeBus::open(tmp.path());
  bus.touch(100);
  test::HelperProcess holder({"hold-lock", (tmp.path() / "changebus.oslock").string()});
  ASSERT_EQ(holder.read_line(), "held");
  const auto start = Clock::now();
  bus.post();
  const auto took = Clock::now() - start;
  // The post first waits its full time for the lock and then writes without it, since a lost
  // signal would be worse than an inexact count.
  EXPECT_GE(took, kChangeBusLockWait);
  EXPECT_LT(took, kChangeBusLockWait + 3s);
  const auto value = bus.read_counter();
  ASSERT_TRUE(value);
  EXPECT_GE(*value, 101u);
  // From 100 the number may rise by 1 to 256. Without the lock only a change is promised, not a
  // step of exactly one.
  EXPECT_LE(*value, 356u);
}

TEST(ChangeSubscription, FiresOnceAfterAPostHasSettled) {
  test::TempDir tmp;
  const auto bus = ChangeBus::open(tmp.path());
  Calls calls;
  auto sub = bus.subscribe(20ms, 100ms, std::nullopt, [&] { calls.record(); });
  ASSERT_TRUE(sub.running());
  const auto posted = Clock::now();
  bus.post();
  ASSERT_TRUE(calls.wait_for_count(1, 5s));
  const auto first = calls.times()[0] - posted;
  // The handler must not run before the marker has been quiet for the settle time of 100 ms.
  EXPECT_GE(first, 100ms);
  EXPECT_LT(first, 2s);
  // The same text written again is no change.
  bus.touch(*bus.read_counter());
  // The wait is four times the settle time, so a call caused by the rewrite would have shown up.
  EXPECT_FALSE(calls.wait_for_count(2, 400ms));
  // Removing the marker is a change, and making it again another.
  std::filesystem::remove(bus.marker());
  ASSERT_TRUE(calls.wait_for_count(2, 5s));
  bus.post();
  ASSERT_TRUE(calls.wait_for_count(3, 5s));
}

TEST(ChangeSubscription, SteadyStreamIsCoalescedButNotPostponedForever) {
  test::TempDir tmp;
  const auto bus = ChangeBus::open(tmp.path());
  Calls calls;
  auto sub = bus.subscribe(10ms, 60ms, std::nullopt, [&] { calls.record(); });
  const auto start = Clock::now();
  int posts = 0;
  // A post about every 20 ms keeps the marker from being quiet for the 60 ms it needs to settle,
  // so only the cap can bring a call.
  while (Clock::now() - start < 1200ms) {  // faster than the settle time
    bus.post();
    ++posts;
    std::this_thread::sleep_for(20ms);
  }
  const auto stream_end = Clock::now();
  ASSERT_TRUE(calls.wait_for_count(1, 5s));
  const auto during = calls.times();
  // The burst cap (5 x settle = 300 ms) fires during the stream...
  EXPECT_LT(during.front(), stream_end);
  // ...about every 300 ms, far fewer times than there were posts.
  EXPECT_LE(during.size(), 8u);
  EXPECT_LT(static_cast<int>(during.size()), posts / 3);
}

TEST(ChangeSubscription, HeartbeatFiresWithoutChanges) {
  test::TempDir tmp;
  const auto bus = ChangeBus::open(tmp.path());
  Calls calls;
  // Taken before subscribing, so the first interval measured cannot come out shorter than the
  // heartbeat.
  const auto start = Clock::now();
  auto sub = bus.subscribe(10ms, 50ms, 150ms, [&] { calls.record(); });
  ASSERT_TRUE(calls.wait_for_count(2, 5s));
  const auto t = calls.times();
  EXPECT_GE(t[0] - start, 150ms);
  EXPECT_GE(t[1] - t[0], 150ms);
}

TEST(ChangeSubscription, ThrowingHandlerIsLoggedAndKeepsRunning) {
  test::TempDir tmp;
  const auto bus = ChangeBus::open(tmp.path());
  qev::log::Capture log;
  Calls calls;
  auto sub = bus.subscribe(10ms, 30ms, std::nullopt, [&] {
    // Recorded before the throw, so the count shows that the handler ran both times.
    calls.record();
    throw std::runtime_error("handler fault");
  });
  bus.post();
  ASSERT_TRUE(calls.wait_for_count(1, 5s));
  // Posted only after the first call has thrown. A second call then proves that the thread
  // survived the exception, and the two posts cannot merge into one.
  bus.post();
  ASSERT_TRUE(calls.wait_for_count(2, 5s));
  EXPECT_TRUE(log.contains_message(
      "ChangeBus: subscription handler panicked; the subscription keeps running"));
}

TEST(ChangeSubscription, DroppedFromItsOwnHandlerWithoutDeadlock) {
  test::TempDir tmp;
  const auto bus = ChangeBus::open(tmp.path());
  Calls calls;
  auto sub = std::make_unique<ChangeSubscription>();
  std::mutex sub_mutex;
  {
    // Held while the subscription is assigned, so the handler cannot reset the pointer before the
    // assignment is complete.
    std::lock_guard lock(sub_mutex);
    *sub = bus.subscribe(10ms, 30ms, std::nullopt, [&] {
      std::lock_guard inner(sub_mutex);
      // This runs on the subscription's own thread, which cannot join itself. The handler object
      // must also outlive the reset, because record() on the next line still uses its captures.
      sub.reset();  // drops this very subscription
      calls.record();
    });
  }
  bus.post();
  ASSERT_TRUE(calls.wait_for_count(1, 5s));
  bus.post();
  EXPECT_FALSE(calls.wait_for_count(2, 300ms));  // it ended
  // Dropping from another thread joins; an inert one drops quietly.
  auto other = bus.subscribe(10ms, 30ms, std::nullopt, [] {});
  // Assigning an inert subscription ends the running one, here from a thread that is free to wait
  // for it.
  other = ChangeSubscription();
  EXPECT_FALSE(other.running());
}

}  // namespace
}  // namespace tavro::graph
