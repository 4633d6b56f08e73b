/*
 * Tests the awaitable next_packet, which waits up to a given time for a packet. A helper runs the
 * coroutine on its own thread while the test thread publishes or unsubscribes, then hands back the
 * outcome. The hub's clock stands still here, so pacing credit does not grow, whereas the waits
 * themselves use real time.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "hub_fixture.hpp"

namespace qev::media {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::grey_bgra;
using testing::kCam;
using testing::request;

struct NextPacketTest : ::testing::Test {
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  FrameHub hub{clock};
  asio::io_context io;

  // Runs one next_packet on the runtime and returns its outcome; `during`
  // runs on the test thread once the wait has started.
  tavro::support::Result<PullOutcome, HubError> next(std::uint32_t id,
                                                     std::chrono::nanoseconds wait,
                                                     std::function<void()> during = {}) {
    std::promise<tavro::support::Result<PullOutcome, HubError>> done;
    // The coroutine is queued before the runner thread starts. An io_context without work would
    // return from run() at once, and the result would never arrive.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          done.set_value(co_await hub.next_packet(id, PacketFormat::I420, wait));
        },
        [](std::exception_ptr e) {
          // An exception leaves through io.run() and ends the process, rather than leaving the
          // test blocked on a result that never comes.
          if (e) std::rethrow_exception(e);
        });
    std::thread runner([&] { io.run(); });
    if (during) {
      std::this_thread::sleep_for(20ms);  // lets the wait start; the outcome does not depend on it
      during();
    }
    auto r = done.get_future().get();
    // The result can be ready before run() has returned. Joining first keeps the locals captured
    // by reference alive and makes it valid to restart the context.
    runner.join();
    // A context that has run out of work stays stopped, so without this a second call in the same
    // test would hang.
    io.restart();
    return r;
  }
};

// A wait that runs out reports TimedOut, where a plain pull would say NotReady.
TEST_F(NextPacketTest, ZeroWaitWithNothingNewTimesOut) {
  const auto id = hub.subscribe(request("main", kCam)).value();
  EXPECT_EQ(next(id, 0ms)->kind, PullKind::TimedOut);
}

TEST_F(NextPacketTest, APublishWakesTheWaiter) {
  const auto id = hub.subscribe(request("main", kCam)).value();
  const auto start = std::chrono::steady_clock::now();
  auto r = next(id, 30s, [&] { hub.publish(kCam, grey_bgra(8, 8, 0)); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, PullKind::Packet);
  // Finishing well before the 30 s limit shows that the publish ended the wait, not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(NextPacketTest, UnsubscribingEndsTheWait) {
  const auto id = hub.subscribe(request("main", kCam)).value();
  auto r = next(id, 30s, [&] { hub.unsubscribe(id); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), HubError::UnknownSubscription);
}

// Idle, a packet and a paced picture all end the call without waiting. The last is NotReady with a
// retry time, because the clock has not moved since the delivery before it.
TEST_F(NextPacketTest, DefiniteOutcomesReturnAtOnce) {
  const auto id = hub.subscribe(request("main", kCam)).value();
  hub.set_live(kCam, false);
  EXPECT_EQ(next(id, 30s)->kind, PullKind::Idle);
  hub.set_live(kCam, true);
  hub.publish(kCam, grey_bgra(8, 8, 0));
  EXPECT_EQ(next(id, 30s)->kind, PullKind::Packet);
  hub.publish(kCam, grey_bgra(8, 8, 0));
  auto held = next(id, 30s);
  EXPECT_EQ(held->kind, PullKind::NotReady);
  EXPECT_TRUE(held->retry);
}

}  // namespace
}  // namespace qev::media
