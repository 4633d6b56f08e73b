/*
 * Joins the audio device to the streams of a factory. Decoded audio is written into a per-stream
 * buffer, and each device pull takes one block from every live stream, hands it to that stream's
 * sinks and adds it to the output. Captured audio goes the other way, through a scratch copy to
 * the microphone feed. One mutex guards the stream list and the sender count, and is released
 * before the device or a sink is called.
 */
#include "media/media_engine.hpp"

#include <algorithm>
#include <cstring>

#include "audio_device/adm_proxy.hpp"
#include "media/track_core.hpp"

namespace rtc_bridge::impl {

void RemoteAudioFeed::write(const std::int16_t* samples, std::size_t frames) {
  std::lock_guard lock(buffer_mu_);
  buffer_.insert(buffer_.end(), samples, samples + frames * kChannels);
  // 20 blocks of 480 frames in two channels are 19200 samples. Writes and erasures are both whole
  // frames, so left and right stay in step.
  const std::size_t limit = 20 * kBlockFrames * kChannels;
  if (buffer_.size() > limit) buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_.size() - limit));
}

bool RemoteAudioFeed::pull(std::int16_t* mix, bool audible) {
  {
    std::lock_guard lock(buffer_mu_);
    // A partial block stays buffered until more is written, and the mix is left untouched.
    if (buffer_.size() < block_.size()) return false;
    std::copy_n(buffer_.begin(), block_.size(), block_.begin());
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(block_.size()));
  }
  // The sinks run on a copy of the list with neither mutex held. block_ is read here after its
  // lock is gone, so two pulls of one feed must not overlap.
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    entries = snapshot_locked();
  }
  deliver_to(entries, block_.data(), kRate, kChannels, kBlockFrames);
  if (!audible) return true;
  // The sum is made in int before clamping: 30000 + 10000 gives 32767 instead of wrapping.
  for (std::size_t i = 0; i < block_.size(); ++i)
    mix[i] = static_cast<std::int16_t>(std::clamp(static_cast<int>(mix[i]) + block_[i], -32768, 32767));
  return true;
}

MediaEngine::MediaEngine(std::shared_ptr<AdmProxy> adm) : adm_(std::move(adm)) { adm_->RegisterAudioCallback(this); }

MediaEngine::~MediaEngine() { adm_->RegisterAudioCallback(nullptr); }

void MediaEngine::add_receiving_stream(const std::shared_ptr<RemoteAudioFeed>& feed,
                                       const std::shared_ptr<TrackCore>& track) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    // Expired feeds go first, otherwise a dead entry would make the list look occupied and playout
    // would not be started.
    std::erase_if(streams_, [](const Stream& s) { return s.feed.expired(); });
    for (const auto& s : streams_)
      if (s.feed.lock() == feed) return;
    first = streams_.empty();
    streams_.push_back({feed, track});
  }
  if (first && !adm_->Playing()) {
    adm_->InitPlayout();
    adm_->StartPlayout();
  }
}

void MediaEngine::remove_receiving_stream(const RemoteAudioFeed* feed) {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    // The pointer is compared as an address and not dereferenced, so it may belong to a feed that
    // is already being destroyed.
    std::erase_if(streams_, [feed](const Stream& s) {
      auto f = s.feed.lock();
      return !f || f.get() == feed;
    });
    last = streams_.empty();
  }
  if (last) adm_->StopPlayout();
}

void MediaEngine::add_sending_stream() {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = sending_++ == 0;
  }
  if (first && !adm_->Recording()) {
    adm_->InitRecording();
    adm_->StartRecording();
  }
}

void MediaEngine::remove_sending_stream() {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    // A surplus removal at zero neither goes negative nor stops recording again.
    last = sending_ > 0 && --sending_ == 0;
  }
  if (last) adm_->StopRecording();
}

std::int32_t MediaEngine::RecordedDataIsAvailable(const void* samples, std::size_t frames, std::size_t,
                                                  std::size_t channels, std::uint32_t rate) {
  // The device's samples are const; the copy gives the mono post-processing a block it can change
  // in place.
  capture_block_.assign(static_cast<const std::int16_t*>(samples),
                        static_cast<const std::int16_t*>(samples) + frames * channels);
  if (channels == 1) capture_post_process(capture_block_.data(), frames);
  device_feed_->deliver(capture_block_.data(), static_cast<int>(rate), channels, frames);
  return 0;
}

std::int32_t MediaEngine::NeedMorePlayData(std::size_t frames, std::size_t, std::size_t channels, std::uint32_t rate,
                                           void* destination, std::size_t& samples_out, std::int64_t* elapsed_ms,
                                           std::int64_t* ntp_ms) {
  auto* out = static_cast<std::int16_t*>(destination);
  // Silence comes first, as the streams add to what is there and the early return below leaves it
  // as the output.
  std::fill_n(out, frames * channels, 0);
  samples_out = frames;
  if (elapsed_ms) *elapsed_ms = -1;
  if (ntp_ms) *ntp_ms = -1;
  // The mix is made at 48 kHz stereo, the rate every device here plays at.
  if (rate != RemoteAudioFeed::kRate || channels != RemoteAudioFeed::kChannels ||
      frames != RemoteAudioFeed::kBlockFrames)
    return 0;
  std::vector<Stream> streams;
  {
    std::lock_guard lock(mu_);
    streams = streams_;
  }
  for (auto& s : streams) {
    auto feed = s.feed.lock();
    if (!feed) continue;
    auto track = s.track.lock();
    // A disabled track is still drained and its sinks still get the block; it is just not mixed. A
    // track that is gone counts as enabled.
    feed->pull(out, !track || track->enabled());
  }
  return 0;
}

}  // namespace rtc_bridge::impl
