/*
 * Drives a FrameHub by hand: a test subscribes, publishes pictures for a role, moves a manual
 * clock and pulls packets. The hub's pacing reads that clock, so the single-threaded tests get
 * exact results without sleeping. Sequence numbers count the pictures accepted for a role, while
 * the generation counts size changes of a subscription. Packet pixels are checked against
 * reference resampling, and the last test runs one producer and several pullers at once.
 */
#include <thread>

#include <gtest/gtest.h>

#include "geometry.hpp"
#include "hub_fixture.hpp"
#include "hub_state.hpp"
#include "qev/media/scaler.hpp"
#include "reference.hpp"

namespace qev::media {
namespace {

using testing::grey_bgra;
using testing::kCam;
using testing::ManualClock;
using testing::request;

// A screen role with its own id, used where screen and camera behave differently or where a role
// is switched off.
const FrameRole kScreen{FrameKind::Screen, std::string("share-1")};

// GoogleTest builds a new fixture for each test, so numbering and subscriptions start afresh. The
// clock has to be declared before the hub, because members are initialised in that order and the
// hub is built from it.
struct HubTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FrameHub hub{clock};

  // For subscriptions that exist. Tests that expect an error call hub.pull themselves and look at
  // the error.
  PullOutcome pull(std::uint32_t id, PacketFormat f = PacketFormat::I420) {
    return hub.pull(id, f).value();
  }
};

TEST_F(HubTest, FirstPictureGoesOutAtOnceAndPacingHoldsTheNext) {
  const auto id = hub.subscribe(request("main", kCam)).value();
  EXPECT_EQ(pull(id).kind, PullKind::NotReady) << "no source yet";
  hub.publish(kCam, grey_bgra(64, 48, clock->now()));
  auto first = pull(id);
  ASSERT_EQ(first.kind, PullKind::Packet);
  EXPECT_EQ(first.packet.header.sequence, 1u);
  // NotReady without a retry time means that waiting will not help until another picture is
  // published. With a retry time, a picture is there but is held back by pacing.
  EXPECT_EQ(pull(id).kind, PullKind::NotReady) << "same picture twice";
  EXPECT_FALSE(pull(id).retry);

  // At 30 pictures a second, 5 ms earn 0.15 of a credit, which is short of the 0.8 needed for a
  // delivery.
  clock->advance_ms(5);
  hub.publish(kCam, grey_bgra(64, 48, clock->now()));
  auto held = pull(id);
  ASSERT_EQ(held.kind, PullKind::NotReady);
  ASSERT_TRUE(held.retry);
  // credit 0 after the first delivery: (0.8 - 0.15) / 30 s
  const double hint_ms = std::chrono::duration<double, std::milli>(*held.retry).count();
  EXPECT_NEAR(hint_ms, 21.667, 0.01);
  // 27 ms after the first delivery the credit is 27 * 30 / 1000 = 0.81, just past the threshold.
  clock->advance_ms(22);
  EXPECT_EQ(pull(id).kind, PullKind::Packet);
}

// Pictures 2 and 3 are replaced before anyone pulls them. They still use up their numbers, so a
// gap in the sequence tells the receiver that pictures were skipped.
TEST_F(HubTest, OnlyTheNewestPictureIsDelivered) {
  const auto id = hub.subscribe(request("main", kCam)).value();
  hub.publish(kCam, grey_bgra(8, 8, 0));
  ASSERT_EQ(pull(id).packet.header.sequence, 1u);
  for (int i = 0; i < 3; ++i) hub.publish(kCam, grey_bgra(8, 8, 0));
  clock->advance_ms(100);
  EXPECT_EQ(pull(id).packet.header.sequence, 4u);
}

// A real size change makes the current picture due again under a new generation, so a receiver can
// tell packets of the old size from those of the new one.
TEST_F(HubTest, ResizeRedeliversTheSamePictureWithANewGeneration) {
  const auto id = hub.subscribe(request("main", kCam, 32, 32)).value();
  hub.publish(kCam, grey_bgra(64, 64, 0));
  ASSERT_EQ(pull(id).packet.header.generation, 1u);
  EXPECT_EQ(hub.resize(id, 32, 32).value(), 1u) << "same size changes nothing";
  EXPECT_EQ(pull(id).kind, PullKind::NotReady);
  EXPECT_EQ(hub.resize(id, 16, 8).value(), 2u);
  auto again = pull(id);  // no time has passed: a redelivery is not paced
  ASSERT_EQ(again.kind, PullKind::Packet);
  EXPECT_EQ(again.packet.header.sequence, 1u);
  EXPECT_EQ(again.packet.header.generation, 2u);
  EXPECT_EQ(again.packet.header.width, 16u);
  EXPECT_EQ(again.packet.header.height, 8u);
  EXPECT_EQ(hub.resize(id, 0, 8).error(), HubError::InvalidSize);
  EXPECT_EQ(hub.resize(999, 8, 8).error(), HubError::UnknownSubscription);
}

TEST_F(HubTest, SwitchingOffGivesIdleAndNumberingContinues) {
  const auto id = hub.subscribe(request("main", kScreen)).value();
  hub.publish(kScreen, grey_bgra(8, 8, 0));
  hub.publish(kScreen, grey_bgra(8, 8, 0));
  // Switching a role off also discards its current picture: the pull after switching on finds
  // nothing until a new one is published. The picture published while off gets no number, so the
  // next is 3, not 4.
  hub.set_live(kScreen, false);
  EXPECT_EQ(pull(id).kind, PullKind::Idle);
  hub.publish(kScreen, grey_bgra(8, 8, 0));  // dropped while off
  hub.set_live(kScreen, true);
  EXPECT_EQ(pull(id).kind, PullKind::NotReady);
  hub.publish(kScreen, grey_bgra(8, 8, 0));
  EXPECT_EQ(pull(id).packet.header.sequence, 3u);
}

// Sides from 1 to 8192 are accepted, and a rate of 0 is no error. A window may hold 8
// subscriptions and the hub 32 in total.
TEST_F(HubTest, SubscriptionLimits) {
  EXPECT_EQ(hub.subscribe(request("a", kCam, 0, 10)).error(), HubError::InvalidSize);
  EXPECT_EQ(hub.subscribe(request("a", kCam, 10, 8193)).error(), HubError::InvalidSize);
  EXPECT_TRUE(hub.subscribe(request("a", kCam, 8192, 1, 0)).ok());
  // Starts at 1 because the 8192x1 subscription above already counts towards the window's eight.
  for (int i = 1; i < 8; ++i) ASSERT_TRUE(hub.subscribe(request("a", kCam)).ok());
  EXPECT_EQ(hub.subscribe(request("a", kCam)).error(), HubError::TooManySubscriptions)
      << "ninth of a window";
  // Three more windows of eight bring the total to 8 + 24 = 32, so the next request fails although
  // its own window is empty.
  for (int w = 0; w < 3; ++w)
    for (int i = 0; i < 8; ++i)
      ASSERT_TRUE(hub.subscribe(request("w" + std::to_string(w), kCam)).ok());
  EXPECT_EQ(hub.subscribe(request("other", kCam)).error(), HubError::TooManySubscriptions)
      << "33rd";
  // Returns how many subscriptions were removed. Removing them frees room under the total limit,
  // which the last line relies on.
  EXPECT_EQ(hub.unsubscribe_window("a"), 8u);
  EXPECT_EQ(hub.unsubscribe_window("a"), 0u);
  EXPECT_TRUE(hub.subscribe(request("other", kCam)).ok());
}

// The first argument is the last id given out and the second tells whether an id is taken. After
// 4294967295 the count goes back to 1, as 0 is not handed out, and with 1 and 2 in use the search
// moves on to 3.
TEST(HubIds, WrapAndSkipIdsInUse) {
  auto none = [](std::uint32_t) { return false; };
  EXPECT_EQ(impl::next_subscription_id(0, none), 1u);
  EXPECT_EQ(impl::next_subscription_id(4294967294u, none), 4294967295u);
  EXPECT_EQ(impl::next_subscription_id(4294967295u, none), 1u);
  EXPECT_EQ(impl::next_subscription_id(4294967295u, [](std::uint32_t id) { return id <= 2; }), 3u);
}

// Unsubscribing twice is allowed and does nothing the second time. Afterwards the id is unknown to
// both lookups.
TEST_F(HubTest, OwnersAndUnsubscribe) {
  const auto id = hub.subscribe(request("main", kCam)).value();
  EXPECT_EQ(hub.owner_of(id), "main");
  hub.unsubscribe(id);
  hub.unsubscribe(id);
  EXPECT_FALSE(hub.owner_of(id));
  EXPECT_EQ(hub.pull(id, PacketFormat::I420).error(), HubError::UnknownSubscription);
}

// A screen keeps its whole picture, so 1920x1080 in a 320x320 box becomes 320 x (320 * 1080 /
// 1920) = 320x180. A camera fills the requested box and loses what sticks out, while its header
// still reports the uncropped source width.
TEST_F(HubTest, ScreenIsFittedAndCameraCropped) {
  const auto s = hub.subscribe(request("main", kScreen, 320, 320)).value();
  const auto c = hub.subscribe(request("main", kCam, 200, 200)).value();
  hub.publish(kScreen, grey_bgra(1920, 1080, 0));
  hub.publish(kCam, grey_bgra(1280, 720, 0));
  auto sp = pull(s).packet;
  EXPECT_EQ(sp.header.width, 320u);
  EXPECT_EQ(sp.header.height, 180u);
  // Byte 6 of the packet is 1 for the screen and 0 for the camera.
  EXPECT_EQ(sp.bytes[6], 1);
  auto cp = pull(c).packet;
  EXPECT_EQ(cp.header.width, 200u);
  EXPECT_EQ(cp.header.height, 200u);
  EXPECT_EQ(cp.header.source_width, 1280u);
  EXPECT_EQ(cp.bytes[6], 0);
  EXPECT_EQ(cp.bytes.size(), kPacketHeaderSize + 200 * 200 * 3 / 2);
}

// Rebuilds the expected packet from the steps in order: convert to I420, crop and resample each
// plane, then convert to RGBA if asked.
TEST_F(HubTest, PacketPixelsMatchTheReference) {
  const auto i420 = hub.subscribe(request("main", kCam, 30, 20)).value();
  const auto rgba = hub.subscribe(request("main", kCam, 30, 20)).value();
  const std::uint32_t w = 64, h = 48;
  auto px = testing::noise(w * h * 4, 21);
  auto image = FrameImage::make(w, h, PixelLayout::Rgba, w * 4, 0, px).value();
  hub.publish(kCam, image);
  auto a = pull(i420, PacketFormat::I420).packet;
  auto b = pull(rgba, PacketFormat::Rgba).packet;

  const auto packed = to_packed_i420(image).value();
  const auto planes = plane_layout(image, &packed).value();
  const auto g = impl::packet_geometry(FrameKind::Camera, w, h, 30, 20);
  std::vector<std::uint8_t> want = testing::reference_resample(planes.y, g.rect, 30, 20);
  // The crop rectangle is in luma pixels. The chroma planes are half as large each way, so the
  // rectangle and the 30x20 target are halved too, giving 15x10.
  const SourceRect half{g.rect.x0 / 2, g.rect.y0 / 2, g.rect.x1 / 2, g.rect.y1 / 2};
  for (const Plane* p : {&planes.u, &planes.v}) {
    auto c = testing::reference_resample(*p, half, 15, 10);
    want.insert(want.end(), c.begin(), c.end());
  }
  EXPECT_TRUE(std::equal(want.begin(), want.end(), a.bytes.begin() + kPacketHeaderSize));
  EXPECT_EQ(a.bytes.size(), kPacketHeaderSize + want.size());
  // The RGBA packet is made from the already scaled I420 bytes. Scaling the RGBA source directly
  // would round differently and not match.
  std::vector<std::uint8_t> want_rgba(30 * 20 * 4);
  i420_to_rgba_into(want, 30, 20, want_rgba);
  EXPECT_TRUE(std::equal(want_rgba.begin(), want_rgba.end(), b.bytes.begin() + kPacketHeaderSize));
  EXPECT_EQ(b.bytes[5], 1);
}

TEST_F(HubTest, TimestampsCountFromTheHubsCreation) {
  const auto id = hub.subscribe(request("main", kCam)).value();
  // The clock counts nanoseconds, so this capture lies 5 ms before the hub was created. It is
  // reported as 0 instead of wrapping to a huge unsigned value.
  hub.publish(kCam, grey_bgra(8, 8, clock->now() - 5'000'000));
  EXPECT_EQ(pull(id).packet.header.timestamp_us, 0u) << "captured before the hub";
  clock->advance_ms(40);
  // 40 ms plus 1999 ns is 40001.999 microseconds, and the fraction is cut off, not rounded.
  hub.publish(kCam, grey_bgra(8, 8, clock->now() + 1'999));
  EXPECT_EQ(pull(id).packet.header.timestamp_us, 40'001u);
}

// Checks ordering under real concurrency. How many pictures arrive depends on thread timing, so
// only a growing sequence and at least one delivery are required.
TEST_F(HubTest, ProducersAndPullsOnManyThreads) {
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(hub.subscribe(request("w", kCam, 32, 24, 60)).value());
  std::atomic<bool> stop = false;
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i) {
      auto px = testing::noise(40 * 30 * 3 / 2, i);
      hub.publish(kCam, FrameImage::make(40, 30, PixelLayout::Nv12, 40, 0, std::move(px)).value());
    }
    stop = true;
  });
  std::vector<std::thread> pullers;
  std::atomic<std::uint64_t> delivered = 0;
  // Each puller captures its id by value, since the loop variable is gone before the thread ends.
  // The rest is captured by reference and outlives the threads, which are joined below.
  for (auto id : ids)
    pullers.emplace_back([&, id] {
      std::uint64_t last = 0;
      while (!stop) {
        // At 60 pictures a second, 20 ms earn 1.2 credits, so pacing does not keep a new picture
        // back from the puller that moved the clock.
        clock->advance_ms(20);
        auto r = hub.pull(id, PacketFormat::Rgba);
        if (r && r->kind == PullKind::Packet) {
          EXPECT_GT(r->packet.header.sequence, last);
          last = r->packet.header.sequence;
          ++delivered;
        }
      }
    });
  producer.join();
  for (auto& t : pullers) t.join();
  EXPECT_GT(delivered.load(), 0u);
}

}  // namespace
}  // namespace qev::media
