#include "qev/app/engine_bridge/settings_commands.hpp"

#include <variant>

#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/surface/app_state.hpp"

namespace qev::app::engine_bridge {

using tavro::support::err;
using tavro::support::Result;

namespace {

// A body that throws is a failed save, never a lost reply.
template <class T, class Body>
Result<T, std::string> guarded(Body&& body) {
  try {
    return body();
  } catch (...) {
    return err(std::string(kSaveFailed));
  }
}

}  // namespace

SettingsChange settings_change(const core::Settings& before, const core::Settings& after) {
  SettingsChange change;
  const std::string old_name = before.profile.display_name.value_or("");
  const std::string new_name = after.profile.display_name.value_or("");
  if (old_name != new_name) change.display_name = new_name;
  const auto& a = before.devices;
  const auto& b = after.devices;
  if (a.audio_in != b.audio_in || a.audio_out != b.audio_out || a.camera != b.camera)
    change.devices = DeviceChange{b.audio_in, b.audio_out, b.camera};
  return change;
}

bool calendar_settings_changed(const core::Settings& before, const core::Settings& after) {
  return before.calendar.excluded_calendar_ids != after.calendar.excluded_calendar_ids ||
         before.calendar.onboarding_deferred != after.calendar.onboarding_deferred;
}

Result<SettingsChange, std::string> persist_settings(surface::App& app,
                                                     const nlohmann::json& patch) {
  return guarded<SettingsChange>([&]() -> Result<SettingsChange, std::string> {
    auto slot = app.managed().get<SettingsStoreSlot>();
    if (!slot) return err(std::string(kSettingsNotLoaded));
    std::lock_guard lock(slot->mutex);
    auto next = settings_store::check_settings_patch(slot->store, patch);
    if (!next) return err(next.error().text());
    auto state = app.managed().get<state::AppState>();
    if (!state) return SettingsChange{};  // nothing shows settings before the state exists
    const core::Settings before = state->snapshot().settings;
    const SettingsChange change = settings_change(before, next.value());
    app.events().emit_snapshot(
        state->update([&](state::AppSnapshot& s) { s.settings = next.value(); }));
    if (calendar_settings_changed(before, next.value()))
      if (auto calendar = app.managed().get<CalendarRefresh>()) calendar->request_refresh();
    return change;
  });
}

Result<void, std::string> apply_settings_patch(surface::App& app, const nlohmann::json& patch) {
  auto saved = persist_settings(app, patch);
  if (!saved) return err(saved.error());
  return {};
}

Result<void, std::string> save_pill_position(surface::App& app, const PillPlacement& placement) {
  auto saved = guarded<std::monostate>([&]() -> Result<std::monostate, std::string> {
    auto slot = app.managed().get<SettingsStoreSlot>();
    if (!slot) return err(std::string(kSettingsNotLoaded));
    std::lock_guard lock(slot->mutex);
    core::LocalState next = slot->store.local_state();
    next.corner = placement.corner;
    next.dx = placement.dx;
    next.dy = placement.dy;
    next.monitor = placement.monitor;
    if (auto written = slot->store.write_state(next); !written) return err(written.error().text());
    return std::monostate{};
  });
  if (!saved) return err(std::move(saved).error());
  return {};
}

Result<state::AppSnapshot, std::string> save_door_switches(surface::App& app,
                                                           std::optional<bool> enabled,
                                                           std::optional<bool> do_not_disturb) {
  return guarded<state::AppSnapshot>([&]() -> Result<state::AppSnapshot, std::string> {
    auto slot = app.managed().get<SettingsStoreSlot>();
    auto state = app.managed().get<state::AppState>();
    if (!slot || !state) return err(std::string(kSettingsServiceNotReady));
    std::lock_guard lock(slot->mutex);
    core::LocalState next = slot->store.local_state();
    if (enabled) next.door_enabled = *enabled;
    if (do_not_disturb) next.do_not_disturb = *do_not_disturb;
    if (!slot->store.write_state(next)) return err(std::string(kDoorSaveFailed));
    return state->update([&](state::AppSnapshot& s) {
      if (enabled) s.door.enabled = *enabled;
      if (do_not_disturb) s.door.do_not_disturb = *do_not_disturb;
    });
  });
}

void bind_settings_commands(surface::App& app, commands::Dispatch& dispatch) {
  dispatch.bind("update_settings", [&app](commands::Call call) {
    auto patch = commands::arg<nlohmann::json>(call, "patch");
    if (!patch) return call.reply.fail(patch.error());
    if (auto saved = apply_settings_patch(app, patch.value()); !saved)
      return call.reply.fail(saved.error());
    call.reply.ok(nullptr);
  });
  // Nothing to acknowledge on this platform (and no window may call it).
  dispatch.bind("acknowledge_masked", [](commands::Call call) { call.reply.ok(nullptr); });
}

}  // namespace qev::app::engine_bridge
