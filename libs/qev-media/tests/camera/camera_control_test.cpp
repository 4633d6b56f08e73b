/*
 * Drives CameraControl against a scripted camera and a scripted clock. A demand set by the test
 * goes to a pipeline thread, which gets its backend from a factory, starts the capture and sends
 * frames, delivery changes and statuses back through CameraOutputs. ControlRig bundles the script,
 * the recorded outputs and the control; tests that must hold the factory or the start at a fixed
 * point build their own control. Because the pipeline runs on its own thread, results are mostly
 * polled for, and recorded vectors are read once the control has been shut down or joined.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "control_shared.hpp"
#include "qev/media/camera_control.hpp"
#include "scripted_camera.hpp"

namespace qev::media {
namespace {

using testing::CameraScript;
using testing::ScriptedDriver;

// kHeld differs from kOn just in its second flag, and that is enough to keep the pipeline at
// Starting with no frames.
constexpr CameraDemand kOn{true, false, true, false};
constexpr CameraDemand kHeld{true, true, true, false};
constexpr CameraDemand kOffDemand{};

CameraStatus st(CameraStatusKind k) {
  return CameraStatus::of(k);
}

// A control over the scripted camera; records everything the owner receives.
struct ControlRig {
  std::shared_ptr<CameraScript> script = std::make_shared<CameraScript>();
  mutable std::mutex mu;
  std::vector<CameraStatus> statuses;
  std::vector<bool> delivering;
  std::atomic<std::size_t> frames{0};
  // Atomic, so a test can compare counts while the pipeline is running; the statuses vector has no
  // such protection.
  std::atomic<std::size_t> told{0};  // statuses given to the owner so far
  // Declared last and so destroyed first: the outputs capture this rig, and the counters and
  // vectors they write to must outlive the control.
  std::unique_ptr<CameraControl> control;

  explicit ControlRig(std::uint32_t style = 0) {
    script->devices = {{"/dev/video0", "HD Webcam"}, {"/dev/video2", "USB Camera"}};
    // Pictures keep coming without being queued one by one, until run_until turns this off.
    script->endless = true;
    CameraOutputs out;
    out.frame_sink = [this](FrameImage) { ++frames; };
    out.on_delivering = [this](bool on) { delivering.push_back(on); };
    out.on_status = [this](const CameraStatus& s) {
      statuses.push_back(s);
      ++told;
    };
    auto factory =
        [script = script]() -> tavro::support::Result<std::unique_ptr<CameraBackend>, CameraError> {
      // The background model here does not load.
      auto refused = [](std::uint32_t style, std::shared_ptr<const BackgroundFailedSink> sink) {
        return CameraEffect::load_from({}, style, std::move(sink));
      };
      return make_camera_worker(std::make_unique<ScriptedDriver>(script),
                                {false, script->clock, std::chrono::milliseconds(2000), refused});
    };
    control = std::make_unique<CameraControl>(factory, std::move(out), style, script->clock,
                                              PipelineConfig{});
  }

  // Polls f for at least ten seconds (5000 rounds of 2 ms) and returns false if it never held. f
  // is called with no lock taken, so it must lock whatever shared data it reads.
  template <class F>
  bool eventually(F f) const {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(mu);  // the callables run under the control's lock, not ours
      }
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // Starts the camera, waits for pictures, then ends the stream with `last`.
  void run_until(impl::SampleState last, std::string failure = {}) {
    control->set_demand(kOn, 0);
    // The stream must be live before it is ended, otherwise the test would exercise a failing
    // start instead of a capture that breaks off.
    ASSERT_TRUE(reaches(CameraStatusKind::Live));
    // The endless flag and the sample list change under one lock, so a driver that takes the same
    // mutex cannot see the stream half switched.
    std::lock_guard lock(script->mu);
    script->endless = false;
    script->samples.clear();
    script->samples.push_back({last, std::move(failure), {}, 0, {}});
  }
  bool reaches(const CameraStatus& s) const {
    return eventually([&] { return control->status() == s; });
  }
  // Compares the kind alone, for cases where the picture size or failure text does not matter; the
  // overload above needs full equality.
  bool reaches(CameraStatusKind k) const {
    return eventually([&] { return control->status().kind == k; });
  }
};

TEST(CameraControl, StartsDeliversAndFollowsAFormatChange) {
  ControlRig rig;
  EXPECT_EQ(rig.control->status(), st(CameraStatusKind::Off));
  ASSERT_TRUE(rig.control->set_demand(kOn, 0));
  ASSERT_TRUE(rig.reaches(CameraStatus::live(4, 2)));
  ASSERT_TRUE(rig.eventually([&] { return rig.control->active_device().has_value(); }));
  EXPECT_EQ(rig.control->active_device()->id, "/dev/video0");
  {
    std::lock_guard lock(rig.script->mu);
    // The new size comes with the sample itself: a 3x2 grey picture of 3 * 2 = 6 bytes. The status
    // must move from live(4, 2) to live(3, 2) without a new demand.
    rig.script->samples.push_back({impl::SampleState::Good,
                                   {},
                                   std::vector<std::uint8_t>(6, 90),
                                   33'000'000,
                                   FrameLayout{3, 2, 0, CameraFormat::Grey}});
  }
  ASSERT_TRUE(rig.reaches(CameraStatus::live(3, 2)));
  EXPECT_GT(rig.frames.load(), 0u);
  ASSERT_TRUE(rig.control->set_demand(kOffDemand, 0));
  ASSERT_TRUE(rig.reaches(CameraStatusKind::Off));
  EXPECT_FALSE(rig.control->active_device());
  // Joining comes before the vectors are read, since the pipeline thread appends to them without a
  // lock.
  rig.control->close_and_join();
  // Delivery is reported as off at the beginning as well as at the end, so an owner need not
  // assume a starting value.
  EXPECT_EQ(rig.delivering.front(), false);
  EXPECT_EQ(rig.delivering.back(), false);
  EXPECT_NE(std::find(rig.statuses.begin(), rig.statuses.end(), st(CameraStatusKind::Running)),
            rig.statuses.end());
}

TEST(CameraControl, UnplugDisconnectsAndTheRetryFindsNoCamera) {
  ControlRig rig;
  rig.run_until(impl::SampleState::Lost);
  {
    std::lock_guard lock(rig.script->mu);
    // The list is emptied before the clock moves, so the retry meets a machine without cameras and
    // ends in NotFound instead of going live again.
    rig.script->devices.clear();
  }
  ASSERT_TRUE(rig.reaches(CameraStatusKind::Disconnected));
  EXPECT_FALSE(rig.control->active_device());
  // Five seconds after the last start the pipeline tries again.
  rig.script->clock->advance(6'000'000'000);
  ASSERT_TRUE(rig.reaches(CameraStatusKind::NotFound));
}

TEST(CameraControl, FailureTextsAndTerminalFailures) {
  {
    ControlRig rig;
    rig.run_until(impl::SampleState::Failed, "camera read failed: Input/output error");
    ASSERT_TRUE(rig.reaches(
        CameraStatus{CameraStatusKind::Failed, "camera read failed: Input/output error", 0, 0}));
  }
  {
    ControlRig rig;
    {
      std::lock_guard lock(rig.script->mu);
      // Set before the demand, so the very first open is refused.
      rig.script->open_error = CameraError{CameraErrorKind::Denied, {}};
    }
    rig.control->set_demand(kOn, 0);
    ASSERT_TRUE(rig.reaches(CameraStatusKind::Denied));
    std::size_t opens;
    {
      std::lock_guard lock(rig.script->mu);
      opens = rig.script->opened.size();
    }
    // Twenty scripted seconds go well past the five second retry seen with an unplugged camera.
    // The real sleep then gives the pipeline thread time to act, as an unwanted open would need to
    // happen before the count is compared.
    rig.script->clock->advance(20'000'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(rig.script->mu);
    EXPECT_EQ(rig.script->opened.size(), opens);  // not retried by the timer
  }
}

TEST(CameraControl, AnUnavailableBackgroundKeepsTheCaptureWithoutAPicture) {
  // The background model here does not load: the camera runs, no frame goes
  // out, and the flag says why until a style without background comes.
  ControlRig rig(2);
  rig.control->set_demand(kOn, 2);
  ASSERT_TRUE(rig.reaches(CameraStatusKind::Live));
  ASSERT_TRUE(rig.eventually([&] { return rig.control->background_unavailable(); }));
  // The number of statuses told so far. It must stay the same through the four scripted seconds
  // below, which proves that no status was sent in between, not even one that was soon replaced.
  const auto told = rig.told.load();
  // Frames keep coming to the effect: no "no picture" and no restart.
  rig.script->clock->advance(4'000'000'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rig.control->status().kind, CameraStatusKind::Live);
  EXPECT_EQ(rig.frames.load(), 0u);
  EXPECT_EQ(rig.told.load(), told);

  rig.control->set_demand(kOn, 0);
  // Read with no wait: set_demand itself clears the flag, before the pipeline has produced a frame
  // in the new style.
  EXPECT_FALSE(rig.control->background_unavailable());
  ASSERT_TRUE(rig.eventually([&] { return rig.frames.load() > 0; }));
  EXPECT_FALSE(rig.control->background_unavailable());
  rig.control->shutdown();
  EXPECT_FALSE(rig.control->background_unavailable());
}

// The worker backend, whose start answers the pipeline only once the first
// picture of the capture has gone through and the test lets it.
class LateStartAnswer final : public CameraBackend {
 public:
  LateStartAnswer(std::unique_ptr<CameraBackend> inner, std::shared_future<void> go,
                  std::shared_ptr<std::promise<void>> pictured)
      : inner_(std::move(inner)), go_(std::move(go)), pictured_(std::move(pictured)) {}
  tavro::support::Result<std::vector<CameraDevice>, CameraError> list_cameras() override {
    return inner_->list_cameras();
  }
  std::optional<CameraDevice> current_camera() const override { return inner_->current_camera(); }
  tavro::support::Result<void, CameraError> start_capture(const CameraRequest& request,
                                                          CameraFrameSink frames,
                                                          CameraNoticeSink notices) override {
    // The promise and the once flag are shared with the frame callback, which lives on after this
    // call returns.
    auto first = std::make_shared<std::promise<void>>();
    auto seen = first->get_future();
    auto once = std::make_shared<std::once_flag>();
    auto started = inner_->start_capture(
        request,
        [frames, first, once](FrameImage f) {
          // The picture is passed on before the signal, so whoever waits for it knows that the
          // pipeline's sink has already had the frame.
          frames(std::move(f));
          // A promise can be set once; a second set_value would throw, and frames keep coming.
          std::call_once(*once, [&] { first->set_value(); });
        },
        std::move(notices));
    // Holds back the first successful start and no other. A failed start returns straight away,
    // because no picture would ever come to end the wait.
    if (started && !std::exchange(answered_, true)) {
      seen.wait();
      pictured_->set_value();
      go_.wait();
    }
    return started;
  }
  void stop_capture() override { inner_->stop_capture(); }

 private:
  std::unique_ptr<CameraBackend> inner_;
  std::shared_future<void> go_;
  std::shared_ptr<std::promise<void>> pictured_;
  bool answered_ = false;
};

TEST(CameraControl, ACameraIsLiveOnlyTogetherWithItsName) {
  auto script = std::make_shared<CameraScript>();
  script->devices = {{"/dev/video0", "HD Webcam"}};
  script->endless = true;
  std::promise<void> go;
  auto pictured = std::make_shared<std::promise<void>>();
  auto first_picture = pictured->get_future();
  CameraOutputs out;
  out.frame_sink = [](FrameImage) {};
  out.on_delivering = [](bool) {};
  out.on_status = [](const CameraStatus&) {};
  CameraControl control(
      [script, gate = go.get_future().share(),
       pictured]() -> tavro::support::Result<std::unique_ptr<CameraBackend>, CameraError> {
        return std::unique_ptr<CameraBackend>(std::make_unique<LateStartAnswer>(
            make_camera_worker(std::make_unique<ScriptedDriver>(script),
                               {false, script->clock, std::chrono::milliseconds(2000), {}}),
            gate, pictured));
      },
      std::move(out), 0, script->clock, PipelineConfig{});
  struct Release {  // before the control goes, whatever failed
    std::promise<void>& go;
    bool done = false;
    void operator()() {
      // Runs from the explicit call and again from the destructor; the flag keeps the second run
      // from setting the promise twice.
      if (!std::exchange(done, true)) go.set_value();
    }
    // An ASSERT that fails returns from the test early. Without this the start would stay blocked
    // on the gate while the control is being destroyed.
    ~Release() { (*this)(); }
  } release{go};

  ASSERT_TRUE(control.set_demand(kOn, 0));
  // Makes the check for Running exact: from here the picture has gone through and the start is
  // still held, so there is no race with either.
  ASSERT_EQ(first_picture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A picture came, but the start has not answered with the camera yet.
  EXPECT_EQ(control.status(), st(CameraStatusKind::Running));
  EXPECT_FALSE(control.active_device());
  release();
  for (int i = 0; i < 5000 && control.status().kind != CameraStatusKind::Live; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Live is told together with the name: no wait for a later turn.
  ASSERT_EQ(control.status(), CameraStatus::live(4, 2));
  // Read once, without polling: as soon as Live can be seen, the device must be there too.
  const auto device = control.active_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->label, "HD Webcam");
  control.close_and_join();
}

TEST(CameraControl, HeldDemandDeliversNothing) {
  ControlRig rig;
  rig.control->set_demand(kHeld, 0);
  // Wanted but held: the pipeline says Starting and captures nothing.
  ASSERT_TRUE(rig.reaches(CameraStatusKind::Starting));
  // Nothing signals that something did not happen, so the pipeline gets some real time in which a
  // wrong capture would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.control->status(), st(CameraStatusKind::Starting));
  EXPECT_EQ(rig.frames.load(), 0u);
  EXPECT_FALSE(rig.control->active_device());
  // A new style publishes at once by the wanted flag.
  rig.control->set_demand(kOffDemand, 1);
  EXPECT_EQ(rig.control->status(), st(CameraStatusKind::Off));
  rig.control->set_demand(kHeld, 2);
  EXPECT_EQ(rig.control->status(), st(CameraStatusKind::Starting));
  rig.control->set_demand(kOffDemand, 3);
  EXPECT_EQ(rig.control->status(), st(CameraStatusKind::Off));
}

TEST(CameraControl, SelectionAnswersAndKeepsTheCameraOnAnUnknownId) {
  // Before the rig: its pipeline thread may still answer while the test ends.
  std::mutex mu;
  std::vector<std::optional<CameraErrorKind>> answers;
  ControlRig rig;
  rig.control->set_demand(kOn, 0);
  ASSERT_TRUE(rig.eventually([&] { return rig.control->active_device().has_value(); }));
  auto reply = [&](int) {
    return std::make_shared<
        const std::function<void(const tavro::support::Result<void, CameraError>&)>>(
        [&](const tavro::support::Result<void, CameraError>& r) {
          std::lock_guard lock(mu);
          // Success is stored as an empty optional and failure as its kind, so one vector records
          // both outcomes in order.
          answers.push_back(r ? std::nullopt : std::optional(r.error().kind));
        });
  };
  // The script lists video0 and video2, so video7 cannot be found. The error goes to the reply
  // while the camera in use stays selected.
  rig.control->select_device("/dev/video7", reply(0));
  ASSERT_TRUE(rig.eventually([&] {
    std::lock_guard lock(mu);
    return answers.size() == 1;
  }));
  EXPECT_EQ(answers[0], CameraErrorKind::NotFound);
  // Polled instead of read once, which allows a short gap without an active camera while the
  // request is handled.
  ASSERT_TRUE(rig.eventually([&] { return rig.control->active_device().has_value(); }));
  EXPECT_EQ(rig.control->active_device()->id, "/dev/video0");

  rig.control->select_device("/dev/video2", reply(1));
  ASSERT_TRUE(rig.eventually([&] {
    auto d = rig.control->active_device();
    return d && d->id == "/dev/video2";
  }));
  // The answer may come a moment after the switch.
  ASSERT_TRUE(rig.eventually([&] {
    std::lock_guard lock(mu);
    return answers.size() >= 2;
  }));
  std::lock_guard lock(mu);
  // Exactly two answers for two selections: no reply was called twice.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], std::nullopt);
}

TEST(CameraControl, ListenerHearsTheListAndItsChanges) {
  std::mutex mu;  // before the rig, which may still call the listener as the test ends
  std::vector<CameraList> heard;
  ControlRig rig;
  rig.control->set_list_listener(
      std::make_shared<const std::function<void(const CameraList&)>>([&](const CameraList& l) {
        std::lock_guard lock(mu);
        heard.push_back(l);
      }));
  auto count = [&] {
    std::lock_guard lock(mu);
    return heard.size();
  };
  // The first list arrives though no camera was demanded and nothing has changed, so a new
  // listener starts with the current state.
  ASSERT_TRUE(rig.eventually([&] { return count() == 1; }));
  {
    std::lock_guard lock(rig.script->mu);
    rig.script->devices.pop_back();
  }
  // Two scripted seconds are enough for the list to be looked at again. It went from two cameras
  // to one, and the listener hears the new list as its second call.
  rig.script->clock->advance(2'000'000'000);
  ASSERT_TRUE(rig.eventually([&] { return count() == 2; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(std::get<0>(heard[1]).size(), 1u);
}

TEST(CameraControl, ShutdownClosesEverything) {
  ControlRig rig;
  rig.control->set_demand(kOn, 0);
  ASSERT_TRUE(rig.reaches(CameraStatusKind::Live));
  rig.control->shutdown();
  // No polling here: by the time shutdown returns the status is Off, and later demands and wakes
  // are refused.
  EXPECT_EQ(rig.control->status(), st(CameraStatusKind::Off));
  EXPECT_FALSE(rig.control->set_demand(kOn, 0));
  EXPECT_FALSE(rig.control->wake());
  // Closing is done once. A second shutdown and the join must add no further status to the ones
  // already told.
  const auto seen = rig.statuses.size();
  rig.control->shutdown();
  rig.control->close_and_join();
  EXPECT_EQ(rig.statuses.size(), seen);
  EXPECT_EQ(rig.control->status(), st(CameraStatusKind::Off));
}

TEST(CameraControl, AFailingFactoryClosesTheControlWithItsStatus) {
  std::vector<CameraStatus> statuses;
  CameraOutputs out;
  out.frame_sink = [](FrameImage) {};
  out.on_delivering = [](bool) {};
  out.on_status = [&](const CameraStatus& s) { statuses.push_back(s); };
  CameraControl control(
      [] {
        return tavro::support::Result<std::unique_ptr<CameraBackend>, CameraError>(
            tavro::support::err(CameraError{CameraErrorKind::Other, "camera service unavailable"}));
      },
      std::move(out), 0, nullptr, PipelineConfig{});
  // The control starts as Off and changes when the pipeline thread has run the factory, so the
  // failure shows in the status and not in the constructor.
  for (int i = 0; i < 2000 && control.status().kind == CameraStatusKind::Off; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(control.status(),
            (CameraStatus{CameraStatusKind::Failed, "camera service unavailable", 0, 0}));
  EXPECT_FALSE(control.set_demand(kOn, 0));
}

TEST(CameraControl, StatusesOfAnUnacknowledgedDemandAreDropped) {
  // Uses the shared state directly, without a thread, so the order of demand, status and
  // acknowledgement is fixed by the lines below.
  impl::ControlShared shared;
  std::vector<CameraStatus> heard;
  shared.outputs.on_status = [&](const CameraStatus& s) { heard.push_back(s); };
  shared.outputs.on_delivering = [](bool) {};
  shared.st.demand = kOn;
  shared.st.demand_serial = 1;  // changed, not yet seen by the pipeline
  // The demand serial is ahead of what the pipeline has taken, so Running and the delivery change
  // describe an older demand and must not reach the owner.
  shared.publish_status(st(CameraStatusKind::Running));
  shared.set_delivering(true);
  EXPECT_TRUE(heard.empty());
  EXPECT_FALSE(shared.st.delivering);
  // Starting gets through even before the demand is taken. The owner ends up with Starting and the
  // later Running, while the first Running stays lost.
  shared.publish_status(st(CameraStatusKind::Starting));
  // The argument names the selection the caller works with. None was made, so 0 is current and
  // takes the demand, and the 1 below is refused.
  ASSERT_TRUE(shared.take_demand(0));
  shared.publish_status(st(CameraStatusKind::Running));
  EXPECT_EQ(heard, (std::vector<CameraStatus>{st(CameraStatusKind::Starting),
                                              st(CameraStatusKind::Running)}));
  EXPECT_FALSE(shared.take_demand(1));  // not the current selection
}

TEST(CameraControl, ANewerSelectionReleasesTheOlderReplyUnanswered) {
  std::promise<void> go;
  auto gate = go.get_future().share();
  auto script = std::make_shared<CameraScript>();
  script->devices = {{"/dev/video0", "HD Webcam"}};
  std::vector<CameraStatus> statuses;
  CameraOutputs out;
  out.frame_sink = [](FrameImage) {};
  out.on_delivering = [](bool) {};
  out.on_status = [&](const CameraStatus& s) { statuses.push_back(s); };
  CameraControl control(
      [&, gate]() -> tavro::support::Result<std::unique_ptr<CameraBackend>, CameraError> {
        // With the factory held, both selections are queued before either can be handled, so the
        // second is certain to replace the first.
        gate.wait();  // the pipeline takes nothing until the test lets it
        return make_camera_worker(std::make_unique<ScriptedDriver>(script),
                                  {false, script->clock, std::chrono::milliseconds(100), {}});
      },
      std::move(out), 0, script->clock, PipelineConfig{});
  auto first_calls = std::make_shared<std::atomic<int>>(0);
  auto second_calls = std::make_shared<std::atomic<int>>(0);
  using Reply = std::function<void(const tavro::support::Result<void, CameraError>&)>;
  auto first = std::make_shared<const Reply>([first_calls](const auto&) { ++*first_calls; });
  auto second = std::make_shared<const Reply>([second_calls](const auto&) { ++*second_calls; });
  // The test gives away its own reference below, so this expires exactly when the control lets go
  // of the older reply.
  std::weak_ptr<const Reply> first_alive = first;
  control.set_demand_flags(CameraDemand{true, true, false, false});
  EXPECT_TRUE(control.select_device("/dev/video0", std::move(first)));
  EXPECT_TRUE(control.select_device("/dev/video0", std::move(second)));
  // Checked before the gate opens: the older reply is released inside the second select_device,
  // without being called.
  EXPECT_TRUE(first_alive.expired());
  go.set_value();
  for (int i = 0; i < 5000 && *second_calls == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(second_calls->load(), 1);
  EXPECT_EQ(first_calls->load(), 0);
  control.close_and_join();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], st(CameraStatusKind::Starting));
  // The same status is told twice in a row: equal statuses are not merged, so a listener must cope
  // with repeats.
  EXPECT_EQ(statuses[1], st(CameraStatusKind::Starting));
}

TEST(StopFlag, RaiseMarksOnceAndWakesEachTime) {
  StopFlag flag;
  flag.state = 1;
  flag.raise();
  flag.raise();
  // The first raise takes the state from 1 to 3 by adding 2; the second leaves it alone, where
  // plain adding would give 5. The wakeups still count both calls.
  EXPECT_EQ(flag.state.load(), 3);
  EXPECT_EQ(flag.wakeups, 2u);
}

}  // namespace
}  // namespace qev::media
