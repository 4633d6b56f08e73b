// The call camera over a scripted pipeline control, and once over the real
// pipeline with the moving test pattern.
#include <gtest/gtest.h>

#include <thread>

#include "qev/app/devices/call_camera.hpp"

namespace qev::app::devices {
namespace {

using media::CameraStatus;
using media::CameraStatusKind;
using Gate = forms::CameraGateState;
using Answer = CameraPermissionAnswer;

// Records what the call asks of the pipeline; a status set here reaches the
// status listener inside the control's lock, as the real control does.
class FakeControl final : public CallCameraControl {
 public:
  // Shared by the fixture and the control, so a test can still read it after the camera has
  // destroyed the control, as the check of `joined` does.
  struct Log {
    std::mutex mu;
    std::vector<media::CameraDemand> demands;
    CameraStatus status = CameraStatus::of(CameraStatusKind::Off);
    std::function<void(const CameraStatus&)> listener;
    bool closed = false;
    bool joined = false;
    int wakes = 0;
    std::vector<std::optional<std::string>> selections;
    // The listener runs with `mu` held. It may post a message but must not call back into the
    // control: status(), for one, would lock the same mutex again on the same thread.
    void set_status(CameraStatus s) {
      std::lock_guard lock(mu);
      status = std::move(s);
      if (listener) listener(status);
    }
  };
  explicit FakeControl(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  // A demand is recorded even after the shutdown; the return value alone tells the caller that the
  // control has ended.
  bool set_demand(media::CameraDemand demand, std::uint32_t) override {
    std::lock_guard lock(log_->mu);
    log_->demands.push_back(demand);
    return !log_->closed;
  }
  // The reply is never called, so a test sees a selection only through `selections` and the return
  // value.
  bool select_device(std::optional<std::string> id, media::SelectionReply) override {
    std::lock_guard lock(log_->mu);
    log_->selections.push_back(std::move(id));
    return !log_->closed;
  }
  bool wake() override {
    std::lock_guard lock(log_->mu);
    ++log_->wakes;
    return !log_->closed;
  }
  CameraStatus status() const override {
    std::lock_guard lock(log_->mu);
    return log_->status;
  }
  // The same device whatever the status is, so the tests can expect the "Test pattern" entry as
  // soon as the gate is sending.
  std::optional<media::CameraDevice> running_device() const override {
    return media::CameraDevice{"pattern", "Test pattern"};
  }
  void shutdown() override {
    std::lock_guard lock(log_->mu);
    log_->closed = true;
  }
  void join() override {
    // shutdown() takes and releases the mutex by itself, so it has to run before the lock below;
    // called under that lock it would deadlock.
    shutdown();
    std::lock_guard lock(log_->mu);
    log_->joined = true;
  }

 private:
  std::shared_ptr<Log> log_;
};

struct Fixture {
  state::AppState app{state::AppSnapshot::make(core::Settings{}, "1.0.0", {})};
  std::shared_ptr<FakeControl::Log> log = std::make_shared<FakeControl::Log>();
  std::shared_ptr<CameraMessages> messages = std::make_shared<CameraMessages>();
  std::vector<bool> video, held;
  // Declared after the log, the messages and the two vectors, so it is destroyed before them and
  // its callbacks never see a dead vector.
  std::unique_ptr<CallCamera> camera;
  int questions = 0;
  std::optional<std::uint64_t> question_generation;

  explicit Fixture(CallCameraSettings settings = {}) {
    // Set before the camera exists, so that no status set through the log can miss the message
    // queue.
    log->listener = status_listener(messages);
    camera = std::make_unique<CallCamera>(
        std::make_unique<FakeControl>(log), messages,
        CallVideo{[this](bool on) { video.push_back(on); }, [this](bool h) { held.push_back(h); }},
        settings);
  }
  // The start rule with one question slot.
  void start_rule() {
    // The argument tells the camera whether a question is already out. A successful claim counts
    // as one question and keeps the list generation it was asked under, which the answer must hand
    // back.
    if (camera->claim_permission_question(question_generation.has_value())) {
      ++questions;
      question_generation = camera->list_generation();
    }
  }
  void answer(Answer a) {
    // A question must be out, since the optional is read unchecked. The slot is emptied before the
    // answer is applied, so the start rule that follows may ask again if the answer calls for it.
    const auto generation = *question_generation;
    question_generation.reset();
    apply_camera_permission(app, *camera, a, generation, {});
    start_rule();
  }
  void drain() {
    // The start rule runs after each message, not once at the end, because a single message can
    // withdraw the grant or bring a new camera list and so make a question due.
    while (auto m = messages->take()) {
      handle_camera_message(app, *camera, *m, {});
      start_rule();
    }
  }
  media::CameraDemand last_demand() {
    std::lock_guard lock(log->mu);
    // Needs at least one recorded demand. The camera already sends one while it is constructed, so
    // this works straight after the fixture is built.
    return log->demands.back();
  }
  state::AppSnapshot snap() { return app.snapshot(); }
};

TEST(CallCamera, AutoModeWaitsSilentlyAndTheFirstSpeechAsksOnce) {
  Fixture f;
  EXPECT_EQ(f.camera->mode(), forms::CameraMode::Auto);
  // In auto mode without a signal, the second field of the demand is set. After the grant with the
  // signal on, the second field is off and the fourth is on, as checked further down.
  EXPECT_EQ(f.last_demand(), (media::CameraDemand{true, true, false, false}));
  f.start_rule();
  publish_camera_error(f.app, *f.camera, {});
  EXPECT_EQ(f.questions, 0);
  EXPECT_EQ(f.snap().media.camera_gate, Gate::Waiting);
  EXPECT_EQ(f.snap().media.camera_mode, forms::CameraMode::Auto);
  EXPECT_FALSE(f.video.back());

  // The first signal starts the question. The signal then drops and rises while the question is
  // unanswered; the slot is still taken, so the count stays at 1.
  f.camera->set_auto_signal(true);
  f.start_rule();
  f.camera->set_auto_signal(false);
  f.camera->set_auto_signal(true);
  f.start_rule();  // the question runs: no second one
  EXPECT_EQ(f.questions, 1);
  EXPECT_FALSE(f.video.back());  // not granted yet

  f.answer(Answer::Granted);
  EXPECT_EQ(f.questions, 1);
  EXPECT_TRUE(f.video.back());
  EXPECT_EQ(f.last_demand(), (media::CameraDemand{true, false, false, true}));
  // The status only posts a message. The snapshot shows the gate and the device once drain() has
  // handled it.
  f.log->set_status(CameraStatus::live(480, 360));
  f.drain();
  EXPECT_EQ(f.snap().media.camera_gate, Gate::Sending);
  EXPECT_EQ(f.snap().media.camera_device, (forms::DeviceEntry{"pattern", "Test pattern", true}));
  EXPECT_EQ(f.snap().devices.permissions.camera, forms::PermissionState::Granted);
}

TEST(CallCamera, MuteAndLeaseHoldThePictureWithoutANewQuestion) {
  // The third setting selects mode always; the default settings used above give auto. No speech
  // signal is needed for the question here.
  Fixture f({std::nullopt, 0, true, false});
  EXPECT_EQ(f.camera->mode(), forms::CameraMode::Always);
  f.start_rule();
  f.answer(Answer::Granted);
  ASSERT_TRUE(f.video.back());

  // Muting ends the video and holds the pipeline, but keeps the mode and the grant. That is why
  // unmuting brings the video back at once and the question count at the end is still 1.
  f.camera->set_muted(true);
  EXPECT_FALSE(f.video.back());
  EXPECT_TRUE(f.last_demand().held);
  publish_camera_error(f.app, *f.camera, {});
  EXPECT_EQ(f.snap().media.camera_mode, forms::CameraMode::Always);
  EXPECT_EQ(f.snap().media.camera_gate, Gate::Waiting);
  f.camera->set_muted(false);
  EXPECT_TRUE(f.video.back());

  f.camera->set_leased(true);
  f.camera->set_leased(true);  // a second lend changes nothing
  // Two calls with true leave one entry: the callback reports changes of the lease, not calls.
  EXPECT_EQ(f.held, (std::vector<bool>{true}));
  EXPECT_TRUE(f.last_demand().held);
  f.camera->set_leased(false);
  EXPECT_EQ(f.held, (std::vector<bool>{true, false}));
  EXPECT_FALSE(f.last_demand().held);
  f.start_rule();
  EXPECT_EQ(f.questions, 1);
}

TEST(CallCamera, AFailedOpenBeforeTheStatusTaskRunsStillShowsItsEntry) {
  Fixture f({std::nullopt, 0, true, false});
  f.start_rule();
  // The pipeline fails while the question is out and nobody reads messages.
  f.log->set_status(CameraStatus::of(CameraStatusKind::InUse));
  // The InUse message is still queued when the grant is applied. Draining afterwards must leave
  // exactly one entry, not one from the answer and another from the message.
  f.answer(Answer::Granted);
  f.drain();
  const auto s = f.snap();
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].id, kCameraPathKey);
  EXPECT_EQ(s.errors[0].text, "Ein anderes Programm benutzt die Kamera.");
  EXPECT_EQ(s.media.camera_gate, Gate::Waiting);
  // Quick changes each post; the last publication shows the latest status.
  f.log->set_status(CameraStatus::of(CameraStatusKind::Starting));
  f.log->set_status(CameraStatus::live(480, 360));
  f.drain();
  EXPECT_TRUE(f.snap().errors.empty());
  EXPECT_EQ(f.snap().media.camera_gate, Gate::Sending);
}

TEST(CallCamera, ARefusedCameraWithdrawsTheGrantAndAsksAgain) {
  Fixture f({std::nullopt, 0, true, false});
  f.start_rule();
  f.answer(Answer::Granted);
  // The refusal comes from the running pipeline after the grant. Handling it drops the grant, so
  // the start rule inside drain() claims a second question and the count goes from 1 to 2.
  f.log->set_status(CameraStatus::of(CameraStatusKind::Denied));
  f.drain();
  EXPECT_EQ(f.questions, 2);
  EXPECT_FALSE(f.camera->granted());
  EXPECT_FALSE(f.video.back());
  f.answer(Answer::Denied);
  const auto s = f.snap();
  EXPECT_EQ(s.devices.permissions.camera, forms::PermissionState::Denied);
  // The order counts as well: the permission entry comes before the path entry. They have separate
  // keys, so neither replaces the other.
  std::vector<std::string> ids;
  for (const auto& e : s.errors) ids.push_back(e.id);
  // The refused status stays shown next to the permission answer.
  EXPECT_EQ(ids, (std::vector<std::string>{std::string(kCameraPermissionKey),
                                           std::string(kCameraPathKey)}));
  // Off: the denial is no longer shown and the gate is off.
  EXPECT_TRUE(f.camera->set_mode(forms::CameraMode::Off));
  // The snapshot is read only after this call, which writes the entries and the gate for the new
  // mode.
  publish_camera_error(f.app, *f.camera, {});
  EXPECT_TRUE(f.snap().errors.empty());
  EXPECT_EQ(f.snap().media.camera_gate, Gate::Off);
}

TEST(CallCamera, NoCameraWaitsForANewNonEmptyList) {
  Fixture f({std::nullopt, 0, true, false});
  f.start_rule();
  // The start rule also runs inside answer(), so the count of 1 shows that this state blocks a new
  // question by itself.
  f.answer(Answer::NoAnswerNoCamera);
  EXPECT_EQ(f.camera->state(), CallCamera::State::NoCamera);
  EXPECT_EQ(f.questions, 1);
  // An empty list leaves the count at 1. The list with one camera below moves the state to Ready
  // and the count to 2, within the same drain().
  f.messages->post(std::vector<media::CameraDevice>{});
  f.drain();
  EXPECT_EQ(f.questions, 1);
  f.messages->post(std::vector{media::CameraDevice{"usb", "USB"}});
  f.drain();
  EXPECT_EQ(f.camera->state(), CallCamera::State::Ready);
  EXPECT_EQ(f.questions, 2);
  EXPECT_EQ(f.snap().devices.cameras, (std::vector<forms::DeviceEntry>{{"usb", "USB", true}}));
  // A list failure empties the list and keeps `available`.
  f.messages->post(media::CameraError{media::CameraErrorKind::Other, "x"});
  f.drain();
  EXPECT_TRUE(f.snap().devices.cameras.empty());
  EXPECT_TRUE(f.camera->available());
}

TEST(CallCamera, ModeAnswersAndAnEndedControl) {
  Fixture f;
  EXPECT_TRUE(f.camera->set_mode(forms::CameraMode::Always));  // not granted: taken
  f.start_rule();
  f.answer(Answer::Granted);
  EXPECT_TRUE(f.camera->set_mode(forms::CameraMode::Auto));
  // One wake in total over both mode changes above.
  EXPECT_EQ(f.log->wakes, 1);
  // The first selection gets number 1. After the shutdown the same call returns an error instead
  // of a number.
  EXPECT_EQ(f.camera->select_device("cam", nullptr).value(), 1u);
  f.camera->shutdown();
  EXPECT_FALSE(f.video.back());
  // Once the control has ended, a mode that needs the camera is refused, while Off is still
  // accepted because it asks for nothing.
  EXPECT_FALSE(f.camera->set_mode(forms::CameraMode::Always));
  EXPECT_TRUE(f.camera->set_mode(forms::CameraMode::Off));
  EXPECT_EQ(f.camera->select_device("cam", nullptr).error(), kCameraServiceEnded);
  // Destroying the camera joins the control. The fixture holds the log too, so the flag can be
  // read afterwards.
  f.camera.reset();
  EXPECT_TRUE(f.log->joined);
}

}  // namespace
}  // namespace qev::app::devices

namespace qev::app::devices {
namespace {

// A call camera over the real pipeline with the moving test pattern; the
// background model given by `load_effect` (the built-in one when unset).
struct PatternCall {
  state::AppState app{state::AppSnapshot::make(core::Settings{}, "1.0.0", {})};
  std::shared_ptr<CameraMessages> messages = std::make_shared<CameraMessages>();
  std::mutex mu;
  std::condition_variable cv;
  std::size_t frames = 0;
  bool delivering = false;
  // Last member on purpose: it is destroyed first and joins the control, whose callbacks use the
  // mutex, the condition variable and the counters above.
  std::unique_ptr<CallCamera> camera;

  explicit PatternCall(std::uint32_t style = 0,
                       decltype(media::CameraWorkerOptions::load_effect) load_effect = {}) {
    auto clock = media::make_steady_clock();
    media::CameraOutputs out;
    // Counts the frames and drops the pictures. The lock is needed because the test thread reads
    // the same fields while the pipeline delivers.
    out.frame_sink = [this](media::FrameImage) {
      std::lock_guard lock(mu);
      ++frames;
      cv.notify_all();
    };
    out.on_delivering = [this](bool on) {
      std::lock_guard lock(mu);
      delivering = on;
      cv.notify_all();
    };
    out.on_status = status_listener(messages);
    media::PipelineConfig config;
    // The same style goes into this request, the control and the call's settings, so all three
    // agree from the start.
    config.request = {std::nullopt, 480, 360, style, 20};
    // The control calls this factory itself, so the lambda holds copies of the clock and the
    // loader rather than references to the constructor's locals.
    auto control = std::make_unique<media::CameraControl>(
        [clock, load_effect]()
            -> tavro::support::Result<std::unique_ptr<media::CameraBackend>, media::CameraError> {
          return media::make_camera_worker(
              media::make_pattern_driver(clock),
              {false, clock, std::chrono::milliseconds(2000), load_effect});
        },
        std::move(out), style, clock, config);
    // Has to come before steer(), which takes the control over and leaves this pointer null.
    control->set_list_listener(list_listener(messages));
    camera = std::make_unique<CallCamera>(steer(std::move(control)), messages, CallVideo{},
                                          CallCameraSettings{std::nullopt, style, true, false});
  }
  // Granted in mode always.
  void grant() {
    // No question is out, hence false. The claim comes first so that the answer below belongs to a
    // question. A failed ASSERT leaves only this function, not the calling test.
    ASSERT_TRUE(camera->claim_permission_question(false));
    apply_camera_permission(app, *camera, CameraPermissionAnswer::Granted, 0, {});
  }
  // Handles the pipeline's messages as the status task does until `done`;
  // false when it has not come within 20 s.
  template <class F>
  bool pump_until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is checked again after every single message, so a state that the next message
    // would replace is still seen. The sleep applies only when the queue is empty, and the
    // deadline counts only while the condition is unmet.
    while (!done(app.snapshot())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (auto m = messages->take())
        handle_camera_message(app, *camera, *m, {});
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  template <class F>
  bool wait(F f) {
    // The condition runs with `mu` held, so it can read `frames` and `delivering` directly and
    // must not lock the mutex itself. On a timeout the result is the condition's last value.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), f);
  }
};

std::vector<std::string> ids(const state::AppSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& e : s.errors) out.push_back(e.id);
  return out;
}

// Granted in mode always, the call's track gets frames and the snapshot shows
// the pattern sending; mode off stops the delivery.
TEST(CallCameraPattern, SendsThePatternAndStopsWhenSwitchedOff) {
  PatternCall c;
  c.grant();
  // The running device follows the status with a message of its own.
  ASSERT_TRUE(c.pump_until([](const state::AppSnapshot& s) {
    return s.media.camera_gate == Gate::Sending && s.media.camera_device;
  }));
  EXPECT_EQ(c.app.snapshot().media.camera_device->label, "Test pattern");
  EXPECT_TRUE(c.app.snapshot().errors.empty());
  // The gate in the snapshot comes from messages; the frame count shows separately that pictures
  // reach the sink.
  ASSERT_TRUE(c.wait([&] { return c.frames >= 3; }));
  EXPECT_TRUE(c.camera->set_mode(forms::CameraMode::Off));
  ASSERT_TRUE(c.wait([&] { return !c.delivering; }));
  // Nothing pumps messages after the mode change, so the snapshot is brought up to date here
  // before the gate and the device are read.
  publish_camera_error(c.app, *c.camera, {});
  EXPECT_EQ(c.app.snapshot().media.camera_gate, Gate::Off);
  EXPECT_FALSE(c.app.snapshot().media.camera_device);
}

// A background whose model does not load: the camera runs without a picture
// and the call says so under its own key; a style without background brings
// the picture back and takes the entry away.
TEST(CallCameraPattern, AnUnavailableBackgroundIsShownUntilTheCameraSendsAgain) {
  PatternCall c(1,
                [](std::uint32_t style, std::shared_ptr<const media::BackgroundFailedSink> sink) {
                  // The loader gets nothing to load a model from. The sink is passed on so that
                  // the failure can travel back to the camera.
                  return media::CameraEffect::load_from({}, style, std::move(sink));
                });
  c.grant();
  // Compares the whole list, so the wait ends only when the background entry stands alone, with no
  // path or permission entry beside it.
  const auto background = [](const state::AppSnapshot& s) {
    return ids(s) == std::vector<std::string>{std::string(kCameraBackgroundKey)};
  };
  ASSERT_TRUE(c.pump_until(background));
  const auto entry = c.app.snapshot().errors.front();
  EXPECT_EQ(entry.text,
            "Der Kamera-Hintergrund ist nicht verfügbar, darum wird kein Bild gesendet. Wähle "
            "Clean oder versuch es erneut.");
  EXPECT_EQ(entry.area, forms::ErrorArea::Camera);
  {
    // Locked because the pipeline may still be running. A count of 0 means that no picture went
    // out without the chosen background.
    std::lock_guard lock(c.mu);
    EXPECT_EQ(c.frames, 0u);
  }
  // Not active (muted): the entry goes; active again: it is back.
  c.camera->set_muted(true);
  publish_camera_error(c.app, *c.camera, {});
  EXPECT_TRUE(c.app.snapshot().errors.empty());
  c.camera->set_muted(false);
  ASSERT_TRUE(c.pump_until(background));

  c.camera->set_style(0);
  // Both conditions must hold in the same snapshot: a sending gate with the old entry still shown
  // does not end the wait.
  ASSERT_TRUE(c.pump_until([](const state::AppSnapshot& s) {
    return s.media.camera_gate == Gate::Sending && s.errors.empty();
  }));
  // The count was still 0 under the failed background, so one frame is enough to show that the
  // picture is back.
  ASSERT_TRUE(c.wait([&] { return c.frames >= 1; }));
  EXPECT_TRUE(c.app.snapshot().errors.empty());
}

}  // namespace
}  // namespace qev::app::devices
