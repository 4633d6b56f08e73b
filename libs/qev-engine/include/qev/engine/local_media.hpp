#pragma once
// The local participant's microphone and camera for one session: the audio
// track, why the microphone is held back (muted, customizing, stopped), the
// hold that the microphone's capture side obeys, and the camera's gate.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "qev/engine/paced_sink.hpp"
#include "qev/rtc/media.hpp"
#include "qev/rtc/peer.hpp"
#include "qev/session/track_gate.hpp"

namespace qev::engine {

// A hold on a capture source, shared with its capture side. The word's low 32
// bits count the holds taken, the high 32 bits how often one was taken (the
// generation); all ones means closed for good. The capture side pauses while
// the count is above 0 and ends once the word is closed.
class SourceHold {
 public:
  static constexpr std::uint64_t kClosed = ~std::uint64_t{0};

  SourceHold();
  void acquire();
  void release();
  void close();
  std::uint64_t word() const { return word_->load(); }
  // The word as the capture side reads it.
  std::shared_ptr<const std::atomic<std::uint64_t>> shared_word() const { return word_; }
  std::shared_ptr<std::atomic<bool>> shared_flag() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> word_;
  std::shared_ptr<std::atomic<bool>> flag_;  // for the capture side; never touched here
  std::shared_ptr<std::mutex> mu_;           // taken by acquire and close
};

// The microphone's reasons to hold back.
struct LocalAudio {
  SourceHold mic_hold;
  bool muted = false;
  bool customizing = false;
  bool stopped = false;

  bool sending() const { return !muted && !customizing && !stopped; }
};

// Values the camera pipeline keeps with the local camera source: the pacing
// of the frames it delivers (frames per second and the starting balance).
struct CameraFeed {
  std::mutex mu;
  bool running = false;
  bool dropping = false;
  std::uint64_t delivered = 0;
  double frames_per_second = 20.0;
  double balance = 1.0;
};

class LocalMedia {
 public:
  // The audio state of a new session; held takes one hold at once, so a session
  // that starts muted starts with the microphone paused.
  static LocalAudio new_shared(bool held);

  LocalMedia(LocalAudio audio, std::shared_ptr<rtc::LocalTrack> audio_track);

  std::shared_ptr<rtc::LocalTrack> audio_track;
  std::shared_ptr<rtc::RtcCameraSource> camera_source;
  std::shared_ptr<rtc::LocalTrack> camera_track;
  std::shared_ptr<CameraFeed> camera_feed;
  // Camera frames reach camera_source through this, at most 20 a second.
  std::shared_ptr<PacedFrameSink> camera_sink;
  session::TrackGate camera_gate;

  // A copy of the audio state.
  LocalAudio audio() const;
  // The audio track while it sends (neither muted, customizing nor stopped).
  std::shared_ptr<rtc::LocalTrack> live_track() const;
  // Releases the microphone for good and closes the camera gate; twice is harmless.
  void stop();
  void set_muted(bool muted);
  void set_customizing(bool customizing);
  // Adds the audio track to a new peer connection in its current sending state.
  void attach_to_peer(rtc::RtcPeer& peer, std::uint32_t transceiver);
  // Whether the camera gate lets the track send.
  bool camera_enabled() const;

  // The application's two switches of the local video. Switching on a stopped
  // video does nothing; a change raises the gate's count and is announced
  // through video_notice once the gate's lock is released.
  void set_video_enabled(bool on);
  // Holds the video back (or lets it go) without changing whether it is on:
  // no count and no change once the video is stopped. Only the end of a hold
  // is announced, through video_released.
  void set_video_gate(bool waiting);
  std::uint64_t video_revision() const { return camera_gate.flags().changes; }
  // Where a change of the local video is announced with the gate's new count
  // (the session's CameraChanged); set before the media are shared. Must not
  // block: it is called from the application's tasks.
  std::function<void(std::uint64_t revision)> video_notice;
  // Where the end of a hold is announced, so that a peer whose link was made
  // meanwhile gets the camera back; same rules as video_notice.
  std::function<void()> video_released;

 private:
  void tell_track_locked();

  mutable std::mutex mu_;
  LocalAudio audio_;
};

}  // namespace qev::engine
