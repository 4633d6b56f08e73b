// The curtain's settings and the share quality: changes through the settings
// save, refused while a share is picked, started, shown or watched.
#include "qev/app/engine_bridge/settings_commands.hpp"
#include "qev/app/sharing/sharing.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/engine/share_module.hpp"
#include "qev/forms/small_values.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::sharing {

using tavro::support::Err;
using tavro::support::Ok;

namespace {

bool control_char(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

// Not blank, at most 512 bytes, no control character.
bool valid_app_id(std::string_view id) {
  if (id.size() > 512 || tavro::support::trim_white_space(id).empty()) return false;
  for (std::size_t pos = 0; pos < id.size();) {
    const auto c = tavro::support::next_code_point(id, pos);
    if (c && control_char(*c)) return false;
  }
  return true;
}

bool env_set(const surface::App& app, std::string_view name) {
  const auto v = app.env().lookup(name);
  return v && !capture::env_flag_is_off(*v);
}

}  // namespace

boost::asio::awaitable<Outcome> features_gate(surface::App& app, CurtainChange change) {
  auto service = calls::Calls::get(app);
  if (!service) co_return Err(service.error());
  auto guard = co_await service.value()->lock();
  auto st = app.managed().get<state::AppState>();
  if (!st) co_return Err(std::string(calls::kNotReady));
  const auto snap = st->snapshot();
  if (snap.share.state != forms::ShareState::Idle) co_return Err(std::string(kFinishShareFirst));
  auto curtain = snap.settings.curtain;
  if (change.enabled) curtain.enabled = *change.enabled;
  if (change.add) {
    if (!valid_app_id(change.add->id)) co_return Err(std::string(kInvalidAppId));
    curtain.custom.add_app(*change.add);
  }
  if (change.remove) curtain.custom.remove_app(*change.remove);
  auto saved = engine_bridge::apply_settings_patch(app, forms::curtain_patch(curtain));
  if (!saved) co_return Err(saved.error());
  co_return Ok();
}

boost::asio::awaitable<Outcome> set_share_quality(surface::App& app, forms::ShareQuality quality) {
  const bool motion = quality == forms::ShareQuality::Motion;
  const nlohmann::json patch = {{"share", {{"quality", motion ? "motion" : "detail"}}}};
  auto service = calls::Calls::get(app);
  if (!service) co_return Err(service.error());
  auto guard = co_await service.value()->lock();
  auto saved = engine_bridge::apply_settings_patch(app, patch);
  if (!saved) co_return Err(saved.error());
  auto& call = service.value()->state();
  if (call.engine)
    (void)call.engine->send(engine::cmd::Share{engine::share_command(
        engine::share_cmd::Quality{static_cast<std::uint8_t>(motion ? 1 : 0)})});
  co_return Ok();
}

Outcome list_running_apps(const surface::App& app) {
  if (env_set(app, "QEV_NO_REAL_DEVICES") || env_set(app, "TAVRO_HERMETIC"))
    return Err(std::string(kRunningAppsLocked));
  return Err(std::string(kRunningAppsUnavailable));
}

}  // namespace qev::app::sharing
