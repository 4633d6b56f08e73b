#include "qev/app/surface/window_front.hpp"

#include "qev/app/surface/app.hpp"
#include "qev/log/log.hpp"

namespace qev::app::surface::window_front {

namespace {

// Runs `op` on the main thread: at once there, posted from elsewhere.
VoidResult on_main(App& app, std::string_view label, VoidResult (*op)(Shell&, const std::string&)) {
  Shell* shell = app.shell();
  if (shell == nullptr) return tavro::support::err(std::string("the shell is not running"));
  std::string owned(label);
  if (shell->on_main_thread()) return op(*shell, owned);
  shell->post_main([shell, owned, op] { (void)op(*shell, owned); });
  return tavro::support::Ok{};
}

VoidResult front(Shell& shell, const std::string& label) {
  (void)shell.unminimize(label);
  if (auto shown = shell.show(label); !shown) return shown;
  if (auto focused = shell.focus(label); !focused) {
    QEV_DEBUG(kTarget).msg("window is visible but could not receive focus: {}", focused.error());
  }
  return tavro::support::Ok{};
}

VoidResult without_focus(Shell& shell, const std::string& label) {
  (void)shell.unminimize(label);
  if (shell.show_without_focus(label)) return tavro::support::Ok{};
  return shell.show(label);
}

}  // namespace

VoidResult bring_to_front(App& app, std::string_view label) { return on_main(app, label, front); }

VoidResult show_without_focus(App& app, std::string_view label) { return on_main(app, label, without_focus); }

void hide(App& app, std::string_view label) {
  (void)on_main(app, label, [](Shell& shell, const std::string& l) -> VoidResult {
    (void)shell.hide(l);
    return tavro::support::Ok{};
  });
}

}  // namespace qev::app::surface::window_front
