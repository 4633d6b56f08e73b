// The thread "qev-ovidra": resets and starts the source, waits out the
// listening window and publishes the outcome.
#include <pthread.h>

#include <limits>
#include <system_error>
#include <thread>

#include "recorder_state.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::media {

namespace cc = capture_code;
using impl::RecorderState;

namespace {

// Everything the thread owns. state is shared with the handle and the sink, so it outlives
// whichever of them goes first.
struct Run {
  std::unique_ptr<CaptureSource> source;
  std::optional<std::string> device;
  std::shared_ptr<RecorderState> state;
  WatchPublisher<OvidraPhase> phases;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, because the unsigned sum would wrap and put the deadline in the past.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Listens until an outcome, a stop or the end of the window.
void listen(RecorderState& s, WatchPublisher<OvidraPhase>& phases) {
  // s.mu is held for every check and released only while waiting or publishing.
  std::unique_lock lock(s.mu);
  for (;;) {
    // Tested before progress, so no listening phase is sent once an outcome exists.
    if (s.stop_requested() || s.outcome) return;
    if (s.progress) {
      // The value is taken out under the lock and sent without it, so publishing does not hold up
      // recorder_push. Blocks that arrive meanwhile overwrite progress, and only the newest value
      // is sent. The loop then checks everything again.
      const double p = *std::exchange(s.progress, std::nullopt);
      lock.unlock();
      phases.send(OvidraPhase::listening(p));
      lock.lock();
      continue;
    }
    const std::uint64_t now = s.clock->now();
    // Covers a source that has gone quiet; when a late block does arrive first, recorder_push
    // makes the same decision.
    if (s.deadline && now >= *s.deadline) {
      s.store_outcome(s.decide_at_deadline());
      return;
    }
    if (!s.deadline) {
      s.changed.wait(lock);
      continue;
    }
    // The rest of the window in whole milliseconds, a fraction counting as one.
    const std::uint64_t ms = (*s.deadline - now + 999'999) / 1'000'000;
    if (ms > std::numeric_limits<std::uint32_t>::max())
      s.changed.wait(lock);
    else
      s.changed.wait_for(lock, std::chrono::milliseconds(ms));
  }
}

void finish(RecorderState& s, std::optional<OvidraPhase> outcome,
            WatchPublisher<OvidraPhase>& phases) {
  // After a stop request the outcome is not published, but waiters are still woken.
  if (outcome && !s.stop_requested()) phases.send(*outcome);
  { std::lock_guard lock(s.end_mu); }
  // finished is set before this call. Taking end_mu in between means a waiter has either seen the
  // flag or is already waiting, so it cannot miss this notification.
  s.end_cv.notify_all();
}

void work(Run& run) {
  RecorderState& s = *run.state;
  // The callback holds its own reference to the state, so a block that arrives late still finds it
  // alive.
  const SourceStart started = start_capture_source(
      *run.source, run.device, s.stop_state,
      std::make_shared<const std::function<void(std::span<const float>, double)>>(
          [state = run.state](std::span<const float> b, double rate) {
            impl::recorder_push(*state, b, rate);
          }));
  const std::uint8_t start_code = started.code;
  {
    // Blocks may have come in while the source was starting, so an outcome or progress can already
    // be there and is kept. The window counts from here, not from spawn.
    std::lock_guard lock(s.mu);
    if (start_code != cc::kOk)
      s.store_outcome(OvidraPhase::failed(start_code));
    else if (!s.outcome) {
      s.deadline = saturating_add(s.clock->now(), ovidra_limits::kWindowNs);
      if (!s.progress) s.progress = 0.0;
    }
  }
  listen(s, run.phases);

  // stop() is called only if started.reset is set; without it the run counts as not clean and ends
  // as failed.
  const bool clean = started.reset && run.source->stop() == cc::kOk;
  if (clean)
    run.source.reset();
  else
    keep_unreleased_source(std::move(run.source));

  std::optional<OvidraPhase> outcome;
  {
    std::lock_guard lock(s.mu);
    // A stop that fails replaces even a ready outcome. After a stop request there may be no
    // outcome at all, and then nothing is sent.
    outcome = clean ? std::exchange(s.outcome, std::nullopt) : OvidraPhase::failed(cc::kFailed);
    s.analyzer->reset();
    s.deadline.reset();
    s.progress.reset();
    {
      // result is written before finished is set, because wait_finished reads it as soon as it
      // sees the flag. result_mu is taken inside mu; keep that order.
      std::lock_guard result(s.result_mu);
      s.result = clean ? cc::kOk : cc::kFailed;
    }
    s.finished.store(true);  // from here on the sink stores nothing
  }
  finish(s, outcome, run.phases);
}

void thread_main(Run run) {
  tavro::support::name_this_thread("qev-ovidra");
  // An exception leaving a thread function would end the process, so it becomes a failed outcome,
  // and the state still reaches finished for those who wait.
  try {
    work(run);
  } catch (...) {
    RecorderState& s = *run.state;
    {
      std::lock_guard lock(s.mu);
      s.analyzer->reset();
      s.outcome.reset();
      s.progress.reset();
      {
        std::lock_guard result(s.result_mu);
        s.result = cc::kFailed;
      }
      s.finished.store(true);
    }
    run.source.reset();
    finish(s, OvidraPhase::failed(cc::kFailed), run.phases);
  }
}

}  // namespace

tavro::support::Result<OvidraRecorder, std::uint8_t> OvidraRecorder::spawn(
    std::unique_ptr<CaptureSource> source, std::optional<std::string> device,
    std::shared_ptr<MonotonicClock> clock, std::unique_ptr<OvidraAnalyzer> analyzer) {
  auto state = std::make_shared<RecorderState>(std::move(clock), std::move(analyzer));
  auto [publisher, reader] = make_watch<OvidraPhase>(OvidraPhase{});
  try {
    // state is copied here, not moved, because the returned handle needs it too. The thread is
    // detached, so wait_finished takes the place of a join.
    std::thread(thread_main, Run{std::move(source), std::move(device), state, std::move(publisher)})
        .detach();
  } catch (const std::system_error&) {
    return tavro::support::err(cc::kUnavailable);
  }
  return OvidraRecorder(std::move(state), std::move(reader));
}

void OvidraRecorder::request_stop() const {
  state_->raise_stop();
}
bool OvidraRecorder::stop_requested() const {
  return state_->stop_requested();
}
bool OvidraRecorder::finished() const {
  return state_->finished.load();
}

void OvidraRecorder::wake() const {
  // Holding mu keeps the notification from falling between the worker's checks and its wait.
  std::lock_guard lock(state_->mu);
  state_->changed.notify_all();
}

std::optional<std::uint8_t> OvidraRecorder::wait_finished(std::chrono::milliseconds timeout) const {
  {
    // An empty result means the timeout passed first; the recorder goes on running.
    std::unique_lock lock(state_->end_mu);
    if (!state_->end_cv.wait_for(lock, timeout, [&] { return state_->finished.load(); }))
      return std::nullopt;
  }
  std::lock_guard lock(state_->result_mu);
  // 254 is the value result starts with, so it is reported as a failure and not passed on.
  return state_->result == 254 ? cc::kFailed : state_->result;
}

}  // namespace qev::media
