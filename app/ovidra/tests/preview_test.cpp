// The Ovidra camera preview: its limits and replies, the preview worker over
// the moving test pattern into the frame hub, and the release of the
// capture's devices.
#include <gtest/gtest.h>

#include <thread>

#include "pattern_camera.hpp"
#include "qev/app/ovidra/preview.hpp"
#include "qev/media/camera_backend.hpp"
#include "qev/media/frame_packet.hpp"

namespace qev::app::ovidra {
namespace {

using namespace std::chrono_literals;

TEST(PreviewLimits, EdgesThenAreaThenFrameRate) {
  struct Case {
    std::uint32_t w, h;
    std::optional<std::uint32_t> fps;
    std::string_view text;  // empty: accepted
  };
  // 640 x 480 is 307200 pixels and just fits; 640 x 481 is 307840 and fails by area, as does 600 x
  // 600 with 360000 although both edges are short enough. 641 x 10 has a tiny area and fails by
  // its edge.
  const Case cases[] = {
      {640, 480, 15, ""},
      {1, 1, 1, ""},
      {640, 481, 15, kPreviewAreaText},
      {600, 600, 15, kPreviewAreaText},
      {641, 10, 15, kPreviewEdgeText},
      {0, 100, 15, kPreviewEdgeText},
      {10, 641, 15, kPreviewEdgeText},
      {320, 240, 0, kPreviewFpsText},
      {320, 240, 16, kPreviewFpsText},
      {0, 100, 16, kPreviewEdgeText},  // the size first
      {320, 240, std::nullopt, ""},    // resize: no frame rate
  };
  for (const auto& c : cases) {
    const auto r = check_preview_limits(c.w, c.h, c.fps);
    if (c.text.empty())
      EXPECT_TRUE(r) << c.w << "x" << c.h;
    else
      EXPECT_EQ(r ? std::string() : r.error(), c.text) << c.w << "x" << c.h;
  }
}

TEST(PreviewReply, RetryTimesAndPacketChecks) {
  EXPECT_EQ(retry_after_ms(1500ms), 1500u);
  // Whole milliseconds are cut off, not rounded: 999.9999 ms gives 999.
  EXPECT_EQ(retry_after_ms(999'999'900ns), 999u);
  // The longest duration there is must come through the conversion without overflowing.
  EXPECT_EQ(retry_after_ms(std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max())),
            std::uint64_t(std::numeric_limits<std::int64_t>::max()) / 1'000'000);
  EXPECT_EQ(preview_source(3, 1, 7).id, "3:1:7");
  EXPECT_EQ(preview_source(3, 1, 7).kind, media::FrameKind::OvidraPreview);
  EXPECT_FALSE(media::parse_frame_kind("ovidraPreview"));  // pages cannot name it

  // Builds a pulled packet whose bytes are the header's room followed by the given number of pixel
  // bytes. Size and format are read from the header struct, so a test can make them disagree with
  // the bytes.
  const auto packet = [](std::uint32_t w, std::uint32_t h, std::size_t pixels,
                         media::PacketFormat f = media::PacketFormat::Rgba) {
    media::PullOutcome o;
    o.kind = media::PullKind::Packet;
    o.packet.header.format = f;
    o.packet.header.width = w;
    o.packet.header.height = h;
    o.packet.bytes.assign(media::kPacketHeaderSize + pixels, 7);
    return o;
  };
  auto frame = preview_status(9, packet(4, 2, 4 * 2 * 4));
  ASSERT_TRUE(frame);
  const auto& f = std::get<forms::PreviewFrame>(frame.value());
  EXPECT_EQ(f.session_id, 9u);
  EXPECT_EQ(f.rgba.size(), 32u);
  // A 4 x 2 RGBA picture needs 32 bytes, so 31 is one short.
  EXPECT_EQ(preview_status(9, packet(4, 2, 31)).error(), kPreviewBadFormat);
  // 12 bytes are right for 4 x 2 in I420 (8 for luma, 2 for each chroma plane), so the format is
  // what gets refused here.
  EXPECT_EQ(preview_status(9, packet(4, 2, 12, media::PacketFormat::I420)).error(),
            kPreviewBadFormat);
  auto shorter = packet(4, 2, 0);
  // Cut to 47 bytes in all, the packet is answered with kPreviewInvalid instead of the text for a
  // bad format.
  shorter.packet.bytes.resize(47);
  EXPECT_EQ(preview_status(9, shorter).error(), kPreviewInvalid);

  media::PullOutcome later;
  later.retry = 1500ms;
  EXPECT_EQ(std::get<forms::PreviewPending>(preview_status(9, later).value()).retry_after_ms,
            1500u);
  // A default outcome is pending without a time, which must stay apart from a wait of 0 ms.
  EXPECT_EQ(std::get<forms::PreviewPending>(preview_status(9, {}).value()).retry_after_ms,
            std::nullopt);
  media::PullOutcome idle;
  idle.kind = media::PullKind::Idle;
  EXPECT_TRUE(std::holds_alternative<forms::PreviewIdle>(preview_status(9, idle).value()));
}

media::CameraBackendFactory pattern() {
  return test::pattern_camera();
}

// Pulls until a picture comes (bounded).
std::optional<forms::PreviewFrame> next_frame(OvidraDevices& d) {
  // About 10 seconds at most (2000 times 5 ms). A failed pull ends the loop at once, while a
  // pending or refused status is tried again.
  for (int i = 0; i < 2000; ++i) {
    auto pulled = d.pull();
    if (!pulled) return std::nullopt;
    auto status = preview_status(1, std::move(pulled).value());
    if (status)
      if (auto* f = std::get_if<forms::PreviewFrame>(&status.value())) return std::move(*f);
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(PreviewWorker, PatternPicturesAtTheSubscribedSizeAndRate) {
  auto hub = std::make_shared<media::FrameHub>(media::make_steady_clock());
  OvidraDevices d;
  // Without a worker both calls are unavailable. Once it runs, the pull names the missing
  // subscription instead.
  EXPECT_EQ(d.resize(160, 120).error(), kPreviewUnavailable);
  EXPECT_EQ(d.pull().error(), kPreviewUnavailable);
  ASSERT_TRUE(d.start_worker(hub, preview_source(1, 1, 1), std::nullopt, pattern()));
  EXPECT_EQ(d.pull().error(), kPreviewNotSubscribed);
  // Sets the rate of 2 a second that the later subscribe with 15 must not change.
  ASSERT_TRUE(d.subscribe_or_resize("panel", 160, 120, 2));
  auto frame = next_frame(d);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 160u);
  EXPECT_EQ(frame->height, 120u);
  EXPECT_EQ(frame->rgba.size(), 160u * 120 * 4);
  // A second subscribe resizes and keeps 2 a second: the next picture is
  // announced about half a second ahead, not 1/15 s.
  ASSERT_TRUE(d.subscribe_or_resize("panel", 64, 48, 15));
  std::optional<std::uint64_t> wait;
  for (int i = 0; i < 2000 && !wait; ++i) {
    // Pictures may come before the first pending answer; they already have to be 64 wide, so the
    // new size holds from the next picture on.
    auto status = preview_status(1, d.pull().value()).value();
    if (auto* p = std::get_if<forms::PreviewPending>(&status)) wait = p->retry_after_ms;
    if (auto* f = std::get_if<forms::PreviewFrame>(&status)) EXPECT_EQ(f->width, 64u);
    if (!wait) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(wait);
  // In whole numbers 1000 / 15 is 66. At 2 pictures a second the gap is 500 ms, so the wait
  // announced right after a picture lies far above that.
  EXPECT_GT(*wait, 1000u / 15);

  // The release: the source goes off the air and the subscription is gone.
  EXPECT_EQ(d.release_devices(), std::nullopt);
  EXPECT_FALSE(d.has_worker());
  EXPECT_TRUE(d.stopped());
  EXPECT_EQ(d.pull().error(), kPreviewUnavailable);
  // Released devices stay cancelled: a start that comes late can't bring the camera back for a
  // capture that has ended.
  EXPECT_EQ(d.start_worker(hub, preview_source(1, 1, 1), std::nullopt, pattern()).error(),
            kCaptureCancelled);
}

// Writes down the calls it gets, so a test can check their order. steps is a borrowed pointer and
// has to be set before the recorder is handed over.
struct FakeRecorder final : RecorderHandle {
  bool fails = false;
  std::vector<std::string>* steps = nullptr;
  void raise_stop() override { steps->push_back("raise"); }
  bool wait_failed() override {
    steps->push_back("wait");
    return fails;
  }
};

TEST(PreviewRelease, StopsInOrderAndKeepsTheAudioTextOnceSet) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    auto hub = std::make_shared<media::FrameHub>(media::make_steady_clock());
    OvidraDevices d;
    std::vector<std::string> steps;
    auto recorder = std::make_shared<FakeRecorder>();
    recorder->fails = fails;
    recorder->steps = &steps;
    d.set_recorder(recorder);
    ASSERT_TRUE(d.start_worker(hub, preview_source(2, 1, 5), std::nullopt, pattern()));
    ASSERT_TRUE(d.subscribe_or_resize("panel", 32, 24, 5));
    d.signal_stop();  // the first half never waits
    // signal_stop raises the stop and returns without a wait, so it can be called where blocking
    // is not allowed.
    EXPECT_EQ(steps, std::vector<std::string>{"raise"});
    const auto text = d.release_devices();
    // One raise comes from signal_stop and two more from release_devices before its single wait.
    // Raising has to be repeatable, and the wait must follow it, or it would wait for a recorder
    // nobody told to stop.
    EXPECT_EQ(steps, (std::vector<std::string>{"raise", "raise", "raise", "wait"}));
    EXPECT_EQ(text, fails ? std::optional<std::string>(kAudioUnsafeStop) : std::nullopt);
    // Sticky: a later release (nothing left to release) still says so.
    EXPECT_EQ(d.release_devices(), text);
  }
}

}  // namespace
}  // namespace qev::app::ovidra
