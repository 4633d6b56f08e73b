// The own-window enforcer of a screen share against its curtain gate: with
// scripted windows.
#include <gtest/gtest.h>

#include <map>

#include "qev/engine/capture_enforcer.hpp"

namespace qev::engine {
namespace {

using GateState = curtain::EnforcementState::Kind;
// Times given to the enforcer and its gate are in nanoseconds.
constexpr std::uint64_t kNsPerMs = 1'000'000;

// The tables fill this in by position: {false, false, true} is a hidden, unmarked window that
// refuses a mark.
struct FakeWindow {
  bool visible = true;
  bool marked = false;
  bool refuses = false;
};

// The test and the enforcer share this object, so a test opens a window simply by adding to the
// map between two ticks. An unknown handle makes at() throw, so the enforcer may ask only about
// windows that are in the map.
class FakeMarks final : public OwnWindowMarks {
 public:
  std::map<std::uint64_t, FakeWindow> windows;
  bool list_fails = false;

  // No value means the windows could not be listed, while an empty list means there are none.
  // Starting fails in both cases, and the table covers each.
  std::optional<std::vector<capture::OwnWindow>> list() override {
    if (list_fails) return std::nullopt;
    std::vector<capture::OwnWindow> out;
    for (const auto& [h, w] : windows) out.push_back({h, w.visible});
    return out;
  }
  std::optional<bool> marked(std::uint64_t h) override { return windows.at(h).marked; }
  // A refusal leaves the window's earlier mark as it was.
  bool mark(std::uint64_t h) override {
    auto& w = windows.at(h);
    if (!w.refuses) w.marked = true;
    return !w.refuses;
  }
  void unmark(std::uint64_t h) override { windows.at(h).marked = false; }
};

struct EnforcedShare {
  // Exclusion on with the mode that needs only this enforcer's proof.
  std::shared_ptr<curtain::ShareGateHandle> gate = std::make_shared<curtain::ShareGateHandle>(
      curtain::ShareGate::create(curtain::CurtainPolicy{1, 1, 1, 0}, {}).value());
  std::shared_ptr<FakeMarks> marks = std::make_shared<FakeMarks>();
  // Starts away from zero; the enforcer reads this clock through its callback, while tick() and
  // check_due() are given their time by the test.
  std::uint64_t now = 1'000 * kNsPerMs;

  // The clock callback keeps a pointer to this object, so the share must outlive the enforcer; the
  // tests declare it first for that reason.
  std::shared_ptr<CaptureEnforcer> enforcer(ExclusionMode mode = ExclusionMode::OwnWindows) {
    return CaptureEnforcer::create(
               gate, [this] { return now; }, mode, marks)
        .value();
  }
  GateState state() { return gate->lock()->state().kind; }
};

TEST(CaptureEnforcer, StartingTable) {
  struct Case {
    const char* name;
    std::map<std::uint64_t, FakeWindow> windows;
    bool list_fails;
    bool verified;
    std::vector<std::uint64_t> marked;
  };
  // Hidden windows are marked as well, but only a visible one that refuses stops the start. A
  // window that already carried a mark counts as kept out without being listed as the enforcer's
  // own.
  const std::vector<Case> cases = {
      {"own windows are marked", {{1, {}}, {2, {false}}}, false, true, {1, 2}},
      {"a hidden window that refuses does not matter",
       {{1, {}}, {2, {false, false, true}}},
       false,
       true,
       {1}},
      {"a window marked before is left to its owner", {{1, {true, true}}}, false, true, {}},
      {"a visible window that refuses fails",
       {{1, {}}, {2, {true, false, true}}},
       false,
       false,
       {}},
      {"no own window at all fails", {}, false, false, {}},
      {"windows that cannot be listed fail", {{1, {}}}, true, false, {}},
  };
  for (const auto& c : cases) {
    EnforcedShare s;
    s.marks->windows = c.windows;
    s.marks->list_fails = c.list_fails;
    auto e = s.enforcer();
    auto r = e->verify();
    EXPECT_EQ(r.ok(), c.verified) << c.name;
    EXPECT_EQ(e->marked_windows(), c.marked) << c.name;
    if (!c.verified) {
      EXPECT_EQ(text(r.error()), "screen-exclusion-unavailable") << c.name;
      EXPECT_EQ(s.state(), GateState::Failed) << c.name;
      EXPECT_EQ(s.gate->lock()->state().failure, curtain::FailReason::EnforcerStopped) << c.name;
      // A failed start leaves no trace: if window 1 was marked before window 2 refused, that mark
      // must be gone again.
      for (const auto& [h, w] : s.marks->windows)
        EXPECT_EQ(w.marked, c.windows.at(h).marked) << c.name;
    }
  }
}

// The clock starts at 1,000 ms. After verify() the gate still waits at 1,099 ms and enforces from
// 1,100 ms on, once a check finds nothing new.
TEST(CaptureEnforcer, NewWindowDegradesTheShareUntilACleanCheckAHundredMsLater) {
  EnforcedShare s;
  s.marks->windows = {{1, {}}};
  auto e = s.enforcer();
  ASSERT_TRUE(e->verify());
  EXPECT_FALSE(e->tick(s.now + 99 * kNsPerMs));  // not due yet
  EXPECT_EQ(s.state(), GateState::Waiting);
  EXPECT_TRUE(e->check_due(s.now + 100 * kNsPerMs));
  EXPECT_TRUE(e->tick(s.now + 100 * kNsPerMs));
  EXPECT_EQ(s.state(), GateState::Enforcing);
  EXPECT_FALSE(e->check_due(s.now + 300 * kNsPerMs));  // enforcing: nothing to catch up

  s.now += 200 * kNsPerMs;
  s.marks->windows[2] = {};  // a toast opens
  // This tick marks the new window itself and still returns false, because the window may have
  // been visible before its mark. Only a clean check 100 ms later, at 1,300 ms, brings the share
  // back.
  EXPECT_FALSE(e->tick(s.now));
  EXPECT_EQ(s.state(), GateState::Degraded);
  EXPECT_EQ(s.gate->lock()->state().reason, curtain::DegradeReason::DriverGone);
  EXPECT_TRUE(s.marks->windows[2].marked);
  EXPECT_FALSE(e->tick(s.now + 99 * kNsPerMs));
  EXPECT_EQ(s.state(), GateState::Degraded);
  EXPECT_TRUE(e->check_due(s.now + 100 * kNsPerMs));
  EXPECT_TRUE(e->tick(s.now + 100 * kNsPerMs));
  EXPECT_EQ(s.state(), GateState::Enforcing);
  EXPECT_FALSE(s.gate->lock()->enforcer_mark());

  // A window that cannot be kept out ends the share.
  s.marks->windows[3] = {true, false, true};
  // Unlike the toast, this window cannot be marked, so there is nothing to wait for: the enforcer
  // lets go for good and later ticks stay false.
  EXPECT_FALSE(e->tick(s.now + 200 * kNsPerMs));
  EXPECT_TRUE(e->released());
  EXPECT_EQ(s.state(), GateState::Failed);
  EXPECT_FALSE(e->check_due(s.now + 500 * kNsPerMs));
  EXPECT_FALSE(s.marks->windows[1].marked);  // the marks were taken back
  EXPECT_FALSE(s.marks->windows[2].marked);
  EXPECT_FALSE(e->tick(s.now + 500 * kNsPerMs));
}

// In this mode there is no 100 ms wait: the first tick already enforces at the time of verify(),
// and a second one at the same time succeeds too.
TEST(CaptureEnforcer, PlainModeTouchesNoWindowAndChecksEveryTick) {
  EnforcedShare s;
  s.gate = std::make_shared<curtain::ShareGateHandle>(
      curtain::ShareGate::create(curtain::CurtainPolicy{1, 0, 0, 0}, {})
          .value());  // needs the plain proof
  s.marks->windows = {{1, {}}};
  auto e = s.enforcer(ExclusionMode::Plain);
  ASSERT_TRUE(e->verify());
  EXPECT_TRUE(e->tick(s.now));
  EXPECT_TRUE(e->tick(s.now));
  EXPECT_EQ(s.state(), GateState::Enforcing);
  EXPECT_FALSE(e->check_due(s.now));
  EXPECT_FALSE(s.marks->windows[1].marked);
  e->stop();
  EXPECT_EQ(s.state(), GateState::Failed);
}

// Window 2 was marked before the enforcer came and keeps its mark; window 1 loses the one it was
// given. A second stop() changes nothing, and a stopped enforcer cannot be started again with
// verify().
TEST(CaptureEnforcer, StopRestoresOnlyTheWindowsItMarked) {
  EnforcedShare s;
  s.marks->windows = {{1, {}}, {2, {true, true}}};
  auto e = s.enforcer();
  ASSERT_TRUE(e->verify());
  e->stop();
  e->stop();
  EXPECT_FALSE(s.marks->windows[1].marked);
  EXPECT_TRUE(s.marks->windows[2].marked);
  EXPECT_TRUE(e->marked_windows().empty());
  EXPECT_FALSE(e->verify());
  // A gate that already runs has no room for another enforcer.
  auto running = std::make_shared<curtain::ShareGateHandle>(
      curtain::ShareGate::create(curtain::CurtainPolicy{1, 1, 3, 0}, {}).value());
  // Meets the gate's proofs beforehand so that it is already running when create() is called,
  // which must then return an error instead of an enforcer.
  running->lock()->satisfy(0xff, 0);
  auto refused = CaptureEnforcer::create(
      running, [] { return 0; }, ExclusionMode::OwnWindows, s.marks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text(refused.error()), "screen-gate-unavailable");
}

}  // namespace
}  // namespace qev::engine
