// The camera's frame rate through both stages that thin it: the session's
// pacer (20 a second) and the bridge's adapter in front of the encoder, which
// is told the same limit. The frames' capture times are the only clock.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "media/video_feed.hpp"
#include "qev/engine/paced_sink.hpp"

namespace qev::engine {
namespace {

struct AdapterStage final : FrameSink {
  rtc_bridge::impl::VideoAdapter adapter;
  rtc_bridge::impl::VideoSinkWants wants{false, 640 * 480, static_cast<int>(kLocalVideoRate)};
  int kept = 0;
  void deliver(TimedFrame f) override {
    if (adapter.adapt(640, 480, f.capture_ns / 1000, wants)) ++kept;
  }
};

TEST(CameraRate, SourcesAtCommonRatesReachTheEncoderAtUpToTwentyASecond) {
  struct Case {
    double source_fps;
    double jitter_ms;  // alternating early and late capture stamps
    double expected;
  };
  const Case cases[] = {
      {15, 0, 15}, {24, 0, 20}, {30, 0, 20}, {60, 0, 20}, {30, 4, 20}, {60, 2, 20}, {20, 0, 20},
  };
  constexpr double kSeconds = 10;
  for (const auto& c : cases) {
    auto stage = std::make_shared<AdapterStage>();
    PacedFrameSink pacer(stage, kLocalVideoRate, kLocalVideoStartBalance);
    const int frames = static_cast<int>(kSeconds * c.source_fps);
    for (int i = 0; i < frames; ++i) {
      const double jitter = (i % 2 ? 1 : -1) * c.jitter_ms;
      const double ms = 1000.0 + i * 1000.0 / c.source_fps + jitter;
      pacer.deliver({static_cast<std::int64_t>(std::llround(ms * 1e6)), {}});
    }
    const double delivered = stage->kept / kSeconds;
    EXPECT_NEAR(delivered, c.expected, 1.0) << c.source_fps << " fps, jitter " << c.jitter_ms
                                            << " ms: paced " << pacer.forwarded() / kSeconds;
  }
}

TEST(CameraRate, AdapterStillHoldsAnUnpacedSourceToItsLimit) {
  rtc_bridge::impl::VideoAdapter adapter;
  const rtc_bridge::impl::VideoSinkWants wants{false, 640 * 480, 20};
  int kept = 0;
  // 60 fps for 5 s, then a jump of a minute (a paused capture) and 5 s more.
  for (int i = 0; i < 300; ++i)
    if (adapter.adapt(640, 480, i * 1'000'000LL / 60, wants)) ++kept;
  for (int i = 0; i < 300; ++i)
    if (adapter.adapt(640, 480, 65'000'000LL + i * 1'000'000LL / 60, wants)) ++kept;
  EXPECT_NEAR(kept, 200, 2);
}

}  // namespace
}  // namespace qev::engine
