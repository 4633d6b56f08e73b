#pragma once
// The command side of the settings store: a settings save and what the
// running call must follow from it, the saves of the pill position and the
// door switches into state.json, and the commands `update_settings`,
// `set_turn_credential`, `defer_calendar_onboarding` and the curtain's. Every body runs on a
// runtime task, holds the store's lock for its whole run (store first, then the application state)
// and updates the snapshot only after a successful write.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/snapshot.hpp"
#include "qev/core/curtain_list.hpp"
#include "qev/core/local_state.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::engine_bridge {

inline constexpr std::string_view kSettingsNotLoaded = "Die Einstellungen sind noch nicht geladen.";
inline constexpr std::string_view kSettingsNotLocked =
    "Die Einstellungen konnten nicht gesperrt werden.";
inline constexpr std::string_view kSettingsServiceNotReady =
    "Der Einstellungsdienst ist noch nicht bereit.";
inline constexpr std::string_view kDoorSaveFailed =
    "Die Türeinstellungen konnten nicht gespeichert werden.";
inline constexpr std::string_view kSaveFailed =
    "Die Einstellungen konnten nicht gespeichert werden.";

inline constexpr std::string_view kSecretsNotLoaded = "Der Secret-Store ist noch nicht geladen.";
inline constexpr std::string_view kTurnSaveFailed =
    "Die Zugangsdaten konnten nicht gespeichert werden.";
inline constexpr std::size_t kTurnCredentialMaxBytes = 8192;

// Stores the TURN credential as the record "turn-credential" (an empty one
// deletes it) and overwrites the credential's bytes with zeros in every case.
// Blocking: the secret store may call the system's credential store.
tavro::support::Result<void, std::string> store_turn_credential(surface::App& app,
                                                                std::string& credential);

struct DeviceChange {
  std::string audio_in;
  std::string audio_out;
  std::optional<std::string> camera;
  bool operator==(const DeviceChange&) const = default;
};

// Compared with the snapshot's settings before the save.
struct SettingsChange {
  std::optional<std::string> display_name;  // "" when the name was removed
  std::optional<DeviceChange> devices;      // all three values when any changed
  bool operator==(const SettingsChange&) const = default;
};

SettingsChange settings_change(const core::Settings& before, const core::Settings& after);
// The excluded calendars (in order) or the calendar onboarding switch differ.
bool calendar_settings_changed(const core::Settings& before, const core::Settings& after);

// The snapshot after a settings save: the settings with the own name, the
// share's quality and the curtain section that follow them; returns the
// snapshot to emit.
state::AppSnapshot update_settings_snapshot(state::AppState& state, const core::Settings& settings);
// The same at start-up, with the door switches from the local state.
state::AppSnapshot init_settings_snapshot(state::AppState& state, const core::Settings& settings,
                                          const core::LocalState& local);

// Saves a patch, updates and emits the snapshot, asks for a calendar refresh
// when the calendar settings changed; the change for the running call, or the
// error text.
tavro::support::Result<SettingsChange, std::string> persist_settings(surface::App& app,
                                                                     const nlohmann::json& patch);
// The settings change of `update_settings`, `set_display_name` and the other
// settings commands: saved, and while the call service exists handed to the
// running call through the settings applier; only saved without one.
boost::asio::awaitable<tavro::support::Result<void, std::string>> apply_settings_patch(
    surface::App& app, nlohmann::json patch);

// Saves a patch and applies it to the running call as well (the camera
// settings flow of the device bridge, which registers it).
class SettingsApplier {
 public:
  virtual ~SettingsApplier() = default;
  // Takes the Calls lock itself (saves only without a call service).
  virtual boost::asio::awaitable<tavro::support::Result<void, std::string>> apply(
      nlohmann::json patch) = 0;
  // For a holder of the Calls lock: saves and hands the saved settings to the call.
  virtual tavro::support::Result<void, std::string> apply_in_call(calls::CallState& state,
                                                                  const nlohmann::json& patch) = 0;
};
inline constexpr std::string_view kIdentityOnlyBeforeACall =
    "Die Kontaktidentität kann nur vor einem Anruf geändert werden.";
inline constexpr std::string_view kOvidraNotSaved =
    "Die Ovidra-Einstellung konnte nicht gespeichert werden.";
// Postpones the Ovidra onboarding: profile.ovidra's `onboardingDeferred` set,
// its identity and contact identity handle kept; only outside a call.
tavro::support::Result<void, std::string> defer_ovidra_onboarding(surface::App& app);

struct PillPlacement {
  core::PillCorner corner = core::PillCorner::TopRight;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::optional<std::string> monitor;
};
// Writes the placement into state.json; the store's own text on failure.
tavro::support::Result<void, std::string> save_pill_position(surface::App& app,
                                                             const PillPlacement& placement);
// Writes the given door switches (the others kept) and updates the snapshot;
// one fixed text for every store failure.
tavro::support::Result<state::AppSnapshot, std::string> save_door_switches(
    surface::App& app, std::optional<bool> enabled, std::optional<bool> do_not_disturb);

inline constexpr std::string_view kCurtainDuringShare = "Beende zuerst die Bildschirmfreigabe.";
inline constexpr std::string_view kCurtainAppInvalid = "Die App-Kennung ist ungültig.";
inline constexpr std::size_t kCurtainAppIdMaxBytes = 512;

// The id of an application to add to the curtain: not blank (White_Space),
// at most 512 bytes, no C0 or C1 control character nor U+007F.
bool curtain_app_id_valid(std::string_view id);

// The body of `set_curtain_enabled`, `add_custom_app` and `remove_custom_app`:
// under the Calls lock (no call start in between), refused during a share,
// the whole curtain section saved as one patch.
boost::asio::awaitable<tavro::support::Result<void, std::string>> curtain_update(
    surface::App& app, std::optional<core::AppIdentity> add,
    std::optional<core::AppIdentity> remove, std::optional<bool> enabled);

void bind_settings_commands(surface::App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::engine_bridge
