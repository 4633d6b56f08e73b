// The knock window's rules over a shell without windows: which item it is
// opened for, what a failed close leaves, the error entry, and `knock_ready`'s
// answers. Placement on a real display is in knock_window_test.cpp.
#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "qev/app/surface/activation.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/knock.hpp"
#include "qev/app/surface/services.hpp"

namespace qev::app::surface {
namespace {

using testing::FakeShell;
using testing::MapEnv;

constexpr std::string_view kA = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kB = "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d";

// Kept apart from the gtest fixture so that a test can also build rigs of its own, as the table of
// ready failures does for each case.
struct KnockRig {
  explicit KnockRig(MapEnv e = {}) : env(std::move(e)) {
    app.attach_shell(&shell);
    app.managed().manage(state);
    module.register_state(app);
    windows::Monitor m;
    // Work area and full area are the same, so no panel shifts the expected position. The scale of
    // 1.5 makes a placement that ignores scaling show up in the numbers.
    m.full = windows::PhysicalRect{0, 0, 1920, 1080};
    m.work = m.full;
    m.scale = 1.5;
    shell.monitor_list = {m};
    shell.pointer = windows::Point{100, 100};
  }
  // A knock rings (or stops, with an empty id); the module's job runs as the main loop would.
  void ring(std::string_view id) {
    app.events().emit_snapshot(state->update([&](state::AppSnapshot& s) {
      s.door.enabled = true;
      if (id.empty())
        s.door.incoming.reset();
      else
        s.door.incoming = forms::KnockEntry{std::string(id), "Bo", 0, 0, {}};
    }));
    // The rig syncs its module by hand after each emitted snapshot. Tests that change the state
    // without ring have to do the same.
    module.sync(app, state->snapshot());
    settle();
  }
  void settle() {
    // The condition already holds, so this runs no job.
    shell.pump_until([] { return true; });
    // The counter fails the first check and passes the second, so each round runs at most one job
    // or waits up to 20 ms for one. Five rounds therefore handle up to five jobs, including those
    // posted by earlier ones.
    for (int i = 0; i < 5; ++i) shell.pump_until([n = 0]() mutable { return ++n > 1; });
  }
  // Collects every entry with the knock's error id, so a comparison with a one-element list also
  // catches a duplicate.
  std::vector<std::string> knock_errors() {
    std::vector<std::string> out;
    for (const auto& e : state->snapshot().errors)
      if (e.id == kKnockErrorId) out.push_back(e.text);
    return out;
  }
  std::optional<std::string> shown_page() { return shell.page_address(kKnockLabel); }
  std::optional<knock::Item> item() { return app.managed().get<knock::State>()->window(); }

  Runtime rt{1};
  MapEnv env;
  FakeShell shell;  // outlives the application
  App app{rt, env};
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings::defaults(), "1", state::ShellInfo{}));
  KnockModule module;
};
struct Knocks : KnockRig, ::testing::Test {};

TEST_F(Knocks, ARefusedCloseKeepsTheWindowInItsSlotSoTheNextKnockStillOpens) {
  ring(kA);
  EXPECT_EQ(shown_page(), "qev-app://localhost/knock.html?knock=" + std::string(kA));
  shell.fail_close = "refused";
  // The knock ends, but the window refuses to close. It must stay recorded as open, or the next
  // knock would not know that there is one to close first.
  ring("");
  EXPECT_EQ(knock_errors(), std::vector<std::string>{std::string(kKnockCloseFailed)});
  EXPECT_EQ(item(), (knock::Item{std::string(kA), false}));
  EXPECT_TRUE(shell.has_window(kKnockLabel));

  // The desktop lets it go again: the next knock closes the stale window and opens its own.
  shell.fail_close.clear();
  ring(kB);
  EXPECT_EQ(shown_page(), "qev-app://localhost/knock.html?knock=" + std::string(kB));
  EXPECT_EQ(item(), (knock::Item{std::string(kB), false}));
  EXPECT_TRUE(knock_errors().empty());
  EXPECT_TRUE(app.managed().get<KnockWindowSlot>()->take());
}

TEST_F(Knocks, AKnockIdThatIsNoUuidOpensNothingAndIsReportedOnce) {
  ring("not-a-uuid");
  ring("not-a-uuid");
  // An unrelated change brings another sync while the bad id is still set, and it must not add a
  // second entry.
  app.events().emit_snapshot(state->update([](state::AppSnapshot& s) { s.me.id = "x"; }));
  module.sync(app, state->snapshot());
  settle();
  EXPECT_EQ(knock_errors(), std::vector<std::string>{std::string(kKnockBadId)});
  EXPECT_FALSE(shell.has_window(kKnockLabel));
  EXPECT_FALSE(item());
  // The report lasts as long as the knock that caused it.
  ring("");
  EXPECT_TRUE(knock_errors().empty());
}

TEST_F(Knocks, AFailedBuildIsForgottenAndTriedAgain) {
  shell.fail_create = "no display";
  ring(kA);
  EXPECT_EQ(knock_errors(), std::vector<std::string>{std::string(kKnockOpenFailed)});
  EXPECT_FALSE(item());
  shell.fail_create.clear();
  // No new knock comes in here: the same one is still ringing, and an unrelated change is enough
  // for the module to try again.
  app.events().emit_snapshot(state->update([](state::AppSnapshot& s) { s.me.id = "x"; }));
  module.sync(app, state->snapshot());
  settle();
  EXPECT_TRUE(shell.has_window(kKnockLabel));
  EXPECT_TRUE(knock_errors().empty());
}

TEST_F(Knocks, ReadyPlacesOnceAndOnlyForTheRingingKnock) {
  ring(kA);
  // A call for a knock other than the one shown succeeds but neither moves nor shows the window.
  EXPECT_TRUE(knock::ready(app, kB));  // another item: nothing
  EXPECT_TRUE(shell.moves.empty());
  ASSERT_TRUE(knock::ready(app, kA));
  // That is 504 pixels left of the monitor's right edge at 1920 and 30 below its top.
  EXPECT_EQ(shell.moves, std::vector<std::string>{"knock 1416,30"});
  EXPECT_TRUE(shell.visible.count("knock"));
  // The window must come up through the call that leaves the keyboard focus where it is.
  EXPECT_EQ(shell.window_calls.back(), "show_without_focus knock");
  EXPECT_TRUE(app.managed().get<knock::State>()->shows_ready(kA));
  ASSERT_TRUE(knock::ready(app, kA));  // repeated: not moved again
  EXPECT_EQ(shell.moves.size(), 1u);
}

TEST_F(Knocks, ReadyFailuresAreAnsweredAndReported) {
  struct Case {
    std::function<void(FakeShell&)> setup;
    std::string_view want;
  };
  const Case cases[] = {
      {[](FakeShell& s) { s.pointer.reset(); }, kPointerMissing},
      {[](FakeShell& s) {
         // This point is outside the 1920 by 1080 monitor, and the rig sets no primary monitor to
         // fall back on.
         s.pointer = windows::Point{5000, 5000};
       },
       kMonitorMissing},
      {[](FakeShell& s) { s.fail_show_without_focus = "no"; }, kKnockShowFailed},
      {[](FakeShell& s) { s.pages["knock"] = "qev-app://localhost/knock.html?knock=other"; },
       kKnockMissing},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case keeps one failure's error entry from showing up in the next.
    KnockRig f;
    f.ring(kA);
    // The fault is introduced after the window was opened, so only ready can run into it. The last
    // case changes the address of the open window, so it no longer carries the ringing knock's id.
    c.setup(f.shell);
    auto r = knock::ready(f.app, kA);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(f.knock_errors(), std::vector<std::string>{std::string(c.want)});
    EXPECT_FALSE(f.app.managed().get<knock::State>()->shows_ready(kA));
  }
  // The primary monitor stands in where the pointer is on none.
  KnockRig f;
  f.ring(kA);
  f.shell.pointer = windows::Point{5000, 5000};
  // Same pointer as in the failing case. With a primary monitor set, the window lands where it
  // would with the pointer on that monitor.
  f.shell.primary = f.shell.monitor_list[0];
  EXPECT_TRUE(knock::ready(f.app, kA));
  EXPECT_EQ(f.shell.moves, std::vector<std::string>{"knock 1416,30"});
}

// A page that never calls `knock_ready` is reported once the limit passed,
// until it does; a shown or closed window is not.
TEST_F(Knocks, APageThatNeverReportsReadyIsReportedUntilItDoes) {
  auto watch = std::make_shared<testing::ManualPageWatch>();
  // Registered before the first knock, because the watch is armed when a window opens.
  app.managed().manage<PageWatch>(watch);
  ring(kA);
  ASSERT_EQ(watch->expire(), 1u);
  EXPECT_EQ(knock_errors(), std::vector<std::string>{std::string(kKnockPageSilent)});
  app.events().emit_snapshot(state->update([](state::AppSnapshot& s) { s.me.id = "x"; }));
  module.sync(app, state->snapshot());
  settle();
  EXPECT_EQ(knock_errors(), std::vector<std::string>{std::string(kKnockPageSilent)})
      << "a later run keeps the report";
  ASSERT_TRUE(knock::ready(app, kA));
  EXPECT_TRUE(knock_errors().empty());
  // The watch was used up by the first expire, and neither the later sync nor ready armed another.
  EXPECT_EQ(watch->expire(), 0u);

  // Shown in time, or gone before the limit: nothing to report.
  ring("");
  ring(kB);
  ASSERT_TRUE(knock::ready(app, kB));
  ring("");
  ring(kA);
  ring("");
  // Both windows opened since then armed a watch, and both watches still fire. One finds its
  // window shown and the other finds it closed, so neither reports.
  EXPECT_EQ(watch->expire(), 2u);
  EXPECT_TRUE(knock_errors().empty());
}

// The variable is passed through the constructor because the environment has to hold it before the
// application is built.
struct TestModeKnocks : KnockRig, ::testing::Test {
  TestModeKnocks()
      : KnockRig(MapEnv(std::map<std::string, std::string>{{"QEV_NO_REAL_DEVICES", "1"}})) {}
};

TEST_F(TestModeKnocks, NoWindowOpensAndTheLockIsReported) {
  ring(kA);
  EXPECT_FALSE(shell.has_window(kKnockLabel));
  // The refusal is reported through the same error entry as a failed opening, so the user learns
  // why no window came.
  EXPECT_EQ(knock_errors(), std::vector<std::string>{std::string(activation::kLockedText)});
}

TEST(KnockSoundPattern, BeatsStillToComeAndLateness) {
  using std::chrono::milliseconds;
  // Shown 2 s after the knock came: the pattern goes on at its fifth beat.
  EXPECT_EQ(knock::beat_waits(milliseconds(2000)),
            (std::vector<milliseconds>{milliseconds(960), milliseconds(1120), milliseconds(2160),
                                       milliseconds(2320)}));
  EXPECT_EQ(knock::beat_waits(milliseconds(0)).size(), 8u);
  // The last beat is due at 4320 ms, so one millisecond later nothing is left to play.
  EXPECT_TRUE(knock::beat_waits(milliseconds(4321)).empty());
  // The limit is inclusive: 120 ms late still counts as on time, 121 does not.
  EXPECT_TRUE(knock::beat_on_time(milliseconds(120)));
  EXPECT_FALSE(knock::beat_on_time(milliseconds(121)));
}

TEST(KnockSoundPattern, WaitingAtADoorOnlyWithAFullParticipantIdAndAFullPill) {
  auto s = state::AppSnapshot::make(core::Settings::defaults(), "1", state::ShellInfo{});
  s.join.state = forms::JoinState::Joining;
  s.join.waiting_for = "Bo";
  s.me.id = "0123456789";  // the legacy short form never rings
  EXPECT_EQ(knock::waiting_id(s), std::nullopt);
  // The 32 characters are all hex digits, so this passes as a full id even without dashes.
  s.me.id = std::string(32, 'c');
  ASSERT_EQ(knock::waiting_id(s), s.me.id);
  knock::KnockSound waiting(s.me.id, knock::SoundKind::Waiting);
  EXPECT_TRUE(knock::is_current(waiting, s));
  s.share.surface_policy.pill = forms::PillSurface::Chip;
  EXPECT_FALSE(knock::is_current(waiting, s));
  // The pill is set back first, so that in the next check only the cleared flag can end the sound.
  s.share.surface_policy.pill = forms::PillSurface::Full;
  waiting.alive->store(false);
  EXPECT_FALSE(knock::is_current(waiting, s));
  // A knock's sound lasts as long as the knock view shows it.
  s.join.state = forms::JoinState::Idle;
  s.door.enabled = true;
  s.door.incoming = forms::KnockEntry{std::string(kA), "Bo", 0, 0, {}};
  knock::KnockSound ringing(std::string(kA), knock::SoundKind::Knock);
  EXPECT_TRUE(knock::is_current(ringing, s));
  // The knock is still in the snapshot, but do-not-disturb alone ends its sound.
  s.door.do_not_disturb = true;
  EXPECT_FALSE(knock::is_current(ringing, s));
}

TEST(KnockAddress, UuidFormsAndTheItemInTheAddress) {
  for (std::string_view ok :
       {"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b", "6F1C2A8E3B4D4E5F8A9B0C1D2E3F4A5B",
        "{6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b}", "urn:uuid:6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b",
        "Urn:UUID:6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"})
    EXPECT_TRUE(knock::is_uuid(ok)) << ok;
  // The refused forms are an empty text, one digit too few, an underscore for a dash, a brace left
  // open, and 32 characters of which two are not hex digits.
  for (std::string_view bad :
       {"", "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5", "6f1c2a8e_3b4d-4e5f-8a9b-0c1d2e3f4a5b",
        "{6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b", "g f1c2a8e3b4d4e5f8a9b0c1d2e3f4a5"})
    EXPECT_FALSE(knock::is_uuid(bad)) << bad;
  // The value is percent-decoded, so "a%2Db" gives "a-b".
  EXPECT_EQ(knock::id_in_address("qev-app://localhost/knock.html?knock=a%2Db"), "a-b");
  // The parameter need not come first, and the fragment after "#" is not part of its value.
  EXPECT_EQ(knock::id_in_address("qev-app://localhost/knock.html?x=1&knock=ab#top"), "ab");
  // The parameter name must match as a whole: "knocks" is not "knock".
  EXPECT_EQ(knock::id_in_address("qev-app://localhost/knock.html?knocks=ab"), std::nullopt);
  // An escape that breaks off makes the whole id count as absent, and no partial text is returned.
  EXPECT_EQ(knock::id_in_address("qev-app://localhost/knock.html?knock=a%2"), std::nullopt);
  EXPECT_EQ(knock::id_in_address("qev-app://localhost/knock.html"), std::nullopt);
}

}  // namespace
}  // namespace qev::app::surface
