/*
 * Binds the device commands of the user interface to the running call, the saved settings and the
 * system's privacy settings. Commands parse their arguments, then run as coroutines that take the
 * call service's lock before they touch the call state. A camera change in a call goes through
 * apply_camera_settings, which lets the camera answer first and saves afterwards, and returns to
 * the saved camera on failure. Since the lock is released during that wait, revisions and sequence
 * numbers taken beforehand decide whether the result still counts.
 */
#include "qev/app/devices/device_bindings.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/calls.hpp"
#include "qev/app/commands/form_args.hpp"
#include "qev/app/devices/camera_calls.hpp"
#include "qev/app/devices/camera_settings.hpp"
#include "qev/app/devices/device_call_audio.hpp"
#include "qev/app/devices/device_inventories.hpp"
#include "qev/app/diagnostics/desktop.hpp"
#include "qev/app/engine_bridge/settings_commands.hpp"
#include "qev/forms/arg_enums.hpp"
#include "qev/media/device_gate.hpp"

namespace qev::app::devices {

namespace {

using calls::Outcome;

void emit(surface::App& app, const state::AppSnapshot& s) {
  app.events().emit_snapshot(s);
}

// The program's full path on the application's PATH, when it is installed there.
std::optional<std::string> find_on_path(const media::EnvSource& env, const std::string& program) {
  const std::string path = env.lookup("PATH").value_or("");
  // Walks the entries between colons. For "/usr/bin:bin:/opt" the starts are 0, 9 and 13; the last
  // entry ends at 17, start becomes 18 and the loop stops. The entry "bin" is skipped as relative.
  // An unset PATH gives one empty entry, which is skipped too.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    // A relative entry would depend on the working folder.
    if (dir.empty() || dir.front() != '/') continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / program;
    std::error_code ec;
    // The overload with an error code makes an unreadable path count as not found instead of
    // throwing. The file must also be executable for the user, or the search goes on with the next
    // entry.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
  }
  return std::nullopt;
}

using Selection = std::optional<tavro::support::Result<void, media::CameraError>>;
using SelectionChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Selection)>;

// One answer of the camera control, taken on its pipeline thread without
// blocking it; a reply dropped unanswered counts as none.
struct SelectionWait {
  // Room for one message lets the reply be sent before wait has started to receive; with no
  // buffer, try_send would find no receiver and the answer would be lost.
  explicit SelectionWait(boost::asio::any_io_executor ex)
      : channel(std::make_shared<SelectionChannel>(ex, 1)) {}
  std::shared_ptr<SelectionChannel> channel;
  media::SelectionReply reply() {
    // Shared by all copies of the reply function. The atomic flag lets the first answer through
    // and ignores later ones, and the destructor runs when the last copy is gone, sending an empty
    // Selection if no answer came. Without it the waiting coroutine would hang on a dropped reply.
    struct Once {
      std::shared_ptr<SelectionChannel> ch;
      std::atomic<bool> sent{false};
      ~Once() {
        if (!sent.exchange(true)) ch->try_send(boost::system::error_code{}, Selection{});
      }
    };
    auto once = std::make_shared<Once>();
    once->ch = channel;
    return std::make_shared<
        const std::function<void(const tavro::support::Result<void, media::CameraError>&)>>(
        [once](const tavro::support::Result<void, media::CameraError>& r) {
          if (!once->sent.exchange(true))
            once->ch->try_send(boost::system::error_code{}, Selection{r});
        });
  }
  boost::asio::awaitable<Selection> wait() {
    auto [ec, answer] =
        co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Selection{};
    co_return answer;
  }
};

// Success and a dropped reply both give no error, so callers must check for success themselves.
// For a dropped reply camera_switch_failure_text then uses its general text.
std::optional<media::CameraError> failure_of(const Selection& answer) {
  if (answer && *answer) return std::nullopt;
  if (answer) return answer->error();
  return std::nullopt;  // dropped: the cancelled selection's text
}

// Saves the patch and applies the saved settings to the running call: the
// display name, the audio devices, the share quality and the camera's media
// settings; the save's text on failure.
Outcome apply_saved_settings_to_call(surface::App& app, calls::CallState& state,
                                     const nlohmann::json& patch, CallDevices* devices) {
  auto st = app.managed().get<state::AppState>();
  // Read before the save, because the comparisons below need the old values to find out what
  // really changed.
  const auto before = st ? std::optional(st->snapshot().settings) : std::nullopt;
  auto saved = engine_bridge::persist_settings(app, patch);
  if (!saved) return tavro::support::err(saved.error());
  // The save has already happened here, so without a running call the settings still count as
  // applied.
  if (!st || !state.engine) return {};
  const auto after = st->snapshot().settings;
  if (saved->display_name) state.engine->send(engine::cmd::SetDisplayName{*saved->display_name});
  if (saved->devices && before) {
    // Other audio implementations give null here and keep their devices until the call's audio is
    // set up anew.
    if (auto* call_audio = dynamic_cast<DeviceCallAudio*>(state.audio.get())) {
      // Compares values rather than looking at the patch, so saving the same device again does not
      // disturb the running audio. Input and output are handled separately.
      if (before->devices.audio_in != after.devices.audio_in)
        call_audio->switch_device(AudioDirection::Input, after.devices.audio_in);
      if (before->devices.audio_out != after.devices.audio_out)
        call_audio->switch_device(AudioDirection::Output, after.devices.audio_out);
    }
  }
  if (before && before->share.quality != after.share.quality)
    state.engine->send(engine::cmd::Share{engine::share::Other{
        std::make_shared<calls::ShareQuality>(std::string(core::text(after.share.quality)))}});
  if (devices && devices->camera) {
    apply_saved_media(*devices->camera, after.media);
    publish_camera_error(*st, *devices->camera,
                         [&app](const state::AppSnapshot& s) { emit(app, s); });
  }
  return {};
}

// Changes camera settings, with or without a call. If a call runs and the patch names a camera or
// force is set, the new camera is selected first and the patch is saved only after it has
// answered; otherwise the patch is saved at once. When expected is given, the request counts only
// for that call, and a request that no longer fits ends quietly as a success. On failure the error
// is shown, the saved camera is selected again, and if that fails too the camera is given up.
boost::asio::awaitable<Outcome> apply_camera_settings(surface::App& app, nlohmann::json patch,
                                                      std::optional<std::string> expected,
                                                      bool force) {
  auto c = calls::Calls::get(app);
  if (!c) co_return tavro::support::err(c.error());
  auto service = std::move(c).value();
  auto st = app.managed().get<state::AppState>();
  auto devices = app.managed().get<CallDevices>();
  if (!st || !devices) co_return tavro::support::err(std::string(kCameraServiceUnavailableText));
  const auto publish = [&app](const state::AppSnapshot& s) { emit(app, s); };
  auto guard = co_await service->lock();
  auto& state = service->state();
  // A request from a window showing another call is dropped before anything is checked, selected
  // or saved.
  if (expected && !expected_call_matches(state.engine.has_value(), st->snapshot(), *expected))
    co_return Outcome{};
  // Checked before the camera is touched, so an invalid patch cannot cause a switch.
  auto checked = check_camera_patch(st->snapshot(), patch);
  if (!checked) co_return tavro::support::err(checked.error());
  if (!((force || patch_has_camera_key(patch)) && state.engine))
    co_return apply_saved_settings_to_call(app, state, patch, devices.get());

  // Identifies the current call. The state reference stays the same across the wait, but the call
  // in it may be a different one afterwards.
  const auto generation = state.generation;
  CallCamera* camera = devices->camera.get();
  if (!camera) co_return tavro::support::err(std::string(kCameraServiceUnavailableText));
  const auto mode_revision = camera->mode_revision();
  const auto serial = devices->camera_serial;
  // The new style takes effect together with the new camera, ahead of the save. The revision is
  // read after this line so that this change does not look like somebody else's later on.
  camera->set_style(style_index(checked->media.camera_background_style));
  const auto style_revision = camera->style_revision();
  SelectionWait wait(app.runtime().executor());
  auto sequence = camera->select_device(checked->devices.camera, wait.reply());
  if (!sequence) co_return tavro::support::err(sequence.error());
  // The lock is released while the camera answers, so other commands such as a mode change or
  // hanging up are not held up. Everything read from the call or the camera before this point must
  // be checked again afterwards.
  guard.unlock();
  const auto answer = co_await wait.wait();
  guard = co_await service->lock();
  // True while the same call runs and no newer selection has been started. The sequence is a
  // parameter because the restore below waits for a selection of its own.
  const auto still_ours = [&](std::uint64_t seq) {
    return state.generation == generation && state.engine && devices->camera &&
           devices->camera->selection_sequence() == seq;
  };
  // A newer selection or another call has taken over, so this one neither saves nor reports nor
  // restores anything.
  if (!still_ours(*sequence)) co_return Outcome{};
  camera = devices->camera.get();
  // The style was changed during the wait. Saving the one from this patch would undo the newer
  // choice, so it is taken out while the rest is kept.
  if (camera->style_revision() != style_revision) drop_background_style(patch);
  // Checked a second time because the window's call may have changed state during the wait. In
  // that case the switch is rolled back like a failure, but without a message.
  const bool expected_failed = expected && !expected_call_matches(true, st->snapshot(), *expected);
  std::optional<std::string> failure;
  if (expected_failed || !answer || !*answer) {
    failure = camera_switch_failure_text(failure_of(answer));
  } else if (auto saved = apply_saved_settings_to_call(app, state, patch, devices.get()); !saved) {
    failure = saved.error();
  } else {
    // A camera picked in the pill or the share window switches the camera on,
    // unless its mode was changed meanwhile.
    if (expected && devices->camera && devices->camera_serial == serial &&
        devices->camera->mode_revision() == mode_revision) {
      camera = devices->camera.get();
      // The mode follows the saved setting, read after the save above. For example, a saved
      // always_send_video of true gives Always, otherwise Auto.
      camera->set_mode(st->snapshot().settings.media.always_send_video ? forms::CameraMode::Always
                                                                       : forms::CameraMode::Auto);
      publish_camera_error(*st, *camera, publish);
      start_camera_question(app, state);
    }
    // A successful switch clears the selection error that an earlier attempt may have left.
    auto copy =
        st->update([](state::AppSnapshot& s) { apply_camera_selection_error(s, std::nullopt); });
    publish(copy);
    co_return Outcome{};
  }
  // The switch or its save failed: say so and go back to the saved camera.
  if (!expected_failed) {
    auto copy =
        st->update([&](state::AppSnapshot& s) { apply_camera_selection_error(s, failure); });
    publish(copy);
  }
  // The result for both ways out of the restore: the original failure is reported even if the
  // saved camera comes back, because the requested change did not happen.
  const auto answer_failure = [&]() -> Outcome {
    if (expected_failed) return {};
    return tavro::support::err(*failure);
  };
  const auto snapshot = st->snapshot();
  // Puts back the saved style and send setting, undoing the style that was set before the
  // selection.
  apply_saved_media(*camera, snapshot.settings.media);
  publish_camera_error(*st, *camera, publish);
  SelectionWait restore(app.runtime().executor());
  // The target comes from the saved settings, not from the patch. If the saved camera is missing
  // from the list or unavailable, no particular device is asked for.
  auto restore_sequence = camera->select_device(restore_target(snapshot), restore.reply());
  if (!restore_sequence) {
    give_up_call_camera(*st, camera, publish);
    co_return answer_failure();
  }
  guard.unlock();
  const auto restored = co_await restore.wait();
  guard = co_await service->lock();
  // The lock was released again, so the same test is repeated with the sequence of the restore.
  // Someone else's newer selection must not be switched off by the give-up below.
  if (!still_ours(*restore_sequence)) co_return Outcome{};
  if (!restored || !*restored) give_up_call_camera(*st, devices->camera.get(), publish);
  co_return answer_failure();
}

// Every settings change while the call service exists reaches the running call.
class CameraSettingsApplier final : public engine_bridge::SettingsApplier {
 public:
  explicit CameraSettingsApplier(surface::App& app) : app_(app) {}
  boost::asio::awaitable<Outcome> apply(nlohmann::json patch) override {
    // Without a call service there is no call to reach and no lock to take, so the patch is only
    // saved.
    if (!calls::Calls::get(app_)) {
      auto saved = engine_bridge::persist_settings(app_, patch);
      if (!saved) co_return tavro::support::err(saved.error());
      co_return Outcome{};
    }
    co_return co_await apply_camera_settings(app_, std::move(patch), std::nullopt, false);
  }
  // For callers that already have the call state at hand. It takes no lock itself and does not
  // wait, unlike apply.
  Outcome apply_in_call(calls::CallState& state, const nlohmann::json& patch) override {
    auto devices = app_.managed().get<CallDevices>();
    return apply_saved_settings_to_call(app_, state, patch, devices.get());
  }

 private:
  surface::App& app_;
};

// For a camera the choice is forced through the selection even if it is already the saved one.
// Audio devices are switched in the running call, or saved as a setting when there is none.
boost::asio::awaitable<Outcome> select_device(surface::App& app, forms::DeviceKind kind,
                                              std::optional<std::string> id) {
  if (kind == forms::DeviceKind::Camera) {
    if (auto ok = validate_device_id(id); !ok) co_return ok;
    // No id is written as a JSON null rather than left out, so that the patch clears the saved
    // choice instead of leaving it untouched.
    nlohmann::json patch{{"devices", {{"camera", id ? nlohmann::json(*id) : nlohmann::json()}}}};
    co_return co_await apply_camera_settings(app, std::move(patch), std::nullopt, true);
  }
  const auto audio = kind == forms::DeviceKind::AudioIn ? AudioKind::Input : AudioKind::Output;
  auto chosen = audio_choice_id(audio, id);
  if (!chosen) co_return tavro::support::err(chosen.error());
  auto c = calls::Calls::get(app);
  if (!c) co_return tavro::support::err(c.error());
  auto service = std::move(c).value();
  {
    auto guard = co_await service->lock();
    if (service->state().engine) {
      auto devices = app.managed().get<CallDevices>();
      // Works on a copy of the port, because queue_switch holds a plain pointer to the call's
      // audio. That pointer is valid under the lock held here and must not stay behind in
      // CallDevices; only the recording choice is copied back.
      CallAudioPort port = devices ? devices->audio : CallAudioPort{};
      if (auto* call_audio = dynamic_cast<DeviceCallAudio*>(service->state().audio.get()))
        port.queue_switch = [call_audio](AudioKind k, const std::string& device) {
          return call_audio->switch_device(
              k == AudioKind::Input ? AudioDirection::Input : AudioDirection::Output, device);
        };
      auto switched = switch_call_audio(port, audio, *chosen);
      if (devices) devices->audio.recording_choice = port.recording_choice;
      co_return switched;
    }
  }
  // The lock's scope has ended by now. That matters because CameraSettingsApplier::apply takes the
  // same lock and would wait for itself if it were still held.
  nlohmann::json patch{
      {"devices", {{audio == AudioKind::Input ? "audioIn" : "audioOut", *chosen}}}};
  co_return co_await engine_bridge::apply_settings_patch(app, std::move(patch));
}

// The camera chosen in a window of the running call, guarded by the call it showed.
boost::asio::awaitable<Outcome> select_camera_for_call(surface::App& app,
                                                       std::optional<std::string> id,
                                                       std::string expected) {
  if (auto ok = validate_device_id(id); !ok) co_return ok;
  if (auto c = calls::Calls::get(app); !c) co_return tavro::support::err(c.error());
  nlohmann::json patch{{"devices", {{"camera", id ? nlohmann::json(*id) : nlohmann::json()}}}};
  co_return co_await apply_camera_settings(app, std::move(patch), std::move(expected), true);
}

boost::asio::awaitable<Outcome> set_camera_mode(surface::App& app, forms::CameraMode mode) {
  auto c = calls::Calls::get(app);
  if (!c) co_return tavro::support::err(c.error());
  auto service = std::move(c).value();
  auto guard = co_await service->lock();
  co_return set_call_camera_mode(app, service->state(), mode);
}

}  // namespace

// Works on the given call state without locking, so the caller must hold the service's lock, as
// the coroutine set_camera_mode does. The call at the end goes to the overload that takes hooks.
// Without a camera that overload receives null.
Outcome set_call_camera_mode(surface::App& app, calls::CallState& call, forms::CameraMode mode) {
  if (!call.engine) return tavro::support::err(std::string(calls::kNoCall));
  auto devices = app.managed().get<CallDevices>();
  CallCamera* camera = devices ? devices->camera.get() : nullptr;
  auto st = app.managed().get<state::AppState>();
  CameraModeHooks hooks;
  hooks.save = [&app](bool always) -> CommandOutcome {
    auto saved = engine_bridge::persist_settings(
        app, nlohmann::json{{"media", {{"alwaysSendVideo", always}}}});
    if (!saved) return tavro::support::err(saved.error());
    return {};
  };
  // Looks the camera up anew on each use instead of keeping the pointer from above, so a camera
  // replaced or removed in between is noticed.
  hooks.current = [devices] { return devices ? devices->camera.get() : nullptr; };
  hooks.start_rule = [&app, &call](CallCamera&) { start_camera_question(app, call); };
  hooks.publish = [&app, st](const CallCamera& cam) {
    if (st) publish_camera_error(*st, cam, [&app](const state::AppSnapshot& s) { emit(app, s); });
  };
  return set_camera_mode(camera, mode, hooks);
}

void bind_device_commands(surface::App& app, commands::Dispatch& dispatch,
                          media::CameraBackendFactory cameras) {
  const bool disabled = media::real_devices_disabled(app.env());
  if (!cameras)
    cameras =
        []() -> tavro::support::Result<std::unique_ptr<media::CameraBackend>, media::CameraError> {
      return media::make_camera_backend(media::make_steady_clock());
    };
  // The managed objects are registered before the commands are bound, since the handlers look them
  // up by type when they run.
  app.managed().manage(std::make_shared<CallDevices>());
  app.managed().manage(std::make_shared<DeviceInventories>(cameras));
  app.managed().manage(std::make_shared<MicrophoneQuestions>(microphone_backend(disabled)));
  // An opening error becomes a null backend here, so the reason for the failure is not passed on
  // to the permission questions.
  app.managed().manage(std::make_shared<CameraQuestions>(camera_backend(disabled, [cameras] {
    auto opened = cameras();
    return opened ? std::move(opened).value() : std::unique_ptr<media::CameraBackend>();
  })));
  // The call camera is installed only if the call service is already registered, so that service
  // has to be set up before this function runs.
  if (auto c = calls::Calls::get(app)) install_call_camera(app, c.value(), cameras);
  app.managed().manage<engine_bridge::SettingsApplier>(
      std::make_shared<CameraSettingsApplier>(app));

  // Arguments are read before the call is moved into run_command, and a bad one is answered right
  // away. The handlers keep a reference to app, which must outlive the dispatch; the parsed values
  // are copied because the coroutine runs later.
  dispatch.bind("select_device", [&app](commands::Call call) {
    auto kind = commands::form_arg<forms::DeviceKind>(call, "kind");
    if (!kind) return call.reply.fail(kind.error());
    auto id = commands::opt_arg<std::string>(call, "id");
    if (!id) return call.reply.fail(id.error());
    calls::run_command(app, std::move(call), [&app, k = kind.value(), i = id.value()] {
      return select_device(app, k, i);
    });
  });
  dispatch.bind("share_select_camera", [&app](commands::Call call) {
    auto expected = commands::arg<std::string>(call, "expectedCall");
    if (!expected) return call.reply.fail(expected.error());
    auto id = commands::opt_arg<std::string>(call, "id");
    if (!id) return call.reply.fail(id.error());
    calls::run_command(app, std::move(call), [&app, e = expected.value(), i = id.value()] {
      return select_camera_for_call(app, i, e);
    });
  });
  // The pill knows its window instance, not the call, so the expected call is looked up from the
  // instance first. From there the path is the same as for share_select_camera, including the
  // check against the running call.
  dispatch.bind("pill_select_camera", [&app](commands::Call call) {
    auto instance = commands::arg<std::string>(call, "instance");
    if (!instance) return call.reply.fail(instance.error());
    auto id = commands::opt_arg<std::string>(call, "id");
    if (!id) return call.reply.fail(id.error());
    calls::run_command(
        app, std::move(call),
        [&app, w = instance.value(), i = id.value()]() -> boost::asio::awaitable<Outcome> {
          if (auto ok = validate_device_id(i); !ok) co_return ok;
          auto pill = app.managed().get<PillCallView>();
          if (!pill) co_return tavro::support::err(std::string(kPillNotReady));
          auto expected = co_await pill->expected_call(w);
          if (!expected) co_return Outcome{};  // stale: another window or call
          co_return co_await select_camera_for_call(app, i, *expected);
        });
  });
  dispatch.bind("set_camera_mode", [&app](commands::Call call) {
    auto mode = commands::form_arg<forms::CameraMode>(call, "mode");
    if (!mode) return call.reply.fail(mode.error());
    calls::run_command(app, std::move(call),
                       [&app, m = mode.value()] { return set_camera_mode(app, m); });
  });
  dispatch.bind("request_permissions", [&app](commands::Call call) {
    calls::run_command(app, std::move(call), [&app]() -> boost::asio::awaitable<Outcome> {
      auto st = app.managed().get<state::AppState>();
      auto questions = app.managed().get<MicrophoneQuestions>();
      if (!st) co_return tavro::support::err(std::string(kPermissionsNotReady));
      co_return request_permissions(questions.get(), *st,
                                    [&app](const state::AppSnapshot& s) { emit(app, s); });
    });
  });
  dispatch.bind("system_access_status",
                [](commands::Call call) { call.reply.ok_text(system_access_status_json()); });
  dispatch.bind("open_microphone_privacy_settings", [&app, disabled](commands::Call call) {
    // Under the isolated test environment nothing is started.
    if (disabled) return call.reply.ok(nullptr);
    // The program's status is waited for (at most 5 s) off the runtime's threads.
    calls::run_command(app, std::move(call), [&app]() -> boost::asio::awaitable<Outcome> {
      // Read before the blocking step and copied into it, so the desktop name is fixed when the
      // work starts.
      const std::string desktop = app.env().lookup("XDG_CURRENT_DESKTOP").value_or("");
      auto opened = co_await calls::run_blocking([&app, desktop] {
        return open_microphone_privacy_settings(
            desktop,
            [&app](const std::string& program) { return find_on_path(app.env(), program); },
            [](const std::string& path, const std::string& argument) {
              return diagnostics::XdgOpener(path).open(argument);
            });
      });
      // Two levels of failure: an empty result of the blocking step gets the fixed text, while the
      // outcome of opening the settings is passed on as it is, with its own error if it has one.
      if (!opened) co_return tavro::support::err(std::string(kMicrophoneSettingsFailed));
      co_return std::move(*opened);
    });
  });
  // Bound although it only refuses, so the interface gets a readable answer; the two commands
  // below do the same.
  dispatch.bind("open_screen_privacy_settings", [](commands::Call call) {
    call.reply.fail("Die Bildschirm-Datenschutzeinstellungen gibt es hier nur unter macOS.");
  });
  dispatch.bind("open_calendar_privacy_settings", [](commands::Call call) {
    call.reply.fail("Die Kalender-Datenschutzeinstellungen gibt es hier nur unter macOS.");
  });
  dispatch.bind("open_accessibility_privacy_settings", [](commands::Call call) {
    call.reply.fail("Die Bedienungshilfen gibt es hier nur unter macOS.");
  });
}

}  // namespace qev::app::devices
