// Starting a capture through the commands' bodies with a source that speaks
// faster than real time: ready with an identity, the profile saved; the start's
// refusals; a capture in a call pauses the call, borrows its camera, and its
// cancel gives both back; the camera preview through the dispatch.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "command_answers.hpp"
#include "fixture.hpp"
#include "pattern_camera.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/commands/dispatch.hpp"
#include "qev/app/devices/camera_calls.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/frames/state.hpp"
#include "qev/app/ovidra/commands.hpp"
#include "qev/app/ovidra/phases.hpp"
#include "qev/app/ovidra/preview_commands.hpp"
#include "qev/app/ovidra/profile.hpp"
#include "qev/app/ovidra/start.hpp"
#include "qev/engine/paced_sink.hpp"
#include "qev/rtc_native/factory.hpp"
#include "qev/secret_store/backend.hpp"
#include "qev/secret_store/secrets.hpp"

namespace qev::app::ovidra {
namespace {

using namespace std::chrono_literals;
namespace cc = media::capture_code;

// A talker: `voiced` seconds of a vowel-like sound at 48 kHz (a 150 Hz tone
// with overtones, its loudness in syllables), then `quiet` seconds of silence,
// delivered from a thread of its own as fast as the sink takes it.
class TalkingSource final : public media::CaptureSource {
 public:
  // `hold`: while set, every stop after the first (the worker's reset) waits.
  TalkingSource(double voiced, double quiet, bool stuck = false,
                std::shared_ptr<std::atomic<bool>> hold = nullptr)
      : voiced_(voiced), quiet_(quiet), stuck_(stuck), hold_(std::move(hold)) {}
  // The thread uses this object's members, so it is joined here before they go. Destroying a
  // std::thread that is still joinable would end the process.
  ~TalkingSource() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::uint8_t set_device(std::optional<std::string>) override { return cc::kOk; }
  std::uint8_t start(media::SampleSink sink) override {
    // Set before the thread begins, because its loop ends as soon as it reads false.
    running_ = true;
    // The thread keeps its own copy of the sink, which is still there after start has returned.
    thread_ = std::thread([this, sink] {
      constexpr double kRate = 48000.0;
      // 960 samples are 20 ms at 48 kHz. No sleep follows a block, so the speed is set by the sink
      // alone.
      std::vector<float> block(960);
      std::size_t n = 0;
      // With the usual 3.2 and 0.5 seconds this is about 177600 samples, or 185 blocks, after
      // which the thread ends by itself.
      const auto total = static_cast<std::size_t>((voiced_ + quiet_) * kRate);
      while (running_ && n < total) {
        for (auto& s : block) {
          // n runs on across the blocks, so the tones join without a jump at a block's edge.
          const double t = double(n++) / kRate;
          // Swings between 0 and 1 four times a second, which gives the tone its syllables.
          const double syllable = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
          const double voice = std::sin(2 * M_PI * 150 * t) + 0.5 * std::sin(2 * M_PI * 300 * t) +
                               0.25 * std::sin(2 * M_PI * 1500 * t);
          // The three tones together reach at most 1.75, so the factor 0.2 keeps every sample
          // within 0.35 of zero.
          s = t < voiced_ ? static_cast<float>(0.2 * syllable * voice) : 0.0f;
        }
        (*sink)(block, kRate);
      }
    });
    return cc::kOk;
  }
  std::uint8_t stop() override {
    // The flag goes first and the join after it; the other way round the join would last until the
    // whole sound was delivered.
    running_ = false;
    if (thread_.joinable()) thread_.join();
    // The count goes up on every stop, with or without a hold. The waiting comes after the join,
    // so a held stop is already silent and only its return is late.
    if (++stops_ > 1 && hold_)
      while (hold_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The thread has ended in either case; stuck only changes what is reported, which is how a
    // microphone that can't be stopped looks to the recorder.
    return stuck_ ? cc::kFailed : cc::kOk;
  }

 private:
  double voiced_, quiet_;
  bool stuck_;
  std::shared_ptr<std::atomic<bool>> hold_;
  int stops_ = 0;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

template <class T>
boost::asio::awaitable<std::optional<T>> held(boost::asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Gives the call fixture what a capture needs: the window registry, the permissions, a talking
// source in place of the microphone, secrets kept in memory and the panel's consent. A test
// changes the talker through the members before it calls start.
struct StartFixture : calls::test::Fixture {
  StartFixture() : calls::test::Fixture(true, 1, {}) {
    app.managed().manage(registry);
    app.managed().manage(calls::system_permissions(env));
    auto factory = std::make_shared<OvidraSourceFactory>();
    // voiced, stuck and hold are read when the source is opened, not when the fixture is built.
    // Changing them afterwards touches the next capture only.
    factory->open = [this]() -> std::unique_ptr<media::CaptureSource> {
      return std::make_unique<TalkingSource>(voiced, 0.5, stuck, hold);
    };
    app.managed().manage(factory);
    app.managed().manage(secrets);
    EXPECT_TRUE(secret_store::ContactIdentityRecord(*secrets).set_enabled(true));
    token = ovidra_consent(app, "panel").value();
  }
  // Waits for the start's answer. The outer optional comes from held and is filled once the
  // command has returned, so it is taken off here.
  Result<OvidraCaptureSession> start(std::string id) {
    return *run(held(ovidra_capture_start(app, token, std::move(id), "panel")));
  }
  // Next phases until a terminal one (or none).
  PhaseAnswer until_terminal(std::uint64_t session) {
    // Has no limit of its own: it ends with an error, with null or with a terminal phase. A
    // capture that keeps listening, such as one with 60 voiced seconds, would hold the test here
    // for as long.
    for (;;) {
      auto answer = *run(held(ovidra_capture_next_phase(app, session, token, "panel")));
      if (!answer || !answer.value() || terminal(answer.value()->phase)) return answer;
    }
  }

  std::shared_ptr<OvidraWindowLifetimes> registry = std::make_shared<OvidraWindowLifetimes>();
  std::shared_ptr<secret_store::Secrets> secrets =
      std::make_shared<secret_store::Secrets>(secret_store::make_memory_backend());
  std::string token;
  // Enough speech for a ready phase with the half second of silence that follows. Tests that need
  // a capture still running set 60.
  double voiced = 3.2;
  bool stuck = false;
  std::shared_ptr<std::atomic<bool>> hold;
};

TEST(OvidraStart, ATalkerGetsReadyAndTheProfileIsSaved) {
  StartFixture f;
  // The settings store is kept below HOME, so the variable has to be set when the test runs.
  const std::filesystem::path dir = std::filesystem::path(std::getenv("HOME")) / "ovidra-settings";
  auto store = settings_store::Store::open(dir / "config", dir / "data");
  ASSERT_TRUE(store);
  // Registered here and not in the fixture, since only this test saves a profile.
  f.app.managed().manage(
      std::make_shared<engine_bridge::SettingsStoreSlot>(std::move(store).value()));

  const auto session = f.start(proto::Uuid::random_v4().to_string());
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session.value().to_json()["callId"], nullptr);
  EXPECT_EQ(session.value().permissions.microphone, "granted");
  // The grant shows in two places, the session's answer and the app's snapshot, and both have to
  // agree.
  EXPECT_EQ(f.state->snapshot().devices.permissions.microphone, forms::PermissionState::Granted);
  const auto ready = f.until_terminal(session.value().session_id);
  // The answer has layers: an error, no phase, and then the phase itself. Each is checked before
  // the next one is opened.
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_TRUE(ready.value());
  ASSERT_EQ(ready.value()->phase.kind, media::OvidraPhase::Kind::Ready);
  ASSERT_TRUE(ready.value()->identity);
  EXPECT_EQ(ready.value()->progress, 1.0);
  // The latest phase stays ready; the identity is the same each time.
  auto latest = *f.run(
      held(ovidra_capture_latest_phase(f.app, session.value().session_id, f.token, "panel")));
  ASSERT_TRUE(latest && latest.value());
  EXPECT_EQ(latest.value()->identity, ready.value()->identity);

  // Only the prefix changes, from a1_ to A1_, while the rest of the real identity stays. The
  // signature is therefore checked with regard to case and is not quietly corrected.
  EXPECT_EQ(
      f.run(save_ovidra_profile(f.app, "A1_" + ready.value()->identity->substr(3), std::nullopt))
          .error(),
      "Ungültige Ovidra-Klangsignatur.");
  // No call is running, so a save that names call-9 belongs to a call that is no longer the
  // current one.
  EXPECT_EQ(
      f.run(save_ovidra_profile(f.app, *ready.value()->identity, std::string("call-9"))).error(),
      "Das Gespräch hat sich inzwischen geändert. Bitte Ovidra erneut aufnehmen.");
  // While an identity change holds the contact data the save answers the
  // store's busy text and writes nothing.
  {
    // The claim lasts until the end of the block; after it the same save can go through.
    auto claim = f.secrets->begin_exclusive();
    ASSERT_TRUE(claim);
    EXPECT_EQ(f.run(save_ovidra_profile(f.app, *ready.value()->identity, std::nullopt)).error(),
              "Auf die Kontaktdaten wird gerade zugegriffen. Bitte danach erneut versuchen.");
    // The refusal has to come before the settings are touched, or the profile would name an
    // identity the contact data does not know.
    EXPECT_FALSE(f.state->snapshot().settings.profile.ovidra.identity);
  }
  // The save waits for the call service's command lock.
  {
    auto command = f.calls->command_lock().lock_blocking();
    // Spawned on the runtime because this thread holds the command lock; waiting for the save here
    // would never end.
    auto pending = boost::asio::co_spawn(
        f.runtime.executor(), save_ovidra_profile(f.app, *ready.value()->identity, std::nullopt),
        boost::asio::use_future);
    // Still open after 300 ms and with nothing written, so the lock is taken before the profile
    // changes and not just before the answer.
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    EXPECT_FALSE(f.state->snapshot().settings.profile.ovidra.identity);
    // Given back before the get, which waits for the save to finish.
    command.unlock();
    ASSERT_TRUE(pending.get());
  }
  const auto saved = f.state->snapshot().settings.profile.ovidra;
  ASSERT_TRUE(saved.identity);
  EXPECT_EQ(saved.identity->str(), *ready.value()->identity);
  EXPECT_TRUE(saved.contact_identity_handle);
  ASSERT_TRUE(f.run(defer_ovidra_onboarding(f.app)));
  EXPECT_TRUE(f.state->snapshot().settings.profile.ovidra.onboarding_deferred);
  // Putting off the onboarding changes its own flag and leaves the saved identity alone.
  EXPECT_EQ(f.state->snapshot().settings.profile.ovidra.identity, saved.identity);
}

TEST(OvidraStart, AMicrophoneThatCannotStopIsReportedOnceAndStopsLaterStarts) {
  StartFixture f;
  // Set before the start, as the source takes the value when it is opened.
  f.stuck = true;
  const auto session = f.start(proto::Uuid::random_v4().to_string());
  ASSERT_TRUE(session) << session.error();
  const auto phase = f.until_terminal(session.value().session_id);
  ASSERT_TRUE(phase && phase.value());
  // The talker had enough speech, so the failure comes from the stop: it takes the place of the
  // ready phase.
  EXPECT_EQ(phase.value()->phase, media::OvidraPhase::failed(5));
  // The shutdown flag may follow the phase a little later, so it is polled for about three
  // seconds.
  for (int i = 0; i < 3000 && !f.calls->audio_shutdown(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(f.calls->audio_shutdown());
  // Counts the entries by their id, because a second report of the same stop would only show as a
  // second entry.
  const auto shutdown_entries = [&] {
    int n = 0;
    for (const auto& e : f.state->snapshot().errors) n += e.id == "audio:shutdown";
    return n;
  };
  // The entry too may come after the flag. Waiting for the first one and then expecting exactly 1
  // tells a missing report from a repeated one.
  for (int i = 0; i < 3000 && shutdown_entries() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(shutdown_entries(), 1);
  // Once the audio counts as shut down, a fresh and valid request id does not help.
  EXPECT_EQ(f.start(proto::Uuid::random_v4().to_string()).error(),
            "Mikrofon oder Audioausgabe konnte nicht sicher gestoppt werden. Bitte Qev beenden.");
}

TEST(OvidraStart, Refusals) {
  StartFixture f;
  const std::string id = proto::Uuid::random_v4().to_string();
  EXPECT_EQ(f.start("NOT-AN-ID").error(), "Die Ovidra-Anfrage-ID ist ungültig.");
  // A cancel before the start spends the id.
  EXPECT_TRUE(f.run(ovidra_capture_cancel(f.app, "panel", f.token, id)));
  // The cancel entered the id as stopped, so the start that follows finds it used although no
  // capture ever ran under it.
  EXPECT_EQ(f.start(id).error(), "Diese Ovidra-Anfrage-ID wurde bereits verwendet.");
  // A call being started.
  {
    // The state is changed only under the service's lock, and the block gives it back before the
    // start runs.
    auto guard = f.calls->lock_blocking();
    f.calls->state().starting = true;
  }
  EXPECT_EQ(f.start(proto::Uuid::random_v4().to_string()).error(),
            "Ein Gespräch wird gerade gestartet.");
  {
    auto guard = f.calls->lock_blocking();
    // Cleared again, since otherwise the starting call would go on being the reason for refusals
    // below.
    f.calls->state().starting = false;
  }
  // Another window's capture runs.
  const std::string settings = ovidra_consent(f.app, "settings").value();
  // Changed before the start, so that the capture can't end by itself while the second window
  // tries.
  f.voiced = 60;  // keeps listening
  const std::string running = proto::Uuid::random_v4().to_string();
  ASSERT_TRUE(f.start(running));
  // The settings window has a valid token and a new id, so the running capture is the only reason
  // left to refuse it.
  EXPECT_EQ(f.run(held(ovidra_capture_start(f.app, settings, proto::Uuid::random_v4().to_string(),
                                            "settings")))
                ->error(),
            "Die Ovidra-Aufnahme läuft bereits.");
  EXPECT_TRUE(f.run(ovidra_capture_cancel(f.app, "panel", f.token, running)));
  // Without real devices the permission is refused before any device.
  calls::test::Fixture locked;
  // Only the registry and the permissions are managed here, no source factory. The refusal has to
  // come before a source would be opened.
  locked.app.managed().manage(std::make_shared<OvidraWindowLifetimes>());
  locked.app.managed().manage(calls::system_permissions(locked.env));
  const std::string token = ovidra_consent(locked.app, "panel").value();
  EXPECT_EQ(locked
                .run(held(ovidra_capture_start(locked.app, token,
                                               proto::Uuid::random_v4().to_string(), "panel")))
                ->error(),
            "Gerätefreigaben sind in der isolierten Testumgebung gesperrt.");
  auto guard = locked.calls->lock_blocking();
  // A refused start leaves the slot empty, so it does not block the next one.
  EXPECT_FALSE(locked.calls->state().ovidra);
}

TEST(OvidraStart, ACaptureInACallPausesItAndItsCancelResumesIt) {
  StartFixture f;
  f.voiced = 60;
  f.start_call("me");
  {
    auto guard = f.calls->lock_blocking();
    // Gives the started call the identity that the session has to report as its callId.
    f.calls->state().call_identity = "call-1";
  }
  const std::string id = proto::Uuid::random_v4().to_string();
  const auto session = f.start(id);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session.value().to_json()["callId"], "call-1");
  // commands() yields what came since it was last asked: the check after the cancel sees only the
  // resuming command, not this one again.
  EXPECT_EQ(f.commands(), std::vector<std::string>{"SetCustomizing(true)"});
  ASSERT_TRUE(f.run(ovidra_capture_cancel(f.app, "panel", f.token, id)));
  EXPECT_EQ(f.commands(), std::vector<std::string>{"SetCustomizing(false)"});
  auto guard = f.calls->lock_blocking();
  // After a clean stop the slot is free, no lease is left and the audio is not marked as shut
  // down. The next test expects the opposite of all three.
  EXPECT_FALSE(f.calls->state().ovidra);
  EXPECT_TRUE(f.calls->state().ovidra_leases.empty());
  EXPECT_FALSE(f.calls->audio_shutdown());
  f.calls->state().engine.reset();  // before the runtime goes (see below)
}

// A microphone that cannot be stopped, in a call: the cancel answers the
// audio text, the capture keeps its slot and its lease, the call's media stay
// paused, and every later end says the same.
TEST(OvidraStart, ACancelWhoseMicrophoneCannotStopKeepsTheCallPaused) {
  StartFixture f;
  f.voiced = 60;
  // Together with 60 voiced seconds this makes the cancel the first to learn that the microphone
  // won't stop.
  f.stuck = true;
  f.start_call("me");
  {
    auto guard = f.calls->lock_blocking();
    f.calls->state().call_identity = "call-1";
  }
  const std::string id = proto::Uuid::random_v4().to_string();
  ASSERT_TRUE(f.start(id));
  EXPECT_EQ(f.commands(), std::vector<std::string>{"SetCustomizing(true)"});
  // The second round repeats the cancel with the same id: it must get the same error again and not
  // report success because the capture was already asked to end.
  for (int i = 0; i < 2; ++i) {
    const auto cancelled = f.run(ovidra_capture_cancel(f.app, "panel", f.token, id));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), kAudioUnsafe);
    // Resuming would let the call open its microphone while the capture may still hold it, so no
    // command may be sent.
    EXPECT_TRUE(f.commands().empty()) << "the call's media were resumed";
    auto guard = f.calls->lock_blocking();
    EXPECT_TRUE(f.calls->state().ovidra) << "the capture left its slot";
    // Still exactly one: the repeated cancel neither drops the lease nor adds another.
    EXPECT_EQ(f.calls->state().ovidra_leases.size(), 1u);
    EXPECT_TRUE(f.calls->audio_shutdown());
  }
  auto guard = f.calls->lock_blocking();
  f.calls->state().engine.reset();  // before the runtime goes
}

// The preview commands as the owner's page calls them, through the dispatch,
// with the moving test pattern as the camera.
struct PreviewFixture : StartFixture {
  // The camera's answer is the only thing a test passes in; by default it is granted. It runs anew
  // for every question and may block, as one test does to keep the question open.
  explicit PreviewFixture(devices::PermissionBackend camera = [] {
    return tavro::support::Result<forms::PermissionState, devices::PermissionError>(
        forms::PermissionState::Granted);
  }) {
    // hub is declared further down, but all members are initialised before this body runs, so the
    // frames state gets a finished hub.
    app.managed().manage(
        std::make_shared<frames::FramesState>(frames::TransportStart{}, hub, runtime.executor()));
    // Wraps the test's answer to count how often the camera is asked for. The counter goes up
    // before the answer, so an open question is counted too.
    app.managed().manage(
        std::make_shared<devices::CameraQuestions>([this, camera = std::move(camera)] {
          ++questions;
          return camera();
        }));
    auto cameras = std::make_shared<OvidraCameraFactory>();
    cameras->open = test::pattern_camera();
    app.managed().manage(cameras);
    bind_ovidra_commands(app, dispatch);
  }
  // The answer's text, or "error: " and the refusal.
  std::string call(std::string name, nlohmann::json args) {
    // Goes through the dispatch as the panel window, so reading the arguments and writing the
    // answer as JSON are tested along with the command.
    return commands::testing::invoke_and_wait(dispatch, name, std::move(args), "panel");
  }
  // Adds the session and the token to a copy of the given arguments. session is 0 until the test
  // has started a capture and stored its id, so args is called after that.
  nlohmann::json args(nlohmann::json extra = nlohmann::json::object()) const {
    extra["sessionId"] = session;
    extra["ownerToken"] = token;
    return extra;
  }
  static nlohmann::json size(std::uint32_t w, std::uint32_t h) {
    return {{"width", w}, {"height", h}};
  }
  forms::PermissionState snapshot_camera() const {
    return state->snapshot().devices.permissions.camera;
  }
  // Copies the shared pointer out under the lock. The capture then stays alive for the test even
  // after the call state has dropped it.
  std::shared_ptr<OvidraCapture> capture() {
    auto guard = calls->lock_blocking();
    return calls->state().ovidra;
  }

  std::shared_ptr<media::FrameHub> hub =
      std::make_shared<media::FrameHub>(media::make_steady_clock());
  // Jobs are handed to the runtime and don't run on the calling thread, which is why the tests
  // wait for each answer.
  commands::Dispatch dispatch{[this](std::function<void()> job) { runtime.spawn(std::move(job)); }};
  std::atomic<int> questions{0};
  std::uint64_t session = 0;
};

std::string refusal(std::string_view text) {
  return "error: " + std::string(text);
}

// While the preview waits for the camera's answer the capture counts as
// asking, so the panel stays open when the system's question takes the focus.
TEST(OvidraPreviewCommands, TheCameraQuestionKeepsThePermissionPending) {
  std::promise<void> answer;
  // A shared_future can be copied along with the closure that holds it; a plain future could not.
  std::shared_future<void> answered = answer.get_future().share();
  // Declared before the fixture, so it is still there as long as the fixture's camera closure may
  // write to it.
  std::atomic<bool> asked{false};
  PreviewFixture f([answered, &asked] {
    asked = true;
    answered.wait();
    return tavro::support::Result<forms::PermissionState, devices::PermissionError>(
        forms::PermissionState::Granted);
  });
  f.voiced = 60;
  auto started = f.start(proto::Uuid::random_v4().to_string());
  ASSERT_TRUE(started) << started.error();
  f.session = started.value().session_id;
  // The microphone's question has to be over first, or the pending state seen later could still
  // come from it.
  ASSERT_FALSE(f.capture()->permission_pending()) << "the microphone was granted";
  // The call blocks until the camera is answered, so it runs on a thread of its own while this one
  // looks at the capture.
  auto subscribed = std::async(std::launch::async, [&] {
    return f.call("ovidra_preview_subscribe", f.args({{"size", f.size(160, 120)}, {"fps", 15u}}));
  });
  // Waits until the backend has been entered, for about two seconds. From then on the question is
  // certain to be open.
  for (int i = 0; i < 2000 && !asked; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(f.capture()->permission_pending());
  // Lets the backend return. The subscribe can finish only now, and the pending state has to be
  // gone when it has.
  answer.set_value();
  EXPECT_EQ(subscribed.get(), "\"granted\"");
  EXPECT_FALSE(f.capture()->permission_pending());
}

TEST(OvidraPreviewCommands, PicturesAtTheAskedSizeUntilTheCaptureEnds) {
  PreviewFixture f;
  f.voiced = 60;
  const std::string id = proto::Uuid::random_v4().to_string();
  auto started = f.start(id);
  ASSERT_TRUE(started) << started.error();
  f.session = started.value().session_id;

  // The capture runs but no preview was subscribed, so there is no worker to pull from or to
  // resize.
  EXPECT_EQ(f.call("ovidra_preview_next", f.args()), refusal(kPreviewUnavailable));
  EXPECT_EQ(f.call("ovidra_preview_resize", f.args({{"size", f.size(64, 48)}})),
            refusal(kPreviewUnavailable));
  auto other = f.args({{"size", f.size(160, 120)}, {"fps", 15u}});
  // The token is right and only the session id is off by one, which is answered like another
  // window's capture.
  other["sessionId"] = f.session + 1;
  const std::pair<nlohmann::json, std::string> refused[] = {
      {f.args({{"size", f.size(641, 10)}, {"fps", 15u}}), refusal(kPreviewEdgeText)},
      {f.args({{"size", f.size(640, 481)}, {"fps", 15u}}), refusal(kPreviewAreaText)},
      {f.args({{"size", f.size(160, 120)}, {"fps", 16u}}), refusal(kPreviewFpsText)},
      {other, refusal(kPreviewOtherWindow)},
  };
  for (const auto& [a, text] : refused) EXPECT_EQ(f.call("ovidra_preview_subscribe", a), text);
  // The argument is named, its missing member in the reader's message.
  EXPECT_EQ(f.call("ovidra_preview_subscribe", f.args({{"size", {{"width", 160u}}}, {"fps", 5u}})),
            "error: invalid args `size` for command `ovidra_preview_subscribe`: missing field "
            "`height`");
  EXPECT_EQ(f.questions, 0);  // refused before the camera was asked for

  EXPECT_EQ(f.call("ovidra_preview_subscribe", f.args({{"size", f.size(160, 120)}, {"fps", 15u}})),
            "\"granted\"");
  EXPECT_EQ(f.snapshot_camera(), forms::PermissionState::Granted);
  // The subscription was made for 160 x 120; the frame below has to follow this resize.
  EXPECT_EQ(f.call("ovidra_preview_resize", f.args({{"size", f.size(64, 48)}})), "null");
  nlohmann::ordered_json frame;
  for (int i = 0; i < 2000 && frame.is_null(); ++i) {
    // The ordered JSON type keeps the keys as they were sent. The plain one would sort them and
    // hide a change in their order.
    auto reply = nlohmann::ordered_json::parse(f.call("ovidra_preview_next", f.args()));
    if (reply["status"] == "frame")
      frame = std::move(reply);
    else
      std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(frame.is_null());
  std::vector<std::string> keys;
  for (const auto& [k, v] : frame.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "session_id", "width", "height", "rgba"}));
  EXPECT_EQ(frame["session_id"], f.session);
  EXPECT_EQ(frame["width"], 64);
  EXPECT_EQ(frame["height"], 48);
  // 64 x 48 pixels with 4 bytes each make 12288 entries.
  EXPECT_EQ(frame["rgba"].size(), 64u * 48 * 4);
  // A second subscribe asks nothing again and keeps the one subscription.
  EXPECT_EQ(f.call("ovidra_preview_subscribe", f.args({{"size", f.size(32, 24)}, {"fps", 1u}})),
            "\"granted\"");
  // With the camera granted and its worker running, the second subscribe only changes the size.
  EXPECT_EQ(f.questions, 1);

  // The capture's end releases the preview with its other devices.
  auto capture = f.capture();
  // The test keeps its own hold on the capture, so its devices can still be looked at once the
  // cancel has emptied the slot.
  ASSERT_TRUE(capture);
  ASSERT_TRUE(f.run(ovidra_capture_cancel(f.app, "panel", f.token, id)));
  EXPECT_TRUE(capture->devices()->stopped());
  EXPECT_FALSE(capture->devices()->has_worker());
  // After the end, next and resize say that the preview is gone, while subscribe looks for the
  // capture first and answers as for a foreign one.
  EXPECT_EQ(f.call("ovidra_preview_next", f.args()), refusal(kPreviewGone));
  EXPECT_EQ(f.call("ovidra_preview_resize", f.args({{"size", f.size(64, 48)}})),
            refusal(kPreviewGone));
  EXPECT_EQ(f.call("ovidra_preview_subscribe", f.args({{"size", f.size(64, 48)}, {"fps", 5u}})),
            refusal(kPreviewOtherWindow));
}

// A recorder that does not stop within its limit: the cancel answers the
// audio text, and the preview's pipeline, hub source and subscription are
// released all the same.
TEST(OvidraPreviewCommands, ARecorderStopTimeOutStillReleasesThePreview) {
  PreviewFixture f;
  f.voiced = 60;
  // Set before the start, because the source copies the pointer when it is opened. The worker's
  // first stop passes; the one made by the cancel then waits until the flag is cleared.
  f.hold = std::make_shared<std::atomic<bool>>(true);
  const std::string id = proto::Uuid::random_v4().to_string();
  auto started = f.start(id);
  ASSERT_TRUE(started) << started.error();
  f.session = started.value().session_id;
  // A live preview is needed here, as the test is about what happens to it when the recorder fails
  // to stop.
  ASSERT_EQ(f.call("ovidra_preview_subscribe", f.args({{"size", f.size(160, 120)}, {"fps", 15u}})),
            "\"granted\"");
  auto capture = f.capture();
  ASSERT_TRUE(capture && capture->devices()->has_worker());
  // Has to return although the source is still held, so the wait for the recorder has a limit.
  const auto cancelled = f.run(ovidra_capture_cancel(f.app, "panel", f.token, id));
  ASSERT_FALSE(cancelled);
  // A stop that takes too long is answered like one that failed: either way the microphone may
  // still be open.
  EXPECT_EQ(cancelled.error(), kAudioUnsafe);
  EXPECT_TRUE(capture->devices()->stopped());
  EXPECT_FALSE(capture->devices()->has_worker()) << "the preview was left running";
  *f.hold = false;  // the source lets go; its worker ends
}

TEST(OvidraPreviewCommands, ACameraNotGrantedStartsNothingAndIsAskedAgain) {
  using E = devices::PermissionError;
  using S = forms::PermissionState;
  struct Case {
    std::string_view name;
    tavro::support::Result<S, E> answer;
    std::string reply;
    S recorded;
  };
  // Denied and unknown are plain answers and come back as values. The two errors carry no state,
  // so they are recorded as unknown.
  const Case cases[] = {
      {"denied", S::Denied, "\"denied\"", S::Denied},
      {"unknown", S::Unknown, "\"unknown\"", S::Unknown},
      {"no camera", tavro::support::err(E::NoCamera), refusal("Keine Kamera gefunden."),
       S::Unknown},
      {"test mode", tavro::support::err(E::TestEnvironment),
       refusal("Gerätefreigaben sind in der isolierten Testumgebung gesperrt."), S::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewFixture f([&c] { return c.answer; });
    f.voiced = 60;
    // The snapshot begins as granted, so each case has to overwrite an older grant, and a stale
    // one can't start the camera.
    f.state->update([](state::AppSnapshot& s) { s.devices.permissions.camera = S::Granted; });
    auto started = f.start(proto::Uuid::random_v4().to_string());
    ASSERT_TRUE(started) << started.error();
    f.session = started.value().session_id;
    const auto subscribe = f.args({{"size", f.size(160, 120)}, {"fps", 5u}});
    EXPECT_EQ(f.call("ovidra_preview_subscribe", subscribe), c.reply);
    EXPECT_EQ(f.snapshot_camera(), c.recorded);
    // The capture's own permissions have to follow the snapshot, since the page reads them with
    // each phase.
    EXPECT_EQ(f.capture()->permissions().camera, forms::name_of(c.recorded));
    EXPECT_EQ(f.call("ovidra_preview_next", f.args()), refusal(kPreviewUnavailable));
    // The same subscribe once more: without a grant nothing is remembered, so the question is put
    // again and the count reaches 2. After a grant it stays at 1.
    EXPECT_EQ(f.call("ovidra_preview_subscribe", subscribe), c.reply);
    EXPECT_EQ(f.questions, 2);
  }
}

TEST(OvidraStart, ACaptureInACallBorrowsTheCallCameraAndGivesItBack) {
  PreviewFixture f;
  f.voiced = 60;
  f.app.managed().manage(std::make_shared<devices::CallDevices>());
  // The call's camera shows the test pattern as well, so no real device is opened.
  devices::install_call_camera(f.app, f.calls, test::pattern_camera());
  f.start_call("me");
  auto devices = f.app.managed().get<devices::CallDevices>();
  // The camera is set and read under the call service's lock, so this check takes it too.
  const auto leased = [&] {
    auto guard = f.calls->lock_blocking();
    return devices->camera && devices->camera->leased();
  };
  // The revisions the session would be told of.
  struct Notices {
    std::mutex mu;
    std::vector<std::uint64_t> seen;
  };
  // Shared with the notice closure, which the call's media may keep longer than this scope lasts.
  auto notices = std::make_shared<Notices>();
  std::shared_ptr<engine::LocalMedia> media;
  std::shared_ptr<rtc::LocalTrack> track;
  {
    // Everything a call's video needs is put together under one hold of the lock, so no task of
    // the service sees it half built.
    auto guard = f.calls->lock_blocking();
    auto& state = f.calls->state();
    state.call_identity = "call-1";
    state.factory = rtc::native::NativeRtcFactory::create(f.runtime.executor());
    media = state.engine->local_media();
    auto camera = state.factory->create_camera_source("qev-video-0", 480, 360);
    ASSERT_TRUE(camera);
    track = camera->track;
    // Starts disabled, so that finding it enabled later proves that the granted permission
    // switched it on.
    track->set_enabled(false);
    media->camera_track = track;
    media->video_notice = [notices](std::uint64_t revision) {
      // Notices may come from another thread than the one reading the list, hence the mutex of
      // their own.
      std::lock_guard lock(notices->mu);
      notices->seen.push_back(revision);
    };
    media->camera_sink = std::make_shared<engine::PacedFrameSink>(nullptr, 20, 0);
    core::Settings settings;
    settings.media.always_send_video = true;
    // Called with the service's lock held, as it changes the call state that is passed in.
    f.calls->deps().attach_camera(state, settings, false);
    ASSERT_TRUE(devices->camera);
  }
  const auto seen = [&] {
    std::lock_guard lock(notices->mu);
    return notices->seen;
  };
  // The permission comes: the call's video goes on and may send.
  for (int i = 0; i < 4000 && !track->enabled(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(track->enabled());
  EXPECT_TRUE(media->camera_enabled());
  // Switching the video on is told once, with revision 1. The same list is expected after the
  // loan, which shows that lending and returning told nobody.
  EXPECT_EQ(seen(), (std::vector<std::uint64_t>{1}));
  EXPECT_FALSE(leased());

  const std::string id = proto::Uuid::random_v4().to_string();
  auto started = f.start(id);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(leased());
  // Held apart while lent: nothing goes out, yet the video counts as on, so
  // neither the server nor the peers hear of a change.
  EXPECT_TRUE(media->camera_gate.flags().waiting);
  EXPECT_FALSE(track->enabled());
  EXPECT_TRUE(media->camera_enabled());
  f.session = started.value().session_id;
  // The preview now runs on the camera the call has lent; the cancel has to release the preview
  // before the camera goes back.
  EXPECT_EQ(f.call("ovidra_preview_subscribe", f.args({{"size", f.size(64, 48)}, {"fps", 5u}})),
            "\"granted\"");
  ASSERT_TRUE(f.run(ovidra_capture_cancel(f.app, "panel", f.token, id)));
  EXPECT_FALSE(leased());
  // Given back: the picture goes out again without a new question.
  EXPECT_FALSE(media->camera_gate.flags().waiting);
  EXPECT_TRUE(track->enabled());
  EXPECT_EQ(seen(), (std::vector<std::uint64_t>{1}));

  std::function<boost::asio::awaitable<void>()> release;
  {
    auto guard = f.calls->lock_blocking();
    // Copied out under the lock and run after the block. The coroutine below takes the same lock,
    // so keeping this guard would make it wait forever.
    release = f.calls->state().parts.release_camera;
  }
  ASSERT_TRUE(release);
  // Under the call service's lock, as the call's own teardown runs it: the
  // camera's status task reads the camera under that lock too.
  const auto release_locked = [&]() -> boost::asio::awaitable<void> {
    auto guard = co_await f.calls->lock();
    co_await release();
  };
  // The closure has to live until its coroutine is done. It does, as it is a local variable and
  // run waits for the end.
  f.run(release_locked());
  // Releasing the camera switches the track off, so the call sends no more pictures once its
  // camera is gone.
  EXPECT_FALSE(track->enabled());
  // The recorder's watch may hold the call service past the test: its session
  // goes while the runtime still runs.
  auto guard = f.calls->lock_blocking();
  f.calls->state().engine.reset();
}

}  // namespace
}  // namespace qev::app::ovidra
