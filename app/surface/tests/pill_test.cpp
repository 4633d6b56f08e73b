// The call window's runs over a shell without windows: a refused teardown
// kept for the next run, a refused build tried again with the next instance,
// the test mode, and where each failure shows.
#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "qev/app/surface/activation.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/pill.hpp"

namespace qev::app::surface {
namespace {

using testing::FakeShell;
using testing::MapEnv;

const std::string kMe(32, 'a');

// The default placement comes back from read() and save() accepts without keeping anything, so
// placement never fails here and an error a test sees has another cause.
class FixedPlacement final : public PillPlacementStore {
 public:
  tavro::support::Result<windows::PillPlacement, std::string> read() override {
    return windows::PillPlacement{};
  }
  VoidResult save(const windows::PillPlacement&) override { return tavro::support::Ok{}; }
};

struct PillRig {
  explicit PillRig(MapEnv e = {}) : env(std::move(e)) {
    app.attach_shell(&shell);
    app.managed().manage(state);
    app.managed().manage<PillPlacementStore>(std::make_shared<FixedPlacement>());
    module.register_state(app);
    auto registry = std::make_shared<ModuleRegistry>();
    // The module is a member of the rig, so the shared pointer gets a deleter that does nothing; a
    // normal one would delete an object that was never allocated by itself.
    registry->modules.push_back(std::shared_ptr<SurfaceModule>(&module, [](SurfaceModule*) {}));
    app.managed().manage(registry);
    windows::Monitor m;
    m.name = "screen";
    m.full = windows::PhysicalRect{0, 0, 1920, 1080};
    m.work = m.full;
    shell.monitor_list = {m};
  }
  // Changes the state first, then emits the snapshot that came out of it. The emission is what
  // starts the module's next run, so a test can retry something by publishing an unrelated change
  // such as mute.
  void publish(const std::function<void(state::AppSnapshot&)>& change) {
    app.events().emit_snapshot(state->update(change));
  }
  void in_call(bool on) {
    publish([on](state::AppSnapshot& s) {
      s.join.state = on ? forms::JoinState::InCall : forms::JoinState::Idle;
      s.me.id = kMe;
    });
  }
  std::optional<std::string> error() {
    for (const auto& e : state->snapshot().errors)
      if (e.id == kPillErrorId) return e.text;
    return std::nullopt;
  }
  bool settle(const std::function<bool()>& done) { return shell.pump_until(done); }
  std::optional<windows::PillModel> model() {
    auto s = app.managed().get<pill::State>();
    std::optional<windows::PillModel> out;
    settle([&] {
      // The lock is only tried, and the shell pumped between tries: blocking here would stop the
      // pump while a run that holds the controller may be waiting for the shell.
      auto lock = s->controller.try_lock();
      if (lock) out = s->model;
      return lock.has_value();
    });
    return out;
  }

  Runtime rt{2};
  MapEnv env;
  FakeShell shell;  // outlives the application, whose teardown ends the tasks that use it
  App app{rt, env};
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings::defaults(), "1", state::ShellInfo{}));
  PillModule module;
};
struct PillRuns : PillRig, ::testing::Test {};

TEST_F(PillRuns, ARefusedTeardownIsKeptForTheNextRun) {
  in_call(true);
  ASSERT_TRUE(settle([&] { return model().has_value(); }));
  EXPECT_EQ(shell.pages["pill"], "qev-app://localhost/pill.html?instance=1");
  shell.fail_close = "refused";
  in_call(false);
  ASSERT_TRUE(settle([&] { return error() == std::string(kPillCloseFailed); }))
      << error().value_or("none");
  // The model stays because the window does. The next run finds it there and can close it; a
  // dropped model would leave a window nobody tears down.
  EXPECT_TRUE(model());
  shell.fail_close.clear();
  publish([](state::AppSnapshot& s) { s.me.muted = true; });
  ASSERT_TRUE(settle([&] { return !shell.has_window(kPillLabel) && !error(); }));
  EXPECT_FALSE(model());
}

TEST_F(PillRuns, ARefusedBuildIsTriedAgainWithTheNextInstance) {
  shell.fail_create = "no display";
  in_call(true);
  ASSERT_TRUE(settle([&] { return error() == std::string(kPillOpenFailed); }));
  EXPECT_FALSE(model());
  shell.fail_create.clear();
  publish([](state::AppSnapshot& s) { s.me.muted = true; });
  ASSERT_TRUE(settle([&] { return model().has_value() && !error(); }));
  // Every change tried anew; the numbers are never reused.
  const std::string instance = model()->instance;
  // The failed build already used up number 1, so the window that finally opens carries a later
  // one. Its page address must name the same instance as the model, or the page's commands would
  // count as stale.
  EXPECT_NE(instance, "1");
  EXPECT_EQ(shell.pages["pill"], "qev-app://localhost/pill.html?instance=" + instance);
}

TEST_F(PillRuns, WithoutScreensNoWindowIsBuilt) {
  shell.monitor_list.clear();
  in_call(true);
  ASSERT_TRUE(settle([&] { return error() == std::string(windows::kScreensAmbiguous); }));
  EXPECT_FALSE(shell.has_window(kPillLabel));
}

// A page that has not reported ready by the limit is reported for as long as
// its window lives; one that has, or a window already gone, is not.
TEST_F(PillRuns, APageThatNeverReportsReadyIsReportedWhileItsWindowLives) {
  // The limit is fired by hand through expire(), so the test needs no real waiting. Each call is
  // expected to fire exactly one watch.
  auto watch = std::make_shared<testing::ManualPageWatch>();
  app.managed().manage<PageWatch>(watch);
  in_call(true);
  ASSERT_TRUE(settle([&] { return model().has_value(); }));
  ASSERT_EQ(watch->expire(), 1u);
  ASSERT_TRUE(settle([&] { return error() == std::string(kPillPageSilent); }));
  publish([](state::AppSnapshot& s) { s.me.muted = true; });
  // The counter makes the condition true on its 26th check, which simply gives later runs time to
  // clear or replace the error if they were going to.
  settle([n = 0]() mutable { return ++n > 25; });
  EXPECT_EQ(error(), std::string(kPillPageSilent)) << "a later run keeps the report";
  in_call(false);
  ASSERT_TRUE(settle([&] { return !model() && !error(); }));

  // The next call's page reports ready in time.
  in_call(true);
  ASSERT_TRUE(settle([&] { return model().has_value(); }));
  auto s = app.managed().get<pill::State>();
  ASSERT_TRUE(settle([&] {
    auto lock = s->controller.try_lock();
    // Stands in for the page's handshake: the flag is set under the controller's lock, as the runs
    // use the model too.
    if (lock) s->model->ready = true;
    return lock.has_value();
  }));
  ASSERT_EQ(watch->expire(), 1u);
  settle([n = 0]() mutable { return ++n > 25; });
  EXPECT_FALSE(error());
  // A new surface is a new handshake, watched on its own.
  publish([](state::AppSnapshot& s) { s.share.surface_policy.pill = windows::PillSurface::Chip; });
  ASSERT_TRUE(settle([&] { return model() && model()->policy == windows::PillSurface::Chip; }));
  ASSERT_EQ(watch->expire(), 1u);
  ASSERT_TRUE(settle([&] { return error() == std::string(kPillPageSilent); }));
  // A window gone before the limit.
  in_call(false);
  ASSERT_TRUE(settle([&] { return !model(); }));
  in_call(true);
  ASSERT_TRUE(settle([&] { return model().has_value(); }));
  in_call(false);
  ASSERT_TRUE(settle([&] { return !model(); }));
  // The watch of the closed window is still pending and fires now. It has to notice that its
  // window is gone and report nothing.
  ASSERT_EQ(watch->expire(), 1u);
  settle([n = 0]() mutable { return ++n > 25; });
  EXPECT_FALSE(error());
}

struct TestModePill : PillRig, ::testing::Test {
  // The variable goes in through the constructor because the application is given its environment
  // when it is built, before the test body could change it.
  TestModePill()
      : PillRig(MapEnv(std::map<std::string, std::string>{{"QEV_NO_REAL_DEVICES", "1"}})) {}
};

TEST_F(TestModePill, NoWindowAndTheLockIsReported) {
  in_call(true);
  ASSERT_TRUE(settle([&] { return error() == std::string(activation::kLockedText); }));
  EXPECT_FALSE(shell.has_window(kPillLabel));
}

}  // namespace
}  // namespace qev::app::surface
