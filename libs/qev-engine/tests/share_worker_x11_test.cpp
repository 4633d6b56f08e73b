// A display share through the share worker under Xvfb: a window of this
// process over a coloured desktop reaches the screen sink painted out.
#include <gtest/gtest.h>

#include <condition_variable>

#include "qev/capture/source.hpp"
#include "qev/engine/share_worker.hpp"

// Last: it brings in Xlib, whose macros clash with names of the headers above.
#include "x11_fixture.hpp"

namespace qev::engine {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

// The frames and events of one share, waited on with a deadline.
class Screen final : public ScreenSink {
 public:
  tavro::support::Result<void, std::string> deliver(const curtain::GateOutput& f,
                                                    std::uint64_t) override {
    std::lock_guard lock(mu_);
    if (refuse_) return tavro::support::err(std::string("closed"));
    // A refusal returns above this line, so refused frames are neither kept nor counted in
    // `frames_`.
    last_ = f;  // only the newest: display frames are large
    ++frames_;
    cv_.notify_all();
    return {};
  }
  void stop() override {}
  ShareWorkerEvents events() {
    return [this](const ShareWorkerEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  void refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  // The predicate runs with `mu_` held and gets the state as arguments. It must not call `last()`,
  // `events_seen()` or `refuse()`, which lock the same mutex and would deadlock. After 20 seconds
  // the result is whatever the predicate says then.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(frames_, events_); });
  }
  curtain::GateOutput last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::vector<ShareWorkerEvent> events_seen() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t frames_ = 0;
  curtain::GateOutput last_;
  std::vector<ShareWorkerEvent> events_;
  bool refuse_ = false;
};
using Frames = std::size_t;
using Events = std::vector<ShareWorkerEvent>;

// Rows are found by the stride, not the width: with a stride of 7680, pixel (100, 100) starts at
// byte 100 * 7680 + 400 = 768,400. Nothing is checked, so the point must lie inside the frame.
Pixel pixel(const curtain::GateOutput& f, std::uint32_t x, std::uint32_t y) {
  const auto* p = f.pixels->data() + y * f.stride + std::size_t{x} * 4;
  return {p[0], p[1], p[2], p[3]};
}

// The outer optional tells whether the share stopped at all, the inner one whether it gave a
// reason.
std::optional<std::optional<std::string>> stopped(const Events& e) {
  for (const auto& ev : e)
    if (auto* s = std::get_if<ShareWorkerEvent::Stopped>(&ev.value)) return s->reason;
  return std::nullopt;
}

class DisplayShare : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("QEV_NO_REAL_DEVICES");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    // One X server serves the whole suite; each test opens its own connection and window on it.
    server_ = new capture::testing::XServer();
  }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    dpy_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    // A blue desktop, and one of our windows, white, on it.
    XSetWindowBackground(dpy_, DefaultRootWindow(dpy_), 0x0000ff);
    XClearWindow(dpy_, DefaultRootWindow(dpy_));
    // The window covers x 100 to 219 and y 100 to 189. White differs from both the blue desktop
    // and the black mask, so a window that leaked through would show.
    own_ = capture::testing::map_own_window(dpy_, 100, 100, 120, 90, 0xffffff);
  }
  void TearDown() override {
    // The window belongs to this connection, so it goes before the connection is closed.
    XDestroyWindow(dpy_, own_);
    XCloseDisplay(dpy_);
  }

  tavro::support::Result<std::unique_ptr<ShareWorkerHandle>, ShareStartError> start(
      std::shared_ptr<capture::Clock> clock = capture::steady_clock()) {
    auto sources = capture::list_capture_sources();
    EXPECT_TRUE(sources && !sources->empty());
    // Kept in the fixture because the tests inspect the gate after the share has ended, and one of
    // them fails it from outside.
    gate_ = std::make_shared<curtain::ShareGateHandle>(
        curtain::ShareGate::create(share_gate_policy(capture::CaptureSourceKind::Display), {})
            .value());
    return start_share_worker(ShareStart{sources->front().id, {}, {}, {}}, gate_, screen_,
                              screen_->events(), std::move(clock), marks_);
  }

  static capture::testing::XServer* server_;
  Display* dpy_ = nullptr;
  Window own_ = 0;
  // The worker gets this same object, so a test can ask it directly whether the window is marked.
  std::shared_ptr<OwnWindowMarks> marks_ = x11_window_marks();
  std::shared_ptr<curtain::ShareGateHandle> gate_;
  std::shared_ptr<Screen> screen_ = std::make_shared<Screen>();
};
capture::testing::XServer* DisplayShare::server_ = nullptr;

TEST_F(DisplayShare, OwnWindowIsMaskedUntilTheShareEnds) {
  auto handle = start();
  ASSERT_TRUE(handle) << text(handle.error());
  // The mark is already set when the start returns, before any frame has been waited for.
  EXPECT_EQ(marks_->marked(own_), true);
  // The gate holds frames back until the enforcer's first full check.
  ASSERT_TRUE(screen_->wait([](Frames f, const Events&) { return f > 0; }));
  const curtain::GateOutput f = screen_->last();
  ASSERT_EQ(f.width, 1920u);
  // Bytes run blue, green, red, alpha, so the desktop's 0x0000ff has its 255 first.
  const Pixel blue{255, 0, 0, 255}, black{0, 0, 0, 255};
  // The points straddle the window's edges: 99 is the last desktop pixel before it, 219 = 100 +
  // 120 - 1 and 189 = 100 + 90 - 1 are its last column and row, and (220, 190) is desktop again.
  // The mask must neither fall short nor spill over.
  EXPECT_EQ(pixel(f, 50, 50), blue);
  EXPECT_EQ(pixel(f, 99, 99), blue);
  EXPECT_EQ(pixel(f, 100, 100), black);
  EXPECT_EQ(pixel(f, 160, 145), black);
  EXPECT_EQ(pixel(f, 219, 189), black);
  EXPECT_EQ(pixel(f, 220, 190), blue);
  const auto events = screen_->events_seen();
  ASSERT_FALSE(events.empty());
  // Geometry has to be the first event of a share.
  const auto* geometry = std::get_if<ShareWorkerEvent::Geometry>(&events.front().value);
  ASSERT_NE(geometry, nullptr);
  EXPECT_EQ(geometry->geometry.output_width, 1920u);

  (*handle)->shutdown();
  // Checked straight after `shutdown()`, which must therefore have taken the mark back before it
  // returns.
  EXPECT_EQ(marks_->marked(own_), false);
  const auto reason = stopped(screen_->events_seen());
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, std::nullopt);  // stopped from outside
  EXPECT_EQ(gate_->lock()->state().kind, curtain::EnforcementState::Kind::Failed);
}

TEST_F(DisplayShare, ARefusingSinkStopsTheShareAndTakesTheMarksBack) {
  auto handle = start();
  ASSERT_TRUE(handle) << text(handle.error());
  ASSERT_TRUE(screen_->wait([](Frames f, const Events&) { return f > 0; }));
  screen_->refuse();
  // Something changes on the desktop, so that a next frame comes.
  GC gc = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
  XSetForeground(dpy_, gc, 0x00ff00);
  XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc, 500, 500, 50, 50);
  XFreeGC(dpy_, gc);
  // Xlib buffers requests; without this the drawing might not reach the server before the wait
  // begins.
  XSync(dpy_, False);
  ASSERT_TRUE(screen_->wait([](Frames, const Events& e) { return stopped(e).has_value(); }));
  EXPECT_EQ(stopped(screen_->events_seen()).value(), "screen-delivery-failed");
  (*handle)->shutdown();
  // The marks must go on this path too, where the share ended by itself and not through
  // `shutdown()`.
  EXPECT_EQ(marks_->marked(own_), false);
  EXPECT_TRUE((*handle)->enforcer().released());
}

// The share's clock, moved by the test.
struct ManualClock final : capture::Clock {
  std::atomic<std::uint64_t> t{1'000'000'000};
  std::uint64_t now() override { return t.load(); }
};

TEST_F(DisplayShare, AFailedGateEndsTheWorkerInsteadOfSpinning) {
  auto clock = std::make_shared<ManualClock>();
  auto handle = start(clock);
  ASSERT_TRUE(handle) << text(handle.error());
  gate_->lock()->fail(curtain::FailReason::SourceProofFailed);
  // A virtual second: a worker that spun on its failed gate would go round
  // its loop without end.
  for (int i = 0; i < 100; ++i) {
    // Each step moves the share's clock by 10 ms and gives its thread a real millisecond to run,
    // so 100 steps make up the virtual second.
    clock->t += 10'000'000;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(screen_->wait([](Frames, const Events& e) { return stopped(e).has_value(); }));
  // Read only once Stopped has been seen, so the same count after a further 100 ms shows that the
  // loop has really ended.
  const std::uint64_t turns = (*handle)->loop_turns();
  EXPECT_LE(turns, 20u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ((*handle)->loop_turns(), turns) << "the ended worker no longer turns";
  (*handle)->shutdown();
  EXPECT_EQ(marks_->marked(own_), false);
}

}  // namespace
}  // namespace qev::engine
