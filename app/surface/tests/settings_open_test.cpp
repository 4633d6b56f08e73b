// Opening the settings window first ends the panel's lifetime (and the
// Ovidra capture it holds) and waits for that; a failed end answers the
// command and leaves the window unbuilt.
#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/services.hpp"
#include "qev/app/surface/settings_window.hpp"

namespace qev::app::surface {
namespace {

using testing::FakeShell;
using testing::MapEnv;

// Drives the command as a page would: open() posts a call to the fake shell's main loop, dispatch
// runs it, and pumping that loop lets the answer arrive.
struct SettingsOpening : ::testing::Test {
  SettingsOpening() {
    app.attach_shell(&shell);
    app.managed().manage(state);
    panel.register_state(app);
    settings.register_state(app);
    windows::Monitor m;
    m.full = windows::PhysicalRect{0, 0, 1920, 1080};
    m.work = m.full;
    shell.monitor_list = {m};
    settings_window::bind_settings_window_command(app, dispatch);
  }
  ~SettingsOpening() override { app.attach_shell(nullptr); }

  // The command's answer: "null" or "error: <text>".
  std::string open() {
    // Stays empty if pumping ends before a reply came; open() then returns "no answer", which
    // matches neither a success nor an error.
    std::optional<std::string> answer;
    commands::Call c;
    c.name = "open_settings_window";
    c.args = nlohmann::json::object();
    c.window = "panel";
    c.reply = commands::Reply(
        c.name, [&](commands::Answer a) { answer = a ? a.value().text : "error: " + a.error(); });
    // The shared_ptr keeps this lambda copyable while the call itself is moved, not copied, into
    // dispatch.
    shell.post_main([this, c = std::make_shared<commands::Call>(std::move(c))] {
      dispatch.handle(std::move(*c));
    });
    shell.pump_until([&] { return answer.has_value(); });
    return answer.value_or("no answer");
  }

  // app is built from rt and env, and dispatch spawns its jobs on rt, so rt comes first and is
  // destroyed last.
  Runtime rt{1};
  MapEnv env;
  FakeShell shell;
  App app{rt, env};
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings::defaults(), "1", state::ShellInfo{}));
  PanelModule panel;
  settings_window::SettingsWindowModule settings{
      [] { return std::optional<std::filesystem::path>(); }};
  commands::Dispatch dispatch{[this](std::function<void()> job) { rt.spawn(std::move(job)); }};
};

TEST_F(SettingsOpening, ThePanelsLifetimeEndsFirstAndItsFailureIsTheAnswer) {
  // Gets one entry per run of the end hook: whether the settings window already existed at that
  // moment.
  std::vector<bool> window_at_end;
  // While set, the end fails with this text; once reset, it succeeds.
  std::optional<std::string> outcome =
      "Audiowiedergabe und Mikrofon konnten nicht sicher "
      "fortgesetzt werden.";
  app.managed().manage(std::make_shared<PanelLifetimeEnd>(
      PanelLifetimeEnd{[&](DoneResult done) {
                         window_at_end.push_back(shell.has_window(settings_window::kLabel));
                         // Answered from another thread, as the drain's task does.
                         rt.spawn([&outcome, done] {
                           // outcome is read here on the runtime's thread before done answers. The
                           // test changes it only after open() has returned with that answer, so
                           // the two don't overlap. done is captured by copy because the hook has
                           // returned by then.
                           done(outcome ? VoidResult(tavro::support::err(*outcome)) : VoidResult{});
                         });
                       },
                       {},
                       {}}));
  EXPECT_EQ(open(), "error: " + *outcome);
  EXPECT_FALSE(shell.has_window(settings_window::kLabel));
  outcome.reset();
  EXPECT_EQ(open(), "null");
  EXPECT_TRUE(shell.has_window(settings_window::kLabel));
  // Two opens, two ends, and the window was absent at both: the second open built it only after
  // its end had succeeded.
  EXPECT_EQ(window_at_end, (std::vector<bool>{false, false}));
  // Quitting: refused before anything ends.
  app.managed().get<settings_window::State>()->mark_quitting();
  EXPECT_EQ(open(), "error: Qev wird beendet.");
  // Still two entries, so the refused third open never reached the hook.
  EXPECT_EQ(window_at_end.size(), 2u);
}

}  // namespace
}  // namespace qev::app::surface
