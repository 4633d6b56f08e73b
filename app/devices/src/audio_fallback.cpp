#include "qev/app/devices/audio_fallback.hpp"

#include "qev/app/devices/audio_inventory.hpp"
#include "qev/app/devices/audio_selection.hpp"
#include "qev/log/log.hpp"

namespace qev::app::devices {

void set_audio_persist_error(state::AppState& app, bool failed, const SnapshotEmit& emit) {
  bool changed = false;
  auto copy = app.update([&](state::AppSnapshot& s) {
    const auto before = s.errors.size();
    std::erase_if(s.errors, [](const forms::ErrorEntry& e) { return e.id == kPersistErrorId; });
    changed = s.errors.size() != before;
    if (failed) {
      s.errors.push_back({std::string(kPersistErrorId), forms::ErrorClass::Feature,
                          forms::ErrorArea::Audio, std::string(kPersistErrorText), std::nullopt});
      changed = true;
    }
  });
  if (changed && emit) emit(copy);
}

void run_audio_route_fallback(state::AppState& app, bool call_running,
                              const std::vector<std::string>& ids_in,
                              const std::vector<std::string>& ids_out, const SettingsSave& save,
                              const SnapshotEmit& emit) {
  const auto s = app.snapshot();
  if (call_running || !free_start_view(s)) return;
  const auto patch = audio_route_fallback_patch(
      s.settings.devices.audio_in, s.settings.devices.audio_out, ids_in, ids_out, s.devices);
  if (patch.empty()) return;
  nlohmann::json devices = nlohmann::json::object();
  if (patch.audio_in) devices["audioIn"] = *patch.audio_in;
  if (patch.audio_out) devices["audioOut"] = *patch.audio_out;
  const auto saved = save ? save(nlohmann::json{{"devices", devices}})
                          : tavro::support::Result<void, std::string>(
                                tavro::support::err(std::string("no settings store")));
  if (!saved) QEV_WARN(kInventoryTarget).msg("could not persist missing audio route fallback");
  set_audio_persist_error(app, !saved, emit);
}

boost::asio::awaitable<void> audio_route_fallback_task(std::shared_ptr<calls::Calls> calls,
                                                       std::shared_ptr<state::AppState> app,
                                                       std::vector<std::string> ids_in,
                                                       std::vector<std::string> ids_out,
                                                       SettingsSave save, SnapshotEmit emit) {
  if (!calls || !app) co_return;
  auto guard = co_await calls->lock();
  const auto& st = calls->state();
  run_audio_route_fallback(*app, st.engine.has_value() || st.starting, ids_in, ids_out, save, emit);
}

}  // namespace qev::app::devices
