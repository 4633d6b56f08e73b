// The capture sink and the resample stage of the transcription worker.
#include <string.h>

#include <algorithm>
#include <cmath>

#include "transcription_shared.hpp"

namespace qev::media::impl {

namespace tl = transcription_limits;

void TranscriptionShared::request_stop() {
  stop_mode.store(2);
  mark_stopping();
  {
    std::lock_guard lock(queue_mu);
  }
  queue_cv.notify_all();
  std::lock_guard delivery(delivery_mu);  // waits out a delivery in progress
}

void transcription_sink(TranscriptionShared& shared, std::span<const float> samples, double rate) {
  if (samples.empty() || shared.stopping()) return;
  const bool usable = samples.size() <= tl::kBlockSamples && std::isfinite(rate) && rate >= 8000.0 &&
                      rate <= 384000.0 && std::abs(rate - std::round(rate)) <= 0.01 &&
                      std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); });
  if (!usable) {
    shared.abort.store(true);
    shared.queue_cv.notify_all();
    return;
  }
  const auto hz = static_cast<std::uint32_t>(std::lround(rate));
  for (std::size_t at = 0; at < samples.size(); at += tl::kPieceSamples) {
    const auto piece = samples.subspan(at, std::min(tl::kPieceSamples, samples.size() - at));
    const std::uint64_t sequence = shared.next_sequence.fetch_add(1);
    std::unique_lock lock(shared.queue_mu, std::try_to_lock);
    if (!lock.owns_lock()) {  // the capture thread never waits: the piece is lost
      shared.count_dropped();
      continue;
    }
    if (shared.stopping()) return;
    if (shared.queue.size() >= tl::kQueueChunks) {
      shared.queue.pop_front();  // the oldest audio goes; its memory is zeroed
      shared.count_dropped();
    }
    shared.queue.push_back(AudioChunk{{piece.begin(), piece.end()}, sequence, hz});
    lock.unlock();
    shared.queue_cv.notify_one();
  }
}

namespace {
// Zeroes a plain buffer that held audio before it is released.
struct ZeroOnExit {
  std::vector<float>& v;
  ~ZeroOnExit() {
    if (!v.empty()) explicit_bzero(v.data(), v.size() * sizeof(float));
  }
};
}  // namespace

std::uint8_t ResampleStage::process(TranscriptionShared& shared, TranscriptionConsumer& consumer,
                                    const AudioChunk& chunk) {
  const bool rate_changed = resampler_ && resampler_->from_rate() != chunk.sample_rate;
  if (rate_changed) shared.count_dropped();
  const bool gap = last_sequence_ && chunk.sequence != *last_sequence_ + 1;
  if (!resampler_ || gap || rate_changed)  // the old history is zeroed as it is released
    resampler_ = std::make_unique<tavro::audio_resample::Resampler>(chunk.sample_rate, tl::kOutputRate);
  last_sequence_ = chunk.sequence;

  std::vector<float> out = resampler_->process(chunk.samples);
  ZeroOnExit wipe{out};
  if (!std::all_of(out.begin(), out.end(), [](float s) { return std::isfinite(s); })) return kUnusableAudio;
  for (float& s : out) s = std::clamp(s, -1.0f, 1.0f);

  std::lock_guard lock(shared.delivery_mu);
  if (shared.stop_mode.load() == 2 || shared.stopping()) return capture_code::kOk;  // dropped silently
  if (!out.empty() && !consumer.accept(out)) return kRefused;
  return capture_code::kOk;
}

}  // namespace qev::media::impl
