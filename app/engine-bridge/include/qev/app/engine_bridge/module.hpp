#pragma once
// The engine bridge's surface module: its services in managed state before any
// window exists, and at start the settings store, the snapshot's settings and
// the secret store.
//
// At start, the door service starts once and is kept in step by the snapshot hook; the start
// operations other libraries hook in, the contact identity's load and the recordings check run on
// the blocking pool, each failure an error entry of its own, and are waited for at teardown for at
// most 5 s. The module starts no long-running task of its own. Commands: the settings save and
// `update_settings`, `defer_ovidra_onboarding`, `defer_calendar_onboarding` (saves
// `calendar.onboardingDeferred` as true whatever the page sends), pill and door saves,
// `set_turn_credential` (the secret store's "turn-credential", bounded, wiped), and the curtain
// commands (the whole section saved under the Calls lock, refused during a share).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "qev/app/calls/invites.hpp"
#include "qev/app/settings_store/store.hpp"
#include "qev/app/surface/module.hpp"
#include "qev/app/surface/services.hpp"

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

using surface::CalendarRefresh;

// What the set-up starts besides its own services, hooked in by their
// libraries while the modules register (an operation left empty is not
// started). After the secret store is open each one runs once on the blocking
// pool, the identity load first; a failure becomes the error entry under the
// operation's id and stops neither the start nor the other operation.
struct StartOperations {
  using Operation = std::function<surface::VoidResult(const std::filesystem::path& data_folder)>;
  std::mutex mutex;
  Operation identity_load;     // the contact identity's load
  Operation recordings_check;  // the meeting recordings under the data folder
  // How long the application's teardown waits for them before it goes on
  // without them (logged); an operation not yet begun then never runs.
  std::chrono::milliseconds teardown_limit = std::chrono::seconds(5);
};
inline constexpr std::string_view kIdentityLoadEntry = "contact-identity";
inline constexpr std::string_view kRecordingsCheckEntry = "recordings";

// Hooks `operation` in as the contact identity's load or the recordings check.
void set_identity_load(surface::App& app, StartOperations::Operation operation);
void set_recordings_check(surface::App& app, StartOperations::Operation operation);

// QEV_CONFIG_DIR when set (taken as given), else "<XDG config home>/<identifier>".
tavro::support::Result<std::filesystem::path, std::string> settings_folder(
    surface::App& app, std::string_view identifier);
// QEV_DATA_DIR when set, else "<XDG data home>/<identifier>".
tavro::support::Result<std::filesystem::path, std::string> data_folder(surface::App& app,
                                                                       std::string_view identifier);

// "<XDG cache home>/<identifier>": the application's cache folder.
tavro::support::Result<std::filesystem::path, std::string> cache_folder(
    surface::App& app, std::string_view identifier);

// `identifier` is the application's reverse-domain identifier.
std::shared_ptr<surface::SurfaceModule> make_engine_bridge_module(std::string identifier);

// The personal room in `secrets` and the door switch in the settings store.
std::shared_ptr<calls::PersonalRoom> stored_personal_room(
    surface::App& app, std::shared_ptr<secret_store::Secrets> secrets);

}  // namespace qev::app::engine_bridge
