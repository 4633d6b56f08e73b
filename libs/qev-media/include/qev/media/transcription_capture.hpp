#pragma once
// The transcription capture of a meeting recording: the microphone's blocks
// are queued by a sink that never blocks the capture thread, resampled to
// 16 kHz mono on the thread "qev-transcribe" and handed to the recording's
// consumer. At most 64 chunks of at most 4096 samples wait; when the queue is
// full the oldest chunk is dropped (and counted), never the capture blocked.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "qev/media/status_watch.hpp"
#include "qev/media/worker_microphone.hpp"
#include "tavro/support/result.hpp"
#include "tavro/support/zeroing_allocator.hpp"

namespace qev::media {

struct AudioChunk {
  tavro::support::ZeroingVector<float> samples;  // mono
  std::uint64_t sequence = 0;
  std::uint32_t sample_rate = 0;
};

// What the meeting recording gives the worker: blocks of 16 kHz mono samples
// in -1..1; false refuses them and ends the worker with code 4.
class TranscriptionConsumer {
 public:
  virtual ~TranscriptionConsumer() = default;
  virtual bool accept(std::span<const float> samples) = 0;
};

// Status values beyond the shared capture codes of worker_microphone.hpp.
namespace transcription_status {
inline constexpr std::uint8_t kStarting = 6, kRunning = 7, kFinished = 8;
}

namespace transcription_limits {
inline constexpr std::size_t kQueueChunks = 64, kPieceSamples = 4096, kBlockSamples = 16384;
inline constexpr std::uint32_t kOutputRate = 16000;
}  // namespace transcription_limits

namespace impl {
struct TranscriptionShared;
struct TranscriptionInner;
}  // namespace impl

// The recording state's one place for a running worker. The owner clears it;
// when the slot and every handle have let go of a worker, that worker stops.
class TranscriptionSlot {
 public:
  bool occupied() const;
  void clear();

 private:
  friend class TranscriptionWorker;
  mutable std::mutex mu_;
  std::shared_ptr<impl::TranscriptionInner> inner_;
};

class TranscriptionWorker {
 public:
  // Fails with 0 when the slot holds a worker, 4 when no thread could be made;
  // the source is then released without a stop (it never started).
  static tavro::support::Result<TranscriptionWorker, std::uint8_t> start(
      TranscriptionSlot& slot, std::unique_ptr<CaptureSource> source, std::optional<std::string> device,
      std::shared_ptr<TranscriptionConsumer> consumer);
  // Asks the slot's worker to stop and returns at once; once it has returned
  // the consumer is not called again.
  static void stop(TranscriptionSlot& slot);

  // 6 starting, 7 running, then 8 finished or a capture code.
  const WatchReader<std::uint8_t>& status() const { return status_; }
  // Pieces lost to a busy or full queue, plus resampler restarts on a rate change.
  std::uint64_t dropped_chunks() const;
  // 254 while running, then 255 when the source stopped cleanly, else 5.
  std::uint8_t result() const;
  bool finished() const;
  bool wait_finished(std::chrono::milliseconds timeout) const;

 private:
  TranscriptionWorker(std::shared_ptr<impl::TranscriptionInner> inner, WatchReader<std::uint8_t> status)
      : inner_(std::move(inner)), status_(std::move(status)) {}
  std::shared_ptr<impl::TranscriptionInner> inner_;
  WatchReader<std::uint8_t> status_;
};

}  // namespace qev::media
