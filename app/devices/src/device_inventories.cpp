/*
 * Starts, replaces and stops the background listings of cameras and audio devices.
 * start_device_inventories may be called at will: it compares what runs with what the current view
 * wants, keeps a live inventory, replaces a finished one and stops both when they are not wanted.
 * Code that needs both mutexes takes camera_mu_ before audio_mu_. The hooks run with a
 * thread-local mark set, so an emission that leads back into the start returns at once.
 */
#include "qev/app/devices/device_inventories.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/app/devices/audio_fallback.hpp"
#include "qev/app/engine_bridge/settings_commands.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/media/audio_endpoint_service.hpp"

namespace qev::app::devices {

namespace {

// True on an inventory's own thread while it publishes: the emission's sync
// hook comes back to start_device_inventories, which must not wait there for
// the locks its stopper may hold while joining that very thread.
thread_local bool t_inventory_pass = false;

// Restores the earlier value instead of clearing the mark, so marks can nest: when an inner one
// ends inside an outer one, the flag is still true.
struct PassMark {
  bool was = std::exchange(t_inventory_pass, true);
  ~PassMark() { t_inventory_pass = was; }
};

SnapshotEmit emitter(surface::App& app) {
  return [&app](const state::AppSnapshot& s) { app.events().emit_snapshot(s); };
}

// The flag is shared with the publish hook and is cleared first, so it already reads false while
// stop() runs. With nothing running, both pointers are null and the call does nothing.
void stop_camera(std::shared_ptr<InventoryRunning>& flag,
                 std::unique_ptr<CameraInventory>& camera) {
  if (flag) {
    std::lock_guard lock(flag->mu);
    flag->running = false;
  }
  if (camera) camera->stop();
  camera.reset();
  flag.reset();
}

void stop_audio(std::unique_ptr<AudioInventory>& audio) {
  if (audio) audio->stop();
  audio.reset();
}

std::unique_ptr<AudioInventory> spawn_audio(surface::App& app) {
  AudioInventory::Hooks hooks;
  hooks.start_service = [&app] { return media::start_audio_endpoint_service(app.env()); };
  // The state is looked up on every pass; without one the hook returns false, the same answer as a
  // refresh that wants no further passes.
  hooks.refresh = [&app](const ListingResult& listing) {
    PassMark mark;
    auto st = app.managed().get<state::AppState>();
    return st && refresh_audio_inventory(*st, listing, emitter(app));
  };
  // The work is handed to the app's executor as a detached coroutine, so the inventory's thread
  // does not wait for the call lock or the save. The lists are moved in because the hook returns
  // before they are used.
  hooks.fallback = [&app](std::vector<std::string> in, std::vector<std::string> out) {
    auto calls = calls::Calls::get(app);
    auto st = app.managed().get<state::AppState>();
    if (!calls || !st) return;
    SettingsSave save =
        [&app](const nlohmann::json& patch) -> tavro::support::Result<void, std::string> {
      auto saved = engine_bridge::persist_settings(app, patch);
      if (!saved) return tavro::support::err(saved.error());
      return {};
    };
    boost::asio::co_spawn(app.runtime().executor(),
                          audio_route_fallback_task(calls.value(), st, std::move(in),
                                                    std::move(out), std::move(save), emitter(app)),
                          boost::asio::detached);
  };
  PassMark mark;  // a failed start runs its failure pass here
  return AudioInventory::spawn(std::move(hooks));
}

}  // namespace

DeviceInventories::~DeviceInventories() {
  std::lock_guard camera_lock(camera_mu_);
  stop_camera(camera_flag_, camera_);
  std::lock_guard audio_lock(audio_mu_);
  stop_audio(audio_);
}

// An inventory that has finished by itself counts as not running, even though its object still
// exists.
bool DeviceInventories::camera_running() {
  std::lock_guard lock(camera_mu_);
  return camera_ && !camera_->finished();
}

bool DeviceInventories::audio_running() {
  std::lock_guard lock(audio_mu_);
  return audio_ && !audio_->finished();
}

void start_device_inventories(surface::App& app) {
  if (t_inventory_pass) return;
  auto inv = app.managed().get<DeviceInventories>();
  auto st = app.managed().get<state::AppState>();
  if (!inv || !st) return;
  std::lock_guard camera_lock(inv->camera_mu_);
  // Read under camera_mu_, which is held to the end, so both inventories follow the same decision.
  const bool wanted = inv->open && !inv->quitting && free_start_view(st->snapshot());
  if (!wanted) {
    stop_camera(inv->camera_flag_, inv->camera_);
  } else if (!inv->camera_ || inv->camera_->finished()) {
    stop_camera(inv->camera_flag_, inv->camera_);
    // Each camera inventory gets its own flag. A late pass of the previous one still holds the old
    // flag, which stop_camera has set to false.
    auto flag = std::make_shared<InventoryRunning>();
    CameraInventory::Hooks hooks;
    // A missing camera factory and a failed opening both end as a null backend.
    hooks.open = [cameras = inv->cameras_]() -> std::unique_ptr<media::CameraBackend> {
      if (!cameras) return nullptr;
      auto opened = cameras();
      return opened ? std::move(opened).value() : nullptr;
    };
    hooks.publish = [&app, flag](const media::CameraList& listing) {
      PassMark mark;
      auto s = app.managed().get<state::AppState>();
      return s && publish_camera_inventory(*s, *flag, listing, emitter(app));
    };
    inv->camera_ = CameraInventory::spawn(std::move(hooks));
    // Stored only if the spawn worked, so a flag is never kept without its camera.
    if (inv->camera_) inv->camera_flag_ = std::move(flag);
  }
  std::lock_guard audio_lock(inv->audio_mu_);
  if (!wanted) {
    stop_audio(inv->audio_);
  } else if (!inv->audio_ || inv->audio_->finished()) {
    stop_audio(inv->audio_);
    inv->audio_ = spawn_audio(app);
  }
}

void stop_device_inventories(surface::App& app) {
  auto inv = app.managed().get<DeviceInventories>();
  if (!inv) return;
  // Cleared before the locks are taken. A start that already holds them finishes first and is then
  // stopped here; one that comes later finds the inventories unwanted.
  inv->open = false;
  std::lock_guard camera_lock(inv->camera_mu_);
  stop_camera(inv->camera_flag_, inv->camera_);
  std::lock_guard audio_lock(inv->audio_mu_);
  stop_audio(inv->audio_);
}

void open_device_inventories(surface::App& app) {
  if (auto inv = app.managed().get<DeviceInventories>()) inv->open = true;
  start_device_inventories(app);
}

// Nothing here resets quitting, so a later open_device_inventories sets open again but starts
// nothing.
void quit_device_inventories(surface::App& app) {
  if (auto inv = app.managed().get<DeviceInventories>()) inv->quitting = true;
  stop_device_inventories(app);
}

}  // namespace qev::app::devices
