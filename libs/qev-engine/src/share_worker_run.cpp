// Starting a share: the refusals, the own-window proof, and the worker thread
// that owns the capture pump and the enforcer for the share's lifetime.

#include <condition_variable>
#include <map>
#include <system_error>

#include "qev/capture/exclusion.hpp"
#include "qev/capture/source.hpp"
#include "qev/engine/share_worker.hpp"
#include "qev/log/log.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::engine {

using tavro::support::err;

namespace {

// Hands the pump's frames to the worker, on the capture thread.
class PumpFeed final : public capture::FrameSink, public capture::AdmissionPolicy {
 public:
  PumpFeed(std::shared_ptr<ShareWorker> worker, std::shared_ptr<capture::Clock> clock)
      : worker_(std::move(worker)), clock_(std::move(clock)) {}
  void deliver(capture::CapturedFrame frame, const capture::CaptureFrameMeta& meta) override {
    // A failed frame has stopped the worker; its outcome is for tests.
    (void)worker_->gate_frame(frame, FrameTimes{frame.capture_time(), clock_->now(), meta.covered});
  }
  bool admit(std::uint64_t, std::uint64_t) override { return worker_->running(); }
  bool poll_idle(std::uint64_t) override { return worker_->running() && worker_->wants_frame(); }
  void on_end() override {}

 private:
  std::shared_ptr<ShareWorker> worker_;
  std::shared_ptr<capture::Clock> clock_;
};

double capture_rate(std::uint32_t frame_rate) {
  return 1e9 / static_cast<double>(capture::frame_interval_for(frame_rate).count());
}

}  // namespace

std::string_view text(ShareStartError e) {
  switch (e) {
    case ShareStartError::CaptureUnavailable:
      return "screen-capture-unavailable";
    case ShareStartError::CurtainRefuses:
      return "curtain-refuses-monitor";
    case ShareStartError::GateUnavailable:
      return "screen-gate-unavailable";
    case ShareStartError::ExclusionUnavailable:
      return "screen-exclusion-unavailable";
    case ShareStartError::WorkerUnavailable:
      return "screen-worker-unavailable";
  }
  return "screen-worker-unavailable";
}

curtain::CurtainPolicy share_gate_policy(capture::CaptureSourceKind kind, bool curtain) {
  // Mode 1 waits for the own-window proof alone, mode 0 for the plain one,
  // mode 2 (masking) for the first look-up of the curtain's windows.
  if (kind == capture::CaptureSourceKind::Display) return curtain::CurtainPolicy{1, 1, 1, 0};
  return curtain::CurtainPolicy{1, 0, std::uint8_t(curtain ? 2 : 0), 0};
}

namespace {

// The proofs a masking gate waits for: the windows were looked up, and are kept up.
constexpr std::uint8_t kListedProofs = 1 | 2;

// The curtain's windows as the gate's records: a window that appeared, moved
// or changed size opens a record, one that went or moved closes its old one.
class CurtainWindows {
 public:
  explicit CurtainWindows(std::unique_ptr<capture::ListedWindows> listed)
      : listed_(std::move(listed)) {}
  // The windows as they are now (X round trips: never under the gate's lock).
  std::optional<std::vector<capture::ListedWindows::Placement>> read() { return listed_->read(); }
  // False when the windows could not be read: the gate is failed then.
  bool apply(curtain::ShareGate& g,
             const std::optional<std::vector<capture::ListedWindows::Placement>>& found,
             std::uint64_t now) {
    if (!found) {
      g.fail(curtain::FailReason::SourceProofFailed);
      return false;
    }
    std::map<std::uint64_t, Open> next;
    for (const auto& p : *found) {
      const auto it = open_.find(p.window);
      if (it != open_.end() && it->second.rect == p.rect) {
        next.emplace(p.window, it->second);
        continue;
      }
      // It may have been there since the last look-up: frames captured since
      // then and not yet through the gate are masked too.
      curtain::UnsafeWindow record;
      record.rect = p.rect;
      record.opened_at = now > kCurtainScan ? now - kCurtainScan : 0;
      g.windows().records.push_back(record);
      next.emplace(p.window, Open{p.rect, record.opened_at});
    }
    for (const auto& [window, was] : open_) {
      const auto it = next.find(window);
      if (it != next.end() && it->second.opened_at == was.opened_at) continue;
      for (auto& r : g.windows().records)
        if (!r.closed_at && r.opened_at == was.opened_at && r.rect == was.rect) r.closed_at = now;
    }
    open_ = std::move(next);
    if ((g.satisfied() & kListedProofs) != kListedProofs) g.satisfy(kListedProofs, now);
    return true;
  }

 private:
  struct Open {
    capture::DeskRect rect;
    std::uint64_t opened_at = 0;
  };
  std::unique_ptr<capture::ListedWindows> listed_;
  std::map<std::uint64_t, Open> open_;
};

}  // namespace

struct ShareWorkerHandle::Run {
  std::shared_ptr<capture::Clock> clock;
  std::shared_ptr<curtain::ShareGateHandle> gate;
  std::optional<CurtainWindows> curtain;  // with the curtain on
  std::uint64_t next_scan = 0;
  std::shared_ptr<ShareWorker> worker;
  std::shared_ptr<PacedScreenSink> pacing;
  std::shared_ptr<CaptureEnforcer> enforcer;
  capture::CaptureSettings settings;
  ShareWorkerEvents events;
  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;
  std::atomic<std::uint64_t> turns{0};  // passes of the worker loop

  void body();
  bool stopping() {
    std::lock_guard lock(mu);
    return stop;
  }
};

void ShareWorkerHandle::Run::body() {
  auto feed = std::make_shared<PumpFeed>(worker, clock);
  capture::CapturePump pump(clock, feed);
  auto observer = [worker = worker, events = events](const capture::CaptureEvent& e) {
    if (e.kind != 2) {
      if (e.geometry && events) events(ShareWorkerEvent{ShareWorkerEvent::Geometry{*e.geometry}});
      return;
    }
    // The shared window closed or the display went away: the share ends.
    if (e.status && e.status->kind != capture::CaptureStatus::Kind::Stopped)
      worker->stop(e.status->text());
  };
  if (auto started = pump.start(settings, feed, observer); !started) {
    QEV_WARN("qev_engine::session")
        .text("status", started.error().text())
        .msg("share capture could not start");
    worker->stop(std::string(text(ShareStartError::CaptureUnavailable)));
    enforcer->stop();
    return;
  }
  while (!stopping()) {
    turns.fetch_add(1, std::memory_order_relaxed);
    const auto due = worker->next_deadline();
    if (!due) break;
    const std::uint64_t now = clock->now();
    if (*due > now) {
      // Capped so that a clock that is not the wall's still gets looked at.
      const auto wait = std::chrono::nanoseconds(std::min(*due - now, kShareTick));
      std::unique_lock lock(mu);
      wake.wait_for(lock, wait, [&] { return stop; });
      continue;
    }
    if (curtain && now >= next_scan) {
      next_scan = session::after(now, kCurtainScan);
      const auto found = curtain->read();
      curtain->apply(*gate->lock(), found, now);
    }
    enforcer->tick(now);  // its own lock, then the gate's: never under the gate's
    if (!worker->on_deadline()) break;
  }
  worker->stop(std::nullopt);
  pump.stop();
  enforcer->stop();
}

ShareWorkerHandle::ShareWorkerHandle(std::shared_ptr<Run> run) : run_(std::move(run)) {
  thread_ = std::thread([run = run_] {
    tavro::support::name_this_thread(capture::kCaptureThreadName);
    run->body();
  });
}

ShareWorkerHandle::~ShareWorkerHandle() {
  shutdown();
}

void ShareWorkerHandle::shutdown() {
  if (!thread_.joinable()) return;
  run_->worker->stop(std::nullopt);
  {
    std::lock_guard lock(run_->mu);
    run_->stop = true;
  }
  run_->wake.notify_all();
  thread_.join();
}

ShareWorker& ShareWorkerHandle::worker() {
  return *run_->worker;
}
PacedScreenSink& ShareWorkerHandle::pacing() {
  return *run_->pacing;
}
CaptureEnforcer& ShareWorkerHandle::enforcer() {
  return *run_->enforcer;
}
std::uint64_t ShareWorkerHandle::loop_turns() const {
  return run_->turns.load(std::memory_order_relaxed);
}

tavro::support::Result<std::unique_ptr<ShareWorkerHandle>, ShareStartError> start_share_worker(
    const ShareStart& start, std::shared_ptr<curtain::ShareGateHandle> gate,
    std::shared_ptr<ScreenSink> sink, ShareWorkerEvents events,
    std::shared_ptr<capture::Clock> clock, std::shared_ptr<OwnWindowMarks> marks) {
  const auto target = capture::ShareSourceId::parse(start.source, capture::own_process_id());
  if (!target || !sink || !clock) return err(ShareStartError::CaptureUnavailable);
  if (!gate) return err(ShareStartError::GateUnavailable);
  if (target->kind == capture::CaptureSourceKind::Display &&
      !capture::display_exclusion_guaranteed()) {
    gate->lock()->fail(curtain::FailReason::NotImplemented);
    QEV_INFO("qev_curtain::enforcement")
        .msg("curtain: own windows cannot be kept out of a display share here");
    return err(ShareStartError::CurtainRefuses);
  }
  ExclusionMode mode = ExclusionMode::Plain;
  {
    auto g = gate->lock();
    const auto& policy = g->policy();
    if (policy.platform != 1 || policy.exclusion > 1) return err(ShareStartError::GateUnavailable);
    if (policy.exclusion == 1) mode = ExclusionMode::OwnWindows;
  }
  auto enforcer = CaptureEnforcer::create(
      gate, [clock] { return clock->now(); }, mode, std::move(marks));
  if (!enforcer) return err(ShareStartError::GateUnavailable);
  if (!(*enforcer)->verify()) return err(ShareStartError::ExclusionUnavailable);

  auto run = std::make_shared<ShareWorkerHandle::Run>();
  run->clock = clock;
  run->gate = gate;
  if (start.curtain) {
    auto listed = capture::ListedWindows::open(start.curtain);
    if (!listed) return err(ShareStartError::GateUnavailable);
    run->curtain.emplace(std::move(listed));
    // The first look-up before any frame: the gate waits for it.
    const auto found = run->curtain->read();
    run->curtain->apply(*gate->lock(), found, clock->now());
  }
  run->enforcer = std::move(enforcer).value();
  // Two tokens at first: the capture's own jitter must not cost the first frames.
  run->pacing =
      std::make_shared<PacedScreenSink>(std::move(sink), capture_rate(start.frame_rate), 2.0);
  run->settings = capture::CaptureSettings{start.source, start.frame_rate, start.capture_cursor};
  run->events = events;
  run->worker = std::make_shared<ShareWorker>(
      gate, run->pacing, clock, [events](std::optional<std::string> reason) {
        if (events) events(ShareWorkerEvent{ShareWorkerEvent::Stopped{std::move(reason)}});
      });
  try {
    return std::make_unique<ShareWorkerHandle>(run);
  } catch (const std::system_error&) {
    run->enforcer->stop();
    return err(ShareStartError::WorkerUnavailable);
  }
}

}  // namespace qev::engine
