// The start of the windowed application over a fake shell: order of the
// steps, the panel, failing set-ups and builds, the run events and later launches.
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_shell.hpp"
#include "qev/app/surface/activation.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/startup.hpp"
#include "qev/log/capture.hpp"

namespace qev::app::surface {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;
using testing::MapEnv;

// Stands in for the real message box and keeps the texts in order, so a test can compare exactly
// what the user would have been shown, or that nothing was.
struct RecordingDialog final : FatalDialog {
  std::vector<std::string> shown;
  void show(const std::string& caption, const std::string& text) override {
    EXPECT_EQ(caption, "Qev");
    shown.push_back(text);
  }
};

// A module that writes its calls into the test's log. It holds the log by reference, so the log
// has to outlive any use of the module. A failing setup is logged before it returns its error,
// which is why the failing module still counts in the log.
class Probe final : public SurfaceModule {
 public:
  Probe(std::string name, std::vector<std::string>& log, bool fails = false)
      : name_(std::move(name)), log_(log), fails_(fails) {}
  std::string_view name() const override { return name_; }
  VoidResult setup(App&) override {
    log_.push_back("setup " + name_);
    if (fails_) return tavro::support::err(std::string("broken"));
    return tavro::support::Ok{};
  }
  void on_window_event(App&, const WindowEvent& e) override {
    log_.push_back("event " + name_ + " " + e.label);
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  bool fails_;
};

// One start of the application with everything outside it replaced. A test adjusts `options` first
// and then calls run(), which moves them away, so run() is good for one call. The callbacks
// capture `this`, so the object has to stay where it was built.
struct Start {
  explicit Start(std::map<std::string, std::string> env_values = {},
                 std::vector<std::string> args = {"qev"})
      : env(std::move(env_values)), app(rt, env, std::move(args)) {
    options.app_version = "0.19.2";
    options.install_panic_hook = false;
    options.fatal_dialog = dialog;
    options.trace = [this](std::string_view step) { steps.emplace_back(step); };
    options.bind_commands = [](App& a, commands::Dispatch& d) { bind_shell_commands(a, d); };
    // Keeps the handler instead of opening a socket; the test calls it to play a later launch.
    options.listen_for_launches = [this](LaunchHandler h) { launches = std::move(h); };
    options.make_shell =
        [this](App&) -> tavro::support::Result<std::unique_ptr<Shell>, std::string> {
      auto made = std::make_unique<FakeShell>();
      // run() gets the ownership, so a plain pointer is kept for the test. A test that installs
      // its own make_shell has to set it itself if it wants to use it.
      shell = made.get();
      return std::unique_ptr<Shell>(std::move(made));
    };
  }
  int run() { return surface::run(app, std::move(options)); }

  // Members are built in the order of declaration, and `app` is built from the runtime and the
  // environment, so these two come first.
  Runtime rt{2};
  MapEnv env;
  App app;
  RunOptions options;
  std::shared_ptr<RecordingDialog> dialog = std::make_shared<RecordingDialog>();
  std::vector<std::string> steps;
  FakeShell* shell = nullptr;
  LaunchHandler launches;
};

TEST(Start, StepsInOrderPanelShownAndQuitEndsIt) {
  Start s;
  bool panel_visible = false;
  s.options.make_shell = [&](App&) -> tavro::support::Result<std::unique_ptr<Shell>, std::string> {
    auto made = std::make_unique<FakeShell>();
    s.shell = made.get();
    // Called from inside run(), which blocks until the exit; this is the test's place to act on
    // the running application.
    made->on_first_pass = [&] {
      // The panel appears with its page's first size report.
      EXPECT_EQ(s.shell->visible.count("panel"), 0u);
      EXPECT_TRUE(panel::report_size(s.app, 320, 300));
      panel_visible = s.shell->visible.count("panel") == 1;
      s.shell->request_exit(0);  // held back and turned into the quit flow
    };
    return std::unique_ptr<Shell>(std::move(made));
  };
  EXPECT_EQ(s.run(), 0);
  // The complete trace, compared as a whole: a step that is added, dropped or moved fails here.
  EXPECT_EQ(s.steps,
            (std::vector<std::string>{
                "context",         "panic hook", "snapshot",      "managed state", "commands",
                "plugins",         "diag",       "engine_bridge", "updater",       "activation",
                "deeplink",        "tray",       "panel",         "quick-invoke",  "knock",
                "control_toast",   "pill",       "overlay",       "share_window",  "file_picks",
                "settings_window", "frames",     "suite",         "registry",      "hooks",
                "setup",           "first pass", "exit"}));
  EXPECT_TRUE(panel_visible);
  // Set by the quit flow; the exit request in the first pass came before it and was held back.
  EXPECT_TRUE(s.app.managed().get<activation::ExitState>()->exit_allowed.load());
  EXPECT_TRUE(s.dialog->shown.empty());
}

TEST(Start, BackgroundKeepsThePanelHidden) {
  Start s({}, {"qev", "--background"});
  bool created = false, visible = true;
  s.options.make_shell = [&](App&) -> tavro::support::Result<std::unique_ptr<Shell>, std::string> {
    auto made = std::make_unique<FakeShell>();
    FakeShell* raw = made.get();
    // `raw` is captured by value because the local variable is gone when this runs. The pointer
    // stays good after the move below, which passes on the ownership and leaves the object where
    // it is.
    made->on_first_pass = [&, raw] {
      created = raw->has_window("panel");
      visible = raw->visible.count("panel") == 1;
      raw->request_exit(0);
    };
    return std::unique_ptr<Shell>(std::move(made));
  };
  EXPECT_EQ(s.run(), 0);
  EXPECT_TRUE(created);
  EXPECT_FALSE(visible);
}

TEST(Start, AFailingSetUpStopsTheStart) {
  // The environment's language picks the heading of the box. The last row has no language but a
  // variable with which no box may appear at all; the start still ends with 1.
  for (const auto& [env, box] :
       std::vector<std::pair<std::map<std::string, std::string>, std::string>>{
           {{{"LANG", "de_AT.UTF-8"}},
            "Qev konnte nicht gestartet werden.\n\nsurface module `panel` failed to start"},
           {{{"LANG", "en_US.UTF-8"}},
            "Qev could not start.\n\nsurface module `panel` failed to start"},
           {{{"QEV_NO_REAL_DEVICES", "1"}}, ""}}) {
    Start s(env);
    std::vector<std::string> log;
    s.options.modules.clear();
    // The panel is seventh of seventeen, the place it has in the step list of the first test,
    // counted from "diag" to "suite". With the failure there, the log has to end at seven entries.
    for (int i = 1; i <= 17; ++i)
      s.options.modules.push_back(
          std::make_shared<Probe>(i == 7 ? "panel" : "m" + std::to_string(i), log, i == 7));
    EXPECT_EQ(s.run(), 1);
    EXPECT_EQ(log.size(), 7u) << "modules after the failing one are never set up";
    EXPECT_EQ(log.back(), "setup panel");
    if (box.empty())
      EXPECT_TRUE(s.dialog->shown.empty());
    else
      EXPECT_EQ(s.dialog->shown, std::vector<std::string>{box});
  }
}

TEST(Start, AFailingBuildEndsWithOne) {
  Start s(testing::Env{{"LANG", "C"}});
  s.options.make_shell = [](App&) -> tavro::support::Result<std::unique_ptr<Shell>, std::string> {
    return tavro::support::err(std::string("cannot open display"));
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(s.run(), 1);
  // The same cause is reported twice: on stderr with the program's prefix, and in the box under
  // the heading, without the prefix.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "qev: the shell failed to start: cannot open display\n");
  EXPECT_EQ(s.dialog->shown,
            std::vector<std::string>{"Qev could not start.\n\ncannot open display"});
}

TEST(Start, RunEventsWindowEventsLaunchesAndCommands) {
  Start s;
  std::vector<std::string> log;
  std::vector<std::string> answers;
  auto models_calls = std::make_shared<std::atomic<int>>(0);
  // The first stop is answered at once; the second keeps its completion, so the shutdown at exit
  // runs into its limit. A third stop would throw, because a promise takes one value only.
  struct SlowModels final : ModelDownloadManager {
    explicit SlowModels(std::shared_ptr<std::atomic<int>> n) : n(std::move(n)) {}
    void stop(Done done) override {
      if (++*n == 1)
        done();
      else
        held.set_value(std::move(done));  // the exit shutdown hangs
    }
    std::shared_ptr<std::atomic<int>> n;
    std::promise<Done> held;  // the runtime may call the stop after the bounded wait gave up
  };
  auto models = std::make_shared<SlowModels>(models_calls);
  // Fetched before the run and kept outside the manager, so that the test can still reach the held
  // completion at the end.
  auto held_stop = models->held.get_future();
  s.app.managed().manage<ModelDownloadManager>(models);
  // Short, since this test always waits the limit out.
  s.options.shutdown_limit = 20ms;
  s.options.modules.push_back(std::make_shared<Probe>("probe", log));
  log::Capture capture;
  s.options.make_shell = [&](App&) -> tavro::support::Result<std::unique_ptr<Shell>, std::string> {
    auto made = std::make_unique<FakeShell>();
    FakeShell* raw = made.get();
    s.shell = raw;
    made->on_first_pass = [&, raw] {
      EXPECT_TRUE(panel::report_size(s.app, 320, 300));
      raw->window_handler(WindowEvent{"panel", WindowEventKind::Focused, {}});
      // Sends a command as if from the named window. Text and error go into the same list, so
      // answers[i] belongs to the call made in place i.
      auto call = [&](const char* name, const char* window) {
        commands::Call c;
        c.name = name;
        c.window = window;
        c.reply = commands::Reply(
            name, [&](commands::Answer a) { answers.push_back(a ? a.value().text : a.error()); });
        raw->call_handler(std::move(c));
      };
      // The window's name decides what is allowed: "knock" may read the snapshot, while "settings"
      // is refused quit_app, as the second answer shows.
      call("get_snapshot", "knock");
      call("quit_app", "settings");
      call("open_screen_privacy_settings", "panel");
      (void)raw->hide("panel");
      // The launches come from a thread other than the main one. The panel was hidden just before,
      // so that it is visible again at the end can be put down to the plain launch.
      std::thread([&] {
        s.launches({"qev", "--background"}, "/");
        s.launches({"qev"}, "/tmp");
      }).join();
      // An exit request without a code must not end the run. The next one, with code 0, starts the
      // quit flow, which then asks once more, hence the three recorded requests.
      raw->post_main([raw] { raw->request_exit(std::nullopt); });  // the last window closed
      raw->post_main([raw] { raw->request_exit(0); });
    };
    return std::unique_ptr<Shell>(std::move(made));
  };
  EXPECT_EQ(s.run(), 0);
  EXPECT_EQ(s.shell->exit_requests, (std::vector<std::optional<int>>{std::nullopt, 0, 0}))
      << "the closed window kept it running; the quit asked again with its own request";
  EXPECT_TRUE(s.shell->visible.count("panel")) << "a plain later launch shows the panel";
  EXPECT_TRUE(capture.contains_message("the shutdown did not finish in time; exiting without it"));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(answers[0])["revision"], 1);
  EXPECT_EQ(answers[1], "Command quit_app not allowed by ACL");
  EXPECT_EQ(answers[2], "Die Bildschirm-Datenschutzeinstellungen gibt es hier nur unter macOS.");
  EXPECT_EQ(log, (std::vector<std::string>{"setup probe", "event probe panel"}));
  // get() waits for the second stop to have come, and the completion is called only now, after
  // run() has given up on it and returned. An answer that late has to be harmless.
  held_stop.get()();
}

// A hook that waits at teardown for work on another thread (a start
// operation) lets that work register its own hook: it still runs, after the
// hooks that were there.
TEST(AppTeardown, HooksRegisteredWhileTheOthersRunRunToo) {
  Runtime rt{1};
  MapEnv env;
  std::vector<std::string> ran;
  std::thread operation;
  std::promise<void> go;
  std::promise<void> finished;
  {
    App app(rt, env);
    // Stands for the start operation: it registers its hook only once teardown has begun, and then
    // reports that it has done so.
    operation = std::thread([&app, &ran, go = go.get_future(), &finished]() mutable {
      go.wait();
      app.on_teardown([&ran] { ran.push_back("late"); });
      finished.set_value();
    });
    app.on_teardown([&ran] { ran.push_back("first"); });
    // Registered last and therefore run first. It lets the operation go and does not return before
    // the late hook is registered, so "late" is known before "first" runs and still comes after
    // it. share() makes the future copyable, and with it the lambda.
    app.on_teardown([&ran, &go, done = finished.get_future().share()] {
      ran.push_back("waiter");
      go.set_value();
      done.wait();
    });
  }
  // The App ended with the block above, and its hooks have run by now.
  operation.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"waiter", "first", "late"}));
}

TEST(StartFailure, Heading) {
  // German needs exactly "de" in either case, followed by the end, "-" or "_": "de-CH" counts,
  // "deu" and "dea" do not. A missing language gives English.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"de", true},   {"DE", true}, {"de-CH", true},  {"de_AT", true},  {"dea", false},
      {"deu", false}, {"d", false}, {"en-US", false}, {"fr-FR", false}, {std::nullopt, false}};
  for (const auto& [lang, german] : cases)
    EXPECT_EQ(start_failure_heading(lang),
              german ? "Qev konnte nicht gestartet werden." : "Qev could not start.")
        << lang.value_or("<none>");
  // LANGUAGE goes before LANG, and of its list separated by colons the first entry is taken.
  EXPECT_EQ(
      preferred_language(MapEnv(testing::Env{{"LANGUAGE", "de_CH:en"}, {"LANG", "en_US.UTF-8"}})),
      "de_CH");
  EXPECT_EQ(preferred_language(MapEnv(testing::Env{{"LANG", "de_DE.UTF-8"}})), "de_DE");
  // LC_ALL decides even where it names no language: "C.UTF-8" gives none, and the German LANG is
  // not consulted.
  EXPECT_EQ(preferred_language(MapEnv(testing::Env{{"LC_ALL", "C.UTF-8"}, {"LANG", "de_DE"}})),
            std::nullopt);
  EXPECT_EQ(preferred_language(MapEnv()), std::nullopt);
}

}  // namespace
}  // namespace qev::app::surface
