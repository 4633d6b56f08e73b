// The overlay's bookkeeping: source ids, where it lies, the revisions of the
// snapshots waiting for its pass, and its size in whole pixels; its window
// against a fake shell: built, flagged, placed, stacked and destroyed by the
// main-thread pass that snapshots schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "fake_shell.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/overlay.hpp"

namespace qev::app::surface::overlay {
namespace {

// The number runs from after the prefix to the next colon or the end, with one leading plus
// allowed, so "window:+123:4711" gives 123 and not 4711. An empty number, a minus sign or a
// trailing letter gives no id at all. The last two rows pin the 64-bit edge: the largest value
// parses, and one more is refused instead of wrapping to 0, which would name another window.
TEST(Overlay, WindowSourceIds) {
  const struct {
    const char* id;
    std::optional<std::uint64_t> window;
  } cases[] = {
      {"window:123", 123},
      {"window:+123:4711", 123},
      {"window:", std::nullopt},
      {"window::5", std::nullopt},
      {"window:-1", std::nullopt},
      {"window:+", std::nullopt},
      {"window:12a", std::nullopt},
      {"display:123", std::nullopt},
      {"window:18446744073709551615", UINT64_MAX},
      {"window:18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_window_source_id(c.id), c.window) << c.id;
}

// The page's report of where it draws: whole physical pixels at the scale,
// empty rectangles dropped, anything past the bounds refused whole.
TEST(Overlay, DrawnAreaFromThePagesReport) {
  using Rects = std::vector<windows::PhysicalRect>;
  const auto rect = [](double x, double y, double w, double h) {
    return nlohmann::json{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
  };
  // Edges are scaled and then rounded outwards, so a partly covered pixel counts as drawn. In the
  // second row the top 20.25 becomes 40.5 and drops to 40, the bottom 22.25 becomes 44.5 and rises
  // to 45, hence the height 5 where 2 times 2 would give 4.
  const struct {
    nlohmann::json rects;
    double scale;
    std::optional<Rects> area;
  } cases[] = {
      {nlohmann::json::array({rect(10, 20, 4, 2)}), 1, Rects{{10, 20, 4, 2}}},
      {nlohmann::json::array({rect(10.5, 20.25, 4, 2)}), 2, Rects{{21, 40, 8, 5}}},
      {nlohmann::json::array({rect(3, 3, 0, 5), rect(1, 1, 1, 1)}), 1, Rects{{1, 1, 1, 1}}},
      {nlohmann::json::array({rect(-1, 0, 1, 1)}), 1, std::nullopt},
      {nlohmann::json::array({rect(0, 0, 65537, 1)}), 1, std::nullopt},
      {nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", 1}}}), 1, std::nullopt},
      {nlohmann::json::object(), 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(drawn_area(c.rects, c.scale), c.area) << c.rects.dump();

  // The limit is inclusive: exactly kMaxDrawnRects rectangles pass, and one more refuses the whole
  // report instead of cutting it short.
  nlohmann::json most = nlohmann::json::array();
  for (std::size_t i = 0; i < kMaxDrawnRects; ++i) most.push_back(rect(0, double(i), 1, 1));
  EXPECT_EQ(drawn_area(most, 1)->size(), kMaxDrawnRects);
  most.push_back(rect(0, 0, 1, 1));
  EXPECT_EQ(drawn_area(most, 1), std::nullopt);
}

// A snapshot in which the own share is running: the sharer equals the own id, the call is on and a
// region is known. Tests start from it and change one condition at a time, so a failure points at
// that condition.
state::AppSnapshot sharing(forms::SurfaceKind surface) {
  auto s = state::AppSnapshot::make(core::Settings{}, "1", state::ShellInfo{});
  s.me.id = "me";
  s.join.state = forms::JoinState::InCall;
  s.share.state = forms::ShareState::Sharing;
  s.share.sharer = "me";
  s.share.surface = surface;
  s.share.region = forms::ShareRegion{10, 20, 300, 200};
  return s;
}

// Each row gets a fresh window share, so changes don't add up. The sharer "mee" differs from "me"
// by one trailing letter, which catches a comparison by prefix. A region with zero width or a NaN
// coordinate counts as nothing to cover, just like a missing one.
TEST(Overlay, ItCoversOnlyTheOwnShareWhereThePlatformAllows) {
  using forms::SurfaceKind;
  const Target region{10, 20, 300, 200};
  const struct {
    const char* name;
    std::function<void(state::AppSnapshot&)> change;
    bool covers;
  } cases[] = {
      {"an X11 window share", [](auto&) {}, true},
      {"a monitor share, own windows not yet kept out",
       [](auto& s) { s.share.surface = SurfaceKind::Monitor; }, false},
      {"a monitor share that keeps the own windows out",
       [](auto& s) {
         // The flag matters for monitor shares only: the first row's window share is covered
         // without it.
         s.share.surface = SurfaceKind::Monitor;
         s.share.exclusion_verified = true;
       },
       true},
      {"under Wayland", [](auto& s) { s.shell.session = forms::Session::WaylandGnome; }, false},
      {"another participant's share", [](auto& s) { s.share.sharer = "mee"; }, false},
      {"viewing", [](auto& s) { s.share.state = forms::ShareState::Viewing; }, false},
      {"no call", [](auto& s) { s.join.state = forms::JoinState::Idle; }, false},
      {"the heads-up display denied",
       [](auto& s) { s.share.surface_policy.hud = forms::HudPolicy::Denied; }, false},
      {"no width", [](auto& s) { s.share.region->width = 0; }, false},
      {"not finite", [](auto& s) { s.share.region->x = std::nan(""); }, false},
      {"no region", [](auto& s) { s.share.region.reset(); }, false},
  };
  for (const auto& c : cases) {
    auto s = sharing(SurfaceKind::Window);
    c.change(s);
    EXPECT_EQ(overlay_target(s, true), c.covers ? std::optional(region) : std::nullopt) << c.name;
  }
  // With the second argument false, even the share that the first row covers gives no target.
  EXPECT_EQ(overlay_target(sharing(SurfaceKind::Window), false), std::nullopt);
  auto windows = sharing(SurfaceKind::Monitor);
  windows.shell.os = core::Os::Windows;
  EXPECT_EQ(overlay_target(windows, true), std::nullopt);
  windows.share.exclusion_verified = true;
  EXPECT_EQ(overlay_target(windows, true), region);
}

// record() returns true only when the caller has to schedule a pass. Revision 5 does so; 7 then
// takes its place in the single slot without a second pass, and 6 is dropped because it is older
// than what waits.
TEST(Overlay, OnlyTheNewestSnapshotWaitsAndOnePassIsScheduled) {
  Revision r;
  auto at = [](std::uint64_t revision) {
    auto s = state::AppSnapshot::make(core::Settings{}, "1", state::ShellInfo{});
    s.revision = revision;
    return s;
  };
  EXPECT_TRUE(r.record(at(5))) << "the first schedules a pass";
  EXPECT_FALSE(r.record(at(7)));
  EXPECT_FALSE(r.record(at(6))) << "older than the waiting one";
  EXPECT_TRUE(r.superseded(6));
  EXPECT_FALSE(r.superseded(7));
  auto s7 = at(7);
  s7.me.id = "again";
  EXPECT_FALSE(r.record(s7));
  auto taken = r.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->revision, 7u);
  EXPECT_EQ(taken->me.id, "again") << "the same revision replaces the slot";
  r.applied(7);
  EXPECT_FALSE(r.take()) << "nothing newer: the pass ends";
  // The flag has to be down once a pass has run out of work. Were it still up, revision 8 below
  // would wait in the slot with no pass coming for it.
  EXPECT_FALSE(r.scheduled());
  EXPECT_FALSE(r.record(at(7))) << "already applied";
  EXPECT_TRUE(r.record(at(8)));
  EXPECT_TRUE(r.unschedule()) << "a snapshot still waits";
}

// Rounds to the nearest pixel, so 99.5 gives 100 and 0.4 gives 0. Negative sizes and NaN become 0
// and huge ones stop at the largest 32-bit value; converting such a double directly would be
// undefined behaviour.
TEST(Overlay, SizesInWholePixels) {
  EXPECT_EQ(overlay_size(99.5, 0.4), (std::pair<std::uint32_t, std::uint32_t>{100, 0}));
  EXPECT_EQ(overlay_size(-20, 10), (std::pair<std::uint32_t, std::uint32_t>{0, 10}));
  EXPECT_EQ(overlay_size(1e12, std::nan("")),
            (std::pair<std::uint32_t, std::uint32_t>{4294967295u, 0}));
}

// Unlike sizes, positions keep their sign, since a monitor left of or above the primary one has
// negative coordinates. Halves round away from zero, so -10.5 gives -11.
TEST(Overlay, PositionsInWholePixelsWithinTheSigned32BitRange) {
  const struct {
    double v;
    std::int32_t want;
  } cases[] = {{10.4, 10}, {-10.5, -11}, {1e12, INT32_MAX}, {-1e12, INT32_MIN}, {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(overlay_position(c.v), c.want) << c.v;
}

struct OverlayWindow : ::testing::Test {
  OverlayWindow() {
    app.attach_shell(&shell);
    app.managed().manage(state);
    module->register_state(app);
    shell.pump_until([] { return true; });  // this thread is the main one
  }
  // A snapshot change as the application emits it: the module's hook, then
  // the main thread's posted jobs.
  void emit(const std::function<void(state::AppSnapshot&)>& change, bool run = true) {
    module->sync(app, state->update(change));
    // With run false the posted jobs stay queued, which lets a test pile up several snapshots
    // before a pass sees them.
    if (run) shell.drain();
  }
  // Hands over the log and leaves it empty, so each expectation sees only the calls made since the
  // previous one.
  std::vector<std::string> calls() { return std::exchange(shell.window_calls, {}); }

  // Members are constructed in this order, and app is built from rt and env, so both must come
  // before it.
  Runtime rt{1};
  testing::MapEnv env;
  App app{rt, env};
  testing::FakeShell shell;
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(sharing_state());
  std::shared_ptr<SurfaceModule> module = make_module();

  // Starts without a region, so there is nothing to cover until a test sets one; the first emit()
  // that does is what creates the window.
  static state::AppSnapshot sharing_state() {
    auto s = sharing(forms::SurfaceKind::Window);
    s.shell.os = core::Os::Linux;
    s.shell.session = forms::Session::X11;
    s.share.region.reset();
    return s;
  }
};

TEST_F(OverlayWindow, FollowsTheOwnShareAndTakesTheMouseOnlyForThePen) {
  // Set before the snapshot goes out, because the pass it triggers reads this id to stack the
  // overlay.
  app.managed().get<SharedWindow>()->set(4711);
  emit([](auto& s) { s.share.region = forms::ShareRegion{10.4, 20, 300, 200.5}; });
  ASSERT_TRUE(shell.windows.count("overlay"));
  const auto& spec = shell.specs["overlay"];
  EXPECT_EQ(std::tuple(spec.page, spec.visible, spec.focusable, spec.decorated, spec.transparent,
                       spec.skip_taskbar),
            std::tuple(std::string("/overlay.html"), false, false, false, true, true));
  EXPECT_EQ(shell.moves, (std::vector<std::string>{"overlay 10,20"}));
  // The window is created hidden and made click-through before it is shown, so it can't catch the
  // mouse in between. The region's height 200.5 rounds up to 201.
  EXPECT_EQ(calls(), (std::vector<std::string>{"click_through overlay on", "size overlay 300x201",
                                               "show overlay", "stack overlay above 4711"}));
  EXPECT_TRUE(shell.visible.count("overlay"));

  emit([](auto& s) { s.share.marks = forms::ShareMarks::Pen; });
  EXPECT_EQ(calls().front(), "click_through overlay off");
  emit([](auto& s) { s.share.marks = forms::ShareMarks::Pointer; });
  EXPECT_EQ(calls().front(), "click_through overlay on");

  // A monitor share keeps it on top; the end of the share takes it away.
  app.managed().get<SharedWindow>()->set(std::nullopt);
  // Both fields change in one snapshot: a monitor share without the verified exclusion has no
  // target, so a pass between two separate changes would find nothing to cover.
  emit([](auto& s) {
    s.share.surface = forms::SurfaceKind::Monitor;
    s.share.exclusion_verified = true;
  });
  EXPECT_EQ(calls().back(), "stack overlay on top");
  emit([](auto& s) { s.share.state = forms::ShareState::Idle; });
  EXPECT_EQ(calls(), (std::vector<std::string>{"close overlay"}));
  EXPECT_FALSE(shell.windows.count("overlay"));
}

// The first snapshot schedules the pass and the next two only replace the waiting one, so the
// positions 1 and 2 never reach the shell.
TEST_F(OverlayWindow, ABurstOfSnapshotsCostsOnePassForTheNewest) {
  for (double x : {1.0, 2.0, 3.0})
    emit([x](auto& s) { s.share.region = forms::ShareRegion{x, 0, 100, 100}; }, false);
  shell.drain();
  EXPECT_EQ(shell.created.size(), 1u);
  EXPECT_EQ(shell.moves, (std::vector<std::string>{"overlay 3,0"}));
  EXPECT_FALSE(app.managed().get<Revision>()->scheduled());
}

TEST_F(OverlayWindow, AnOverlayThatMightCatchTheMouseNeverStaysVisible) {
  emit([](auto& s) { s.share.region = forms::ShareRegion{0, 0, 100, 100}; });
  ASSERT_TRUE(shell.visible.count("overlay"));
  // A non-empty text makes the fake shell's click-through call fail; clearing it lets the call
  // succeed again.
  shell.fail_click_through = "no window handle";
  emit([](auto& s) { s.share.marks = forms::ShareMarks::Pen; });
  EXPECT_FALSE(shell.visible.count("overlay"));
  EXPECT_EQ(apply(app, state->snapshot()).error(), kSyncFailed);
  // Not applied: the same snapshot is taken again by the next pass.
  shell.fail_click_through.clear();
  // True needs two things: the failed revision was not marked as applied, and no pass is still
  // flagged as scheduled.
  EXPECT_TRUE(app.managed().get<Revision>()->record(state->snapshot()));
}

// The keeper wakes the main thread only while there is an overlay to keep
// above the shared window (a 1 ms period stands for the real one).
TEST_F(OverlayWindow, TheStackingKeeperWakesTheMainThreadOnlyWhileTheOverlayExists) {
  // The fixture doesn't call setup(), so the test supplies its own keeper, managed before the
  // first snapshot so that the pass can find it.
  auto keeper = std::make_shared<Keeper>(app, std::chrono::milliseconds(1));
  app.managed().manage(keeper);
  app.managed().get<SharedWindow>()->set(4711);
  // At most one stray post: one may be under way when the keeper goes idle.
  const auto idle = [&](const char* when) {
    shell.drain();
    const auto before = shell.posted();
    // At a 1 ms period a running keeper would post many times in 30 ms, which a limit of one post
    // tells apart from an idle one.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_LE(shell.posted() - before, 1u) << when;
    EXPECT_FALSE(keeper->active()) << when;
  };
  idle("nothing shared yet");

  emit([](auto& s) { s.share.region = forms::ShareRegion{0, 0, 100, 100}; });
  EXPECT_TRUE(keeper->active());
  // Drops the stacking call made by the pass itself, so the three counted below come from the
  // keeper.
  calls();
  EXPECT_TRUE(shell.pump_until([&] {
    return std::count(shell.window_calls.begin(), shell.window_calls.end(),
                      "stack overlay above 4711") >= 3;
  })) << "kept above the shared window";

  emit([](auto& s) { s.share.state = forms::ShareState::Idle; });
  EXPECT_FALSE(shell.windows.count("overlay"));
  idle("after the share");
  keeper->stop();  // before the fake shell it posts to goes
}

// State is still registered and setup() succeeds, so lookups of the managed Revision keep working;
// only the keeper and the passes are left out.
TEST(OverlayOff, NothingRunsWithoutRealDevices) {
  Runtime rt{1};
  testing::MapEnv env(testing::Env{{"QEV_NO_REAL_DEVICES", "1"}});
  App app{rt, env};
  testing::FakeShell shell;
  app.attach_shell(&shell);
  auto module = make_module();
  module->register_state(app);
  ASSERT_TRUE(module->setup(app));
  EXPECT_FALSE(app.managed().get<Keeper>()) << "no keeper thread";
  // A share that could be covered, so the missing pass isn't explained by a snapshot with nothing
  // to show.
  auto s = sharing(forms::SurfaceKind::Window);
  s.shell.session = forms::Session::X11;
  module->sync(app, s);
  EXPECT_FALSE(app.managed().get<Revision>()->scheduled());
}

}  // namespace
}  // namespace qev::app::surface::overlay
