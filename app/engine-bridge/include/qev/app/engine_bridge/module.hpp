#pragma once
// The engine bridge's surface module: its services in managed state before any
// window exists, and at start the settings store, the snapshot's settings and
// the secret store.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "qev/app/calls/invites.hpp"
#include "qev/app/settings_store/store.hpp"
#include "qev/app/surface/module.hpp"

namespace qev::secret_store {
class Secrets;
}

namespace qev::app::engine_bridge {

// The settings store under its lock, in managed state once the set-up ran.
struct SettingsStoreSlot {
  explicit SettingsStoreSlot(settings_store::Store s) : store(std::move(s)) {}
  std::mutex mutex;
  settings_store::Store store;
};

// Asked for an early calendar refresh when the calendar settings changed.
class CalendarRefresh {
 public:
  virtual ~CalendarRefresh() = default;
  virtual void request_refresh() = 0;
};

// QEV_CONFIG_DIR when set (taken as given), else "<XDG config home>/<identifier>".
tavro::support::Result<std::filesystem::path, std::string> settings_folder(
    surface::App& app, std::string_view identifier);
// QEV_DATA_DIR when set, else "<XDG data home>/<identifier>".
tavro::support::Result<std::filesystem::path, std::string> data_folder(surface::App& app,
                                                                       std::string_view identifier);

// "<XDG cache home>/<identifier>": the application's cache folder.
tavro::support::Result<std::filesystem::path, std::string> cache_folder(surface::App& app,
                                                                        std::string_view identifier);

// `identifier` is the application's reverse-domain identifier.
std::shared_ptr<surface::SurfaceModule> make_engine_bridge_module(std::string identifier);

// The personal room in `secrets` and the door switch in the settings store.
std::shared_ptr<calls::PersonalRoom> stored_personal_room(
    surface::App& app, std::shared_ptr<secret_store::Secrets> secrets);

}  // namespace qev::app::engine_bridge
