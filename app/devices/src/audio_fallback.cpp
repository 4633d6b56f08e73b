/*
 * Stores audio device choices and shows a failed save as an entry on the snapshot's error board.
 * Choices reach it in two ways: as a fallback when a stored device has gone missing outside a
 * call, and as the outcome of a switch. Both build a partial JSON patch with just the directions
 * that differ, hand it to a save callback, then change the snapshot through update and emit the
 * copy that update returns.
 */
#include "qev/app/devices/audio_fallback.hpp"

#include "qev/app/devices/audio_inventory.hpp"
#include "qev/app/devices/audio_selection.hpp"
#include "qev/log/log.hpp"

namespace qev::app::devices {

// Erasing before pushing keeps at most one entry with this id. Clearing an error that was not
// there leaves changed false and emits nothing, while a repeated failure emits again.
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
  // Stored settings are left alone during a call or outside the idle start view.
  if (call_running || !free_start_view(s)) return;
  const auto patch = audio_route_fallback_patch(
      s.settings.devices.audio_in, s.settings.devices.audio_out, ids_in, ids_out, s.devices);
  if (patch.empty()) return;
  nlohmann::json devices = nlohmann::json::object();
  if (patch.audio_in) devices["audioIn"] = *patch.audio_in;
  if (patch.audio_out) devices["audioOut"] = *patch.audio_out;
  // A missing save callback counts as a failed save, so the error entry still appears.
  const auto saved = save ? save(nlohmann::json{{"devices", devices}})
                          : tavro::support::Result<void, std::string>(
                                tavro::support::err(std::string("no settings store")));
  if (!saved) {
    QEV_WARN(kInventoryTarget).msg("could not persist missing audio route fallback");
  }
  set_audio_persist_error(app, !saved, emit);
}

// Strings, pointers and callbacks are taken by value because the coroutine frame must own them
// across the wait for the lock. The guard lives until the coroutine ends, so the call state read
// below and the save happen under one hold of the calls lock.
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

namespace qev::app::devices {

namespace {

// An existing entry with this id is replaced and moves to the end of the board.
void replace_error(forms::ErrorBoard& errors, std::string_view id, std::string text) {
  std::erase_if(errors, [&](const forms::ErrorEntry& e) { return e.id == id; });
  errors.push_back({std::string(id), forms::ErrorClass::Feature, forms::ErrorArea::Audio,
                    std::move(text), std::nullopt});
}

std::string_view direction_key(AudioDirection d) {
  return d == AudioDirection::Input ? "audio:input" : "audio:output";
}

std::vector<forms::DeviceEntry> entries(const std::vector<AudioChoice>& choices) {
  std::vector<forms::DeviceEntry> out;
  for (const auto& c : choices) out.push_back({c.id, c.label, true});
  return out;
}

}  // namespace

void persist_audio_selection(state::AppState& app, const AudioSwitchOutcome& outcome,
                             const DeviceSave& save, const SnapshotEmit& emit) {
  using K = AudioSwitchOutcome::Kind;
  if (outcome.kind == K::StartFailed) {
    auto copy = app.update([](state::AppSnapshot& s) {
      replace_error(s.errors, "feature:audio", std::string(kAudioStartErrorText));
    });
    if (emit) emit(copy);
    return;
  }
  // Inactive outcomes store nothing and emit nothing.
  if (outcome.kind != K::Applied) return;
  const auto stored = app.snapshot().settings.devices;
  nlohmann::json devices = nlohmann::json::object();
  // Just the differences are sent. With "a" and "b" stored and "a" and "c" selected, the patch is
  // {"devices":{"audioOut":"c"}}; with no difference, save is not called at all.
  if (outcome.input.selected != stored.audio_in) devices["audioIn"] = outcome.input.selected;
  if (outcome.output.selected != stored.audio_out) devices["audioOut"] = outcome.output.selected;
  std::optional<core::DeviceSettings> saved;
  std::optional<std::string> failure;
  if (!devices.empty()) {
    auto result = save ? save(nlohmann::json{{"devices", devices}})
                       : tavro::support::Result<core::DeviceSettings, std::string>(
                             tavro::support::err(std::string(kPersistErrorText)));
    if (result)
      saved = std::move(*result);
    else
      failure = result.error();
  }
  auto copy = app.update([&](state::AppSnapshot& s) {
    s.devices.audio_in = entries(outcome.input.choices);
    s.devices.audio_out = entries(outcome.output.choices);
    // The snapshot takes the settings that save returned, not the requested ones, and keeps its
    // old ones if the save failed.
    if (saved) s.settings.devices = *saved;
    if (failure)
      replace_error(s.errors, kPersistErrorId, *failure);
    else
      std::erase_if(s.errors, [](const forms::ErrorEntry& e) { return e.id == kPersistErrorId; });
    // Switched directions clear their errors before issues are added, so a direction found in both
    // lists ends up with its error showing. One switched direction is enough to clear the general
    // start error.
    for (auto d : outcome.report.switched)
      std::erase_if(s.errors, [&](const forms::ErrorEntry& e) {
        return e.id == direction_key(d) || e.id == "feature:audio";
      });
    for (const auto& issue : outcome.report.issues)
      replace_error(s.errors, direction_key(issue.direction), issue.text);
  });
  if (emit) emit(copy);
}

}  // namespace qev::app::devices
