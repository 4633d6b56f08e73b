#pragma once
// The audio route fallback after an inventory listing: a stored microphone or
// speaker that the machine no longer offers becomes the system default, only
// in the free start view and never during a call.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/app/devices/audio_route_worker.hpp"
#include "qev/app/surface/app_state.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::devices {

inline constexpr std::string_view kPersistErrorId = "audio:persist";
inline constexpr std::string_view kPersistErrorText =
    "Die Audioauswahl konnte nicht gespeichert werden.";

using SnapshotEmit = std::function<void(const state::AppSnapshot&)>;
// Writes a settings patch and updates the snapshot's settings (the settings
// service's save); the store's text on failure.
using SettingsSave =
    std::function<tavro::support::Result<void, std::string>(const nlohmann::json&)>;

// Keeps exactly one `audio:persist` entry (true) or none (false); emits only
// when the board changed.
void set_audio_persist_error(state::AppState& app, bool failed, const SnapshotEmit& emit);

// One fallback pass; the caller holds the call service's lock and passes
// whether it holds or starts a call.
void run_audio_route_fallback(state::AppState& app, bool call_running,
                              const std::vector<std::string>& ids_in,
                              const std::vector<std::string>& ids_out, const SettingsSave& save,
                              const SnapshotEmit& emit);

// The task: under the call service's lock from the first look to the save.
boost::asio::awaitable<void> audio_route_fallback_task(std::shared_ptr<calls::Calls> calls,
                                                       std::shared_ptr<state::AppState> app,
                                                       std::vector<std::string> ids_in,
                                                       std::vector<std::string> ids_out,
                                                       SettingsSave save, SnapshotEmit emit);

}  // namespace qev::app::devices

namespace qev::app::devices {

inline constexpr std::string_view kAudioStartErrorText =
    "Audiogeräte konnten nicht gestartet werden. Bitte erneut versuchen.";

// The save of a call's applied choices: the saved device settings, or the
// store's text.
using DeviceSave =
    std::function<tavro::support::Result<core::DeviceSettings, std::string>(const nlohmann::json&)>;

// What an outcome of the call's audio worker changes in the settings and the
// snapshot: the choices that differ from the stored ones are saved, the lists
// follow the worker's, and the per-direction errors follow its report.
void persist_audio_selection(state::AppState& app, const AudioSwitchOutcome& outcome,
                             const DeviceSave& save, const SnapshotEmit& emit);

}  // namespace qev::app::devices
