// The pump's frame step, pacing and geometry listener, with a hand-driven clock.
#include <gtest/gtest.h>

#include "qev/capture/pump.hpp"

namespace qev::capture {
namespace {

// Drives the pump's frame step by hand and checks what reaches the sink, the event callback and
// the pixel pool. The fixture fills a RunState with fakes: a clock that moves only when a test
// sets it, an admission policy with a switch, and a sink that stores what it is given. Tests build
// pixels with frame(), pass them through step() to CapturePump::map_packed, and then read the
// fakes and the state. The row copy and the frame interval are tested without the fixture.
struct FakeClock : Clock {
  std::uint64_t t = 0;
  std::uint64_t now() override { return t; }
};
struct Admission : AdmissionPolicy {
  bool allow = true;
  int ends = 0;
  bool admit(std::uint64_t, std::uint64_t) override { return allow; }
  bool poll_idle(std::uint64_t) override { return false; }
  void on_end() override { ++ends; }
};
// Frames stored in `got` keep their pixel buffers in use. Clearing it is how the tests release
// them, which hands the buffers back to the pool.
struct Sink : FrameSink {
  std::vector<std::pair<CapturedFrame, CaptureFrameMeta>> got;
  void deliver(CapturedFrame f, const CaptureFrameMeta& m) override { got.emplace_back(std::move(f), m); }
};

struct FrameStep : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Admission> admission = std::make_shared<Admission>();
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::vector<CaptureEvent> events;
  RunState state;

  FrameStep() {
    // Ten seconds leaves room for the ages of up to six seconds that the tests take off the
    // current time.
    clock->t = 10'000'000'000;
    state.clock = clock;
    state.admission = admission;
    state.sink = sink;
    state.geometry = std::make_shared<GeometryListener>([this](const CaptureEvent& e) { events.push_back(e); });
    state.covered_slot = std::make_shared<CoveredSlot>();
  }
  struct Packed {
    std::vector<std::uint8_t> bytes;
    std::uint32_t width, height;
  };
  // Packed, opaque pixels of 7s in a buffer from the run's pool, as a source
  // hands them over.
  Packed frame(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 7) {
    // The constructor sets up no pool, so a run's first frame starts from a plain vector; later
    // ones reuse what the pool has waiting.
    std::vector<std::uint8_t> px = state.pixels ? state.pixels->take() : std::vector<std::uint8_t>{};
    px.assign(std::size_t{w} * h * 4, fill);
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    return Packed{std::move(px), w, h};
  }
  // The age is how long before now the frame was taken. The default rectangle gives a position but
  // no size.
  Result<bool, CaptureError> step(Packed f, std::chrono::nanoseconds age = {}, ItemRect r = {10, 20, 0, 0}) {
    return CapturePump::map_packed(state, std::move(f.bytes), f.width, f.height, r, age);
  }
};

// Rows apart by their pitch are packed and made opaque, whatever the
// alignment of their start and end (the wide copy and the byte-wise edges).
TEST(CopyOpaqueRows, PacksRowsAndSetsAlphaAtEveryAlignment) {
  // Widths on both sides of 4, 8 and 16 pixels, so that a wide copy also meets rows it cannot fill
  // evenly.
  for (std::uint32_t width : {1u, 3u, 4u, 5u, 8u, 9u, 17u}) {
    for (std::size_t offset : {0u, 4u, 8u, 12u}) {
      SCOPED_TRACE(testing::Message() << width << " pixels at " << offset);
      constexpr std::uint32_t kRows = 3;
      // 12 spare bytes follow each row: a copy that ignored the pitch would read them as pixels
      // from the second row on.
      const std::uint64_t pitch = std::uint64_t{width} * 4 + 12;
      std::vector<std::uint8_t> from(pitch * kRows);
      for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<std::uint8_t>(i * 7 + 1);
      // Filled with 0xee to show stray writes: `offset` bytes lie in front of the picture and 4
      // behind it.
      std::vector<std::uint8_t> out(offset + std::size_t{width} * 4 * kRows + 4, 0xee);
      copy_opaque_rows(from.data(), pitch, out.data() + offset, width, kRows);
      int wrong = 0;
      for (std::uint32_t row = 0; row < kRows; ++row)
        for (std::uint32_t b = 0; b < width * 4; ++b) {
          const std::uint8_t want = b % 4 == 3 ? 255 : from[row * pitch + b];
          // Mismatches are counted and checked once, so a broken copy gives one failure for each
          // setting rather than one for each byte.
          wrong += out[offset + std::size_t{row} * width * 4 + b] != want;
        }
      EXPECT_EQ(wrong, 0);
      EXPECT_EQ(out[offset + std::size_t{width} * 4 * kRows], 0xee);  // nothing past the end
      if (offset > 0) EXPECT_EQ(out[offset - 1], 0xee);
    }
  }
}

TEST_F(FrameStep, DeliversAPackedOpaqueFrameWithItsMeta) {
  auto r = step(frame(3, 2), std::chrono::nanoseconds(500));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  ASSERT_EQ(sink->got.size(), 1u);
  const auto& [frame, meta] = sink->got[0];
  // 3 x 2 is cropped to the even 2 x 2.
  EXPECT_EQ(frame.width(), 2u);
  EXPECT_EQ(frame.stride(), 8u);
  EXPECT_EQ((*frame.pixels())[3], 255);
  EXPECT_EQ((*frame.pixels())[0], 7);
  EXPECT_EQ(meta.sequence, 0u);
  // The capture time is the clock less the frame's age: 10'000'000'000 - 500.
  EXPECT_EQ(meta.capture_time, clock->t - 500);
  // The rectangle went in with size 0 x 0: its position is kept, and the size is that of the
  // cropped output.
  EXPECT_EQ(meta.covered, (CoveredRect{10, 20, 2, 2}));
  EXPECT_EQ(state.covered_slot->get(), (CoveredSlot::Value{10, 20, 2, 2}));
  ASSERT_EQ(events.size(), 1u);
  // Kind 0 is the event for a run's first geometry; a later change comes as kind 1 and the end as
  // kind 2.
  EXPECT_EQ(events[0].kind, 0u);
  EXPECT_EQ(events[0].geometry->output_width, 2u);
}

// A frame reduced by less than half (4000 wide to 3840) keeps a flat picture
// flat at every grey level, white included.
TEST_F(FrameStep, AMildlyReducedFlatFrameStaysFlat) {
  for (const std::uint8_t level : {0, 1, 2, 127, 128, 200, 253, 254, 255}) {
    SCOPED_TRACE(int(level));
    // Gives each level a newer capture time than the one before.
    clock->t += 1'000'000'000;
    ASSERT_TRUE(step(frame(4000, 100, level)).value());
    const CapturedFrame& f = sink->got.back().first;
    // 100 rows shrink by the same 3840 / 4000 to 96, which is already even.
    ASSERT_EQ(f.width(), 3840u);
    ASSERT_EQ(f.height(), 96u);
    const auto& px = *f.pixels();
    std::size_t changed = 0;
    // Alpha is expected to be 255 at every level; only the three colour bytes follow it.
    for (std::size_t i = 0; i < px.size(); ++i) changed += px[i] != (i % 4 == 3 ? 255 : level);
    EXPECT_EQ(changed, 0u);
  }
}

TEST_F(FrameStep, ReleasedFramesLendTheirBuffersToLaterOnesHeldOnesKeepTheirBytes) {
  ASSERT_TRUE(step(frame(4, 2)));
  const auto* first = sink->got[0].first.pixels()->data();
  ASSERT_TRUE(step(frame(4, 2)));
  EXPECT_NE(sink->got[1].first.pixels()->data(), first);  // the first is still held
  sink->got.clear();
  // Both frames were released by the clear, so both buffers wait. The next frame takes one of them
  // and leaves one.
  EXPECT_EQ(state.pixels->waiting(), 2u);
  ASSERT_TRUE(step(frame(4, 2, 9)));
  const auto held = sink->got[0].first.pixels();
  EXPECT_EQ((*held)[0], 9);
  EXPECT_EQ(state.pixels->waiting(), 1u);
  // More released buffers than the pool keeps: the extra ones are freed.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(step(frame(4, 2)));
  sink->got.clear();
  EXPECT_EQ(state.pixels->waiting(), PixelPool::kKept);
  // A frame that outlives its run's pool is freed on its own.
  auto last = std::make_shared<Sink>();
  // The new sink holds its frame past the reset of the pool, so the buffer has nowhere to return
  // to and its bytes must still be readable.
  state.sink = last;
  ASSERT_TRUE(step(frame(4, 2)));
  state.pixels.reset();
  EXPECT_EQ((*last->got[0].first.pixels())[0], 7);
}

TEST_F(FrameStep, PackedPixelsThatAreNotDeliveredGoBackToThePool) {
  const ItemRect item{0, 0, 2, 2};
  // Called directly instead of through step(), so that the test decides which buffer goes in. 2 x
  // 2 pixels need 16 bytes.
  ASSERT_TRUE(*CapturePump::map_packed(state, std::vector<std::uint8_t>(16, 7), 2, 2, item, {}));
  sink->got.clear();
  ASSERT_EQ(state.pixels->waiting(), 1u);
  // Too old, refused, or never read into: the buffer is kept, an empty one is not.
  EXPECT_FALSE(*CapturePump::map_packed(state, state.pixels->take(), 2, 2, item, std::chrono::seconds(6)));
  admission->allow = false;
  EXPECT_FALSE(*CapturePump::map_packed(state, state.pixels->take(), 2, 2, item, {}));
  state.pixels->give({});
  EXPECT_EQ(state.pixels->waiting(), 1u);
  // One byte short of 16: this is an error, unlike the dropped frames above, which are a plain
  // false.
  EXPECT_EQ(CapturePump::map_packed(state, std::vector<std::uint8_t>(15), 2, 2, item, {}).error(),
            CaptureError::msg("image size does not match its data"));
}

TEST_F(FrameStep, DropsStaleOutOfOrderAndRefusedFrames) {
  EXPECT_TRUE(*step(frame(2, 2), std::chrono::seconds(5)));
  // Five seconds is the oldest age that passes; one nanosecond more is dropped.
  EXPECT_FALSE(*step(frame(2, 2), std::chrono::nanoseconds(5'000'000'001)));
  EXPECT_TRUE(*step(frame(2, 2), std::chrono::seconds(5)));  // the same capture time passes
  EXPECT_TRUE(*step(frame(2, 2)));
  // The last delivered frame has the time 10'000'000'000, and this one is 1 ns before it.
  EXPECT_FALSE(*step(frame(2, 2), std::chrono::nanoseconds(1)));  // earlier than the last
  admission->allow = false;
  EXPECT_FALSE(*step(frame(2, 2)));
  EXPECT_EQ(sink->got.size(), 3u);
  // Dropped frames use up no sequence number, so a consumer sees no gap for them.
  EXPECT_EQ(state.sequence, 3u);
}

TEST_F(FrameStep, PacingCatchesUpAfterFallingTwoIntervalsBehind) {
  state.frame_interval = std::chrono::nanoseconds(33'333'333);
  clock->t = 70'000'000;
  // Nearly 70 ms behind, more than two intervals (66.7 ms): the schedule restarts from now instead
  // of sending a burst to catch up.
  state.next_deadline = 1'000;
  ASSERT_TRUE(*step(frame(2, 2)));
  EXPECT_EQ(state.next_deadline, 70'000'000u + 33'333'333u);
  // Within one interval the deadline advances from the last one.
  state.next_deadline = 60'000'000;
  state.last_capture_time = 0;
  ASSERT_TRUE(*step(frame(2, 2)));
  EXPECT_EQ(state.next_deadline, 93'333'333u);
  EXPECT_EQ(CapturePump::time_to_deadline(state).count(), 23'333'333);
  clock->t = 100'000'000;
  // Past the deadline the wait is 0, not a negative time.
  EXPECT_EQ(CapturePump::time_to_deadline(state).count(), 0);
}

TEST_F(FrameStep, GeometryIsReportedOnChangeAndTheEndOnce) {
  ASSERT_TRUE(*step(frame(2, 2)));
  // The same size again adds no event, so the three events are start, change and end.
  ASSERT_TRUE(*step(frame(2, 2)));
  ASSERT_TRUE(*step(frame(4, 2)));
  CapturePump::finish_run(state, CaptureStatus::stopped());
  // Only the first end counts. A second end and any geometry after it are swallowed, so the status
  // stays `stopped`.
  EXPECT_FALSE(state.geometry->report_end(CaptureStatus::source_unavailable()));
  state.geometry->report_geometry(CaptureGeometry{});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].kind, 1u);
  EXPECT_EQ(events[1].geometry->output_width, 4u);
  EXPECT_EQ(events[2].kind, 2u);
  EXPECT_EQ(events[2].status, CaptureStatus::stopped());
  EXPECT_EQ(admission->ends, 1);
  EXPECT_FALSE(state.covered_slot->get());
}

TEST(FrameIntervalTest, RatesAreClamped) {
  // 0 gives the interval of 30 frames a second rather than a division by zero; rates above 60 are
  // held at 60.
  EXPECT_EQ(frame_interval_for(0).count(), 33'333'333);
  EXPECT_EQ(frame_interval_for(1).count(), 1'000'000'000);
  EXPECT_EQ(frame_interval_for(60).count(), 16'666'666);
  EXPECT_EQ(frame_interval_for(240).count(), 16'666'666);
}

}  // namespace
}  // namespace qev::capture
