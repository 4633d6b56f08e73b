#include "qev/app/surface/app.hpp"

namespace qev::app::surface {

App::App(Runtime& runtime, const media::EnvSource& env, std::vector<std::string> args)
    : runtime_(runtime), env_(env), args_(std::move(args)), events_(*this) {}

App::~App() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(teardown_mu_);
    hooks.swap(teardown_);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

}  // namespace qev::app::surface
