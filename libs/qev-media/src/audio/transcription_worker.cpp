// The transcription worker thread and its handles.
#include <pthread.h>

#include <system_error>
#include <thread>

#include "transcription_shared.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::media {

namespace cc = capture_code;
namespace ts = transcription_status;
using impl::TranscriptionShared;

namespace {

// Runs one transcription on a detached thread: it starts the capture source, whose callback queues
// chunks, and passes each chunk through the resample stage to the consumer until a stop, an abort
// or a failing code. It then stops the source, empties the queue and publishes the result. The
// thread and the handles share one record, while the slot and the handles share an inner object
// whose last owner asks for the stop. The thread holds only the record, so it does not keep itself
// running.
constexpr auto kPoll = std::chrono::milliseconds(20);

struct Run {
  std::unique_ptr<CaptureSource> source;
  std::optional<std::string> device;
  std::shared_ptr<TranscriptionConsumer> consumer;
  std::shared_ptr<TranscriptionShared> shared;
  WatchPublisher<std::uint8_t> status;
};

// Waits for the next chunk; nothing when a stop or an abort ends the loop.
std::optional<AudioChunk> next_chunk(TranscriptionShared& sh) {
  // The sink sets `abort` and notifies without this lock, so a notice can fall between the test
  // and the wait. The timed wait limits such a delay to one poll interval.
  std::unique_lock lock(sh.queue_mu);
  while (!sh.stopping() && !sh.abort.load() && sh.queue.empty()) sh.queue_cv.wait_for(lock, kPoll);
  if (sh.stopping() || sh.abort.load()) return std::nullopt;  // queued chunks are not processed
  AudioChunk chunk = std::move(sh.queue.front());
  sh.queue.pop_front();
  return chunk;
}

// The order matters: the result is stored before the status goes out, so a watcher woken by a
// final status reads the right result. `finished` is set under `finish_mu` so that wait_finished
// can't miss the notice between its test and its sleep.
void finish(TranscriptionShared& sh, bool clean, std::uint8_t final_status, WatchPublisher<std::uint8_t>& status) {
  {
    std::lock_guard lock(sh.result_mu);
    sh.result = clean ? cc::kOk : cc::kFailed;
  }
  status.send(final_status);
  {
    std::lock_guard lock(sh.finish_mu);
    sh.finished.store(true);
  }
  sh.finish_cv.notify_all();
}

void work(Run& run) {
  TranscriptionShared& sh = *run.shared;
  // The callback holds its own reference to the record, which stays valid for as long as the
  // source keeps the callback.
  const SourceStart started = start_capture_source(
      *run.source, run.device, sh.state,
      std::make_shared<const std::function<void(std::span<const float>, double)>>(
          [shared = run.shared](std::span<const float> s, double rate) { impl::transcription_sink(*shared, s, rate); }));
  std::uint8_t outcome = started.code;
  if (outcome == cc::kOk && !sh.stopping()) {
    run.status.send(ts::kRunning);
    impl::ResampleStage stage;
    while (auto chunk = next_chunk(sh)) {
      outcome = stage.process(sh, *run.consumer, *chunk);
      if (outcome != cc::kOk) break;
    }
  }
  sh.mark_stopping();  // the sink queues nothing more
  const bool clean = started.reset && run.source->stop() == cc::kOk;
  if (sh.abort.load()) outcome = impl::kUnusableAudio;
  sh.drain_queue();
  if (clean)
    run.source.reset();
  else
    keep_unreleased_source(std::move(run.source));
  // A source that did not stop cleanly outweighs everything else. If the consumer refused a chunk
  // and the source stopped well, the status is 4 while the stored result is still success.
  finish(sh, clean, !clean ? cc::kFailed : outcome == cc::kOk ? ts::kFinished : outcome, run.status);
}

void thread_main(Run run) {
  tavro::support::name_this_thread("qev-transcribe");
  // An exception that left a detached thread's function would end the whole process.
  try {
    work(run);
  } catch (...) {
    // Leave the record consistent for whoever watches it.
    run.shared->mark_stopping();
    run.shared->drain_queue();
    run.source.reset();  // as the record says: an abnormal end releases the source
    finish(*run.shared, false, cc::kFailed, run.status);
  }
}

}  // namespace

bool TranscriptionSlot::occupied() const {
  std::lock_guard lock(mu_);
  return inner_ != nullptr;
}

void TranscriptionSlot::clear() {
  std::shared_ptr<impl::TranscriptionInner> gone;
  std::lock_guard lock(mu_);
  gone = std::move(inner_);  // released after the unlock: it may stop the worker
}

tavro::support::Result<TranscriptionWorker, std::uint8_t> TranscriptionWorker::start(
    TranscriptionSlot& slot, std::unique_ptr<CaptureSource> source, std::optional<std::string> device,
    std::shared_ptr<TranscriptionConsumer> consumer) {
  std::lock_guard lock(slot.mu_);
  // The slot stays taken after its worker has finished, until clear() empties it.
  if (slot.inner_) return tavro::support::err(cc::kDevicesOff);
  auto shared = std::make_shared<TranscriptionShared>();
  auto [publisher, reader] = make_watch<std::uint8_t>(ts::kStarting);
  try {
    std::thread(thread_main, Run{std::move(source), std::move(device), std::move(consumer), shared,
                                 std::move(publisher)})
        .detach();
  } catch (const std::system_error&) {
    return tavro::support::err(cc::kUnavailable);
  }
  auto inner = std::make_shared<impl::TranscriptionInner>();
  inner->shared = std::move(shared);
  slot.inner_ = inner;
  return TranscriptionWorker(std::move(inner), std::move(reader));
}

void TranscriptionWorker::stop(TranscriptionSlot& slot) {
  std::shared_ptr<impl::TranscriptionInner> inner;
  {
    // The lock covers only the copy, since request_stop can wait for a delivery in progress.
    std::lock_guard lock(slot.mu_);
    inner = slot.inner_;
  }
  if (inner) inner->shared->request_stop();
}

std::uint64_t TranscriptionWorker::dropped_chunks() const { return inner_->shared->dropped_chunks.load(); }

// Reads 254 until the worker has stored its result.
std::uint8_t TranscriptionWorker::result() const {
  std::lock_guard lock(inner_->shared->result_mu);
  return inner_->shared->result;
}

bool TranscriptionWorker::finished() const { return inner_->shared->finished.load(); }

bool TranscriptionWorker::wait_finished(std::chrono::milliseconds timeout) const {
  const auto& sh = *inner_->shared;
  std::unique_lock lock(sh.finish_mu);
  return sh.finish_cv.wait_for(lock, timeout, [&] { return sh.finished.load(); });
}

}  // namespace qev::media
