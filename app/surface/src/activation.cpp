/*
 * Runs the quit from the question to the exit request, decides what a second launch shows, and
 * does bounded clean-up at exit. An exit request with a code is held back by `on_run_event`, which
 * starts `confirm_quit` on the runtime. That asks during a call, then `wind_down` goes through the
 * services as a chain of callbacks, each starting the next. The chain ends by setting
 * `exit_allowed` in the shared `ExitState`, which lets the next coded exit request pass. The
 * bounded functions block their caller for at most the given limits.
 */
#include "qev/app/surface/activation.hpp"

#include <future>
#include <memory>

#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/core/invite.hpp"
#include "qev/log/log.hpp"

namespace qev::app::surface::activation {

using tavro::support::err;
using tavro::support::Ok;

namespace {

VoidResult fail(std::string_view text) {
  return err(std::string(text));
}

// Calls `fn` at most once; a copy that is never called answers `fallback`
// when the last copy goes away, so a dialog that drops its callback cannot
// leave the quit flow waiting.
template <class Arg>
std::function<void(Arg)> once(std::function<void(Arg)> fn, Arg fallback) {
  struct State {
    std::function<void(Arg)> fn;
    Arg fallback;
    bool called = false;
    std::mutex mutex;
    // No copy of the returned function is left when this runs, so `called` can be read without the
    // mutex.
    ~State() {
      if (!called && fn) fn(std::move(fallback));
    }
  };
  auto state = std::make_shared<State>(std::move(fn), std::move(fallback));
  return [state](Arg value) {
    // The function is moved out under the lock and called after it is released, so a callback that
    // calls in again finds `called` set and returns instead of blocking on the mutex. Of two
    // threads racing here, one calls and the other returns.
    std::function<void(Arg)> call;
    {
      std::lock_guard lock(state->mutex);
      if (state->called) return;
      state->called = true;
      call = std::move(state->fn);
    }
    call(std::move(value));
  };
}

// Goes on to `next` whether there is no window, the close succeeds or it fails. `which` is kept as
// a bare pointer until the close answers, so it must outlive it; the callers pass literals.
void close_best_effort(const char* which, std::shared_ptr<ClosableWindow> window, Done next) {
  if (!window) {
    next();
    return;
  }
  window->close([which, next](VoidResult closed) {
    // Closing during a quit is best effort: a window that failed to close
    // must not leave the application half shut down and still running.
    if (!closed) {
      QEV_WARN(kTarget)
          .text("window", which)
          .text("error", closed.error())
          .msg("a window did not close during the quit");
    }
    next();
  });
}

// The flow after the question (steps 5 to 15); `finish` ends it.
void wind_down(App& app, DoneResult finish) {
  // Without the call service the quit ends here with an error, before anything has been stopped
  // and with `exit_allowed` still unset.
  auto calls = app.managed().get<Calls>();
  if (!calls) {
    finish(fail(kCallsNotReady));
    return;
  }
  calls->leave([&app, finish] {
    auto& managed = app.managed();
    if (auto settings = managed.get<SettingsWindowLifecycle>()) {
      settings->mark_quitting();
      settings->stop_device_inventories();
    }
    // The steps are written as nested callbacks and run in this order: contacts saved, knock
    // window, control toast, door, model downloads, exit. A step that never answers would stop the
    // chain, and `finish` would not run.
    auto after_contacts = [&app, finish] {
      auto& m = app.managed();
      auto knock = m.get<KnockWindowSlot>();
      close_best_effort("knock", knock ? knock->take() : nullptr, [&app, finish] {
        auto toast = app.managed().get<ControlToastWindowSlot>();
        close_best_effort("control-toast", toast ? toast->take() : nullptr, [&app, finish] {
          auto after_door = [&app, finish] {
            auto finish_exit = [&app, finish] {
              // Set before the exit is requested: a coded exit request that `on_run_event` sees
              // earlier is prevented and turned into another quit. The state is known to exist
              // because `confirm_quit` checked for it.
              app.managed().get<ExitState>()->exit_allowed.store(true);
              if (Shell* shell = app.shell()) shell->request_exit(0);
              finish(Ok{});
            };
            if (auto models = app.managed().get<ModelDownloadManager>())
              models->stop(finish_exit);
            else
              finish_exit();
          };
          if (auto door = app.managed().get<DoorService>())
            door->stop(after_door);
          else
            after_door();
        });
      });
    };
    if (auto contacts = managed.get<ContactsLifecycle>()) {
      contacts->stop_refresh();
      contacts->save_on_quit(after_contacts);
    } else {
      after_contacts();
    }
  });
}

}  // namespace

void ActivationModule::register_state(App& app) {
  if (!app.managed().manage(std::make_shared<ExitState>()))
    qev::log::panic("the exit state was registered twice");
}

// The first argument is skipped as the program itself, so a launch with no further arguments shows
// the panel. One invite link or `--background` anywhere after it is enough to keep the panel away.
bool launch_shows_panel(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (core::parse_invite_link(args[i])) return false;
    if (args[i] == "--background") return false;
  }
  return true;
}

void ActivationModule::on_launch(App& app, const std::vector<std::string>& args,
                                 const std::string&) {
  if (!launch_shows_panel(args)) return;
  Shell* shell = app.shell();
  if (shell == nullptr) return;
  // The panel is looked up and shown on the main thread, and a failure is only logged since the
  // second launch has nobody to answer.
  shell->post_main([&app] {
    auto panel = app.managed().get<PanelControl>();
    const VoidResult shown = panel ? panel->show() : fail("the panel is not registered");
    if (!shown) {
      QEV_WARN(kTarget).msg("the panel could not be shown for a second launch");
    }
  });
}

// Answers true only when the chosen label equals `action_label`. A dialog dismissed without a
// choice, or either of the other two buttons, gives false; a dialog that failed gives an error, so
// callers can tell "no" from "could not ask".
void ask_confirmation(App& app, std::string message, std::string action_label,
                      std::function<void(ConfirmResult)> done) {
  if (media::real_devices_disabled(app.env())) {
    done(err(std::string(kLockedText)));
    return;
  }
  auto confirmer = app.managed().get<Confirmer>();
  if (!confirmer) {
    done(err(std::string(kDialogFailed)));
    return;
  }
  // Wrapped in `once`, so a confirmer that drops the callback still produces the dialog error and
  // `done` is answered.
  auto answer = once<ChoiceResult>(
      [done, action_label](ChoiceResult choice) {
        if (!choice) {
          done(err(std::string(kDialogFailed)));
          return;
        }
        done(choice.value().has_value() && *choice.value() == action_label);
      },
      ChoiceResult(err(std::string(kDialogFailed))));
  confirmer->ask("Qev", std::move(message), {"Bleiben", action_label, "Abbrechen"}, answer);
}

void confirm_quit(App& app, DoneResult done) {
  if (media::real_devices_disabled(app.env())) {
    done(fail(kLockedText));
    return;
  }
  auto exit_state = app.managed().get<ExitState>();
  if (!exit_state) {
    done(fail(kAppNotReady));
    return;
  }
  // The exchange lets one quit through at a time. A request that arrives meanwhile is answered
  // with success at once and neither asks nor winds down again.
  if (exit_state->quit_in_progress.exchange(true)) {
    done(Ok{});
    return;
  }
  // Each way out from here on goes through `finish`, which clears the flag before answering. A
  // declined or failed quit can therefore be tried again, even from inside `done`.
  DoneResult finish = [exit_state, done](VoidResult outcome) {
    exit_state->quit_in_progress.store(false);
    done(std::move(outcome));
  };
  auto app_state = app.managed().get<state::AppState>();
  // Any join state but `Idle` counts as a call, so joining and waiting also bring the question.
  // Without an application state the quit goes ahead unasked.
  const bool in_call = app_state && app_state->snapshot().join.state != state::JoinState::Idle;
  if (!in_call) {
    wind_down(app, finish);
    return;
  }
  ask_confirmation(app, std::string(kQuitQuestion), "Beenden",
                   [&app, finish](ConfirmResult answer) {
                     if (!answer) {
                       finish(err(std::string(answer.error())));
                       return;
                     }
                     if (!answer.value()) {
                       // Staying is a valid answer, not a failure: the caller gets success and
                       // nothing has been stopped.
                       finish(Ok{});
                       return;
                     }
                     wind_down(app, finish);
                   });
}

void on_run_event(App& app, RunEvent& event, std::chrono::milliseconds recording_limit) {
  if (event.kind == RunEventKind::ExitRequested && event.code) {
    auto exit_state = app.managed().get<ExitState>();
    if (exit_state && exit_state->exit_allowed.load()) return;
    // Set before the quit is started, because the quit runs on the runtime and may finish long
    // after this handler has returned.
    event.prevent_exit = true;
    app.runtime().spawn([&app] {
      confirm_quit(app, [](VoidResult outcome) {
        if (!outcome) {
          QEV_WARN(kTarget).text("error", outcome.error()).msg("quit request refused");
        }
      });
    });
    return;
  }
  // An exit request without a code is let through untouched; the recording is stopped only on the
  // final exit event.
  if (event.kind != RunEventKind::Exit) return;
  (void)stop_recording_bounded(app, recording_limit);
}

bool stop_recording_bounded(App& app, std::chrono::milliseconds limit) {
  auto calls = app.managed().get<Calls>();
  if (!calls) return true;
  // Shared with the task, because after a timeout the finalizer may still answer when this
  // function has already returned.
  auto report = std::make_shared<std::promise<bool>>();
  auto reported = report->get_future();
  // The same limit is given to the finalizer and to the wait below. A finalizer that drops its
  // callback reports false through `once`, so the wait need not run out.
  app.runtime().spawn([calls, report, limit] {
    calls->finalize_recording(limit,
                              once<bool>([report](bool done) { report->set_value(done); }, false));
  });
  // The wait comes first: `get` would block without a limit on a report that is not there yet.
  if (reported.wait_for(limit) != std::future_status::ready || !reported.get()) {
    QEV_WARN(kTarget).msg("a meeting recording was not final at exit; the next start recovers it");
    return false;
  }
  return true;
}

bool run_shutdown_bounded(App& app, std::chrono::milliseconds timeout) {
  auto finished = std::make_shared<std::promise<void>>();
  auto future = finished->get_future();
  app.runtime().spawn([&app, finished] {
    // The exit shutdown: the model transfers stop. An Ovidra capture joins
    // here once the call service has one.
    auto done = once<bool>([finished](bool) { finished->set_value(); }, false);
    if (auto models = app.managed().get<ModelDownloadManager>())
      models->stop([done] { done(true); });
    else
      done(true);
  });
  return future.wait_for(timeout) == std::future_status::ready;
}

// Each step has its own limit, so the waits add up: with 2 s and 3 s the caller may be held for
// about 5 s.
void run_exit_without_quit(App& app, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds recording_limit) {
  // In the quit's order: the shutdown, then the recording's stop.
  (void)run_shutdown_bounded(app, timeout);
  (void)stop_recording_bounded(app, recording_limit);
}

}  // namespace qev::app::surface::activation
