// Pacing of video frames by a token balance on the frames' own capture times.
#include <gtest/gtest.h>

#include <vector>

#include "engine_support.hpp"
#include "qev/engine/paced_sink.hpp"

namespace qev::engine {
namespace {

// Feeds the pacing sink frames with made-up capture times, in nanoseconds, and checks which ones
// get through. No test waits, since the sink reckons by the times on the frames. A recorder or a
// counting camera stands behind the sink, the latter reached through the tracks the engine itself
// creates.
constexpr std::int64_t kMs = 1'000'000;

struct Recorder final : FrameSink {
  std::vector<std::int64_t> times;
  void deliver(TimedFrame f) override { times.push_back(f.capture_ns); }
};

// `rate` is in tokens per second and `start` is the opening balance. `times_ms` and `passed` run
// in parallel, one entry per frame.
struct Case {
  const char* name;
  double rate;
  double start;
  std::vector<std::int64_t> times_ms;
  std::vector<bool> passed;
};

TEST(PacedFrameSink, Table) {
  // At rate 20 a token takes 50 ms, so a 25 ms gap earns half a token and every second frame
  // passes. A 10 s pause would earn 200 tokens, yet only two frames pass after it, because the
  // balance is capped.
  const std::vector<Case> cases = {
      {"every second frame at 40 per second",
       20,
       1.0,
       {0, 25, 50, 75, 100, 125},
       {1, 0, 1, 0, 1, 0}},
      {"two frames after a long pause, then wait",
       20,
       1.0,
       {0, 10'000, 10'000, 10'000, 10'050},
       {1, 1, 1, 0, 1}},
      {"a capture time that goes back resets to one token", 20, 1.0, {0, 1, 0}, {1, 0, 1}},
      {"rate 0 drops everything", 0, 1.0, {0, 1000, 2000}, {0, 0, 0}},
      {"a start balance just under one token passes", 20, 0.9999995, {0}, {1}},
      {"a start balance below the threshold waits", 20, 0.99999, {0, 1}, {0, 1}},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    PacedFrameSink sink(rec, c.rate, c.start);
    std::vector<bool> passed;
    for (auto t : c.times_ms) {
      // The change in the counter tells whether this very frame passed.
      const auto before = sink.forwarded();
      sink.deliver({t * kMs, {}});
      passed.push_back(sink.forwarded() > before);
    }
    EXPECT_EQ(passed, c.passed) << c.name;
    EXPECT_EQ(sink.forwarded() + sink.dropped(), c.times_ms.size()) << c.name;
    EXPECT_EQ(rec->times.size(), sink.forwarded()) << c.name;
  }
}

TEST(PacedFrameSink, TwoEarnedHalvesJustShortOfATokenStillPass) {
  auto rec = std::make_shared<Recorder>();
  PacedFrameSink sink(rec, 20, 1.0);
  // 0.1 s at 20/s in two uneven steps whose sum rounds a hair under 1.0.
  sink.deliver({0, {}});
  sink.deliver({24'999'999, {}});
  sink.deliver({49'999'999, {}});
  // The steps earn 0.49999998 and 0.5 tokens, together 0.99999998, which passes only because the
  // threshold lies slightly below one.
  EXPECT_EQ(rec->times, (std::vector<std::int64_t>{0, 49'999'999}));
}

class CountingCamera final : public rtc::RtcCameraSource {
 public:
  std::atomic<int> pushed{0};
  void push(rtc::CameraFrame) override { ++pushed; }
  std::string debug_text() const override { return "CountingCamera"; }
  rtc::PixelSize size() const override { return {480, 360}; }
};

TEST(PacedFrameSink, CameraFramesReachTheLocalVideoSourceAtTwentyASecond) {
  testing::FakeFactory factory;
  auto camera = std::make_shared<CountingCamera>();
  factory.camera_source = camera;
  auto [media, failures] = create_local_tracks(factory, std::monostate{}, CameraSize{}, false, true);
  ASSERT_TRUE(media->camera_sink);
  // The frames run from 0 to 175 ms, and those at 0, 50, 100 and 150 ms pass.
  for (std::int64_t i = 0; i < 8; ++i) media->camera_sink->deliver({i * 25 * kMs, {}});
  EXPECT_EQ(camera->pushed.load(), 4);
}

}  // namespace
}  // namespace qev::engine
