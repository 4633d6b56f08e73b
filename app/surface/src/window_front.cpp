/*
 * Shows, focuses or hides a window by its label, from whichever thread asks. Each public function
 * hands a captureless step to on_main, which runs it at once on the shell's main thread or posts
 * it there. A posted step cannot report back, so its caller gets Ok before the window has changed.
 */
#include "qev/app/surface/window_front.hpp"

#include "qev/app/surface/app.hpp"
#include "qev/app/windows/geometry_store.hpp"
#include "qev/log/log.hpp"

namespace qev::app::surface::window_front {

namespace {

using Op = VoidResult (*)(Shell&, const std::string&);

// The cursor placement through the geometry store; nothing without it.
void place(App& app, Shell& shell, const std::string& label, Placement placement) {
  if (placement != Placement::Cursor) return;
  auto geometry = app.managed().get<windows::WindowGeometry>();
  if (!geometry) return;
  if (auto window = shell.geometry_window(label)) geometry->place_near_pointer(*window);
}

// Restores and places the window (`restore`), then runs `op`, on the main
// thread: at once there, posted from elsewhere.
VoidResult on_main(App& app, std::string_view label, bool restore, Placement placement, Op op) {
  Shell* shell = app.shell();
  if (shell == nullptr) return tavro::support::err(std::string("the shell is not running"));
  // The label is only a view, and its characters may be gone when a posted job runs, so the job
  // carries its own string.
  std::string owned(label);
  auto run = [&app, shell, owned, restore, placement, op] {
    if (restore) {
      (void)shell->unminimize(owned);
      // Placed before op shows it, so a hidden window does not appear in its old spot and then
      // move.
      place(app, *shell, owned, placement);
    }
    return op(*shell, owned);
  };
  if (shell->on_main_thread()) return run();
  shell->post_main([run] { (void)run(); });
  return tavro::support::Ok{};
}

VoidResult front(Shell& shell, const std::string& label) {
  if (auto shown = shell.show(label); !shown) return shown;
  // Once the window is visible, a failed focus is logged and still counts as success.
  if (auto focused = shell.focus(label); !focused) {
    QEV_DEBUG(kTarget).msg("window is visible but could not receive focus: {}", focused.error());
  }
  return tavro::support::Ok{};
}

VoidResult without_focus(Shell& shell, const std::string& label) {
  // The first error is discarded; the plain show then decides the outcome.
  if (shell.show_without_focus(label)) return tavro::support::Ok{};
  return shell.show(label);
}

}  // namespace

VoidResult bring_to_front(App& app, std::string_view label, Placement placement) {
  return on_main(app, label, true, placement, front);
}

VoidResult show_without_focus(App& app, std::string_view label, Placement placement) {
  return on_main(app, label, true, placement, without_focus);
}

void hide(App& app, std::string_view label) {
  (void)on_main(app, label, false, Placement::None,
                [](Shell& shell, const std::string& l) -> VoidResult {
                  (void)shell.hide(l);
                  return tavro::support::Ok{};
                });
}

}  // namespace qev::app::surface::window_front
