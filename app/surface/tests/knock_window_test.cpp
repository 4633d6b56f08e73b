// The knock window with its own page in real WebKitGTK under Xvfb: one wide
// screen split into two RandR monitors, the pointer moved with XTest; the
// window rings at the top right of the monitor under the pointer without
// taking the focus, and goes when the knock is answered or stops ringing.
#include <gtk/gtk.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/knock.hpp"
#include "qev/app/surface/pill.hpp"
#include "qev/app/surface/startup.hpp"
#include "qev/app/surface/webkit_shell.hpp"
#include "qev/app/surface/window_tasks.hpp"

#include "page_driver.hpp"
#include "split_screen.hpp"  // last

namespace qev::app::surface {
namespace {

using nlohmann::json;

constexpr std::string_view kA = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kB = "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d";
constexpr const char* kHostile = "<img src=x onerror=\"window.pwned=1\">";

class NoEnv final : public media::EnvSource {
 public:
  std::optional<std::string> lookup(std::string_view) const override { return std::nullopt; }
};

using testing::move_pointer;
using testing::split_screen;

class KnockWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { split_screen(); }

  void SetUp() override {
    auto made = WebkitShell::create();
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(made).value();
    app_.attach_shell(shell_.get());
    app_.managed().manage(state_);
    testing::host_module(app_, *shell_, module_, dispatch_);
    // The door's or the contact chat's answer, as far as the window sees it:
    // the knock stops ringing, or a refusal leaves it.
    dispatch_.bind("knock_control", [this](commands::Call call) {
      auto id = commands::arg<std::string>(call, "id");
      auto accept = commands::arg<bool>(call, "accept");
      if (!id || !accept) return call.reply.fail("bad arguments");
      if (!app_.managed().get<knock::State>()->shows_ready(*id))
        return call.reply.fail("Dieses Klopfen ist nicht mehr aktuell.");
      answers_.push_back(*id + (*accept ? " accepted" : " dismissed"));
      if (refusal_) return call.reply.fail(*refusal_);
      ring("");
      glimpse("");
      call.reply.ok(nullptr);
    });
  }
  void TearDown() override {
    testing::close_windows(app_, rt_, 2, shell_);
  }

  void ring(std::string_view id, std::string name = "Bo") {
    app_.events().emit_snapshot(state_->update([&](state::AppSnapshot& s) {
      s.door.enabled = true;
      if (id.empty())
        s.door.incoming.reset();
      else
        s.door.incoming = forms::KnockEntry{std::string(id), name, 0, 0, {}};
    }));
  }
  // A contact's message that the contact chat announces; none for "".
  void glimpse(std::string_view id, std::string name = "Bo", std::string text = "Hallo") {
    app_.events().emit_snapshot(state_->update([&](state::AppSnapshot& s) {
      s.share.surface_policy.glimt_text = true;
      if (id.empty())
        s.contact_chats.glimt.reset();
      else
        s.contact_chats.glimt = forms::ContactChatGlimt{std::string(id), "c-1", name, false, text};
    }));
  }
  GtkWidget* window() {
    WebKitWebView* view = shell_->view(kKnockLabel);
    return view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  }
  bool until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      g_main_context_iteration(nullptr, FALSE);
    }
    return true;
  }
  bool shown() {
    return until([&] { return window() != nullptr && gtk_widget_get_visible(window()); });
  }
  bool gone() {
    return until([&] { return !shell_->has_window(kKnockLabel); });
  }
  // Where the window is on the screen, read back from the X server.
  std::pair<int, int> origin() {
    int x = -1, y = -1;
    if (GdkWindow* gdk = gtk_widget_get_window(window())) gdk_window_get_origin(gdk, &x, &y);
    return {x, y};
  }
  std::pair<int, int> size() {
    GdkWindow* gdk = gtk_widget_get_window(window());
    return gdk ? std::pair{gdk_window_get_width(gdk), gdk_window_get_height(gdk)} : std::pair{0, 0};
  }
  bool placed_at(int x, int y) {
    return until([&] { return origin() == std::pair{x, y}; });
  }
  json eval(const std::string& script) { return testing::eval(shell_->view(kKnockLabel), script); }

  Runtime rt_{2};
  NoEnv env_;
  App app_{rt_, env_};
  commands::Dispatch dispatch_{[this](std::function<void()> job) { rt_.spawn(std::move(job)); }};
  std::unique_ptr<WebkitShell> shell_;
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{}));
  KnockModule module_;
  std::vector<std::string> answers_;
  std::optional<std::string> refusal_;  // what knock_control answers instead of success
};

TEST_F(KnockWindow, RingsAtTheTopRightOfTheMonitorUnderThePointer) {
  const auto monitors = shell_->monitors();
  ASSERT_EQ(monitors.size(), 2u) << "the split screen";
  EXPECT_EQ(monitors[1].full, (windows::PhysicalRect{1920, 0, 1920, 1080}));

  move_pointer(2500, 300);
  ring(kA, kHostile);
  ASSERT_TRUE(shown()) << "the page's ready never showed the window";
  EXPECT_TRUE(placed_at(1920 + 1920 - 336, 20)) << origin().first << "," << origin().second;
  // Its page's size, not the view's natural 200 x 200.
  EXPECT_TRUE(until([&] {
    return size() == std::pair{kKnockWidth, kKnockHeight};
  })) << size().first
      << "x" << size().second;
  EXPECT_FALSE(gtk_window_get_accept_focus(GTK_WINDOW(window())));
  EXPECT_FALSE(gtk_window_is_active(GTK_WINDOW(window())));
  EXPECT_EQ(eval("document.getElementById('who').textContent"),
            std::string(kHostile) + " klopft an");
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);

  // A second ready for the shown knock does not move it.
  gtk_window_move(GTK_WINDOW(window()), 100, 100);
  ASSERT_TRUE(placed_at(100, 100));
  eval("(window.qev.invoke('knock_ready', {id: " + json(std::string(kA)).dump() + "}), 1)");
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(origin(), (std::pair{100, 100}));

  eval("(document.getElementById('dismiss').click(), 1)");
  ASSERT_TRUE(gone());
  EXPECT_EQ(answers_, std::vector<std::string>{std::string(kA) + " dismissed"});

  // The next knock on the left monitor; accepted from the page.
  move_pointer(400, 700);
  ring(kB);
  ASSERT_TRUE(shown());
  EXPECT_TRUE(placed_at(1920 - 336, 20)) << origin().first << "," << origin().second;
  eval("(document.getElementById('accept').click(), 1)");
  ASSERT_TRUE(gone());
  EXPECT_EQ(answers_.back(), std::string(kB) + " accepted");
  EXPECT_FALSE(std::any_of(state_->snapshot().errors.begin(), state_->snapshot().errors.end(),
                           [](const auto& e) { return e.id == kKnockErrorId; }));
}

// A contact's message: the window shows who wrote what, as text, with
// "Öffnen"; a refused answer (the panel could not show) is shown in the
// window, which stays; dismissing closes it.
TEST_F(KnockWindow, ShowsAContactsMessageAndARefusedAnswer) {
  move_pointer(10, 10);
  glimpse(kA, "Bo", kHostile);
  ASSERT_TRUE(shown());
  EXPECT_EQ(eval("document.getElementById('who').textContent"), std::string("Bo: ") + kHostile);
  EXPECT_EQ(eval("document.getElementById('accept').textContent"), "Öffnen");
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);
  refusal_ = "Das Panel ist noch nicht bereit.";
  eval("(document.getElementById('accept').click(), 1)");
  EXPECT_TRUE(until([&] {
    return eval("document.getElementById('who').textContent") == *refusal_;
  })) << eval("document.getElementById('who').textContent");
  EXPECT_TRUE(shell_->has_window(kKnockLabel));
  refusal_.reset();
  eval("(document.getElementById('dismiss').click(), 1)");
  ASSERT_TRUE(gone());
  EXPECT_EQ(answers_, (std::vector<std::string>{std::string(kA) + " accepted",
                                                std::string(kA) + " dismissed"}));
}

// A call window at the top right (a glimpse can come during a call): the
// knock window goes below it rather than over its controls.
TEST_F(KnockWindow, KeepsClearOfTheCallWindow) {
  WindowSpec pill;
  pill.label = std::string(kPillLabel);
  pill.title = "pill";
  pill.page = "/knock.html";
  pill.width = 480;
  pill.height = 56;
  pill.resizable = false;
  pill.decorated = false;
  pill.visible = false;
  ASSERT_TRUE(shell_->create_window(pill));
  ASSERT_TRUE(shell_->set_outer_position(kPillLabel, 1920 - 8 - 480, 8));
  ASSERT_TRUE(shell_->show(kPillLabel));
  ASSERT_TRUE(until([&] {
    return shell_->window_rect(kPillLabel) == windows::PhysicalRect{1920 - 8 - 480, 8, 480, 56};
  }));

  move_pointer(10, 10);
  glimpse(kA);
  ASSERT_TRUE(shown());
  EXPECT_TRUE(placed_at(1920 - 336, 8 + 56 + 8)) << origin().first << "," << origin().second;
}

TEST_F(KnockWindow, GoesWhenTheKnockStopsRinging) {
  move_pointer(10, 10);
  ring(kA);
  ASSERT_TRUE(shown());
  EXPECT_TRUE(placed_at(1920 - 336, 20));
  ring("");  // missed after its 25 s, or taken elsewhere
  ASSERT_TRUE(gone());
  // A call starting hides knocks as well: none opens during it.
  app_.events().emit_snapshot(
      state_->update([](state::AppSnapshot& s) { s.join.state = forms::JoinState::InCall; }));
  ring(kB);
  for (int i = 0; i < 200; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(shell_->has_window(kKnockLabel));
}

}  // namespace
}  // namespace qev::app::surface
