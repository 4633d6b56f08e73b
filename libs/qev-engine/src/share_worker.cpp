// The share worker's frame path: frame checks, the curtain gate, the screen
// sink, the heartbeat's placeholders, and the one stop.
#include "qev/engine/share_worker.hpp"

#include "qev/log/log.hpp"
#include "qev/session/session_time.hpp"

namespace qev::engine {

using tavro::support::err;
using K = curtain::EnforcementState::Kind;

namespace {

// The span limit bites before the side limit on large frames: 4096x4096 at stride 16384 spans
// exactly 64 MiB and passes, while 8192x8192 at four bytes a pixel would need 256 MiB and is
// refused.
constexpr std::uint64_t kMaxSide = 8192;
constexpr std::uint64_t kMaxSpan = 64ull << 20;

// Takes the unlocked gate itself, so the caller must already hold the gate's lock.
bool admits_nothing(const curtain::ShareGate& g) {
  return g.state().kind == K::Failed || g.state().kind == K::Ended;
}

// Moves `value` up to `to`, never down.
void raise(std::atomic<std::uint64_t>& value, std::uint64_t to) {
  std::uint64_t seen = value.load();
  // A failed exchange reloads `seen`, so the loop ends once this thread has stored `to` or another
  // has stored something as large.
  while (seen < to && !value.compare_exchange_weak(seen, to)) {
  }
}

// The bytes the frame's rows span, when the frame passes the checks.
std::optional<std::uint64_t> checked_span(const capture::CapturedFrame& f, const FrameTimes& t,
                                          std::uint64_t now) {
  // Widened to 64 bits so that the products below are not worked out in a narrower type.
  const std::uint64_t w = f.width(), h = f.height(), stride = f.stride();
  if (f.format() > 1 || w < 1 || w > kMaxSide || h < 1 || h > kMaxSide || stride < 4 * w)
    return std::nullopt;
  // The last row counts without its padding, as a buffer may end there: width 100, height 3 and
  // stride 512 give 400 + 1024 = 1424 bytes, not 1536.
  const std::uint64_t span = 4 * w + stride * (h - 1);
  if (span > kMaxSpan || !f.pixels() || span > f.pixels()->size()) return std::nullopt;
  if (t.capture_time > t.arrival_time || t.arrival_time > now) return std::nullopt;
  return span;
}

}  // namespace

std::string_view text(const ShareWorkerError& e) {
  switch (e.kind) {
    case ShareWorkerError::Kind::Stopped:
      return "stopped";
    case ShareWorkerError::Kind::FrameInvalid:
      return "screen-frame-invalid";
    case ShareWorkerError::Kind::Sink:
      // The view borrows from `e` and must not outlive it.
      return e.sink_error;
  }
  return "stopped";
}

ShareWorker::ShareWorker(std::shared_ptr<curtain::ShareGateHandle> gate,
                         std::shared_ptr<ScreenSink> sink, std::shared_ptr<capture::Clock> clock,
                         StopReport on_stopped)
    : gate_(std::move(gate)),
      sink_(std::move(sink)),
      clock_(std::move(clock)),
      on_stopped_(std::move(on_stopped)) {
  // Read through the member: the `clock` parameter has already been moved from.
  const std::uint64_t t = clock_->now();
  next_due_ = session::after(t, kShareTick);
  last_tick_ = t;
}

std::optional<std::uint64_t> ShareWorker::next_deadline() {
  if (!running_) return std::nullopt;
  auto g = gate_->lock();
  if (admits_nothing(*g)) return clock_->now();  // the next tick stops the worker
  std::uint64_t due = next_due_.load();
  // A degraded gate swaps the held-back frame for a placeholder once its hold ends.
  if (!g->paused() && g->state().kind == K::Degraded && g->ready()) {
    // The extra 1 puts the tick just past the hold: since 100 with hold 50 gives 151, which
    // replaces a due time of 200. Once a tick at 151 or later has raised last_tick_, the condition
    // turns false and the loop goes back to the ordinary due time instead of spinning.
    const auto hold = static_cast<std::uint64_t>(g->degraded_hold().count());
    const std::uint64_t at = session::after(session::after(g->state().since, hold), 1);
    if (last_tick_.load() < at && due >= at) due = at;
  }
  return due;
}

// Returns true when the sink took the output, false when the gate dropped it, and an error once
// the worker is stopped. The checks and the pixel copy come before the gate's lock to keep it
// short.
ShareWorker::Outcome ShareWorker::gate_frame(const capture::CapturedFrame& frame,
                                             const FrameTimes& times) {
  if (!running_) return err(ShareWorkerError{});
  const auto span = checked_span(frame, times, clock_->now());
  if (!span) return fail({ShareWorkerError::Kind::FrameInvalid, {}});
  const auto& pixels = *frame.pixels();
  auto made = curtain::ShareFrame::create(
      frame.width(), frame.height(), frame.stride(), frame.format(),
      std::vector<std::uint8_t>(pixels.begin(), pixels.begin() + *span));
  if (made && times.region)
    made = curtain::ShareFrame::with_region(std::move(made).value(), *times.region);
  if (!made) return fail({ShareWorkerError::Kind::FrameInvalid, {}});
  curtain::ShareFrame share = std::move(made).value();
  share.window = std::pair{times.capture_time, times.arrival_time};

  std::optional<ShareWorkerError> failure;
  {
    // Errors found under the lock are only noted in `failure`; fail() runs after the block because
    // stop() takes the gate's lock itself.
    auto g = gate_->lock();
    if (!running_ || admits_nothing(*g)) {
      failure = ShareWorkerError{};
    } else if (!times.region && g->policy().mode == 2) {
      // Masking needs to know where on the desktop the frame lies.
      failure = ShareWorkerError{ShareWorkerError::Kind::FrameInvalid, {}};
    } else {
      const std::uint64_t t = clock_->now();
      const curtain::GateOutput out = g->admit(std::move(share), t);
      using O = curtain::GateOutput::Kind;
      // A dropped frame or a placeholder leaves the viewer without a current picture, so another
      // frame is wanted at once, even from a still screen.
      wants_frame_ = out.kind != O::Passed && out.kind != O::Masked;
      if (!wants_frame_) last_picture_ = t;
      if (out.kind == O::Dropped) return false;
      // Delivered with the gate still locked, so no gate change or heartbeat placeholder can slip
      // between the decision and the sink.
      auto delivered = sink_->deliver(out, t);
      if (delivered) return true;
      failure = ShareWorkerError{ShareWorkerError::Kind::Sink, std::move(delivered).error()};
    }
  }
  return fail(std::move(*failure));
}

bool ShareWorker::wants_frame() const {
  return wants_frame_.load() ||
         clock_->now() >= session::after(last_picture_.load(), kStillRefresh);
}

ShareWorker::Outcome ShareWorker::on_deadline() {
  if (!running_) return err(ShareWorkerError{});
  std::optional<ShareWorkerError> failure;
  {
    auto g = gate_->lock();
    if (!running_ || admits_nothing(*g)) {
      failure = ShareWorkerError{};
    } else {
      const std::uint64_t t = clock_->now();
      raise(last_tick_, t);
      // Counted from now and not from the missed due time, so a late tick is not followed by a
      // burst of catch-up ticks.
      raise(next_due_, session::after(t, kShareTick));
      const auto held = g->due_placeholder(t);
      if (!held || held->kind == curtain::GateOutput::Kind::Dropped) return false;
      wants_frame_ = true;
      auto delivered = sink_->deliver(*held, t);
      if (delivered) return true;
      failure = ShareWorkerError{ShareWorkerError::Kind::Sink, std::move(delivered).error()};
    }
  }
  return fail(std::move(*failure));
}

ShareWorker::Outcome ShareWorker::fail(ShareWorkerError error) {
  stop(std::string(kDeliveryFailed));
  return err(std::move(error));
}

// May be called again and from several threads: sink and gate are stopped each time, but only the
// first caller logs and reports its reason. An exception from the sink is swallowed so that the
// gate is still failed. The gate's lock lasts for that one statement, so the callback runs without
// it.
void ShareWorker::stop(std::optional<std::string> reason) {
  running_.exchange(false);
  try {
    sink_->stop();
  } catch (...) {
  }
  gate_->lock()->fail(curtain::FailReason::EnforcerStopped);
  if (stop_reported_.exchange(true)) return;
  QEV_INFO("qev_engine::session").text("reason", reason.value_or("")).msg("share worker stopped");
  try {
    if (on_stopped_) on_stopped_(std::move(reason));
  } catch (...) {
  }
}

}  // namespace qev::engine
