#pragma once
// The call service's changes of the snapshot. Each runs under the
// application state's lock (`AppState::update`): apply the change, raise the
// revision by one (held at the largest value, raised even when nothing
// changed), return a copy; the caller emits it when the windows should see it.
#include <optional>
#include <string>
#include <string_view>

#include "qev/app/calls/calls.hpp"
#include "qev/app/calls/failures.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/core/invite.hpp"

namespace qev::app::calls {

using state::AppSnapshot;
using state::AppState;

// ---- the error board ----

// Replaces the entry with the same id (the others keep their order) at the end.
AppSnapshot upsert_error(AppState& state, forms::ErrorEntry entry);
// Sets ("control-toast", text) or, without a text, removes it.
AppSnapshot snapshot_update_control_toast(AppState& state, std::optional<std::string> text);
// Adds "audio:shutdown" unless it is there.
AppSnapshot add_audio_shutdown_error(AppState& state);
// The snapshot after a call or a failed call attempt: a fresh one that keeps
// the revision, version, settings, shell, devices, door, contacts, identity,
// calendar and meeting recordings, with the end in `join`, `me` back to the
// profile's name alone, and only the "audio:shutdown" (when it was there or
// the release failed) and "control:release" entries left on the board.
AppSnapshot reset_view_after_call(AppState& state, const EndResult& end, bool audio_release_failed);
// The reset alone, on a snapshot.
void reset_after_call(AppSnapshot& snapshot);

// ---- the join section and the call's own sections ----

// The room link of a code for this application identifier (the product's
// scheme for the release identifier, the development scheme otherwise).
std::string room_link_for(std::string_view app_identifier, const core::InviteCode& code);

AppSnapshot begin_join_view(AppState& state, std::string generation_text,
                            const std::optional<core::InviteCode>& code,
                            std::string_view app_identifier);
AppSnapshot snapshot_set_invite_link(AppState& state, const core::InviteCode& code,
                                     std::string_view app_identifier,
                                     std::optional<std::string> waiting_for);
AppSnapshot snapshot_set_adhoc_link(AppState& state, const core::InviteCode& code,
                                    std::string_view app_identifier);
AppSnapshot snapshot_set_call_identity(AppState& state, std::optional<std::string> handle);
AppSnapshot snapshot_update_permissions(AppState& state, forms::PermissionState microphone);
AppSnapshot snapshot_set_calendar(AppState& state, forms::CalendarSnapshot calendar);
AppSnapshot snapshot_set_reactions_open(AppState& state, bool open, forms::ReactionsWindow window);
AppSnapshot snapshot_close_reactions(AppState& state);

struct FlagsUpdate {
  AppSnapshot snapshot;
  bool applied = false;
  bool changed = false;
};
// The waiting-door challenge flags of `join`, for the own participant only:
// clearing all three always applies; setting one only in a connected call
// with nobody else in it.
FlagsUpdate set_door_challenge_flags_update(AppState& state, std::string_view own_id, bool pending,
                                            bool responding, bool failed);
struct FoundUpdate {
  AppSnapshot snapshot;
  bool found = false;
};
// A roster record's contact flags, in the expected running call; the offer
// flags hold only while the record and the signaling are connected.
FoundUpdate set_contact_flags_update(AppState& state, std::string_view own_id,
                                     std::string_view peer_id, bool contact_available,
                                     bool requestable, bool pending);
FoundUpdate set_door_challenge_pending_update(AppState& state, std::string_view own_id,
                                              std::string_view peer_id, bool pending);

// ---- with emission (the application handle) ----

// `join` `error` and `errorCode`, emitted.
void set_join_error(surface::App& app, std::string text, std::string key);
void set_join_error_text(surface::App& app, std::string text);
// The door-challenge flags; emits only when one changed; answers whether they applied.
bool set_door_challenge_flags(surface::App& app, std::string_view own_id, bool pending,
                              bool responding, bool failed);
// The "audio:shutdown" entry (once), emitted; then the panel is shown unless
// real devices are switched off.
void report_audio_shutdown_failure(surface::App& app);
// The end of a call or call attempt in the snapshot: the frame sources of the
// call marked not live, the reset, the emission, the audio-shutdown report.
void reset_call_view(surface::App& app, const Calls& calls, const EndResult& end,
                     bool audio_release_failed);
inline constexpr std::string_view kPersonalLinkRefused =
    "Der persönliche Link ist nur in der freien Startansicht verfügbar.";
// Nothing, or kPersonalLinkRefused when the start view is not free.
Outcome personal_link_available(surface::App& app, const CallState& state);

}  // namespace qev::app::calls
