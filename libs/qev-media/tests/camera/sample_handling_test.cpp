/*
 * Feeds samples straight into the handler that turns camera reads into frames and notices, without
 * a worker thread. The test moves the clock between samples, which makes pacing exact and
 * repeatable. The cases cover rate limiting, read failures, damaged data, layout changes and
 * background effects that fail or are absent.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sample_handling.hpp"

namespace qev::media::impl {
namespace {

// A plain integer is enough here because the handler is called on the test's own thread.
struct ManualClock final : MonotonicClock {
  std::uint64_t t = 0;
  std::uint64_t now() const override { return t; }
};

struct Rig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<FrameImage> frames;
  std::vector<CameraNotice> notices;
  std::vector<std::uint8_t> grey = std::vector<std::uint8_t>(4 * 2, 50);

  // The returned handler calls back into this rig, so the rig has to outlive it.
  SampleHandler make(std::uint32_t fps, std::uint32_t style = 0, CameraEffectFn effect = {}) {
    return SampleHandler(
        {4, 2, 0, CameraFormat::Grey}, fps, style, clock,
        [this](FrameImage f) { frames.push_back(std::move(f)); },
        [this](CameraNotice n) { notices.push_back(std::move(n)); }, std::move(effect));
  }
  SampleMessage sample() const {
    SampleMessage m;
    // Only a view of the rig's buffer: eight bytes, one for each pixel of the 4 x 2 grey picture.
    m.data = std::span<const std::uint8_t>(grey);
    return m;
  }
};

constexpr std::uint64_t kFrame30 = 33'333'333;

TEST(SampleHandling, PacesTheCameraToTheRequestedRate) {
  Rig rig;
  auto h = rig.make(15);
  // One sample every 1/30 s; 'x' for each that became a frame.
  auto run = [&](int n) {
    std::string taken;
    for (int i = 0; i < n; ++i) {
      const auto before = rig.frames.size();
      h.on_sample(rig.sample());
      taken += rig.frames.size() > before ? 'x' : '.';
      rig.clock->t += kFrame30;
    }
    return taken;
  };
  // At 15 frames a second, each 1/30 s adds half a frame of credit and a frame costs a whole one,
  // so every second sample passes.
  EXPECT_EQ(run(8), "x.x.x.x.");
  // A pause saves up at most 1.5 frames of credit: two in a row, then alternation.
  rig.clock->t += 5'000'000'000;
  // From 1.5 credits the first frame leaves 0.5. The next sample adds 0.5 and passes too, leaving
  // nothing, after which every second one passes again.
  EXPECT_EQ(run(6), "xx.x.x");
  ASSERT_EQ(rig.notices.size(), 1u);  // one live notice for one size
  EXPECT_EQ(rig.notices[0], CameraNotice(notice::Live{4, 2}));
}

TEST(SampleHandling, ReaderFailuresEndTheCaptureWithOneNotice) {
  struct Case {
    SampleState state;
    CameraNotice expect;
  };
  for (const auto& c : {Case{SampleState::Lost, notice::Lost{}},
                        Case{SampleState::Failed, notice::Failed{"camera read failed: EIO"}}}) {
    Rig rig;
    auto h = rig.make(30);
    SampleMessage m = rig.sample();
    m.state = c.state;
    // Set in both cases, but only the Failed notice carries the text.
    m.failure = "camera read failed: EIO";
    EXPECT_FALSE(h.on_sample(m));
    EXPECT_FALSE(h.on_sample(rig.sample()));  // nothing is handled after the failure
    EXPECT_TRUE(rig.frames.empty());
    ASSERT_EQ(rig.notices.size(), 1u);
    EXPECT_EQ(rig.notices[0], c.expect);
  }
}

TEST(SampleHandling, DamagedSamplesAreCountedAndLayoutChangesFollowed) {
  Rig rig;
  // Far above the sample rate, so that pacing does not hide what is tested here.
  auto h = rig.make(1000);
  SampleMessage empty;
  EXPECT_TRUE(h.on_sample(empty));  // nothing read: only asks for more
  SampleMessage shorter = rig.sample();
  // Three bytes where the 4 x 2 layout needs eight. The sample is dropped, yet the capture goes
  // on.
  shorter.data = shorter.data->first(3);
  EXPECT_TRUE(h.on_sample(shorter));
  // Counts the short sample alone; the empty message before it was not damage.
  EXPECT_EQ(h.dropped(), 1u);
  EXPECT_TRUE(rig.frames.empty());
  EXPECT_FALSE(h.delivered());

  rig.clock->t += kFrame30;
  SampleMessage changed = rig.sample();
  // The new layout applies to the very sample that carries it. The 2 x 2 picture needs four of its
  // eight bytes, and the surplus does no harm.
  changed.new_layout = FrameLayout{2, 2, 0, CameraFormat::Grey};
  h.on_sample(changed);
  ASSERT_EQ(rig.frames.size(), 1u);
  EXPECT_EQ(rig.frames[0].width(), 2u);
  EXPECT_EQ(rig.notices.back(), CameraNotice(notice::Live{2, 2}));
}

TEST(SampleHandling, BackgroundEffectFailureIsReportedOnceAndStopsPictures) {
  Rig rig;
  int calls = 0;
  auto h = rig.make(1000, 3, [&](const FrameImage& f) -> std::optional<FrameImage> {
    // Lets one picture through and then throws, so the handler has to catch the exception itself.
    if (++calls == 2) throw std::out_of_range("mask");
    return f;
  });
  for (int i = 0; i < 4; ++i) {
    h.on_sample(rig.sample());
    rig.clock->t += kFrame30;
  }
  // Four samples but two calls: after the failure the effect is not tried again.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(rig.frames.size(), 1u);
  ASSERT_EQ(rig.notices.size(), 2u);
  EXPECT_EQ(rig.notices[1], CameraNotice(notice::BackgroundFailed{}));
  EXPECT_FALSE(h.failed());  // reading goes on; the pipeline ends the capture

  // No effect at all: the live notice still comes first, then one report.
  Rig bare;
  // A style is requested but no effect function is given, so no picture may go out without its
  // background.
  auto b = bare.make(1000, 2);
  b.on_sample(bare.sample());
  bare.clock->t += kFrame30;
  b.on_sample(bare.sample());
  EXPECT_TRUE(bare.frames.empty());
  ASSERT_EQ(bare.notices.size(), 2u);
  EXPECT_EQ(bare.notices[0], CameraNotice(notice::Live{4, 2}));
  EXPECT_EQ(bare.notices[1], CameraNotice(notice::BackgroundUnavailable{}));
}

}  // namespace
}  // namespace qev::media::impl
