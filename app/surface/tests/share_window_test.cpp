// The share window's lifetime against a fake shell: opened without the focus
// for a newly viewed share, destroyed (with its web process) when closed or
// when the share ends, hidden while the heads-up display is denied,
// destroyed with the call.
#include <gtest/gtest.h>

#include <thread>

#include "fake_shell.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/share_window.hpp"

namespace qev::app::surface::share_window {
namespace {

using testing::FakeShell;

struct Fixture {
  Fixture() {
    app.attach_shell(&shell);
    app.managed().manage(state);
    module->register_state(app);
  }
  // The shell's main thread is this one.
  void run_main() {
    shell.pump_until([] { return true; });
  }
  void show(std::function<void(state::AppSnapshot&)> change) {
    const auto s = state->update(change);
    module->sync(app, s);
  }
  static void viewing(state::AppSnapshot& s, std::uint32_t id) {
    s.join.state = forms::JoinState::InCall;
    s.share.state = forms::ShareState::Viewing;
    s.share.sharer = "bbbbbbbbbb";
    s.share.id = id;
  }
  Runtime rt{1};
  testing::MapEnv env;
  App app{rt, env};
  FakeShell shell;
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings{}, "1", state::ShellInfo{}));
  std::shared_ptr<SurfaceModule> module = make_module();
};

TEST(ShareWindow, OpensQuietlyForANewShareAndGoesWhenClosed) {
  Fixture f;
  f.run_main();
  f.show([](auto& s) { Fixture::viewing(s, 1); });
  EXPECT_EQ(f.shell.created, (std::vector<std::string>{"share"}));
  EXPECT_TRUE(f.shell.visible.count("share"));
  EXPECT_EQ(f.shell.window_calls.back(), "show_without_focus share");

  // Closing takes it away; the same share leaves it closed, a new one opens it again.
  f.module->on_window_event(f.app, {"share", WindowEventKind::CloseRequested, {}});
  EXPECT_FALSE(f.shell.visible.count("share"));
  f.shell.drain();
  EXPECT_FALSE(f.shell.windows.count("share")) << "closed, not kept hidden";
  f.show([](auto& s) { s.share.fps = 12.0f; });
  EXPECT_FALSE(f.shell.windows.count("share"));
  f.show([](auto& s) { s.share.id = 2; });
  EXPECT_TRUE(f.shell.visible.count("share"));
  EXPECT_EQ(f.shell.created.size(), 2u) << "built again";

  // The share ends: the window goes; the next share builds it again.
  f.show([](auto& s) {
    s.share.state = forms::ShareState::Idle;
    s.share.sharer.reset();
  });
  EXPECT_FALSE(f.shell.windows.count("share"));
  f.show([](auto& s) { Fixture::viewing(s, 3); });
  EXPECT_TRUE(f.shell.visible.count("share"));
  EXPECT_EQ(f.shell.created.size(), 3u);

  // A heads-up display denied hides it, and the user cannot open it then.
  f.show([](auto& s) { s.share.surface_policy.hud = forms::HudPolicy::Denied; });
  EXPECT_FALSE(f.shell.visible.count("share"));
  EXPECT_EQ(open(f.app, false).error(), kPauseFirst);
  f.show([](auto& s) { s.share.surface_policy.hud = forms::HudPolicy::Allowed; });
  ASSERT_TRUE(open(f.app, false));
  EXPECT_EQ(f.shell.window_calls.back(), "focus share");

  // The call ends: the window goes with it and the next call starts afresh.
  f.show([](auto& s) { s.join.state = forms::JoinState::Idle; });
  EXPECT_FALSE(f.shell.windows.count("share"));
  EXPECT_EQ(open(f.app, false).error(), kNothingShared);
  f.show([](auto& s) { Fixture::viewing(s, 2); });
  EXPECT_EQ(f.shell.created.size(), 4u);
}

TEST(ShareWindow, ASnapshotFromAnotherThreadWaitsForTheMainThread) {
  Fixture f;
  f.run_main();
  std::thread([&f] { f.show([](auto& s) { Fixture::viewing(s, 1); }); }).join();
  EXPECT_TRUE(f.shell.created.empty()) << "no window work off the main thread";
  f.shell.drain();
  EXPECT_EQ(f.shell.created, (std::vector<std::string>{"share"}));
  EXPECT_TRUE(f.shell.visible.count("share"));
}

TEST(ShareWindow, TheSpec) {
  const auto spec = window_spec();
  EXPECT_EQ(std::tuple(spec.width, spec.height, spec.min_width, spec.min_height, spec.visible),
            std::tuple(1100, 720, 600, 400, false));
}

}  // namespace
}  // namespace qev::app::surface::share_window
