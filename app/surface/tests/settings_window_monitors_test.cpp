// The settings window on a screen split into two RandR monitors, in real
// WebKitGTK under Xvfb: it opens on the caller's monitor or the one under
// the pointer (moved with XTest), where the X server then has it, and a size
// the user left on one monitor is kept under that monitor's key only.
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_shell.hpp"
#include "page_driver.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/knock.hpp"
#include "qev/app/surface/settings_window.hpp"
#include "qev/app/surface/share_window.hpp"
#include "qev/app/surface/startup.hpp"
#include "qev/app/surface/webkit_shell.hpp"
#include "qev/app/surface/window_tasks.hpp"

#include <gdk/gdkx.h>

#include "split_screen.hpp"  // last

namespace qev::app::surface {
namespace {

namespace fs = std::filesystem;
namespace sw = settings_window;
using nlohmann::json;
using testing::until;

struct Box {
  int x, y, width, height;
  bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << b.width << "x" << b.height << "@" << b.x << "," << b.y;
}

class SettingsWindowMonitors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::split_screen(); }

  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qev-settings-monitors-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    auto made = WebkitShell::create();
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(made).value();
    app_.attach_shell(shell_.get());
    app_.managed().manage(state_);
    testing::host_module(app_, *shell_, module_, dispatch_);
    shell_->set_window_event_handler(
        [this](const WindowEvent& e) { module_.on_window_event(app_, e); });
  }
  void TearDown() override {
    testing::close_windows(app_, rt_, 2, shell_);
    fs::remove_all(root_);
  }

  GtkWindow* window() {
    WebKitWebView* view = shell_->view(sw::kLabel);
    return view ? GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))) : nullptr;
  }
  // Where the X server has the window and how big, through our own connection.
  Box on_server() {
    GdkWindow* gdk = window() ? gtk_widget_get_window(GTK_WIDGET(window())) : nullptr;
    if (gdk == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window()))) return {-1, -1, 0, 0};
    const auto xid = gdk_x11_window_get_xid(gdk);
    const auto [x, y] = testing::root_origin(xid);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(testing::x_display(), xid, &attrs)) return {-1, -1, 0, 0};
    return {x, y, attrs.width, attrs.height};
  }
  bool lands_at(const Box& want) {
    return until([&] { return on_server() == want; });
  }
  void open(std::optional<std::string> caller = std::nullopt) {
    auto opened = sw::open(app_, std::nullopt, std::move(caller));
    ASSERT_TRUE(opened) << opened.error();
  }
  // The user makes the window `w` × `h` and closes it.
  void resize_and_close(int w, int h) {
    const Box before = on_server();
    gtk_window_resize(window(), w, h);
    ASSERT_TRUE(lands_at({before.x, before.y, w, h})) << on_server();
    until([n = 0]() mutable { return ++n > 50; });  // the resize's configure event
    gtk_window_close(window());
    ASSERT_TRUE(until([&] { return !shell_->has_window(sw::kLabel); }));
  }
  json sizes() {
    std::ifstream in(root_ / "window-sizes.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str().empty() ? json::object() : json::parse(s.str());
  }
  std::string key(std::string_view name) {
    for (const auto& m : shell_->monitors())
      if (m.name == name) return windows::monitor_key(m);
    ADD_FAILURE() << "no monitor " << name;
    return {};
  }

  fs::path root_;
  Runtime rt_{2};
  testing::MapEnv env_;
  App app_{rt_, env_};
  commands::Dispatch dispatch_{[this](std::function<void()> job) { rt_.spawn(std::move(job)); }};
  std::unique_ptr<WebkitShell> shell_;
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{}));
  sw::SettingsWindowModule module_{[this] { return std::optional<fs::path>(root_); }};
};

TEST_F(SettingsWindowMonitors, OpensUnderThePointerAndKeepsEachMonitorsOwnSize) {
  ASSERT_EQ(shell_->monitors().size(), 2u);
  const std::string left = key("LEFT");
  const std::string right = key("RIGHT");
  ASSERT_NE(left, right);

  // Pointer on the left: the first opening is at the default size, centred
  // on the left monitor.
  testing::move_pointer(400, 300);
  open();
  ASSERT_TRUE(lands_at({600, 310, 720, 460})) << on_server();
  resize_and_close(800, 500);
  EXPECT_EQ(sizes()[left], (json{{"width", 800.0}, {"height", 500.0}})) << sizes().dump();
  EXPECT_FALSE(sizes().contains(right)) << sizes().dump();

  // Pointer on the right: the left monitor's size is not used there.
  testing::move_pointer(2600, 700);
  open();
  ASSERT_TRUE(lands_at({1920 + 600, 310, 720, 460})) << on_server();
  resize_and_close(1000, 600);
  EXPECT_EQ(sizes()[right], (json{{"width", 1000.0}, {"height", 600.0}})) << sizes().dump();
  EXPECT_EQ(sizes()[left], (json{{"width", 800.0}, {"height", 500.0}})) << sizes().dump();

  // Back on each monitor: its own kept size, centred on it.
  struct Case {
    int pointer_x;
    Box want;
  };
  for (const Case& c : {Case{100, {(1920 - 800) / 2, (1080 - 500) / 2, 800, 500}},
                        Case{3800, {1920 + (1920 - 1000) / 2, (1080 - 600) / 2, 1000, 600}}}) {
    SCOPED_TRACE(c.pointer_x);
    testing::move_pointer(c.pointer_x, 540);
    open();
    EXPECT_TRUE(lands_at(c.want)) << on_server();
    gtk_window_close(window());
    ASSERT_TRUE(until([&] { return !shell_->has_window(sw::kLabel); }));
  }
}

TEST_F(SettingsWindowMonitors, OpensOnTheCallersMonitorWhereverThePointerIs) {
  // The caller: another of our windows, on the right monitor.
  WindowSpec caller;
  caller.label = std::string(kKnockLabel);
  caller.title = "caller";
  caller.page = "/knock.html";
  caller.width = 300;
  caller.height = 200;
  ASSERT_TRUE(shell_->create_window(caller));
  ASSERT_TRUE(shell_->set_outer_position(kKnockLabel, 2400, 200));
  ASSERT_TRUE(until([&] {
    WebKitWebView* v = shell_->view(kKnockLabel);
    GdkWindow* gdk = v ? gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(v))) : nullptr;
    return gdk && testing::root_origin(gdk_x11_window_get_xid(gdk)) == std::pair{2400, 200};
  }));

  testing::move_pointer(300, 300);
  open(std::string(kKnockLabel));
  EXPECT_TRUE(lands_at({1920 + 600, 310, 720, 460})) << on_server();
}

// The share window, built where the desktop centres it (the left monitor),
// is kept inside the work area of the monitor under the pointer as it shows.
TEST_F(SettingsWindowMonitors, TheShareWindowShowsOnTheMonitorUnderThePointer) {
  state_->update([](state::AppSnapshot& s) {
    s.join.state = forms::JoinState::InCall;
    s.share.state = forms::ShareState::Viewing;
    s.share.sharer = "bbbbbbbbbb";
    s.share.id = 1;
  });
  testing::move_pointer(2600, 700);
  ASSERT_TRUE(share_window::open(app_, true));
  auto share_box = [&]() -> Box {
    WebKitWebView* v = shell_->view(share_window::kLabel);
    GtkWidget* top = v ? gtk_widget_get_toplevel(GTK_WIDGET(v)) : nullptr;
    GdkWindow* gdk = top ? gtk_widget_get_window(top) : nullptr;
    if (gdk == nullptr || !gtk_widget_get_visible(top)) return {-1, -1, 0, 0};
    const auto [x, y] = testing::root_origin(gdk_x11_window_get_xid(gdk));
    return {x, y, gtk_widget_get_allocated_width(top), gtk_widget_get_allocated_height(top)};
  };
  EXPECT_TRUE(until([&] { return share_box().x >= 1920; })) << share_box();
  EXPECT_EQ(share_box(), (Box{1920 + (1920 - 1100) / 2, (1080 - 720) / 2, 1100, 720}));
}

}  // namespace
}  // namespace qev::app::surface
