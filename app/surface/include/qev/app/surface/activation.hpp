#pragma once
// The activation module: what a later launch does to the running instance,
// the quit flow with its confirmation, and the exit-time work.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/app/surface/module.hpp"
#include "qev/app/surface/services.hpp"

namespace qev::app::surface::activation {

inline constexpr std::string_view kTarget = "qev_app::surface::activation";
inline constexpr std::string_view kLockedText =
    "Systemaktionen sind in dieser Testumgebung gesperrt.";
inline constexpr std::string_view kAppNotReady = "Der App-Dienst ist noch nicht bereit.";
inline constexpr std::string_view kCallsNotReady = "Der Anrufdienst ist noch nicht bereit.";
inline constexpr std::string_view kDialogFailed = "Die Rückfrage konnte nicht angezeigt werden.";
inline constexpr std::string_view kQuitQuestion =
    "Qev beenden und das laufende Gespräch verlassen?";

struct ExitState {
  std::atomic<bool> exit_allowed{false};
  std::atomic<bool> quit_in_progress{false};
};

// Shows the panel (the panel module's business); an error when it could not.
using ShowPanel = std::function<VoidResult(App&)>;

class ActivationModule final : public SurfaceModule {
 public:
  std::string_view name() const override { return "activation"; }
  void register_state(App& app) override;
  void on_launch(App& app, const std::vector<std::string>& args, const std::string& cwd) override;
};

// True when a later launch with these arguments shows the panel: no argument
// after the program path is an invite link, nor exactly "--background".
bool launch_shows_panel(const std::vector<std::string>& args);

// The quit flow; `done` gets its outcome (any thread).
void confirm_quit(App& app, DoneResult done);

// The shared confirmation: true only when the user chose `action_label`.
using ConfirmResult = tavro::support::Result<bool, std::string>;
void ask_confirmation(App& app, std::string message, std::string action_label,
                      std::function<void(ConfirmResult)> done);

// The run-event handler of the module's plugin: holds back an exit request
// with a code until the quit flow allowed it; at exit gives a meeting
// recording `recording_limit` to become final (main thread).
void on_run_event(App& app, RunEvent& event,
                  std::chrono::milliseconds recording_limit = std::chrono::seconds(3));

// Runs the exit shutdown as a task and waits at most `timeout` for it; true
// when it finished in time.
bool run_shutdown_bounded(App& app, std::chrono::milliseconds timeout);

// The exit's stop of a meeting recording (a running one ended, the wait for
// every capture to end), waited for at most `limit`; true when nothing was
// left in capture. Past the limit the next start completes the session.
bool stop_recording_bounded(App& app, std::chrono::milliseconds limit);

// The clean-up of an exit that skips the quit flow (an update's
// installation): the exit shutdown within `timeout`, then the recording's
// stop within `recording_limit`, as the quit and its final exit do.
void run_exit_without_quit(App& app, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds recording_limit);

}  // namespace qev::app::surface::activation
