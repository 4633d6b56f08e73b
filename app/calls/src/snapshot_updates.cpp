// The call service's small snapshot changes and the join section.
#include "qev/app/calls/snapshot_updates.hpp"

#include <algorithm>
#include <utility>

#include "qev/app/surface/panel.hpp"
#include "qev/core/constants.hpp"
#include "qev/media/device_gate.hpp"

namespace qev::app::calls {

using forms::JoinState;
using forms::ParticipantState;
using forms::SignalingStatus;

namespace {

// The identifier of release builds; every other build opens links of the development scheme.
constexpr std::string_view kReleaseIdentifier = "app.qev.desktop";

// The pointer leads into s.roster itself, so use it within the same update callback and before
// anything adds or removes participants. An unknown peer_id gives null, which both callers test.
forms::ParticipantSnapshot* roster_record(AppSnapshot& s, std::string_view peer_id) {
  auto it = std::find_if(s.roster.begin(), s.roster.end(),
                         [&](const auto& p) { return p.id == peer_id; });
  return it == s.roster.end() ? nullptr : &*it;
}

// The caller passes the id it was working under. A result that comes in after me.id has changed,
// or once the join state is no longer InCall, fails this test and must not touch the roster.
bool in_expected_call(const AppSnapshot& s, std::string_view own_id) {
  return s.me.id == own_id && s.join.state == JoinState::InCall;
}

// The result can be null when no AppState is managed; the functions here that use it return early
// or skip their work in that case.
std::shared_ptr<AppState> app_state(surface::App& app) {
  return app.managed().get<AppState>();
}

}  // namespace

// The match is exact: "app.qev.desktop" gives the release scheme, while the same text with a
// suffix gives the development one. The link carries code.str(), whereas the snapshot shows the
// grouped() form of the same code.
std::string room_link_for(std::string_view app_identifier, const core::InviteCode& code) {
  return core::room_link(
      app_identifier == kReleaseIdentifier ? core::kLinkScheme : core::DEV_LINK_SCHEME, code.str());
}

// All fields change in one update, so no snapshot mixes the old call's view with the new join.
// Nothing is emitted here: the returned snapshot is the caller's to publish.
AppSnapshot begin_join_view(AppState& state, std::string generation_text,
                            const std::optional<core::InviteCode>& code,
                            std::string_view app_identifier) {
  return state.update([&](AppSnapshot& s) {
    s.call_generation = std::move(generation_text);
    s.recording_consent.reset();
    s.join.state = JoinState::Joining;
    s.join.error.reset();  // the key stays as it was
    // A join without a code clears both fields, so the code and link of an earlier room cannot
    // stay on view.
    s.join.code = code ? std::optional(code->grouped()) : std::nullopt;
    s.join.link = code ? std::optional(room_link_for(app_identifier, *code)) : std::nullopt;
    s.join.waiting_for.reset();
    s.join.door_challenge_pending = s.join.door_challenge_responding =
        s.join.door_challenge_failed = false;
    s.status.connection = forms::ConnectionKind::Connecting;
    s.door.incoming.reset();
  });
}

// waiting_for is overwritten each time, so passing nullopt clears a name set earlier.
// snapshot_set_adhoc_link is the variant that leaves the field alone.
AppSnapshot snapshot_set_invite_link(AppState& state, const core::InviteCode& code,
                                     std::string_view app_identifier,
                                     std::optional<std::string> waiting_for) {
  return state.update([&](AppSnapshot& s) {
    s.join.code = code.grouped();
    s.join.link = room_link_for(app_identifier, code);
    s.join.waiting_for = std::move(waiting_for);
  });
}

AppSnapshot snapshot_set_adhoc_link(AppState& state, const core::InviteCode& code,
                                    std::string_view app_identifier) {
  return state.update([&](AppSnapshot& s) {
    s.join.code = code.grouped();
    s.join.link = room_link_for(app_identifier, code);
  });
}

// A missing handle is a valid answer: nullopt gives enabled = false with loaded = true, which
// differs from an identity that has not been loaded yet.
AppSnapshot snapshot_set_call_identity(AppState& state, std::optional<std::string> handle) {
  return state.update([&](AppSnapshot& s) {
    s.identity.enabled = handle.has_value();
    s.identity.handle = std::move(handle);
    s.identity.loaded = true;
  });
}

AppSnapshot snapshot_update_permissions(AppState& state, forms::PermissionState microphone) {
  return state.update([&](AppSnapshot& s) { s.devices.permissions.microphone = microphone; });
}

AppSnapshot snapshot_set_calendar(AppState& state, forms::CalendarSnapshot calendar) {
  return state.update([&](AppSnapshot& s) { s.calendar = std::move(calendar); });
}

// Opening the reactions closes the chat in the same update, so the two are not shown open together
// by this step. Closing ignores the window argument and leaves both the stored window and the chat
// as they were.
AppSnapshot snapshot_set_reactions_open(AppState& state, bool open, forms::ReactionsWindow window) {
  return state.update([&](AppSnapshot& s) {
    s.reactions.open = open;
    if (!open) return;
    s.reactions.window = window;
    s.chat.open = false;
  });
}

AppSnapshot snapshot_close_reactions(AppState& state) {
  return state.update([](AppSnapshot& s) { s.reactions.open = false; });
}

// The result tells two things apart: applied means the request was allowed, changed means a flag
// took a new value. Repeating the current flags gives applied = true and changed = false; a
// refused request leaves both false.
FlagsUpdate set_door_challenge_flags_update(AppState& state, std::string_view own_id, bool pending,
                                            bool responding, bool failed) {
  FlagsUpdate out;
  out.snapshot = state.update([&](AppSnapshot& s) {
    if (s.me.id != own_id) return;
    // Clearing all three flags is allowed in any join state, so leftovers can be removed after the
    // call. Setting one needs a connected call with an empty roster: pending = true with one
    // participant present is refused.
    const bool clearing = !pending && !responding && !failed;
    const bool alone_connected = s.join.state == JoinState::InCall &&
                                 s.signaling.state == SignalingStatus::Connected &&
                                 s.roster.empty();
    if (!clearing && !alone_connected) return;
    out.applied = true;
    auto& j = s.join;
    // The comparison has to come before the three assignments below; after them it would find no
    // difference.
    out.changed = j.door_challenge_pending != pending ||
                  j.door_challenge_responding != responding || j.door_challenge_failed != failed;
    j.door_challenge_pending = pending;
    j.door_challenge_responding = responding;
    j.door_challenge_failed = failed;
  });
  return out;
}

// found reports that the participant was there, not that the flags were taken as given, because
// the two offer flags are masked below.
FoundUpdate set_contact_flags_update(AppState& state, std::string_view own_id,
                                     std::string_view peer_id, bool contact_available,
                                     bool requestable, bool pending) {
  FoundUpdate out;
  out.snapshot = state.update([&](AppSnapshot& s) {
    if (!in_expected_call(s, own_id)) return;
    auto* p = roster_record(s, peer_id);
    if (!p) return;
    out.found = true;
    // An offer flag is stored as true only while both the participant and the signaling are
    // connected. With requestable = true and a participant in another state,
    // door_offer_requestable becomes false, yet contact_available is kept as passed.
    const bool connected =
        p->state == ParticipantState::Connected && s.signaling.state == SignalingStatus::Connected;
    p->contact_available = contact_available;
    p->door_offer_requestable = requestable && connected;
    p->door_offer_pending = pending && connected;
  });
  return out;
}

// found stays false both for a call that is no longer the expected one and for a peer missing from
// the roster; the caller cannot tell which it was.
FoundUpdate set_door_challenge_pending_update(AppState& state, std::string_view own_id,
                                              std::string_view peer_id, bool pending) {
  FoundUpdate out;
  out.snapshot = state.update([&](AppSnapshot& s) {
    if (!in_expected_call(s, own_id)) return;
    if (auto* p = roster_record(s, peer_id)) {
      p->door_challenge_pending = pending;
      out.found = true;
    }
  });
  return out;
}

void set_join_error(surface::App& app, std::string text, std::string key) {
  auto state = app_state(app);
  if (!state) return;
  app.events().emit_snapshot(state->update([&](AppSnapshot& s) {
    s.join.error = std::move(text);
    s.join.error_code = std::move(key);
  }));
}

// The key is dropped along with the old text, so a key from an earlier error is never paired with
// this new message.
void set_join_error_text(surface::App& app, std::string text) {
  auto state = app_state(app);
  if (!state) return;
  app.events().emit_snapshot(state->update([&](AppSnapshot& s) {
    s.join.error = std::move(text);
    s.join.error_code.reset();
  }));
}

// An event goes out only if a flag changed, but the return value is applied. A repeated request
// therefore returns true without emitting anything.
bool set_door_challenge_flags(surface::App& app, std::string_view own_id, bool pending,
                              bool responding, bool failed) {
  auto state = app_state(app);
  if (!state) return false;
  auto r = set_door_challenge_flags_update(*state, own_id, pending, responding, failed);
  if (r.changed) app.events().emit_snapshot(r.snapshot);
  return r.applied;
}

void report_audio_shutdown_failure(surface::App& app) {
  if (auto state = app_state(app)) app.events().emit_snapshot(add_audio_shutdown_error(*state));
  if (media::real_devices_disabled(app.env())) return;
  // The user must learn at once that Qev has to be ended: bring the panel up.
  if (auto panel = app.managed().get<surface::PanelControl>(); panel && panel->show) {
    // The panel is shown from a task of its own, so a teardown that gets here with the call lock
    // held does not wait for it.
    app.runtime().spawn([panel] { static_cast<void>(panel->show()); });
  }
}

// Publishes the idle view at the end of a teardown, after first marking the frame sources as no
// longer live. Without an AppState it does nothing, not even the frame notices.
void reset_call_view(surface::App& app, const Calls& calls, const EndResult& end,
                     bool audio_release_failed) {
  auto state = app_state(app);
  if (!state) return;
  if (const auto& live = calls.frame_live()) {
    // The roster is read before reset_view_after_call runs, so the loop covers the participants as
    // the call left them. Each gets two notices besides the two roles without a peer id: a roster
    // of two makes six calls.
    const AppSnapshot before = state->snapshot();
    live(media::FrameRole{media::FrameKind::Camera, std::nullopt}, false);
    live(media::FrameRole{media::FrameKind::Screen, std::nullopt}, false);
    for (const auto& p : before.roster) {
      live(media::FrameRole{media::FrameKind::Camera, p.id}, false);
      live(media::FrameRole{media::FrameKind::Screen, p.id}, false);
    }
  }
  // The reset view is emitted first and a failed audio release is reported afterwards in a
  // snapshot of its own, on top of the reset state.
  app.events().emit_snapshot(reset_view_after_call(*state, end, audio_release_failed));
  if (audio_release_failed) report_audio_shutdown_failure(app);
}

// Every refusal carries the same text, whether a session exists, a start is under way, the state
// is absent, the join is not Idle or the popover policy is AfterPause. No lock is taken here, so
// the caller must keep call from changing meanwhile.
Outcome personal_link_available(surface::App& app, const CallState& call) {
  if (call.engine || call.starting) return tavro::support::Err(std::string(kPersonalLinkRefused));
  auto state = app_state(app);
  if (!state) return tavro::support::Err(std::string(kPersonalLinkRefused));
  const AppSnapshot s = state->snapshot();
  if (s.join.state != JoinState::Idle ||
      s.share.surface_policy.popover == forms::PopoverPolicy::AfterPause)
    return tavro::support::Err(std::string(kPersonalLinkRefused));
  return {};
}

}  // namespace qev::app::calls
