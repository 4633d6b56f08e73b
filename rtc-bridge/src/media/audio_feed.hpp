#pragma once
// Where a track's audio comes from, and the sinks it goes to. Sinks are called
// on the delivering thread outside the feed's lock (see sink_calls.hpp).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "media/audio_queue.hpp"
#include "media/paced_thread.hpp"
#include "media/sink_calls.hpp"
#include "rtc_bridge/audio.hpp"

namespace rtc_bridge::impl {

class AudioTrackFeed {
 public:
  virtual ~AudioTrackFeed() = default;
  // The same sink may be added twice; one removal takes every entry.
  void add_sink(AudioSinkInterface* sink);
  void remove_sink(AudioSinkInterface* sink);
  std::size_t sink_count();

 protected:
  // After a sink was added (not under mu_).
  virtual void sink_added() {}
  struct Entry {
    AudioSinkInterface* sink;
    std::shared_ptr<SinkCalls> calls = std::make_shared<SinkCalls>();
  };
  // Caller holds mu_; the copy is delivered to after it let go.
  std::vector<Entry> snapshot_locked() const { return sinks_; }
  // Caller does not hold mu_.
  static void deliver_to(const std::vector<Entry>& entries, const std::int16_t* samples, int sample_rate,
                         std::size_t channels, std::size_t frames);
  std::mutex mu_;  // a leaf: no sink is called under it
  std::vector<Entry> sinks_;  // guarded by mu_
};

// A feed whose audio others push in (remote tracks, the microphone).
class PushedAudioFeed : public AudioTrackFeed {
 public:
  void deliver(const std::int16_t* samples, int sample_rate, std::size_t channels, std::size_t frames) {
    std::vector<Entry> entries;
    {
      std::lock_guard lock(mu_);
      entries = snapshot_locked();
    }
    deliver_to(entries, samples, sample_rate, channels, frames);
  }
};

class AudioSourceCore : public AudioTrackFeed {
 public:
  // `own_clock` false leaves the 10 ms steps to the caller (tests).
  AudioSourceCore(AudioOptions options, int sample_rate, int channels, int queue_ms, bool own_clock = true);
  ~AudioSourceCore() override;
  bool on_captured_frame(const std::int16_t* samples, std::uint32_t sample_rate, std::uint32_t channels,
                         std::size_t frames, void* context, AudioCompletion completion);
  // One 10 ms step of the source's clock (its thread calls this). False when
  // the source has nothing to deliver to anyone until a sink or samples come.
  bool tick();
  const AudioOptions options;
  const int sample_rate;
  const int channels;

 private:
  std::unique_ptr<AudioQueue> queue_;
  AudioCompletion pending_fn_ = nullptr;
  void* pending_context_ = nullptr;
  std::unique_ptr<PacedThread> thread_;
  bool refused_logged_ = false;
  void sink_added() override;
};

// Sample rates and channel counts audio blocks may carry; anything else
// (zero, negative, a wrapped unsigned value) would stall or overrun the remix.
constexpr long long kMaxSampleRate = 768'000;
constexpr long long kMaxChannels = 64;
bool valid_audio_format(long long rate, long long channels);

// Channel remix and linear resampling of 16-bit interleaved audio, keeping
// its position between calls.
class Resampler {
 public:
  // Converts `frames` frames of `in_channels` at `in_rate` into `out`; both
  // formats must be valid (`out` is left empty otherwise).
  void convert(const std::int16_t* in, int in_rate, std::size_t in_channels, std::size_t frames, int out_rate,
               std::size_t out_channels, std::vector<std::int16_t>& out);

 private:
  int in_rate_ = 0, out_rate_ = 0;
  std::size_t channels_ = 0;
  double position_ = 0.0;  // in input frames, relative to the start of the next call
  std::vector<std::int16_t> last_;  // the previous call's last frame, remixed
  std::vector<std::int16_t> remixed_;
};

// Logs a refused audio block, once per `logged` flag.
void log_refused_audio(bool& logged, std::string_view where, long long rate, long long channels);

// Runs a captured mono block through the capture post-processing stage.
void capture_post_process(std::int16_t* samples, std::size_t count);

}  // namespace rtc_bridge::impl
