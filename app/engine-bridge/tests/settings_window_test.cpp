// The settings window with its own page in real WebKitGTK views under Xvfb:
// opened on a tab, told another, a changed setting saved to settings.json,
// outside texts shown as text, the device inventories following the window,
// and its size kept per monitor in window-sizes.json.
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_shell.hpp"
#include "page_driver.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/engine_bridge/settings_commands.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/settings_window.hpp"
#include "qev/app/surface/startup.hpp"
#include "qev/app/surface/webkit_shell.hpp"

namespace qev::app::engine_bridge {
namespace {

namespace fs = std::filesystem;
namespace sw = surface::settings_window;
using nlohmann::json;
using surface::testing::until;

constexpr const char* kHostile = "<img src=x onerror=\"window.pwned=1\">";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SettingsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qev-settings-window-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
    auto made = surface::WebkitShell::create();
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(made).value();
    app_.attach_shell(shell_.get());
    app_.managed().manage(state_);
    auto store = settings_store::Store::open(root_ / "config", root_ / "data");
    ASSERT_TRUE(store) << store.error().text();
    app_.managed().manage(std::make_shared<SettingsStoreSlot>(std::move(store).value()));
    panel_.register_state(app_);
    settings_.register_state(app_);
    auto registry = std::make_shared<surface::ModuleRegistry>();
    for (surface::SurfaceModule* m : {static_cast<surface::SurfaceModule*>(&panel_),
                                      static_cast<surface::SurfaceModule*>(&settings_)})
      registry->modules.push_back(
          std::shared_ptr<surface::SurfaceModule>(m, [](surface::SurfaceModule*) {}));
    app_.managed().manage(registry);
    surface::bind_shell_commands(app_, dispatch_);
    bind_settings_commands(app_, dispatch_);
    dispatch_.bind("check_for_updates", [](commands::Call call) { call.reply.fail(kHostile); });
    shell_->set_call_handler([this](commands::Call call) { dispatch_.handle(std::move(call)); });
    shell_->set_window_event_handler([this](const surface::WindowEvent& e) {
      for (auto& m : app_.managed().get<surface::ModuleRegistry>()->modules)
        m->on_window_event(app_, e);
    });
    app_.managed().get<sw::State>()->add_inventory(
        {[this] { inventory_runs_ = true; }, [this] { inventory_runs_ = false; }});
  }
  void TearDown() override {
    app_.attach_shell(nullptr);
    shell_.reset();
    fs::remove_all(root_);
  }

  WebKitWebView* view() { return shell_->view(sw::kLabel); }
  GtkWindow* window() { return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view()))); }
  json eval(const std::string& script) { return surface::testing::eval(view(), script); }
  bool page_shows(const std::string& script, const json& want) {
    return surface::testing::page_shows(view(), script, want);
  }
  void publish(const std::function<void(state::AppSnapshot&)>& change) {
    app_.events().emit_snapshot(state_->update(change));
  }
  bool window_at(int x, int y, int w, int h) {
    return until([&] {
      int ax = 0, ay = 0, aw = 0, ah = 0;
      gtk_window_get_position(window(), &ax, &ay);
      gtk_window_get_size(window(), &aw, &ah);
      return ax == x && ay == y && aw == w && ah == h;
    });
  }

  fs::path root_;
  surface::Runtime rt_{2};
  surface::testing::MapEnv env_{
      {{"QEV_CONFIG_DIR", (fs::temp_directory_path() / "unused").string()}}};
  surface::App app_{rt_, env_};
  commands::Dispatch dispatch_{[this](std::function<void()> job) { rt_.spawn(std::move(job)); }};
  std::unique_ptr<surface::WebkitShell> shell_;
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{}));
  surface::PanelModule panel_;
  sw::SettingsWindowModule settings_{[this] { return std::optional<fs::path>(root_ / "config"); }};
  std::atomic<bool> inventory_runs_{false};
};

TEST_F(SettingsWindow, OpensOnItsTabFollowsNavigationAndSavesASetting) {
  ASSERT_TRUE(sw::open(app_, forms::SettingsTab::Video));
  ASSERT_NE(view(), nullptr);
  EXPECT_TRUE(page_shows("document.body.dataset.tab", "video"));
  EXPECT_EQ(eval("document.getElementById('tab-video').hidden"), false);
  EXPECT_STREQ(gtk_window_get_title(window()), "Qev – Einstellungen");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window())));
  EXPECT_TRUE(inventory_runs_) << "the inventories run while the window is open";

  // Open again on another tab: the same window, told through its event.
  ASSERT_TRUE(sw::open(app_, forms::SettingsTab::Curtain));
  EXPECT_TRUE(page_shows("document.body.dataset.tab", "curtain"));

  ASSERT_TRUE(sw::open(app_, forms::SettingsTab::General));
  EXPECT_TRUE(page_shows("document.body.dataset.tab", "general"));
  eval(
      "(document.getElementById('display-name').value = 'Mara Lind', "
      "document.getElementById('profile').requestSubmit(), 1)");
  ASSERT_TRUE(until([&] {
    return read_file(root_ / "config" / "settings.json").find("\"Mara Lind\"") != std::string::npos;
  })) << read_file(root_ / "config" / "settings.json");
  EXPECT_TRUE(page_shows("document.getElementById('display-name').value", "Mara Lind"));

  // A call stops the inventories without hiding the window; its end restarts them.
  publish([](state::AppSnapshot& s) { s.join.state = forms::JoinState::InCall; });
  EXPECT_FALSE(inventory_runs_);
  publish([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Idle; });
  EXPECT_TRUE(inventory_runs_);
  // A share that holds pop-ups back hides it and stops them.
  publish([](state::AppSnapshot& s) {
    s.share.surface_policy.popover = forms::PopoverPolicy::AfterPause;
  });
  EXPECT_TRUE(until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window())); }));
  EXPECT_FALSE(inventory_runs_);
  EXPECT_EQ(sw::open(app_, std::nullopt).error(), sw::kPauseShare);
}

TEST_F(SettingsWindow, OutsideTextsAreShownAsText) {
  publish([](state::AppSnapshot& s) { s.settings.profile.display_name = kHostile; });
  ASSERT_TRUE(sw::open(app_, std::nullopt));
  EXPECT_TRUE(page_shows("document.getElementById('display-name').value", kHostile));
  eval("(document.getElementById('check-updates').click(), 1)");
  EXPECT_TRUE(page_shows("document.getElementById('error').textContent", kHostile));
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);
  EXPECT_EQ(eval("window.pwned === undefined"), true);
}

TEST_F(SettingsWindow, KeepsItsSizePerMonitorAcrossOpenings) {
  // A size kept for a monitor that is gone is never used here.
  const fs::path sizes = root_ / "config" / "window-sizes.json";
  { std::ofstream(sizes) << R"({"gone:1920x1080@1024,0":{"width":900.0,"height":600.0}})"; }
  ASSERT_TRUE(sw::open(app_, std::nullopt));
  // First opening on Xvfb's 1024 × 768 screen: the whole work area.
  ASSERT_TRUE(window_at(0, 0, 1024, 768));
  // The user makes it smaller, then closes it: the size is kept for this monitor.
  gtk_window_resize(window(), 800, 500);
  ASSERT_TRUE(window_at(0, 0, 800, 500));
  until([n = 0]() mutable { return ++n > 50; });
  gtk_window_close(window());
  ASSERT_TRUE(until([&] { return view() == nullptr; }));
  EXPECT_FALSE(inventory_runs_) << "closing the window stops the inventories";
  const json kept = json::parse(read_file(sizes));
  const auto monitor = shell_->monitors().at(0);
  const std::string key = windows::monitor_key(monitor);
  EXPECT_EQ(kept[key], (json{{"width", 800.0}, {"height", 500.0}})) << kept.dump();
  EXPECT_TRUE(kept.contains("gone:1920x1080@1024,0"));

  // Opened again: at the kept size, centred on the work area.
  ASSERT_TRUE(sw::open(app_, std::nullopt));
  EXPECT_TRUE(window_at((1024 - 800) / 2, (768 - 500) / 2, 800, 500));
}

TEST(SettingsWindowRules, RefusedInTheTestEnvironmentAndWhileQuitting) {
  surface::Runtime rt{1};
  surface::testing::MapEnv locked(std::map<std::string, std::string>{{"QEV_NO_REAL_DEVICES", "1"}});
  surface::App app(rt, locked);
  surface::testing::FakeShell shell;
  app.attach_shell(&shell);
  sw::SettingsWindowModule module([] { return std::optional<fs::path>(); });
  EXPECT_EQ(sw::open(app, std::nullopt).error(), sw::kLockedText);
  EXPECT_TRUE(shell.created.empty());

  surface::testing::MapEnv open_env;
  surface::App app2(rt, open_env);
  app2.attach_shell(&shell);
  EXPECT_EQ(sw::open(app2, std::nullopt).error(), sw::kNotReady);
  module.register_state(app2);
  app2.managed().get<sw::State>()->mark_quitting();
  EXPECT_EQ(sw::open(app2, std::nullopt).error(), sw::kQuitting);
  EXPECT_TRUE(shell.created.empty());
  app.attach_shell(nullptr);
  app2.attach_shell(nullptr);
}

}  // namespace
}  // namespace qev::app::engine_bridge
