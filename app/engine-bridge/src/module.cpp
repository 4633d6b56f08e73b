// The engine_bridge surface module.
#include "qev/app/engine_bridge/module.hpp"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/calendar.hpp"
#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/door_task.hpp"
#include "qev/app/calls/invites.hpp"
#include "qev/app/devices/camera_calls.hpp"
#include "qev/app/devices/device_call_audio.hpp"
#include "qev/app/engine_bridge/leftovers.hpp"
#include "qev/app/engine_bridge/settings_commands.hpp"
#include "qev/app/frames/state.hpp"

#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/pill.hpp"
#include "qev/app/surface/services.hpp"
#include "qev/app/surface/window_tasks.hpp"
#include "qev/clipboard/clipboard.hpp"
#include "qev/log/log.hpp"
#include "qev/secret_store/secrets.hpp"
#include "tavro/graph/container.hpp"

namespace qev::app::engine_bridge {

namespace fs = std::filesystem;
using tavro::support::err;
using tavro::support::Result;

namespace {

constexpr std::string_view kBridgeTarget = "qev::engine_bridge";
constexpr std::string_view kStartOperationFailed = "Ein Startvorgang ist fehlgeschlagen.";

// The XDG base folder from `variable` (absolute values only), else HOME + `fallback`.
Result<fs::path, std::string> xdg_folder(surface::App& app, const char* variable,
                                         const char* fallback, std::string_view identifier,
                                         std::string_view what) {
  // A relative value counts as unset, as does a missing one. With XDG_CONFIG_HOME=/x and the
  // identifier app the folder is /x/app; without it and with HOME=/home/u it is
  // /home/u/.config/app.
  if (auto set = app.env().lookup(variable); set && fs::path(*set).is_absolute())
    return fs::path(*set) / identifier;
  auto home = app.env().lookup("HOME");
  if (!home || !fs::path(*home).is_absolute())
    return err("the " + std::string(what) + " folder could not be determined: HOME is not set");
  return fs::path(*home) / fallback / identifier;
}

// An override variable that is set wins and names the folder itself, without the identifier
// appended; resolve runs only when it is unset.
Result<fs::path, std::string> override_or(
    surface::App& app, const char* override_variable,
    Result<fs::path, std::string> (*resolve)(surface::App&, std::string_view),
    std::string_view identifier) {
  if (auto set = app.env().lookup(override_variable)) return fs::path(*set);
  return resolve(app, identifier);
}

// The call start's credentials from the secret store.
class SecretCredentials final : public calls::CredentialSource {
 public:
  explicit SecretCredentials(std::shared_ptr<secret_store::Secrets> secrets)
      : secrets_(std::move(secrets)) {}
  Result<calls::CallCredentials, std::string> read() override {
    // One snapshot for all three values, so that credential, identity and revision belong to the
    // same state of the store. A value that is not stored stays unset and is no error.
    auto snap = secrets_->snapshot();
    if (!snap) return err(std::string(secret_store::text(snap.error())));
    calls::CallCredentials c;
    if (snap->turn_credential) c.turn_credential = std::string(snap->turn_credential->view());
    if (snap->identity) c.identity = *snap->identity;
    c.revision = snap->generation;
    return c;
  }
  std::optional<std::uint64_t> revision() override { return secrets_->generation(); }
  bool busy() override { return secrets_->busy(); }

 private:
  std::shared_ptr<secret_store::Secrets> secrets_;
};

// The personal room from the secret store and the door switch in state.json.
class StoredPersonalRoom final : public calls::PersonalRoom {
 public:
  StoredPersonalRoom(surface::App& app, std::shared_ptr<secret_store::Secrets> secrets)
      : app_(app), secrets_(std::move(secrets)) {}
  Result<core::InviteCode, std::string> load_or_create() override {
    auto code = secret_store::PersonalRoomRecord(*secrets_).get_or_create();
    if (!code) return err(std::string(secret_store::text(code.error())));
    return std::move(code).value();
  }
  Result<state::AppSnapshot, std::string> switch_door_on() override {
    auto saved = save_door_switches(app_, true, std::nullopt);
    if (!saved) return err(saved.error());
    auto state = app_.managed().get<state::AppState>();
    if (!state) return saved;
    return state->update([](state::AppSnapshot& s) { s.door.enabled = true; });
  }
  // Three outcomes: an error when the record cannot be read, an empty optional when no contact
  // identity is stored, else the text of its public key.
  Result<std::optional<std::string>, std::string> contact_handle() override {
    auto key = secret_store::ContactIdentityRecord(*secrets_).load();
    if (!key) return err(std::string(secret_store::text(key.error())));
    if (!key.value()) return std::optional<std::string>();
    return std::optional<std::string>((*key.value())->public_key().str());
  }
  std::uint64_t contact_generation() override { return secrets_->generation(); }
  calls::Outcome with_store_locked(std::uint64_t generation,
                                   const std::function<calls::Outcome()>& body) override {
    // The lock lives until body has returned, so the store stays locked for the whole of body.
    // When the lock is refused for this generation, body does not run.
    auto lock = secrets_->lock_for_update(generation);
    if (!lock) return err(std::string(secret_store::text(lock.error())));
    return body();
  }

 private:
  surface::App& app_;
  std::shared_ptr<secret_store::Secrets> secrets_;
};

// The door switches through the settings store, emitted with the snapshot.
class StoredDoorSettings final : public calls::DoorSettings {
 public:
  explicit StoredDoorSettings(surface::App& app) : app_(app) {}
  // The result is the error text, so nullopt means saved.
  std::optional<std::string> save(std::optional<bool> enabled, std::optional<bool> dnd) override {
    auto saved = save_door_switches(app_, enabled, dnd);
    if (!saved) return saved.error();
    // save_door_switches updates the snapshot but does not emit it; without this call its
    // receivers would not hear of the change.
    app_.events().emit_snapshot(saved.value());
    return std::nullopt;
  }

 private:
  surface::App& app_;
};

// The call window's placement in state.json.
class StoredPillPlacement final : public surface::PillPlacementStore {
 public:
  explicit StoredPillPlacement(surface::App& app) : app_(app) {}
  Result<windows::PillPlacement, std::string> read() override {
    auto slot = app_.managed().get<SettingsStoreSlot>();
    if (!slot) return err(std::string(kSettingsNotLoaded));
    std::lock_guard lock(slot->mutex);
    const core::LocalState local = slot->store.local_state();
    // Both PillPlacement types are filled by position and their orders differ: monitor, dx, dy,
    // corner here, but corner, dx, dy, monitor in save.
    return windows::PillPlacement{local.monitor, local.dx, local.dy, local.corner};
  }
  surface::VoidResult save(const windows::PillPlacement& p) override {
    auto saved = save_pill_position(app_, PillPlacement{p.corner, p.dx, p.dy, p.monitor});
    if (!saved) return err(saved.error());
    return tavro::support::Ok{};
  }

 private:
  surface::App& app_;
};

// A settings change asks the calendar for an early refresh.
class CallsCalendarRefresh final : public CalendarRefresh {
 public:
  explicit CallsCalendarRefresh(surface::App& app) : app_(app) {}
  void request_refresh() override { calls::request_refresh(app_); }

 private:
  surface::App& app_;
};

// Creates the holder on first use, so the setters work before register_state has run. The second
// lookup returns the managed object, whichever caller created it.
std::shared_ptr<StartOperations> start_operations(surface::App& app) {
  auto ops = app.managed().get<StartOperations>();
  if (!ops) {
    app.managed().manage(std::make_shared<StartOperations>());
    ops = app.managed().get<StartOperations>();
  }
  return ops;
}

// The identity load, then the recordings check, one after the other on the
// blocking pool; each failure is its own error entry.
void spawn_start_operations(surface::App& app, const fs::path& data) {
  auto ops = start_operations(app);
  // The operations are copied under the mutex and run without it, so a slow one does not block the
  // setters.
  std::vector<std::pair<std::string_view, StartOperations::Operation>> run;
  {
    std::lock_guard lock(ops->mutex);
    if (ops->identity_load) run.emplace_back(kIdentityLoadEntry, ops->identity_load);
    if (ops->recordings_check) run.emplace_back(kRecordingsCheckEntry, ops->recordings_check);
  }
  if (run.empty()) return;
  // The operations hold the application handle: its teardown waits for them,
  // within a bound, after which they must leave the handle alone.
  struct Running {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool tearing_down = false;  // the next operation does not begin
    bool abandoned = false;     // the handle is gone
  };
  // Shared by the teardown hook and the posted job, so it outlives whichever of them ends first.
  auto running = std::make_shared<Running>();
  // Setting tearing_down stops the loop before its next operation. wait_for frees the mutex while
  // it waits and returns the value of done; on a timeout abandoned is set while the mutex is held
  // again.
  app.on_teardown([running, limit = ops->teardown_limit] {
    std::unique_lock lock(running->mu);
    running->tearing_down = true;
    if (running->cv.wait_for(lock, limit, [&] { return running->done; })) return;
    running->abandoned = true;
    QEV_WARN(kBridgeTarget)
        .u64("limit_ms", static_cast<std::uint64_t>(limit.count()))
        .msg("a start operation did not finish in time; exiting without it");
  });
  // The job keeps app by reference and therefore touches it after an operation only under the
  // mutex with abandoned unset; the folder and the operations are its own copies.
  boost::asio::post(calls::blocking_pool(), [&app, data, run = std::move(run), running] {
    for (const auto& [entry, operation] : run) {
      {
        std::lock_guard lock(running->mu);
        if (running->tearing_down) break;
      }
      // The failure is preset, so an operation that throws a standard exception is reported with
      // the fixed text.
      surface::VoidResult done = err(std::string(kStartOperationFailed));
      try {
        done = operation(data);
      } catch (const std::exception&) {
      }
      // Under the lock, so that the teardown cannot give up meanwhile.
      std::lock_guard lock(running->mu);
      if (running->abandoned) return;
      if (!done) surface::set_error_entry(app, entry, done.error());
    }
    std::lock_guard lock(running->mu);
    // Reached after the last operation and also after the break, so a teardown that waits is
    // released in both cases.
    running->done = true;
    running->cv.notify_all();
  });
}

// Wires the stores to the interfaces that calls, devices and surface look up. register_state
// registers what needs no opened store, setup opens the folders and stores and registers the
// adapters above, and sync hands later snapshots to the door service.
class EngineBridgeModule final : public surface::SurfaceModule {
 public:
  explicit EngineBridgeModule(std::string identifier) : identifier_(std::move(identifier)) {}
  std::string_view name() const override { return "engine_bridge"; }

  void register_state(surface::App& app) override {
    (void)start_operations(app);
    // A participant who left, or whose camera went off, leaves no picture in
    // the frame hub for a window that subscribes again.
    auto calls = calls::register_calls(app, [&app](const media::FrameRole& role, bool live) {
      // Looked up on each report, so the frame state may be registered later; until it has a hub
      // the report is dropped.
      if (auto frames = app.managed().get<frames::FramesState>(); frames && frames->hub())
        frames->hub()->set_live(role, live);
    });
    calls->deps().app_identifier = identifier_;
    if (!app.managed().get<CalendarRefresh>())
      app.managed().manage<CalendarRefresh>(std::make_shared<CallsCalendarRefresh>(app));
    devices::install_device_audio(app, *calls,
                                  [&app](const nlohmann::json& patch)
                                      -> tavro::support::Result<core::DeviceSettings, std::string> {
                                    // Saves through persist_settings, which also emits the
                                    // snapshot, and hands back the devices as the snapshot holds
                                    // them then. Without the application state the defaults are
                                    // returned.
                                    auto saved = persist_settings(app, patch);
                                    if (!saved) return tavro::support::err(saved.error());
                                    auto state = app.managed().get<state::AppState>();
                                    if (!state) return core::DeviceSettings{};
                                    return state->snapshot().settings.devices;
                                  });
    // Bound before the modules register, the device commands cannot attach it.
    devices::install_call_camera(app, calls, nullptr);
    app.managed().manage(calls::system_permissions(app.env()));
    app.managed().manage(
        std::make_shared<clipboard::Clipboard>(clipboard::Clipboard::for_default_display()));
  }

  // Order counts: the folders, the sweep, the settings store with the first snapshot, the secret
  // store with its adapters, then the start operations and the door service. An error returned on
  // the way leaves the later steps undone, and what was registered before it stays registered.
  surface::VoidResult setup(surface::App& app) override {
    auto config = settings_folder(app, identifier_);
    if (!config) return err(config.error());
    auto data = data_folder(app, identifier_);
    if (!data) return err(data.error());
    // Before anything of ours writes again: a later launch has handed over and ended by now.
    auto cache = cache_folder(app, identifier_);
    auto container = tavro::graph::container_dir();
    // Cache and container are optional here: a folder that could not be determined only drops out
    // of the sweep, while a missing configuration or data folder ends the setup.
    sweep_interrupted_writes(config.value(), data.value(),
                             cache ? std::optional<fs::path>(cache.value()) : std::nullopt,
                             container ? std::optional<fs::path>(container->path) : std::nullopt);
    auto opened = settings_store::Store::open(config.value(), data.value());
    if (!opened) return err(opened.error().text());
    auto state = app.managed().get<state::AppState>();
    if (!state) return err(std::string("the app snapshot was not initialized"));
    const core::Settings loaded = opened.value().settings();
    const core::LocalState local = opened.value().local_state();
    // Emitted before the slot exists: until then persist_settings answers that the settings are
    // not loaded.
    app.events().emit_snapshot(init_settings_snapshot(*state, loaded, local));
    // A refusal by manage ends the setup: a second store would have its own mutex, and saves would
    // no longer exclude each other.
    if (!app.managed().manage(std::make_shared<SettingsStoreSlot>(std::move(opened).value())))
      return err(std::string("the settings store was already initialized"));
    // choice stays alive for the whole of setup; the view passed to open points into its text.
    const auto choice = app.env().lookup("QEV_SECRET_STORE");
    auto secrets = secret_store::Secrets::open(
        identifier_, choice ? std::optional<std::string_view>(*choice) : std::nullopt);
    if (!secrets) return err(std::string(secret_store::text(secrets.error())));
    // Both adapters take a copy of the shared pointer and must come before the move below, which
    // leaves secrets holding a null pointer.
    app.managed().manage<calls::CredentialSource>(
        std::make_shared<SecretCredentials>(secrets.value()));
    app.managed().manage<calls::PersonalRoom>(
        std::make_shared<StoredPersonalRoom>(app, secrets.value()));
    app.managed().manage(std::move(secrets).value());
    app.managed().manage<calls::DoorSettings>(std::make_shared<StoredDoorSettings>(app));
    app.managed().manage<surface::PillPlacementStore>(std::make_shared<StoredPillPlacement>(app));
    spawn_start_operations(app, data.value());
    // One door service for the life of the process.
    if (!app.managed().get<calls::DoorService>())
      calls::DoorService::start(app, calls::native_door_deps(app));
    return tavro::support::Ok{};
  }

  void sync(surface::App& app, const state::AppSnapshot& snapshot) override {
    // Snapshots that arrive before the door service exists are dropped here.
    if (auto door = app.managed().get<calls::DoorService>()) door->sync(snapshot);
  }

 private:
  std::string identifier_;
};

}  // namespace

// QEV_CONFIG_DIR=/tmp/c gives /tmp/c; otherwise the XDG rule applies. The lambda captures nothing,
// as override_or takes a plain function pointer.
Result<fs::path, std::string> settings_folder(surface::App& app, std::string_view identifier) {
  return override_or(
      app, "QEV_CONFIG_DIR",
      [](surface::App& a, std::string_view id) {
        return xdg_folder(a, "XDG_CONFIG_HOME", ".config", id, "configuration");
      },
      identifier);
}

Result<fs::path, std::string> data_folder(surface::App& app, std::string_view identifier) {
  return override_or(
      app, "QEV_DATA_DIR",
      [](surface::App& a, std::string_view id) {
        return xdg_folder(a, "XDG_DATA_HOME", ".local/share", id, "data");
      },
      identifier);
}

// There is no override variable for the cache, only the XDG rule.
Result<fs::path, std::string> cache_folder(surface::App& app, std::string_view identifier) {
  return xdg_folder(app, "XDG_CACHE_HOME", ".cache", identifier, "cache");
}

// Has to come before setup: spawn_start_operations copies the operations once, and one set later
// is kept but not run. An empty function switches the step off.
void set_identity_load(surface::App& app, StartOperations::Operation operation) {
  auto ops = start_operations(app);
  std::lock_guard lock(ops->mutex);
  ops->identity_load = std::move(operation);
}

// Same rule as set_identity_load; this operation runs second, and a failed identity load does not
// keep it from running.
void set_recordings_check(surface::App& app, StartOperations::Operation operation) {
  auto ops = start_operations(app);
  std::lock_guard lock(ops->mutex);
  ops->recordings_check = std::move(operation);
}

// The same adapter that setup registers, for a caller with its own Secrets. app is kept by
// reference and must outlive the result.
std::shared_ptr<calls::PersonalRoom> stored_personal_room(
    surface::App& app, std::shared_ptr<secret_store::Secrets> secrets) {
  return std::make_shared<StoredPersonalRoom>(app, std::move(secrets));
}

std::shared_ptr<surface::SurfaceModule> make_engine_bridge_module(std::string identifier) {
  return std::make_shared<EngineBridgeModule>(std::move(identifier));
}

}  // namespace qev::app::engine_bridge
