/*
 * Runs the camera worker against two drivers: a scripted one that replays queued samples on a
 * hand-moved clock, and the pattern camera on the steady clock. Frames and notices come back
 * through callbacks that append to the rig's vectors under its mutex, while the scripted tests
 * steer the driver through a script object with a mutex of its own. A typical test prepares the
 * script, starts a capture, then checks the start's answer and what the callbacks recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "scripted_camera.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::media {
namespace {

using tavro::support::thread_named;
using testing::CameraScript;
using testing::ScriptedDriver;

// The backend is declared last, so it is destroyed first, while the mutex and vectors that its
// callbacks write to still exist. Moving a member below it would break that. The callbacks hold
// the rig's address, so the rig has to stay where it was built.
struct WorkerRig {
  std::shared_ptr<CameraScript> script = std::make_shared<CameraScript>();
  std::mutex mu;
  std::vector<FrameImage> frames;
  std::vector<CameraNotice> notices;
  std::unique_ptr<CameraBackend> backend;

  explicit WorkerRig(bool devices_disabled = false) {
    script->devices = {{"/dev/video0", "HD Webcam"}, {"/dev/video2", "HD Webcam (2)"}};
    backend =
        make_camera_worker(std::make_unique<ScriptedDriver>(script),
                           {devices_disabled, script->clock, std::chrono::milliseconds(2000), {}});
  }
  // Takes a backend built elsewhere. The script member still exists then, but no driver reads it,
  // so changing it has no effect.
  explicit WorkerRig(std::unique_ptr<CameraBackend> b) : backend(std::move(b)) {}
  tavro::support::Result<void, CameraError> start(CameraRequest r = {}) {
    return backend->start_capture(
        r,
        [this](FrameImage f) {
          std::lock_guard lock(mu);
          frames.push_back(std::move(f));
        },
        [this](CameraNotice n) {
          std::lock_guard lock(mu);
          notices.push_back(std::move(n));
        });
  }
  // Notices compare with their contents, so Live{320, 180} does not match a live notice of another
  // size.
  std::size_t count(const CameraNotice& n) {
    std::lock_guard lock(mu);
    return std::size_t(std::count(notices.begin(), notices.end(), n));
  }
  // Polls up to 5000 times with 2 ms pauses, so it gives up after roughly ten seconds or a little
  // more. The lock ends before the sleep; holding it there would keep the frame callback from
  // adding the frames being waited for.
  bool wait_frames(std::size_t n) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(mu);
        if (frames.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

TEST(CameraWorker, RealDevicesOffDeniesWithoutAThread) {
  WorkerRig rig(true);
  EXPECT_EQ(rig.backend->list_cameras().error().kind, CameraErrorKind::Denied);
  take_camera_denied();
  EXPECT_EQ(rig.start().error().kind, CameraErrorKind::Denied);
  // Both the listing and the start were refused by now, and neither may have left a worker thread
  // behind.
  EXPECT_FALSE(thread_named("qev-camera-ctl"));
  // The pattern camera of the test modes is not behind the gate.
  auto pattern = make_camera_worker(make_pattern_driver(nullptr), {true, nullptr, {}, {}});
  ASSERT_TRUE(pattern->list_cameras());
  EXPECT_EQ(pattern->list_cameras()->at(0).label, "Test pattern");
}

TEST(CameraWorker, StartsTheChosenCameraAndDeliversFrames) {
  WorkerRig rig;
  // Queued before the start, so the first read already finds a 4 x 2 picture.
  rig.script->push_frames(3);
  CameraRequest r;
  r.device = "/dev/video9";  // not connected: the first camera opens
  ASSERT_TRUE(rig.start(r));
  EXPECT_EQ(rig.backend->current_camera()->id, "/dev/video0");
  EXPECT_TRUE(thread_named("qev-camera-ctl"));
  r.device = "/dev/video2";
  // A running capture is not switched over: a second start is refused even though it names another
  // device. It takes a stop first, as the next lines show.
  EXPECT_EQ(rig.start(r).error().kind, CameraErrorKind::InUse);
  rig.backend->stop_capture();
  EXPECT_FALSE(rig.backend->current_camera());
  // The first capture may have used up the scripted frames. The start can succeed all the same,
  // because a missing first frame is not an error.
  ASSERT_TRUE(rig.start(r));
  EXPECT_EQ(rig.backend->current_camera()->id, "/dev/video2");
  rig.backend->stop_capture();
  std::lock_guard lock(rig.mu);
  ASSERT_FALSE(rig.frames.empty());
  EXPECT_EQ(rig.frames[0].width(), 4u);
  EXPECT_EQ(rig.notices.front(), CameraNotice(notice::Live{4, 2}));
}

TEST(CameraWorker, StartFailures) {
  WorkerRig rig;
  CameraRequest r;
  // The two values just outside the accepted range of 1 to 120.
  for (std::uint32_t fps : {0u, 121u}) {
    r.fps = fps;
    auto e = rig.start(r);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().detail, "camera frame rate out of range");
  }
  // The upper limit itself passes the rate check: the next error is the scripted one from opening
  // the device, not the range message.
  r.fps = 120;
  {
    // The driver reads the script on the worker thread, so changes go through the script's mutex.
    // The block releases it before the start, which needs it to open the device.
    std::lock_guard lock(rig.script->mu);
    rig.script->open_error = CameraError{CameraErrorKind::NoMode, {}};
  }
  EXPECT_EQ(rig.start(r).error().kind, CameraErrorKind::NoMode);
  {
    std::lock_guard lock(rig.script->mu);
    rig.script->open_error.reset();
    // Opening works now, but the first read reports the device as gone, which the start answers
    // with NotFound.
    rig.script->samples.push_back({impl::SampleState::Lost, {}, {}, 0, {}});
  }
  EXPECT_EQ(rig.start(r).error().kind, CameraErrorKind::NotFound);
  EXPECT_TRUE(rig.notices.empty());  // a failed first read is the start's answer only
  {
    std::lock_guard lock(rig.script->mu);
    rig.script->devices.clear();
  }
  EXPECT_EQ(rig.start(r).error().kind, CameraErrorKind::NotFound);
  // Having no cameras is an error for a start, but a successful, empty answer for a listing.
  EXPECT_TRUE(rig.backend->list_cameras()->empty());
}

TEST(CameraWorker, NoFirstFrameStillStartsAndALostCaptureCanBeReplaced) {
  WorkerRig rig;
  ASSERT_TRUE(rig.start());  // nothing scripted: gives up after 2 s of the clock
  {
    std::lock_guard lock(rig.script->mu);
    // Queued after the start has answered, so the loss arrives as a notice instead of as the
    // start's error.
    rig.script->samples.push_back({impl::SampleState::Lost, {}, {}, 0, {}});
  }
  // The notice comes from another thread in real time, so this waits in 2 ms steps, for about four
  // seconds at the least, before the checks below decide.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(rig.mu);
      if (!rig.notices.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::lock_guard lock(rig.mu);
    ASSERT_EQ(rig.notices.size(), 1u);
    EXPECT_EQ(rig.notices[0], CameraNotice(notice::Lost{}));
  }
  rig.script->push_frames(1);
  // No stop is needed in between: a lost capture does not count as in use.
  EXPECT_TRUE(rig.start());
  // Declared after the rig, so it is released before the rig is destroyed. The stream's destructor
  // takes the same mutex.
  std::lock_guard lock(rig.script->mu);
  // A stream adds one when built and takes one off when destroyed, so 1 means that the lost stream
  // was closed and its replacement is open.
  EXPECT_EQ(rig.script->open_streams, 1);
}

TEST(CameraWorker, AFaultEndsTheWorkerAndLaterRequestsHearUnavailable) {
  WorkerRig rig;
  {
    std::lock_guard lock(rig.script->mu);
    // The driver throws from its device listing instead of returning an error.
    rig.script->list_throws = true;
  }
  const CameraError unavailable{CameraErrorKind::Other, "camera service unavailable"};
  EXPECT_EQ(rig.backend->list_cameras().error(), unavailable);
  {
    std::lock_guard lock(rig.script->mu);
    // With the cause removed, the answers below show that the worker does not come back after a
    // fault.
    rig.script->list_throws = false;
  }
  EXPECT_EQ(rig.backend->list_cameras().error(), unavailable);
  EXPECT_EQ(rig.start().error(), unavailable);
  rig.backend->stop_capture();  // returns, with nobody to answer
}

// The test pattern camera at 320 x 180; `load_effect` unset means the
// built-in model.
std::unique_ptr<CameraBackend> pattern_worker(CameraWorkerOptions options) {
  // Clock and first-frame wait are overwritten here, so values a caller puts in these two fields
  // are lost.
  options.clock = make_steady_clock();
  options.first_frame_wait = std::chrono::milliseconds(2000);
  return make_camera_worker(make_pattern_driver(options.clock), std::move(options));
}
CameraRequest styled(BackgroundStyle style) {
  CameraRequest r;
  r.width = 320;
  r.height = 180;
  r.style = std::uint32_t(style);
  return r;
}

TEST(CameraWorker, BackgroundStyleSendsComposedPatternFrames) {
  // The options below leave the effect loader unset, so the test depends on the model built into
  // the binary.
  if (embedded_segmentation_model().empty())
    GTEST_SKIP() << "this build has no segmentation model (run scripts/setup)";
  WorkerRig rig(pattern_worker({}));
  ASSERT_TRUE(rig.start(styled(BackgroundStyle::Fjord)));
  ASSERT_TRUE(rig.wait_frames(3));
  rig.backend->stop_capture();
  // One live notice covers the whole capture, although at least three frames arrived.
  EXPECT_EQ(rig.count(notice::Live{320, 180}), 1u);
  EXPECT_EQ(rig.count(notice::BackgroundFailed{}), 0u);
  std::lock_guard lock(rig.mu);
  EXPECT_EQ(rig.frames[0].width(), 320u);
  EXPECT_EQ(rig.frames[0].layout(), PixelLayout::I420);
}

TEST(CameraWorker, BackgroundModelThatDoesNotLoadReportsOnceAndSendsNothing) {
  CameraWorkerOptions options;
  options.load_effect = [](std::uint32_t style, std::shared_ptr<const BackgroundFailedSink> sink) {
    // 64 equal bytes that do not load as a model, so the effect fails before the first picture.
    const std::vector<std::uint8_t> junk(64, 0xee);
    return CameraEffect::load_from(junk, style, std::move(sink));
  };
  WorkerRig rig(pattern_worker(std::move(options)));
  ASSERT_TRUE(rig.start(styled(BackgroundStyle::SoftBlur)));
  // Told at the start already; the pattern goes on being read and discarded.
  EXPECT_EQ(rig.count(notice::BackgroundFailed{}), 1u);
  // Real time for the pattern camera to produce more pictures, so that a repeated report or a
  // leaked frame would show up below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rig.backend->stop_capture();
  EXPECT_EQ(rig.count(notice::BackgroundFailed{}), 1u);
  // A model that fails to load is reported differently from an effect that was not supplied.
  EXPECT_EQ(rig.count(notice::BackgroundUnavailable{}), 0u);
  std::lock_guard lock(rig.mu);
  EXPECT_TRUE(rig.frames.empty());
}

}  // namespace
}  // namespace qev::media
