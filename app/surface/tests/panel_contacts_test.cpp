// The panel's own rules over a shell without windows: the contacts' status
// refresh follows it (a show starts it, every hide that goes ahead stops it,
// a panel the share keeps back never starts it), and it shows at start only
// for the first-run Ovidra onboarding.
#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/services.hpp"
#include "qev/log/capture.hpp"

namespace qev::app::surface {
namespace {

using testing::FakeShell;
using testing::MapEnv;
using namespace std::chrono_literals;

// Takes the place of the contacts service and keeps the calls in the order they came, so one
// comparison checks both their number and their order.
struct RefreshJournal final : ContactsLifecycle {
  std::vector<std::string> calls;
  void start_refresh() override { calls.push_back("start"); }
  void stop_refresh() override { calls.push_back("stop"); }
  void save_on_quit(Done done) override { done(); }
  // Hands out the journal and leaves it empty, so each expectation sees just the calls since the
  // take before it.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

TEST(PanelContacts, TheStatusRefreshRunsWhileThePanelIsMeantToShow) {
  Runtime rt{1};
  MapEnv env;
  App app{rt, env};
  FakeShell shell;
  app.attach_shell(&shell);
  auto state = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{}));
  app.managed().manage(state);
  auto journal = std::make_shared<RefreshJournal>();
  // The explicit type registers the journal as the interface, not under its own class.
  app.managed().manage<ContactsLifecycle>(journal);
  PanelModule panel;
  // setup is left out on purpose: with default settings it would show the panel by itself and put
  // a "start" in the journal before the first step.
  panel.register_state(app);
  using V = std::vector<std::string>;

  ASSERT_TRUE(panel::show(app));
  EXPECT_EQ(journal->take(), V{"start"}) << "before the page reported a size too";
  ASSERT_TRUE(panel::report_size(app, 320, 200));
  // The earlier take emptied the journal, so an empty list here means the size report did not
  // start the refresh a second time.
  EXPECT_EQ(journal->take(), V{});
  ASSERT_TRUE(panel::hide(app, PanelHideReason::FocusLost));
  EXPECT_EQ(journal->take(), V{"stop"});
  // A focus loss of a panel that is already hidden changes nothing.
  ASSERT_TRUE(panel::hide(app, PanelHideReason::FocusLost));
  EXPECT_EQ(journal->take(), V{});

  // Held back by a share: no refresh for a panel that does not show.
  state->update([](state::AppSnapshot& s) {
    s.share.surface_policy.popover = forms::PopoverPolicy::AfterPause;
  });
  // Being held back is no error: show still succeeds, and the hold is seen from the empty journal
  // and the shell's missing entry.
  ASSERT_TRUE(panel::show(app));
  EXPECT_EQ(journal->take(), V{});
  EXPECT_EQ(shell.visible.count("panel"), 0u);
  state->update([](state::AppSnapshot& s) {
    s.share.surface_policy.popover = forms::PopoverPolicy::Allowed;
  });

  // The tray's clicks: shown starts, hidden stops.
  const auto t0 = std::chrono::steady_clock::now() + 1h;
  // This click must give a "start", so the held-back show may not have left the panel counted as
  // shown. The times are passed in, an hour ahead and one second apart, so the test need not wait
  // between clicks.
  ASSERT_TRUE(panel::toggle(app, std::nullopt, t0));
  EXPECT_EQ(journal->take(), V{"start"});
  ASSERT_TRUE(panel::toggle(app, std::nullopt, t0 + 1s));
  EXPECT_EQ(journal->take(), V{"stop"});
  ASSERT_TRUE(panel::show(app));
  ASSERT_TRUE(panel::hide(app, PanelHideReason::Requested));
  // Both calls are taken at once to check their order. The outer parentheses keep the comma in the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(journal->take(), (V{"start", "stop"}));
  // shell is declared after app and so is destroyed first; detaching it keeps app from holding a
  // dead pointer.
  app.attach_shell(nullptr);
}

TEST(PanelStart, ShowsOnlyForTheFirstRunOnboarding) {
  const auto identity = core::OvidraIdentity::parse("a1_" + std::string(32, 'c')).value();
  const auto handle =
      core::PublicKeyHandle::parse("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8").value();
  struct Case {
    const char* what;
    std::function<void(state::AppSnapshot&)> change;
    std::vector<std::string> args;
    bool shows;
  };
  // A profile counts as saved only with both identity and handle: the identity alone still shows
  // the panel. The lambdas hold references to the two constants above, which outlive the list.
  const std::vector<Case> cases = {
      {"first run", [](state::AppSnapshot&) {}, {"qev"}, true},
      {"only the identity saved",
       [&](state::AppSnapshot& s) { s.settings.profile.ovidra.identity = identity; },
       {},
       true},
      {"profile saved",
       [&](state::AppSnapshot& s) {
         s.settings.profile.ovidra.identity = identity;
         s.settings.profile.ovidra.contact_identity_handle = handle;
       },
       {},
       false},
      {"put off",
       [](state::AppSnapshot& s) { s.settings.profile.ovidra.onboarding_deferred = true; },
       {},
       false},
      {"joining",
       [](state::AppSnapshot& s) { s.join.state = forms::JoinState::Joining; },
       {},
       false},
      {"started in the background", [](state::AppSnapshot&) {}, {"qev", "--background"}, false},
  };
  for (const auto& c : cases) {
    Runtime rt{1};
    MapEnv env;
    App app{rt, env, c.args};
    FakeShell shell;
    app.attach_shell(&shell);
    auto state = std::make_shared<state::AppState>(
        state::AppSnapshot::make(core::Settings::defaults(), "1", state::ShellInfo{}));
    state->update(c.change);
    app.managed().manage(state);
    PanelModule panel;
    panel.register_state(app);
    ASSERT_TRUE(panel.setup(app)) << c.what;
    EXPECT_TRUE(shell.has_window(kPanelLabel)) << c.what;
    // The predicate counts 1, 2, 3, 4 and turns true on its fourth call. These rounds let a show
    // left to the loop run; without them a case expecting false could pass just by looking too
    // early.
    shell.pump_until([n = 0]() mutable { return ++n > 3; });
    // The intent is checked, not the visible window, because no page reports a size in this loop.
    EXPECT_EQ(app.managed().get<PanelState>()->should_show, c.shows) << c.what;
    app.attach_shell(nullptr);
  }

  // A show that fails is logged; the start goes on.
  Runtime rt{1};
  MapEnv env;
  App app{rt, env};
  FakeShell shell;
  app.attach_shell(&shell);
  app.managed().manage(std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings::defaults(), "1", state::ShellInfo{})));
  PanelModule panel;
  panel.register_state(app);
  // With a size known beforehand, the show at start gets as far as the shell, where it fails.
  ASSERT_TRUE(panel::report_size(app, 320, 200));
  shell.fail_show = "no display";
  log::Capture logs;
  ASSERT_TRUE(panel.setup(app));
  EXPECT_TRUE(shell.pump_until(
      [&] { return logs.contains_message("first-run Ovidra panel could not be shown"); }));
  app.attach_shell(nullptr);
}

}  // namespace
}  // namespace qev::app::surface
