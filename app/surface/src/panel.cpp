#include "qev/app/surface/panel.hpp"

#include <algorithm>

#include "qev/app/surface/app.hpp"

namespace qev::app::surface {

namespace {

WindowSpec panel_spec() {
  WindowSpec spec;
  spec.label = std::string(kPanelLabel);
  spec.title = "Qev";
  spec.page = "/panel.html";
  spec.width = 380;
  spec.height = 560;
  spec.visible = false;
  return spec;
}

}  // namespace

void PanelModule::register_state(App& app) {
  auto control = std::make_shared<PanelControl>();
  control->show = [&app]() -> VoidResult {
    Shell* shell = app.shell();
    if (shell == nullptr) return tavro::support::err(std::string("the shell is not running"));
    if (!shell->has_window(kPanelLabel))
      if (auto made = shell->create_window(panel_spec()); !made) return made;
    return shell->show(kPanelLabel);
  };
  app.managed().manage(std::move(control));
}

VoidResult PanelModule::setup(App& app) {
  Shell* shell = app.shell();
  if (auto made = shell->create_window(panel_spec()); !made) return made;
  const auto& args = app.args();
  const bool background = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(),
                                    "--background") != args.end();
  if (background) return tavro::support::Ok{};
  return shell->show(kPanelLabel);
}

}  // namespace qev::app::surface
