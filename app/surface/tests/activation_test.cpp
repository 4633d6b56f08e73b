// Later launches, the quit flow with its confirmation, and the exit-time work.
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "qev/app/surface/activation.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/core/constants.hpp"
#include "qev/core/invite.hpp"
#include "qev/log/capture.hpp"

namespace qev::app::surface {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;
using testing::MapEnv;

// Services that note what the quit asked of them, in order.
struct Journal {
  // The quit may note steps from runtime threads while the test reads, so both sides lock and get
  // returns a copy.
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return steps;
  }
};

// Leaving completes at once. A recording counts as final at once too, unless a test sets finalize
// and so takes over when and how done is called.
struct JournalCalls final : Calls {
  explicit JournalCalls(Journal& j) : j(j) {}
  void leave(Done done) override {
    j.add("leave");
    done();
  }
  void finalize_recording(std::chrono::milliseconds, std::function<void(bool)> done) override {
    if (finalize) finalize(std::move(done));
    else done(true);
  }
  Journal& j;
  std::function<void(std::function<void(bool)>)> finalize;
};
struct JournalSettings final : SettingsWindowLifecycle {
  explicit JournalSettings(Journal& j) : j(j) {}
  void mark_quitting() override { j.add("settings quitting"); }
  void stop_device_inventories() override { j.add("inventories"); }
  Journal& j;
};
struct JournalContacts final : ContactsLifecycle {
  explicit JournalContacts(Journal& j) : j(j) {}
  void stop_refresh() override { j.add("contacts refresh"); }
  void save_on_quit(Done done) override {
    j.add("contacts save");
    done();
  }
  Journal& j;
};
// The close is noted before its result is given, so a window that fails to close still appears in
// the journal.
struct JournalWindow final : ClosableWindow {
  JournalWindow(Journal& j, std::string name, bool fails) : j(j), name(std::move(name)), fails(fails) {}
  void close(DoneResult done) override {
    j.add("close " + name);
    done(fails ? VoidResult(tavro::support::err(std::string("close failed"))) : VoidResult(tavro::support::Ok{}));
  }
  Journal& j;
  std::string name;
  bool fails;
};
struct JournalDoor final : DoorService {
  explicit JournalDoor(Journal& j) : j(j) {}
  void stop(Done done) override {
    j.add("door");
    done();
  }
  Journal& j;
};
// With hang set, done is parked in held and the stop stays open until the test calls it.
struct JournalModels final : ModelDownloadManager {
  explicit JournalModels(Journal& j) : j(j) {}
  void stop(Done done) override {
    j.add("models");
    if (hang) held = std::move(done);
    else done();
  }
  Journal& j;
  bool hang = false;
  Done held;
};

// Holds each question until the test answers it.
struct HeldConfirmer final : Confirmer {
  struct Ask {
    std::string title, message;
    std::vector<std::string> buttons;
    std::function<void(ChoiceResult)> done;
  };
  std::mutex mutex;
  std::vector<Ask> asks;
  void ask(std::string title, std::string message, std::vector<std::string> buttons,
           std::function<void(ChoiceResult)> done) override {
    std::lock_guard lock(mutex);
    asks.push_back({std::move(title), std::move(message), std::move(buttons), std::move(done)});
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return asks.size();
  }
  // The callback is moved out under the lock but called without it: it carries the quit on, and
  // anything that reaches ask or count from there would otherwise deadlock on this mutex. Each
  // question can be answered once, since its callback is gone afterwards.
  void answer(std::size_t i, ChoiceResult choice) {
    std::function<void(ChoiceResult)> done;
    {
      std::lock_guard lock(mutex);
      done = std::move(asks.at(i).done);
    }
    done(std::move(choice));
  }
};

// An app with the activation state, the snapshot, the call service and the confirmer in place. The
// other services the quit winds down come only with add_services, so tests without them also show
// that the quit copes with their absence.
struct ActivationFixture {
  explicit ActivationFixture(std::map<std::string, std::string> env_values = {})
      : env(std::move(env_values)) {
    app.attach_shell(&shell);
    module.register_state(app);
    app.managed().manage(state);
    app.managed().manage<Calls>(calls);
    app.managed().manage<Confirmer>(confirmer);
  }
  // The shell is declared after the app and so destroyed before it; detaching keeps the app from
  // holding a dangling pointer in between.
  ~ActivationFixture() { app.attach_shell(nullptr); }

  void add_services(bool knock_fails = false) {
    app.managed().manage<SettingsWindowLifecycle>(std::make_shared<JournalSettings>(journal));
    app.managed().manage<ContactsLifecycle>(std::make_shared<JournalContacts>(journal));
    auto knock = std::make_shared<KnockWindowSlot>();
    knock->put(std::make_shared<JournalWindow>(journal, "knock", knock_fails));
    app.managed().manage(knock);
    auto toast = std::make_shared<ControlToastWindowSlot>();
    toast->put(std::make_shared<JournalWindow>(journal, "control-toast", false));
    app.managed().manage(toast);
    app.managed().manage<DoorService>(std::make_shared<JournalDoor>(journal));
    app.managed().manage<ModelDownloadManager>(models);
  }
  void in_call() {
    state->update([](state::AppSnapshot& s) { s.join.state = state::JoinState::InCall; });
  }
  // Starts a quit and returns its outcome's future.
  std::future<VoidResult> quit() {
    // Shared because the callback may run after this function has returned, and because
    // std::function needs a copyable closure. The callback may come only once: a second set_value
    // would throw.
    auto promise = std::make_shared<std::promise<VoidResult>>();
    activation::confirm_quit(app, [promise](VoidResult r) { promise->set_value(std::move(r)); });
    return promise->get_future();
  }
  // The exit request may still be on its way when the quit's outcome is ready, so the fake shell
  // is pumped until it shows up.
  bool exit_requested() {
    return shell.pump_until([&] { return !shell.exit_requests.empty(); });
  }

  // Members are built in this order: the app takes the runtime and the environment, and the
  // services below take the journal, so each must come after what it refers to.
  Runtime rt{2};
  MapEnv env;
  App app{rt, env};
  FakeShell shell;
  Journal journal;
  activation::ActivationModule module;
  std::shared_ptr<state::AppState> state =
      std::make_shared<state::AppState>(state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", {}));
  std::shared_ptr<JournalCalls> calls = std::make_shared<JournalCalls>(journal);
  std::shared_ptr<HeldConfirmer> confirmer = std::make_shared<HeldConfirmer>();
  std::shared_ptr<JournalModels> models = std::make_shared<JournalModels>(journal);
};

// Gives "<pending>" after ten seconds, so a quit that does not answer fails a comparison and does
// not block the run. The future is consumed by get, so each one can be passed only once.
std::string outcome_text(std::future<VoidResult>& f) {
  if (f.wait_for(10s) != std::future_status::ready) return "<pending>";
  auto r = f.get();
  return r ? "ok" : r.error();
}

TEST(Quit, IdleAsksNothingAndWindsDownInOrder) {
  ActivationFixture f;
  f.add_services();
  auto done = f.quit();
  EXPECT_EQ(outcome_text(done), "ok");
  EXPECT_EQ(f.confirmer->count(), 0u);
  // The whole sequence is compared, so a step that is missing, doubled or out of place fails. The
  // call is left first and the model downloads are stopped last.
  EXPECT_EQ(f.journal.get(),
            (std::vector<std::string>{"leave", "settings quitting", "inventories", "contacts refresh",
                                      "contacts save", "close knock", "close control-toast", "door", "models"}));
  auto exit = f.app.managed().get<activation::ExitState>();
  // A finished quit leaves the exit open and its own progress flag cleared.
  EXPECT_TRUE(exit->exit_allowed.load());
  EXPECT_FALSE(exit->quit_in_progress.load());
  ASSERT_TRUE(f.exit_requested());
  EXPECT_EQ(f.shell.exit_requests[0], 0);
}

// Only "Beenden" quits. The two other buttons and a box closed without a choice (nullopt) keep the
// app running and the call untouched.
TEST(Quit, DuringACallTheQuestionDecides) {
  for (const auto& [answer, quits] :
       std::vector<std::pair<std::optional<std::string>, bool>>{{"Bleiben", false}, {"Abbrechen", false},
                                                                {std::nullopt, false}, {"Beenden", true}}) {
    ActivationFixture f;
    f.in_call();
    auto done = f.quit();
    // The question must have reached the confirmer by the time quit returns, since nothing is
    // pumped or waited for here.
    ASSERT_EQ(f.confirmer->count(), 1u);
    const auto& ask = f.confirmer->asks[0];
    EXPECT_EQ(ask.title, "Qev");
    EXPECT_EQ(ask.message, "Qev beenden und das laufende Gespräch verlassen?");
    EXPECT_EQ(ask.buttons, (std::vector<std::string>{"Bleiben", "Beenden", "Abbrechen"}));

    auto second = f.quit();  // while the question is open: no second box
    // The second quit ends with ok at once, although the first is still undecided; its outcome
    // does not tell whether the app will exit.
    EXPECT_EQ(outcome_text(second), "ok");
    EXPECT_EQ(f.confirmer->count(), 1u);

    f.confirmer->answer(0, ChoiceResult(answer));
    EXPECT_EQ(outcome_text(done), "ok");
    EXPECT_EQ(f.app.managed().get<activation::ExitState>()->exit_allowed.load(), quits);
    // No services were added here, so the journal can only hold the "leave" step: empty after
    // staying, filled after quitting.
    EXPECT_EQ(f.journal.get().empty(), !quits) << "the call is left only when quitting";
    // Staying must release the quit, or the next attempt would be taken for a duplicate and ask
    // nothing. The new question has index 1, because the answered one stays in the list.
    if (!quits) {
      auto again = f.quit();
      EXPECT_EQ(f.confirmer->count(), 2u) << "a later quit asks again";
      f.confirmer->answer(1, ChoiceResult(std::optional<std::string>("Bleiben")));
      EXPECT_EQ(outcome_text(again), "ok");
    }
  }
}

TEST(Quit, RefusalsAndFailures) {
  {
    // With this variable set the quit is refused with a message of its own, even though the app is
    // otherwise ready.
    ActivationFixture f(std::map<std::string, std::string>{{"QEV_NO_REAL_DEVICES", "1"}});
    auto done = f.quit();
    EXPECT_EQ(outcome_text(done), "Systemaktionen sind in dieser Testumgebung gesperrt.");
  }
  {
    Runtime rt{1};
    MapEnv env;
    // A bare app without the module's state: there is no ExitState to work with, and the quit
    // reports that through its callback.
    App app{rt, env};
    std::promise<VoidResult> p;
    activation::confirm_quit(app, [&](VoidResult r) { p.set_value(std::move(r)); });
    auto done = p.get_future();
    EXPECT_EQ(outcome_text(done), "Der App-Dienst ist noch nicht bereit.");
  }
  {
    Runtime rt{1};
    MapEnv env;
    App app{rt, env};
    // Now the state exists but no call service does, which gives a different message. The quit
    // must also clear its progress flag on this way out, or it would block later attempts.
    activation::ActivationModule().register_state(app);
    std::promise<VoidResult> p;
    activation::confirm_quit(app, [&](VoidResult r) { p.set_value(std::move(r)); });
    auto done = p.get_future();
    EXPECT_EQ(outcome_text(done), "Der Anrufdienst ist noch nicht bereit.");
    EXPECT_FALSE(app.managed().get<activation::ExitState>()->quit_in_progress.load());
  }
  {
    ActivationFixture f;
    f.in_call();
    auto done = f.quit();
    // The confirmer itself reports a failure. Its own text, "no display", does not reach the
    // caller, who gets the general message.
    f.confirmer->answer(0, ChoiceResult(tavro::support::err(std::string("no display"))));
    EXPECT_EQ(outcome_text(done), "Die Rückfrage konnte nicht angezeigt werden.");
    auto dropped = f.quit();
    // Clearing the list destroys the stored callback uncalled. The quit has to notice this and
    // answer with the same message as for a failed box.
    f.confirmer->asks.clear();  // a box that drops its answer
    EXPECT_EQ(outcome_text(dropped), "Die Rückfrage konnte nicht angezeigt werden.");
    EXPECT_FALSE(f.app.managed().get<activation::ExitState>()->quit_in_progress.load());
  }
}

TEST(Quit, AWindowThatFailsToCloseDoesNotStopTheQuit) {
  ActivationFixture f;
  f.add_services(/*knock_fails=*/true);
  // Must exist before the quit starts, so that the warning falls into its lifetime.
  log::Capture capture;
  auto done = f.quit();
  EXPECT_EQ(outcome_text(done), "ok");
  EXPECT_TRUE(capture.contains_message("a window did not close during the quit"));
  const auto steps = f.journal.get();
  // The window is closed before the door and the models, so ending on "models" shows that the
  // steps after the failure still ran.
  EXPECT_EQ(steps.back(), "models");
  EXPECT_TRUE(f.exit_requested());
}

TEST(RunEvents, AnExitRequestWithACodeGoesThroughTheQuit) {
  ActivationFixture f;
  f.in_call();
  // The 50 ms keep the exit work short.
  f.shell.set_run_event_handler([&](RunEvent& e) { activation::on_run_event(f.app, e, 50ms); });
  f.shell.on_first_pass = [&] { f.shell.request_exit(3); };
  // run() blocks this thread, so the question is answered from another one. It polls for about
  // five seconds (5000 rounds of 1 ms); with no question by then, at(0) throws and the process
  // ends.
  std::thread answer([&] {
    for (int i = 0; i < 5000 && f.confirmer->count() == 0; ++i) std::this_thread::sleep_for(1ms);
    f.confirmer->answer(0, ChoiceResult(std::optional<std::string>("Beenden")));
  });
  EXPECT_EQ(f.shell.run(), 0);
  answer.join();
  // The 3 is the request made above, which was held back to ask first; the 0 is the request the
  // quit makes once it is confirmed. The original code is not carried over.
  EXPECT_EQ(f.shell.exit_requests, (std::vector<std::optional<int>>{3, 0}));

  // Without a code (the last window closed) the plugin leaves it alone.
  RunEvent closed{RunEventKind::ExitRequested, std::nullopt};
  activation::on_run_event(f.app, closed);
  EXPECT_FALSE(closed.prevent_exit);
}

TEST(RunEvents, ARecordingThatIsNotFinalInTimeIsLogged) {
  // Mode 0 reports a final recording, mode 1 one that is not final, and mode 2 does not report
  // within the 50 ms. Only mode 0 may stay silent in the log.
  for (int mode = 0; mode < 3; ++mode) {
    ActivationFixture f;
    // Lives outside the callback, so in mode 2 the unanswered done is still alive when the limit
    // runs out, and the limit itself is what ends the wait.
    std::function<void(bool)> held;
    f.calls->finalize = [&, mode](std::function<void(bool)> done) {
      if (mode == 0) done(true);
      if (mode == 1) done(false);
      if (mode == 2) held = std::move(done);  // never reports in time
    };
    log::Capture capture;
    RunEvent exit{RunEventKind::Exit, 0};
    activation::on_run_event(f.app, exit, 50ms);
    EXPECT_EQ(capture.contains_message("a meeting recording was not final at exit; the next start recovers it"),
              mode != 0)
        << mode;
    f.rt.spawn([] {});
  }
}

// The result tells whether the work ended in time: true when the models stop at once, false when
// their stop is still open after 20 ms.
TEST(RunEvents, ShutdownIsBounded) {
  ActivationFixture f;
  f.app.managed().manage<ModelDownloadManager>(f.models);
  EXPECT_TRUE(activation::run_shutdown_bounded(f.app, 10s));
  f.models->hang = true;
  EXPECT_FALSE(activation::run_shutdown_bounded(f.app, 20ms));
  // Answered after run_shutdown_bounded has returned, so the callback must not lean on anything
  // that lived only during that call.
  f.models->held();
}

TEST(Launch, WhichLaterLaunchesShowThePanel) {
  // Uses a freshly generated invite code, so the link is a well-formed one.
  const std::string link = core::room_link(core::kLinkScheme, core::InviteCode::generate().value().str());
  struct Case {
    std::vector<std::string> args;
    bool shows;
  };
  // Only the exact argument "--background" after the first position, or a room link, keeps the
  // panel hidden. Other case, a leading space or an added "=1" makes it an ordinary argument, and
  // an empty list shows the panel as well.
  const Case cases[] = {
      {{"qev"}, true},
      {{}, true},
      {{"qev", "--background"}, false},
      {{"qev", "x", "--background"}, false},
      {{"qev", "--Background"}, true},
      {{"qev", " --background"}, true},
      {{"qev", "--background=1"}, true},
      {{"qev", link}, false},
      {{"--background"}, true},  // the program path itself is not looked at
  };
  for (const auto& c : cases) EXPECT_EQ(activation::launch_shows_panel(c.args), c.shows) << ::testing::PrintToString(c.args);
}

}  // namespace
}  // namespace qev::app::surface
