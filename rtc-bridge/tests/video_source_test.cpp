// The video track source: consumers' limits, pre-encoded frames, rotation.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "media/video_feed.hpp"

namespace rtc_bridge {
namespace {

// Has no lock: the tests read it only after the delivering call has returned or its thread has
// been joined.
struct Recorder : impl::VideoSinkInterface {
  void on_frame(const VideoFrame& f) override { frames.push_back(f); }
  void on_discarded_frame() override { ++discarded; }
  std::vector<VideoFrame> frames;
  int discarded = 0;
};

// Chroma strides round up so that odd widths keep their last column: width 5 gives 3. The time is
// in microseconds.
VideoFrame frame_of(int w, int h, std::int64_t t_us, int rotation = 0) {
  return VideoFrame(new_black_i420_buffer(w, h, w, (w + 1) / 2, (w + 1) / 2)->data(), t_us, rotation);
}

TEST(VideoSource, DeliversOnlyToConsumersAndKeepsFittingBuffers) {
  impl::VideoSourceCore source(false);
  // Without a sink the frame is refused, and the result says so.
  EXPECT_FALSE(source.on_captured_frame(frame_of(64, 48, 0)));
  Recorder sink;
  source.add_sink(&sink, {});
  const auto f = frame_of(64, 48, 1000);
  EXPECT_TRUE(source.on_captured_frame(f));
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].buffer(), f.buffer());  // no crop, no scale
  // A pixel limit scales down to multiples of 4.
  source.add_or_update_sink(&sink, {false, 32 * 24, INT_MAX});
  // 64x48 is 3072 pixels against a limit of 768, so each side must shrink to about half; 32x24
  // would just fit.
  EXPECT_TRUE(source.on_captured_frame(frame_of(64, 48, 200000)));
  EXPECT_EQ(sink.frames.back().width() % 4, 0);
  EXPECT_LE(sink.frames.back().width() * sink.frames.back().height(), 32 * 24);
}

TEST(VideoSource, FrameRateLimitDropsAndReportsDiscards) {
  impl::VideoSourceCore source(false);
  Recorder sink;
  source.add_sink(&sink, {false, INT_MAX, 10});
  int delivered = 0;
  // Thirty frames 33333 us apart span 966657 us, just under a second, so a limit of 10 a second
  // lets about 10 through; the bound of 12 leaves room for two more.
  for (int i = 0; i < 30; ++i)
    delivered += source.on_captured_frame(frame_of(16, 16, i * 33333)) ? 1 : 0;
  // The aligned clock can squeeze frames together, but never beyond the limit.
  EXPECT_LE(delivered, 12);
  EXPECT_EQ(static_cast<int>(sink.frames.size()), delivered);
  // Each frame held back is reported to the sink once, so delivered and discarded add up to 30.
  EXPECT_EQ(sink.discarded, 30 - delivered);
}

TEST(VideoSource, PreEncodedFramesAreNumberedAndNeverDropped) {
  impl::VideoSourceCore source(false);
  Recorder sink;
  source.add_sink(&sink, {false, INT_MAX, 1});
  // The two frames are 1 us apart under a limit of one frame a second, yet both must arrive.
  for (int i = 0; i < 2; ++i) {
    auto encoded = std::make_shared<EncodedVideoFrameBuffer>(
        EncodedCodec::VP8, EncodedFrameKind::Delta, std::make_shared<std::vector<std::uint8_t>>(8, 0), 640, 480);
    EXPECT_TRUE(source.on_captured_frame(VideoFrame(encoded, i, 0)));
    // The source writes the number, counted from 0, and its own address into the shared buffer, so
    // both can be read through the pointer kept here.
    EXPECT_EQ(encoded->frame_id, static_cast<std::uint64_t>(i));
    EXPECT_EQ(encoded->source_id, reinterpret_cast<std::uintptr_t>(&source));
  }
  EXPECT_EQ(sink.frames.size(), 2u);
}

TEST(VideoSource, RotationIsAppliedOnlyForSinksThatWantIt) {
  impl::VideoSourceCore source(false);
  Recorder upright, raw;
  source.add_sink(&upright, {true, INT_MAX, INT_MAX});
  source.add_sink(&raw, {});
  // One captured frame serves both sinks: the first gets it turned to 32 wide with rotation 0, the
  // second gets it 64 wide and still marked 90.
  EXPECT_TRUE(source.on_captured_frame(frame_of(64, 32, 0, 90)));
  ASSERT_EQ(upright.frames.size(), 1u);
  EXPECT_EQ(upright.frames[0].rotation(), 0);
  EXPECT_EQ(upright.frames[0].width(), 32);
  EXPECT_EQ(raw.frames[0].rotation(), 90);
  EXPECT_EQ(raw.frames[0].width(), 64);
  // A sink added twice goes with one removal; removing a stranger changes nothing.
  source.add_sink(&raw, {});
  // The sink was added twice by now, so the count of 1 below is the upright sink alone.
  source.remove_sink(&raw);
  Recorder stranger;
  source.remove_sink(&stranger);
  EXPECT_EQ(source.sink_count(), 1u);
}

// Sinks run outside the feed's lock: a sink may change the sink list from its
// call, and a removal from another thread waits for the call in flight.
TEST(VideoSource, SinksAreCalledOutsideTheFeedsLock) {
  impl::RemoteVideoFeed feed;
  // Calls back into the feed from inside a delivery. This would hang if the feed held a plain lock
  // around the call, or if removing a sink from its own call waited for that call to end.
  struct Reentrant : impl::VideoSinkInterface {
    impl::RemoteVideoFeed* feed = nullptr;
    Recorder* late = nullptr;
    std::size_t seen_count = 0;
    void on_frame(const VideoFrame&) override {
      seen_count = feed->sink_count();
      feed->add_sink(late, {});
      feed->remove_sink(this);
    }
  };
  Recorder late;
  Reentrant reentrant;
  reentrant.feed = &feed;
  reentrant.late = &late;
  feed.add_sink(&reentrant, {});
  feed.deliver(frame_of(16, 16, 0));
  EXPECT_EQ(reentrant.seen_count, 1u);
  // The reentrant sink has left and the late one has joined, which makes one.
  EXPECT_EQ(feed.sink_count(), 1u);
  EXPECT_TRUE(late.frames.empty()) << "a sink added during a delivery joins the next one";

  struct Blocking : impl::VideoSinkInterface {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<int> calls{0};
    // Only the first call blocks, so a later delivery could not hang the test and would show up in
    // the count.
    void on_frame(const VideoFrame&) override {
      if (calls.fetch_add(1) == 0) {
        entered.set_value();
        release.wait();
      }
    }
  };
  std::promise<void> release;
  Blocking blocking;
  blocking.release = release.get_future().share();
  feed.add_sink(&blocking, {});
  std::thread deliverer([&] { feed.deliver(frame_of(16, 16, 1)); });
  // Past this point the deliverer is known to be inside the sink, so the checks below run during a
  // delivery.
  blocking.entered.get_future().wait();
  EXPECT_EQ(feed.sink_count(), 2u) << "the list is free while a sink runs";
  auto removal = std::async(std::launch::async, [&] { feed.remove_sink(&blocking); });
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The release must come before the two waits: the removal waits for the sink's call, and that
  // call waits for this.
  release.set_value();
  removal.wait();
  deliverer.join();
  feed.deliver(frame_of(16, 16, 2));
  EXPECT_EQ(blocking.calls.load(), 1);
  // The late sink got the second and third frames but not the first, during which it was added.
  EXPECT_EQ(late.frames.size(), 2u);
}

}  // namespace
}  // namespace rtc_bridge
