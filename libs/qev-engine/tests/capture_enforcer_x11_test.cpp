// The own-window enforcer with real windows of this process under Xvfb.
#include <gtest/gtest.h>

#include "qev/engine/capture_enforcer.hpp"

// Last: it brings in Xlib, whose macros clash with names of the headers above.
#include "x11_fixture.hpp"

namespace qev::engine {
namespace {

using K = curtain::EnforcementState::Kind;
constexpr std::uint64_t kMs = 1'000'000;

TEST(CaptureEnforcerX11, MarksTheWindowsOfThisProcessAndTakesTheMarksBack) {
  ::unsetenv("QEV_NO_REAL_DEVICES");
  capture::testing::XServer server;
  Display* dpy = XOpenDisplay(server.display().c_str());
  ASSERT_NE(dpy, nullptr);
  const Window shown = capture::testing::map_own_window(dpy, 0, 0, 40, 40, 0);
  auto marks = x11_window_marks();
  // The test keeps its own share of the gate handed to the enforcer, so state() can read what each
  // tick left there.
  auto gate = std::make_shared<curtain::ShareGateHandle>(
      curtain::ShareGate::create(curtain::CurtainPolicy{1, 1, 1, 0}, {}).value());
  const std::uint64_t now = 1'000 * kMs;
  auto e = CaptureEnforcer::create(
               gate, [&] { return now; }, ExclusionMode::OwnWindows, marks)
               .value();
  auto state = [&] { return gate->lock()->state().kind; };
  ASSERT_TRUE(e->verify());
  EXPECT_EQ(marks->marked(shown), true);
  EXPECT_TRUE(e->tick(now + 100 * kMs));
  EXPECT_EQ(state(), K::Enforcing);
  // This window appears after the first pass, so the tick at 200 ms finds it unmarked: it marks
  // the window and still reports false and Degraded. The pass at 300 ms, with no new window,
  // returns to Enforcing.
  const Window toast = capture::testing::map_own_window(dpy, 50, 0, 40, 40, 0);
  EXPECT_FALSE(e->tick(now + 200 * kMs));
  EXPECT_EQ(state(), K::Degraded);
  EXPECT_EQ(marks->marked(toast), true);
  EXPECT_TRUE(e->tick(now + 300 * kMs));
  EXPECT_EQ(state(), K::Enforcing);
  e->stop();
  // Both marks are read before XCloseDisplay, because closing the connection destroys the windows.
  EXPECT_EQ(marks->marked(shown), false);
  EXPECT_EQ(marks->marked(toast), false);
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace qev::engine
