/*
 * Runs the application from an empty handle to the exit code and binds the commands its windows
 * call. run places shared objects in app.managed(), lets the modules register their state, makes
 * the shell, installs its handlers and only then sets the modules up and enters the main loop. A
 * failure to make the shell or to set up a module goes to the log folder, when there is one, and
 * to a dialog, and run returns 1.
 */
#include "qev/app/surface/startup.hpp"

#include "qev/app/surface/control_toast.hpp"
#include "qev/app/surface/knock.hpp"
#include "qev/app/surface/overlay.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/pill.hpp"

#include <cstdio>

#include "qev/app/surface/activation.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/quick_invoke.hpp"
#include "qev/app/surface/session_bus.hpp"
#include "qev/app/surface/settings_window.hpp"
#include "qev/log/files.hpp"
#include "qev/log/log.hpp"
#include "qev/log/panic_record.hpp"

namespace qev::app::surface {

using tavro::support::err;
using tavro::support::Ok;

// Sets the modules up in registry order and stops at the first failure, so later modules are not
// set up. The dialog names only the module; the returned error also carries the cause, which run
// passes to shell_failed.
VoidResult dispatch_setup(App& app, const ModuleRegistry& registry) {
  for (const auto& module : registry.modules) {
    auto done = module->setup(app);
    if (done) continue;
    const std::string text = "surface module `" + std::string(module->name()) + "` failed to start";
    show_start_failure(app, text);
    return err(text + ": " + done.error());
  }
  return Ok{};
}

namespace {

void deliver_launch(App& app, const ModuleRegistry& registry, const std::vector<std::string>& args,
                    const std::string& cwd) {
  // Deep-link handling takes the arguments first once it exists.
  for (const auto& module : registry.modules) module->on_launch(app, args, cwd);
}

void shell_failed(const std::optional<std::filesystem::path>& log_folder, std::string_view error) {
  // A string_view need not end in a null character, so the length is passed along with the
  // pointer.
  std::fprintf(stderr, "qev: the shell failed to start: %.*s\n", static_cast<int>(error.size()),
               error.data());
  if (log_folder) log::diag::record_start_failure(*log_folder, error);
}

}  // namespace

int run(App& app, RunOptions options) {
  auto trace = [&](std::string_view step) {
    if (options.trace) options.trace(step);
  };
  trace("context");

  std::optional<std::filesystem::path> log_folder;
  if (auto logs = log::log_dir()) log_folder = *logs;  // inside the data folder
  if (log_folder && options.install_panic_hook) log::diag::panic_hook(*log_folder);
  trace("panic hook");

  // The state starts from default settings, so windows can be given a snapshot before any others
  // have been applied.
  auto app_state = std::make_shared<state::AppState>(state::AppSnapshot::make(
      core::Settings::defaults(), options.app_version, state::ShellInfo::detect(app.env())));
  trace("snapshot");
  auto registry = std::make_shared<ModuleRegistry>(ModuleRegistry{std::move(options.modules)});
  app.managed().manage(app_state);
  app.managed().manage(std::make_shared<ModelDownloadManager>());
  // Managed before the shell is made, because show_start_failure looks the dialog up there and
  // returns silently when it finds none.
  if (options.fatal_dialog) app.managed().manage(options.fatal_dialog);
  trace("managed state");

  // Command jobs are spawned on the runtime, so a handler that needs the main thread has to post
  // there itself.
  commands::Dispatch dispatch(
      [&app](std::function<void()> job) { app.runtime().spawn(std::move(job)); });
  if (options.bind_commands) options.bind_commands(app, dispatch);
  trace("commands");

  // Single instance: later launches reach every module's launch hook on the main thread.
  auto on_launch = [&app, registry](std::vector<std::string> args, std::string cwd) {
    // A launch that arrives before own_shell has run finds no shell and is dropped. The posted job
    // shares ownership of the registry and owns the arguments, so neither depends on the caller
    // still being there.
    Shell* shell = app.shell();
    if (shell == nullptr) return;
    shell->post_main([&app, registry, args = std::move(args), cwd = std::move(cwd)] {
      deliver_launch(app, *registry, args, cwd);
    });
  };
  if (options.listen_for_launches) options.listen_for_launches(on_launch);
  trace("plugins");

  // All modules register their state before any of them is set up, so a setup can look up what
  // another module has registered, whatever their order.
  for (const auto& module : registry->modules) {
    module->register_state(app);
    trace(module->name());
  }
  app.managed().manage(registry);
  trace("registry");

  auto shell = options.make_shell ? options.make_shell(app)
                                  : tavro::support::Result<std::unique_ptr<Shell>, std::string>(
                                        err(std::string("no shell")));
  if (!shell) {
    shell_failed(log_folder, shell.error());
    show_start_failure(app, shell.error());
    return 1;
  }
  // The reference is taken before the unique_ptr moves into app. The move changes the owner but
  // not the shell's address, so the reference stays good.
  Shell& the_shell = *shell.value();
  app.own_shell(std::move(shell).value());
  // dispatch is a local of this function and is captured by reference; the handler is replaced
  // with an empty one once the loop has ended.
  the_shell.set_call_handler(
      [&dispatch](commands::Call call) { dispatch.handle(std::move(call)); });
  the_shell.set_window_event_handler([&app, registry](const WindowEvent& event) {
    for (const auto& module : registry->modules) module->on_window_event(app, event);
  });
  // Copied out of options for the run event handler below.
  const auto recording_limit = options.recording_limit;
  const auto shutdown_limit = options.shutdown_limit;
  bool first_pass_seen = false;
  the_shell.set_run_event_handler([&](RunEvent& event) {
    activation::on_run_event(app, event, recording_limit);  // the plugin sees each event first
    settings_window::on_run_event(app, event);
    switch (event.kind) {
      case RunEventKind::FirstPassDone:
        // The hook runs once, even if the event comes again.
        if (!first_pass_seen) {
          first_pass_seen = true;
          trace("first pass");
          if (options.on_first_pass) options.on_first_pass(app);
        }
        break;
      case RunEventKind::ExitRequested:
        // An exit request that carries a code is left alone and goes ahead; one without a code is
        // held back.
        if (!event.code) event.prevent_exit = true;  // the last window closed: keep running
        break;
      case RunEventKind::Exit:
        // A shutdown that runs past the limit is only logged, so it cannot hold up the exit.
        if (!activation::run_shutdown_bounded(app, shutdown_limit)) {
          QEV_WARN(kAppTarget).msg("the shutdown did not finish in time; exiting without it");
        }
        break;
    }
  });
  trace("hooks");

  // Runs after the handlers are in place, so events caused by a module's setup already reach them.
  if (auto set_up = dispatch_setup(app, *registry); !set_up) {
    // The box naming the module has been shown by the set-up already.
    shell_failed(log_folder, set_up.error());
    return 1;
  }
  trace("setup");
  if (!session_bus_present()) {
    QEV_WARN(kAppTarget).msg("no session bus: no status icon, system keyring or portals");
  }

  const int code = the_shell.run();
  // The shell stays with the application handle; the hooks above hold this frame's locals.
  the_shell.set_call_handler({});
  the_shell.set_run_event_handler({});
  trace("exit");
  return code;
}

// Handlers bound here keep a reference to app, so app has to outlive dispatch.
void bind_shell_commands(App& app, commands::Dispatch& dispatch) {
  bind_panel_commands(app, dispatch);
  bind_knock_commands(app, dispatch);
  bind_pill_commands(app, dispatch);
  bind_control_toast_commands(app, dispatch);
  overlay::bind_overlay_command(app, dispatch);
  settings_window::bind_settings_window_command(app, dispatch);
  quick_invoke::bind_quick_invoke_command(app, dispatch);
  dispatch.bind("get_snapshot", [&app](commands::Call call) {
    auto state = app.managed().get<state::AppState>();
    if (!state) {
      call.reply.fail("Der App-Dienst ist noch nicht bereit.");
      return;
    }
    // Written outside the state's lock, from the copy.
    auto document = state->snapshot().to_json();
    // A snapshot that cannot be written is answered with the writer's error text, so the calling
    // window still gets a reply.
    if (!document) {
      call.reply.fail(std::string(forms::text(document.error())));
      return;
    }
    call.reply.ok_text(std::move(document).value());
  });
  dispatch.bind("quit_app", [&app](commands::Call call) {
    // The reply is moved into shared ownership, so that the callback can still answer after this
    // handler has returned.
    auto reply = std::make_shared<commands::Reply>(std::move(call.reply));
    activation::confirm_quit(app, [reply](VoidResult outcome) {
      if (outcome)
        reply->ok(nullptr);
      else
        reply->fail(outcome.error());
    });
  });
  const std::pair<const char*, const char*> mac_only[] = {
      {"open_accessibility_privacy_settings", "Die Bedienungshilfen gibt es hier nur unter macOS."},
      {"open_screen_privacy_settings",
       "Die Bildschirm-Datenschutzeinstellungen gibt es hier nur unter macOS."},
      {"open_calendar_privacy_settings",
       "Die Kalender-Datenschutzeinstellungen gibt es hier nur unter macOS."}};
  // These names are bound although they can only fail, so a window that calls one gets a readable
  // reason. The lambda copies the pointer; the string literal behind it outlives the array.
  for (const auto& [name, text] : mac_only)
    dispatch.bind(name, [text = text](commands::Call call) { call.reply.fail(text); });
}

}  // namespace qev::app::surface
