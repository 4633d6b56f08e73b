/*
 * Opens, places, shows and hides the settings window and runs device inventories while it is open.
 * The open command first ends the panel's lifetime, then posts open to the main thread, which
 * builds the window if needed, hides the panel, places the window and brings it to the front.
 * State carries the open and quitting flags and the inventory list; its task_mutex keeps an
 * opening and a step aside for a share from overlapping. Window and run events are passed on to
 * the geometry store.
 */
#include "qev/app/surface/settings_window.hpp"

#include "qev/app/commands/form_args.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/window_front.hpp"
#include "qev/forms/events.hpp"
#include "qev/log/log.hpp"

namespace qev::app::surface::settings_window {

namespace {

using tavro::support::err;
using tavro::support::Ok;

VoidResult fail(std::string_view text) {
  return err(std::string(text));
}

bool share_holds_popovers(const state::AppSnapshot& s) {
  return s.share.surface_policy.popover == forms::PopoverPolicy::AfterPause;
}

WindowSpec settings_spec(std::optional<forms::SettingsTab> tab) {
  WindowSpec spec;
  spec.label = std::string(kLabel);
  spec.title = "Qev – Einstellungen";
  spec.page = page_of(tab);
  spec.width = 940;
  spec.height = 640;
  spec.min_width = static_cast<int>(kDefaultSize.width);
  spec.min_height = static_cast<int>(kDefaultSize.height);
  spec.visible = false;  // placed first, then shown
  return spec;
}

// The area of `label`'s monitor as the geometry store reads it.
std::optional<windows::MonitorArea> monitor_of(App& app, const windows::WindowGeometry& geometry,
                                               const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  auto window = app.shell()->geometry_window(*label);
  if (!window) return std::nullopt;
  return geometry.monitor_of(*window);
}

void place(App& app, const std::optional<windows::MonitorArea>& target, bool force) {
  auto geometry = app.managed().get<windows::WindowGeometry>();
  if (!geometry) return;
  if (auto window = app.shell()->geometry_window(kLabel))
    geometry->place_work_window(*window, target, force);
}

// Hides the window while a share holds pop-ups back, saving its size first.
void step_aside_for_share(App& app) {
  auto st = app.managed().get<State>();
  if (!st) return;
  std::lock_guard lock(st->task_mutex);
  auto state = app.managed().get<state::AppState>();
  // The snapshot is read again here, as the share may have ended between the post in sync and this
  // run.
  if (!state || !share_holds_popovers(state->snapshot())) return;
  // Read before the next line, because stop_device_inventories clears the open flag. The size is
  // saved only for a window that was open.
  const bool was_open = st->open();
  st->stop_device_inventories();
  Shell* shell = app.shell();
  if (shell == nullptr || !shell->has_window(kLabel)) return;
  if (was_open) {
    if (auto geometry = app.managed().get<windows::WindowGeometry>())
      if (auto window = shell->geometry_window(kLabel)) geometry->save_work_size(*window);
  }
  static_cast<void>(shell->hide(kLabel));
}

windows::GeometryEvent geometry_event(WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::Resized:
      return windows::GeometryEvent::Resized;
    case WindowEventKind::Moved:
      return windows::GeometryEvent::Moved;
    case WindowEventKind::Focused:
      return windows::GeometryEvent::Focused;
    case WindowEventKind::CloseRequested:
      return windows::GeometryEvent::CloseRequested;
    case WindowEventKind::ScaleChanged:
      return windows::GeometryEvent::ScaleChanged;
    case WindowEventKind::Destroyed:
    case WindowEventKind::Unfocused:
    case WindowEventKind::PageFailed:
    case WindowEventKind::FilesDropped:
      return windows::GeometryEvent::Other;
  }
  return windows::GeometryEvent::Other;
}

}  // namespace

void State::add_inventory(Inventory inventory) {
  std::lock_guard lock(inventories_mutex_);
  inventories_.push_back(std::move(inventory));
}

// Starts or stops the whole list from the current state: inventories run only while the window is
// open, the app is not quitting and, where an AppState exists, the join state is Idle and no share
// holds pop-ups back. So despite its name it also stops them, for example once a call is joined.
// It may start an inventory that is already running, so each start must accept repeats.
void State::start_device_inventories() {
  std::lock_guard lock(inventories_mutex_);
  bool run = open_.load() && !quitting_.load();
  if (run) {
    auto state = app_.managed().get<state::AppState>();
    if (state) {
      const auto s = state->snapshot();
      run = s.join.state == forms::JoinState::Idle && !share_holds_popovers(s);
    }
  }
  for (auto& inventory : inventories_) {
    if (run && inventory.start)
      inventory.start();
    else if (!run && inventory.stop)
      inventory.stop();
  }
}

void State::stop_device_inventories() {
  // Cleared before the lock is taken: a start pass already under way finishes and is then stopped,
  // and a later one sees the window closed.
  open_.store(false);
  std::lock_guard lock(inventories_mutex_);
  for (auto& inventory : inventories_)
    if (inventory.stop) inventory.stop();
}

std::string page_of(std::optional<forms::SettingsTab> tab) {
  return "/settings.html?tab=" + std::string(forms::EnumForm<forms::SettingsTab>::names.text(
                                     tab.value_or(forms::SettingsTab::General)));
}

VoidResult open(App& app, std::optional<forms::SettingsTab> tab,
                std::optional<std::string> caller) {
  if (media::real_devices_disabled(app.env())) return fail(kLockedText);
  auto st = app.managed().get<State>();
  Shell* shell = app.shell();
  if (!st || shell == nullptr) return fail(kNotReady);
  // Held to the end of open, so step_aside_for_share cannot hide the window halfway through. The
  // quitting and share checks come after it, so a wait for the lock cannot leave them stale.
  std::lock_guard lock(st->task_mutex);
  if (st->quitting()) return fail(kQuitting);
  if (auto state = app.managed().get<state::AppState>();
      state && share_holds_popovers(state->snapshot()))
    return fail(kPauseShare);
  const bool built = !shell->has_window(kLabel);
  if (built && !shell->create_window(settings_spec(tab))) return fail(kOpenFailed);
  // A new window also reads its tab from its address (its page may load
  // after the event).
  if (tab)
    if (auto event = forms::to_event(forms::SettingsNavigate{*tab}))
      app.events().emit_event_text(kNavigateEvent, std::move(event->payload));
  if (auto hidden = panel::hide(app, PanelHideReason::Requested); !hidden) return hidden;
  std::optional<windows::MonitorArea> target;
  if (auto geometry = app.managed().get<windows::WindowGeometry>())
    target = monitor_of(app, *geometry, caller);
  // Force is set only for a window built in this call. With no caller or no monitor found the
  // target is empty, and the choice is left to the store.
  place(app, target, built);
  if (!window_front::bring_to_front(app, kLabel)) return fail(kShowFailed);
  // The flag must be set first, since start_device_inventories reads it. A failed opening returns
  // earlier and leaves it unchanged.
  st->set_open();
  st->start_device_inventories();
  return Ok{};
}

SettingsWindowModule::SettingsWindowModule(windows::WindowGeometry::FolderResolver folder)
    : folder_(std::move(folder)) {}

void SettingsWindowModule::register_state(App& app) {
  auto st = std::make_shared<State>(app);
  app.managed().manage(st);
  // The same State object is registered a second time under its lifecycle interface, so both
  // lookups reach one set of flags.
  app.managed().manage<SettingsWindowLifecycle>(st);
  // The geometry store of the one work window.
  app.managed().manage(std::make_shared<windows::WindowGeometry>(
      std::string(kLabel), kDefaultSize, folder_, [&app]() -> std::optional<windows::MonitorArea> {
        Shell* shell = app.shell();
        if (shell == nullptr) return std::nullopt;
        auto monitor = shell->pointer_monitor();
        return monitor ? windows::monitor_area(*monitor) : std::nullopt;
      }));
}

void SettingsWindowModule::sync(App& app, const state::AppSnapshot& snapshot) {
  auto st = app.managed().get<State>();
  if (!st) return;
  // Done for each snapshot, so joining a call stops the inventories and a return to Idle starts
  // them again while the window is open.
  st->start_device_inventories();
  if (!share_holds_popovers(snapshot)) return;
  if (Shell* shell = app.shell()) shell->post_main([&app] { step_aside_for_share(app); });
}

void SettingsWindowModule::on_window_event(App& app, const WindowEvent& event) {
  if (event.label != kLabel) return;
  if (auto geometry = app.managed().get<windows::WindowGeometry>(); geometry && app.shell()) {
    if (auto window = app.shell()->geometry_window(kLabel))
      geometry->on_event(*window, geometry_event(event.kind));
  }
  // Destroyed also clears the open flag. Focused does not set it, so a focus event before the
  // first open has finished starts nothing.
  auto st = app.managed().get<State>();
  if (!st) return;
  if (event.kind == WindowEventKind::Destroyed)
    st->stop_device_inventories();
  else if (event.kind == WindowEventKind::Focused)
    st->start_device_inventories();
}

void on_run_event(App& app, const RunEvent& event) {
  // An exit request without a code does not save; one with a code, and the exit itself, do.
  const bool saves =
      event.kind == RunEventKind::Exit || (event.kind == RunEventKind::ExitRequested && event.code);
  if (!saves) return;
  auto geometry = app.managed().get<windows::WindowGeometry>();
  Shell* shell = app.shell();
  if (!geometry || shell == nullptr) return;
  // The exit is passed on as a close request, the same event the store gets when the window itself
  // is asked to close.
  if (auto window = shell->geometry_window(kLabel))
    geometry->on_event(*window, windows::GeometryEvent::CloseRequested);
}

void bind_settings_window_command(App& app, commands::Dispatch& dispatch) {
  dispatch.bind("open_settings_window", [&app](commands::Call call) {
    auto read = commands::opt_form_arg<forms::SettingsTab>(call, "tab");
    if (!read) return call.reply.fail(read.error());
    const std::optional<forms::SettingsTab> tab = read.value();
    Shell* shell = app.shell();
    if (shell == nullptr) return call.reply.fail(std::string(kNotReady));
    // Shared because the closures below are copied, and the ended panel, a missing shell or the
    // opening itself may each be the one to send the answer.
    auto reply = std::make_shared<commands::Reply>(std::move(call.reply));
    std::optional<std::string> caller;
    if (!call.window.empty()) caller = call.window;
    auto open_on_main = [&app, reply, tab, caller] {
      Shell* shell = app.shell();
      if (shell == nullptr) return reply->fail(std::string(kNotReady));
      shell->post_main([&app, reply, tab, caller] {
        if (auto opened = open(app, tab, caller); opened)
          reply->ok(nullptr);
        else
          reply->fail(opened.error());
      });
    };
    // The panel's lifetime ends first, with what it still runs; an opening
    // that would be refused anyway leaves it alone.
    auto st = app.managed().get<State>();
    auto lifetime = app.managed().get<PanelLifetimeEnd>();
    if (!lifetime || !lifetime->end || !st || st->quitting() ||
        media::real_devices_disabled(app.env()))
      return open_on_main();
    // An error from ending the panel's lifetime becomes the command's answer, and the settings
    // window is then not opened.
    lifetime->end([reply, open_on_main](VoidResult ended) {
      if (!ended) return reply->fail(ended.error());
      open_on_main();
    });
  });
}

}  // namespace qev::app::surface::settings_window
