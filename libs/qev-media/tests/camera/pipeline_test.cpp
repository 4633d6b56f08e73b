/*
 * Checks the path of a camera frame from a capture to its two receivers, the preview and the call.
 * The first tests cover the size calculation and the frame sink alone, on a manual clock and with
 * hand-made frames. The last one runs the whole chain on real time: a control object builds a
 * pattern camera worker, whose frames reach a hub subscriber and a call track.
 */
#include <gtest/gtest.h>

#include <thread>

#include "camera_pipeline.hpp"
#include "qev/media/camera_control.hpp"
#include "scripted_camera.hpp"

namespace qev::media {
namespace {

// The limit divides both sides and rounds: 1280 x 720 by 3 gives 427 x 240. Small pictures are
// spared, so 320 x 240 stops at 160 x 120 instead of 107 x 80, and 100 x 80 stays as it is. A
// limit below 1 does not enlarge.
TEST(CameraPipeline, DeliverySizeTable) {
  struct Case {
    std::uint32_t w, h;
    double max;
    std::uint32_t ow, oh;
  };
  for (auto c :
       {Case{1280, 720, 3, 427, 240}, Case{1920, 1080, 3, 640, 360}, Case{640, 480, 3, 213, 160},
        Case{320, 240, 3, 160, 120}, Case{160, 120, 3, 160, 120}, Case{100, 80, 3, 100, 80},
        Case{1280, 720, 0.5, 1280, 720}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " / " << c.max);
    EXPECT_EQ(impl::delivery_size(c.w, c.h, c.max), std::make_pair(c.ow, c.oh));
  }
}

// The frame sink of a capture, driven frame by frame on a manual clock.
struct SinkRig {
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<impl::ControlShared> control = std::make_shared<impl::ControlShared>();
  std::shared_ptr<impl::PipelineShared> shared = std::make_shared<impl::PipelineShared>();
  std::vector<FrameImage> sent, previewed;
  std::vector<CameraStatus> statuses;

  // The callbacks capture this rig's address, so it must not be copied or moved once built.
  SinkRig() {
    control->outputs.frame_sink = [this](FrameImage f) { sent.push_back(std::move(f)); };
    control->outputs.on_delivering = [](bool) {};
    control->outputs.on_status = [this](const CameraStatus& s) { statuses.push_back(s); };
    control->outputs.preview = CameraOutputs::Preview{
        [this](FrameImage f) { previewed.push_back(std::move(f)); }, [](bool) {}};
    control->st.demand = CameraDemand{true, false, true, false};
    control->set_delivering(true);
    shared->clock = clock;
    shared->control = control;
    // The pacing and size checks below rest on these two values: 20 frames a second for the call,
    // and sides reduced at most threefold.
    shared->fps = 20;
    shared->max_downscale = 3;
    shared->status = CameraStatus::of(CameraStatusKind::Running);
    // Contexts carry a capture number that is compared with this one. Number 1 is the current
    // capture, and 0 stands for an older one.
    shared->generation = 1;
    shared->sending = true;
    shared->camera_known = true;  // the capture's start has answered
  }
  static FrameImage grey(std::uint32_t w, std::uint32_t h) {
    // One full-size plane and two planes of half the width and height: 160 x 120 takes 19200 + 2 x
    // 80 x 60 = 28800 bytes.
    std::vector<std::uint8_t> b(std::size_t(w) * h + 2 * std::size_t(half_up(w)) * half_up(h), 99);
    return FrameImage::make(w, h, PixelLayout::I420, w, 0, std::move(b)).value();
  }
};

TEST(CameraPipeline, FrameSinkPacesReducesAndFeedsThePreview) {
  SinkRig rig;
  impl::CaptureContext ctx{rig.shared, 1};
  for (int i = 0; i < 30; ++i) {  // one second of a 30 fps camera
    ctx.on_frame(SinkRig::grey(160, 120));
    rig.clock->advance(33'333'333);
  }
  // The preview is not paced and gets all 30 frames, while the call gets about 20. The bounds
  // leave one frame of slack for where the pacing starts.
  EXPECT_EQ(rig.previewed.size(), 30u);
  EXPECT_GE(rig.sent.size(), 19u);
  EXPECT_LE(rig.sent.size(), 21u);
  // An I420 frame that needs no reduction goes out as the same picture.
  EXPECT_EQ(rig.sent[0].data().data(), rig.previewed[0].data().data());
  EXPECT_EQ(rig.statuses.front(), CameraStatus::live(160, 120));

  // A full second without frames, so that pacing cannot hold back the next one.
  rig.clock->advance(1'000'000'000);
  ctx.on_frame(SinkRig::grey(1280, 720));
  ASSERT_EQ(rig.sent.back().width(), 427u);
  EXPECT_EQ(rig.sent.back().height(), 240u);
  // The status gives the size the camera delivers, not the reduced size sent to the call.
  EXPECT_EQ(rig.statuses.back(), CameraStatus::live(1280, 720));

  // Frames and notices of an older capture change nothing.
  const auto sent = rig.sent.size(), previewed = rig.previewed.size();
  impl::CaptureContext old{rig.shared, 0};
  // Without this step the old frame could be missing just because of pacing, and the check would
  // prove nothing.
  rig.clock->advance(1'000'000'000);
  old.on_frame(SinkRig::grey(640, 480));
  old.on_notice(notice::Lost{});
  EXPECT_EQ(rig.sent.size(), sent);
  EXPECT_EQ(rig.previewed.size(), previewed);
  EXPECT_EQ(rig.shared->status, CameraStatus::live(1280, 720));
  // The same notice that was ignored from the older capture takes effect when it comes from the
  // current one.
  ctx.on_notice(notice::Lost{});
  EXPECT_EQ(rig.shared->status, CameraStatus::of(CameraStatusKind::Disconnected));
  EXPECT_TRUE(rig.shared->capture_failed);
}

TEST(CameraPipeline, PatternCameraFeedsTheHubAndTheCallTrack) {
  auto clock = make_steady_clock();
  auto hub = std::make_shared<FrameHub>(clock);
  const FrameRole role{FrameKind::Camera, std::nullopt};
  // Written by the frame sink outside the test's thread, hence atomic. Both are declared before
  // the control object, which is therefore destroyed first and cannot call a sink whose references
  // are gone.
  std::atomic<std::size_t> track_frames{0};
  std::atomic<std::uint32_t> track_width{0};
  CameraOutputs out;
  out.frame_sink = [&](FrameImage f) {
    // The width is stored before the count goes up, so a reader that sees a nonzero count also
    // sees a valid width.
    track_width = f.width();
    ++track_frames;
  };
  out.on_delivering = [](bool) {};
  out.on_status = [](const CameraStatus&) {};
  out.preview = hub_preview(std::make_shared<HubSink>(hub, role));
  PipelineConfig config;
  config.request.width = 640;
  config.request.height = 480;
  CameraControl control(
      [clock]() -> tavro::support::Result<std::unique_ptr<CameraBackend>, CameraError> {
        return make_camera_worker(make_pattern_driver(clock),
                                  {false, clock, std::chrono::milliseconds(2000), {}});
      },
      std::move(out), 0, clock, config);
  control.set_demand(CameraDemand{true, false, true, false}, 0);

  auto sub = hub->subscribe({"test", role, 320, 240, 30});
  ASSERT_TRUE(sub);
  std::optional<FramePacket> first, later;
  for (int i = 0; i < 5000 && !later; ++i) {
    auto got = hub->pull(*sub, PacketFormat::I420);
    ASSERT_TRUE(got);
    // The first packet goes into one variable and the next into the other, which ends the loop.
    // Pulls that bring no packet are simply repeated.
    if (got->kind == PullKind::Packet) (first ? later : first) = got->packet;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(later);
  EXPECT_NE(first->bytes, later->bytes);  // the pattern moves
  // The hub and the call track are fed separately, so packets from the hub do not prove that the
  // track has had its frame yet.
  for (int i = 0; i < 5000 && track_frames == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GT(track_frames.load(), 0u);
  // 640 / 3 is 213.3, rounded to 213.
  EXPECT_EQ(track_width.load(), 213u);  // reduced for the call
  EXPECT_EQ(control.status(), CameraStatus::live(640, 480));
  const auto device = control.active_device();  // live only together with its name
  ASSERT_TRUE(device);
  EXPECT_EQ(device->label, "Test pattern");
}

}  // namespace
}  // namespace qev::media
