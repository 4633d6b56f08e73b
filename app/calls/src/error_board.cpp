// The `errors` list and the snapshot after a call.
#include <algorithm>
#include <utility>

#include "qev/app/calls/snapshot_updates.hpp"

namespace qev::app::calls {

using forms::ErrorArea;
using forms::ErrorClass;
using forms::ErrorEntry;

namespace {

bool has_entry(const forms::ErrorBoard& errors, std::string_view id) {
  return std::any_of(errors.begin(), errors.end(), [&](const ErrorEntry& e) { return e.id == id; });
}

ErrorEntry audio_shutdown_entry() {
  ErrorEntry e;
  e.id = std::string(kAudioShutdownId);
  e.text = std::string(kAudioShutdownText);
  e.error_class = ErrorClass::Feature;
  e.area = ErrorArea::Audio;
  return e;
}

void erase_id(forms::ErrorBoard& errors, std::string_view id) {
  std::erase_if(errors, [&](const ErrorEntry& e) { return e.id == id; });
}

}  // namespace

// Replaces by id, so an id appears once, and a renewed entry moves to the end: updating A in [A,
// B] gives [B, A]. The erase must come first, while `entry.id` has not been moved away.
AppSnapshot upsert_error(AppState& state, ErrorEntry entry) {
  return state.update([&](AppSnapshot& s) {
    erase_id(s.errors, entry.id);
    s.errors.push_back(std::move(entry));
  });
}

AppSnapshot snapshot_update_control_toast(AppState& state, std::optional<std::string> text) {
  return state.update([&](AppSnapshot& s) {
    erase_id(s.errors, kControlToastId);
    if (!text) return;
    ErrorEntry e;
    e.id = std::string(kControlToastId);
    e.text = std::move(*text);
    e.error_class = ErrorClass::Feature;
    e.area = ErrorArea::App;
    s.errors.push_back(std::move(e));
  });
}

// Unlike `upsert_error`, an existing entry keeps its place, and a repeated failure changes nothing
// in the list.
AppSnapshot add_audio_shutdown_error(AppState& state) {
  return state.update([](AppSnapshot& s) {
    if (!has_entry(s.errors, kAudioShutdownId)) s.errors.push_back(audio_shutdown_entry());
  });
}

void reset_after_call(AppSnapshot& s) {
  // Starts from a fresh snapshot and carries over only what is named here. A new snapshot field is
  // reset after each call unless it is added to this list. Keeping `revision` matters because
  // readers such as the door's sync drop snapshots with a lower one.
  AppSnapshot fresh = AppSnapshot::make(std::move(s.settings), std::move(s.app_version), s.shell);
  fresh.revision = s.revision;
  fresh.devices = std::move(s.devices);
  fresh.door = std::move(s.door);
  fresh.contacts = std::move(s.contacts);
  fresh.identity = std::move(s.identity);
  fresh.calendar = std::move(s.calendar);
  fresh.meeting_recordings = std::move(s.meeting_recordings);
  // No call owns these: an offered update, the curtain and the contact chats stay.
  fresh.updates = std::move(s.updates);
  fresh.curtain = std::move(s.curtain);
  fresh.contact_chats = std::move(s.contact_chats);
  s = std::move(fresh);
}

AppSnapshot reset_view_after_call(AppState& state, const EndResult& end,
                                  bool audio_release_failed) {
  return state.update([&](AppSnapshot& s) {
    // Both lookups must run before the reset, which does not carry the error list over. The
    // release entry is copied for the same reason.
    const bool had_shutdown = has_entry(s.errors, kAudioShutdownId);
    std::optional<ErrorEntry> release;
    for (const auto& e : s.errors) {
      if (e.id == kControlReleaseId) {
        release = e;
        break;
      }
    }
    reset_after_call(s);
    // Written after the reset, which would otherwise wipe it.
    s.join.error = end.text;
    s.join.error_code = end.key;
    // One entry is added even if both conditions hold.
    if (had_shutdown || audio_release_failed) s.errors.push_back(audio_shutdown_entry());
    if (release) s.errors.push_back(std::move(*release));
  });
}

}  // namespace qev::app::calls
