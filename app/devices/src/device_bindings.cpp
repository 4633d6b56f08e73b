#include "qev/app/devices/device_bindings.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/calls.hpp"
#include "qev/app/engine_bridge/settings_commands.hpp"
#include "qev/forms/arg_enums.hpp"
#include "qev/media/device_gate.hpp"

extern char** environ;

namespace qev::app::devices {

namespace {

using calls::Outcome;

// A named enumeration argument; a missing key or an unknown name is refused.
template <class E>
tavro::support::Result<E, std::string> enum_arg(const commands::Call& call, std::string_view key) {
  auto name = commands::arg<std::string>(call, key);
  if (!name) return tavro::support::err(name.error());
  if (auto v = forms::EnumForm<E>::names.parse(name.value())) return *v;
  return tavro::support::err(commands::arg_error(call.name, key, "unknown variant"));
}

void emit(surface::App& app, const state::AppSnapshot& s) {
  app.events().emit_snapshot(s);
}

// Starts the opener without a shell and reaps it on a thread of its own.
bool spawn_opener(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return true;
}

boost::asio::awaitable<Outcome> select_device(surface::App& app, forms::DeviceKind kind,
                                              std::optional<std::string> id) {
  if (kind == forms::DeviceKind::Camera) {
    if (auto ok = validate_device_id(id); !ok) co_return ok;
    if (auto c = calls::Calls::get(app); !c) co_return tavro::support::err(c.error());
    nlohmann::json patch{{"devices", {{"camera", id ? nlohmann::json(*id) : nlohmann::json()}}}};
    co_return engine_bridge::apply_settings_patch(app, patch);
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
      if (!devices) co_return tavro::support::err(std::string(kNoAudioWorker));
      co_return switch_call_audio(devices->audio, audio, *chosen);
    }
  }
  nlohmann::json patch{
      {"devices", {{audio == AudioKind::Input ? "audioIn" : "audioOut", *chosen}}}};
  co_return engine_bridge::apply_settings_patch(app, patch);
}

boost::asio::awaitable<Outcome> set_camera_mode(surface::App& app, forms::CameraMode mode) {
  auto c = calls::Calls::get(app);
  if (!c) co_return tavro::support::err(c.error());
  auto service = std::move(c).value();
  auto guard = co_await service->lock();
  if (!service->state().engine) co_return tavro::support::err(std::string(calls::kNoCall));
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
  hooks.current = [devices] { return devices ? devices->camera.get() : nullptr; };
  hooks.publish = [&app, st](const CallCamera& cam) {
    if (st) publish_camera_error(*st, cam, [&app](const state::AppSnapshot& s) { emit(app, s); });
  };
  co_return set_camera_mode(camera, mode, hooks);
}

}  // namespace

void bind_device_commands(surface::App& app, commands::Dispatch& dispatch) {
  const bool disabled = media::real_devices_disabled(app.env());
  app.managed().manage(std::make_shared<CallDevices>());
  app.managed().manage(std::make_shared<MicrophoneQuestions>(microphone_backend(disabled)));
  app.managed().manage(std::make_shared<CameraQuestions>(camera_backend(
      disabled, [] { return media::make_camera_backend(media::make_steady_clock()); })));

  dispatch.bind("select_device", [&app](commands::Call call) {
    auto kind = enum_arg<forms::DeviceKind>(call, "kind");
    if (!kind) return call.reply.fail(kind.error());
    auto id = commands::opt_arg<std::string>(call, "id");
    if (!id) return call.reply.fail(id.error());
    calls::run_command(app, std::move(call), [&app, k = kind.value(), i = id.value()] {
      return select_device(app, k, i);
    });
  });
  dispatch.bind("set_camera_mode", [&app](commands::Call call) {
    auto mode = enum_arg<forms::CameraMode>(call, "mode");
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
  dispatch.bind("open_microphone_privacy_settings", [disabled](commands::Call call) {
    // Under the isolated test environment the opener is only noted in the log.
    auto opened = open_microphone_privacy_settings(
        disabled ? std::function<bool(const std::vector<std::string>&)>(
                       [](const std::vector<std::string>&) { return true; })
                 : std::function<bool(const std::vector<std::string>&)>(spawn_opener));
    if (!opened) return call.reply.fail(opened.error());
    call.reply.ok(nullptr);
  });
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
