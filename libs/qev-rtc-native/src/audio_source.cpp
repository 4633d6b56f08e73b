/*
 * Carries pushed audio frames to the native source through a bounded queue and a coroutine that
 * offers one chunk at a time. `push` checks the format and queues the frame; the pump splits it
 * and waits for each chunk's completion before offering the next. Destroying the source closes the
 * producer side, while a refused chunk closes the consumer side and ends the pump.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <cstdlib>

#include "audio_pump.hpp"
#include "one_shot.hpp"
#include "qev/core/test_mode.hpp"
#include "qev/rtc_native/audio.hpp"
#include "tavro/support/text.hpp"

namespace qev::rtc::native {
namespace impl {
namespace {

class StackTarget final : public ChunkTarget {
 public:
  explicit StackTarget(std::shared_ptr<rtc_bridge::AudioTrackSource> s) : source_(std::move(s)) {}
  bool offer(std::span<const std::int16_t> samples, std::uint32_t rate, std::uint16_t channels, void* context,
             rtc_bridge::AudioCompletion done) override {
    // The stack takes samples per channel, so 480 interleaved stereo samples are passed as 240.
    // `channels` must not be 0; `push` lets only mono through.
    return source_->on_captured_frame(samples.data(), rate, channels, samples.size() / channels, context, done);
  }

 private:
  std::shared_ptr<rtc_bridge::AudioTrackSource> source_;
};

using Accepted = OneShot<bool>;

// The context of one chunk: owned by the target until it signals.
void chunk_done(void* context) {
  // Takes back the heap-allocated pointer made in `pump` and frees it on return, so a second call
  // with the same context would touch freed memory.
  std::unique_ptr<std::shared_ptr<Accepted>> shot(static_cast<std::shared_ptr<Accepted>*>(context));
  (*shot)->complete(true);
}

// The parameters are taken by value because the coroutine outlives the call that starts it.
boost::asio::awaitable<void> pump(std::shared_ptr<Mailbox<AudioFrame>> queue, std::shared_ptr<ChunkTarget> target,
                                  std::shared_ptr<std::atomic<std::uint64_t>> pumped) {
  for (;;) {
    // Not in the loop condition: g++ 12 destroys a co_await result there twice.
    std::optional<AudioFrame> frame = co_await queue->next();
    if (!frame) break;
    std::span<const std::int16_t> rest;
    // A frame without samples offers no chunk but is still counted as pumped.
    if (frame->samples) rest = *frame->samples;
    while (!rest.empty()) {
      const auto chunk = rest.first(std::min(rest.size(), kChunkSamples));
      rest = rest.subspan(chunk.size());
      auto shot = std::make_shared<Accepted>();
      // A separate heap reference keeps the one-shot alive for the callback, whichever of the
      // callback and this coroutine finishes first.
      auto* context = new std::shared_ptr<Accepted>(shot);
      if (!target->offer(chunk, frame->sample_rate, frame->channels, context, chunk_done)) {
        // A refusal promises no completion call, so the context has to be freed here.
        delete context;
        queue->close_consumer();  // every later push is refused as Closed
        co_return;
      }
      // `chunk` is only a view into `frame`, which stays alive across this wait; waiting also
      // keeps the chunks in order.
      co_await shot->wait();
    }
    // Counts whole frames, after their last chunk has completed.
    pumped->fetch_add(1);
  }
}

}  // namespace

std::shared_ptr<ChunkTarget> stack_chunk_target(std::shared_ptr<rtc_bridge::AudioTrackSource> source) {
  return std::make_shared<StackTarget>(std::move(source));
}

}  // namespace impl

// Gives the same split as the pump. Twice `kChunkSamples` plus 5 yields two full chunks and a 5;
// an exact multiple has no empty tail, and 0 yields an empty list.
std::vector<std::size_t> chunk_lengths(std::size_t samples) {
  std::vector<std::size_t> out;
  for (; samples > kChunkSamples; samples -= kChunkSamples) out.push_back(kChunkSamples);
  if (samples > 0) out.push_back(samples);
  return out;
}

std::shared_ptr<AudioSource> AudioSource::create(boost::asio::any_io_executor executor,
                                                 std::shared_ptr<rtc_bridge::AudioTrackSource>* native_source) {
  auto native = rtc_bridge::new_audio_track_source({}, kSourceRate, 1, 100);
  // `native_source` may be null. It receives its share here, before `native` is moved into the
  // target.
  if (native_source) *native_source = native;
  return create_with(std::move(executor), impl::stack_chunk_target(std::move(native)));
}

// The task holds the queue and the counter but not the source itself; holding the source would
// keep the destructor, which closes the queue, from running.
std::shared_ptr<AudioSource> AudioSource::create_with(boost::asio::any_io_executor executor,
                                                      std::shared_ptr<impl::ChunkTarget> target) {
  std::shared_ptr<AudioSource> source(new AudioSource());
  source->pump_ = std::make_shared<impl::AudioPump>();
  source->pumped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The task ends by itself: when the source is gone and the queue drained, or
  // when the stack refuses a chunk. Nothing waits for its end.
  boost::asio::co_spawn(executor, impl::pump(source->pump_->queue, std::move(target), source->pumped_),
                        boost::asio::detached);
  return source;
}

AudioSource::~AudioSource() { pump_->queue->close_producers(); }

std::string AudioSource::debug_text() const { return fmt::format("AudioSource {{ pumped: {} }}", pumped()); }

tavro::support::Result<void, RtcError> AudioSource::push(AudioFrame frame) {
  if (frame.sample_rate != kSourceRate || frame.channels != 1)
    return tavro::support::err(RtcError::invalid_argument("the audio source takes 48000 Hz mono"));
  // Closed is permanent, whereas a full queue loses only this frame and a later push can succeed.
  if (auto refused = pump_->queue->try_push(std::move(frame))) {
    if (*refused == impl::PushRefusal::Closed) return tavro::support::err(RtcError::closed());
    return tavro::support::err(RtcError::engine("the audio queue is full, the frame was dropped"));
  }
  return {};
}

// Refuses every frame, since this source is fed by the device and not by callers.
tavro::support::Result<void, RtcError> DeviceAudioSource::push(AudioFrame) {
  return tavro::support::err(RtcError::invalid_state("the platform microphone owns this source"));
}

std::string NativeLocalTrack::debug_text() const {
  return fmt::format("LocalTrack {{ id: {}, kind: {}, idle: {} }}", debug_quote(id_), kind_ == 0 ? "Audio" : "Video",
                     idle_);
}

// Succeeds unless the test mode forbids real devices.
tavro::support::Result<void, RtcError> real_devices_allowed() {
  if (!core::no_real_devices()) return {};
  return tavro::support::err(RtcError::invalid_state("real audio devices are forbidden"));
}

}  // namespace qev::rtc::native
