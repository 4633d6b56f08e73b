#pragma once
// The track gate decides whether the local camera track is live and makes the
// camera transceiver of each peer connection follow that decision.
//
// The gate works on the session's camera record, which may hold the camera
// track (a shared handle with a set-enabled switch), and on peer connections
// that can attach a track to a transceiver's sender or send none. Informing the
// track and the peer calls run under the gate's mutex, so a peer connection
// never sees a sender track the gate has already switched off.
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qev::session {

template <class T>
concept SwitchableTrack = requires(T& track, bool on) { track.set_enabled(on); };

// A peer connection as the gate needs it: attach a track to the sender of a
// transceiver, or send no track on it. Results (errors) are ignored.
template <class P, class Track>
concept CameraSenderPeer =
    requires(P& peer, std::uint32_t transceiver, const std::shared_ptr<Track>& track) {
      peer.attach_track(transceiver, track);
      peer.set_sending_track(transceiver, std::shared_ptr<Track>{});
    };

struct TrackGateFlags {
  std::uint64_t changes = 0;
  bool live = false;
  bool muted = false;
  bool blocked = false;
  bool closed = false;
  // The application holds the track back for a while (its camera lent to
  // another capture); kept apart from `muted`, which customizing sets.
  bool waiting = false;
};

class TrackGate {
 public:
  explicit TrackGate(TrackGateFlags initial = {}) : flags_(initial) {}

  TrackGateFlags flags() const {
    std::lock_guard lock(mu_);
    return flags_;
  }
  // Marks the gate closed; set_enabled does nothing afterwards.
  void close() {
    std::lock_guard lock(mu_);
    flags_.closed = true;
  }

  // Whether `live` changed; `changes` receives the count after a change.
  template <SwitchableTrack Track>
  bool set_enabled(Track* track, bool on, std::uint64_t* changes = nullptr) {
    std::lock_guard lock(mu_);
    if (flags_.closed) return false;
    if (on) {
      const bool target = !flags_.blocked;
      if (flags_.live == target) return false;
      flags_.live = target;
      ++flags_.changes;
      inform(track, target && sendable());
    } else {
      if (!flags_.live) return false;
      flags_.live = false;
      ++flags_.changes;
      inform(track, false);
    }
    if (changes) *changes = flags_.changes;
    return true;
  }

  template <SwitchableTrack Track>
  void set_muted(Track* track, bool muted) {
    std::lock_guard lock(mu_);
    if (flags_.blocked || flags_.muted == muted) return;
    flags_.muted = muted;
    inform(track, flags_.live && sendable());
  }

  // Holds the track back or lets it go; `changes` stays, and a closed gate
  // keeps what it has. Whether `waiting` changed.
  template <SwitchableTrack Track>
  bool set_waiting(Track* track, bool waiting) {
    std::lock_guard lock(mu_);
    if (flags_.closed || flags_.waiting == waiting) return false;
    flags_.waiting = waiting;
    inform(track, flags_.live && sendable());
    return true;
  }

  template <SwitchableTrack Track>
  void block(Track* track) {
    std::lock_guard lock(mu_);
    if (flags_.blocked) return;
    flags_.blocked = true;
    flags_.live = false;
    ++flags_.changes;
    inform(track, false);
  }

  // Makes the camera transceiver of one peer connection follow the gate.
  template <SwitchableTrack Track, CameraSenderPeer<Track> Peer>
  void apply(const std::shared_ptr<Track>& track, Peer& peer, std::uint32_t transceiver) {
    std::lock_guard lock(mu_);
    if (is_open() && track) {
      track->set_enabled(true);
      static_cast<void>(peer.attach_track(transceiver, track));
    } else {
      static_cast<void>(peer.set_sending_track(transceiver, std::shared_ptr<Track>{}));
    }
  }

 private:
  bool sendable() const { return !flags_.muted && !flags_.waiting; }
  bool is_open() const { return flags_.live && sendable() && !flags_.blocked; }
  template <class Track>
  static void inform(Track* track, bool on) {
    if (track) track->set_enabled(on);
  }

  mutable std::mutex mu_;
  TrackGateFlags flags_;
};

}  // namespace qev::session
