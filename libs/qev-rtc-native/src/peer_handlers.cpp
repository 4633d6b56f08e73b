// The handlers of one connection's observer, and event delivery.
#include <string>

#include "factory_state.hpp"
#include "peer_shared.hpp"
#include "qev/log/log.hpp"

namespace qev::rtc::native::impl {
namespace {

// Counted per thread, so a callback running on one thread does not show up on another.
thread_local std::uint32_t t_callback_depth = 0;

// Wraps a handler so that it gets the record by reference, and skips the call when the record is
// gone.
template <class F>
auto weak_handler(const std::shared_ptr<PeerShared>& peer, F fn) {
  // The record owns the observer, whose slots own these handlers; a strong pointer here would form
  // a cycle that keeps the record alive until the slots are cleared. The lock holds the record for
  // the length of the call.
  return [weak = std::weak_ptr<PeerShared>(peer), fn](auto&&... args) {
    if (auto p = weak.lock()) fn(*p, std::forward<decltype(args)>(args)...);
  };
}

// Stores a reported state; false when it is a repeat of an already reported
// closed state (close reports those itself, exactly once).
bool store_state(PeerShared& p, std::uint8_t PeerShared::*field, std::uint8_t value, std::uint8_t closed) {
  // Once close() began, it reports the closed states itself, in order: the
  // stack's own reports from its thread would race with them.
  if (p.closed.load()) return false;
  // Guards the last reported states against close(), which swaps in the closed values under the
  // same mutex.
  std::lock_guard lock(p.state_mu);
  // Only a repeated closed state is filtered. Other repeats, such as the same open state twice,
  // are stored and reported again.
  if (value == closed && p.*field == closed) return false;
  p.*field = value;
  return true;
}

// Matches the announced transceiver to an entry of our list, or adds one, attaches the remote
// track, and reports it with the entry's stable handle.
void on_track(PeerShared& p, const std::shared_ptr<rtc_bridge::RtpTransceiver>& transceiver) {
  const std::string mid_text = transceiver->mid();
  std::optional<std::string> mid;
  // An empty mid means it is not yet assigned, and the event then carries none.
  if (!mid_text.empty()) mid = mid_text;

  // Before the answer the stack has not named the transceiver yet, so the
  // entry is found by the stack's own object first and by mid only then.
  sync_transceivers(p);
  // Copied with their positions so that the native objects can be queried below without holding
  // connection_mu.
  std::vector<std::pair<std::size_t, std::shared_ptr<rtc_bridge::RtpTransceiver>>> copies;
  {
    std::lock_guard lock(p.connection_mu);
    for (std::size_t i = 0; i < p.transceivers.size(); ++i) copies.emplace_back(i, p.transceivers[i].native);
  }
  std::optional<std::size_t> found;
  for (auto& [pos, native] : copies)
    if (native->state() == transceiver->state()) {
      found = pos;
      break;
    }
  if (!found && mid)
    for (auto& [pos, native] : copies)
      if (native->mid() == *mid) {
        found = pos;
        break;
      }

  // There may be no receiver, in which case the entry gets a null track.
  auto track = transceiver->receiver() ? transceiver->receiver()->track() : nullptr;
  TransceiverHandle handle = 0;
  MediaKind kind = MediaKind::Video;
  bool negotiated = false;
  {
    std::lock_guard lock(p.connection_mu);
    // The lock was released during the search, so the list may have shrunk: a position of 3 found
    // earlier is invalid if only 3 entries remain. Such a case is treated as not found.
    if (!found || *found >= p.transceivers.size()) {
      TransceiverEntry entry;
      entry.native = transceiver;
      entry.handle = p.next_handle++;
      entry.kind = transceiver->media_type() == rtc_bridge::MediaType::Audio ? MediaKind::Audio : MediaKind::Video;
      p.transceivers.push_back(std::move(entry));
      found = p.transceivers.size() - 1;
    }
    auto& entry = p.transceivers[*found];
    entry.remote_track = track;
    // Called with connection_mu held, and after remote_track is set on the entry.
    start_tap_locked(p, entry);
    handle = entry.handle;
    kind = entry.kind;
    negotiated = entry.negotiated;
  }
  // Stopped has no counterpart in the backend and is shown as Inactive; the other values are cast
  // by number.
  auto direction_of = [](rtc_bridge::RtpTransceiverDirection d) {
    return d == rtc_bridge::RtpTransceiverDirection::Stopped ? TransceiverDirection::Inactive
                                                             : static_cast<TransceiverDirection>(d);
  };
  std::optional<TransceiverDirection> current;
  // The current direction is reported only for entries that after_answer has marked; otherwise the
  // event leaves it empty.
  if (negotiated)
    if (auto c = transceiver->current_direction(); c.ok()) current = direction_of(*c);
  // Emitted after the lock is released, so the event sink may call back into code that takes
  // connection_mu.
  emit(p, RemoteTrack{mid, handle, kind, direction_of(transceiver->direction()), current});
}

}  // namespace

// Greater than zero while the calling thread is inside a CallbackScope, which includes each event
// sink call made by emit.
std::uint32_t callback_depth() { return t_callback_depth; }

CallbackScope::CallbackScope() { ++t_callback_depth; }
CallbackScope::~CallbackScope() {
  if (t_callback_depth > 0) --t_callback_depth;
}

// The single way events leave this file's handlers and close(). The sink runs synchronously on the
// calling thread.
void emit(PeerShared& peer, RtcPeerEvent event) {
  if (peer.events_muted.load()) return;
  CallbackScope scope;
  if (peer.events) peer.events(std::move(event));
}

// Called once the record is complete, because the first callback can arrive as soon as a slot is
// filled.
void install_peer_handlers(const std::shared_ptr<PeerShared>& peer) {
  auto& o = *peer->observer;
  o.signaling.set(weak_handler(peer, [](PeerShared& p, SignalingState s) {
    // Done before the filter, so statistics are invalidated even when the report itself is then
    // discarded.
    invalidate_statistics(p);
    if (!store_state(p, &PeerShared::last_signaling, static_cast<std::uint8_t>(s), 5)) return;
    emit(p, SignalingChanged{s});
  }));
  o.ice_connection.set(weak_handler(peer, [](PeerShared& p, IceConnectionState s) {
    // Stored before the wake: the statistics task reads it.
    const bool stored = store_state(p, &PeerShared::last_ice, static_cast<std::uint8_t>(s), 6);
    if (s == IceConnectionState::Connected || s == IceConnectionState::Completed) wake_statistics(p);
    if (!stored) return;
    emit(p, IceConnectionChanged{s});
  }));
  o.connection.set(weak_handler(peer, [](PeerShared& p, PeerConnectionState s) {
    if (!store_state(p, &PeerShared::last_connection, static_cast<std::uint8_t>(s), 5)) return;
    emit(p, ConnectionChanged{s});
  }));
  // Gathering has no stored state, so repeats are passed on as they come.
  o.gathering.set(weak_handler(peer, [](PeerShared& p, IceGatheringState s) { emit(p, IceGatheringChanged{s}); }));
  o.candidate.set(weak_handler(peer, [](PeerShared& p, const std::shared_ptr<rtc_bridge::IceCandidate>& c) {
    RtcIceCandidate candidate;
    candidate.candidate = c->candidate();
    if (auto mid = c->sdp_mid(); !mid.empty()) candidate.sdp_mid = std::move(mid);
    const auto index = c->sdp_mline_index();
    // An index that does not fit 16 bits becomes 0: both -1 and 70000 give 0, while 65535 is kept.
    candidate.sdp_mline_index = (index < 0 || index > 65535) ? 0 : static_cast<std::uint16_t>(index);
    emit(p, LocalCandidate{std::move(candidate)});
  }));
  o.candidate_error.set(weak_handler(peer, [](PeerShared& p, std::int32_t code) {
    QEV_DEBUG(kPeerTarget).u64("engine", p.engine_id()).i64("code", code).msg("an ICE candidate could not be gathered");
  }));
  o.negotiation_needed.set(weak_handler(peer, [](PeerShared& p) { emit(p, NegotiationNeeded{}); }));
  o.track.set(weak_handler(peer, [](PeerShared& p, const std::shared_ptr<rtc_bridge::RtpTransceiver>& t) {
    on_track(p, t);
  }));
  o.data_channel.set(weak_handler(peer, [](PeerShared& p, const std::shared_ptr<rtc_bridge::DataChannel>& c) {
    // The protocol's channels are negotiated on both sides and never announced.
    QEV_WARN(kPeerTarget)
        .u64("engine", p.engine_id())
        .msg("the remote announced a data channel that is not in the protocol; closed");
    c->close();
  }));
}

// Brings our list to the same length as the stack's. Existing entries keep their handles; new ones
// are appended in the stack's order, and surplus ones are cut from the end.
void sync_transceivers(PeerShared& peer) {
  const auto engine = peer.native->transceivers();
  std::vector<std::shared_ptr<rtc_bridge::RtpTransceiver>> fresh;
  {
    // The lock is dropped after this copy so that the media types are read without it; the list
    // may change in between, which is why its size is read again below.
    std::lock_guard lock(peer.connection_mu);
    for (std::size_t i = peer.transceivers.size(); i < engine.size(); ++i) fresh.push_back(engine[i]);
  }
  std::vector<MediaKind> kinds;
  for (auto& t : fresh)
    kinds.push_back(t->media_type() == rtc_bridge::MediaType::Audio ? MediaKind::Audio : MediaKind::Video);
  std::lock_guard lock(peer.connection_mu);
  // Happens when the stack has removed transceivers, for example after a rollback.
  if (peer.transceivers.size() > engine.size()) {
    peer.transceivers.resize(engine.size());
    return;
  }
  // Position of the first fresh transceiver. With 2 entries here and 4 in the stack, base is 2 and
  // entry 3 takes kinds[1]. If another thread has added entry 2 meanwhile, the loop starts at 3
  // and still picks the right kind.
  const std::size_t base = engine.size() - fresh.size();
  for (std::size_t i = peer.transceivers.size(); i < engine.size(); ++i) {
    TransceiverEntry entry;
    entry.native = engine[i];
    entry.handle = peer.next_handle++;
    entry.kind = i >= base ? kinds[i - base] : MediaKind::Video;
    peer.transceivers.push_back(std::move(entry));
  }
}

// Marks the transceivers that have a mid as negotiated. Runs after an answer was applied on either
// side, and syncs first so that transceivers new to this exchange are included.
void after_answer(PeerShared& peer) {
  sync_transceivers(peer);
  std::vector<std::pair<TransceiverHandle, std::shared_ptr<rtc_bridge::RtpTransceiver>>> copies;
  {
    std::lock_guard lock(peer.connection_mu);
    for (auto& e : peer.transceivers) copies.emplace_back(e.handle, e.native);
  }
  // Handles are collected instead of positions, because positions can shift while the lock is
  // released.
  std::vector<TransceiverHandle> with_mid;
  for (auto& [handle, native] : copies)
    if (!native->mid().empty()) with_mid.push_back(handle);
  // With no mid assigned nothing was agreed on, so the connection's negotiated flag stays as it
  // was.
  if (with_mid.empty()) return;
  peer.negotiated.store(true);
  std::lock_guard lock(peer.connection_mu);
  // Marks are only ever added here; an entry negotiated earlier keeps its mark. Handles whose
  // entry has gone match nothing.
  for (auto& e : peer.transceivers)
    for (auto h : with_mid)
      if (e.handle == h) e.negotiated = true;
}

}  // namespace qev::rtc::native::impl
