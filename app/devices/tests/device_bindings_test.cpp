// The device commands through the app's dispatch, on a real application
// handle and call service with real devices switched off.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>

#include "fixture.hpp"
#include "qev/app/devices/device_bindings.hpp"
#include "qev/app/devices/device_inventories.hpp"

namespace qev::app::devices {
namespace {

struct Commands {
  // Without other input the environment switches real devices off, so that the answers do not
  // depend on the machine. A test that passes its own map replaces this one completely.
  explicit Commands(std::map<std::string, std::string> env = {{"QEV_NO_REAL_DEVICES", "1"}})
      : f(true, 1, std::move(env)) {
    bind_device_commands(f.app, dispatch);
  }
  calls::test::Fixture f;
  // The jobs run on the fixture's runtime, so `f` is declared before the dispatch, and replies may
  // arrive on another thread than the test's.
  commands::Dispatch dispatch{
      [this](std::function<void()> job) { f.runtime.spawn(std::move(job)); }};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;

  // Makes a command synchronous: it sends the call, waits for one more answer and returns it as
  // text, with "error: " in front of a failure. Commands without a result answer "null".
  std::string call(std::string name, nlohmann::json args = nlohmann::json::object()) {
    std::size_t before;
    {
      // The count is taken before the command is sent. A reply that arrives before the wait starts
      // is then still seen as new, and the wait returns at once.
      std::lock_guard lock(mu);
      before = answers.size();
    }
    commands::Call c;
    c.name = name;
    c.args = std::move(args);
    c.reply = commands::Reply(name, [this](commands::Answer a) {
      std::lock_guard lock(mu);
      answers.push_back(a ? a.value().text : "error: " + a.error());
      cv.notify_all();
    });
    EXPECT_TRUE(dispatch.invoke(c)) << name;
    std::unique_lock lock(mu);
    EXPECT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() > before; }));
    // The last answer belongs to this command as long as no other one is still open; tests with
    // several open commands use send() and wait_answers() instead.
    return answers.back();
  }
};

// The microphone's privacy opener starts the sound settings program that is
// installed, tells a program that failed from one that started, and answers
// the failure text when none starts.
TEST(DeviceCommandBindings, TheMicrophoneSettingsOpenerRunsAnInstalledProgram) {
  // The process id keeps test runs at the same time apart; the directory is cleared first because
  // an earlier process may have had the same id.
  const std::filesystem::path bin =
      std::filesystem::temp_directory_path() / ("qev-sound-settings-" + std::to_string(::getpid()));
  std::filesystem::remove_all(bin);
  std::filesystem::create_directories(bin);
  const auto script = [&](const std::string& name, const std::string& body) {
    const auto path = bin / name;
    // The stream is a temporary and closes at the end of this statement, so the script is complete
    // and no longer open for writing when it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  const auto opened = bin / "opened";
  // PATH holds nothing but the test's directory, so sound programs installed on the machine cannot
  // be found. The scripts get by with an absolute /bin/sh and shell built-ins for the same reason.
  const std::map<std::string, std::string> env{{"PATH", bin.string()},
                                               {"XDG_CURRENT_DESKTOP", "GNOME"}};
  {
    Commands none(env);
    EXPECT_EQ(none.call("open_microphone_privacy_settings"),
              "error: Die Mikrofon-Einstellungen konnten nicht geöffnet werden.");
  }
  // The program is found but exits with 1; for the user that must read the same as no program at
  // all.
  script("gnome-control-center", "exit 1");
  {
    Commands failing(env);
    EXPECT_EQ(failing.call("open_microphone_privacy_settings"),
              "error: Die Mikrofon-Einstellungen konnten nicht geöffnet werden.");
  }
  // The failing gnome-control-center is still in the directory, so the success has to come from
  // this script, which writes its arguments to a file.
  script("pavucontrol", "echo \"$@\" > " + opened.string());
  Commands c(env);
  EXPECT_EQ(c.call("open_microphone_privacy_settings"), "null");
  std::string args;
  std::getline(std::ifstream(opened), args);
  EXPECT_EQ(args, "--tab=4");
  std::filesystem::remove_all(bin);
}

TEST(DeviceCommandBindings, AnswersOfTheDispatch) {
  Commands c;
  // Kept to prove at the end of the table that the commands left the snapshot alone, even the one
  // that answers "null".
  const auto revision = c.f.state->snapshot().revision;
  const std::pair<std::pair<std::string, nlohmann::json>, std::string> table[] = {
      {{"system_access_status", {}}, R"({"screen":"unknown","accessibility":"unknown"})"},
      {{"request_permissions", {}},
       "error: Gerätefreigaben sind in der isolierten Testumgebung gesperrt."},
      {{"set_camera_mode", {{"mode", "always"}}}, "error: Es läuft kein Gespräch."},
      {{"select_device", {{"kind", "camera"}, {"id", ""}}},
       "error: Die Gerätekennung ist ungültig."},
      {{"select_device", {{"kind", "audioIn"}, {"id", "a\tb"}}},
       "error: Die Gerätekennung ist ungültig."},
      {{"open_screen_privacy_settings", {}},
       "error: Die Bildschirm-Datenschutzeinstellungen gibt es hier nur unter macOS."},
      {{"open_microphone_privacy_settings", {}}, "null"},
  };
  for (const auto& [command, answer] : table)
    EXPECT_EQ(
        c.call(command.first, command.second.is_null() ? nlohmann::json::object() : command.second),
        answer)
        << command.first;
  EXPECT_EQ(c.f.state->snapshot().revision, revision);  // nothing above touched the snapshot
  // A kind outside the known names is refused while the arguments are read, and the message names
  // the argument.
  EXPECT_TRUE(
      c.call("select_device", {{"kind", "speaker"}}).starts_with("error: invalid args `kind`"));
  EXPECT_TRUE(c.call("set_camera_mode", nlohmann::json::object()).starts_with("error:"));

  // A name as a one-member map with null reads as the name; any other map not.
  const std::pair<std::pair<std::string, std::string>, std::string> forms[] = {
      {{"set_camera_mode", R"({"mode": {"auto": null}})"}, "error: Es läuft kein Gespräch."},
      {{"select_device", R"({"kind": {"camera": null}, "id": ""})"},
       "error: Die Gerätekennung ist ungültig."},
      {{"set_camera_mode", R"({"mode": {"auto": 1}})"}, "error: invalid args `mode`"},
      {{"set_camera_mode", R"({"mode": {"auto": null, "off": null}})"},
       "error: invalid args `mode`"},
      {{"set_camera_mode", R"({"mode": "Auto"})"}, "error: invalid args `mode`"},
      {{"set_camera_mode", R"({"mode": 2})"}, "error: invalid args `mode`"},
  };
  // A well-formed argument shows in how far the command gets: {"auto": null} is read and ends at
  // "no call", while {"auto": 1}, two members, "Auto" in capitals or a number end at the argument
  // itself. The messages may go on after the expected part, so the start is compared.
  for (const auto& [command, answer] : forms) {
    const auto out = c.call(command.first, nlohmann::json::parse(command.second));
    EXPECT_TRUE(out.starts_with(answer)) << command.second << ": " << out;
  }
}

TEST(DeviceCommandBindings, InACallTheAudioChoiceGoesToTheCallNotTheSettings) {
  Commands c;
  c.f.start_call();
  const auto settings = c.f.state->snapshot().settings;
  // Being in a call is not enough: as long as no switch queue is set, the command fails instead of
  // saving the choice.
  EXPECT_EQ(c.call("select_device", {{"kind", "audioOut"}}),
            "error: Audiogeräte sind noch nicht verfügbar.");
  auto devices = c.f.app.managed().get<CallDevices>();
  ASSERT_TRUE(devices);
  std::vector<std::string> queued;
  // Stands in for the call's audio side: it notes direction and id and accepts the switch by
  // returning true.
  devices->audio.queue_switch = [&](AudioKind k, const std::string& id) {
    queued.push_back((k == AudioKind::Input ? "in " : "out ") + id);
    return true;
  };
  EXPECT_EQ(c.call("select_device", {{"kind", "audioOut"}}), "null");
  EXPECT_EQ(c.call("select_device", {{"kind", "audioIn"}, {"id", "usb-mic"}}), "null");
  // The output was chosen without an id, which reaches the call as the name of the system default;
  // the input id goes through unchanged.
  EXPECT_EQ(queued, (std::vector<std::string>{"out qev.audio.systemDefault", "in usb-mic"}));
  EXPECT_EQ(c.f.state->snapshot().settings, settings);
  // The call has no camera here, so this answer differs from the one given when no call is
  // running.
  EXPECT_EQ(c.call("set_camera_mode", {{"mode", "off"}}),
            "error: Der Kameradienst ist nicht verfügbar.");
}

}  // namespace
}  // namespace qev::app::devices

#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/engine_bridge/settings_commands.hpp"
#include "qev/app/settings_store/store.hpp"

namespace qev::app::devices {
namespace {

// Holds every selection's reply until the test answers it.
class HeldSelections final : public CallCameraControl {
 public:
  // Shared by the test and the control, because the control is handed over to the call camera
  // while the test still has to see and answer the selections.
  struct Shared {
    std::mutex mu;
    // In order of arrival. Entries stay after they are answered, so the count is that of all
    // selections so far, and an index keeps its meaning.
    std::vector<std::pair<std::optional<std::string>, media::SelectionReply>> pending;
    std::size_t count() {
      std::lock_guard lock(mu);
      return pending.size();
    }
  };
  explicit HeldSelections(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  bool set_demand(media::CameraDemand, std::uint32_t) override { return true; }
  bool select_device(std::optional<std::string> id, media::SelectionReply reply) override {
    std::lock_guard lock(s_->mu);
    s_->pending.emplace_back(std::move(id), std::move(reply));
    // Accepts the selection without deciding it; the outcome comes through the reply when the test
    // calls answer().
    return true;
  }
  bool wake() override { return true; }
  media::CameraStatus status() const override { return {}; }
  std::optional<media::CameraDevice> running_device() const override { return std::nullopt; }
  void shutdown() override {}
  void join() override {}

 private:
  std::shared_ptr<Shared> s_;
};

struct CameraCall : Commands {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("qev-devices-" + std::to_string(::getpid()));
  std::shared_ptr<HeldSelections::Shared> held = std::make_shared<HeldSelections::Shared>();
  CameraCall() {
    // The store lies in the test's own directory, and its slot is managed before the call starts,
    // so that settings saved during the test do not reach the user's files.
    auto store = settings_store::Store::open(root / "config", root / "data");
    EXPECT_TRUE(store);
    f.app.managed().manage(
        std::make_shared<engine_bridge::SettingsStoreSlot>(std::move(store).value()));
    f.start_call();
    // Put in place once the call is started, so that the camera commands of the tests end in the
    // held control instead of a real pipeline.
    f.app.managed().get<CallDevices>()->camera = std::make_unique<CallCamera>(
        std::make_unique<HeldSelections>(held), std::make_shared<CameraMessages>(), CallVideo{},
        CallCameraSettings{});
  }
  // The process id is the same for all tests of one run, so they share this path; without the
  // removal a camera saved by one test could be loaded by the next.
  ~CameraCall() { std::filesystem::remove_all(root); }
  // Sends a command and waits until the camera control holds `selections`.
  std::size_t send(std::string name, nlohmann::json args, std::size_t selections) {
    commands::Call c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.reply = commands::Reply(c.name, [this](commands::Answer a) {
      std::lock_guard lock(mu);
      answers.push_back(a ? a.value().text : "error: " + a.error());
      cv.notify_all();
    });
    EXPECT_TRUE(dispatch.invoke(c));
    return wait_selections(selections);
  }
  // The command runs on the runtime: waits (bounded) until the control holds `n` selections.
  std::size_t wait_selections(std::size_t n) {
    // At most 30000 rounds of at least 1 ms, so about half a minute. The count is returned rather
    // than a bool, so a caller comparing for equality also notices a selection too many.
    for (int i = 0; i < 30000 && held->count() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return held->count();
  }
  void answer(std::size_t i, tavro::support::Result<void, media::CameraError> r) {
    media::SelectionReply reply;
    {
      std::lock_guard lock(held->mu);
      // The reply is copied under the lock but run after it is released. A failed selection can
      // lead straight to the restoring one, whose select_device takes this same mutex and would
      // block on it.
      reply = held->pending.at(i).second;
    }
    (*reply)(r);
  }
  // Returns a copy made under the lock, so the caller can look through it while more replies come
  // in.
  std::vector<std::string> wait_answers(std::size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() >= n; }));
    return answers;
  }
};

TEST(CameraSwitchInACall, AGoneCameraIsReportedAndTheSavedOneRestored) {
  CameraCall c;
  // The command stays open through both selections: the failed one here and the restoring one that
  // follows.
  ASSERT_EQ(c.send("select_device", {{"kind", "camera"}, {"id", "usb-gone"}}, 1), 1u);
  c.answer(0, tavro::support::err(media::CameraError{media::CameraErrorKind::NotFound, {}}));
  ASSERT_EQ(c.wait_selections(2), 2u);
  EXPECT_EQ(c.held->pending[1].first, std::nullopt);  // the default camera: none was saved
  c.answer(1, {});
  const auto answers = c.wait_answers(1);
  // The user gets the reason of the first failure, although the restore after it succeeded.
  EXPECT_NE(std::find(answers.begin(), answers.end(),
                      "error: Die ausgewählte Kamera ist nicht mehr verfügbar."),
            answers.end());
  const auto s = c.f.state->snapshot();
  EXPECT_FALSE(s.settings.devices.camera);  // nothing saved
  // The entry stays in the error list after the restore, so the failed choice is still visible.
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].id, kCameraSelectionKey);
}

TEST(CameraSwitchInACall, OfTwoQuickChoicesOnlyTheSecondIsSaved) {
  CameraCall c;
  ASSERT_EQ(c.send("select_device", {{"kind", "camera"}, {"id", "first"}}, 1), 1u);
  // Sent while the first selection is still unanswered, so from here on the first choice is
  // overtaken.
  ASSERT_EQ(c.send("select_device", {{"kind", "camera"}, {"id", "second"}}, 2), 2u);
  c.answer(0, {});
  // An overtaken choice is no error for its sender: it answers "null" like a success and leaves
  // the settings alone.
  EXPECT_EQ(c.wait_answers(1)[0], "null");
  EXPECT_FALSE(c.f.state->snapshot().settings.devices.camera);  // overtaken: no effect
  c.answer(1, {});
  EXPECT_EQ(c.wait_answers(2)[1], "null");
  EXPECT_EQ(c.f.state->snapshot().settings.devices.camera, "second");
  // Two choices, two selections: a third one would mean that the overtaken choice had started a
  // restore.
  EXPECT_EQ(c.held->count(), 2u);  // no restore
}

// A pill window that shows the call `shown` (none: a stale instance).
class FixedPill final : public PillCallView {
 public:
  explicit FixedPill(std::optional<std::string> shown) : shown_(std::move(shown)) {}
  // Ignores the instance it is asked for and answers without waiting.
  boost::asio::awaitable<std::optional<std::string>> expected_call(std::string) override {
    co_return shown_;
  }

 private:
  std::optional<std::string> shown_;
};

// A camera chosen in a window of the call: stale guards change nothing; a
// current one switches, saves, and turns a camera that was off back on.
TEST(CameraSwitchInACall, ChoicesFromTheCallWindowsFollowTheirGuard) {
  CameraCall c;
  // No pill view is managed yet, so the command cannot find out which call the window shows and
  // fails instead of guessing.
  EXPECT_EQ(c.call("pill_select_camera", {{"instance", "w1"}, {"id", "cam"}}),
            "error: Die Anrufansicht ist noch nicht bereit.");
  // Fills in what the guard looks at: a running call, the own id "me-1" and a pill surface on
  // which a choice is allowed.
  c.f.state->update([](state::AppSnapshot& s) {
    s.join.state = forms::JoinState::InCall;
    s.me.id = "me-1";
    s.share.surface_policy.pill = forms::PillSurface::Full;
  });
  c.f.app.managed().manage<PillCallView>(std::make_shared<FixedPill>(std::nullopt));
  EXPECT_EQ(c.call("pill_select_camera", {{"instance", "w1"}, {"id", "cam"}}), "null");
  // The snapshot says "me-1", so "me-0" belongs to a call that is over. The command drops the
  // choice quietly and answers "null".
  EXPECT_EQ(c.call("share_select_camera", {{"expectedCall", "me-0"}, {"id", "cam"}}), "null");
  // "null" alone would also fit a switch that worked; that no selection arrived proves both
  // choices were dropped.
  EXPECT_EQ(c.held->count(), 0u);
  // The guard matches here, so the refusal comes from the control character in the id.
  EXPECT_EQ(c.call("share_select_camera", {{"expectedCall", "me-1"}, {"id", "a\tb"}}),
            "error: Die Gerätekennung ist ungültig.");

  // The call devices keep owning the camera; the pointer is used until the end of the test and
  // relies on the camera not being replaced.
  auto* camera = c.f.app.managed().get<CallDevices>()->camera.get();
  {
    auto service = calls::Calls::get(c.f.app).value();
    // The camera belongs to the call, which commands on the runtime also work on, so its mode is
    // changed under the service lock. The block gives the lock back before the next command goes
    // out.
    auto guard = service->lock_blocking();
    camera->set_mode(forms::CameraMode::Off);
  }
  ASSERT_EQ(c.send("share_select_camera", {{"expectedCall", "me-1"}, {"id", "cam"}}, 1), 1u);
  c.answer(0, {});
  EXPECT_EQ(c.wait_answers(c.answers.size() + 1).back(), "null");
  EXPECT_EQ(c.f.state->snapshot().settings.devices.camera, "cam");
  {
    auto service = calls::Calls::get(c.f.app).value();
    auto guard = service->lock_blocking();
    // Choosing a camera counts as wanting it: the mode went from Off to Auto without a separate
    // mode command.
    EXPECT_EQ(camera->mode(), forms::CameraMode::Auto);
  }
}

// update_settings in a call goes through the camera settings flow: a curtain
// patch during a share is refused, the refused members are named, and a
// saved change, named by dotted paths, reaches the running call (name, share
// quality, camera style).
TEST(CameraSwitchInACall, TheSettingsCommandReachesTheRunningCall) {
  CameraCall c;
  engine_bridge::bind_settings_commands(c.f.app, c.dispatch);
  // The result is dropped on purpose: this clears what starting the call has sent, so that `sent`
  // below holds the effects of the settings change.
  c.f.commands();
  c.f.state->update([](state::AppSnapshot& s) { s.share.state = forms::ShareState::Picking; });
  EXPECT_EQ(c.call("update_settings", {{"patch", {{"curtain", {{"enabled", false}}}}}}),
            "error: Beende zuerst die Bildschirmfreigabe.");
  // With the share over, the refusals that follow come from the patches themselves.
  c.f.state->update([](state::AppSnapshot& s) { s.share.state = forms::ShareState::Idle; });
  EXPECT_TRUE(c.call("update_settings", {{"patch", {{"media", {{"alwaysSendVideo", 3}}}}}})
                  .starts_with("error: Ungültige Einstellungen: "));
  // The two dots leave an empty step in the path, so the member names no setting; the message
  // repeats the name as it was sent.
  EXPECT_EQ(c.call("update_settings", {{"patch", {{"share..quality", "motion"}}}}),
            "error: Ungültige Einstellungen: share..quality: invalid value");
  // Members named by their dotted paths, as the settings page sends them.
  EXPECT_EQ(c.call("update_settings", {{"patch",
                                        {{"profile.displayName", "Anna Schmidt"},
                                         {"share.quality", "motion"},
                                         {"media.cameraBackgroundStyle", "softBlur"}}}}),
            "null");
  const auto sent = c.f.commands();
  const auto has = [&](std::string_view part) {
    return std::any_of(sent.begin(), sent.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("SetDisplayName")) << testing::PrintToString(sent);
  // Exactly one command mentions the share: the new quality is sent once, and neither the name nor
  // the camera style causes another.
  EXPECT_EQ(
      std::count_if(sent.begin(), sent.end(),
                    [](const std::string& t) { return t.find("Share") != std::string::npos; }),
      1)
      << testing::PrintToString(sent);
  EXPECT_EQ(c.f.state->snapshot().settings.profile.display_name, "Anna Schmidt");
  auto service = calls::Calls::get(c.f.app).value();
  auto guard = service->lock_blocking();
  // The style named softBlur arrives at the running camera as the number 1. It is read under the
  // service lock because the call is still running.
  EXPECT_EQ(c.f.app.managed().get<CallDevices>()->camera->style(), 1u);
  EXPECT_EQ(c.held->count(), 0u);  // no camera change, no selection
}

// The settings window's inventories: nothing before the window opens; then
// the test pattern is listed and the switched-off endpoint service reported;
// a call starting stops them, its end starts them again; after quitting
// nothing starts.
TEST(DeviceInventories, RunWhileTheWindowIsOpenInTheFreeStartView) {
  calls::test::Fixture f;
  commands::Dispatch dispatch{[&f](std::function<void()> job) { f.runtime.spawn(std::move(job)); }};
  // The third argument takes the place of the real camera source. The pattern driver lists a
  // camera on every machine, so the test needs no hardware.
  bind_device_commands(
      f.app, dispatch,
      []() -> tavro::support::Result<std::unique_ptr<media::CameraBackend>, media::CameraError> {
        auto clock = media::make_steady_clock();
        return media::make_camera_worker(media::make_pattern_driver(clock),
                                         {false, clock, std::chrono::milliseconds(2000), {}});
      });
  auto inventories = f.app.managed().get<DeviceInventories>();
  ASSERT_TRUE(inventories);
  // Starting is a request that depends on the state: the window has not been opened, so neither
  // inventory runs.
  start_device_inventories(f.app);
  EXPECT_FALSE(inventories->camera_running());
  EXPECT_FALSE(inventories->audio_running());

  open_device_inventories(f.app);
  // The inventories publish from their own threads, so the test polls snapshots: 3000 rounds of 5
  // ms, about 15 seconds, before it gives up.
  const auto until = [&](const std::function<bool(const state::AppSnapshot&)>& pred) {
    for (int i = 0; i < 3000; ++i) {
      if (pred(f.state->snapshot())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  EXPECT_TRUE(until([](const state::AppSnapshot& s) {
    return s.devices.cameras.size() == 1 && s.devices.cameras[0].label == "Test pattern";
  }));
  // Waited for separately, since the camera list and the audio failure come from two inventories
  // and may arrive in either order.
  EXPECT_TRUE(until([](const state::AppSnapshot& s) {
    return std::any_of(s.errors.begin(), s.errors.end(),
                       [](const auto& e) { return e.id == kInventoryErrorId; });
  }));
  EXPECT_TRUE(inventories->camera_running());

  f.state->update([](state::AppSnapshot& s) { s.join.state = forms::JoinState::InCall; });
  // The update of the snapshot does not stop anything by itself; this call compares the state
  // again and ends the inventories as well as starting them.
  start_device_inventories(f.app);
  EXPECT_FALSE(inventories->camera_running());
  EXPECT_FALSE(inventories->audio_running());
  f.state->update([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Idle; });
  start_device_inventories(f.app);
  // Running again without a second opening: the window still counts as open across the call.
  EXPECT_TRUE(inventories->camera_running());

  quit_device_inventories(f.app);
  EXPECT_FALSE(inventories->camera_running());
  // The state would allow a start again, with the window opened and no call, so what holds the
  // inventories back is the quit before it.
  open_device_inventories(f.app);
  EXPECT_FALSE(inventories->camera_running());
  EXPECT_FALSE(inventories->audio_running());
}

}  // namespace
}  // namespace qev::app::devices
