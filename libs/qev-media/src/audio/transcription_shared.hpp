#pragma once
// The record that the transcription worker thread, its capture sink and its
// handles share, and the worker's resample stage.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "qev/media/transcription_capture.hpp"
#include "tavro/audio_resample/resampler.hpp"

namespace qev::media::impl {

// Final codes of a chunk beyond success.
inline constexpr std::uint8_t kUnusableAudio = 3, kRefused = 4;

struct TranscriptionShared {
  // 0 not yet running, 1 running, 2 stop asked before running, 3 while running.
  std::atomic<std::uint8_t> state{0};
  std::atomic<bool> finished{false};
  mutable std::mutex result_mu;
  std::uint8_t result = 254;

  std::mutex queue_mu;  // never held together with delivery_mu
  std::condition_variable queue_cv;
  std::deque<AudioChunk> queue;

  std::atomic<std::uint64_t> next_sequence{0};
  std::atomic<std::uint64_t> dropped_chunks{0};
  std::mutex delivery_mu;
  std::atomic<std::uint8_t> stop_mode{0};  // 2: stop now
  std::atomic<bool> abort{false};

  mutable std::mutex finish_mu;
  mutable std::condition_variable finish_cv;

  bool stopping() const { return state.load() > 1; }
  void count_dropped() {
    std::uint64_t n = dropped_chunks.load();
    while (n != std::numeric_limits<std::uint64_t>::max() && !dropped_chunks.compare_exchange_weak(n, n + 1)) {
    }
  }
  // 0 becomes 2 and 1 becomes 3; a stopping state stays as it is.
  void mark_stopping() {
    std::uint8_t s = state.load();
    while (s <= 1 && !state.compare_exchange_weak(s, static_cast<std::uint8_t>(s + 2))) {
    }
  }
  // Returns once no block is being handed to the consumer and none will be.
  void request_stop();
  // Drops every queued chunk (their memory is zeroed on release).
  void drain_queue() {
    std::lock_guard lock(queue_mu);
    queue.clear();
  }
};

// Handles and the slot hold this; the last one to let go stops the worker.
struct TranscriptionInner {
  std::shared_ptr<TranscriptionShared> shared;
  ~TranscriptionInner() {
    if (shared) shared->request_stop();
  }
};

// The capture thread's side: checks a block and queues it in pieces without
// ever waiting for the queue lock.
void transcription_sink(TranscriptionShared& shared, std::span<const float> samples, double rate);

// Resamples one chunk to 16 kHz, checks and clamps it and hands it on; 255 or
// the failing code (3 unusable output, 4 refused by the consumer).
class ResampleStage {
 public:
  std::uint8_t process(TranscriptionShared& shared, TranscriptionConsumer& consumer, const AudioChunk& chunk);

 private:
  std::optional<std::uint64_t> last_sequence_;
  std::unique_ptr<tavro::audio_resample::Resampler> resampler_;
};

}  // namespace qev::media::impl
