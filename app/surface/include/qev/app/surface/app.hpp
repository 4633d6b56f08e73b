#pragma once
// The application handle that modules, hooks and commands receive.
//
// The surface library is the shell's spine: application state and the snapshot with its whole
// document (`qev_snapshot_bench` measures its writer; the curtain's application list is rebuilt
// from the settings, our built-ins first, then the user's own), events to the windows, the
// seventeen surface modules, start-up, activation and the quit flow, and a single instance over a
// Unix socket. Its windows:
// - panel: 320 wide, beside the tray icon or at the bottom right, sized by its page's reports,
//   hidden on focus loss; the contacts' status refresh runs while it is meant to show; refused in
//   isolated test processes.
// - knock window: one per ringing knock or message glimpse, placed by `knock_ready` at the top
//   right of the monitor under the pointer without taking the focus, with its knock sound (no
//   player on Linux: logged once per pattern).
// - call window (`pill`): one per call, shown only after its page measured itself and confirmed
//   ready, dragged, reset and clickable only inside its page's shapes; controls and contact actions
//   go to the call service through `PillCallActions`, placement to `PillPlacementStore`.
// - control toast: one per control request (`control_toast_ready`).
// - settings window (`open_settings_window`): the panel's lifetime and its Ovidra capture are ended
//   first; opened on a tab or told one through `settings://navigate`; placed per monitor by the
//   geometry store (the caller's monitor or the one under the pointer); hidden while a share holds
//   pop-ups back; `settings_window::State::add_inventory` runs device inventories only while it is
//   open.
// - share window (`share_window`): opened without the focus and centred for a newly viewed share,
//   hidden instead of closed, destroyed with the call.
// - annotation overlay (`overlay`): over the window of the share picked last, a transparent window
//   that never takes the focus, laid over our own share's region (an X11 window share, or a monitor
//   share that keeps our windows out), click-through by an empty XShape input shape unless the
//   user's pen is on, kept directly above the shared window every 200 ms while it exists, destroyed
//   when the share ends; a burst of snapshots costs one main-thread pass, the newest applied.
//
// A call or knock window whose page has not reported ready 10 s after it was made is an error entry
// until it does (`PageWatch`).
//
// The status icon is a StatusNotifierItem of our own (pictures drawn from the call and knock state
// in the desktop's light or dark look, the knock's wiggle, the menu over the menu protocol): a
// click on it toggles the panel (`panel::toggle`), the host's secondary click opens it. Where no
// StatusNotifier host answers, it is an Ayatana indicator (pictures as PNG files in the runtime
// folder) whose left click opens its menu; without a host at all `trayBackend` says `none` and a
// second launch shows the panel. Quick invoke answers "unavailable"; its closing rules act only on
// a panel in quick-invoke mode.
//
// The shell over GTK 3 and WebKitGTK 4.1: page scheme `qev-app`, a command bridge per window,
// monitors including RandR monitors that GDK leaves out (`xrandr --setmonitor`; the monitor under
// the pointer and a window's monitor are read from RandR's list too), windows that never take the
// focus or refuse the desktop's close, and files dropped onto a window delivered as a window event
// and the page's `qev://drag-drop`, never opened by the view. Under Wayland a toplevel cannot be
// placed: the knock window and the control toast go where the compositor puts them, and the call
// window cannot be kept above the others.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qev/app/commands/call.hpp"
#include "qev/app/surface/events.hpp"
#include "qev/app/surface/managed.hpp"
#include "qev/app/surface/runtime.hpp"
#include "qev/app/surface/shell.hpp"
#include "qev/media/device_gate.hpp"

namespace qev::app::surface {

class App {
 public:
  // `env` is the environment the test gates read (the process environment in the product).
  App(Runtime& runtime, const media::EnvSource& env, std::vector<std::string> args = {});
  // Runs the teardown hooks, newest first, while everything here still exists.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // A service whose task holds this handle stops it here: the runtime's
  // threads outlive the handle.
  void on_teardown(std::function<void()> hook) {
    std::lock_guard lock(teardown_mu_);
    teardown_.push_back(std::move(hook));
  }

  Managed& managed() { return managed_; }
  Runtime& runtime() { return runtime_; }
  const media::EnvSource& env() const { return env_; }
  const std::vector<std::string>& args() const { return args_; }
  Events& events() { return events_; }

  // The shell exists from the build step on; null before.
  Shell* shell() const { return shell_.load(); }
  void attach_shell(Shell* shell) { shell_.store(shell); }
  // Keeps the shell until the application handle goes, so that late tasks
  // never reach a destroyed one.
  void own_shell(std::unique_ptr<Shell> shell) {
    shell_.store(shell.get());
    owned_shell_ = std::move(shell);
  }

 private:
  Managed managed_;
  Runtime& runtime_;
  const media::EnvSource& env_;
  std::vector<std::string> args_;
  std::unique_ptr<Shell> owned_shell_;
  std::atomic<Shell*> shell_{nullptr};
  Events events_;
  std::mutex teardown_mu_;
  std::vector<std::function<void()>> teardown_;
};

// Runs a command's window work on the main thread and answers there: null on
// success, else the failure text; `not_ready` while there is no shell.
void answer_on_main(App& app, commands::Call call, std::string_view not_ready,
                    std::function<VoidResult()> work);

}  // namespace qev::app::surface
