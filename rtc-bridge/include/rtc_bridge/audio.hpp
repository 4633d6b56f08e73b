#pragma once
// Local audio the backend pushes in, and audio sinks it attaches to tracks.
//
// A source with a queue (queue length of 10 ms or more) sends one 10 ms block
// to its consumers every 10 ms from its own thread ("audio_src_capt"), silence
// when its queue runs short; a producer that waits for each completion is
// paced by it. A source without a queue hands each pushed block straight on.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace rtc_bridge {

namespace impl {
class AudioSourceCore;
}

struct AudioOptions {
  bool echo_cancellation = false;
  bool noise_suppression = false;
  bool auto_gain_control = false;
};

// Called at most once per accepted block in queued mode, with the source's
// lock held: it must not call back into the source.
using AudioCompletion = void (*)(void* context);

class AudioTrackSource {
 public:
  explicit AudioTrackSource(std::shared_ptr<impl::AudioSourceCore> core) : core_(std::move(core)) {}
  // 16-bit interleaved samples. In queued mode a block is refused (false, the
  // completion kept by the caller) when it does not fit, when an earlier
  // completion is pending, or when its rate or channel count is not the source's.
  bool on_captured_frame(const std::int16_t* samples, std::uint32_t sample_rate, std::uint32_t channels,
                         std::size_t frames, void* context, AudioCompletion completion);
  AudioOptions options() const;
  const std::shared_ptr<impl::AudioSourceCore>& core() const { return core_; }

 private:
  std::shared_ptr<impl::AudioSourceCore> core_;
};

std::shared_ptr<AudioTrackSource> new_audio_track_source(AudioOptions options, std::int32_t sample_rate,
                                                         std::int32_t channels, std::int32_t queue_ms);

// The backend's receiver of a track's audio; destroying it is its drop.
class AudioSinkObserver {
 public:
  virtual ~AudioSinkObserver() = default;
  // Runs on the thread that delivers the track's audio; must return promptly.
  virtual void on_data(const std::int16_t* samples, std::int32_t sample_rate, std::size_t channels,
                       std::size_t frames) = 0;
};

namespace impl {
class AudioSinkInterface {
 public:
  virtual ~AudioSinkInterface() = default;
  virtual void on_data(const std::int16_t* samples, int bits_per_sample, int sample_rate, std::size_t channels,
                       std::size_t frames) = 0;
};
class Resampler;
}  // namespace impl

// Converts what it receives to its own rate and channel count first.
class NativeAudioSink final : public impl::AudioSinkInterface {
 public:
  NativeAudioSink(std::unique_ptr<AudioSinkObserver> observer, std::int32_t sample_rate, std::int32_t channels);
  ~NativeAudioSink() override;
  void on_data(const std::int16_t* samples, int bits_per_sample, int sample_rate, std::size_t channels,
               std::size_t frames) override;

 private:
  std::unique_ptr<AudioSinkObserver> observer_;
  const std::int32_t rate_;
  const std::int32_t channels_;
  std::unique_ptr<impl::Resampler> resampler_;
  bool refused_logged_ = false;
};

std::shared_ptr<NativeAudioSink> new_native_audio_sink(std::unique_ptr<AudioSinkObserver> observer,
                                                       std::int32_t sample_rate, std::int32_t channels);

// Installs the process-wide capture post-processing function (first call wins):
// it receives every captured mono 10 ms block as floats on the 16-bit scale,
// which it may change in place, with the block's sample rate.
using CapturePostProcess = void (*)(float* samples, std::size_t count, std::int32_t sample_rate);
bool set_capture_post_processing(CapturePostProcess fn);

// The capture post-processing stage of the factory's audio processing. It
// holds no state: every mono block goes to the installed function with the
// rate of a 10 ms block (frames x 100); other channel counts pass unchanged.
class BackendCapturePostProcessing {
 public:
  static constexpr std::string_view kName = "QevCapturePostProcessing";
  void initialize(std::int32_t /*sample_rate*/, std::int32_t /*channels*/) {}
  void process(float* samples, std::size_t frames, std::size_t channels) const;
  std::string_view name() const { return kName; }
};

}  // namespace rtc_bridge
