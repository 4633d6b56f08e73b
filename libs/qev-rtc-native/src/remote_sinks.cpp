// The engine's consumers of remote media, per transceiver, and the taps that
// feed them. Taps are stopped and started under the connection lock.
#include "factory_state.hpp"
#include "media_taps.hpp"
#include "peer.hpp"

namespace qev::rtc::native::impl {
namespace {

using tavro::support::err;

// Stores the sink in the member that `slot` points to and restarts the entry's tap, all under the
// connection lock. A null sink is accepted: it ends the running tap and starts none. On an error
// the entry keeps its old sink and tap.
template <class Sink>
RtcResult<void> set_sink(PeerShared& s, TransceiverHandle handle, MediaKind kind, std::shared_ptr<Sink> sink,
                         std::shared_ptr<Sink> TransceiverEntry::*slot) {
  if (s.closed.load()) return err(RtcError::closed());
  std::lock_guard lock(s.connection_mu);
  for (auto& e : s.transceivers) {
    if (e.handle != handle) continue;
    if (e.kind != kind) return err(RtcError::track_kind_mismatch());
    e.*slot = std::move(sink);
    start_tap_locked(s, e);
    return {};
  }
  return err(RtcError::unknown_transceiver());
}

}  // namespace

void start_tap_locked(PeerShared& peer, TransceiverEntry& entry) {
  // Moving the handle out empties `entry.tap`, so each early exit below leaves the entry without a
  // tap instead of with a stopped one.
  if (auto running = std::move(entry.tap)) running->stop();
  // `closed` is read again here because `set_sink` checked it before taking the lock, and a close
  // may have come in between.
  if (!entry.remote_track || peer.closed.load() || !peer.factory) return;
  const auto& executor = peer.factory->executor;
  if (entry.kind == MediaKind::Audio && entry.audio_sink) {
    if (auto track = std::dynamic_pointer_cast<rtc_bridge::AudioTrack>(entry.remote_track))
      entry.tap = start_audio_tap(executor, entry.audio_sink, std::move(track));
  } else if (entry.kind == MediaKind::Video && entry.video_sink) {
    if (auto track = std::dynamic_pointer_cast<rtc_bridge::VideoTrack>(entry.remote_track))
      entry.tap = start_video_tap(executor, entry.video_sink, std::move(track), peer.unconverted_video_frames);
  }
}

// The handles are moved out under the lock and stopped after it is released. The entries are left
// empty, so a second call finds nothing to stop.
void stop_taps(PeerShared& peer) {
  std::vector<std::shared_ptr<TapTask>> taps;
  {
    std::lock_guard lock(peer.connection_mu);
    for (auto& e : peer.transceivers)
      if (e.tap) taps.push_back(std::move(e.tap));
  }
  for (auto& t : taps) t->stop();
}

RtcResult<void> NativeRtcPeer::set_remote_video_sink(TransceiverHandle handle, std::shared_ptr<RemoteVideoSink> sink) {
  return set_sink(*s_, handle, MediaKind::Video, std::move(sink), &TransceiverEntry::video_sink);
}

RtcResult<void> NativeRtcPeer::set_remote_audio_sink(TransceiverHandle handle, std::shared_ptr<RemoteAudioSink> sink) {
  // Taken before `sink` is moved away. For a null sink it counts as expired, which selects the
  // erase below.
  std::weak_ptr<RemoteAudioSink> played = sink;
  auto set = set_sink(*s_, handle, MediaKind::Audio, std::move(sink), &TransceiverEntry::audio_sink);
  // The connection lock was already released inside `set_sink`, so the two locks are never nested
  // here. A failed call leaves the `played` table untouched.
  if (set && s_->factory) {
    // The capture route names the sink of the connection its reading came from.
    std::lock_guard lock(s_->factory->route_mu);
    auto& sinks = s_->factory->played;
    std::erase_if(sinks, [](const auto& e) { return e.second.expired(); });
    if (played.expired())
      sinks.erase(s_->id);
    else
      sinks[s_->id] = played;
  }
  return set;
}

std::uint64_t NativeRtcPeer::unconverted_video_frames() const { return s_->unconverted_video_frames->load(); }

}  // namespace qev::rtc::native::impl
