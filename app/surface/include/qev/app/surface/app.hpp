#pragma once
// The application handle that modules, hooks and commands receive.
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
