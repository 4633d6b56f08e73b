// The panel with its own page in real WebKitGTK views under Xvfb: its size
// report places and shows it, joining from the page, hostile texts, focus loss.
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "panel_fixture.hpp"

namespace qev::app::surface {
namespace {

using nlohmann::json;

using Panel = testing::PanelFixture;
using testing::kHostile;

TEST_F(Panel, AppearsAtTheBottomRightAtItsReportedSize) {
  ASSERT_TRUE(shown()) << "the page's size report never showed the panel";
  const auto st = app_.managed().get<PanelState>();
  auto reported = [&] {
    std::lock_guard lock(st->mutex);
    return std::pair{st->size_reported, static_cast<int>(st->reported_height)};
  };
  ASSERT_TRUE(reported().first);
  // The page may report again once laid out at the panel's width: the window
  // is checked against the latest report, read under the panel's lock.
  int h = 0, x = 0, y = 0, w = 0, hh = 0;
  // Xvfb's one screen is 1024 × 768, without a task bar; margin 6.
  const bool placed = until([&] {
    h = reported().second;
    gtk_window_get_position(window(), &x, &y);
    gtk_window_get_size(window(), &w, &hh);
    return x == 1024 - 6 - 320 && y == 768 - 6 - h && w == 320 && hh == h;
  });
  ASSERT_TRUE(placed) << "placed beside where the tray would be; reported " << h << ", window " << w
                      << "x" << hh << " at " << x << "," << y;
  EXPECT_GE(h, 40);
  EXPECT_TRUE(page_shows("document.body.getBoundingClientRect().width", 320));
  eval(
      "(window.qev.invoke('panel_report_size', {width: 200, height: 300}).catch((e) => { "
      "window.lastReport = e; }), 1)");
  EXPECT_TRUE(page_shows("window.lastReport", "Die Panelgröße ist ungültig."));
}

TEST_F(Panel, JoinsFromThePageAndShowsTheJoinError) {
  ASSERT_TRUE(shown());
  join_with("nonsense");
  EXPECT_TRUE(
      page_shows("document.getElementById('join-error').textContent", "Der Code ist ungültig."));
  join_with("K7QX-9M2P");
  EXPECT_TRUE(page_shows("document.getElementById('status').textContent", "Im Gespräch"));
  EXPECT_EQ(eval("document.getElementById('room').textContent"), "Raum K7QX-9M2P");
  EXPECT_EQ(eval("document.getElementById('call').hidden"), false);
}

TEST_F(Panel, OutsideTextsAreShownAsText) {
  ASSERT_TRUE(shown());
  publish([](state::AppSnapshot& s) {
    s.contacts.items.push_back(forms::ContactItem{"c-1", kHostile, std::nullopt, {}, {}, {}});
    s.errors.push_back(forms::ErrorEntry{"pill-window", forms::ErrorClass::Feature,
                                         forms::ErrorArea::App, kHostile, std::nullopt});
  });
  join_with("hostile");
  EXPECT_TRUE(page_shows("document.getElementById('join-error').textContent", kHostile));
  EXPECT_EQ(eval("document.querySelector('#contact-list li span').textContent"), kHostile);
  EXPECT_EQ(eval("document.querySelector('#errors li').textContent"), kHostile);
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);
  EXPECT_EQ(eval("window.pwned === undefined"), true);
}

TEST_F(Panel, FocusLossHidesAndTellsThePage) {
  ASSERT_TRUE(shown());
  eval("(window.qev.listen('panel://hidden', () => { window.hiddenSeen = true; }), 1)");
  module_.on_window_event(app_, WindowEvent{"panel", WindowEventKind::Unfocused, {}});
  EXPECT_TRUE(until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window())); }));
  EXPECT_TRUE(page_shows("window.hiddenSeen === true", true));
  const auto st = app_.managed().get<PanelState>();
  EXPECT_FALSE(st->should_show);
  EXPECT_TRUE(st->hidden_at.has_value());
  // A size report while hidden keeps it hidden; a show brings it back at once.
  ASSERT_TRUE(panel::report_size(app_, 320, 200));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window())));
  ASSERT_TRUE(panel::show(app_));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window())));
  // A share that forbids the panel hides it for its own revision only.
  publish([](state::AppSnapshot& s) {
    s.share.surface_policy.popover = forms::PopoverPolicy::AfterPause;
  });
  EXPECT_TRUE(until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window())); }));
}

// A new user without an Ovidra profile is offered the capture: consent, a
// start with a fresh request id, the phases as they come, and the ready
// phase's identity saved for no call.
TEST_F(Panel, OffersTheOvidraCaptureAndSavesItsIdentity) {
  ASSERT_TRUE(shown());
  EXPECT_TRUE(page_shows("document.getElementById('ovidra').hidden", false));
  const std::string identity = "a1_" + std::string(32, 'c');
  script_phases(
      {{{"sessionId", 7}, {"phase", "listening"}, {"progress", 0.5}, {"identity", nullptr}},
       {{"sessionId", 7}, {"phase", "ready"}, {"progress", 1}, {"identity", identity}}});
  click("ovidra-start");
  EXPECT_TRUE(page_shows("document.getElementById('ovidra-phase').textContent",
                         "Deine Klangsignatur ist gespeichert."));
  // The finished capture is ended, so it holds nothing after its phases.
  ASSERT_TRUE(until([&] { return ovidra_calls().size() >= 6; }));
  const auto calls = ovidra_calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], "ovidra_consent {}");
  const json start = json::parse(calls[1].substr(calls[1].find(' ') + 1));
  EXPECT_EQ(start["ownerToken"], "tok-1");
  const std::string id = start["requestId"];
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  EXPECT_EQ(calls[2], R"(ovidra_capture_next_phase {"ownerToken":"tok-1","sessionId":7})");
  const json saved = {{"expectedCallId", nullptr}, {"identity", identity}};
  EXPECT_EQ(calls[4], "save_ovidra_profile " + saved.dump());
  const json cancel = {{"ownerToken", "tok-1"}, {"requestId", id}};
  EXPECT_EQ(calls[5], "ovidra_capture_cancel " + cancel.dump());
  EXPECT_TRUE(page_shows("document.getElementById('ovidra-start').hidden", false));
}

// "Später" defers the onboarding, and the section goes with the saved
// deferral; an error of the core is shown as its text.
TEST_F(Panel, TheOvidraOnboardingCanBePutOffAndShowsTheCoresErrors) {
  ASSERT_TRUE(shown());
  script_phases({json("error:" + std::string(kHostile))});
  click("ovidra-start");
  EXPECT_TRUE(page_shows("document.getElementById('ovidra-error').textContent", kHostile));
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);
  EXPECT_EQ(eval("document.getElementById('ovidra-cancel').hidden"), true);
  click("ovidra-later");
  EXPECT_TRUE(page_shows("document.getElementById('ovidra').hidden", true));
  EXPECT_EQ(ovidra_calls().back(), "defer_ovidra_onboarding {}");
}

// Without a window manager GTK may settle a shown fixed-size window on a
// size it asked for earlier (a stale configure notify taken for the answer
// to its latest request) and never ask again: the window asks for its size
// once more itself.
TEST_F(Panel, ASizeTheWindowWasLeftAtIsAskedAgain) {
  ASSERT_TRUE(shown());
  int w = 0, h = 0;
  gtk_widget_get_size_request(GTK_WIDGET(window()), &w, &h);
  ASSERT_GT(h, 0);
  ASSERT_TRUE(until(
      [&] { return gdk_window_get_height(gtk_widget_get_window(GTK_WIDGET(window()))) == h; }));
  // The stale size, as the X server would apply a late request of GTK's.
  static int stale_seen = 0;
  stale_seen = 0;
  auto seen = +[](GtkWidget*, GdkEventConfigure* e, gpointer stale) -> gboolean {
    if (e->height == GPOINTER_TO_INT(stale)) ++stale_seen;
    return FALSE;
  };
  g_signal_connect(window(), "configure-event", G_CALLBACK(seen), GINT_TO_POINTER(h + 150));
  gdk_window_resize(gtk_widget_get_window(GTK_WIDGET(window())), w, h + 150);
  ASSERT_TRUE(until([&] { return stale_seen > 0; }));
  EXPECT_TRUE(until([&] {
    int ww = 0, wh = 0;
    gtk_window_get_size(window(), &ww, &wh);
    return ww == w && wh == h;
  })) << "the window kept the stale height";
}

// Hidden and shown again before the X server's word of the hide came in: the
// focus the hide took away is old news, and the panel stays on the screen.
TEST_F(Panel, StaysShownWhenTheFocusLossOfAnEarlierHideComesLate) {
  ASSERT_TRUE(shown());
  auto focused = std::make_shared<int>(0);
  shell_->set_window_event_handler([this, focused](const WindowEvent& e) {
    if (e.label == kPanelLabel && e.kind == WindowEventKind::Focused) ++*focused;
    module_.on_window_event(app_, e);
  });
  // Once the window is on the X server's screen, presenting it gives it the focus.
  ASSERT_TRUE(until([&] {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window()));
    return gdk && !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_WITHDRAWN);
  }));
  ASSERT_TRUE(panel::show(app_));
  ASSERT_TRUE(until([&] { return gtk_window_is_active(window()); }));

  // No turn of the main loop in between: every event of the hide comes after the show.
  ASSERT_TRUE(panel::hide(app_, PanelHideReason::Requested));
  ASSERT_TRUE(panel::show(app_));
  const int before = *focused;
  ASSERT_TRUE(until([&] { return *focused > before; }));  // the show's focus, after the old loss
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window())));
  EXPECT_FALSE(app_.managed().get<PanelState>()->hidden_at.has_value());
}

// The Ovidra capture of the panel's lifetime: a focus loss while it waits for
// the microphone permission leaves the panel open; any other hide ends the
// lifetime first and hides the panel once its capture has drained (not when
// the drain fails). A show asks the calendar for an early refresh.
TEST_F(Panel, ItsCaptureEndsBeforeItHidesAndAPendingPermissionKeepsItOpen) {
  struct Refreshes final : CalendarRefresh {
    void request_refresh() override { ++count; }
    std::atomic<int> count{0};
  };
  auto refreshes = std::make_shared<Refreshes>();
  app_.managed().manage<CalendarRefresh>(refreshes);
  ASSERT_TRUE(shown());
  bool pending = true;
  std::vector<bool> visible_at_revoke;
  DoneResult drain;
  auto lifetime = std::make_shared<PanelLifetimeEnd>();
  // The answer comes only once the call service's lock is free.
  std::atomic<bool> call_lock_busy{false};
  lifetime->permission_pending =
      [&]() -> boost::asio::awaitable<tavro::support::Result<bool, std::string>> {
    while (call_lock_busy) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                  std::chrono::milliseconds(1));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return pending;
  };
  lifetime->revoke = [&](DoneResult done) {
    visible_at_revoke.push_back(gtk_widget_get_visible(GTK_WIDGET(window())));
    drain = std::move(done);
    return true;
  };
  app_.managed().manage(lifetime);
  const auto visible = [&] { return gtk_widget_get_visible(GTK_WIDGET(window())); };
  auto st = app_.managed().get<PanelState>();

  const auto pump = [] {
    for (int i = 0; i < 100; ++i) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  // Another call operation holds the call service's lock: the focus loss waits
  // for it instead of taking the permission as answered.
  call_lock_busy = true;
  module_.on_window_event(app_, WindowEvent{"panel", WindowEventKind::Unfocused, {}});
  pump();
  call_lock_busy = false;
  pump();
  EXPECT_TRUE(visible());
  EXPECT_TRUE(st->should_show);
  EXPECT_TRUE(visible_at_revoke.empty());

  // Granted: the focus loss hides, after the drain.
  pending = false;
  module_.on_window_event(app_, WindowEvent{"panel", WindowEventKind::Unfocused, {}});
  ASSERT_TRUE(until([&] { return !visible_at_revoke.empty(); }));
  ASSERT_EQ(visible_at_revoke, std::vector<bool>{true});
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(visible()) << "hidden before its capture ended";
  drain(tavro::support::Ok{});
  EXPECT_TRUE(until([&] { return !visible(); }));

  // A drain that fails leaves the panel open.
  const int before = refreshes->count;
  ASSERT_TRUE(panel::show(app_));
  EXPECT_EQ(refreshes->count, before + 1);
  ASSERT_TRUE(visible());
  // The page's hide answers the drain's failure, not a success given before it.
  eval(
      "(window.qev.invoke('panel_hide').then(() => { window.lastHide = 'hidden'; }, (e) => { "
      "window.lastHide = e; }), 1)");
  ASSERT_TRUE(until([&] { return visible_at_revoke.size() == 2; }));
  pump();
  EXPECT_EQ(eval("window.lastHide === undefined"), true) << "answered before the drain ended";
  drain(tavro::support::err(std::string("Die Ovidra-Aufnahme wurde beendet.")));
  EXPECT_TRUE(page_shows("window.lastHide", "Die Ovidra-Aufnahme wurde beendet."));
  EXPECT_TRUE(visible());
  // Still dismissable: with nothing left to drain the next focus loss hides it.
  EXPECT_TRUE(st->should_show);
  lifetime->revoke = [](DoneResult) { return false; };
  module_.on_window_event(app_, WindowEvent{"panel", WindowEventKind::Unfocused, {}});
  EXPECT_TRUE(until([&] { return !visible(); }));
}

// A message notice accepted in the knock window shows the panel from a task;
// a share that asks pop-overs to wait leaves it hidden and still succeeds.
TEST_F(Panel, ShownForAKnockFromATask) {
  ASSERT_TRUE(shown());
  auto show_for_knock = [&] {
    auto done = boost::asio::co_spawn(
        rt_.executor(),
        [this]() -> boost::asio::awaitable<std::string> {
          auto shown = co_await panel::show_for_knock(app_);
          co_return shown ? std::string(*shown ? "shown" : "hidden") : shown.error();
        },
        boost::asio::use_future);
    EXPECT_TRUE(
        until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return done.get();
  };
  ASSERT_TRUE(panel::hide(app_, PanelHideReason::FocusLost));
  ASSERT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window())));
  EXPECT_EQ(show_for_knock(), "shown");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window())));
  const auto st = app_.managed().get<PanelState>();
  EXPECT_FALSE(st->hidden_at.has_value());

  publish([](state::AppSnapshot& s) {
    s.share.surface_policy.popover = forms::PopoverPolicy::AfterPause;
  });
  ASSERT_TRUE(until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window())); }));
  EXPECT_EQ(show_for_knock(), "hidden");
  EXPECT_FALSE(st->should_show);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window())));
}

}  // namespace
}  // namespace qev::app::surface
