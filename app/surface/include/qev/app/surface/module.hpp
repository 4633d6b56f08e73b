#pragma once
// A surface module: one feature area of the shell with six hooks, and the
// ordered registry of the seventeen modules.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qev/app/surface/shell.hpp"
#include "qev/app/surface/snapshot.hpp"

namespace qev::app::surface {

class App;

class SurfaceModule {
 public:
  virtual ~SurfaceModule() = default;
  virtual std::string_view name() const = 0;
  // Places the module's state into managed state, before any set-up.
  virtual void register_state(App&) {}
  virtual VoidResult setup(App&) { return tavro::support::Ok{}; }
  virtual void sync(App&, const state::AppSnapshot&) {}
  virtual void on_window_event(App&, const WindowEvent&) {}
  // A later launch: its arguments (program path first) and working folder.
  virtual void on_launch(App&, const std::vector<std::string>&, const std::string&) {}
};

// The registry, shared by the hooks and kept in managed state once built.
struct ModuleRegistry {
  std::vector<std::shared_ptr<SurfaceModule>> modules;
};

}  // namespace qev::app::surface
