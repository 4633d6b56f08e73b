// The curtain's settings and the share quality: changes through the settings
// save, refused while a share is picked, started, shown or watched.
#include "qev/app/engine_bridge/settings_commands.hpp"
#include "qev/app/sharing/sharing.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/core/test_mode.hpp"
#include "qev/engine/share_module.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::sharing {

using tavro::support::Err;
using tavro::support::Ok;

namespace {

// A value that is not well-formed text counts as not set.
bool env_set(const surface::App& app, std::string_view name) {
  return tavro::support::switch_is_on(app.env().lookup(name));
}

}  // namespace

boost::asio::awaitable<Outcome> features_gate(surface::App& app, CurtainChange change) {
  auto out = co_await engine_bridge::curtain_update(app, std::move(change.add),
                                                    std::move(change.remove), change.enabled);
  if (!out) co_return Err(std::move(out).error());
  co_return Ok();
}

boost::asio::awaitable<Outcome> set_share_quality(surface::App& app, forms::ShareQuality quality) {
  const bool motion = quality == forms::ShareQuality::Motion;
  const nlohmann::json patch = {{"share", {{"quality", motion ? "motion" : "detail"}}}};
  auto service = calls::Calls::get(app);
  if (!service) co_return Err(service.error());
  auto guard = co_await service.value()->lock();
  // Saved under the lock held here; the quality goes to the call below.
  auto saved = engine_bridge::persist_settings(app, patch);
  if (!saved) co_return Err(saved.error());
  auto& call = service.value()->state();
  if (call.engine)
    (void)call.engine->send(engine::cmd::Share{engine::share_command(
        engine::share_cmd::Quality{static_cast<std::uint8_t>(motion ? 1 : 0)})});
  co_return Ok();
}

Outcome list_running_apps(const surface::App& app) {
  if (env_set(app, core::kNoRealDevices) || env_set(app, "TAVRO_HERMETIC"))
    return Err(std::string(kRunningAppsLocked));
  return Err(std::string(kRunningAppsUnavailable));
}

}  // namespace qev::app::sharing
