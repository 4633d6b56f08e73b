// The seventeen surface modules in registry order. Modules whose features
// come later are registered with the least the shell needs of them now.
#include "qev/app/surface/activation.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/control_toast.hpp"
#include "qev/app/surface/knock.hpp"
#include "qev/app/surface/overlay.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/pill.hpp"
#include "qev/app/surface/quick_invoke.hpp"
#include "qev/app/surface/settings_window.hpp"
#include "qev/app/surface/share_window.hpp"
#include "qev/app/surface/startup.hpp"
#include "qev/app/surface/tray.hpp"
#include "qev/log/files.hpp"

namespace qev::app::surface {

namespace {

// Holds a place in the list under a name and adds no behaviour of its own. It keeps a view, not a
// copy, so the name must outlive the module; the string literals passed in this file do.
class NamedModule final : public SurfaceModule {
 public:
  explicit NamedModule(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }

 private:
  std::string_view name_;
};

// Logging.
class DiagModule final : public SurfaceModule {
 public:
  std::string_view name() const override { return "diag"; }
  VoidResult setup(App& app) override {
    // A failed start of logging becomes this module's setup error. On success the LogDir moves
    // into managed state, where other code can look it up.
    auto dir = log::diag::init_logging({});
    if (!dir) return tavro::support::err(dir.error().text());
    app.managed().manage(std::make_shared<log::LogDir>(std::move(dir).value()));
    return tavro::support::Ok{};
  }
};

// The call service's place in managed state; a service with no call until it exists.
class EngineBridgeModule final : public SurfaceModule {
 public:
  std::string_view name() const override { return "engine_bridge"; }
  void register_state(App& app) override {
    // Registered under the interface type Calls, so code that asks for Calls need not know that
    // IdleCalls is behind it.
    app.managed().manage<Calls>(std::make_shared<IdleCalls>());
  }
};

}  // namespace

// Callers may pass their own engine bridge and updater; a null pointer selects the default built
// here. Both keep their fixed place, second and third, whichever is used.
std::vector<std::shared_ptr<SurfaceModule>> default_modules(
    std::shared_ptr<SurfaceModule> engine_bridge, std::shared_ptr<SurfaceModule> updater) {
  std::vector<std::shared_ptr<SurfaceModule>> m;
  m.push_back(std::make_shared<DiagModule>());
  m.push_back(engine_bridge ? std::move(engine_bridge) : std::make_shared<EngineBridgeModule>());
  m.push_back(updater ? std::move(updater) : std::make_shared<NamedModule>("updater"));
  m.push_back(std::make_shared<activation::ActivationModule>());
  m.push_back(std::make_shared<NamedModule>("deeplink"));
  m.push_back(std::make_shared<tray::TrayModule>());
  m.push_back(std::make_shared<PanelModule>());
  m.push_back(std::make_shared<quick_invoke::QuickInvokeModule>());
  m.push_back(std::make_shared<KnockModule>());
  m.push_back(std::make_shared<ControlToastModule>());
  m.push_back(std::make_shared<PillModule>());
  m.push_back(overlay::make_module());
  m.push_back(share_window::make_module());
  m.push_back(std::make_shared<NamedModule>("file_picks"));
  m.push_back(std::make_shared<settings_window::SettingsWindowModule>(
      [] { return windows::geometry_folder(std::nullopt); }));
  for (std::string_view name : {"frames", "suite"})
    m.push_back(std::make_shared<NamedModule>(name));
  return m;
}

// Swaps in a module for the first one with the same name and keeps its position, so the registry
// order survives. With no match the list stays as it was and the result is false. The module must
// not be null, since its name is read.
bool replace_module(std::vector<std::shared_ptr<SurfaceModule>>& modules,
                    std::shared_ptr<SurfaceModule> module) {
  for (auto& m : modules) {
    if (m->name() != module->name()) continue;
    m = std::move(module);
    return true;
  }
  return false;
}

}  // namespace qev::app::surface
