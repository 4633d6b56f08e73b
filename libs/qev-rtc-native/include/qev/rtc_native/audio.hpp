#pragma once
// Local audio objects of the backend and the local track handle.
//
// `AudioSource`: 48 kHz mono frames pushed by the engine from any thread go
// into a queue of at most 64 frames; a pump task on the factory's executor
// hands them to the stack's audio source in chunks of at most 100 ms, each
// after the previous one was taken. `DeviceAudioSource` belongs to a track the
// platform microphone feeds, so it refuses every frame.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qev/rtc/media.hpp"
#include "rtc_bridge/audio.hpp"
#include "rtc_bridge/tracks.hpp"
#include "rtc_bridge/video.hpp"

namespace qev::rtc::native {

namespace impl {
class AudioPump;
class ChunkTarget;
}  // namespace impl

inline constexpr std::uint32_t kSourceRate = 48000;
inline constexpr std::size_t kAudioQueueFrames = 64;
inline constexpr std::size_t kChunkSamples = 4800;  // the stack source's own 100 ms queue

// The chunk lengths a frame of `samples` samples is handed over in.
std::vector<std::size_t> chunk_lengths(std::size_t samples);

class AudioSource final : public RtcAudioSource {
 public:
  // Starts the pump on `executor`; the stack's source is made for 48 kHz mono
  // with a 100 ms queue and is returned through `native_source`.
  static std::shared_ptr<AudioSource> create(boost::asio::any_io_executor executor,
                                             std::shared_ptr<rtc_bridge::AudioTrackSource>* native_source);
  // The same over another chunk target (tests).
  static std::shared_ptr<AudioSource> create_with(boost::asio::any_io_executor executor,
                                                  std::shared_ptr<impl::ChunkTarget> target);
  ~AudioSource() override;

  std::string debug_text() const override;
  tavro::support::Result<void, RtcError> push(AudioFrame frame) override;
  // Frames completely handed to the stack.
  std::uint64_t pumped() const { return pumped_->load(); }

 private:
  AudioSource() = default;
  std::shared_ptr<impl::AudioPump> pump_;
  std::shared_ptr<std::atomic<std::uint64_t>> pumped_;
};

class DeviceAudioSource final : public RtcAudioSource {
 public:
  std::string debug_text() const override { return "DeviceAudioSource"; }
  tavro::support::Result<void, RtcError> push(AudioFrame frame) override;
};

class NativeLocalTrack final : public LocalTrack {
 public:
  NativeLocalTrack(std::string id, std::uint64_t factory_id, std::shared_ptr<rtc_bridge::MediaStreamTrack> track,
                   std::shared_ptr<rtc_bridge::VideoTrackSource> source, std::uint8_t kind, bool idle)
      : id_(std::move(id)), factory_id_(factory_id), track_(std::move(track)), source_(std::move(source)),
        kind_(kind), idle_(idle) {}

  std::string debug_text() const override;
  const std::string& id() const override { return id_; }
  std::uint8_t kind() const override { return kind_; }
  bool enabled() const override { return track_->enabled(); }
  bool set_enabled(bool enabled) override { return track_->set_enabled(enabled); }

  std::uint64_t factory_id() const { return factory_id_; }
  bool idle() const { return idle_; }
  const std::shared_ptr<rtc_bridge::MediaStreamTrack>& native() const { return track_; }

 private:
  std::string id_;
  std::uint64_t factory_id_;
  std::shared_ptr<rtc_bridge::MediaStreamTrack> track_;
  std::shared_ptr<rtc_bridge::VideoTrackSource> source_;  // lives as long as the track
  std::uint8_t kind_;
  bool idle_;
};

// The real-device gate: forbidden while core::no_real_devices holds. Read on
// every call.
tavro::support::Result<void, RtcError> real_devices_allowed();

}  // namespace qev::rtc::native
