/*
 * Takes one call's session events off a queue and turns them into changes of the call state and
 * the published snapshot. A detached task pops an event at a time and awaits the pump, which takes
 * the calls lock, stops when the call generation has moved on, and branches by event type. The
 * handlers share CallState, so they rely on that lock being held. Door challenges carry deadlines,
 * and detached timers retake the lock and check that their challenge is still the current one
 * before clearing it. Recording events go through a round tracker whose result number selects what
 * the recorders do.
 */
#include "qev/app/calls/event_pump.hpp"
#include "qev/app/calls/transfer_list.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/conversions.hpp"
#include "qev/app/calls/failures.hpp"
#include "qev/app/calls/session_view.hpp"
#include "qev/app/calls/snapshot_updates.hpp"
#include "qev/app/calls/teardown.hpp"
#include "qev/app/surface/chat_update.hpp"
#include "qev/engine/chat_module.hpp"
#include "qev/engine/files_module.hpp"
#include "qev/forms/events.hpp"

namespace qev::app::calls {

using namespace std::chrono_literals;

namespace {

// The value of signaling_view at which door challenges may be kept; at other values on_view drops
// the pending ones.
constexpr std::uint8_t kJoined = 3;
// Counts from the arrival of a challenge. The same length is used as the pause after two peers
// collide while the user waits alone.
constexpr auto kChallengeLife = 120s;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void emit(surface::App& app, const state::AppSnapshot& s) {
  app.events().emit_snapshot(s);
}

// The result may be null, so callers test it before they touch the snapshot.
std::shared_ptr<state::AppState> app_state(surface::App& app) {
  return app.managed().get<state::AppState>();
}

// A1: the session's view of the call.
void on_view(Calls& calls, CallState& state, surface::App& app,
             const std::shared_ptr<const engine::SessionView>& view_ptr) {
  if (!view_ptr) return;
  const engine::SessionView& view = *view_ptr;
  // Views must be strictly newer: with last_view at 7, a view with revision 7 or 5 is dropped and
  // 8 is applied. This keeps a late view from undoing newer state.
  if (view.revision <= state.last_view) return;
  if (state.recorders) state.recorders->note_participants(view);
  // Auto mode's signal: the local participant speaks and is not muted.
  if (state.media.camera_speaking) state.media.camera_speaking(view.speaking && !view.muted);

  // This is a different test from peer_link_ready: it ignores control_open and wants link_state 0
  // or 1. A verified peer at link_state 2 with an open control channel therefore has a contact
  // entry but does not count as remote audio.
  const bool present = std::any_of(view.participants.begin(), view.participants.end(),
                                   [](const engine::ParticipantView& p) {
                                     return p.verified && !p.departing && p.link_state <= 1;
                                   });
  if (present != state.remote_audio_present) {
    state.remote_audio_present = present;
    // The flag above is updated either way, but the audio worker hears of the change only while no
    // lease is held.
    if (state.ovidra_leases.empty() && state.audio) state.audio->remote_audio(present);
  }

  // The contact map: one entry per ready link; a door link that arrived in the call survives.
  std::map<std::string, PeerContact> peers;
  for (const auto& p : view.participants) {
    if (!peer_link_ready(p)) continue;
    PeerContact c;
    c.identity = p.card_contact;
    c.ovidra_seed = p.ovidra_identity;
    c.stored = p.contact_known;
    // The map is rebuilt from the view, so a door link stored by on_door_offer has to be carried
    // over by hand. It is kept only if the card contact is unchanged and is also the identity the
    // link was stored with; otherwise the link from the view, if there is one, takes its place.
    auto old = state.contacts.peers.find(p.id);
    if (old != state.contacts.peers.end() && old->second.door_link && p.card_contact &&
        old->second.identity == p.card_contact && old->second.door_link->first == *p.card_contact)
      c.door_link = old->second.door_link;
    else if (p.door_challenge)
      c.door_link = p.door_challenge;
    peers.emplace(p.id, std::move(c));
  }
  // From here on the map holds just the peers of this view with a ready link. The pruning below
  // tests membership in it and so must come after this line.
  state.contacts.peers = std::move(peers);

  const auto now = calls.clock().now();
  // Once the pause is over it is cleared first, so retry_pending below means a pause that is still
  // running.
  if (state.challenge_retry_after && *state.challenge_retry_after <= now)
    state.challenge_retry_after.reset();
  const bool retry_pending = state.challenge_retry_after.has_value();
  // A waiting challenge makes sense only while joined and alone. It goes when signaling leaves
  // kJoined, when a participant appears, at its deadline, or while a retry pause runs.
  if (state.waiting_challenge && (view.signaling_view != kJoined || !view.participants.empty() ||
                                  state.waiting_challenge->deadline <= now || retry_pending)) {
    const bool expired = state.waiting_challenge->deadline <= now;
    state.waiting_challenge.reset();
    // Expiry or a running pause counts as a failure. If someone simply joins in time, both are
    // false and the flag is cleared.
    state.waiting_challenge_failed = expired ? true : retry_pending;
  }
  JoinFlags flags;
  flags.pending = state.waiting_challenge.has_value();
  flags.responding = flags.pending && state.waiting_challenge->responding;
  // The stored failure is shown only while joined with no participants, so it disappears from the
  // snapshot as soon as someone is in the room.
  flags.failed =
      state.waiting_challenge_failed && view.signaling_view == kJoined && view.participants.empty();

  const auto steady_now = now;
  // A deadline equal to now already counts as expired. Leaving the joined state empties both maps,
  // whatever the deadlines say.
  auto prune = [&](std::map<std::string, DoorLinkRequest>& requests) {
    std::erase_if(requests, [&](const auto& entry) {
      return view.signaling_view != kJoined || entry.second.deadline <= steady_now ||
             !state.contacts.peers.contains(entry.first);
    });
  };
  prune(state.contacts.incoming);
  prune(state.contacts.outgoing);
  // The keys here are pairs of peer and request number, so the peer is the first half of the key.
  std::erase_if(state.contacts.answered, [&](const auto& entry) {
    return view.signaling_view != kJoined || !state.contacts.peers.contains(entry.first.first);
  });
  std::erase_if(state.contacts.save_on_arrival,
                [&](const std::string& id) { return !state.contacts.peers.contains(id); });
  // Set before the app state is looked up, so the revision counts as handled even when there is no
  // snapshot to update.
  state.last_view = view.revision;

  auto app_state_ptr = app_state(app);
  if (!app_state_ptr) return;
  // Copied before the view is applied, because the comparison below needs to know who was in the
  // roster until now.
  const auto old_roster = app_state_ptr->snapshot().roster;
  auto s = apply_session_view(
      *app_state_ptr, ViewContext{view, state.awaited_identity, state.contacts, flags, steady_now});
  // Participants who left get both their frame roles switched off, since the loop over the new
  // roster no longer reaches them. For those who stay, the camera role follows the roster's flag,
  // and the screen role is left as it is.
  if (const auto& live = calls.frame_live()) {
    for (const auto& gone : old_roster) {
      const bool kept = std::any_of(s.roster.begin(), s.roster.end(),
                                    [&](const auto& r) { return r.id == gone.id; });
      if (kept) continue;
      live(media::FrameRole{media::FrameKind::Camera, gone.id}, false);
      live(media::FrameRole{media::FrameKind::Screen, gone.id}, false);
    }
    for (const auto& r : s.roster) live(media::FrameRole{media::FrameKind::Camera, r.id}, r.camera);
  }
  emit(app, s);
}

// A3 without an audio worker: a stream is refused so its sender lets go.
void refuse_sources(const engine::ev::AudioSources& e) {
  if (!e.stop) return;
  std::uint8_t expected = 0;
  // The exchange succeeds only from 0, so a stop value that was set earlier stays in place.
  e.stop->compare_exchange_strong(expected, 2);
}

// A5: a door challenge, in the call or while waiting alone in the room.
void on_door_challenge(std::shared_ptr<Calls> calls, CallState& state, surface::App& app,
                       std::uint64_t generation, const std::string& peer, std::uint64_t request) {
  auto st = app_state(app);
  if (!st) return;
  const auto s = st->snapshot();
  const auto now = calls->clock().now();
  const bool connected = s.signaling.state == forms::SignalingState::Connected;
  const std::string own_id = s.me.id;
  // First case: the peer has a ready link in this call, so the challenge is kept per peer and
  // shown on that contact.
  if (state.contacts.peers.contains(peer) && connected) {
    auto& incoming = state.contacts.incoming;
    auto it = incoming.find(peer);
    // A repeat of the same request keeps its first deadline, while a new number starts a fresh
    // one. A request that arrives at second 0 ends at 120 even if it is repeated at 50; a
    // different request at 50 ends at 170.
    const auto deadline = it != incoming.end() && it->second.request == request
                              ? it->second.deadline
                              : now + kChallengeLife;
    const DoorLinkRequest entry{request, deadline};
    incoming[peer] = entry;
    auto flagged = set_door_challenge_pending_update(*st, own_id, peer, true);
    // If the snapshot update did not find the contact, or the kept deadline has passed, the entry
    // is taken out again, so that no challenge is stored without being shown and without a timer.
    if (deadline > now && flagged.found) {
      emit(app, flagged.snapshot);
      spawn_contact_challenge_expiry(calls, app, generation, peer, entry, own_id);
    } else if (incoming[peer] == entry) {
      incoming.erase(peer);
    }
    return;
  }
  // Second case: the user is in a room, connected, with an empty roster. A known peer without a
  // connected signaling state also ends here and is ignored.
  if (!connected || s.join.state == forms::JoinState::Idle || !s.roster.empty()) return;
  // A challenge past its deadline may still be stored if its timer has not run yet. It is cleared
  // here so that it does not count as a collision with the new one.
  if (state.waiting_challenge && state.waiting_challenge->deadline <= now) {
    state.waiting_challenge.reset();
    state.waiting_challenge_failed = false;
  }
  // During the pause after a collision, challenges are ignored whoever sends them.
  if (state.challenge_retry_after && *state.challenge_retry_after > now) return;
  // A repeat of the stored request returns here, so it can neither extend the deadline nor start a
  // second timer.
  if (waiting_challenge_matches(state.waiting_challenge, peer, request)) return;
  // The slot is free, or the same peer sends a new request number, which replaces the old one and
  // gets a full lifetime.
  if (!state.waiting_challenge || state.waiting_challenge->peer == peer) {
    state.waiting_challenge = WaitingDoorChallenge{peer, now + kChallengeLife, request, false};
    state.challenge_retry_after.reset();
    state.waiting_challenge_failed = false;
    // While still joining, the flags are not written here; on_view derives them from
    // waiting_challenge with the next applied view. In other states a refused update drops the
    // challenge again, because it could not be shown.
    if (s.join.state != forms::JoinState::Joining &&
        !set_door_challenge_flags(app, own_id, true, false, false)) {
      state.waiting_challenge.reset();
      return;
    }
    spawn_waiting_challenge_expiry(calls, app, generation, *state.waiting_challenge, own_id);
    return;
  }
  // Two different peers now ask at the same time, and neither is kept. If A is waiting and B asks
  // at second 30, A is dropped as well and new challenges are ignored until second 150.
  state.waiting_challenge.reset();
  state.challenge_retry_after = now + kChallengeLife;
  state.waiting_challenge_failed = true;
  set_door_challenge_flags(app, own_id, false, false, true);
}

// A6: an outcome of a door challenge. `kind` 0 failed, 1 answered, 2 answer failed.
void on_challenge_outcome(CallState& state, surface::App& app, const std::string& peer,
                          std::uint64_t request, int kind) {
  bool removed = false;
  if (auto it = state.contacts.incoming.find(peer);
      it != state.contacts.incoming.end() && it->second.request == request) {
    // Compared by request number, so the outcome of an older request leaves a newer one from the
    // same peer alone.
    state.contacts.incoming.erase(it);
    removed = true;
  }
  state.contacts.answered.erase({peer, request});
  // A plain failure (0) ends the waiting challenge in whatever state it is. The two answer
  // outcomes apply only once an answer was under way, which is what responding records.
  const bool matched = waiting_challenge_matches(state.waiting_challenge, peer, request) &&
                       (kind == 0 || state.waiting_challenge->responding);
  auto st = app_state(app);
  const std::string own_id = st ? st->snapshot().me.id : std::string();
  if (matched) {
    state.waiting_challenge.reset();
    // Only an answered challenge (1) counts as success; 0 and 2 leave the failed flag set.
    state.waiting_challenge_failed = kind != 1;
    set_door_challenge_flags(app, own_id, false, false, kind != 1);
  }
  if (removed && st)
    emit(app, set_door_challenge_pending_update(*st, own_id, peer, false).snapshot);
}

// A door link that answers an own request (`offer`), or the end of that
// request without one. Anything for another request number is dropped.
void on_door_offer(Calls& calls, CallState& state, surface::App& app, const std::string& peer,
                   std::uint64_t request, const std::string* offer) {
  auto it = state.contacts.outgoing.find(peer);
  if (it == state.contacts.outgoing.end() || it->second.request != request) return;
  const bool live = it->second.deadline > calls.clock().now();
  // The request is used up before the other checks, so a second offer with the same number finds
  // nothing and is dropped.
  state.contacts.outgoing.erase(it);
  auto st = app_state(app);
  if (!st) return;
  const auto s = st->snapshot();
  auto entry = state.contacts.peers.find(peer);
  PeerContact* contact = entry == state.contacts.peers.end() ? nullptr : &entry->second;
  // The wish to save is removed whether or not the offer is accepted, so it cannot carry over to a
  // later request.
  const bool save = state.contacts.save_on_arrival.erase(peer) > 0;
  // The link is accepted only in time, in a connected call, from a peer the roster shows as
  // connected, and with a known identity that has neither a link nor a stored contact yet. If one
  // of these fails, the code still goes on to refresh the flags.
  if (offer && contact && live && s.join.state == forms::JoinState::InCall &&
      s.signaling.state == forms::SignalingState::Connected &&
      std::any_of(s.roster.begin(), s.roster.end(),
                  [&](const auto& r) {
                    return r.id == peer && r.state == forms::ParticipantState::Connected;
                  }) &&
      contact->identity && !contact->door_link && !contact->stored) {
    // The identity is stored next to the link, so on_view can later tell whether the link still
    // belongs to the peer's current card.
    contact->door_link = std::pair(*contact->identity, *offer);
    if (save && calls.deps().save_agreed_contact)
      calls.deps().save_agreed_contact(app, s.me.id, peer);
  }
  // Computed after the link may have been set. With an accepted offer the contact is available and
  // not requestable; after a missing or late one, a peer with an identity, no link and no stored
  // contact can be asked again.
  const bool available = contact && contact->door_link && !contact->stored;
  const bool requestable = contact && contact->identity && !contact->door_link && !contact->stored;
  emit(app, set_contact_flags_update(*st, s.me.id, peer, available, requestable, false).snapshot);
}

// The snapshot's consent section for a state change of the session's round.
void publish_consent(surface::App& app, const engine::ev::RecordingState& e) {
  auto st = app_state(app);
  if (!st) return;
  // Works on the existing section if there is one, so fields not set here, such as the initiator's
  // name from the request, survive the state change.
  emit(app, st->update([&](state::AppSnapshot& s) {
    forms::RecordingConsentSnapshot c =
        s.recording_consent.value_or(forms::RecordingConsentSnapshot{});
    const std::uint8_t phase = e.phase;
    // Phases 0 to 2 are the stop reasons themselves and are cast directly.
    if (phase <= 2) {
      c.state = forms::RecordingConsentState::Stopped;
      c.stop_reason = static_cast<forms::RecordingStopReason>(phase);
    } else {
      // Phases from 3 up are shifted to start at 0 and capped at 3: phase 4 gives 1, phase 6 gives
      // 3, and phase 9 gives 3 too.
      c.state = static_cast<forms::RecordingConsentState>(std::min<std::uint8_t>(phase - 3, 3));
      c.stop_reason.reset();
    }
    // Phase 3 has no round to name, so the identifier is cleared.
    c.round = phase == 3 ? std::nullopt : std::optional(e.round.to_string());
    c.consenters = e.consenters;
    // An event without a requester stands for a round of one's own.
    c.mine = !e.requester.has_value();
    s.recording_consent = std::move(c);
  }));
}

// The round's identifier is seen for the last time: the transcription
// stops, and the media sink and the recorders let go of the round. This runs
// for every round, the ones that others started too.
void recording_id_seen(CallState& state, const proto::Uuid& round) {
  if (state.transcription) state.transcription->stop(nullptr);
  if (state.parts.media_sink_round_ended) state.parts.media_sink_round_ended(round);
  if (state.recorders) state.recorders->round_ended(round);
}

// A8: the consent round's progress and the meeting recording.
boost::asio::awaitable<void> on_recording_state(Calls& calls, CallState& state, surface::App& app,
                                                std::uint64_t generation,
                                                const engine::ev::RecordingState& e) {
  auto st = app_state(app);
  // The generation is also compared with the one in the snapshot, which stores it as text, so an
  // event is not written into the snapshot of another call.
  if (!st || st->snapshot().call_generation != std::to_string(generation)) co_return;
  // The tracker decides what is new: 0 is dropped, 1 is only published, 2 starts or resumes, 3
  // pauses and 4 ends the round.
  const auto result = state.consent.advance(e.round, e.phase);
  if (result == 0) co_return;
  // Recording starts only for a round of one's own. Awaiting it first means the snapshot changes
  // after start_round has returned.
  if (result == 2 && !e.requester && state.recorders)
    co_await state.recorders->start_round(generation, e.round, e.consenters,
                                          call_data_dir(app.env()));
  if (result == 3) {
    if (state.recorders) state.recorders->pause_round(generation, e.round);
    if (state.transcription) state.transcription->stop(nullptr);
  }
  if (result == 4) recording_id_seen(state, e.round);
  publish_consent(app, e);
}

// A10: true when the event goes on to the other consumers.
boost::asio::awaitable<bool> on_share(CallState& state, const engine::ev::Share& e) {
  if (const auto* ended = dynamic_cast<const ShareEnded*>(e.event.get())) {
    // The end of a share that is not the current one returns false, and the pump is then done with
    // the event.
    if (state.current_share != ended->share_id) co_return false;
    // The exchange empties the member before the call is awaited, so the stop function cannot be
    // taken and run a second time.
    if (auto stop = std::exchange(state.parts.stop_share, nullptr)) co_await stop();
    state.current_share.reset();
    if (ended->capture_ended && state.engine)
      state.engine->send(
          engine::cmd::Share{engine::share::Other{std::make_shared<ShareLocalEnd>(3)}});
    co_return true;
  }
  if (const auto* rate = dynamic_cast<const ShareFrameRate*>(e.event.get())) {
    // Kept within 1 to 30: a rate of 0 becomes 1 and 60 becomes 30. Share and recorders get the
    // same value.
    const std::uint32_t fps = std::clamp<std::uint32_t>(rate->fps, 1, 30);
    if (state.parts.share_frame_rate) state.parts.share_frame_rate(fps);
    if (state.recorders) state.recorders->set_frame_rate(fps);
  }
  co_return true;
}

// The chat module's state as the in-call chat section.
void apply_chat(CallState& state, surface::App& app, const engine::ev::Chat& e) {
  const auto* event = dynamic_cast<const engine::ChatEvent*>(e.event.get());
  const auto* chat = event ? std::get_if<engine::ChatEvent::State>(&event->value) : nullptr;
  auto st = app_state(app);
  if (!chat || !st) return;
  const std::string own_id = state.engine ? state.engine->participant_id() : std::string();
  state::EngineChatState engine_chat;
  engine_chat.messages.reserve(chat->view.rows.size());
  for (const auto& row : chat->view.rows) {
    // A row without a sender is the user's own, just like one that carries the own participant id.
    const bool mine = !row.sender || *row.sender == own_id;
    engine_chat.messages.push_back(state::EngineChatMessage{
        row.id, row.sender.value_or(own_id), row.name, row.text, mine,
        static_cast<std::int64_t>(std::min<std::uint64_t>(row.time, INT64_MAX))});
  }
  // A running meeting recording keeps the texts, with the snapshot's own name.
  if (state.recorders) {
    std::vector<CallChatMessage> recorded;
    recorded.reserve(chat->view.rows.size());
    for (const auto& row : chat->view.rows)
      recorded.push_back(
          {row.id.to_string(), row.sender.value_or(own_id), row.name, row.text, row.time});
    state.recorders->record_chat(
        recorded, own_id, st->snapshot().me.name,
        static_cast<std::int64_t>(std::min<std::uint64_t>(state.call_start_ms, INT64_MAX)));
  }
  engine_chat.unread = chat->view.unread;
  engine_chat.open = chat->view.open;
  if (const auto& n = chat->view.notice)
    engine_chat.newest = state::EngineChatNotice{n->id, n->name, n->text};
  // Capped before the cast, because an unsigned value above INT64_MAX would turn negative.
  const auto offset =
      static_cast<std::int64_t>(std::min<std::uint64_t>(state.call_start_ms, INT64_MAX));
  emit(app,
       st->update([&](state::AppSnapshot& s) { state::apply_chat_state(s, engine_chat, offset); }));
}

void toast(surface::App& app, std::string_view text, std::string_view key) {
  app.events().emit_event(
      forms::kToastEvent,
      {{"text", std::string(text)}, {"kind", "error"}, {"key", std::string(key)}});
}

boost::asio::awaitable<void> service_task(std::shared_ptr<Calls> calls, surface::App& app,
                                          signal::QueueReceiver<engine::SessionEvent> events,
                                          std::uint64_t generation,
                                          std::shared_ptr<std::atomic<bool>> abort,
                                          std::shared_ptr<async::Waker> wake) {
  // The waker is attached before the first look at the queue, so an event that arrives later can
  // wake the task.
  events.set_wake(wake);
  for (;;) {
    // Checked before each pop, so after an abort the events still queued are left unhandled. A
    // task asleep in wait() sees the flag only after it is woken.
    if (abort->load()) co_return;
    if (auto e = events.try_pop()) {
      if (co_await event_pump(std::move(*e), calls, app, generation) == Pump::Stop) co_return;
      continue;
    }
    // Asked only after the pop found nothing, so queued events are handled before a closed queue
    // ends the call.
    if (events.finished()) {
      co_await end_call(service_stopped(), calls, app, generation);
      co_return;
    }
    co_await wake->wait();
  }
}

}  // namespace

bool waiting_challenge_matches(const std::optional<WaitingDoorChallenge>& waiting,
                               std::string_view peer, std::uint64_t request) {
  return waiting && waiting->peer == peer && waiting->request == request;
}

// Decides who gets an entry in the contact map and so whose door requests survive a view. Of the
// link states only 3 is ruled out here.
bool peer_link_ready(const engine::ParticipantView& p) {
  return p.verified && p.control_open && !p.departing && p.link_state != 3;
}

// While a round runs, only that one matches. Otherwise the round that finished last still counts,
// so late work for it can be recognised.
bool ConsentRoundTracker::holds(const proto::Uuid& round) const {
  if (current_) return *current_ == round;
  return !order_.empty() && order_.back() == round;
}

// Applies one phase to the tracker and returns what the caller has to do. A round that has
// finished stays finished, and while one is current, events for others return 0. A usual course is
// 4, 5, 6, 5, 0 with the results 1, 2, 3, 2, 4.
std::uint8_t ConsentRoundTracker::advance(const proto::Uuid& round, std::uint8_t state) {
  if (finished_.contains(round)) return 0;
  if (current_ && *current_ != round) return 0;
  const bool stopped = current_state_ <= 2;
  switch (state) {
    case 4:
      if (current_state_ != 4 && current_state_ != kNone) return 0;
      current_ = round, current_state_ = 4;
      return 1;
    case 5:
      if (stopped) return 0;
      // A repeat of the running phase returns 1, so the caller publishes it without starting the
      // recorders again. Coming from 4 or 6 it returns 2.
      if (current_state_ == 5) return 1;
      current_ = round, current_state_ = 5;
      return 2;
    case 6:
      if (stopped) return 0;
      current_ = round, current_state_ = 6;
      return 3;
    // Phases 0 to 3 and those above 6 end the round, even if it was not current before.
    // Remembering it makes later events for it return 0.
    default:
      current_.reset();
      current_state_ = kNone;
      finished_.insert(round);
      order_.push_back(round);
      // The queue keeps the order of finishing and the set serves the lookup. Both drop the oldest
      // round together, which bounds the memory.
      if (order_.size() > kFinishedKept) {
        finished_.erase(order_.front());
        order_.pop_front();
      }
      return 4;
  }
}

// Starts the task that feeds the pump and leaves its abort flag and waker in the call state, where
// the call's owner can reach them. The task shares ownership of the Calls object but holds the App
// by reference, so the App must outlive it.
void spawn_service_task(std::shared_ptr<Calls> calls, surface::App& app,
                        signal::QueueReceiver<engine::SessionEvent> events,
                        std::uint64_t generation) {
  CallState& state = calls->state();
  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto wake = std::make_shared<async::Waker>(calls->runtime());
  state.service_abort = abort;
  state.service_wake = wake;
  boost::asio::co_spawn(calls->runtime(),
                        service_task(calls, app, std::move(events), generation, abort, wake),
                        boost::asio::detached);
}

boost::asio::awaitable<Pump> event_pump(engine::SessionEvent event, std::shared_ptr<Calls> calls,
                                        surface::App& app, std::uint64_t generation) {
  // Handled before the lock is taken, so end_call does not run with this coroutine holding it.
  // Only a fatal end brings a text; otherwise the result stays empty.
  if (auto* ended = std::get_if<engine::ev::Ended>(&event)) {
    std::optional<EndResult> end;
    if (ended->ended.kind == engine::CallEnd::Kind::CallFatal)
      end = failure_user_text(ended->ended.failure);
    co_await end_call(std::move(end), calls, app, generation);
    co_return Pump::Stop;
  }
  auto guard = co_await calls->lock();
  CallState& state = calls->state();
  // The call may have ended or been replaced while this coroutine waited for the lock. Stop then
  // ends the task that belongs to the old call.
  if (state.generation != generation || !state.engine) co_return Pump::Stop;
  if (auto* share = std::get_if<engine::ev::Share>(&event)) {
    // The sink sees a share event before on_share does, so it also gets the end of a share that
    // on_share filters out.
    if (auto sink = app.managed().get<ShareEventSink>())
      co_await sink->on_share_event(app, state, *share);
    if (!co_await on_share(state, *share)) co_return Pump::Continue;
  }
  if (auto* annotation = std::get_if<engine::ev::Annotation>(&event)) {
    if (auto sink = app.managed().get<ShareEventSink>())
      sink->on_annotation_event(app, state, *annotation);
    co_return Pump::Continue;
  }
  if (auto* e = std::get_if<engine::ev::StateView>(&event)) {
    on_view(*calls, state, app, e->view);
  } else if (auto* e = std::get_if<engine::ev::FeatureFailed>(&event)) {
    if (auto st = app_state(app))
      emit(app, upsert_error(*st, feature_failure_entry(e->area, e->reason)));
  } else if (auto* e = std::get_if<engine::ev::RemoteMedia>(&event)) {
    if (state.audio) state.audio->send_media(e->command, e->media);
  } else if (auto* e = std::get_if<engine::ev::AudioSources>(&event)) {
    // With a worker the event is moved away; without one its stop value is set, so the sender is
    // not left with a stream nobody takes.
    if (state.audio)
      state.audio->send_sources(std::move(*e));
    else
      refuse_sources(*e);
  } else if (auto* e = std::get_if<engine::ev::DoorChallengeReceived>(&event)) {
    on_door_challenge(calls, state, app, generation, e->peer, e->challenge);
  } else if (auto* e = std::get_if<engine::ev::DoorChallengeClosed>(&event)) {
    on_challenge_outcome(state, app, e->peer, e->challenge, 0);
  } else if (auto* e = std::get_if<engine::ev::DoorChallengeAnswered>(&event)) {
    on_challenge_outcome(state, app, e->peer, e->challenge, 1);
  } else if (auto* e = std::get_if<engine::ev::DoorChallengeFailed>(&event)) {
    on_challenge_outcome(state, app, e->peer, e->challenge, 2);
  } else if (auto* e = std::get_if<engine::ev::DoorOfferReceived>(&event)) {
    on_door_offer(*calls, state, app, e->peer, e->request, &e->offer);
  } else if (auto* e = std::get_if<engine::ev::DoorOfferFailed>(&event)) {
    on_door_offer(*calls, state, app, e->peer, e->request, nullptr);
  } else if (auto* e = std::get_if<engine::ev::RecordingRequested>(&event)) {
    auto st = app_state(app);
    if (st && st->snapshot().call_generation == std::to_string(generation)) {
      emit(app, st->update([&](state::AppSnapshot& s) {
        std::erase_if(s.errors,
                      [](const forms::ErrorEntry& x) { return x.id == "recording:screen"; });
        // Built from scratch, unlike in publish_consent, so nothing from an earlier round is left.
        // The initiator's name stays unset if the requester is not in the roster.
        forms::RecordingConsentSnapshot c;
        c.state = forms::RecordingConsentState::Requesting;
        c.round = e->round.to_string();
        for (const auto& r : s.roster)
          if (r.id == e->requester) c.initiator_name = r.name;
        c.requested_at = unix_millis_now();
        c.local_needs_answer = true;
        s.recording_consent = std::move(c);
        s.chat.open = true;
        s.reactions.open = false;
      }));
      // The chat module keeps its own open flag, which apply_chat copies into the snapshot.
      // Without this command a later chat event would still carry the old value.
      state.engine->send(engine::cmd::Chat{engine::chat_command(engine::chat::SetOpen{true})});
    }
  } else if (auto* e = std::get_if<engine::ev::RecordingState>(&event)) {
    co_await on_recording_state(*calls, state, app, generation, *e);
  } else if (auto* e = std::get_if<engine::ev::Chat>(&event)) {
    apply_chat(state, app, *e);
  } else if (auto* e = std::get_if<engine::ev::Files>(&event)) {
    const auto* files = dynamic_cast<const engine::FilesEvent*>(e->event.get());
    const auto* list = files ? std::get_if<engine::FilesEvent::Transfers>(&files->value) : nullptr;
    // The recorders get the list even when there is no app state to show it in.
    if (list && state.recorders) state.recorders->keep_shared_files(list->list);
    if (auto st = app_state(app); list && st) {
      const auto now = static_cast<std::int64_t>(
          std::min<std::uint64_t>(unix_millis_now().value_or(0), INT64_MAX));
      emit(app,
           st->update([&](state::AppSnapshot& s) { rebuild_transfer_list(s, list->list, now); }));
    }
  } else if (auto* e = std::get_if<engine::ev::RecordingNotice>(&event)) {
    toast(app, consent_refusal_text(e->reason), kConsentToastKey);
  }
  co_return Pump::Continue;
}

// Ends a waiting challenge at its deadline. The callable itself goes to co_spawn, which keeps its
// captures alive until the coroutine is done.
void spawn_waiting_challenge_expiry(std::shared_ptr<Calls> calls, surface::App& app,
                                    std::uint64_t generation, WaitingDoorChallenge challenge,
                                    std::string own_id) {
  boost::asio::co_spawn(
      calls->runtime(),
      [calls, &app, generation, challenge = std::move(challenge),
       own_id = std::move(own_id)]() -> boost::asio::awaitable<void> {
        // No lock is held during the sleep, so events are processed meanwhile and the state has to
        // be checked again afterwards.
        co_await engine::sleep_until(calls->clock(), challenge.deadline);
        auto guard = co_await calls->lock();
        CallState& state = calls->state();
        // The answer's own progress (responding) does not keep the request alive.
        const auto& w = state.waiting_challenge;
        // The deadline is compared too, so a timer left over from a replaced challenge does
        // nothing.
        if (state.generation != generation || !w || w->peer != challenge.peer ||
            w->request != challenge.request || w->deadline != challenge.deadline)
          co_return;
        state.waiting_challenge.reset();
        state.waiting_challenge_failed = true;
        set_door_challenge_flags(app, own_id, false, false, true);
      },
      boost::asio::detached);
}

// The counterpart for a challenge from a peer in the call. A repeated request starts another timer
// with the same deadline; the first to run removes the entry and the other finds nothing.
void spawn_contact_challenge_expiry(std::shared_ptr<Calls> calls, surface::App& app,
                                    std::uint64_t generation, std::string peer,
                                    DoorLinkRequest request, std::string own_id) {
  boost::asio::co_spawn(
      calls->runtime(),
      [calls, &app, generation, peer = std::move(peer), request,
       own_id = std::move(own_id)]() -> boost::asio::awaitable<void> {
        co_await engine::sleep_until(calls->clock(), request.deadline);
        {
          // The inner block releases the lock before the snapshot is updated and emitted.
          auto guard = co_await calls->lock();
          auto& incoming = calls->state().contacts.incoming;
          auto it = incoming.find(peer);
          if (calls->state().generation != generation || it == incoming.end() ||
              !(it->second == request))
            co_return;
          incoming.erase(it);
        }
        if (auto st = app_state(app))
          if (auto out = set_door_challenge_pending_update(*st, own_id, peer, false); out.found)
            emit(app, out.snapshot);
      },
      boost::asio::detached);
}

}  // namespace qev::app::calls
