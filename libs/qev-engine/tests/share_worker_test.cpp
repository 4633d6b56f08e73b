// The share worker's frame path on a clock the test moves: frame checks, the
// gate's verdicts, placeholders on time, pacing, stops, and the start's refusals.
#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>

#include "qev/engine/share_worker.hpp"

namespace qev::engine {
namespace {

using K = curtain::EnforcementState::Kind;
using Out = curtain::GateOutput::Kind;
// Clock values in these tests are nanoseconds, so this is one millisecond.
constexpr std::uint64_t kMs = 1'000'000;

// Time stands still until a test writes `t`, so a deadline can be hit to the nanosecond. The value
// is atomic because a started share may read it from another thread.
class ManualClock final : public capture::Clock {
 public:
  std::atomic<std::uint64_t> t{1'000 * kMs};
  std::uint64_t now() override { return t.load(); }
};

struct Delivery {
  Out kind;
  std::uint64_t at;
  std::uint8_t first_byte;
};

// The mutex covers `got` because a started share may deliver from a thread other than the test's.
// `deliveries()` therefore hands out a copy, which stays valid while more frames arrive.
class Recorder final : public ScreenSink {
 public:
  tavro::support::Result<void, std::string> deliver(const curtain::GateOutput& f,
                                                    std::uint64_t now) override {
    std::lock_guard lock(mu);
    if (fails) return tavro::support::err(std::string("sink refused"));
    // Missing or empty pixels are recorded as 0, the same as a first byte that really is 0. Tests
    // that must tell content apart therefore fill their frames with a non-zero value such as 9.
    got.push_back({f.kind, now, f.pixels && !f.pixels->empty() ? (*f.pixels)[0] : std::uint8_t{0}});
    return {};
  }
  void stop() override { stops.fetch_add(1); }
  std::vector<Delivery> deliveries() {
    std::lock_guard lock(mu);
    return got;
  }
  std::mutex mu;
  std::vector<Delivery> got;
  bool fails = false;
  std::atomic<int> stops{0};
};

std::shared_ptr<const std::vector<std::uint8_t>> bytes(std::size_t n, std::uint8_t v = 7) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, v);
}

// Rows are packed without padding, so the stride is w * 4 and a 4 x 4 frame takes 64 bytes.
// Widening `w` first keeps the product out of 32-bit arithmetic.
capture::CapturedFrame frame(std::uint32_t w, std::uint32_t h, std::uint8_t v = 7) {
  return capture::CapturedFrame::create(bytes(std::size_t{w} * h * 4, v), w, h, 0, w * 4, 0)
      .value();
}

// A worker over a gate that lets frames through (policy, then its proofs given).
struct Share {
  // The callback stores `this`, so a Share must stay where it was built for as long as its worker
  // can report. Passing `out` puts another sink in front, and `recorder` then sees only what that
  // sink forwards to it.
  explicit Share(curtain::CurtainPolicy policy = {1, 0, 0, 0}, std::uint8_t proofs = kProofPlain,
                 std::shared_ptr<ScreenSink> out = nullptr)
      : gate(std::make_shared<curtain::ShareGateHandle>(
            curtain::ShareGate::create(policy, {}).value())),
        sink(out ? std::move(out) : recorder) {
    // The proofs are given before the worker exists, so the first offered frame already meets an
    // open gate. With `proofs` at 0 the gate goes on waiting.
    gate->lock()->satisfy(proofs, clock->now());
    worker = std::make_shared<ShareWorker>(gate, sink, clock, [this](std::optional<std::string> r) {
      reports.push_back(std::move(r));
    });
  }
  // Capture and arrival both carry the present time, which meets the rule that capture <= arrival
  // <= now. `region` is needed only when the gate has to mask windows.
  ShareWorker::Outcome offer(const capture::CapturedFrame& f,
                             std::optional<capture::DeskRect> region = {}) {
    return worker->gate_frame(f, FrameTimes{clock->now(), clock->now(), region});
  }
  void advance(std::uint64_t ns) { clock->t += ns; }
  K state() { return gate->lock()->state().kind; }
  curtain::FailReason failure() { return gate->lock()->state().failure; }

  // Members are initialised in this order whatever the constructor's list says: `sink` falls back
  // to `recorder`, so `recorder` has to be declared before it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<curtain::ShareGateHandle> gate;
  std::shared_ptr<ScreenSink> sink;
  std::shared_ptr<ShareWorker> worker;
  std::vector<std::optional<std::string>> reports;
};

TEST(ShareWorker, FrameChecks) {
  // One buffer big enough for every case: 8192 x 2049 rows of 4 bytes.
  const auto big = bytes(std::size_t{8192} * 4 * 2049);
  struct Case {
    const char* name;
    std::uint32_t w, h, stride;
    std::uint8_t format;
    // The skews are added to the clock's time, in nanoseconds; 1 is the smallest step into the
    // future.
    std::int64_t capture_skew, arrival_skew;  // against the clock's now
    bool valid;
  };
  // Both 64 MiB rows come to 67,108,864 bytes, and row 2049 adds 32,768 more. The 8193-wide frame
  // is only 32,772 bytes, so its width alone refuses it. In the last row capture equals arrival,
  // which leaves arrival after now as the only broken rule.
  const std::vector<Case> cases = {
      {"64 MiB exactly, wide", 8192, 2048, 8192 * 4, 0, 0, 0, true},
      {"64 MiB exactly, square", 4096, 4096, 4096 * 4, 0, 0, 0, true},
      {"a row more than 64 MiB", 8192, 2049, 8192 * 4, 0, 0, 0, false},
      {"wider than 8192", 8193, 1, 8193 * 4, 0, 0, 0, false},
      {"a planar format", 64, 64, 64 * 4, 2, 0, 0, false},
      {"captured after it arrived", 64, 64, 64 * 4, 0, 1, 0, false},
      {"arrived after now", 64, 64, 64 * 4, 0, 1, 1, false},
  };
  for (const auto& c : cases) {
    // A refused frame stops the worker and fails the gate for good, so each case needs its own
    // pair.
    Share s;
    const std::uint64_t now = s.clock->now();
    // `create` accepts every row, the invalid ones too; the refusal checked below is the worker's
    // own.
    auto f = capture::CapturedFrame::create(big, c.w, c.h, 0, c.stride, c.format).value();
    auto r = s.worker->gate_frame(f, FrameTimes{now + c.capture_skew, now + c.arrival_skew, {}});
    if (c.valid) {
      EXPECT_TRUE(r && *r) << c.name;
      EXPECT_TRUE(s.reports.empty()) << c.name;
      continue;
    }
    // One bad frame ends the share. The caller gets the exact error, while the report callback
    // gets the general delivery reason, so the two texts differ on purpose.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(text(r.error()), "screen-frame-invalid") << c.name;
    EXPECT_EQ(s.reports, (std::vector<std::optional<std::string>>{"screen-delivery-failed"}))
        << c.name;
    EXPECT_EQ(s.state(), K::Failed) << c.name;
    EXPECT_TRUE(s.recorder->deliveries().empty()) << c.name;
  }
}

TEST(ShareWorker, WaitingGateDropsAndAMaskingGateNeedsTheDesktopRegion) {
  // No proofs are given, so the gate still waits. The result then holds false, meaning the frame
  // was dropped; it is not an error, and the worker keeps running.
  Share waiting({1, 0, 0, 0}, 0);
  EXPECT_EQ(waiting.offer(frame(4, 4)).value(), false);
  EXPECT_TRUE(waiting.worker->running());

  Share masking({1, 0, 2, 0}, 1 | 2);
  curtain::UnsafeWindow secret;
  // Desktop coordinates. In a frame whose region starts at (80, 80) the window begins at pixel
  // (20, 20), well inside the 40 x 40 picture.
  secret.rect = {100, 100, 2, 2};
  masking.gate->lock()->windows().records.push_back(secret);
  // The frame shows the desktop from (80, 80): the window's pixels lie inside.
  EXPECT_EQ(masking.offer(frame(40, 40, 9), capture::DeskRect{80, 80, 40, 40}).value(), true);
  EXPECT_EQ(masking.recorder->deliveries().back().kind, Out::Masked);
  // The same gate passes this frame untouched because its region does not meet the window: masking
  // is decided frame by frame, not once per share.
  EXPECT_EQ(masking.offer(frame(40, 40, 9), capture::DeskRect{500, 500, 40, 40}).value(), true);
  EXPECT_EQ(masking.recorder->deliveries().back().kind, Out::Passed);
  // Without a region the window cannot be placed in the picture, so the worker stops instead of
  // sending the frame unmasked.
  auto no_region = masking.offer(frame(40, 40));
  ASSERT_FALSE(no_region);
  EXPECT_EQ(text(no_region.error()), "screen-frame-invalid");
  EXPECT_FALSE(masking.worker->running());
}

TEST(ShareWorker, ADegradedGateGetsItsPlaceholderOnTime) {
  Share s;
  const std::uint64_t t0 = s.clock->now();
  // Before any frame the heartbeat is already armed, one tick after the start, and a first picture
  // is wanted.
  EXPECT_EQ(s.worker->next_deadline(), t0 + kShareTick);
  EXPECT_TRUE(s.worker->wants_frame());
  EXPECT_EQ(s.offer(frame(4, 4, 9)).value(), true);
  EXPECT_FALSE(s.worker->wants_frame());
  // Nothing held back: the heartbeat sends nothing.
  s.advance(kShareTick);
  // False means that nothing needed sending; the heartbeat itself succeeded.
  EXPECT_EQ(s.worker->on_deadline().value(), false);

  s.gate->lock()->degrade(curtain::DegradeReason::DriverGone, t0 + 40 * kMs);
  // The hold runs from the degrade time, not from the last frame: 40 ms + 100 ms = 140 ms after
  // t0. That instant still belongs to the hold, so the placeholder is due one nanosecond later.
  const std::uint64_t placeholder_at = t0 + 140 * kMs + 1;  // the 100 ms hold, then 1 ns
  std::vector<Out> kinds;
  // The clock jumps to each deadline the worker names, as a sleeping loop would wake. The
  // assertion that `due` is earlier catches a worker that would sleep past the placeholder's time,
  // and also keeps this loop from running on.
  while (true) {
    const auto due = s.worker->next_deadline().value();
    if (due == placeholder_at) break;
    ASSERT_LT(due, placeholder_at);
    s.clock->t = due;
    ASSERT_EQ(s.worker->on_deadline().value(), true);
    kinds.push_back(s.recorder->deliveries().back().kind);
  }
  // Within the hold the last good frame is repeated; a still screen is taken afresh.
  EXPECT_EQ(kinds, (std::vector<Out>{Out::Repeat, Out::Repeat, Out::Repeat}));
  EXPECT_TRUE(s.worker->wants_frame());
  s.clock->t = placeholder_at;
  EXPECT_EQ(s.worker->on_deadline().value(), true);
  const Delivery last = s.recorder->deliveries().back();
  EXPECT_EQ(last.kind, Out::Placeholder);
  // The last good frame was filled with 9, so a 0 here shows that none of its content is repeated
  // in the placeholder.
  EXPECT_EQ(last.first_byte, 0);
  // The heartbeat goes on after the placeholder, counted from the moment it was sent.
  EXPECT_EQ(s.worker->next_deadline(), placeholder_at + kShareTick);
}

TEST(ShareWorker, AStillScreenIsTakenAfreshOnceASecond) {
  Share s;
  EXPECT_EQ(s.offer(frame(4, 4, 9)).value(), true);
  EXPECT_FALSE(s.worker->wants_frame());
  // Checks both sides of the limit: one nanosecond short of `kStillRefresh` no frame is wanted, at
  // exactly `kStillRefresh` one is. The frame offered afterwards starts the wait again.
  s.advance(kStillRefresh - 1);
  EXPECT_FALSE(s.worker->wants_frame());
  s.advance(1);
  EXPECT_TRUE(s.worker->wants_frame()) << "a viewer that came late gets a picture";
  EXPECT_EQ(s.offer(frame(4, 4, 9)).value(), true);
  EXPECT_FALSE(s.worker->wants_frame());
}

TEST(ShareWorker, PacingLetsTheViewersRateThrough) {
  auto recorder = std::make_shared<Recorder>();
  // At 20 a second the sink forwards one frame per 50 ms. Frames come every 25 ms, so those at 0,
  // 50 and 100 ms go through and those at 25, 75 and 125 ms are dropped.
  auto paced = std::make_shared<PacedScreenSink>(recorder, 20, 1.0);
  Share s({1, 0, 0, 0}, kProofPlain, paced);
  std::vector<bool> sent;
  auto run = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      // The worker's result is true for a forwarded frame and for a paced drop alike, so only a
      // growing delivery count shows which of the two happened.
      const auto before = recorder->deliveries().size();
      ASSERT_EQ(s.offer(frame(4, 4)).value(), true);  // a paced drop is no failure
      sent.push_back(recorder->deliveries().size() > before);
      s.advance(25 * kMs);
    }
  };
  run(6);  // 40 a second offered, 20 wanted
  EXPECT_EQ(sent, (std::vector<bool>{1, 0, 1, 0, 1, 0}));
  sent.clear();
  // The new rate holds from the next frame on: 40 a second is one per 25 ms, exactly the spacing
  // offered, so nothing more is dropped. The totals are 3 + 4 = 7 forwarded and 3 dropped.
  paced->set_rate(40);
  run(4);
  EXPECT_EQ(sent, (std::vector<bool>{1, 1, 1, 1}));
  EXPECT_EQ(paced->forwarded(), 7u);
  EXPECT_EQ(paced->dropped(), 3u);
  EXPECT_TRUE(s.worker->running());
}

TEST(ShareWorker, StopsOnceAndLeavesTheGateFailed) {
  {
    Share s;
    s.worker->stop(std::string("first"));
    s.worker->stop(std::string("second"));
    EXPECT_EQ(s.reports, (std::vector<std::optional<std::string>>{"first"}));
    // Only the report is limited to the first stop. The sink is told on both calls, so its
    // `stop()` has to bear repetition.
    EXPECT_EQ(s.recorder->stops.load(), 2);
    EXPECT_EQ(s.failure(), curtain::FailReason::EnforcerStopped);
    EXPECT_EQ(s.worker->next_deadline(), std::nullopt);
    auto late = s.offer(frame(4, 4));
    ASSERT_FALSE(late);
    // After a stop a frame gets the default error, with no text of its own, and causes no second
    // report.
    EXPECT_EQ(late.error(), ShareWorkerError{});
    EXPECT_EQ(s.reports.size(), 1u);
  }
  {
    // The sink refuses: the share stops with the delivery reason and the sink's error.
    Share s;
    s.recorder->fails = true;
    auto r = s.offer(frame(4, 4));
    ASSERT_FALSE(r);
    // The sink's own words reach only the caller; the report carries the fixed reason.
    EXPECT_EQ(text(r.error()), "sink refused");
    EXPECT_EQ(s.reports, (std::vector<std::optional<std::string>>{"screen-delivery-failed"}));
  }
  {
    // A gate failed elsewhere (its enforcer stopped) stops the worker at the
    // next heartbeat, which is due at once, and keeps its first reason.
    Share s;
    s.gate->lock()->fail(curtain::FailReason::SourceProofFailed);
    // A failed gate makes the deadline now instead of the next tick, so a loop that sleeps until
    // the deadline notices the failure without delay.
    EXPECT_EQ(s.worker->next_deadline(), s.clock->now());
    auto r = s.worker->on_deadline();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ShareWorkerError{});
    EXPECT_EQ(s.reports, (std::vector<std::optional<std::string>>{"screen-delivery-failed"}));
    // Stopping marks a gate as EnforcerStopped, as the first block shows, but does not overwrite a
    // failure that is already there.
    EXPECT_EQ(s.failure(), curtain::FailReason::SourceProofFailed);
  }
  {
    // A report that throws does not stop the stop.
    auto gate = std::make_shared<curtain::ShareGateHandle>(
        curtain::ShareGate::create({1, 0, 0, 0}, {}).value());
    auto rec = std::make_shared<Recorder>();
    ShareWorker w(gate, rec, std::make_shared<ManualClock>(),
                  [](auto) { throw std::runtime_error("x"); });
    // The exception must not leave `stop()`: the worker still has to end up not running and its
    // gate failed.
    w.stop(std::nullopt);
    EXPECT_FALSE(w.running());
    EXPECT_EQ(gate->lock()->state().kind, K::Failed);
  }
}

// Own windows that the test lists; nothing can be marked.
class NoWindows final : public OwnWindowMarks {
 public:
  // Counts the listings, so that a test can show a refusal came before any window was looked up.
  std::atomic<int> lists{0};
  // An empty list is an answer, "no windows", and differs from nullopt, which holds no list at
  // all.
  std::optional<std::vector<capture::OwnWindow>> list() override {
    ++lists;
    return std::vector<capture::OwnWindow>{};
  }
  std::optional<bool> marked(std::uint64_t) override { return false; }
  bool mark(std::uint64_t) override { return false; }
  void unmark(std::uint64_t) override {}
};

// Events of a started share, waited for.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ShareWorkerEvent> got;
  // The callback refers to this object, so an Events must outlive the share it is given to.
  ShareWorkerEvents sink() {
    return [this](const ShareWorkerEvent& e) {
      std::lock_guard lock(mu);
      got.push_back(e);
      cv.notify_all();
    };
  }
  // The outer optional is empty when no stop arrived within 20 seconds; the inner one is empty
  // when the share stopped without a reason. Only the newest event is looked at, so Stopped must
  // be the last one sent.
  std::optional<std::optional<std::string>> stopped() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] {
      return !got.empty() && std::holds_alternative<ShareWorkerEvent::Stopped>(got.back().value);
    });
    if (got.empty() || !std::holds_alternative<ShareWorkerEvent::Stopped>(got.back().value))
      return std::nullopt;
    return std::get<ShareWorkerEvent::Stopped>(got.back().value).reason;
  }
};

TEST(ShareStart, Refusals) {
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  const std::string display = capture::ShareSourceId::display(7);
  // The process id is one off from this process's own, so the source does not count as an own
  // window.
  const std::string window = capture::ShareSourceId::window(7, capture::own_process_id() + 1);
  struct Case {
    const char* name;
    std::string source;
    curtain::CurtainPolicy policy;
    bool gate_enforcing;
    bool wayland;
    ShareStartError error;
    // Compared only for CurtainRefuses and ExclusionUnavailable, the refusals that must leave the
    // gate failed. In the other rows the value is a filler.
    curtain::FailReason gate_failure;
  };
  using F = curtain::FailReason;
  const std::vector<Case> cases = {
      {"not a source",
       "display:x",
       {1, 1, 1, 0},
       false,
       false,
       ShareStartError::CaptureUnavailable,
       F::NotImplemented},
      {"a display under a Wayland compositor",
       display,
       {1, 1, 1, 0},
       false,
       true,
       ShareStartError::CurtainRefuses,
       F::NotImplemented},
      {"a gate no longer waiting",
       window,
       {1, 0, 0, 0},
       true,
       false,
       ShareStartError::GateUnavailable,
       F::NotImplemented},
      {"a gate without the exclusion setting",
       window,
       {1, 2, 0, 0},
       false,
       false,
       ShareStartError::GateUnavailable,
       F::NotImplemented},
      {"a display without an own window to mark",
       display,
       {1, 1, 1, 0},
       false,
       false,
       ShareStartError::ExclusionUnavailable,
       F::EnforcerStopped},
  };
  for (const auto& c : cases) {
    // Set for this row alone and removed right after the start, before the first assertion can
    // leave the test, so the variable does not leak into other cases.
    if (c.wayland) ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    auto gate = std::make_shared<curtain::ShareGateHandle>(
        curtain::ShareGate::create(c.policy, {}).value());
    // Setting every proof bit moves the gate out of its waiting state before the start sees it.
    if (c.gate_enforcing) gate->lock()->satisfy(0xff, 0);
    auto marks = std::make_shared<NoWindows>();
    Events events;
    auto r =
        start_share_worker(ShareStart{c.source, {}, {}, {}}, gate, std::make_shared<Recorder>(),
                           events.sink(), std::make_shared<ManualClock>(), marks);
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    const auto state = gate->lock()->state();
    if (c.error == ShareStartError::CurtainRefuses ||
        c.error == ShareStartError::ExclusionUnavailable) {
      EXPECT_EQ(state.kind, K::Failed) << c.name;
      EXPECT_EQ(state.failure, c.gate_failure) << c.name;
    }
    if (c.wayland) {
      // The Wayland refusal has to come before the own windows are listed.
      EXPECT_EQ(marks->lists.load(), 0) << c.name;
    }
    // A refused start speaks only through its return value; no Stopped event follows.
    EXPECT_TRUE(events.got.empty()) << c.name;
  }
  EXPECT_EQ(text(ShareStartError::CurtainRefuses), "curtain-refuses-monitor");
}

TEST(ShareStart, ACaptureThatCannotStartStopsTheShare) {
  ::setenv("QEV_NO_REAL_DEVICES", "1", 1);
  auto gate = std::make_shared<curtain::ShareGateHandle>(
      curtain::ShareGate::create(share_gate_policy(capture::CaptureSourceKind::Window), {})
          .value());
  auto sink = std::make_shared<Recorder>();
  Events events;
  // The start itself succeeds here. The capture fails later, so the failure arrives as an event
  // and not as a ShareStartError.
  auto handle = start_share_worker(
      ShareStart{capture::ShareSourceId::window(7, capture::own_process_id() + 1), {}, {}, {}},
      gate, sink, events.sink(), std::make_shared<ManualClock>(), std::make_shared<NoWindows>());
  ASSERT_TRUE(handle);
  const auto stopped = events.stopped();
  ::unsetenv("QEV_NO_REAL_DEVICES");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, "screen-capture-unavailable");
  (*handle)->shutdown();
  (*handle)->shutdown();
  EXPECT_EQ(gate->lock()->state().kind, K::Failed);
  EXPECT_TRUE((*handle)->enforcer().released());
  // Neither of the two shutdowns adds a second Stopped event, and a capture that never began sends
  // no Geometry.
  EXPECT_EQ(events.got.size(), 1u);
  // A lower bound, because the sink may be stopped more than once for one share.
  EXPECT_GE(sink->stops.load(), 1);
}

}  // namespace
}  // namespace qev::engine
