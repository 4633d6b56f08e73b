/*
 * Carries 16-bit audio from capture to the sinks of a track. A source without a queue hands each
 * block straight to its sinks; one with a queue stores the samples, and its clock thread, if it
 * has one, delivers a block every 10 ms through tick(). The source's mutex guards the sink list,
 * the queue and the pending completion, while delivery works on a snapshot of the sinks after
 * unlocking. A native sink converts each block to its own format where they differ before its
 * observer gets it.
 */
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <utility>

#include "media/audio_feed.hpp"
#include "media/audio_queue.hpp"
#include "media/paced_thread.hpp"
#include "media/track_core.hpp"
#include "webrtc/bridge_log.hpp"
#include "qev/log/log.hpp"
#include "rtc_bridge/runtime.hpp"
#include "rtc_bridge/tracks.hpp"

namespace rtc_bridge {
namespace impl {

void AudioTrackFeed::add_sink(AudioSinkInterface* sink) {
  {
    std::lock_guard lock(mu_);
    sinks_.push_back({sink});
  }
  // Called with mu_ released, because it wakes the clock thread, whose tick() takes the same
  // mutex.
  sink_added();
}

void AudioTrackFeed::remove_sink(AudioSinkInterface* sink) { remove_sink_and_wait(mu_, sinks_, sink); }

std::size_t AudioTrackFeed::sink_count() {
  std::lock_guard lock(mu_);
  return sinks_.size();
}

void AudioTrackFeed::deliver_to(const std::vector<Entry>& entries, const std::int16_t* samples, int rate,
                                std::size_t channels, std::size_t frames) {
  call_sinks(entries, [&](const Entry& e) { e.sink->on_data(samples, 16, rate, channels, frames); });
}

AudioSourceCore::AudioSourceCore(AudioOptions opts, int rate, int ch, int queue_ms, bool own_clock)
    : options(opts), sample_rate(rate), channels(ch) {
  // Built before the thread, whose callback uses the queue through `this`.
  queue_ = std::make_unique<AudioQueue>(rate, ch, queue_ms);
  if (queue_ms != 0 && own_clock)
    thread_ = std::make_unique<PacedThread>(std::string(thread_name("AudioSourceCapture")),
                                            std::chrono::milliseconds(10),
                                            std::function<bool()>([this] { return tick(); }));
}

void AudioSourceCore::sink_added() {
  if (thread_) thread_->wake();
}

AudioSourceCore::~AudioSourceCore() {
  // The thread's callback holds a plain `this`, so it has to stop while the queue and the sink
  // list still exist.
  if (thread_) thread_->stop();
}

// False means the block was not taken and the completion is neither kept nor called. A direct
// source returns true without calling it; a queued one calls it at once or leaves it for a later
// tick().
bool AudioSourceCore::on_captured_frame(const std::int16_t* samples, std::uint32_t rate, std::uint32_t ch,
                                        std::size_t frames, void* context, AudioCompletion completion) {
  std::unique_lock lock(mu_);
  if (!valid_audio_format(rate, ch)) {
    log_refused_audio(refused_logged_, "captured audio", rate, ch);
    return false;
  }
  if (queue_->direct()) {
    const auto entries = snapshot_locked();
    lock.unlock();
    deliver_to(entries, samples, static_cast<int>(rate), ch, frames);
    return true;
  }
  // Queued samples count as the source's own format; another format would play wrongly.
  if (static_cast<int>(rate) != sample_rate || static_cast<int>(ch) != channels) return false;
  switch (queue_->push(samples, frames * ch)) {
    case AudioQueue::Push::Refused: return false;
    case AudioQueue::Push::Complete:
      if (completion) completion(context);
      break;
    case AudioQueue::Push::Pending:
      // push() refuses while a completion is pending, so the slot is empty here and no earlier
      // completion gets overwritten.
      pending_fn_ = completion;
      pending_context_ = context;
      break;
  }
  lock.unlock();
  if (thread_) thread_->wake();  // a source without sinks may sleep
  return true;
}

// The result tells the clock whether to go on; after false it may sleep until sink_added() or a
// queued block wakes it.
bool AudioSourceCore::tick() {
  std::vector<Entry> entries;
  AudioQueue::Tick t{};
  AudioCompletion fn = nullptr;
  void* ctx = nullptr;
  bool more = true;
  {
    std::lock_guard lock(mu_);
    t = queue_->tick();
    entries = snapshot_locked();
    if (t.complete_pending) {
      // Emptying the slot under the lock makes the completion run once. It is called after
      // delivery with mu_ released, so it can hand in the next block without deadlock.
      fn = std::exchange(pending_fn_, nullptr);
      ctx = std::exchange(pending_context_, nullptr);
    }
    // Without sinks, silence goes nowhere: only queued samples keep the clock.
    more = !entries.empty() || queue_->buffered() > 0 || queue_->pending();
  }
  // The block stays valid until the next tick, and only the source's clock ticks.
  const std::size_t block = queue_->block_size();
  // The block counts samples of all channels, so 960 stereo samples go out as 480 frames. The
  // max() avoids a division by zero for a source built with no channels.
  if (block > 0)
    deliver_to(entries, t.block, sample_rate, static_cast<std::size_t>(channels),
               block / static_cast<std::size_t>(std::max(1, channels)));
  if (fn) fn(ctx);
  return more;
}

bool valid_audio_format(long long rate, long long channels) {
  return rate > 0 && rate <= kMaxSampleRate && channels > 0 && channels <= kMaxChannels;
}

// The flag belongs to the calling source or sink, so each logs its first refused block and drops
// later ones silently.
void log_refused_audio(bool& logged, std::string_view where, long long rate, long long channels) {
  if (std::exchange(logged, true)) return;
  bridge_log(Severity::Error, "src/media/audio_track.cpp",
             std::string(where) + ": audio block with rate " + std::to_string(rate) + " and " +
                 std::to_string(channels) + " channels dropped");
}

// Converts one block of a continuous stream. The read position and last frame carry over between
// calls, so each stream needs a Resampler of its own and its blocks in order. A refused format
// leaves `out` empty.
void Resampler::convert(const std::int16_t* in, int in_rate, std::size_t in_channels, std::size_t frames,
                        int out_rate, std::size_t out_channels, std::vector<std::int16_t>& out) {
  // Capping the counts one above the limit keeps a huge size_t from turning negative in the cast,
  // yet it still fails the check.
  if (!valid_audio_format(in_rate, static_cast<long long>(std::min<std::size_t>(in_channels, kMaxChannels + 1))) ||
      !valid_audio_format(out_rate, static_cast<long long>(std::min<std::size_t>(out_channels, kMaxChannels + 1)))) {
    out.clear();
    return;
  }
  // Remix first: mono is the mean of all channels, more channels repeat or drop.
  remixed_.resize(frames * out_channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::int16_t* frame = in + f * in_channels;
    if (out_channels == 1 && in_channels > 1) {
      int sum = 0;
      for (std::size_t c = 0; c < in_channels; ++c) sum += frame[c];
      // Integer division rounds toward zero: 3 and -6 give -1.
      remixed_[f] = static_cast<std::int16_t>(sum / static_cast<int>(in_channels));
    } else {
      for (std::size_t c = 0; c < out_channels; ++c) remixed_[f * out_channels + c] = frame[std::min(c, in_channels - 1)];
    }
  }
  if (in_rate == out_rate) {
    out.assign(remixed_.begin(), remixed_.end());
    return;
  }
  // Another rate or channel count starts a new stream, as last_ would hold a frame of the old
  // format.
  if (in_rate != in_rate_ || out_rate != out_rate_ || out_channels != channels_) {
    in_rate_ = in_rate;
    out_rate_ = out_rate;
    channels_ = out_channels;
    position_ = 0.0;
    last_.assign(out_channels, 0);
  }
  // Linear interpolation; position -1 is the previous call's last frame.
  const double step = static_cast<double>(in_rate) / out_rate;
  out.clear();
  auto sample = [&](long i, std::size_t c) -> double {
    return i < 0 ? last_[c] : remixed_[static_cast<std::size_t>(i) * out_channels + c];
  };
  double pos = position_;
  while (pos <= static_cast<double>(frames) - 1.0) {
    // This needs floor, not a plain cast: -0.5 must become -1, the previous call's last frame,
    // where a cast would give 0.
    const long i0 = static_cast<long>(std::floor(pos));
    const double frac = pos - static_cast<double>(i0);
    for (std::size_t c = 0; c < out_channels; ++c) {
      const double v = sample(i0, c) * (1.0 - frac) + sample(i0 + 1, c) * frac;
      out.push_back(static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))));
    }
    pos += step;
  }
  // The position is made relative to the next block. From 8000 to 16000 Hz the step is 0.5; a
  // first block of 80 frames ends with pos at 79.5, so -0.5 is stored and the next call starts
  // halfway between the two blocks.
  position_ = pos - static_cast<double>(frames);
  if (frames > 0)
    std::copy_n(remixed_.begin() + static_cast<std::ptrdiff_t>((frames - 1) * out_channels), out_channels,
                last_.begin());
}

namespace {
std::atomic<CapturePostProcess> g_post_process{nullptr};
}

// Runs the installed hook over a mono block in place. The floats keep the 16-bit scale instead of
// -1 to 1, and clamping comes before the cast because a hook may exceed that range.
void capture_post_process(std::int16_t* samples, std::size_t count) {
  if (!g_post_process.load() || count == 0) return;
  // One buffer per capture thread: the 10 ms path allocates only when a block grows.
  thread_local std::vector<float> f;
  f.assign(samples, samples + count);
  BackendCapturePostProcessing{}.process(f.data(), count, 1);
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = static_cast<std::int16_t>(std::lround(std::clamp(f[i], -32768.0f, 32767.0f)));
}

}  // namespace impl

void BackendCapturePostProcessing::process(float* samples, std::size_t frames, std::size_t channels) const {
  if (!samples || channels != 1 || frames == 0) return;
  if (frames > static_cast<std::size_t>(INT32_MAX / 100)) return;
  // The rate is derived from a 10 ms block: 480 frames mean 48000 Hz.
  if (auto fn = impl::g_post_process.load()) fn(samples, frames, static_cast<std::int32_t>(frames * 100));
}

// The first hook installed stays for the life of the process; a later call returns false and
// changes nothing.
bool set_capture_post_processing(CapturePostProcess fn) {
  CapturePostProcess expected = nullptr;
  return impl::g_post_process.compare_exchange_strong(expected, fn);
}

bool AudioTrackSource::on_captured_frame(const std::int16_t* samples, std::uint32_t rate, std::uint32_t channels,
                                         std::size_t frames, void* context, AudioCompletion completion) {
  return core_->on_captured_frame(samples, rate, channels, frames, context, completion);
}

AudioOptions AudioTrackSource::options() const { return core_->options; }

std::shared_ptr<AudioTrackSource> new_audio_track_source(AudioOptions options, std::int32_t rate,
                                                         std::int32_t channels, std::int32_t queue_ms) {
  return std::make_shared<AudioTrackSource>(std::make_shared<impl::AudioSourceCore>(options, rate, channels, queue_ms));
}

NativeAudioSink::NativeAudioSink(std::unique_ptr<AudioSinkObserver> observer, std::int32_t rate,
                                 std::int32_t channels)
    : observer_(std::move(observer)), rate_(rate), channels_(channels),
      resampler_(std::make_unique<impl::Resampler>()) {}

NativeAudioSink::~NativeAudioSink() = default;

void NativeAudioSink::on_data(const std::int16_t* samples, int bits, int rate, std::size_t channels,
                              std::size_t frames) {
  if (bits != 16) qev::log::panic("16 == bits_per_sample");
  if (!observer_) return;
  const auto in_channels = static_cast<long long>(std::min<std::size_t>(channels, impl::kMaxChannels + 1));
  if (!impl::valid_audio_format(rate, in_channels) || !impl::valid_audio_format(rate_, channels_)) {
    // Names the side that failed: the incoming format if that is invalid, otherwise the sink's
    // own.
    impl::log_refused_audio(refused_logged_, "audio sink",
                            impl::valid_audio_format(rate, in_channels) ? rate_ : rate,
                            impl::valid_audio_format(rate, in_channels) ? channels_ : in_channels);
    return;
  }
  if (rate == rate_ && static_cast<std::int32_t>(channels) == channels_) {
    observer_->on_data(samples, rate, channels, frames);
    return;
  }
  // Shared by the sinks that convert on this thread and overwritten by the next conversion, so an
  // observer must copy what it wants to keep.
  thread_local std::vector<std::int16_t> converted;
  resampler_->convert(samples, rate, channels, frames, rate_, static_cast<std::size_t>(channels_), converted);
  const std::size_t out_frames = converted.size() / static_cast<std::size_t>(std::max(1, channels_));
  observer_->on_data(converted.data(), rate_, static_cast<std::size_t>(channels_), out_frames);
}

std::shared_ptr<NativeAudioSink> new_native_audio_sink(std::unique_ptr<AudioSinkObserver> observer,
                                                       std::int32_t rate, std::int32_t channels) {
  return std::make_shared<NativeAudioSink>(std::move(observer), rate, channels);
}

// The feed stores a raw pointer; the shared_ptr in sinks_ keeps the sink alive for as long as it
// is registered there.
void AudioTrack::add_sink(const std::shared_ptr<NativeAudioSink>& sink) {
  std::lock_guard lock(mu_);
  if (core_->audio) core_->audio->add_sink(sink.get());
  sinks_.push_back(sink);
}

// Sinks leave the feed before their references are dropped, or a later block could reach a
// destroyed sink.
AudioTrack::~AudioTrack() {
  std::lock_guard lock(mu_);
  if (core_->audio)
    for (auto& sink : sinks_) core_->audio->remove_sink(sink.get());
  sinks_.clear();
}

void AudioTrack::remove_sink(const std::shared_ptr<NativeAudioSink>& sink) {
  std::lock_guard lock(mu_);
  if (core_->audio) core_->audio->remove_sink(sink.get());
  std::erase(sinks_, sink);
}

}  // namespace rtc_bridge
