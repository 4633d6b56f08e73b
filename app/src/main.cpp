/*
 * Answers the build-information query or runs the desktop program as a single instance, then ends
 * the process directly. A start first tries to claim the instance socket; a later launch stops
 * there. The first one fills a set of options with modules and callbacks, which the surface
 * layer's run function uses to create the shell, bind commands and do the work of the first pass.
 * Most of the code here is therefore deferred: the callbacks share one App, which stays alive
 * until the process ends.
 */
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <span>

#include "entry.hpp"
#include "qev/app/build_config.hpp"
#include "qev/app/calls/calendar.hpp"
#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/deeplink.hpp"
#include "qev/app/calls/file_picker.hpp"
#include "qev/app/calls/send_vetting.hpp"
#include "qev/app/contacts/commands.hpp"
#include "qev/app/contacts/module.hpp"
#include "qev/app/devices/device_bindings.hpp"
#include "qev/app/devices/device_inventories.hpp"
#include "qev/app/diagnostics/commands.hpp"
#include "qev/app/diagnostics/desktop.hpp"
#include "qev/app/diagnostics/links.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/engine_bridge/settings_commands.hpp"
#include "qev/app/frames/module.hpp"
#include "qev/app/frames/state.hpp"
#include "qev/app/frames/webkit_scheme.hpp"
#include "qev/app/models/commands.hpp"
#include "qev/app/ovidra/commands.hpp"
#include "qev/app/recording/consent_commands.hpp"
#include "qev/app/recording/library.hpp"
#include "qev/app/recording/meeting_recordings.hpp"
#include "qev/app/sharing/sharing.hpp"
#include "qev/app/suite/module.hpp"
#include "qev/app/suite/open_in_gofa.hpp"
#include "qev/app/surface/activation.hpp"
#include "qev/app/surface/ayatana_tray.hpp"
#include "qev/app/surface/gtk_dialogs.hpp"
#include "qev/app/surface/session_bus.hpp"
#include "qev/app/surface/settings_window.hpp"
#include "qev/app/surface/single_instance.hpp"
#include "qev/app/surface/startup.hpp"
#include "qev/app/surface/status_notifier.hpp"
#include "qev/app/surface/webkit_shell.hpp"
#include "qev/app/updates/media.hpp"
#include "qev/app/updates/service.hpp"
#include "qev/app/updates/updater_commands.hpp"

namespace {

using namespace qev::app::surface;

// Gives the process exit status: 0 when another instance took the launch, 1 when that instance
// could not be reached, otherwise whatever `run` returns. The arguments still include the program
// name, as the whole of argv is passed in.
int start(std::span<const char* const> raw_args) {
  std::vector<std::string> args(raw_args.begin(), raw_args.end());
  std::error_code ec;
  // With the error-code overload, a working directory that has been deleted gives an empty string
  // instead of an exception.
  const std::string cwd = std::filesystem::current_path(ec).string();

  // A later launch hands its arguments to the running instance and ends.
  std::unique_ptr<InstanceServer> server;
  // Without a socket path the claim is skipped and `server` stays null: the program still starts,
  // but listens for no later launches.
  if (auto path = instance_socket_path(qev::app::build::identifier)) {
    auto claim = InstanceClaim::claim(*path, Launch{args, cwd});
    // A failed claim ends this launch rather than continuing as a second instance.
    if (!claim) {
      std::fprintf(stderr, "qev: the running instance could not be reached: %s\n",
                   claim.error().c_str());
      return 1;
    }
    if (!claim->first()) return 0;
    server = claim->take_server();
  }

  // Both are static, so they outlive this function, and the `_exit` in `main` means their
  // destructors do not run after a normal return from here. The callbacks below can therefore hold
  // references to the App without owning it. `runtime` comes first because `app` is built on it.
  static Runtime runtime(4);
  static App app(runtime, qev::media::process_env(), args);
  qev::app::models::manage_models(app, QEV_MODEL_REPOSITORY);
  RunOptions options;
  options.app_version = std::string(qev::app::build::version);
  options.make_shell = [](App& a) -> tavro::support::Result<std::unique_ptr<Shell>, std::string> {
    auto shell = WebkitShell::create();
    if (!shell) return tavro::support::err(shell.error());
    // The plain pointer is for the callbacks below, while ownership leaves through the return
    // value. Moving the unique_ptr does not move the shell itself, so the pointer stays good for
    // as long as the caller keeps the shell.
    WebkitShell* raw = shell.value().get();
    // Frames reach the pages through their scheme, registered before any page loads.
    if (auto frames = a.managed().get<qev::app::frames::FramesState>())
      qev::app::frames::register_frames_scheme(
          raw->web_context(), frames, [raw](WebKitWebView* view) { return raw->label_of(view); });
    // GTK may be used only from the main thread, so each of the three dialog services gets a
    // function that posts its jobs there through the shell.
    a.managed().manage<Confirmer>(std::make_shared<GtkConfirmer>(
        [raw](std::function<void()> job) { raw->post_main(std::move(job)); }));
    a.managed().manage<qev::app::diagnostics::SaveDialog>(
        std::make_shared<qev::app::diagnostics::GtkSaveDialog>(
            [raw](std::function<void()> job) { raw->post_main(std::move(job)); }));
    a.managed().manage<qev::app::calls::FilePicker>(
        std::make_shared<qev::app::calls::GtkFilePicker>(
            [raw](std::function<void()> job) { raw->post_main(std::move(job)); }));
    return std::unique_ptr<Shell>(std::move(shell).value());
  };
  // This assignment must come before the `replace_module` calls, as it would overwrite anything
  // they had put in the list. The engine bridge module is wrapped by contacts first and then by
  // ovidra.
  options.modules = default_modules(
      qev::app::ovidra::with_ovidra(
          qev::app::contacts::with_contacts(qev::app::engine_bridge::make_engine_bridge_module(
              std::string(qev::app::build::identifier)))),
      qev::app::updates::make_updater_module([recording_limit = options.recording_limit](App& a) {
        qev::app::updates::ServiceOptions o;
        o.app_identifier = qev::app::build::identifier;
        o.app_version = qev::app::build::version;
        o.plugins = qev::app::updates::build_plugins();
        // The same clean-up as a normal quit and its exit, before the helper takes over.
        o.before_exit = [&a, recording_limit] {
          activation::run_exit_without_quit(a, std::chrono::seconds(10), recording_limit);
        };
        return o;
      }));
  replace_module(options.modules,
                 qev::app::suite::make_suite_module(std::string(qev::app::build::version)));
  replace_module(options.modules, std::make_shared<qev::app::calls::deeplink::DeeplinkModule>());
  replace_module(options.modules, std::make_shared<tray::TrayModule>([](App& a) {
                   // Both the Ayatana icon and the notifier icon built around it get this
                   // callback. Only a report of false has an effect.
                   const auto unhosted = [&a](bool hosted) {
                     if (!hosted) tray::on_unhosted(a);
                   };
                   const std::string id(qev::app::build::identifier);
                   return make_status_notifier_icon(id, make_ayatana_status_icon(id, unhosted),
                                                    unhosted);
                 }));
  // The window sizes live beside settings.json.
  replace_module(options.modules, std::make_shared<settings_window::SettingsWindowModule>(
                                      []() -> std::optional<std::filesystem::path> {
                                        // `app` is used without a capture, which works only
                                        // because it is static. A folder that cannot be found
                                        // becomes an empty optional, so the error itself is
                                        // dropped here.
                                        auto folder = qev::app::engine_bridge::settings_folder(
                                            app, qev::app::build::identifier);
                                        if (!folder) return std::nullopt;
                                        return std::move(folder).value();
                                      }));
  replace_module(options.modules, qev::app::frames::make_frames_module());
  // Drops of files onto any window feed the send allowlist.
  replace_module(options.modules, qev::app::calls::make_file_picks_module());
  options.bind_commands = [](App& a, qev::app::commands::Dispatch& d) {
    bind_shell_commands(a, d);
    qev::app::engine_bridge::bind_settings_commands(a, d);
    qev::app::calls::bind_call_commands(a, d);
    qev::app::contacts::bind_contact_commands(a, d);
    qev::app::devices::bind_device_commands(a, d);
    qev::app::sharing::bind_share_commands(a, d);
    qev::app::frames::bind_frame_commands(a, d);
    qev::app::recording::bind_recording_commands(a, d);
    // The recordings library is a start operation: recordings left from the
    // last run are completed, and a failing set-up is its own error entry.
    qev::app::engine_bridge::set_recordings_check(a, [&a](const std::filesystem::path& data) {
      qev::app::recording::install_recording_library(a, data,
                                                     qev::app::recording::system_library_options());
      return qev::app::surface::VoidResult{};
    });
    qev::app::diagnostics::bind_diagnostics_commands(a, d);
    qev::app::diagnostics::bind_link_commands(a, d);
    qev::app::updates::bind_update_commands(a, d);
    qev::app::updates::bind_media_command(a, d, std::string(qev::app::build::identifier));
    qev::app::updates::bind_whats_new_from_native(d);
    qev::app::updates::bind_updater_plugin(a, d);
    qev::app::models::bind_model_commands(a, d, std::string(qev::app::build::identifier));
    qev::app::suite::bind_suite_commands(a, d);
    qev::app::ovidra::bind_ovidra_commands(a, d);
  };
  options.on_first_pass = [](App& a) {
    qev::app::calls::start_calendar_refresh_loop(a);
    // The device inventories run while the settings window is open.
    if (auto st = a.managed().get<settings_window::State>())
      st->add_inventory({[&a] { qev::app::devices::open_device_inventories(a); },
                         [&a] { qev::app::devices::stop_device_inventories(a); }});
    // Calls are recorded once the call service exists (its module has registered it).
    if (auto calls = qev::app::calls::Calls::get(a))
      qev::app::recording::register_meeting_recordings(*calls.value());
  };
  options.fatal_dialog = std::make_shared<GtkFatalDialog>();
  // `server` is captured by reference, which holds because `run` is called while this function's
  // frame still exists. Each launch's arguments and directory are moved into the handler, not
  // copied.
  options.listen_for_launches = [&server](LaunchHandler handler) {
    if (server)
      server->start([handler](Launch l) { handler(std::move(l.args), std::move(l.cwd)); });
  };
  // `options` is given away here, so nothing below may read it.
  const int code = run(app, std::move(options));
  // Remote input handed over after the quit is refused.
  qev::app::sharing::MainThreadQueue::instance().close();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::span<const char* const> args(const_cast<const char* const*>(argv),
                                    static_cast<std::size_t>(argc));
  // The query is answered before the environment is changed or the instance socket claimed, so it
  // works the same while another instance is running.
  if (auto code = qev::app::print_build_info(args)) return *code;
  // Two malloc arenas for all threads, before any starts: with one per thread
  // (a call runs about 60) each kept what its thread had freed, 25 MiB and more.
  ::mallopt(M_ARENA_MAX, 2);
  // Before any thread: the environment changes here.
  qev::app::surface::keep_off_absent_session_bus();
  qev::app::surface::WebkitShell::prepare_environment();
  // The status is kept so that the streams can be flushed first: `_exit` skips exit handlers,
  // static destructors and the flushing of stdio buffers, and unflushed output would be lost.
  const int code = start(args);
  // Tasks that outlived the bounded shutdown are left behind, as are the
  // web processes' teardown: the process ends here.
  std::fflush(nullptr);
  ::_exit(code);
}
