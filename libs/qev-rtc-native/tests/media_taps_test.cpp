// The taps' queue, their delivery loop over a track, and frame conversion,
// without a connection.
#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "media_taps.hpp"
#include "qev/log/capture.hpp"
#include "rtc_bridge/audio.hpp"
#include "rtc_bridge/encoded_frame.hpp"
#include "rtc_bridge/factory.hpp"

namespace qev::rtc::native::impl {
namespace {

TEST(MediaTaps, FullQueueLosesTheOldestWithCountedWarnings) {
  log::Capture capture;
  TapQueue<int> queue(kAudioTapBlocks, "native audio stream queue overflow; dropped ");
  for (int i = 0; i < 21; ++i) queue.push(i);
  EXPECT_EQ(queue.mailbox->size(), 20u);
  EXPECT_EQ(queue.lost.load(), 1u);
  for (int i = 21; i < 220; ++i) queue.push(i);
  std::vector<std::string> warnings;
  for (const auto& e : capture.events())
    if (e.level == log::Level::Warn) warnings.push_back(e.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{"native audio stream queue overflow; dropped 1",
                                                "native audio stream queue overflow; dropped 100",
                                                "native audio stream queue overflow; dropped 200"}));
  // The newest are kept.
  queue.mailbox->close_producers();
  boost::asio::io_context io;
  std::vector<int> kept;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (auto v = co_await queue.mailbox->next()) kept.push_back(*v);
      },
      boost::asio::detached);
  io.run();
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front(), 200);
  EXPECT_EQ(kept.back(), 219);
}

// A consumer whose first call throws: the tap goes on with the next block
// (a tap that ended there left the remote voice unheard by the recording for
// the rest of the call, with nothing in the log).
TEST(MediaTaps, AConsumerThatThrowsLosesOnlyThatBlock) {
  struct Consumer final : RemoteAudioSink {
    int calls = 0;
    std::vector<std::size_t> sizes;
    void on_audio(AudioFrame frame) override {
      if (++calls == 1) throw std::runtime_error("writer gone");
      sizes.push_back(frame.samples->size());
    }
  };
  log::Capture capture;
  boost::asio::io_context io;
  auto factory = rtc_bridge::PeerConnectionFactory::create_for_tests({});
  auto source = rtc_bridge::new_audio_track_source({}, kTapSampleRate, 1, 0);
  auto track = factory->create_audio_track("remote", source);
  auto consumer = std::make_shared<Consumer>();
  auto tap = start_audio_tap(io.get_executor(), consumer, track);
  io.poll();  // the sink is on the track
  const std::vector<std::int16_t> block(480, 1000);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(source->on_captured_frame(block.data(), kTapSampleRate, 1, 480, nullptr, nullptr));
    io.poll();
  }
  EXPECT_EQ(consumer->calls, 3);
  EXPECT_EQ(consumer->sizes, (std::vector<std::size_t>{480, 480}));
  std::vector<std::string> warnings;
  for (const auto& e : capture.events())
    if (e.level == log::Level::Warn) warnings.push_back(e.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{"remote audio consumer failed: writer gone"}));
  tap->stop();
  io.poll();
  ASSERT_TRUE(source->on_captured_frame(block.data(), kTapSampleRate, 1, 480, nullptr, nullptr));
  io.poll();
  EXPECT_EQ(consumer->calls, 3);
}

TEST(MediaTaps, I420FramesOfOddSizes) {
  const std::uint8_t y[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, u[4] = {10, 11, 12, 13}, v[4] = {20, 21, 22, 23};
  auto one = frame_from_planes(1, 1, y, 1, u, 1, v, 1, 7);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->data().size(), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(one->data().begin(), one->data().end()), (std::vector<std::uint8_t>{1, 10, 20}));
  EXPECT_EQ(one->captured_at(), 7u);
  EXPECT_EQ(one->layout(), media::PixelLayout::I420);

  auto three = frame_from_planes(3, 3, y, 3, u, 2, v, 2, 0);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->data().size(), 17u);
  EXPECT_EQ(three->stride(), 3u);
  EXPECT_EQ(three->data()[8], 9);
  EXPECT_EQ(three->data()[16], 23);

  // A luma stride shorter than a row: the last row would run past its plane and stays zero.
  auto short_rows = frame_from_planes(3, 3, y, 2, u, 2, v, 2, 0);
  ASSERT_TRUE(short_rows);
  EXPECT_EQ(short_rows->data()[3], 3);  // row 1 starts at byte 2 of the plane
  EXPECT_EQ(short_rows->data()[6], 0);
  EXPECT_FALSE(frame_from_planes(0, 3, y, 3, u, 2, v, 2, 0));
}

TEST(MediaTaps, AFrameWithoutI420FormIsNotConverted) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(16, 0);
  auto encoded = std::make_shared<rtc_bridge::EncodedVideoFrameBuffer>(
      rtc_bridge::EncodedCodec::VP8, rtc_bridge::EncodedFrameKind::Key, bytes, 64, 64);
  rtc_bridge::VideoFrame frame(encoded, 0, 0);
  EXPECT_FALSE(frame_from_remote(frame, 0));
}

}  // namespace
}  // namespace qev::rtc::native::impl
