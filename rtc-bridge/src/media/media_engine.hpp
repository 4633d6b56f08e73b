#pragma once
// The audio glue of a factory, in place of a voice engine: it mixes the remote
// audio streams for playout (the device pulls 10 ms at a time and each
// stream's sinks get their block on that pull), hands captured audio to the
// microphone track, and starts playout and recording on the device when the
// first stream needs them.
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "audio_device/adm.hpp"
#include "media/audio_feed.hpp"

namespace rtc_bridge::impl {

class AdmProxy;
class TrackCore;

// One received audio stream: decoded 48 kHz stereo audio waiting for playout.
class RemoteAudioFeed : public AudioTrackFeed {
 public:
  static constexpr int kRate = 48000;
  static constexpr std::size_t kChannels = 2;
  static constexpr std::size_t kBlockFrames = 480;

  // From the decode branch; keeps at most 200 ms, dropping the oldest.
  void write(const std::int16_t* samples, std::size_t frames);
  // One 10 ms block for playout into `mix` (added, saturating). The sinks get
  // the block first. False when nothing was buffered.
  bool pull(std::int16_t* mix, bool audible);

 private:
  std::mutex buffer_mu_;
  std::deque<std::int16_t> buffer_;
  std::vector<std::int16_t> block_ = std::vector<std::int16_t>(kBlockFrames * kChannels);
};

class MediaEngine : public AudioTransport {
 public:
  explicit MediaEngine(std::shared_ptr<AdmProxy> adm);
  ~MediaEngine() override;

  // The microphone track's feed (one per factory).
  const std::shared_ptr<PushedAudioFeed>& device_feed() const { return device_feed_; }

  // A received stream joins the playout mix; the first one starts playout.
  void add_receiving_stream(const std::shared_ptr<RemoteAudioFeed>& feed, const std::shared_ptr<TrackCore>& track);
  void remove_receiving_stream(const RemoteAudioFeed* feed);
  // A connection sends the microphone; the first one starts recording.
  void add_sending_stream();
  void remove_sending_stream();

  std::int32_t RecordedDataIsAvailable(const void* samples, std::size_t samples_per_channel,
                                       std::size_t bytes_per_sample, std::size_t channels,
                                       std::uint32_t sample_rate) override;
  std::int32_t NeedMorePlayData(std::size_t samples_per_channel, std::size_t bytes_per_sample, std::size_t channels,
                                std::uint32_t sample_rate, void* destination, std::size_t& samples_out,
                                std::int64_t* elapsed_ms, std::int64_t* ntp_ms) override;

 private:
  struct Stream {
    std::weak_ptr<RemoteAudioFeed> feed;
    std::weak_ptr<TrackCore> track;
  };
  std::shared_ptr<AdmProxy> adm_;
  std::shared_ptr<PushedAudioFeed> device_feed_ = std::make_shared<PushedAudioFeed>();
  std::mutex mu_;
  std::vector<Stream> streams_;
  int sending_ = 0;
  std::vector<std::int16_t> capture_block_;
};

}  // namespace rtc_bridge::impl
