// The call window with its own page in real WebKitGTK under Xvfb (one
// 1920 × 1080 screen): shown only after its page's handshake, at its corner,
// kept on a close request, dragged and reset, laid out again for another
// surface, the controls passed on (leave among them, with the window's lock
// held), a page that fails to load reported in the panel, and the stages;
// below the bar recording, files and the share picker, the share window's
// remote control, both windows' camera control without a camera, and above
// the bar the cameras' tiles pulled through the real frame hub and frame
// scheme (a refused subscription asked for again).
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_driver.hpp"
#include "qev/app/frames/module.hpp"
#include "qev/app/frames/state.hpp"
#include "qev/app/frames/webkit_scheme.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/control_toast.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/pill.hpp"
#include "qev/app/surface/share_window.hpp"
#include "qev/app/surface/startup.hpp"
#include "qev/app/surface/webkit_shell.hpp"
#include "qev/app/surface/window_tasks.hpp"
#include "qev/media/frame_hub.hpp"

// Last: Xlib's macros would reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef Always  // a camera mode below

namespace qev::app::surface {
namespace {

using nlohmann::json;
using windows::PillPlacement;

// Two ids that differ in their first letter. FakeActions notes the first four characters of the
// expected call, so a control for the own call reads "mute aaaa".
const std::string kMe(32, 'a');
const std::string kOther(32, 'b');
// Put into a page as markup this would create an image and run its error handler. Tests compare
// textContent with it and count the img elements: equal text and zero images mean it was inserted
// as text.
constexpr const char* kHostile = "<img src=x onerror=\"window.pwned=1\">";

class NoEnv final : public media::EnvSource {
 public:
  // Each variable reads as unset, so the outcome doesn't depend on the environment of the machine
  // that runs the tests, for example on a variable that turns on the test mode.
  std::optional<std::string> lookup(std::string_view) const override { return std::nullopt; }
};

// Keeps placements in memory: save() appends to the history and replaces what the next read()
// answers. The history lets a test count the writes of a drag as well as check the last one.
class MemoryPlacement final : public PillPlacementStore {
 public:
  tavro::support::Result<PillPlacement, std::string> read() override {
    std::lock_guard lock(mu);
    return current;
  }
  VoidResult save(const PillPlacement& p) override {
    std::lock_guard lock(mu);
    saved.push_back(p);
    current = p;
    return tavro::support::Ok{};
  }
  std::mutex mu;
  PillPlacement current;
  std::vector<PillPlacement> saved;
};

// The call service's actions as far as the window sees them.
class FakeActions final : public PillCallActions {
 public:
  explicit FakeActions(std::function<void(forms::PillControl)> act) : act_(std::move(act)) {}
  // Notes the control, applies its effect, and only then answers. The window therefore still has
  // the control in flight while the effect is published, which is the situation that a leave has
  // to survive.
  void control(std::string expected, forms::PillControl c, DoneResult done) override {
    {
      // The lock covers the note alone and is released before the action runs, since that action
      // publishes a snapshot and sets off further work.
      std::lock_guard lock(mu);
      controls.push_back(std::string(forms::name_of(c)) + " " + expected.substr(0, 4));
    }
    act_(c);
    done(tavro::support::Ok{});
  }
  // Contact actions are answered but not noted, so the controls list stays a record of call
  // controls.
  void contact(std::string, std::string, forms::ContactAction, DoneResult done) override {
    done(tavro::support::Ok{});
  }
  std::mutex mu;
  std::vector<std::string> controls;

 private:
  std::function<void(forms::PillControl)> act_;
};

class PillWindow : public ::testing::Test {
 protected:
  // Kept apart from start() so that a derived fixture can run the same setup with another source
  // of pages.
  void SetUp() override { start(embedded_page); }
  // Builds the window's surroundings in order: the shell, then the state, the placement store and
  // the actions, then the module that uses them, and last the handlers that let page calls and
  // window events in. A module registered before its services were managed might not find them.
  void start(PageSource pages) {
    auto made = WebkitShell::create(std::move(pages));
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(made).value();
    app_.attach_shell(shell_.get());
    app_.managed().manage(state_);
    app_.managed().manage<PillPlacementStore>(store_);
    app_.managed().manage<PillCallActions>(actions_);
    pill_.register_state(app_);
    auto registry = std::make_shared<ModuleRegistry>();
    // Does not own the module, which is a member of the fixture; the empty deleter keeps the
    // registry from deleting it.
    registry->modules.push_back(std::shared_ptr<SurfaceModule>(&pill_, [](SurfaceModule*) {}));
    app_.managed().manage(registry);
    bind_shell_commands(app_, dispatch_);
    // Calls from a page go to the dispatch, which hands its jobs to the runtime. Their answers
    // come back while the main loop turns, so a test has to wait for them with until().
    shell_->set_call_handler([this](commands::Call call) { dispatch_.handle(std::move(call)); });
    shell_->set_window_event_handler(
        [this](const WindowEvent& e) { pill_.on_window_event(app_, e); });
  }
  void TearDown() override { testing::close_windows(app_, rt_, 2, shell_); }

  void publish(const std::function<void(state::AppSnapshot&)>& change) {
    app_.events().emit_snapshot(state_->update(change));
  }
  // Puts the own participant and one connected other in the call. The roster is filled last
  // because it copies s.me, which must already have its id and name.
  void join_call() {
    publish([](state::AppSnapshot& s) {
      s.join.state = forms::JoinState::InCall;
      s.me.id = kMe;
      s.me.name = "Ada";
      forms::ParticipantSnapshot other;
      other.id = kOther;
      other.name = kHostile;
      other.state = forms::ParticipantState::Connected;
      s.roster = {s.me, other};
    });
  }
  // Goes from the web view up to the GTK window that holds it. Null as long as the shell has no
  // view for the call window, which callers use as "no window".
  GtkWidget* window() {
    WebKitWebView* view = shell_->view(kPillLabel);
    return view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  }
  // Turns the GTK main loop until the condition holds or the time is up. The condition is checked
  // before the first turn, so one that already holds costs nothing, and the iteration never
  // blocks, so the limit is noticed even when no event arrives.
  bool until(const std::function<bool()>& done, int seconds = 60) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      g_main_context_iteration(nullptr, FALSE);
    }
    return true;
  }
  bool visible() { return window() != nullptr && gtk_widget_get_visible(window()); }
  // The window's rectangle as the X server has it.
  std::array<int, 4> geometry() {
    int x = -1, y = -1;
    GdkWindow* gdk = window() ? gtk_widget_get_window(window()) : nullptr;
    // Without a window on the screen the answer is -1, -1 with no size, which matches none of the
    // expected corners; a caller can go on polling without a separate check.
    if (gdk == nullptr) return {x, y, 0, 0};
    gdk_window_get_origin(gdk, &x, &y);
    return {x, y, gdk_window_get_width(gdk), gdk_window_get_height(gdk)};
  }
  pill::Diagnostics stage() { return pill::stage(app_, state_->snapshot()); }
  // The window's model; the main loop keeps running meanwhile, since the
  // holder of the lock may be waiting for it.
  std::optional<windows::PillModel> model() {
    auto s = app_.managed().get<pill::State>();
    std::optional<windows::PillModel> out;
    // Fails the test if the lock never comes free. An empty result then means that there is no
    // call window at the moment, not that the controller was busy.
    EXPECT_TRUE(until([&] {
      auto lock = s->controller.try_lock();
      if (lock) out = s->model;
      return lock.has_value();
    }));
    return out;
  }
  json eval(const std::string& script) { return testing::eval(shell_->view(kPillLabel), script); }
  // Calls a command from the page and waits for its answer ("ok" or the error).
  json page_call(const std::string& command, const json& args) {
    // The comma expression clears the last answer, starts the call and evaluates to 1, so the
    // script gives a plain number instead of a promise. Clearing first keeps the answer of an
    // earlier call from being taken for this one's.
    eval("(window.lastAnswer = undefined, window.qev.invoke(" + json(command).dump() + ", " +
         args.dump() +
         ").then(() => { window.lastAnswer = 'ok'; }, (e) => { window.lastAnswer = String(e); }), "
         "1)");
    json answer;
    EXPECT_TRUE(until([&] {
      // An answer still missing is undefined, which JSON can't express, so it is turned into null
      // and polled again. A success reads "ok" whatever value the command replied with.
      answer = eval("window.lastAnswer === undefined ? null : window.lastAnswer");
      return !answer.is_null();
    }));
    return answer;
  }
  // Polled rather than read once: a move asked of GTK reaches the X server later, so the window
  // may be visible before it stands at its place.
  bool shown_at(int x, int y) {
    return until([&] { return visible() && geometry()[0] == x && geometry()[1] == y; }, 20);
  }

  Runtime rt_{2};
  NoEnv env_;
  App app_{rt_, env_};
  commands::Dispatch dispatch_{[this](std::function<void()> job) { rt_.spawn(std::move(job)); }};
  std::unique_ptr<WebkitShell> shell_;
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{}));
  std::shared_ptr<MemoryPlacement> store_ = std::make_shared<MemoryPlacement>();
  // The actions change the snapshot as a call would, so their effect comes back to the window on
  // the normal way. Controls other than these two are noted and answered but change nothing; tests
  // publish what should follow.
  std::shared_ptr<FakeActions> actions_ =
      std::make_shared<FakeActions>([this](forms::PillControl c) {
        if (c == forms::PillControl::Mute)
          publish([](state::AppSnapshot& s) { s.me.muted = true; });
        // Leaving ends the call at once: the window's run that follows needs
        // the lock this control still holds, and must not be waited for.
        if (c == forms::PillControl::Leave)
          publish([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Idle; });
      });
  PillModule pill_;
};

// The path from no window to a shown one: joining builds it hidden, its page reports a size and
// readiness, and then it is placed and shown. The checks after that cover text, focus and closing.
TEST_F(PillWindow, AppearsAfterItsHandshakeAtItsCornerAndStays) {
  EXPECT_EQ(stage().stage, "noWindow");
  join_call();
  ASSERT_TRUE(until([&] { return visible(); })) << "never shown; stage " << stage().stage;
  const auto m = model();
  ASSERT_TRUE(m);
  // Instances are counted from 1 and a page has to name its own in each command; the tests below
  // send other numbers to play a window that is already gone.
  EXPECT_EQ(m->instance, "1");
  EXPECT_TRUE(m->ready);
  EXPECT_EQ(m->measured, forms::PillSurface::Full);
  EXPECT_EQ(stage(), (pill::Diagnostics{"full", "handshakeComplete", "frontend_mounted"}));
  const int w = static_cast<int>(m->window.width);
  EXPECT_EQ(m->reported_width, m->window.width) << "sized to its page";
  // Top right, 48 from the edges.
  EXPECT_TRUE(shown_at(1920 - 48 - w, 48)) << geometry()[0] << "," << geometry()[1];
  // The own participant stands first in the roster, yet the first entry of the list is the other
  // one, under a name made of markup.
  EXPECT_EQ(eval("document.querySelector('#people li').textContent"), kHostile);
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);
  // Typed into (the chat) once clicked, but showing it takes no focus.
  EXPECT_TRUE(gtk_window_get_accept_focus(GTK_WINDOW(window())));
  // Mapping must not take the focus from the program the user is working in, though a click may
  // still give it; hence accept-focus is on and focus-on-map is off.
  EXPECT_FALSE(gtk_window_get_focus_on_map(GTK_WINDOW(window())));
  EXPECT_FALSE(gtk_window_is_active(GTK_WINDOW(window())));

  // The desktop's close (WM_DELETE_WINDOW) is refused.
  gtk_window_close(GTK_WINDOW(window()));
  // The loop turns a while so that a close which was wrongly obeyed would have happened before the
  // window is checked.
  for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(shell_->has_window(kPillLabel));
  EXPECT_TRUE(visible());

  // A busy controller is reported as such, without waiting.
  {
    auto s = app_.managed().get<pill::State>();
    // The test itself plays the run that holds the controller. Asking for the stage must answer at
    // once, since a wait for the lock on this same thread would never end. The surface is still
    // known from the snapshot, while the page's state is not.
    auto lock = s->controller.try_lock();
    ASSERT_TRUE(lock);
    EXPECT_EQ(stage(), (pill::Diagnostics{"full", "controllerBusy", "unavailable"}));
  }
}

TEST_F(PillWindow, AScaleChangeMakesThePageReportItsSizeAgain) {
  join_call();
  ASSERT_TRUE(until([&] { return visible(); }));
  eval(
      "(window.scaleEvents = 0, window.addEventListener('qev-pill-scale-changed',"
      " () => { window.scaleEvents++; }), 1)");
  // Two events that must not count, then the one that must: a focus loss of the call window, a
  // scale change of another window, and the call window's own scale change.
  pill_.on_window_event(app_, {std::string(kPillLabel), WindowEventKind::Unfocused, {}});
  pill_.on_window_event(app_, {"panel", WindowEventKind::ScaleChanged, {}});
  pill_.on_window_event(app_, {std::string(kPillLabel), WindowEventKind::ScaleChanged, {}});
  // Only the call window's own scale reaches its page, once.
  EXPECT_TRUE(until([&] { return eval("window.scaleEvents") == 1; }, 20));
  // More turns after the first event was seen, so that a second one would have arrived and made
  // the count 2.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(eval("window.scaleEvents"), 1);
  // The page measures and reports again: a stale measure is replaced.
  eval("(measured = 'stale', window.dispatchEvent(new Event('qev-pill-scale-changed')), 1)");
  // A measure in the page starts with the name of its surface, so text that starts with "full "
  // shows that the event made it measure anew over the planted "stale".
  EXPECT_TRUE(
      until([&] { return eval("String(measured)").get<std::string>().starts_with("full "); }, 20));
  EXPECT_TRUE(visible());
}

// A drag from start to end, its saved placement, two refused or ignored starts, and the reset.
// Steps go through the page's own commands, so the dispatch and the argument checks take part.
TEST_F(PillWindow, FollowsDragsAndResets) {
  join_call();
  ASSERT_TRUE(until([&] { return visible(); }));
  const int w = static_cast<int>(model()->window.width);
  ASSERT_TRUE(shown_at(1920 - 48 - w, 48));
  const std::string instance = "1";
  EXPECT_EQ(
      page_call("pill_drag", {{"instance", instance}, {"phase", "start"}, {"dx", 5}, {"dy", 5}}),
      "ok");
  // Each move gives a step from where the window is now, not a distance from the start. Together
  // they come to -300 - 100 = -400 across and 200 + 400 = 600 down, so the top goes from 48 to
  // 648. The 5, 5 of the start is the grabbed point and moves nothing.
  EXPECT_EQ(page_call("pill_drag",
                      {{"instance", instance}, {"phase", "move"}, {"dx", -300}, {"dy", 200}}),
            "ok");
  EXPECT_EQ(page_call("pill_drag",
                      {{"instance", instance}, {"phase", "move"}, {"dx", -100}, {"dy", 400}}),
            "ok");
  EXPECT_TRUE(shown_at(1920 - 48 - w - 400, 648));
  EXPECT_EQ(
      page_call("pill_drag", {{"instance", instance}, {"phase", "end"}, {"dx", 0}, {"dy", 0}}),
      "ok");
  // Its centre lies in the lower right quarter.
  const int h = static_cast<int>(model()->window.height);
  // One write for the whole drag: the moves change the window alone, and the placement is stored
  // when the drag ends.
  ASSERT_EQ(store_->saved.size(), 1u);
  // Distances are kept from the nearest corner. The right edge was 48 from the screen's edge and
  // went 400 to the left, which gives 448; below the window 1080 - 648 - h is left.
  EXPECT_EQ(store_->saved[0],
            (PillPlacement{"screen", 448, 1080 - 648 - h, core::PillCorner::BottomRight}));
  // A drag may not start outside the window.
  EXPECT_EQ(
      page_call("pill_drag", {{"instance", instance}, {"phase", "start"}, {"dx", -1}, {"dy", 5}}),
      std::string(kPillDragRefused));
  // A stale window's commands change nothing.
  EXPECT_EQ(page_call("pill_drag", {{"instance", "0"}, {"phase", "start"}, {"dx", 1}, {"dy", 1}}),
            "ok");
  // The command of instance 0 was answered "ok" like a valid one, so the model has to show that no
  // drag began.
  EXPECT_FALSE(model()->dragging);

  // A reset stores the default placement, and the window returns to its first corner without a new
  // handshake or a new instance.
  EXPECT_EQ(page_call("pill_reset_position", json::object()), "ok");
  EXPECT_EQ(store_->saved.back(), PillPlacement{});
  EXPECT_TRUE(shown_at(1920 - 48 - w, 48));
}

// Changing the surface keeps the window but makes its earlier measure worthless: it must be
// measured again under the new layout before it is shown, or it would appear with the size of the
// old one.
TEST_F(PillWindow, ANewSurfaceWaitsForItsOwnHandshake) {
  join_call();
  ASSERT_TRUE(until([&] { return visible(); }));
  const double full_width = model()->window.width;
  publish([](state::AppSnapshot& s) { s.share.surface_policy.pill = forms::PillSurface::Chip; });
  // Shown again only once the page measured itself as a chip.
  ASSERT_TRUE(until([&] {
    // The policy changes before the page has measured itself, so all three are needed: the new
    // policy, the readiness that belongs to it, and the window on the screen.
    const auto m = model();
    return m && m->policy == forms::PillSurface::Chip && m->ready && visible();
  }));
  EXPECT_LT(model()->window.width, full_width);
  EXPECT_EQ(eval("document.getElementById('chip').hidden"), false);
  // A report for the old surface is dropped.
  EXPECT_EQ(page_call("pill_report_size",
                      {{"instance", "1"}, {"surface", "full"}, {"width", 300}, {"height", 40}}),
            "ok");
  // The late report for the full surface got an "ok" as well; that it changed nothing is seen from
  // the policy that stays.
  EXPECT_EQ(model()->policy, forms::PillSurface::Chip);
  // Under the chip only stopping the share goes through.
  EXPECT_EQ(page_call("pill_control", {{"instance", "1"}, {"control", "mute"}}), "ok");
  EXPECT_EQ(page_call("pill_control", {{"instance", "1"}, {"control", "stopShare"}}), "ok");
  // Both controls were answered "ok", but the mute never reached the call. A control that the
  // surface doesn't offer is dropped quietly, not refused.
  EXPECT_EQ(actions_->controls, std::vector<std::string>{"stopShare aaaa"});

  publish([](state::AppSnapshot& s) { s.share.surface_policy.pill = forms::PillSurface::Hidden; });
  EXPECT_TRUE(until([&] { return !visible(); }));
  // Read while no run holds the controller.
  std::string seen;
  // A run may hold the controller just now, and the stage would then say so instead of the reason
  // the window is hidden. It is asked again until a real stage comes.
  EXPECT_TRUE(until([&] {
    seen = stage().stage;
    return seen != "controllerBusy";
  }));
  EXPECT_EQ(seen, "policyHidden");
}

// Clicks on the page's real buttons. The mute's effect is awaited as the button's new label, which
// takes the whole way round: page, command, action, snapshot and page again.
TEST_F(PillWindow, ControlsReachTheCallAndLeaveEndsTheWindow) {
  join_call();
  ASSERT_TRUE(until([&] { return visible(); }));
  eval("(document.getElementById('mute').click(), 1)");
  EXPECT_TRUE(
      until([&] { return eval("document.getElementById('mute').textContent") == "Stumm aus"; }));
  eval("(document.getElementById('leave').click(), 1)");
  // The leave ends the call while its control still holds the window's lock, and the run that
  // closes the window needs that lock. If the control waited for that run, neither would finish
  // and the window would stay.
  EXPECT_TRUE(until([&] { return !shell_->has_window(kPillLabel); }));
  EXPECT_EQ(actions_->controls, (std::vector<std::string>{"mute aaaa", "leave aaaa"}));
  EXPECT_FALSE(model());
  // The next call gets a new window.
  join_call();
  ASSERT_TRUE(until([&] { return visible(); }));
  // The number goes on from the closed window's 1, so a late command from the old page can't be
  // taken for one of the new window.
  EXPECT_EQ(model()->instance, "2");
}

// Commands that must have no effect, with the answer each of them gets. Stale and unsuitable ones
// are answered "ok" and dropped; malformed ones are refused with an error.
TEST_F(PillWindow, CommandsOfStaleOrMismatchedWindowsChangeNothing) {
  join_call();
  ASSERT_TRUE(until([&] { return visible(); }));
  const auto before = model();
  // Sizes: the bounds hold, a stale instance is dropped before any check.
  struct Size {
    json width, height;
    json want;
  };
  // The upper limits themselves, 2048 by 4096, pass, while half a pixel more in width or a width
  // of 15.9 is refused. The last row is valid and stays in the model for the checks below.
  const Size sizes[] = {
      {2048, 4096, "ok"},
      {2048.5, 80, std::string(windows::kPillBadSize)},
      {15.9, 80, std::string(windows::kPillBadSize)},
      {300.2, 79.1, "ok"},
  };
  for (const auto& c : sizes)
    EXPECT_EQ(
        page_call(
            "pill_report_size",
            {{"instance", "1"}, {"surface", "full"}, {"width", c.width}, {"height", c.height}}),
        c.want)
        << c.width;
  // Fractions are rounded up so that the page is not cut off: 300.2 by 79.1 becomes 301 by 80.
  EXPECT_EQ(model()->reported_width, 301);
  EXPECT_EQ(model()->reported_height, 80);
  // A size of 1 by 1 would be refused for the current window. The "ok" shows that the instance is
  // compared before the bounds are.
  EXPECT_EQ(page_call("pill_report_size",
                      {{"instance", "2"}, {"surface", "full"}, {"width", 1}, {"height", 1}}),
            "ok");
  // A hit area out of bounds is refused even from a stale window.
  const json shape = {{"x", 0},       {"y", 0},       {"width", 100},
                      {"height", 40}, {"radius", 20}, {"capsule", true}};
  // Here the order is the other way round: the area is checked before the instance. On a rectangle
  // 40 high the radius 20, half its height, passes below, while 20.5 is refused.
  EXPECT_EQ(page_call("pill_report_hit_area", {{"instance", "2"},
                                               {"rects", json::array({{{"x", 0},
                                                                       {"y", 0},
                                                                       {"width", 100},
                                                                       {"height", 40},
                                                                       {"radius", 20.5},
                                                                       {"capsule", true}}})}}),
            std::string(windows::kPillBadHitArea));
  EXPECT_EQ(page_call("pill_report_hit_area", {{"instance", "2"}, {"rects", json::array({shape})}}),
            "ok");
  // A rectangle may come as an object or as an array of x, y, width, height, radius and capsule,
  // and one list may mix both forms.
  EXPECT_EQ(page_call("pill_report_hit_area",
                      {{"instance", "1"},
                       {"rects", json::array({shape, json::array({0, 0, 10, 10, 0, false})})}}),
            "ok");
  // Controls and contact actions of another window, or outside their surface, reach nothing.
  EXPECT_EQ(page_call("pill_control", {{"instance", "2"}, {"control", "mute"}}), "ok");
  EXPECT_EQ(page_call("pill_contact", {{"instance", "1"}, {"peer", kOther}, {"action", "save"}}),
            "ok");
  publish([](state::AppSnapshot& s) { s.share.surface_policy.pill = forms::PillSurface::Chip; });
  // The window is still laid out for full: nothing passes until it is a chip.
  EXPECT_EQ(page_call("pill_contact", {{"instance", "1"}, {"peer", kOther}, {"action", "save"}}),
            "ok");
  EXPECT_TRUE(actions_->controls.empty());
  // An unknown control name can't be read as a control at all, so it is an error, unlike a known
  // one that comes at the wrong time.
  EXPECT_NE(page_call("pill_control", {{"instance", "1"}, {"control", "wave"}}), "ok");
  // A milestone of an old page changes nothing.
  EXPECT_EQ(page_call("pill_frontend_stage", {{"instance", "7"}, {"stage", "render_error"}}), "ok");
  // The stage reported by instance 7 was accepted but not stored; a leftover page can't make the
  // current window look broken.
  EXPECT_EQ(model()->frontend, "frontend_mounted");
  EXPECT_EQ(before->instance, model()->instance);
}

// The page of the call window is missing: its failure shows in the panel.
class PillPageMissing : public PillWindow {
 protected:
  void SetUp() override {
    start([](std::string_view path) -> std::optional<Page> {
      // The call window's page alone is left out. The panel's page still comes from the embedded
      // ones, since the panel is where the failure has to show.
      if (path == "/pill.html") return std::nullopt;
      return embedded_page(path);
    });
    panel_.register_state(app_);
    auto registry = app_.managed().get<ModuleRegistry>();
    registry->modules.push_back(std::shared_ptr<SurfaceModule>(&panel_, [](SurfaceModule*) {}));
    // Replaces the handler that start() set, so the call window's module has to be called here as
    // well, or it would no longer hear of its own window's events.
    shell_->set_window_event_handler([this](const WindowEvent& e) {
      pill_.on_window_event(app_, e);
      panel_.on_window_event(app_, e);
    });
    ASSERT_TRUE(panel_.setup(app_));
  }
  PanelModule panel_;
};

TEST_F(PillPageMissing, ThePanelShowsTheCallWindowsError) {
  join_call();
  // Waits for the entry with the call window's id. As soon as there is one its text decides, and
  // other errors are passed over.
  ASSERT_TRUE(until([&] {
    for (const auto& e : state_->snapshot().errors)
      if (e.id == kPillErrorId) return e.text == kPillPageFailed;
    return false;
  }));
  EXPECT_FALSE(visible());
  std::string seen;
  EXPECT_TRUE(until([&] {
    // The window exists and waits for a size that its page can never report, so it stays hidden at
    // this stage. A busy controller is asked again.
    seen = stage().stage;
    return seen != "controllerBusy";
  }));
  EXPECT_EQ(seen, "waitingForSize");
  // Later changes of the same call keep it.
  publish([](state::AppSnapshot& s) { s.me.muted = true; });
  for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
  // Exactly one entry after another run of the same call: the error was neither cleared nor added
  // a second time.
  EXPECT_EQ(state_->snapshot().errors.size(), 1u);
  WebKitWebView* panel = shell_->view(kPanelLabel);
  ASSERT_TRUE(panel);
  struct Out {
    bool done = false;
    std::string text;
  };
  // Reads the panel's error list as text. The evaluation answers through a callback that writes
  // into the local out, so the function turns the main loop until done is set before it returns.
  auto panel_errors = [&] {
    Out out;
    webkit_web_view_evaluate_javascript(
        panel, "document.getElementById('errors').textContent", -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Out*>(data);
          // Null when the script failed, for instance while the panel is still loading. The text
          // then stays empty and the surrounding until() asks again.
          JSCValue* v =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          if (v != nullptr && jsc_value_is_string(v)) {
            // The string is a new allocation that belongs to the caller and goes back with g_free;
            // the value itself is released by its reference count.
            char* s = jsc_value_to_string(v);
            o->text = s;
            g_free(s);
          }
          if (v != nullptr) g_object_unref(v);
          o->done = true;
        },
        &out);
    until([&] { return out.done; });
    return out.text;
  };
  EXPECT_TRUE(until([&] { return panel_errors() == kPillPageFailed; }));
}

// The control toast, with the sharing bridge's answers as far as the toast sees them.
class ControlToast : public PillWindow {
 protected:
  // The base comes first, because it creates the shell and the registry that the toast's module is
  // added to.
  void SetUp() override {
    PillWindow::SetUp();
    toast_.register_state(app_);
    app_.managed().get<ModuleRegistry>()->modules.push_back(
        std::shared_ptr<SurfaceModule>(&toast_, [](SurfaceModule*) {}));
    // Plays the bridge's two answers. The name is captured by value, so each handler keeps its own
    // after the loop has moved on.
    for (const char* name : {"grant_control", "deny_control"})
      dispatch_.bind(name, [this, name](commands::Call call) {
        answers_.push_back(std::string(name) + " " + call.args.dump());
        // Takes the request out of the snapshot, as an answered one would be. That is what closes
        // the toast; the click alone doesn't.
        publish([](state::AppSnapshot& s) { s.share.control.incoming.reset(); });
        call.reply.ok("sent");
      });
  }
  // Publishes all that the request depends on in one snapshot: a call with its generation, the own
  // share with id 7, a policy that allows the text, and the request itself. It works with or
  // without join_call() before it.
  void ask(std::string request_id) {
    publish([&](state::AppSnapshot& s) {
      s.join.state = forms::JoinState::InCall;
      s.me.id = kMe;
      s.call_generation = "3";
      forms::ParticipantSnapshot other;
      other.id = kOther;
      other.name = kHostile;
      s.roster = {s.me, other};
      s.share.state = forms::ShareState::Sharing;
      s.share.sharer = kMe;
      s.share.id = 7;
      s.share.surface_policy.glimt_text = true;
      s.share.control.incoming = forms::ControlRequest{kOther, std::move(request_id)};
    });
  }
  GtkWidget* toast() {
    WebKitWebView* view = shell_->view(kToastLabel);
    return view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  }
  bool toast_shown() {
    return until([&] { return toast() != nullptr && gtk_widget_get_visible(toast()); });
  }
  json toast_eval(const std::string& script) {
    return testing::eval(shell_->view(kToastLabel), script);
  }
  ControlToastModule toast_;
  std::vector<std::string> answers_;
};

TEST_F(ControlToast, AsksAtTheTopRightAndItsButtonsAnswer) {
  // The call window is on the screen before the request comes.
  join_call();
  ASSERT_TRUE(until([&] { return visible(); }));
  ask("r1");
  ASSERT_TRUE(toast_shown());
  // At the top right, but below the call window there rather than over its controls.
  std::optional<windows::PhysicalRect> pill;
  // The rectangle is optional, so the test waits until the shell can give one before it works out
  // where the toast belongs.
  ASSERT_TRUE(until([&] { return (pill = shell_->window_rect(kPillLabel)).has_value(); }));
  const int below = pill->y + static_cast<int>(pill->height) + 8;
  int x = 0, y = 0;
  ASSERT_TRUE(until([&] {
    gdk_window_get_origin(gtk_widget_get_window(toast()), &x, &y);
    // The toast is 324 wide, so a left edge at 1920 - 344 leaves 20 to the right edge of the
    // screen. Its top lies 8 below the call window.
    return x == 1920 - 344 && y == below;
  })) << x
      << "," << y;
  EXPECT_EQ(toast_eval("document.getElementById('ask').textContent"),
            std::string(kHostile) + " möchte deinen Bildschirm steuern.");
  EXPECT_EQ(toast_eval("document.querySelectorAll('img').length"), 0);
  gtk_window_close(GTK_WINDOW(toast()));  // refused
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  ASSERT_TRUE(shell_->has_window(kToastLabel));

  toast_eval("(document.getElementById('grant').click(), 1)");
  ASSERT_TRUE(until([&] { return !shell_->has_window(kToastLabel); }));
  ASSERT_EQ(answers_.size(), 1u);
  // The answer names the call, its generation, the share and the request, so that it can't be
  // applied to a later one. Both sides are compared as text, which works because nlohmann's json
  // keeps the keys of an object sorted.
  EXPECT_EQ(answers_[0], "grant_control " + json({{"expectedCall", kMe},
                                                  {"expectedCallGeneration", "3"},
                                                  {"expectedSharer", kMe},
                                                  {"expectedShare", 7},
                                                  {"requester", kOther},
                                                  {"requestId", "r1"}})
                                                .dump());

  // The next request opens a new toast; denied from its page.
  ask("r2");
  ASSERT_TRUE(toast_shown());
  toast_eval("(document.getElementById('deny').click(), 1)");
  ASSERT_TRUE(until([&] { return !shell_->has_window(kToastLabel); }));
  EXPECT_EQ(answers_.back().substr(0, 12), "deny_control");
}

TEST_F(ControlToast, ReadyChecksItsHeightAndItsRequest) {
  ask("r1");
  ASSERT_TRUE(toast_shown());
  // The same request as ask("r1") publishes: call, generation, sharer, requester, request id and
  // share.
  ControlToastRequest r{kMe, "3", kMe, kOther, "r1", 7};
  // Runs the coroutine on the runtime while this thread keeps turning the main loop, since its
  // work on the window may need that loop. The captures are references to locals, so the helper
  // returns only once the result is in.
  auto ready = [&](ControlToastRequest req, double h) {
    std::promise<VoidResult> out;
    auto fut = out.get_future();
    boost::asio::co_spawn(
        rt_.executor(),
        [&]() -> boost::asio::awaitable<void> {
          out.set_value(co_await control_toast::ready(app_, req, h));
        },
        boost::asio::detached);
    EXPECT_TRUE(
        until([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return fut.get();
  };
  // Just below the lower limit, above the upper one, and not a number. NaN compares false with
  // everything, so a check written as "too small or too large" would let it through.
  for (double bad : {15.9, 600.5, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(ready(r, bad).error(), kToastBadHeight) << bad;
  // 599.2 is rounded up to 600, the greatest height allowed, and the window takes it at its fixed
  // width of 324.
  ASSERT_TRUE(ready(r, 599.2));
  int w = 0, h = 0;
  EXPECT_TRUE(until([&] {
    gtk_window_get_size(GTK_WINDOW(toast()), &w, &h);
    return w == 324 && h == 600;
  })) << w
      << "x" << h;
  // An earlier request's call changes nothing.
  r.request_id = "r0";
  // An answer for r0 while r1 is open counts as a success but is ignored: the height of 200
  // doesn't replace the 600 presented before.
  EXPECT_TRUE(ready(r, 200));
  EXPECT_EQ(app_.managed().get<control_toast::State>()->presented_height, 600);
  // The requester withdraws: the toast goes.
  publish([](state::AppSnapshot& s) { s.share.control.incoming.reset(); });
  EXPECT_TRUE(until([&] { return !shell_->has_window(kToastLabel); }));
}

// What the call window offers below its bar, against the commands as the page
// sends them (the dispatch's window check included) and the answers it shows.
class PillTray : public PillWindow {
 protected:
  // Binds recorders in place of the real commands. Each notes its arguments and then succeeds, or
  // fails with the text a test has put into failures_ under its name.
  void SetUp() override {
    PillWindow::SetUp();
    for (const char* name :
         {"start_recording_consent", "respond_recording_consent", "stop_recording_consent",
          "retry_meeting_recording", "pick_and_send_files", "send_files", "accept_file",
          "decline_file", "cancel_file", "reveal_received", "open_in_gofa",
          "confirm_share_without_curtain", "pick_source", "request_control", "revoke_control",
          "share_control_input"})
      dispatch_.bind(name, [this, name](commands::Call call) {
        const auto failure = note(name, call.args);
        if (failure.empty())
          call.reply.ok(nullptr);
        else
          call.reply.fail(failure);
      });
    // Two sources of different kinds: a window whose title and application are hostile text, and a
    // monitor with null in the optional fields. The page has to cope with both.
    dispatch_.bind("list_share_sources", [this](commands::Call call) {
      note("list_share_sources", call.args);
      call.reply.ok_text(json::array({{{"id", "w:1"},
                                       {"title", kHostile},
                                       {"appName", kHostile},
                                       {"surface", "window"},
                                       {"size", {{"width", 2}, {"height", 1}}}},
                                      {{"id", "m:0"},
                                       {"title", "Bildschirm 1"},
                                       {"appName", nullptr},
                                       {"surface", "monitor"},
                                       {"size", nullptr}}})
                             .dump());
    });
    dispatch_.bind("share_source_thumbnail", [this](commands::Call call) {
      note("share_source_thumbnail", call.args);
      // Only the window has a preview, so one list shows both outcomes. The lengths of the strings
      // below are given explicitly because the bytes contain zeros, at which a plain literal would
      // end.
      if (call.args.value("sourceId", "") != "w:1") return call.reply.fail("Keine Vorschau.");
      // 2 × 1: one red, one blue pixel.
      call.reply.ok_bytes(std::string("\x02\0\0\0\x01\0\0\0", 8) +
                          std::string("\xff\0\0\xff\0\0\xff\xff", 8));
    });
  }
  // Records a command; its answer is the failure set for it, if any.
  std::string note(const std::string& name, json args) {
    std::lock_guard lock(sent_mu_);
    sent_.push_back({name, std::move(args)});
    auto f = failures_.find(name);
    return f == failures_.end() ? std::string() : f->second;
  }
  // The commands sent since the last look.
  std::vector<std::pair<std::string, json>> sent() {
    std::lock_guard lock(sent_mu_);
    // Hands the list over and leaves an empty one, so each command is seen once and a later check
    // begins without the earlier ones.
    return std::exchange(sent_, {});
  }
  // Waits for the page to send `count` commands, then gives them.
  std::vector<std::pair<std::string, json>> wait_sent(std::size_t count) {
    // Commands arrive spread over several polls, so the batches are gathered here. More than
    // `count` may come back; where the exact number matters the caller checks it.
    std::vector<std::pair<std::string, json>> got;
    EXPECT_TRUE(until(
        [&] {
          auto more = sent();
          got.insert(got.end(), more.begin(), more.end());
          return got.size() >= count;
        },
        20))
        << got.size() << " of " << count;
    return got;
  }
  void click(const std::string& selector) {
    // Dumping the selector as JSON quotes it as a script string, whatever characters it holds. The
    // 1 at the end gives the evaluation a plain value, as click() returns none.
    eval("(document.querySelector(" + json(selector).dump() + ").click(), 1)");
  }
  // Joins first and then publishes the test's own changes together with the call generation "3",
  // which guard() expects back from the page.
  void in_call(const std::function<void(state::AppSnapshot&)>& more) {
    join_call();
    publish([&](state::AppSnapshot& s) {
      s.call_generation = "3";
      more(s);
    });
    ASSERT_TRUE(until([&] { return visible(); }));
  }
  // The part of the arguments by which a command names its call. A test adds the fields of its own
  // command to it.
  json guard() const { return {{"expectedCall", kMe}, {"expectedCallGeneration", "3"}}; }

  std::mutex sent_mu_;
  std::vector<std::pair<std::string, json>> sent_;
  std::map<std::string, std::string> failures_;
};

TEST_F(PillTray, RecordingAsksEveryoneAndFollowsItsRound) {
  const std::string round = "6f1c2b2a-8d4e-4f6a-9b1c-0d2e3f4a5b6c";
  in_call([](state::AppSnapshot& s) { s.recording_available = true; });
  ASSERT_TRUE(testing::page_shows(shell_->view(kPillLabel),
                                  "document.getElementById('record').hidden", false));
  // With nothing to offer the tray takes no room, so the height read next is that of the bar
  // alone.
  EXPECT_EQ(eval("document.getElementById('tray').hidden"), true);
  const double bar_height = model()->window.height;
  click("#record");
  EXPECT_EQ(wait_sent(1)[0], std::pair(std::string("start_recording_consent"), guard()));

  // Another asks: the question carries their name as text; the tray makes the window taller.
  publish([&](state::AppSnapshot& s) {
    s.recording_consent = forms::RecordingConsentSnapshot{
        forms::RecordingConsentState::Requesting, round, {}, true, false, kHostile, 1, {}};
  });
  ASSERT_TRUE(testing::page_shows(shell_->view(kPillLabel),
                                  "document.getElementById('consent-text').textContent",
                                  std::string(kHostile) + " möchte das Gespräch aufnehmen."));
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);
  EXPECT_EQ(eval("document.getElementById('record').hidden"), true) << "a round runs";
  // The taller layout has to be measured and applied before the window is on the screen again, so
  // both conditions are awaited together.
  EXPECT_TRUE(until([&] { return model()->window.height > bar_height && visible(); }));
  click("#consent-no");
  // The answer carries the id of the round it was given for, so a click that comes late can't be
  // counted for the next round.
  json answer = guard();
  answer["round"] = round;
  answer["accept"] = false;
  EXPECT_EQ(wait_sent(1)[0], std::pair(std::string("respond_recording_consent"), answer));

  // The own round, running: the button stops it.
  publish([&](state::AppSnapshot& s) {
    s.recording_consent = forms::RecordingConsentSnapshot{
        forms::RecordingConsentState::Active, round, {kMe, kOther}, false, true, "Ada", 1, {}};
  });
  ASSERT_TRUE(testing::page_shows(shell_->view(kPillLabel),
                                  "document.getElementById('record').textContent",
                                  "Aufnahme beenden"));
  // There is nothing left to agree to in a running round, so the question's buttons are gone and
  // the record button serves for stopping.
  EXPECT_EQ(eval("document.getElementById('consent-yes').hidden"), true);
  click("#record");
  json stop = guard();
  stop["round"] = round;
  EXPECT_EQ(wait_sent(1)[0], std::pair(std::string("stop_recording_consent"), stop));

  // How a round ended.
  const std::pair<std::optional<forms::RecordingStopReason>, const char*> ends[] = {
      {forms::RecordingStopReason::Declined, "Die Aufnahme wurde abgelehnt."},
      {forms::RecordingStopReason::Timeout,
       "Nicht alle haben der Aufnahme rechtzeitig zugestimmt."},
      {std::nullopt, "Die Aufnahme ist beendet."},
  };
  // Each reason has its own sentence, and a round that ended without one gets the general text.
  // All three are published over the same round, so the page has to follow the reason alone.
  for (const auto& [reason, text] : ends) {
    publish([&](state::AppSnapshot& s) {
      s.recording_consent = forms::RecordingConsentSnapshot{
          forms::RecordingConsentState::Stopped, round, {}, false, true, {}, 1, reason};
    });
    EXPECT_TRUE(testing::page_shows(shell_->view(kPillLabel),
                                    "document.getElementById('consent-text').textContent",
                                    std::string(text)));
  }
  EXPECT_EQ(eval("document.getElementById('record').textContent"), "Aufnehmen");
}

TEST_F(PillTray, RecordingsShowTheirStateAndAFailedOneIsRetried) {
  const std::string failed = "0a1b2c3d-0000-4000-8000-000000000001";
  in_call([&](state::AppSnapshot& s) {
    s.meeting_recordings = {
        {failed, forms::MeetingRecordingState::Failed, forms::MeetingRecordingError::Disk, 0, 0},
        {"0a1b2c3d-0000-4000-8000-000000000002", forms::MeetingRecordingState::Recording, {}, 2, 0},
    };
  });
  // The parts of an entry run together in textContent, without spaces between them. The failed
  // recording ends with its retry button; the running one has none and tells of its 2 lost parts.
  ASSERT_TRUE(testing::page_shows(
      shell_->view(kPillLabel),
      "[...document.querySelectorAll('#recordings li')].map((li) => li.textContent)",
      json::array({"AufnahmeFehlgeschlagen: Zu wenig Speicherplatz.Erneut versuchen",
                   "AufnahmeWird aufgenommen (2 Teile verloren)"})));
  EXPECT_EQ(eval("document.getElementById('tray').hidden"), false);
  // Makes the retry fail with hostile text, which has to come out in the page's problem line as
  // text too.
  failures_["retry_meeting_recording"] = kHostile;
  click("#recordings button");
  EXPECT_EQ(wait_sent(1)[0],
            std::pair(std::string("retry_meeting_recording"), json{{"id", failed}}));
  // The refusal is shown as text.
  EXPECT_TRUE(testing::page_shows(shell_->view(kPillLabel),
                                  "document.getElementById('problem').textContent",
                                  std::string(kHostile)));
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);
}

TEST_F(PillTray, FilesAreSentAndAnsweredFromTheirList) {
  const std::string offered = "11111111-0000-4000-8000-000000000001";
  const std::string sending = "11111111-0000-4000-8000-000000000002";
  const std::string received = "11111111-0000-4000-8000-000000000003";
  // The ending decides how an offer is shown. In capitals it is still recognised: the row says
  // "gofa-Meeting", leaves the ending out of the name, and gets a third button for opening it.
  const std::string hostile_file = std::string(kHostile) + ".GOFA";
  in_call([&](state::AppSnapshot& s) {
    forms::TransferSnapshot a;
    a.tid = offered;
    a.direction = forms::TransferDirection::Receive;
    a.name = hostile_file;
    a.size = 2048;
    // No direction is set here, and the row below points upwards: a transfer is an outgoing one
    // unless it says otherwise. 250 of 1000 bytes give the 25 %.
    forms::TransferSnapshot b;
    b.tid = sending;
    b.name = "plan.pdf";
    b.size = 1000;
    b.bytes = 250;
    b.state = forms::TransferState::Transferring;
    forms::TransferSnapshot c;
    c.tid = received;
    c.direction = forms::TransferDirection::Receive;
    c.name = "notes.txt";
    c.size = 10;
    c.bytes = 10;
    c.state = forms::TransferState::Done;
    // The received file once more, but failed: same name and size, yet its row has an error text
    // and no button.
    forms::TransferSnapshot d = c;
    d.tid = "11111111-0000-4000-8000-000000000004";
    d.state = forms::TransferState::Failed;
    d.error = kHostile;
    s.transfers = {a, b, c, d};
  });
  const std::string rows =
      "[...document.querySelectorAll('#transfers li')].map((li) => [...li.children].map((c) => "
      "c.textContent))";
  // Size, state and buttons as the page makes them: 2048 bytes read "2 KB" while 1000 stay in
  // bytes, and the buttons depend on direction and state together.
  ASSERT_TRUE(testing::page_shows(
      shell_->view(kPillLabel), rows,
      json::array({
          {"↓", "gofa-Meeting", kHostile, "2 KB", "Angeboten", "Annehmen", "Ablehnen",
           "In gofa öffnen"},
          {"↑", "plan.pdf", "1000 B", "25 %", "Abbrechen"},
          {"↓", "notes.txt", "10 B", "Empfangen", "Im Ordner zeigen"},
          {"↓", "notes.txt", "10 B", std::string("Fehlgeschlagen: ") + kHostile},
      })));
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);

  // Each button sends its command for its own transfer.
  const std::pair<std::string, std::pair<std::string, std::string>> buttons[] = {
      {"#transfers li:nth-child(1) button:nth-of-type(1)", {"accept_file", offered}},
      {"#transfers li:nth-child(1) button:nth-of-type(2)", {"decline_file", offered}},
      {"#transfers li:nth-child(1) button:nth-of-type(3)", {"open_in_gofa", offered}},
      {"#transfers li:nth-child(2) button", {"cancel_file", sending}},
      {"#transfers li:nth-child(3) button", {"reveal_received", received}},
  };
  // The commands are awaited one by one, so a button that sent another row's id, or another
  // command, is caught at its own selector.
  for (const auto& [selector, want] : buttons) {
    click(selector);
    EXPECT_EQ(wait_sent(1)[0], std::pair(want.first, json{{"tid", want.second}})) << selector;
  }

  // Files let go over the window go to the call; the button opens the picker.
  eval("(window.__qevEvent('qev://drag-drop', {paths: ['/tmp/a b.txt', 7, '/tmp/c']}), 1)");
  // The 7 in the list is not a path and is left out by the page; the path with a space arrives
  // unchanged.
  EXPECT_EQ(wait_sent(1)[0], std::pair(std::string("send_files"),
                                       json{{"paths", json::array({"/tmp/a b.txt", "/tmp/c"})}}));
  click("#files");
  EXPECT_EQ(wait_sent(1)[0], std::pair(std::string("pick_and_send_files"),
                                       json{{"directory", false}, {"title", "Datei senden"}}));
}

TEST_F(PillTray, ThePickerConfirmsWithoutCurtainListsAndStartsTheShare) {
  in_call([](state::AppSnapshot& s) {
    // The setting and the curtain's present state are both off, which is the case in which the
    // page must ask before it lists what could be shared.
    s.settings.curtain.enabled = false;
    s.curtain.enabled = false;
  });
  click("#share");
  ASSERT_TRUE(until([&] { return !actions_->controls.empty(); }));
  // The button only asks the call to start a share. FakeActions does nothing more for it, so the
  // test publishes the picking state itself.
  EXPECT_EQ(actions_->controls[0], "startShare aaaa");
  publish([](state::AppSnapshot& s) { s.share.state = forms::ShareState::Picking; });
  ASSERT_TRUE(testing::page_shows(shell_->view(kPillLabel),
                                  "document.getElementById('curtain-ask').hidden", false));
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(sent().empty()) << "nothing listed before the confirmation";

  click("#curtain-yes");
  // Four commands follow the one click: the confirmation, the list, and a thumbnail for each of
  // the two sources. The confirmation has to be the first of them.
  auto got = wait_sent(4);
  ASSERT_EQ(got.size(), 4u);
  const json call_only = {{"expectedCall", kMe}};
  EXPECT_EQ(got[0], std::pair(std::string("confirm_share_without_curtain"), call_only));
  EXPECT_EQ(got[1], std::pair(std::string("list_share_sources"), call_only));
  EXPECT_EQ(got[2].first, "share_source_thumbnail");
  EXPECT_EQ(got[2].second, json({{"sourceId", "w:1"}, {"expectedCall", kMe}}));
  EXPECT_EQ(got[3].second["sourceId"], "m:0");
  // The window's entry shows its title and its application, here the same hostile text twice; the
  // monitor has no application and shows its title alone.
  ASSERT_TRUE(testing::page_shows(
      shell_->view(kPillLabel),
      "[...document.querySelectorAll('#sources button')].map((b) => b.textContent)",
      json::array({std::string(kHostile) + kHostile, "Bildschirm 1"})));
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);
  EXPECT_EQ(eval("document.getElementById('curtain-ask').hidden"), true);
  // The thumbnail is drawn; the failed one leaves its entry without a picture.
  ASSERT_TRUE(testing::page_shows(
      shell_->view(kPillLabel),
      "[...document.querySelector('#sources canvas').getContext('2d').getImageData(0, 0, 2, "
      "1).data]",
      json::array({255, 0, 0, 255, 0, 0, 255, 255})));

  click("#sources li:nth-child(2) button");
  EXPECT_EQ(wait_sent(1)[0],
            std::pair(std::string("pick_source"),
                      json{{"surface", "monitor"}, {"sourceId", "m:0"}, {"expectedCall", kMe}}));
  // Closing the picker is a control of the call like starting the share, so it turns up among the
  // actions and not among the recorded commands.
  click("#picker-close");
  ASSERT_TRUE(until([&] { return actions_->controls.size() == 2; }));
  EXPECT_EQ(actions_->controls[1], "dismissSharePicker aaaa");

  // Once the share runs the picker is gone and the button stops it.
  publish([](state::AppSnapshot& s) {
    // The sharer matters as well as the state: the button offers to stop because the share is the
    // own one.
    s.share.state = forms::ShareState::Sharing;
    s.share.sharer = kMe;
  });
  ASSERT_TRUE(testing::page_shows(shell_->view(kPillLabel),
                                  "[document.getElementById('picker').hidden, "
                                  "document.getElementById('share').textContent]",
                                  json::array({true, "Teilen beenden"})));
}

TEST_F(PillTray, WithTheCurtainOnThePickerListsAtOnce) {
  in_call([](state::AppSnapshot& s) {
    s.settings.curtain.enabled = true;
    s.curtain.enabled = true;
    s.share.state = forms::ShareState::Picking;
  });
  // No click is needed: the picking state alone makes the page list the sources, as the curtain
  // leaves nothing to confirm.
  auto got = wait_sent(1);
  EXPECT_EQ(got[0], std::pair(std::string("list_share_sources"), json{{"expectedCall", kMe}}));
  EXPECT_EQ(eval("document.getElementById('curtain-ask').hidden"), true);
}

// The share window's remote control: asked for, steered with the pointer, the
// wheel and keys over the picture, and ended by either side.
class SharePage : public PillTray {
 protected:
  // The share gets id 7, which guard() expects back, and the call window is up before the share
  // window is opened. The view is awaited, since the scripts need it.
  void open_share(const std::function<void(state::AppSnapshot&)>& more) {
    in_call([&](state::AppSnapshot& s) {
      s.share.id = 7;
      more(s);
    });
    ASSERT_TRUE(share_window::open(app_, true));
    ASSERT_TRUE(until([&] { return shell_->view(share_window::kLabel) != nullptr; }));
  }
  json share_eval(const std::string& script) {
    return testing::eval(shell_->view(share_window::kLabel), script);
  }
  bool share_shows(const std::string& script, const json& want) {
    return testing::page_shows(shell_->view(share_window::kLabel), script, want);
  }
  // Adds the share to the call's guard. The generation of the control is left out when none is
  // given, as before control was granted. The base's version is hidden by this one and so is named
  // in full.
  json guard(std::optional<std::string> sharer, std::optional<std::string> generation) const {
    json g = PillTray::guard();
    g["expectedSharer"] = sharer.value_or(kOther);
    g["expectedShare"] = 7;
    if (generation) g["expectedGeneration"] = *generation;
    return g;
  }
};

TEST_F(SharePage, TheViewerAsksSteersAndEndsControl) {
  open_share([](state::AppSnapshot& s) {
    s.share.state = forms::ShareState::Viewing;
    s.share.sharer = kOther;
  });
  ASSERT_TRUE(share_shows(
      "[document.getElementById('who').textContent, document.getElementById('control').hidden, "
      "document.getElementById('control').textContent]",
      json::array(
          {std::string(kHostile) + " teilt den Bildschirm.", false, "Steuerung anfragen"})));
  // A window's share says so, the whole text on hover.
  publish([](state::AppSnapshot& s) { s.share.surface = forms::SurfaceKind::Window; });
  EXPECT_TRUE(share_shows(
      "[document.getElementById('who').textContent, document.getElementById('who').title]",
      json::array({std::string(kHostile) + " teilt ein Fenster.",
                   std::string(kHostile) + " teilt ein Fenster."})));
  EXPECT_EQ(share_eval("document.querySelectorAll('img').length"), 0);
  share_eval("(document.getElementById('control').click(), 1)");
  // No control has been granted yet, so the request carries the call and the share but no
  // generation.
  EXPECT_EQ(wait_sent(1)[0], std::pair(std::string("request_control"), guard(kOther, {})));

  publish([](state::AppSnapshot& s) {
    s.share.control.requesting = forms::ControlRequest{kOther, "r1"};
  });
  ASSERT_TRUE(
      share_shows("[document.getElementById('control').disabled, "
                  "document.getElementById('control').textContent]",
                  json::array({true, "Anfrage gesendet …"})));
  // The request turns into control with generation "5" in one snapshot. From here on each input
  // and the final revoke must carry that number.
  publish([](state::AppSnapshot& s) {
    s.share.control.requesting.reset();
    s.share.control.controlling = kOther;
    s.share.control.generation = "5";
  });
  ASSERT_TRUE(share_shows("document.getElementById('control').textContent", "Steuerung beenden"));

  // A picture of 4 × 2 in the stage; then a press, a drag and a release over it.
  share_eval(R"((() => {
    const b = new ArrayBuffer(48 + 4 * 2 * 4);
    const d = new DataView(b);
    d.setUint32(0, 0x51455646, false);
    d.setUint8(5, 1);
    d.setUint32(24, 4, true);
    d.setUint32(28, 2, true);
    show(window.QevFrames.decode(b));
    const box = document.getElementById('marks').getBoundingClientRect();
    const at = (fx) => ({clientX: box.left + place.x + place.width * fx,
                         clientY: box.top + place.y + place.height / 2,
                         pointerId: 1, bubbles: true});
    const marks = document.getElementById('marks');
    marks.dispatchEvent(new PointerEvent('pointerdown', Object.assign(at(0.25), {button: 0, buttons: 1})));
    marks.dispatchEvent(new PointerEvent('pointermove', Object.assign(at(0.4), {buttons: 1})));
    marks.dispatchEvent(new PointerEvent('pointermove', Object.assign(at(0.5), {buttons: 1})));
    marks.dispatchEvent(new PointerEvent('pointerup', Object.assign(at(0.75), {button: 0})));
    marks.dispatchEvent(new WheelEvent('wheel', {deltaY: 3, deltaMode: 1, bubbles: true, cancelable: true}));
    const stage = document.getElementById('stage');
    stage.dispatchEvent(new KeyboardEvent('keydown', {code: 'KeyA', key: 'A', shiftKey: true, bubbles: true}));
    stage.dispatchEvent(new KeyboardEvent('keydown', {code: 'Lang1', bubbles: true}));
    stage.dispatchEvent(new KeyboardEvent('keyup', {code: 'ArrowUp', bubbles: true}));
    return 1;
  })())");
  // The drag's moves may merge while the press is on its way: at least one, the latest last.
  std::vector<json> inputs;
  // Gathers inputs until the key release, the last event sent above, has come through. Each of
  // them must have the same guard besides its own input.
  ASSERT_TRUE(until(
      [&] {
        for (auto& [name, args] : sent()) {
          EXPECT_EQ(name, "share_control_input");
          json g = args;
          g.erase("input");
          EXPECT_EQ(g, guard(kOther, "5"));
          inputs.push_back(args["input"]);
        }
        return !inputs.empty() && inputs.back()["kind"] == "keyUp";
      },
      20));
  // Events land on whole pixels: fractions are compared to two places.
  auto round = [](json in) {
    for (const char* k : {"x", "y"})
      if (in.contains(k)) in[k] = std::round(in[k].get<double>() * 100) / 100;
    return in;
  };
  // At least a press, one drag, a release, a scroll, a key press and a key release: six, or seven
  // if the two moves did not merge.
  ASSERT_GE(inputs.size(), 6u);
  EXPECT_EQ(round(inputs.front()),
            json({{"kind", "mouseDown"}, {"x", 0.25}, {"y", 0.5}, {"clickCount", 1}}));
  // What lies between the press and the last four inputs must be drags. With six inputs that is
  // index 1 alone, with seven it is 1 and 2.
  for (std::size_t i = 1; i + 4 < inputs.size(); ++i) EXPECT_EQ(inputs[i]["kind"], "mouseDrag");
  const std::size_t n = inputs.size();
  // The last drag is at 0.5 whether the move at 0.4 was sent or merged: a newer move may replace
  // an older one, but never the reverse.
  EXPECT_EQ(round(inputs[n - 5]), json({{"kind", "mouseDrag"}, {"x", 0.5}, {"y", 0.5}}));
  EXPECT_EQ(round(inputs[n - 4]), json({{"kind", "mouseUp"}, {"x", 0.75}, {"y", 0.5}}));
  // The wheel turned by 3 in line units, and each line is sent as 16, which gives 48.
  EXPECT_EQ(inputs[n - 3], json({{"kind", "scroll"}, {"scrollDx", 0}, {"scrollDy", 48}}));
  // Shift was held for KeyA and shows in the flags; the ArrowUp release has none. The Lang1 press
  // between them sent nothing, since this press and the release are direct neighbours.
  EXPECT_EQ(inputs[n - 2], json({{"kind", "keyDown"}, {"keyCode", 0}, {"flags", 0x20000}}));
  EXPECT_EQ(inputs[n - 1], json({{"kind", "keyUp"}, {"keyCode", 126}, {"flags", 0}}));

  // A refused input shows its reason as text; the pen's strokes are no control input.
  failures_["share_control_input"] = kHostile;
  share_eval(
      "(document.getElementById('stage').dispatchEvent(new KeyboardEvent('keydown', "
      "{code: 'KeyB', bubbles: true})), 1)");
  ASSERT_TRUE(share_shows("document.getElementById('problem').textContent", std::string(kHostile)));
  EXPECT_EQ(share_eval("document.querySelectorAll('img').length"), 0);
  // Throws away what the refused key sent, so that the check for silence below starts from an
  // empty list.
  sent();
  publish([](state::AppSnapshot& s) { s.share.marks = forms::ShareMarks::Pen; });
  ASSERT_TRUE(share_shows("document.getElementById('pen').getAttribute('aria-pressed')", "true"));
  share_eval(
      "(document.getElementById('stage').dispatchEvent(new KeyboardEvent('keydown', "
      "{code: 'KeyB', bubbles: true})), 1)");
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  // The same key as before, with control still granted, sends nothing once the pen is on: the
  // stage then belongs to drawing.
  EXPECT_TRUE(sent().empty());

  share_eval("(document.getElementById('control').click(), 1)");
  EXPECT_EQ(wait_sent(1)[0], std::pair(std::string("revoke_control"), guard(kOther, "5")));
}

// Both call windows' camera control follows the machine's cameras: with none
// it says so and cannot be switched on, whatever the camera mode.
TEST_F(SharePage, TheCameraControlSaysWhenThereIsNoCamera) {
  open_share([](state::AppSnapshot& s) {
    s.share.state = forms::ShareState::Viewing;
    s.share.sharer = kOther;
  });
  const std::string read =
      "(b => [b.textContent, b.disabled, b.getAttribute('aria-pressed')])"
      "(document.getElementById('camera'))";
  struct Case {
    bool camera;
    forms::CameraMode mode;
    json shows;
  };
  // Whether the button can be used depends on the camera alone. The mode decides whether it counts
  // as pressed, but not without a camera: the last case has the mode on and still reads "false".
  for (const auto& c : {
           Case{false, forms::CameraMode::Off, {"Keine Kamera gefunden.", true, "false"}},
           Case{true, forms::CameraMode::Off, {"Kamera an", false, "false"}},
           Case{true, forms::CameraMode::Always, {"Kamera aus", false, "true"}},
           Case{false, forms::CameraMode::Always, {"Keine Kamera gefunden.", true, "false"}},
       }) {
    publish([&](state::AppSnapshot& s) {
      s.devices.cameras.clear();
      if (c.camera) s.devices.cameras.push_back({"/dev/video0", "Kamera", true});
      s.media.camera_mode = c.mode;
    });
    EXPECT_TRUE(testing::page_shows(shell_->view(kPillLabel), read, c.shows)) << "call window";
    EXPECT_TRUE(share_shows(read, c.shows)) << "share window";
  }
}

TEST_F(SharePage, TheSharerTakesControlBack) {
  open_share([](state::AppSnapshot& s) {
    s.share.state = forms::ShareState::Sharing;
    s.share.sharer = kMe;
  });
  ASSERT_TRUE(
      share_shows("document.getElementById('who').textContent", "Du teilst deinen Bildschirm."));
  // While nobody controls the screen the sharer has nothing to take back, so the button stays away
  // until a controller appears.
  EXPECT_EQ(share_eval("document.getElementById('control').hidden"), true);
  publish([](state::AppSnapshot& s) {
    // The sharer's side names who controls it in `controller`; the viewer's test above uses
    // `controlling` for the other direction.
    s.share.control.controller = kOther;
    s.share.control.generation = "2";
  });
  ASSERT_TRUE(share_shows(
      "[document.getElementById('who').textContent, "
      "document.getElementById('control').textContent]",
      json::array({std::string(kHostile) + " steuert deinen Bildschirm.", "Steuerung entziehen"})));
  EXPECT_EQ(share_eval("document.querySelectorAll('img').length"), 0);
  share_eval("(document.getElementById('control').click(), 1)");
  EXPECT_EQ(wait_sent(1)[0], std::pair(std::string("revoke_control"), guard(kMe, "2")));
  // Files let go over this window go to the call as well.
  share_eval("(window.__qevEvent('qev://drag-drop', {paths: ['/tmp/x']}), 1)");
  EXPECT_EQ(wait_sent(1)[0],
            std::pair(std::string("send_files"), json{{"paths", json::array({"/tmp/x"})}}));
}

// The cameras above the bar, through the real frame hub, frame commands and
// frame scheme: the page subscribes for itself and pulls what is published.
class PillVideo : public PillWindow {
 protected:
  void SetUp() override {
    PillWindow::SetUp();
    // The frame state has to be managed before the commands are bound and shared with the scheme,
    // so that a subscription made by command is the one whose pictures the scheme serves.
    app_.managed().manage(frames_);
    frames::bind_frame_commands(app_, dispatch_);
    frames::register_frames_scheme(shell_->web_context(), frames_,
                                   [this](WebKitWebView* view) { return shell_->label_of(view); });
  }
  // A picture of one colour (I420).
  static media::FrameImage solid(std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    constexpr std::uint32_t w = 64, h = 48;
    // I420 holds one full plane of brightness and two colour planes of half the width and height.
    // For 64 by 48 that is 3072 + 768 + 768 = 4608 bytes.
    std::vector<std::uint8_t> bytes(w * h, y);
    bytes.insert(bytes.end(), (w / 2) * (h / 2), u);
    bytes.insert(bytes.end(), (w / 2) * (h / 2), v);
    return media::FrameImage::make(w, h, media::PixelLayout::I420, w, 0, std::move(bytes)).value();
  }
  // Pure red and pure green in the limited range of BT.601, so the page should draw about 255, 0,
  // 0 and 0, 255, 0.
  static media::FrameImage red() { return solid(81, 90, 240); }
  static media::FrameImage green() { return solid(145, 54, 34); }
  json tiles() { return eval("window.qevPill.tiles()"); }
  // Waits until the page's tiles satisfy `ok`.
  bool tiles_are(const std::function<bool(const json&)>& ok) {
    return until([&] { return ok(tiles()); }, 20);
  }
  static bool near(const json& rgb, int r, int g, int b) {
    // Conversion and scaling shift the colours a little, so each channel may be off by less than
    // 40. Before a picture is drawn there is no colour array, and the check simply fails.
    return rgb.is_array() && std::abs(rgb[0].get<int>() - r) < 40 &&
           std::abs(rgb[1].get<int>() - g) < 40 && std::abs(rgb[2].get<int>() - b) < 40;
  }
  void camera(bool on) {
    publish([on](state::AppSnapshot& s) {
      for (auto& p : s.roster)
        if (p.id == kOther) p.camera = on;
    });
  }
  // Whether a point of the window takes the pointer (its X input shape).
  bool takes_pointer(int x, int y) {
    GdkWindow* gdk = gtk_widget_get_window(window());
    int count = 0, ordering = 0;
    // Asks the X server for the rectangles that take input, as set on the window, instead of
    // trusting the model. The list is allocated by Xlib and freed below; an empty one leaves the
    // point outside.
    XRectangle* rects = XShapeGetRectangles(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk),
                                            ShapeInput, &count, &ordering);
    bool inside = false;
    for (int i = 0; i < count; ++i)
      inside = inside || (x >= rects[i].x && x < rects[i].x + rects[i].width && y >= rects[i].y &&
                          y < rects[i].y + rects[i].height);
    if (rects) XFree(rects);
    return inside;
  }
  double window_height() { return model()->window.height; }

  std::shared_ptr<frames::FramesState> frames_ = frames::make_frames_state(rt_.executor());
  // The own camera is the role without a participant; another's carries the id. The hub tells
  // their pictures apart by this.
  const media::FrameRole own_{media::FrameKind::Camera, std::nullopt};
  const media::FrameRole theirs_{media::FrameKind::Camera, kOther};
};

TEST_F(PillVideo, ATileShowsEachCameraThatSendsAndGoesWithIt) {
  join_call();
  camera(true);
  ASSERT_TRUE(until([&] { return visible(); }));
  // Subscribed, but nothing shows before a picture came.
  ASSERT_TRUE(tiles_are([](const json& t) {
    return t.size() == 1 && t[0]["subscription"].is_number();
  })) << tiles().dump();
  const auto theirs = tiles()[0]["subscription"].get<std::uint32_t>();
  // The hub knows the window's label as the owner, so the subscription was made for the page's own
  // window.
  EXPECT_EQ(frames_->hub()->owner_of(theirs), "pill");
  EXPECT_EQ(tiles()[0]["shown"], false);
  EXPECT_EQ(eval("document.getElementById('tiles').hidden"), true);
  // The height without tiles, kept to see the window grow with the first tile and return to
  // exactly this when the last one hides.
  const double bar = window_height();

  frames_->hub()->publish(theirs_, red());
  ASSERT_TRUE(tiles_are([](const json& t) {
    return t[0]["shown"] == true && near(t[0]["centre"], 255, 0, 0);
  })) << tiles().dump();
  EXPECT_EQ(tiles()[0]["name"], kHostile);
  EXPECT_EQ(tiles()[0]["size"], json::array({96, 72})) << "cropped to the tile";
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);
  // The window grows to hold the tile, and the whole box takes the pointer,
  // its upper corner included (a capsule would leave it out).
  ASSERT_TRUE(until([&] { return visible() && window_height() > bar + 60; }, 20))
      << window_height();
  ASSERT_TRUE(until([&] { return takes_pointer(10, 20); }, 20));
  EXPECT_TRUE(takes_pointer(static_cast<int>(model()->window.width) - 10, 20));

  // The own camera's preview comes first, under the own name.
  publish([](state::AppSnapshot& s) { s.media.camera_mode = forms::CameraMode::Always; });
  frames_->hub()->publish(own_, green());
  ASSERT_TRUE(tiles_are([](const json& t) {
    // The colours are checked along with the order: the own tile moves in front, and their red
    // picture must stay with their tile.
    return t.size() == 2 && t[0]["key"] == "self" && t[0]["shown"] == true &&
           near(t[0]["centre"], 0, 255, 0) && near(t[1]["centre"], 255, 0, 0);
  })) << tiles().dump();
  EXPECT_EQ(tiles()[0]["name"], "Ada");
  const auto own = tiles()[0]["subscription"].get<std::uint32_t>();

  // Their camera stops: the tile goes, and so does its subscription.
  camera(false);
  ASSERT_TRUE(tiles_are([](const json& t) { return t.size() == 1 && t[0]["key"] == "self"; }))
      << tiles().dump();
  // Giving the subscription back is a command of its own that follows the tile's removal, so the
  // hub is polled for it.
  EXPECT_TRUE(until([&] { return !frames_->hub()->owner_of(theirs); }, 20));
  // The own preview is switched off: its tile hides and the bar is a bar again.
  frames_->hub()->set_live(own_, false);
  // The tile is still listed but not shown. The camera mode still wants the preview, so the
  // subscription stays and a new picture can bring the tile back at once.
  ASSERT_TRUE(tiles_are([](const json& t) { return t.size() == 1 && t[0]["shown"] == false; }));
  EXPECT_EQ(eval("document.getElementById('tiles').hidden"), true);
  EXPECT_TRUE(until([&] { return visible() && window_height() == bar; }, 20)) << window_height();
  EXPECT_EQ(frames_->hub()->owner_of(own), "pill") << "kept while the camera is wanted";
  frames_->hub()->set_live(own_, true);
  frames_->hub()->publish(own_, green());
  ASSERT_TRUE(tiles_are([](const json& t) { return t.size() == 1 && t[0]["shown"] == true; }));

  // Their camera again, then they leave: gone with its subscription.
  camera(true);
  frames_->hub()->publish(theirs_, red());
  ASSERT_TRUE(tiles_are([](const json& t) { return t.size() == 2 && t[1]["shown"] == true; }))
      << tiles().dump();
  const auto again = tiles()[1]["subscription"].get<std::uint32_t>();
  publish([](state::AppSnapshot& s) { s.roster = {s.me}; });
  ASSERT_TRUE(tiles_are([](const json& t) { return t.size() == 1; })) << tiles().dump();
  // Leaving the roster must free the subscription even though their camera was never reported as
  // off.
  EXPECT_TRUE(until([&] { return !frames_->hub()->owner_of(again); }, 20));

  // Off the full surface no picture is pulled.
  const auto kept = tiles()[0]["subscription"].get<std::uint32_t>();
  publish([](state::AppSnapshot& s) { s.share.surface_policy.pill = forms::PillSurface::Chip; });
  ASSERT_TRUE(tiles_are([](const json& t) { return t.empty(); }));
  // Even the own preview, still switched on, is given up under the chip, as that surface has no
  // tiles.
  EXPECT_TRUE(until([&] { return !frames_->hub()->owner_of(kept); }, 20));
}

// A refused subscription (the window holds as many as it may) is asked for
// again, ever less often, while the tile wants its camera; once one is made
// the tile shows. A tile that goes stops asking.
TEST_F(PillVideo, ARefusedSubscriptionIsAskedForAgainWhileTheTileStays) {
  std::vector<std::uint32_t> taken;  // the window's share, held by the test
  const auto take = [&] {
    // Subscribes in the call window's name until the hub refuses, which uses up all the places the
    // window may hold. The page's own subscription then has none left.
    while (auto id = frames_->hub()->subscribe({std::string(kPillLabel), own_, 16, 16, 1}))
      taken.push_back(*id);
  };
  take();
  ASSERT_EQ(taken.size(), media::kMaxSubscriptionsPerOwner);
  join_call();
  ASSERT_TRUE(until([&] { return visible(); }));
  // The page counts its attempts, so the pace of the repeats can be checked without looking at
  // single commands.
  const auto asks = [&] { return eval("window.qevPill.asks()").get<int>(); };
  const auto start = std::chrono::steady_clock::now();
  camera(true);
  ASSERT_TRUE(until([&] { return asks() >= 3; }, 20)) << asks();
  EXPECT_TRUE(
      tiles_are([](const json& t) { return t.size() == 1 && t[0]["subscription"].is_null(); }));
  EXPECT_EQ(eval("document.getElementById('problem').textContent"), "Zu viele Bildabos.");
  // Each ask waits twice as long as the one before, from a quarter second on.
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Asks fall at about 0, 250, 750 and 1750 ms, so after ms there are 1 + log2(ms / 250 + 1) of
  // them. At 750 ms that is 3, and the bound of 4 leaves one to spare.
  EXPECT_LE(asks(), 2 + std::log2(ms / 250 + 1)) << ms << " ms";

  // A place comes free: the next ask is made, and their picture shows.
  frames_->hub()->unsubscribe(taken.back());
  taken.pop_back();
  // It isn't known when the next ask comes, so a picture is published on each turn; one of them
  // falls after the subscription and is shown.
  ASSERT_TRUE(until([&] {
    frames_->hub()->publish(theirs_, red());
    const auto t = tiles();
    return t.size() == 1 && t[0]["shown"] == true && near(t[0]["centre"], 255, 0, 0);
  })) << tiles().dump();
  EXPECT_EQ(frames_->hub()->owner_of(tiles()[0]["subscription"].get<std::uint32_t>()), "pill");
  EXPECT_EQ(eval("document.getElementById('problem').hidden"), true) << "the refusal is over";

  // Their camera again after a stop, refused; they leave before a place comes free.
  camera(false);
  ASSERT_TRUE(tiles_are([](const json& t) { return t.empty(); }));
  // The page gives its place back some time after the tile has gone. Taking is repeated until the
  // test holds them all again, so that the next subscription is sure to be refused.
  ASSERT_TRUE(until([&] {
    take();
    return taken.size() == media::kMaxSubscriptionsPerOwner;
  }));
  const int before = asks();
  camera(true);
  // Two more asks mean that the first was refused and a repeat followed, so another one is already
  // waiting when the participant leaves.
  ASSERT_TRUE(until([&] { return asks() >= before + 2; }, 20));
  publish([](state::AppSnapshot& s) { s.roster = {s.me}; });
  ASSERT_TRUE(tiles_are([](const json& t) { return t.empty(); }));
  const int left = asks();
  // With all places free, an ask that still came would succeed and leave the page with a
  // subscription for a tile that no longer exists.
  for (auto id : taken) frames_->hub()->unsubscribe(id);
  // Longer than the next ask would have waited.
  const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // Only lets the time pass with the main loop turning, so the page's timers can run.
  until([&] { return std::chrono::steady_clock::now() > quiet; });
  EXPECT_EQ(asks(), left);
  taken.clear();
  take();
  // The full number can be taken again, which would fall short if the page had kept or gained even
  // one place.
  EXPECT_EQ(taken.size(), media::kMaxSubscriptionsPerOwner) << "the page holds none";
}

}  // namespace
}  // namespace qev::app::surface
