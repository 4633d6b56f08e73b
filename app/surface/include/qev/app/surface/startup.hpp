#pragma once
// Start-up: the registry of the seventeen surface modules, their set-up, and
// the run of the windowed application from the first snapshot to the exit.
//
// For a new user the panel shows at once, until the Ovidra profile is saved or put off; later the
// tray icon or a second launch shows it. `--background` starts without showing the panel;
// `--build-info` prints only the build information.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/module.hpp"
#include "qev/app/surface/services.hpp"

namespace qev::app::surface {

inline constexpr std::string_view kAppTarget = "qev_app";

// The seventeen modules in registry order. The engine bridge's module lives
// in a library above this one: without it, a stand-in manages an idle call
// service.
// The same holds for the updater's module (without it, a module that does nothing).
std::vector<std::shared_ptr<SurfaceModule>> default_modules(
    std::shared_ptr<SurfaceModule> engine_bridge = nullptr,
    std::shared_ptr<SurfaceModule> updater = nullptr);

// Puts `module` in the place of the module with its name; false when none has it.
bool replace_module(std::vector<std::shared_ptr<SurfaceModule>>& modules,
                    std::shared_ptr<SurfaceModule> module);

// "Qev konnte nicht gestartet werden." for a first preferred language de,
// de-.. or de_..; "Qev could not start." otherwise.
std::string_view start_failure_heading(std::optional<std::string_view> language);
// The user's first preferred language: LANGUAGE's first entry, else LC_ALL,
// LC_MESSAGES or LANG; none for "C", "POSIX" or nothing set.
std::optional<std::string> preferred_language(const media::EnvSource& env);
// Shows the start-failure box unless real devices are switched off.
void show_start_failure(App& app, std::string_view detail);

// Runs every module's set-up in order and stops at the first failure, which
// shows the box with "surface module `<name>` failed to start".
VoidResult dispatch_setup(App& app, const ModuleRegistry& registry);

// What the windowed application is built from.
using LaunchHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

struct RunOptions {
  std::string app_version;
  bool install_panic_hook = true;
  // Starts receiving later launches (the single-instance server); any thread may call the handler.
  std::function<void(LaunchHandler)> listen_for_launches;
  std::vector<std::shared_ptr<SurfaceModule>> modules = default_modules();
  // Builds the shell (the GTK and WebKit shell in the product).
  std::function<tavro::support::Result<std::unique_ptr<Shell>, std::string>(App&)> make_shell;
  // Binds the command handlers that exist (`get_snapshot`, `quit_app`, ...).
  std::function<void(App&, commands::Dispatch&)> bind_commands;
  // Once, after the event loop's first pass (the calendar refresh loop).
  std::function<void(App&)> on_first_pass;
  std::shared_ptr<FatalDialog> fatal_dialog;
  std::chrono::milliseconds shutdown_limit = std::chrono::seconds(5);
  std::chrono::milliseconds recording_limit = std::chrono::seconds(3);
  // Each step of the start, by name, as it happens (tests follow the order with it).
  std::function<void(std::string_view step)> trace;
};

// Builds and runs the application; gives the process's exit code (1 when the
// start failed). Main thread.
int run(App& app, RunOptions options);

// The handlers of the shell's own commands: `get_snapshot`, `quit_app`, the
// panel's, `open_settings_window`, `quick_invoke_status` and the macOS-only
// privacy settings.
void bind_shell_commands(App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::surface
