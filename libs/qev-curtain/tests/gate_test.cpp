// The curtain gate: states, transitions, pause, repeats, placeholders, masking.
#include <gtest/gtest.h>

#include "qev/curtain/gate.hpp"
#include "qev/log/capture.hpp"

namespace qev::curtain {
namespace {

// Drives the gate through its public methods with made-up nanosecond times, so nothing waits on a
// real clock. The two helpers build a gate and a tightly packed frame; the tests then change state
// and check the kind, reason and sequence of what comes out. Window records and pending work are
// written straight into the gate through its accessors.
constexpr std::uint64_t kMs = 1'000'000;
using Kind = GateOutput::Kind;

// Mode 3 without exclusion enforces at once, so tests that are not about proofs use it; a mode 2
// gate must be satisfied first.
ShareGate gate(std::uint8_t mode, std::uint8_t exclusion = 0, GateConfig config = {}) {
  return ShareGate::create(CurtainPolicy{1, exclusion, mode, 0}, config).value();
}
// The fill also covers the alpha bytes. 200 is neither 0 nor 255, so painted pixels can be told
// from untouched ones.
ShareFrame frame(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 200) {
  return ShareFrame::create(w, h, std::uint64_t{w} * 4, 0, std::vector<std::uint8_t>(std::size_t{w} * h * 4, fill))
      .value();
}

TEST(ShareGateTest, ConfigAndRequiredProofsFollowThePolicy) {
  EXPECT_EQ(ShareGate::create({}, GateConfig{16, std::chrono::nanoseconds(0), {}}).error(), GateConfigError::ZeroHold);
  EXPECT_EQ(ShareGate::create({}, GateConfig{16, std::chrono::seconds(1) + std::chrono::nanoseconds(1), {}}).error(),
            GateConfigError::HoldTooLong);
  // Exactly one second is still accepted; the case above is one nanosecond over.
  EXPECT_TRUE(ShareGate::create({}, GateConfig{16, std::chrono::seconds(1), {}}));
  struct Case {
    std::uint8_t mode, exclusion, required;
  };
  // Exclusion adds 4 to modes 0, 2 and 3 (16 becomes 20, 3 becomes 7) but leaves mode 1 at 8.
  for (const Case& c : {Case{0, 0, 16}, Case{0, 1, 20}, Case{1, 1, 8}, Case{2, 0, 3}, Case{2, 1, 7}, Case{3, 0, 0},
                        Case{3, 1, 4}}) {
    auto g = gate(c.mode, c.exclusion);
    EXPECT_EQ(g.required(), c.required) << int(c.mode) << int(c.exclusion);
    EXPECT_EQ(g.state().tag(), c.required == 0 ? 5 : 4);
  }
}

TEST(ShareGateTest, ProoflessGatePassesAndWaitingGateDropsUntilSatisfied) {
  auto open = gate(3);
  auto out = open.admit(frame(4, 4), 0);
  EXPECT_EQ(out.kind, Kind::Passed);
  EXPECT_EQ(out.sequence, 1u);

  auto g = gate(2);
  EXPECT_EQ(g.admit(frame(4, 4), 0).reason, 4);
  // One of the two proofs is not enough: 1 & 3 is 1, not 3, so the next frame is dropped as well.
  g.satisfy(1, 0);
  EXPECT_EQ(g.admit(frame(4, 4), 0).kind, Kind::Dropped);
  g.satisfy(2, 0);
  EXPECT_TRUE(g.ready());
  EXPECT_EQ(g.state().tag(), 5);
  EXPECT_EQ(g.admit(frame(4, 4), 0).kind, Kind::Passed);
  EXPECT_EQ(g.counters().drops, 2u);
}

TEST(ShareGateTest, PauseRepeatsTheLastFrameOrSendsPlaceholders) {
  log::Capture logs;
  auto g = gate(3);
  EXPECT_TRUE(g.pause(5));
  EXPECT_FALSE(g.pause(6));
  EXPECT_EQ(g.paused_since(), 5u);
  // No frame has passed yet, so there is nothing to repeat and a placeholder comes out.
  auto ph = g.admit(frame(4, 2), 10);
  EXPECT_EQ(ph.kind, Kind::Placeholder);
  EXPECT_EQ((*ph.pixels)[0], 0);
  EXPECT_EQ((*ph.pixels)[3], 255);
  auto again = g.admit(frame(4, 2), 11);
  EXPECT_EQ(again.pixels, ph.pixels);  // cached per size and format
  // Too small for a placeholder, and still no last frame to fall back on.
  EXPECT_EQ(g.admit(frame(1, 1), 12).reason, 6);
  EXPECT_EQ(g.resume(), 255);
  EXPECT_EQ(g.resume(), 0);
  auto passed = g.admit(frame(4, 2, 9), 13);
  g.pause(14);
  // The fill differs from the passed frame's, and the check below compares buffer pointers, so the
  // offered pixels must have been discarded.
  auto rep = g.admit(frame(4, 2, 1), 15);
  EXPECT_EQ(rep.kind, Kind::Repeat);
  EXPECT_EQ(rep.pixels, passed.pixels);
  EXPECT_EQ(rep.sequence, passed.sequence + 1);
  EXPECT_EQ(g.due_placeholder(16)->kind, Kind::Repeat);
  // The refused second pause and the resume of a running gate log nothing.
  EXPECT_EQ(logs.events_for("qev_curtain::gate").size(), 3u);  // paused, resumed, paused
}

TEST(ShareGateTest, DegradedHoldRepeatsThenPlaceholdersAndRecoverReturns) {
  auto g = gate(3);
  g.admit(frame(4, 2), 0);
  g.degrade(DegradeReason::DriverGone, 1000);
  // Must change neither the start of the hold nor the reason.
  g.degrade(DegradeReason::SourceLost, 2000);
  EXPECT_EQ(g.state().since, 1000u);
  EXPECT_EQ(g.state().reason, DegradeReason::DriverGone);
  // The hold includes its last nanosecond: an age of exactly 100 ms repeats, one more gives a
  // placeholder.
  EXPECT_EQ(g.admit(frame(4, 2), 1000 + 100 * kMs).kind, Kind::Repeat);
  EXPECT_EQ(g.admit(frame(4, 2), 1000 + 100 * kMs + 1).kind, Kind::Placeholder);
  EXPECT_EQ(g.due_placeholder(1000 + 100 * kMs)->kind, Kind::Repeat);
  EXPECT_EQ(g.due_placeholder(1000 + 100 * kMs + 1)->kind, Kind::Placeholder);
  g.pending().push_back(1);
  g.recover(0);
  EXPECT_EQ(g.state().tag(), 6);
  g.pending().clear();
  // Mode 3 requires no proofs, so empty pending work is all that recovery needs here.
  g.recover(0);
  EXPECT_EQ(g.state().tag(), 5);
  EXPECT_FALSE(g.due_placeholder(0));
}

TEST(ShareGateTest, FailureIsFinalAndKeepsTheFirstReason) {
  log::Capture logs;
  auto g = gate(3);
  g.fail(FailReason::EnforcerStopped);
  g.fail(FailReason::Internal);
  EXPECT_EQ(g.state().tag(), 1);
  EXPECT_EQ(g.admit(frame(4, 4), 0).reason, 1);
  // Neither a proof nor a degrade may move a failed gate.
  g.satisfy(16, 0);
  g.degrade(DegradeReason::SourceLost, 0);
  EXPECT_EQ(g.state().tag(), 1);
  EXPECT_FALSE(g.due_placeholder(0));
  auto warns = logs.events_for("qev_curtain::enforcement");
  // The second fail returns before logging, so each target has one event.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].value("reason"), "enforcer-stopped");
  auto diag = logs.events_for("qev_diagnostics");
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(diag[0].value("state"), "enforcer-stopped");
}

TEST(ShareGateTest, ResumeAndArmRespectOpenUnsafeWindows) {
  auto g = gate(2, 1);
  g.windows().table[7] = WindowEntry{true, true, {}, {}};
  g.satisfy(1 | 2 | 4, 50);
  EXPECT_TRUE(g.paused());  // armed while an unsafe window was open
  EXPECT_EQ(g.paused_since(), 50u);
  EXPECT_EQ(g.resume(), 2);
  g.pending().push_back(1);
  // Pending work is checked before the window, which is still open, so the code is 3 and not 2.
  EXPECT_EQ(g.resume(), 3);
  g.pending().clear();
  // Hidden and without items, the entry no longer counts as open, although it is still marked
  // unsafe.
  g.windows().table[7].visible = false;
  EXPECT_EQ(g.resume(), 255);
  g.pause(60);
  g.degrade(DegradeReason::ConnectionLost, 70);
  EXPECT_EQ(g.resume(), 1);
}

TEST(ShareGateTest, MasksUnsafeWindowsMappedIntoTheFrame) {
  auto g = gate(2);
  g.satisfy(3, 0);
  g.windows().records.push_back(UnsafeWindow{std::nullopt, DeskRect{100, 100, 50, 50}, 0});
  // The frame shows the region at half scale: the window with its margin spans 84 to 166 on the
  // desktop, so 42 up to but not including 83 in the frame.
  auto f = ShareFrame::with_region(frame(500, 250), DeskRect{0, 0, 1000, 500}).value();
  auto out = g.admit(std::move(f), 10);
  EXPECT_EQ(out.kind, Kind::Masked);
  EXPECT_EQ(out.masked, 1u);
  auto px = [&](std::uint32_t x, std::uint32_t y) { return (*out.pixels)[(std::size_t{y} * 500 + x) * 4]; };
  // With the 16-pixel margin: x and y 42 .. 82 of the frame.
  EXPECT_EQ(px(42, 42), 0);
  EXPECT_EQ(px(82, 82), 0);
  EXPECT_EQ(px(41, 50), 200);
  EXPECT_EQ(px(83, 50), 200);
  EXPECT_EQ(px(50, 83), 200);
  // Alpha was 200 in the fill, so 255 shows that painting also makes the pixel opaque.
  EXPECT_EQ((*out.pixels)[(42 * 500 + 42) * 4 + 3], 255);

  // A window outside the region, or closed before the masking window, paints nothing.
  g.windows().records = {UnsafeWindow{std::nullopt, DeskRect{2000, 0, 10, 10}, 0},
                         UnsafeWindow{5 * kMs, DeskRect{0, 0, 10, 10}, 0}};
  // Without its own time window the frame looks back 100 ms, to 100 ms, and the second window
  // closed at 5 ms.
  auto clear = g.admit(ShareFrame::with_region(frame(500, 250), DeskRect{0, 0, 1000, 500}).value(), 200 * kMs);
  EXPECT_EQ(clear.kind, Kind::Passed);
  EXPECT_EQ(g.counters().masked, 1u);
  EXPECT_EQ(g.counters().passed, 1u);
}

TEST(ShareGateTest, ClosedWindowsAndOldEventsArePruned) {
  auto g = gate(2);
  g.windows().records.push_back(UnsafeWindow{0, DeskRect{0, 0, 1, 1}, 0});
  g.windows().table[1] = WindowEntry{true, false, {}, {1'000'000'000}};
  // The gate is still waiting, so no output is due, but pruning runs first. Both ages are exactly
  // at their limits, 2 s for the record and 1 s for the event, and are kept.
  g.due_placeholder(2'000'000'000);
  EXPECT_EQ(g.windows().records.size(), 1u);
  EXPECT_EQ(g.windows().table.size(), 1u);
  // One nanosecond later both are over, and the hidden entry goes along with its only event.
  g.due_placeholder(2'000'000'001);
  EXPECT_TRUE(g.windows().records.empty());
  EXPECT_TRUE(g.windows().table.empty());
}

TEST(ShareGateHandleTest, AHolderThatThrowsFailsTheGateWithInternal) {
  ShareGateHandle handle(gate(3));
  try {
    // The guard is destroyed while the exception unwinds, which marks the handle; the gate itself
    // fails only at the next lock.
    auto guard = handle.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto guard = handle.lock();
  EXPECT_EQ(guard->state().tag(), 3);
}

}  // namespace
}  // namespace qev::curtain
