/*
 * Keeps the local audio and camera tracks and three flags behind one mutex, and hands the tracks
 * to a connection on request.
 */
#include "qev/session/link_context.hpp"

namespace qev::session {

void LocalMedia::set_audio_track(std::shared_ptr<rtc::LocalTrack> track) {
  std::lock_guard lock(mu_);
  audio_ = std::move(track);
}

void LocalMedia::set_camera_track(std::shared_ptr<rtc::LocalTrack> track) {
  std::lock_guard lock(mu_);
  camera_ = std::move(track);
}

void LocalMedia::set_flags(bool first, bool second, bool third) {
  std::lock_guard lock(mu_);
  flags_[0] = first;
  flags_[1] = second;
  flags_[2] = third;
}

bool LocalMedia::flags_clear() const {
  std::lock_guard lock(mu_);
  return !flags_[0] && !flags_[1] && !flags_[2];
}

void LocalMedia::attach_to_peer(rtc::RtcPeer& peer, rtc::TransceiverHandle audio) {
  std::lock_guard lock(mu_);
  // The lock is held during the attach, so set_audio_track cannot swap the track halfway through.
  if (audio_) static_cast<void>(peer.attach_track(audio, audio_));
}

void LocalMedia::apply_camera(rtc::RtcPeer& peer, rtc::TransceiverHandle camera) {
  std::shared_ptr<rtc::LocalTrack> track;
  {
    // Held only for the copy: the gate runs without the mutex, and the copied pointer keeps the
    // track alive if another is set meanwhile.
    std::lock_guard lock(mu_);
    track = camera_;
  }
  camera_gate.apply(track, peer, camera);
}

}  // namespace qev::session
