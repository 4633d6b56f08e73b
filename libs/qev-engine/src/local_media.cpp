#include "qev/engine/local_media.hpp"

namespace qev::engine {

namespace {
constexpr std::uint64_t kMaxCount = 0xFFFF'FFFFull;
constexpr std::uint64_t kLastGeneration = 0xFFFF'FFFEull;
}  // namespace

SourceHold::SourceHold()
    : word_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      flag_(std::make_shared<std::atomic<bool>>(false)),
      mu_(std::make_shared<std::mutex>()) {}

void SourceHold::acquire() {
  std::lock_guard lock(*mu_);
  std::uint64_t cur = word_->load();
  for (;;) {
    std::uint64_t next = kClosed;
    if (cur != kClosed) {
      const std::uint64_t count = cur & kMaxCount, generation = cur >> 32;
      if (count < kMaxCount && generation < kLastGeneration)
        next = ((generation + 1) << 32) | (count + 1);
    }
    if (word_->compare_exchange_weak(cur, next)) return;
  }
}

void SourceHold::release() {
  std::uint64_t cur = word_->load();
  for (;;) {
    if (cur == kClosed) return;
    const std::uint64_t count = cur & kMaxCount;
    const std::uint64_t next = count == 0 ? kClosed : cur - 1;
    if (word_->compare_exchange_weak(cur, next)) return;
  }
}

void SourceHold::close() {
  std::lock_guard lock(*mu_);
  word_->store(kClosed);
}

LocalAudio LocalMedia::new_shared(bool held) {
  LocalAudio a;
  a.muted = held;
  if (held) a.mic_hold.acquire();
  return a;
}

LocalMedia::LocalMedia(LocalAudio audio, std::shared_ptr<rtc::LocalTrack> track)
    : audio_track(std::move(track)), audio_(std::move(audio)) {}

LocalAudio LocalMedia::audio() const {
  std::lock_guard lock(mu_);
  return audio_;
}

std::shared_ptr<rtc::LocalTrack> LocalMedia::live_track() const {
  std::lock_guard lock(mu_);
  return audio_.sending() ? audio_track : nullptr;
}

void LocalMedia::tell_track_locked() {
  if (audio_track) audio_track->set_enabled(audio_.sending());
}

void LocalMedia::stop() {
  {
    std::lock_guard lock(mu_);
    audio_.stopped = true;
    audio_.mic_hold.close();
    tell_track_locked();
  }
  camera_gate.set_enabled(camera_track.get(), false);
  camera_gate.close();
}

void LocalMedia::set_muted(bool muted) {
  {
    std::lock_guard lock(mu_);
    if (audio_.muted) {
      audio_.muted = muted;
      if (!audio_.muted && !audio_.customizing && !audio_.stopped) audio_.mic_hold.release();
    } else if (audio_.customizing) {
      audio_.muted = muted;
    } else {
      audio_.muted = muted;
      if (audio_.muted && !audio_.stopped) audio_.mic_hold.acquire();
    }
    tell_track_locked();
  }
}

void LocalMedia::set_customizing(bool customizing) {
  {
    std::lock_guard lock(mu_);
    if (audio_.muted) {
      audio_.customizing = customizing;
    } else if (audio_.customizing) {
      audio_.customizing = customizing;
      if (!audio_.customizing && !audio_.stopped) audio_.mic_hold.release();
    } else {
      audio_.customizing = customizing;
      if (audio_.customizing && !audio_.stopped) audio_.mic_hold.acquire();
    }
    tell_track_locked();
  }
  camera_gate.set_muted(camera_track.get(), customizing);
}

void LocalMedia::attach_to_peer(rtc::RtcPeer& peer, std::uint32_t transceiver) {
  std::lock_guard lock(mu_);
  if (!audio_track) return;
  tell_track_locked();
  static_cast<void>(peer.attach_track(transceiver, audio_track));
  tell_track_locked();
}

bool LocalMedia::camera_enabled() const { return camera_gate.flags().live; }

void LocalMedia::set_video_enabled(bool on) {
  std::uint64_t revision = 0;
  if (!camera_gate.set_enabled(camera_track.get(), on, &revision)) return;
  if (video_notice) video_notice(revision);
}

void LocalMedia::set_video_gate(bool waiting) {
  if (camera_gate.set_waiting(camera_track.get(), waiting) && !waiting && video_released)
    video_released();
}

}  // namespace qev::engine
