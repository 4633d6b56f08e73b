// The device commands' own rules: the id check, the audio choice of a running
// call with its recording microphone, the camera mode, and the permission
// questions.
#include <gtest/gtest.h>

#include <set>

#include <thread>

#include "camera_fakes.hpp"
#include "camera_knob.hpp"
#include "qev/app/devices/device_commands.hpp"
#include "qev/app/devices/permissions.hpp"
#include "qev/media/audio_devices.hpp"

namespace qev::app::devices {
namespace {

TEST(DeviceId, TheRuleOfTheIdTable) {
  // The rows sit on both sides of the limits: 4096 bytes pass and 4097 do not; U+0085 is refused
  // as a control character while U+00A0, the first code point after that range, passes. A check
  // that refused raw bytes from 0x80 up would get the U+00A0 row wrong.
  const std::pair<std::string, bool> table[] = {
      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
      {"", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085
      {"a\xc2\xa0", true},   // U+00A0
      {"a\xc2\xa1", true},
      {"USB Kamera (046d:0825)", true},
      {"\xff\xfe", false},  // not UTF-8
      {"\xc0\xa0", false},  // overlong
      {"caf\xc3\xa9", true},
  };
  for (const auto& [id, ok] : table)
    EXPECT_EQ(bool(validate_device_id(id)), ok) << id.size() << ":" << id.substr(0, 12);
  // No id and an empty id are different things: nullopt passes and turns into the system default
  // of its direction, while "" is refused like a malformed id.
  EXPECT_TRUE(validate_device_id(std::nullopt));
  EXPECT_EQ(validate_device_id("").error(), kInvalidDeviceId);
  EXPECT_EQ(audio_choice_id(AudioKind::Input, std::nullopt).value(),
            media::kAudioInputSystemDefault);
  EXPECT_EQ(audio_choice_id(AudioKind::Output, std::nullopt).value(),
            media::kAudioOutputSystemDefault);
  EXPECT_EQ(audio_choice_id(AudioKind::Output, "\x01").error(), kInvalidDeviceId);
}

// The hooks write into one event list, so a case can compare the order across stop, switch and
// open. recording and has_worker count only when port() runs, because they decide which hooks
// exist; stop_ok and worker_takes are read at each call. The hooks hold this, so the object must
// outlive its port.
struct RecordingCall {
  std::vector<std::string> events;
  bool stop_ok = true;
  bool worker_takes = true;
  bool has_worker = true;
  bool recording = true;
  CallAudioPort port() {
    CallAudioPort p;
    if (recording) {
      p.stop_recording_microphone = [this] {
        events.push_back("stop");
        return stop_ok;
      };
      p.open_recording_microphone = [this](const std::string& id) {
        events.push_back("open " + id);
      };
      p.recording_choice = "old-mic";
    }
    if (has_worker)
      p.queue_switch = [this](AudioKind k, const std::string& id) {
        events.push_back(std::string(k == AudioKind::Input ? "in " : "out ") + id);
        return worker_takes;
      };
    return p;
  }
};

TEST(CallAudioChoice, TheRecordingMicrophoneIsNeverLeftStopped) {
  struct Case {
    const char* name;
    bool stop_ok, worker_takes, has_worker;
    AudioKind kind;
    std::optional<std::string_view> error;
    std::vector<std::string> events;
  };
  // When the worker refuses, the microphone is already stopped, so it must be opened again with
  // the port's earlier choice: "stop", "in new", "open old-mic". A missing worker has to be
  // noticed before the stop, or the recording would end for a switch that cannot happen. The
  // speaker row has stop_ok false, so it fails if the output path touches the recording.
  const Case cases[] = {
      {"switched",
       true,
       true,
       true,
       AudioKind::Input,
       std::nullopt,
       {"stop", "in new", "open new"}},
      {"refused switch reopens the old choice",
       true,
       false,
       true,
       AudioKind::Input,
       kAudioServiceEnded,
       {"stop", "in new", "open old-mic"}},
      {"no worker touches nothing", true, true, false, AudioKind::Input, kNoAudioWorker, {}},
      {"stop failed queues nothing", false, true, true, AudioKind::Input, kAudioUnsafe, {"stop"}},
      {"the speaker skips the recording",
       false,
       true,
       true,
       AudioKind::Output,
       std::nullopt,
       {"out new"}},
  };
  for (const auto& c : cases) {
    RecordingCall call;
    call.stop_ok = c.stop_ok;
    call.worker_takes = c.worker_takes;
    call.has_worker = c.has_worker;
    auto port = call.port();
    const auto r = switch_call_audio(port, c.kind, "new");
    if (c.error)
      EXPECT_EQ(r.error(), *c.error) << c.name;
    else
      EXPECT_TRUE(r) << c.name;
    EXPECT_EQ(call.events, c.events) << c.name;
  }
  // With no recording hooks the switch goes straight to the worker, and recording_choice in the
  // caller's port still moves to the new id.
  RecordingCall quiet;
  quiet.recording = false;
  auto port = quiet.port();
  EXPECT_TRUE(switch_call_audio(port, AudioKind::Input, "new"));
  EXPECT_EQ(quiet.events, (std::vector<std::string>{"in new"}));
  EXPECT_EQ(port.recording_choice, "new");
}

TEST(CameraModeCommand, SavesAutoAndAlwaysButNotOff) {
  auto messages = std::make_shared<CameraMessages>();
  CallCamera camera(std::make_unique<test::Knob>(), messages, {}, {});
  std::vector<std::string> log;
  // The hooks share one log, which makes their order testable. The mode is logged as its number,
  // Off 0, Auto 1 and Always 2, so Always gives "save true", "publish 2", "rule". Off has no save
  // entry, as the saved value is a bool that only tells Always from Auto.
  CameraModeHooks hooks{
      [&](bool always) {
        log.push_back(always ? "save true" : "save false");
        return CommandOutcome{};
      },
      [&](const CallCamera& c) { log.push_back("publish " + std::to_string(int(c.mode()))); },
      [&](CallCamera&) { log.push_back("rule"); }, [&] { return &camera; }};
  EXPECT_TRUE(set_camera_mode(&camera, forms::CameraMode::Always, hooks));
  EXPECT_TRUE(set_camera_mode(&camera, forms::CameraMode::Off, hooks));
  EXPECT_TRUE(set_camera_mode(&camera, forms::CameraMode::Auto, hooks));
  EXPECT_EQ(log, (std::vector<std::string>{"save true", "publish 2", "rule", "publish 0", "rule",
                                           "save false", "publish 1", "rule"}));
  EXPECT_EQ(set_camera_mode(nullptr, forms::CameraMode::Auto, hooks).error(),
            kCameraServiceUnavailableText);
  // A failed save changes nothing; a camera gone during the save answers null.
  hooks.save = [](bool) { return CommandOutcome{tavro::support::err(std::string("nope"))}; };
  // The save comes before the mode change, so its error reaches the caller and the camera keeps
  // Auto from the step before.
  EXPECT_EQ(set_camera_mode(&camera, forms::CameraMode::Always, hooks).error(), "nope");
  EXPECT_EQ(camera.mode(), forms::CameraMode::Auto);
  hooks.save = [](bool) { return CommandOutcome{}; };
  hooks.current = [] { return nullptr; };
  // Success with the mode still at Auto shows that the command asks hooks.current again after the
  // save and leaves the pointer it was given alone, since that camera may be gone by then.
  EXPECT_TRUE(set_camera_mode(&camera, forms::CameraMode::Always, hooks));
  EXPECT_EQ(camera.mode(), forms::CameraMode::Auto);
  camera.shutdown();
  // current has to name the camera again, or the null answer would end the command with success
  // before the shut down camera could refuse.
  hooks.current = [&] { return &camera; };
  EXPECT_EQ(set_camera_mode(&camera, forms::CameraMode::Always, hooks).error(),
            kCameraServiceEnded);
}

// ---- permissions ----

state::AppSnapshot first_snapshot() {
  return state::AppSnapshot::make(core::Settings{}, "1.0.0", {});
}

TEST(Permissions, TestEnvironmentAndDeniedConsent) {
  state::AppState app{first_snapshot()};
  int emits = 0;
  const auto emit = [&](const state::AppSnapshot&) { ++emits; };
  PermissionQuestions off(microphone_backend(true));
  const auto before = app.snapshot();
  EXPECT_EQ(request_permissions(&off, app, emit).error(),
            "Gerätefreigaben sind in der isolierten Testumgebung gesperrt.");
  // A refusal by the test environment is no answer about consent: it makes no new revision and
  // emits nothing.
  EXPECT_EQ(app.snapshot().revision, before.revision);
  EXPECT_EQ(emits, 0);

  auto consent = forms::PermissionState::Denied;
  PermissionQuestions mic(microphone_backend(false, [&] { return consent; }));
  // consent is read at each question, so one backend answers Denied first and Granted later.
  // Denied is an error for the caller and yet a recorded answer, which is why emits stands at 2
  // after these two questions.
  EXPECT_EQ(request_permissions(&mic, app, emit).error(), kMicrophoneAccessText);
  EXPECT_EQ(app.snapshot().devices.permissions.microphone, forms::PermissionState::Denied);
  consent = forms::PermissionState::Granted;
  EXPECT_TRUE(request_permissions(&mic, app, emit));  // the lock was given back
  EXPECT_EQ(app.snapshot().devices.permissions.microphone, forms::PermissionState::Granted);
  EXPECT_EQ(emits, 2);
  EXPECT_EQ(request_permissions(nullptr, app, emit).error(), kPermissionsNotReady);
  // A backend that throws answers no answer and gives the turn back.
  bool fail = true;
  PermissionQuestions flaky(
      [&]() -> tavro::support::Result<forms::PermissionState, PermissionError> {
        // The exchange makes only the first question throw; the second then gets Granted, which it
        // could not if the first had kept the turn.
        if (std::exchange(fail, false)) throw std::runtime_error("backend gone");
        return forms::PermissionState::Granted;
      });
  EXPECT_EQ(flaky.request().error(), PermissionError::Unavailable);
  EXPECT_EQ(flaky.request().value().state, forms::PermissionState::Granted);
  EXPECT_EQ(system_access_status_json(), R"({"screen":"unknown","accessibility":"unknown"})");
}

TEST(Permissions, TwoQuestionsAtOnceRecordTheirAnswersInTurn) {
  state::AppState app{first_snapshot()};
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  bool first_may_answer = false;
  PermissionQuestions mic([&]() -> tavro::support::Result<forms::PermissionState, PermissionError> {
    std::unique_lock lock(mu);
    // Each question keeps its own number, as asked may move on while the wait has given up the
    // lock. The first answers Denied and the second Granted, so the emitted order tells whose
    // answer was recorded when.
    const int n = ++asked;
    cv.notify_all();
    if (n == 1) cv.wait(lock, [&] { return first_may_answer; });
    return n == 1 ? forms::PermissionState::Denied : forms::PermissionState::Granted;
  });
  std::vector<forms::PermissionState> emitted;
  std::mutex emit_mu;
  const auto emit = [&](const state::AppSnapshot& s) {
    std::lock_guard lock(emit_mu);
    emitted.push_back(s.devices.permissions.microphone);
  };
  std::thread first([&] { (void)request_permissions(&mic, app, emit); });
  {
    std::unique_lock lock(mu);
    // The main thread goes on only once the first question is inside the backend; otherwise asked
    // could still be 0 at the check below.
    cv.wait(lock, [&] { return asked == 1; });
  }
  std::thread second([&] { (void)request_permissions(&mic, app, emit); });
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, 1);  // the second waits for the first answer
    first_may_answer = true;
    cv.notify_all();
  }
  first.join();
  second.join();
  EXPECT_EQ(emitted,
            (std::vector{forms::PermissionState::Denied, forms::PermissionState::Granted}));
}

TEST(Permissions, TheCameraAnswerFollowsTheListAndARefusedCapture) {
  bool refused = true;
  media::CameraList listing = std::vector{media::CameraDevice{"c", "C"}};
  // The lambda copies the current listing into a queue of one, so changing listing between calls
  // changes the next answer. The refusal flag is true for the first call only, which gives Denied
  // and then Granted for the same camera.
  auto backend = camera_backend(
      false,
      [&] {
        return std::make_unique<test::ScriptedBackend>(
            std::make_shared<std::deque<media::CameraList>>(1, listing));
      },
      [&] { return std::exchange(refused, false); });
  EXPECT_EQ(backend().value(), forms::PermissionState::Denied);
  EXPECT_EQ(backend().value(), forms::PermissionState::Granted);
  listing = std::vector<media::CameraDevice>{};
  EXPECT_EQ(backend().error(), PermissionError::NoCamera);
  listing = media::CameraError{};
  EXPECT_EQ(backend().error(), PermissionError::Unavailable);
  // Both callbacks are empty, so the test environment has to be refused before either is needed.
  EXPECT_EQ(camera_backend(true, {}, {})().error(), PermissionError::TestEnvironment);
}

// The desktop's own sound settings first; a program that is not installed or
// does not start gives way to the next; none: the failure text.
TEST(Permissions, MicrophoneSettingsOpenTheInstalledSoundSettings) {
  struct Case {
    const char* desktop;
    std::set<std::string> installed, starting;
    std::optional<std::string> opened;  // "program argument"; none: the failure text
  };
  const std::set<std::string> all{"gnome-control-center", "systemsettings", "pavucontrol"};
  // Row four traces the way down: gnome-control-center is found but does not start, so pavucontrol
  // opens with --tab=4. Row six finds everything, yet nothing starts, and it ends in the failure
  // text just as the row with nothing installed does.
  const Case cases[] = {
      {"GNOME", all, all, "gnome-control-center sound"},
      {"KDE", all, all, "systemsettings kcm_pulseaudio"},
      {"XFCE", {"pavucontrol"}, all, "pavucontrol --tab=4"},
      {"GNOME", all, {"pavucontrol"}, "pavucontrol --tab=4"},
      {"", {}, all, std::nullopt},
      {"KDE", all, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.desktop) + ", " + c.opened.value_or("none"));
    std::optional<std::string> opened;
    const auto result = open_microphone_privacy_settings(
        c.desktop,
        [&](const std::string& program) -> std::optional<std::string> {
          if (!c.installed.contains(program)) return std::nullopt;
          return "/usr/bin/" + program;
        },
        [&](const std::string& path, const std::string& argument) {
          // The name is what follows the last slash of the path built above:
          // "/usr/bin/pavucontrol" gives "pavucontrol".
          const std::string program = path.substr(path.rfind('/') + 1);
          if (!c.starting.contains(program)) return false;
          opened = program + " " + argument;
          return true;
        });
    EXPECT_EQ(opened, c.opened);
    if (c.opened)
      EXPECT_TRUE(result);
    else
      EXPECT_EQ(result.error(), kMicrophoneSettingsFailed);
  }
}

}  // namespace
}  // namespace qev::app::devices
