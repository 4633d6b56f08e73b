#include <gtest/gtest.h>

#include "loopback.hpp"
#include "qev/rtc_native/video.hpp"

namespace qev::rtc::native::test {
namespace {

// Records the luma of the first pixel of every frame a track shows.
class LumaLog final : public rtc_bridge::VideoSinkObserver {
 public:
  void on_frame(std::unique_ptr<rtc_bridge::VideoFrame> frame) override {
    auto i420 = frame->video_frame_buffer()->to_i420();
    std::lock_guard lock(mu_);
    lumas.push_back(i420 ? i420->data_y()[0] : -1);
  }
  std::vector<int> snapshot() {
    std::lock_guard lock(mu_);
    return lumas;
  }

 private:
  std::mutex mu_;
  std::vector<int> lumas;
};

ScreenFrame white_screen(std::uint32_t w, std::uint32_t h) {
  return {std::make_shared<const std::vector<std::uint8_t>>(std::size_t{w} * h * 4, 255), std::uint64_t{w} * 4, w, h,
          kPixelBgra};
}

TEST(VideoSources, ScreenShowsBlackUntilTheFirstFrameThenRefusesAfterClose) {
  Loopback pair;
  auto screen = pair.factory->create_screen_source("screen", 64, 32);
  ASSERT_TRUE(screen);
  auto native = std::static_pointer_cast<NativeLocalTrack>(screen->track)->native();
  auto owned = std::make_unique<LumaLog>();
  auto* log = owned.get();  // lives as long as the sink
  auto sink = rtc_bridge::new_native_video_sink(std::move(owned));
  auto video = std::dynamic_pointer_cast<rtc_bridge::VideoTrack>(native);
  ASSERT_NE(video, nullptr);
  video->add_sink(sink);

  // Keep-alive: black frames keep coming while nothing is pushed.
  ASSERT_TRUE(eventually([&] { return log->snapshot().size() >= 2; }));
  for (int luma : log->snapshot()) EXPECT_EQ(luma, 0);

  auto& source = *screen->source;
  EXPECT_EQ(source.push_frame({white_screen(64, 32).bytes, std::uint64_t{1} << 32, 64, 32, kPixelBgra})
                .error()
                .fixed_text(),
            "screen stride out of range");
  EXPECT_EQ(source.push_frame({white_screen(64, 32).bytes, 255, 64, 32, kPixelBgra}).error().fixed_text(),
            "invalid screen frame");
  ASSERT_TRUE(source.push_frame(white_screen(64, 32)));  // still usable after a refusal
  ASSERT_TRUE(eventually([&] {
    auto all = log->snapshot();
    return !all.empty() && all.back() > 200;
  }));
  EXPECT_EQ(source.size(), (PixelSize{64, 32}));

  source.close();
  source.close();
  EXPECT_FALSE(screen->track->enabled());
  EXPECT_EQ(source.push_frame(white_screen(64, 32)).error().kind(), RtcErrorKind::Closed);
  EXPECT_NE(source.debug_text().find("closed: true"), std::string::npos);
  video->remove_sink(sink);
}

TEST(VideoSources, CameraCountsRefusalsAndCreationChecksSize) {
  Loopback pair;
  EXPECT_EQ(pair.factory->create_camera_source("cam", 0, 9000).error().fixed_text(),
            "the size of a video source is not 0");
  EXPECT_EQ(pair.factory->create_idle_video_track("idle", 8193, 1).error().fixed_text(),
            "the size of a video source is above 8192");
  auto idle = pair.factory->create_idle_video_track("idle", 16, 16);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(std::static_pointer_cast<NativeLocalTrack>(*idle)->idle());

  auto camera = pair.factory->create_camera_source("cam", 4, 3);
  ASSERT_TRUE(camera);
  auto& cam = static_cast<CameraSource&>(*camera->source);
  cam.push({std::make_shared<const std::vector<std::uint8_t>>(19), 4, 3, 4, kPixelNv12});
  EXPECT_EQ(cam.rejected(), 1u);
  EXPECT_EQ(cam.captured(), 0u);
  cam.push({std::make_shared<const std::vector<std::uint8_t>>(20), 4, 3, 4, kPixelNv12});
  EXPECT_EQ(cam.captured(), 1u);
  EXPECT_EQ(camera->track->id(), "cam");
  EXPECT_EQ(camera->track->kind(), 1);
}

}  // namespace
}  // namespace qev::rtc::native::test
