// Quick invoke: its status, and its two closing rules acting only on a panel
// opened in quick-invoke mode; the tray icon's click after the focus loss it
// causes.
#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/quick_invoke.hpp"
#include "qev/app/surface/tray.hpp"

namespace qev::app::surface {
namespace {

using testing::FakeShell;
using testing::MapEnv;

struct QuickInvoke : ::testing::Test {
  QuickInvoke() {
    app.attach_shell(&shell);
    app.managed().manage(state);
    panel.register_state(app);
    module.register_state(app);
    EXPECT_TRUE(panel::show(app));
    EXPECT_TRUE(panel::report_size(app, 320, 200));
  }
  ~QuickInvoke() override { app.attach_shell(nullptr); }
  bool panel_visible() {
    drain();
    return shell.visible.count("panel") != 0;
  }
  // The hooks start the hide as a task: its window work comes a moment later.
  bool hidden_soon() {
    return shell.pump_until([&] { return shell.visible.count("panel") == 0; });
  }
  bool still_visible_a_while() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    shell.pump_until([&] { return std::chrono::steady_clock::now() > until; });
    return panel_visible();
  }
  void drain() {
    bool done = false;
    shell.post_main([&] { done = true; });
    shell.pump_until([&] { return done; });
  }
  void set_quick(bool on) {
    auto st = app.managed().get<PanelState>();
    std::lock_guard lock(st->mutex);
    st->quick_invoke = on;
  }
  state::AppSnapshot joining() {
    return state->update([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Joining; });
  }

  Runtime rt{1};
  MapEnv env;
  App app{rt, env};
  FakeShell shell;
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{}));
  PanelModule panel;
  quick_invoke::QuickInvokeModule module;
};

TEST_F(QuickInvoke, StatusIsUnavailableAfterSetUp) {
  EXPECT_EQ(quick_invoke::status_reply(app),
            R"({"accelerator":"Ctrl+Alt+Super+Space","state":"pending"})");
  ASSERT_TRUE(module.setup(app));
  EXPECT_EQ(quick_invoke::status_reply(app),
            R"({"accelerator":"Ctrl+Alt+Super+Space","state":"unavailable"})");
  Runtime rt2{1};
  App bare(rt2, env);
  EXPECT_EQ(quick_invoke::status_reply(bare),
            R"({"accelerator":"Ctrl+Alt+Super+Space","state":"unavailable"})");
}

TEST_F(QuickInvoke, ClosesOnlyAPanelInQuickInvokeMode) {
  ASSERT_TRUE(panel_visible());
  // Flag clear: neither a focus loss nor a call start closes it through this module.
  module.on_window_event(app, WindowEvent{"panel", WindowEventKind::Unfocused, {}});
  module.sync(app, joining());
  EXPECT_TRUE(still_visible_a_while());

  set_quick(true);
  module.on_window_event(app, WindowEvent{"settings", WindowEventKind::Unfocused, {}});
  module.on_window_event(app, WindowEvent{"panel", WindowEventKind::Focused, {}});
  EXPECT_TRUE(still_visible_a_while()) << "other windows and events are ignored";
  module.on_window_event(app, WindowEvent{"panel", WindowEventKind::Unfocused, {}});
  EXPECT_TRUE(hidden_soon());

  ASSERT_TRUE(panel::show(app));
  set_quick(true);
  module.sync(app, joining());
  EXPECT_TRUE(hidden_soon()) << "a call start closes a quick-invoke panel";
}

TEST(PanelToggle, AClickRightAfterAHideLeavesItHidden) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  struct Case {
    const char* name;
    bool wanted;
    std::optional<std::chrono::steady_clock::time_point> hidden_at;
    bool want;
  };
  const Case cases[] = {
      {"hidden -> shown", false, std::nullopt, true},
      {"shown -> hidden", true, std::nullopt, false},
      {"hidden 179 ms ago", false, now - 179ms, false},
      {"hidden 180 ms ago", false, now - 180ms, true},
      {"hidden at a later time", false, now + 5ms, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(panel::toggled_visibility(c.wanted, c.hidden_at, now), c.want) << c.name;
}

// The icon a desktop host would click: it keeps the activation hook.
struct ClickedIcon final : tray::StatusIcon {
  VoidResult create(const tray::IconImage&, std::string_view,
                    std::function<void(std::string)>) override {
    return {};
  }
  VoidResult set_image(const tray::IconImage&) override { return {}; }
  void set_on_activate(std::function<void(int, int)> hook) override { click = std::move(hook); }
  std::function<void(int, int)> click;
};

// A click on the icon while the panel shows takes its focus first: that hide
// and the click's own toggle must not add up to the panel coming straight back.
TEST_F(QuickInvoke, ATrayClickTogglesThePanelButNotRightAfterItsFocusLoss) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  app.managed().get<PanelState>()->clock = [&now] { return now; };
  auto icon = std::make_shared<ClickedIcon>();
  tray::TrayModule tray([icon](App&) { return icon; });
  tray.register_state(app);
  ASSERT_TRUE(tray.setup(app));
  ASSERT_TRUE(icon->click);
  const auto click_after = [&](std::chrono::milliseconds wait) {
    now += wait;
    icon->click(900, 760);
    return panel_visible();
  };
  ASSERT_TRUE(panel_visible());
  const struct {
    std::chrono::milliseconds wait;
    bool shown;
  } after_focus_loss[] = {{0ms, false}, {179ms, false}, {180ms, true}, {5000ms, true}};
  for (const auto& c : after_focus_loss) {
    SCOPED_TRACE(c.wait.count());
    ASSERT_TRUE(panel::show(app));
    panel.on_window_event(app, WindowEvent{"panel", WindowEventKind::Unfocused, {}});
    ASSERT_TRUE(hidden_soon());
    EXPECT_EQ(click_after(c.wait), c.shown);
  }
  // Without a focus loss in between, clicks just switch it.
  EXPECT_FALSE(click_after(10ms));
  EXPECT_TRUE(click_after(10ms));
  EXPECT_FALSE(click_after(10ms));
}

}  // namespace
}  // namespace qev::app::surface
